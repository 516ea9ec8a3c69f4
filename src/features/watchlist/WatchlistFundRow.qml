import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Varnelo

// One fund of a watch-list page: its name and code, a tick box in selection mode. A tap opens the
// fund (ticks it in selection mode).
ItemDelegate {
    id: row

    required property WatchlistPageModel pageModel
    required property string code
    required property string name
    required property bool hasHolding
    required property bool selected
    required property bool expanded

    objectName: "watchlistFundRow_" + code
    height: 56
    padding: 0
    onClicked: pageModel.selectionMode ? pageModel.toggleSelected(code) : pageModel.openDetail(code)

    background: Rectangle {
        color: row.selected ? AppPalette.selectionFill
             : row.hovered ? AppPalette.softFill : AppPalette.surface
        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.leftMargin: 16
            height: 1
            color: AppPalette.border
        }
    }

    contentItem: RowLayout {
        spacing: 10

        Item { Layout.preferredWidth: 6 }
        CheckBox {
            objectName: "watchlistFundCheck_" + row.code
            visible: row.pageModel.selectionMode
            checked: row.selected
            onClicked: row.pageModel.toggleSelected(row.code)
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            PlainText {
                objectName: "watchlistFundName"
                Layout.fillWidth: true
                text: row.name
                font.pixelSize: 14
                font.weight: Font.DemiBold
            }
            PlainText {
                objectName: "watchlistFundCode"
                Layout.fillWidth: true
                text: row.code
                color: AppPalette.textMuted
                font.pixelSize: 12
            }
        }
        Item { Layout.preferredWidth: 6 }
    }
}
