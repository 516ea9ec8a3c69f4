import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Varnelo

// The bar under the table header in selection mode: select all, the count, move and delete. Move
// and delete are enabled only while a shown fund is ticked.
Rectangle {
    id: bar
    required property WatchlistPageModel pageModel
    signal moveRequested()
    signal deleteRequested()

    implicitHeight: 44
    color: AppPalette.surface

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 6
        anchors.rightMargin: 8
        spacing: 4
        CheckBox {
            objectName: "batchSelectAll"
            checked: bar.pageModel.allSelected
            onClicked: bar.pageModel.toggleSelectAll()
        }
        PlainText {
            objectName: "batchSelectedLabel"
            text: bar.pageModel.selectedCount > 0 ? "已选 " + bar.pageModel.selectedCount : "全选"
            font.pixelSize: 13
        }
        Item { Layout.fillWidth: true }
        AppButton {
            objectName: "batchMoveButton"
            kind: "text"
            iconName: "move"
            text: "移动分组"
            enabled: bar.pageModel.selectedCount > 0
            onClicked: bar.moveRequested()
        }
        AppButton {
            objectName: "batchDeleteButton"
            kind: "text"
            danger: true
            iconName: "trash"
            text: "删除"
            enabled: bar.pageModel.selectedCount > 0
            onClicked: bar.deleteRequested()
        }
    }
    Rectangle {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: 1
        color: AppPalette.border
    }
}
