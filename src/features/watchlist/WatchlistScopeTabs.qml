import QtQuick
import QtQuick.Controls
import Varnelo

// The strip of scope tabs: "全部", the holding tab (its label returns to the platform last chosen,
// its arrow opens the platform menu) and one tab per group. A tab only asks the shell for its scope.
Rectangle {
    id: strip
    required property WatchlistPageModel pageModel
    // The overlay copy shown once the summary has scrolled away names its items apart.
    property string namePrefix: "watchlistScopeTab"

    implicitHeight: 40
    color: AppPalette.pageBackground

    // The platform menu is made at its first opening: the strip and its pinned copy would build it
    // at every page's start.
    property Menu _holdingMenu: null

    function _openHoldingMenu(chip) {
        if (strip._holdingMenu === null)
            strip._holdingMenu = holdingMenuComponent.createObject(strip)
        strip._holdingMenu.popup(chip, 0, chip.height)
    }

    ListView {
        id: tabs
        objectName: strip.namePrefix + "s"
        anchors.fill: parent
        anchors.leftMargin: 8
        anchors.rightMargin: 8
        orientation: ListView.Horizontal
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        spacing: 4
        model: strip.pageModel.scopeTabs
        // A shorter strip (groups removed) pulls the position back within its extent.
        onContentWidthChanged: {
            if (contentWidth > width && contentX > contentWidth - width)
                contentX = contentWidth - width
        }

        delegate: Item {
            id: chip
            required property string tabKey
            required property string label
            required property bool selected
            required property bool holding

            objectName: strip.namePrefix + "_" + tabKey
            width: chipRow.implicitWidth + (holding ? 16 : 24)
            height: ListView.view.height

            Accessible.role: Accessible.Button
            Accessible.name: label
            Accessible.checked: selected

            Row {
                id: chipRow
                anchors.centerIn: parent
                spacing: 2

                PlainText {
                    anchors.verticalCenter: parent.verticalCenter
                    text: chip.label
                    color: chip.selected ? AppPalette.accent : AppPalette.textPrimary
                    font.pixelSize: 14
                    font.weight: chip.selected ? Font.DemiBold : Font.Normal
                }
                AppIcon {
                    // Only the holding chip's arrow carries the name; the others stay hidden.
                    objectName: chip.holding ? strip.namePrefix + "_holdingArrow" : ""
                    anchors.verticalCenter: parent.verticalCenter
                    visible: chip.holding
                    width: 16
                    height: 16
                    name: "chevron-down"
                    color: chip.selected ? AppPalette.accent : AppPalette.textPrimary
                    TapHandler { onTapped: strip._openHoldingMenu(chip) }
                }
            }
            Rectangle {
                anchors.bottom: parent.bottom
                anchors.horizontalCenter: parent.horizontalCenter
                width: chipRow.implicitWidth
                height: 2
                visible: chip.selected
                color: AppPalette.accent
            }
            MouseArea {
                // The arrow of the holding tab is its own target.
                anchors.fill: parent
                anchors.rightMargin: chip.holding ? 26 : 0
                cursorShape: Qt.PointingHandCursor
                onClicked: strip.pageModel.selectScopeTab(chip.tabKey)
            }
        }
    }

    Component {
        id: holdingMenuComponent

        Menu {
            id: holdingMenu
            objectName: strip.namePrefix + "_holdingMenu"

            Instantiator {
                model: strip.pageModel.holdingMenu
                delegate: MenuItem {
                    id: entry
                    // Instantiator hands a list entry to its delegate as the context's modelData.
                    readonly property var entryData: modelData
                    objectName: strip.namePrefix + "_holdingEntry_" + entry.entryData.value
                    text: entry.entryData.label
                    onTriggered: strip.pageModel.selectHoldingScope(entry.entryData.value)
                    background: Rectangle {
                        color: entry.entryData.current ? AppPalette.accentSoft
                             : entry.highlighted ? AppPalette.surfaceMuted : "transparent"
                    }
                    contentItem: Item {
                        implicitWidth: 160
                        implicitHeight: 36
                        PlainText {
                            anchors.left: parent.left
                            anchors.leftMargin: 4
                            anchors.verticalCenter: parent.verticalCenter
                            text: entry.text
                            color: entry.entryData.current ? AppPalette.accent : AppPalette.textPrimary
                        }
                        AppIcon {
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            width: 16
                            height: 16
                            visible: entry.entryData.current
                            name: "check"
                            color: AppPalette.accent
                        }
                    }
                }
                onObjectAdded: (index, object) => holdingMenu.insertItem(index, object)
                onObjectRemoved: (index, object) => holdingMenu.removeItem(object)
            }
        }
    }
}
