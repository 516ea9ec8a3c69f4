import QtQuick
import Varnelo

// The pager: previous, the page squares, next; centred, and scrollable sideways when too narrow.
Rectangle {
    id: pager

    required property MarketRankingPageModel page
    readonly property real square: page.pagerSquareSize

    implicitHeight: square + 20
    color: AppPalette.pageBackground

    Flickable {
        anchors.fill: parent
        contentWidth: Math.max(width, buttons.width + 24)
        contentHeight: height
        flickableDirection: Flickable.HorizontalFlick
        boundsBehavior: Flickable.StopAtBounds
        interactive: buttons.width + 24 > width
        clip: true

        Row {
            id: buttons

            anchors.centerIn: parent
            spacing: 6

            MarketPagerChevron {
                objectName: "marketPagerPrevious"
                size: pager.square
                iconName: "chevron-left"
                enabled: pager.page.canGoPrevious
                onTapped: pager.page.previousPage()
            }

            Repeater {
                model: pager.page.pageNumbers

                Rectangle {
                    id: square

                    required property int modelData
                    readonly property bool current: modelData === pager.page.currentPage

                    objectName: "marketPagerPage" + modelData
                    width: pager.square
                    height: pager.square
                    radius: 8
                    color: current ? AppPalette.surface : "transparent"
                    border.width: 1
                    border.color: current ? AppPalette.accent : AppPalette.border

                    Text {
                        anchors.centerIn: parent
                        text: square.modelData
                        color: square.current ? AppPalette.accent : AppPalette.textPrimary
                        font.pixelSize: 12
                        font.weight: square.current ? Font.Bold : Font.Medium
                    }
                    MouseArea {
                        anchors.fill: parent
                        cursorShape: Qt.PointingHandCursor
                        onClicked: pager.page.selectPage(square.modelData)
                    }
                }
            }

            MarketPagerChevron {
                objectName: "marketPagerNext"
                size: pager.square
                iconName: "chevron-right"
                enabled: pager.page.canGoNext
                onTapped: pager.page.nextPage()
            }
        }
    }
}
