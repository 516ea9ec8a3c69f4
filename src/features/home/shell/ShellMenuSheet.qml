import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Varnelo

// The holding menu and the group menu: a header with an icon and the title (and, for groups, the
// 新建 and 管理 buttons), one row per option and a full-width 完成 that closes without a choice.
// A row accepts the sheet with its value.
BottomSheet {
    id: sheet
    property string iconName
    property string heading
    property bool showGroupActions: false
    property var options: []

    objectName: "shellMenuSheet"

    RowLayout {
        Layout.fillWidth: true
        Layout.leftMargin: 20
        Layout.rightMargin: 12
        Layout.topMargin: 4
        Layout.bottomMargin: 8
        spacing: 10
        AppIcon {
            Layout.preferredWidth: 22
            Layout.preferredHeight: 22
            name: sheet.iconName
            color: AppPalette.primary
        }
        Text {
            objectName: "shellMenuTitle"
            Layout.fillWidth: true
            text: sheet.heading
            textFormat: Text.PlainText
            color: AppPalette.textPrimary
            font.pixelSize: 16
            font.weight: Font.Bold
            elide: Text.ElideRight
        }
        AppButton {
            objectName: "groupMenuCreateButton"
            visible: sheet.showGroupActions
            kind: "text"
            text: "新建"
            onClicked: sheet.accept("__create__")
        }
        AppButton {
            objectName: "groupMenuManageButton"
            visible: sheet.showGroupActions
            kind: "text"
            text: "管理"
            onClicked: sheet.accept("__manage__")
        }
    }

    Repeater {
        model: sheet.options

        delegate: ItemDelegate {
            id: row
            required property var modelData
            required property int index

            objectName: "shellMenuOption" + index
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            implicitHeight: 60
            onClicked: sheet.accept(modelData.value)

            background: Rectangle {
                radius: 12
                color: row.modelData.selected ? AppPalette.selectionFill
                     : row.hovered ? AppPalette.surfaceMuted : "transparent"
            }
            contentItem: RowLayout {
                spacing: 12
                Rectangle {
                    Layout.preferredWidth: 34
                    Layout.preferredHeight: 34
                    radius: 10
                    color: AppPalette.primarySoft
                    AppIcon {
                        anchors.centerIn: parent
                        width: 18
                        height: 18
                        name: row.modelData.icon
                        color: AppPalette.primary
                    }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Text {
                        Layout.fillWidth: true
                        text: row.modelData.title
                        textFormat: Text.PlainText
                        color: AppPalette.textPrimary
                        font.pixelSize: 15
                        font.weight: Font.DemiBold
                        maximumLineCount: 1
                        elide: Text.ElideRight
                    }
                    Text {
                        Layout.fillWidth: true
                        visible: row.modelData.subtitle.trim().length > 0
                        text: row.modelData.subtitle
                        textFormat: Text.PlainText
                        color: AppPalette.textSecondary
                        font.pixelSize: 12
                        maximumLineCount: 1
                        elide: Text.ElideRight
                    }
                }
                Rectangle {
                    Layout.preferredWidth: 22
                    Layout.preferredHeight: 22
                    radius: 11
                    color: row.modelData.selected ? AppPalette.primary : "transparent"
                    border.width: row.modelData.selected ? 0 : 2
                    border.color: AppPalette.border
                    AppIcon {
                        anchors.centerIn: parent
                        width: 14
                        height: 14
                        visible: row.modelData.selected
                        name: "check"
                        color: AppPalette.surface
                    }
                }
            }
        }
    }

    AppButton {
        objectName: "shellMenuDoneButton"
        Layout.fillWidth: true
        Layout.leftMargin: 20
        Layout.rightMargin: 20
        Layout.topMargin: 10
        kind: "filled"
        text: "完成"
        onClicked: sheet.dismiss()
    }
}
