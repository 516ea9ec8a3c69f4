import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Varnelo

// The shell's bottom bar: four tabs with their labels always shown, the outline icon and the
// filled one when selected. A tap reports the index; the shell decides what it means.
Rectangle {
    id: bar
    property int currentIndex: 0
    signal tabTapped(int index)

    readonly property var tabs: [
        { label: "分组", icon: "menu", selectedIcon: "menu-open" },
        { label: "持有", icon: "pie-chart", selectedIcon: "pie-chart-filled" },
        { label: "排行", icon: "bar-chart", selectedIcon: "bar-chart-filled" },
        { label: "我的", icon: "person", selectedIcon: "person-filled" }
    ]

    objectName: "shellNavigationBar"
    implicitHeight: 64
    color: AppPalette.surface

    Rectangle {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        height: 1
        color: AppPalette.border
    }

    RowLayout {
        anchors.fill: parent
        spacing: 0

        Repeater {
            model: bar.tabs

            delegate: AbstractButton {
                id: tab
                required property var modelData
                required property int index
                readonly property bool selected: bar.currentIndex === index

                objectName: "navTab" + index
                Layout.fillWidth: true
                Layout.fillHeight: true
                hoverEnabled: true
                onClicked: bar.tabTapped(index)

                background: Item {}
                contentItem: Item {
                    Rectangle {
                        id: pill
                        anchors.horizontalCenter: parent.horizontalCenter
                        y: 8
                        width: 56
                        height: 28
                        radius: 14
                        color: tab.selected ? AppPalette.primarySoft
                             : tab.hovered ? AppPalette.surfaceMuted : "transparent"
                        AppIcon {
                            anchors.centerIn: parent
                            width: 22
                            height: 22
                            name: tab.selected ? tab.modelData.selectedIcon : tab.modelData.icon
                            color: tab.selected ? AppPalette.primary : AppPalette.textSecondary
                        }
                    }
                    Text {
                        anchors.horizontalCenter: parent.horizontalCenter
                        anchors.top: pill.bottom
                        anchors.topMargin: 4
                        text: tab.modelData.label
                        textFormat: Text.PlainText
                        font.pixelSize: 12
                        font.weight: tab.selected ? Font.Bold : Font.Medium
                        color: tab.selected ? AppPalette.textPrimary : AppPalette.textSecondary
                    }
                }
            }
        }
    }
}
