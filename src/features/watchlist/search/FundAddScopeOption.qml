import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Varnelo

// One target of the add-to-scope sheet: an icon box, the title over the subtitle, and a trailing
// mark (a check when selected; else a radio circle in choice mode, or a chevron). In choice mode a
// tap only marks the row and the caller confirms later.
ItemDelegate {
    id: option
    property string title
    property string subtitle
    property string iconName: "folder"
    property bool selected: false
    property bool choiceMode: false

    Layout.fillWidth: true
    Layout.leftMargin: 12
    Layout.rightMargin: 12
    implicitHeight: 60

    background: Rectangle {
        radius: 12
        color: option.selected ? AppPalette.selectionFill
             : option.hovered ? AppPalette.surfaceMuted : "transparent"
    }
    contentItem: RowLayout {
        spacing: 12
        Rectangle {
            Layout.preferredWidth: 34
            Layout.preferredHeight: 34
            radius: 10
            color: option.selected ? AppPalette.primary : AppPalette.primarySoft
            AppIcon {
                anchors.centerIn: parent
                width: 18
                height: 18
                name: option.iconName
                color: option.selected ? "white" : AppPalette.primary
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            PlainText {
                Layout.fillWidth: true
                text: option.title
                font.pixelSize: 15
                font.weight: Font.DemiBold
                maximumLineCount: 1
                elide: Text.ElideRight
            }
            PlainText {
                Layout.fillWidth: true
                text: option.subtitle
                color: AppPalette.textSecondary
                font.pixelSize: 12
                maximumLineCount: 1
                elide: Text.ElideRight
            }
        }
        Item {
            Layout.preferredWidth: 22
            Layout.preferredHeight: 22
            AppIcon {
                anchors.fill: parent
                visible: option.selected
                name: "check"
                color: "#2E9D5B"
            }
            Rectangle {
                anchors.fill: parent
                visible: !option.selected && option.choiceMode
                radius: 11
                color: "transparent"
                border.width: 2
                border.color: AppPalette.border
            }
            AppIcon {
                anchors.fill: parent
                visible: !option.selected && !option.choiceMode
                name: "chevron-right"
                color: AppPalette.textSecondary
            }
        }
    }
}
