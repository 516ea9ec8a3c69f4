import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Varnelo

// The action menu of one fund: a floating card with the fund's name and code and one tile per
// action. A tile accepts the menu with its action; a tap outside or Escape closes it without one.
Popup {
    id: menu
    property string fundName
    property string fundCode
    property bool canMove: true

    signal finished(bool accepted, var value)

    function accept(result) {
        _finish(true, result)
    }
    function dismiss() {
        _finish(false, undefined)
    }
    property bool _ended: false
    function _finish(accepted, result) {
        if (_ended)
            return
        _ended = true
        finished(accepted, result)
        close()
    }

    objectName: "fundActionMenu"
    parent: Overlay.overlay
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    width: Math.min(340, (parent ? parent.width : 340) - 32)
    x: parent ? Math.round((parent.width - width) / 2) : 0
    y: parent ? Math.round((parent.height - height) / 2) : 0
    padding: 18
    Material.background: AppPalette.surface
    Material.foreground: AppPalette.textPrimary
    onAboutToShow: _ended = false
    onClosed: _finish(false, undefined)

    Overlay.modal: Rectangle {
        color: Qt.rgba(0, 0, 0, AppPalette.dark ? 0.6 : 0.4)
    }
    background: Rectangle {
        color: AppPalette.surface
        radius: 18
        border.color: AppPalette.border
        border.width: 1
    }

    contentItem: ColumnLayout {
        spacing: 8
        PlainText {
            objectName: "fundActionMenuName"
            Layout.fillWidth: true
            text: menu.fundName
            font.pixelSize: 16
            font.weight: Font.Bold
            maximumLineCount: 1
        }
        PlainText {
            Layout.fillWidth: true
            Layout.bottomMargin: 6
            text: menu.fundCode
            color: AppPalette.textMuted
            font.pixelSize: 12
        }
        Repeater {
            model: [
                { action: "addHolding", label: "编辑持仓", icon: "wallet", danger: false, shown: true },
                { action: "editMemo", label: "编辑备注", icon: "note", danger: false, shown: true },
                { action: "moveGroup", label: "移动分组", icon: "move", danger: false, shown: menu.canMove },
                { action: "deleteFund", label: "删除基金", icon: "trash", danger: true, shown: true }
            ]
            delegate: ItemDelegate {
                id: tile
                required property var modelData
                objectName: "fundAction_" + modelData.action
                visible: modelData.shown
                Layout.fillWidth: true
                implicitHeight: 46
                onClicked: menu.accept(modelData.action)
                background: Rectangle {
                    radius: 12
                    color: tile.modelData.danger ? (AppPalette.dark ? "#3A2326" : "#FDECEC")
                                                 : (tile.hovered ? AppPalette.surfaceMuted : AppPalette.subtleFill)
                }
                contentItem: RowLayout {
                    spacing: 10
                    AppIcon {
                        Layout.preferredWidth: 18
                        Layout.preferredHeight: 18
                        name: tile.modelData.icon
                        color: tile.modelData.danger ? AppPalette.error : AppPalette.textPrimary
                    }
                    PlainText {
                        Layout.fillWidth: true
                        text: tile.modelData.label
                        color: tile.modelData.danger ? AppPalette.error : AppPalette.textPrimary
                        font.pixelSize: 15
                    }
                }
            }
        }
    }
}
