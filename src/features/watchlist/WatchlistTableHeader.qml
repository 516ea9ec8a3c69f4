import QtQuick
import QtQuick.Controls
import Varnelo

// The fund table's header: "基金名称", the manage link, the sort control (a field menu and the two
// direction triangles) and the two rate titles above the rows' rate columns.
Rectangle {
    id: header
    required property WatchlistPageModel pageModel

    implicitHeight: 36
    color: AppPalette.surface

    // The sort menu is made at its first opening: every page's start would build its entries.
    property Menu _sortMenu: null

    function _openSortMenu() {
        if (header._sortMenu === null)
            header._sortMenu = sortMenuComponent.createObject(header)
        header._sortMenu.popup(sortButton, 0, sortButton.height)
    }

    Rectangle {
        anchors.bottom: parent.bottom
        width: parent.width
        height: 1
        color: AppPalette.border
    }

    Row {
        x: 34
        anchors.verticalCenter: parent.verticalCenter
        spacing: 10

        PlainText {
            text: "基金名称"
            color: AppPalette.textMuted
            font.pixelSize: 12
        }
        PlainText {
            objectName: "watchlistManageLink"
            text: header.pageModel.selectionMode ? "完成" : "管理"
            color: AppPalette.accent
            font.pixelSize: 12
            TapHandler { onTapped: header.pageModel.toggleSelectionMode() }
        }
    }

    Row {
        anchors.right: parent.right
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        spacing: 8

        Row {
            anchors.verticalCenter: parent.verticalCenter
            spacing: 4

            AbstractButton {
                id: sortButton
                objectName: "watchlistSortButton"
                anchors.verticalCenter: parent.verticalCenter
                implicitWidth: sortLabel.implicitWidth + 20
                implicitHeight: 24
                ToolTip.visible: hovered
                ToolTip.text: "选择排序方式"
                onClicked: header._openSortMenu()

                contentItem: Row {
                    spacing: 2
                    AppIcon {
                        anchors.verticalCenter: parent.verticalCenter
                        width: 14
                        height: 14
                        name: "list"
                        color: AppPalette.textMuted
                    }
                    PlainText {
                        id: sortLabel
                        anchors.verticalCenter: parent.verticalCenter
                        text: header.pageModel.sortLabel
                        color: AppPalette.textMuted
                        font.pixelSize: 12
                    }
                }
            }

            Item {
                objectName: "watchlistSortOrder"
                anchors.verticalCenter: parent.verticalCenter
                width: 16
                height: 24

                Column {
                    anchors.centerIn: parent
                    spacing: 2
                    TriangleIcon {
                        width: 8
                        height: 5
                        pointingUp: true
                        color: header.pageModel.sortAscending ? AppPalette.accent : AppPalette.border
                    }
                    TriangleIcon {
                        width: 8
                        height: 5
                        pointingUp: false
                        color: header.pageModel.sortAscending ? AppPalette.border : AppPalette.accent
                    }
                }
                TapHandler { onTapped: header.pageModel.toggleSortOrder() }
            }
        }

        Repeater {
            model: ["真实涨幅", "估算涨幅"]
            PlainText {
                required property string modelData
                anchors.verticalCenter: parent.verticalCenter
                width: 52
                horizontalAlignment: Text.AlignRight
                text: modelData
                color: AppPalette.textMuted
                font.pixelSize: 12
                fontSizeMode: Text.HorizontalFit
                minimumPixelSize: 8
                elide: Text.ElideNone
            }
        }
    }

    Component {
        id: sortMenuComponent

        Menu {
            id: sortMenu
            objectName: "watchlistSortMenu"

            Instantiator {
                model: header.pageModel.sortMenu
                delegate: MenuItem {
                    id: sortEntry
                    // Instantiator hands a list entry to its delegate as the context's modelData.
                    readonly property var entryData: modelData
                    objectName: "watchlistSortEntry_" + sortEntry.entryData.name
                    text: sortEntry.entryData.label
                    enabled: sortEntry.entryData.enabled
                    contentItem: PlainText {
                        leftPadding: 4
                        text: sortEntry.text
                        font.pixelSize: 14
                        color: !sortEntry.entryData.enabled ? AppPalette.textMuted
                             : sortEntry.entryData.current ? AppPalette.accent : AppPalette.textPrimary
                    }
                    onTriggered: header.pageModel.selectSortField(sortEntry.entryData.name)
                }
                onObjectAdded: (index, object) => sortMenu.insertItem(index, object)
                onObjectRemoved: (index, object) => sortMenu.removeItem(object)
            }
        }
    }
}
