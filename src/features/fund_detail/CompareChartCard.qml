import QtQuick
import Varnelo

// A card of the compare tab: the centred title above a 220 px chart box. The chart goes into the box
// (anchors.fill: parent) and is named in `chart`, whose tooltip the card lays over it.
Rectangle {
    id: card

    property string title
    property DetailChartItem chart
    property color dotColor
    default property alias content: chartBox.data

    implicitHeight: layout.implicitHeight + 24
    color: AppPalette.surface
    border.color: AppPalette.border
    border.width: 1
    radius: 12

    Column {
        id: layout

        y: 12
        width: card.width
        spacing: 8

        PlainText {
            objectName: card.objectName + "Title"
            width: layout.width
            horizontalAlignment: Text.AlignHCenter
            text: card.title
            color: AppPalette.textPrimary
            font.pixelSize: 15
            font.weight: Font.Bold
        }
        Item {
            id: chartBox

            width: layout.width
            height: 220

            CompareTooltipCard {
                objectName: card.objectName + "Tooltip"
                z: 1
                visible: card.chart !== null && card.chart.tooltipVisible
                x: card.chart ? card.chart.tooltipPosition.x : 0
                y: card.chart ? card.chart.tooltipPosition.y : 0
                width: card.chart ? card.chart.tooltipWidth : 0
                title: card.chart ? card.chart.tooltipTitle : ""
                dotColor: card.dotColor
                value: card.chart && card.chart.tooltipItems.length > 0 ? card.chart.tooltipItems[0].value : ""
            }
        }
    }
}
