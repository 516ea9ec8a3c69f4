import QtQuick
import QtQuick.Layouts
import Varnelo

// The strip at the top of the ranking and profile tabs: an icon badge, the title and, when it is
// not blank, the subtitle.
Rectangle {
    id: subHeader
    property string title
    property string subtitle
    property string iconName

    implicitHeight: Math.max(28, texts.implicitHeight) + 20
    implicitWidth: 360
    color: AppPalette.pageBackground

    Rectangle {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: 1
        color: AppPalette.border
    }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        spacing: 10

        Rectangle {
            Layout.preferredWidth: 28
            Layout.preferredHeight: 28
            radius: 9
            color: AppPalette.primarySoft
            AppIcon {
                anchors.centerIn: parent
                width: 17
                height: 17
                name: subHeader.iconName
                color: AppPalette.primary
            }
        }
        ColumnLayout {
            id: texts
            Layout.fillWidth: true
            spacing: 1
            Text {
                objectName: "subHeaderTitle"
                Layout.fillWidth: true
                text: subHeader.title
                textFormat: Text.PlainText
                color: AppPalette.textPrimary
                font.pixelSize: 15
                font.weight: Font.ExtraBold
                maximumLineCount: 1
                elide: Text.ElideRight
            }
            Text {
                objectName: "subHeaderSubtitle"
                Layout.fillWidth: true
                visible: subHeader.subtitle.trim().length > 0
                text: subHeader.subtitle
                textFormat: Text.PlainText
                color: AppPalette.textSecondary
                font.pixelSize: 11
                maximumLineCount: 1
                elide: Text.ElideRight
            }
        }
    }
}
