import QtQuick
import QtQuick.Layouts
import Varnelo

// An insight chart card: its empty text when there is nothing to draw, else the legend, the title
// and the chart in a box 228 high with its tooltip card.
ColumnLayout {
    id: card

    property insightChartData config
    property int chartIndex: 0
    readonly property InsightChartItem chart: chartItem

    spacing: 0

    PlainText {
        objectName: "insightEmpty" + card.chartIndex
        visible: !card.config.hasData
        Layout.fillWidth: true
        Layout.topMargin: 28
        Layout.bottomMargin: 28
        horizontalAlignment: Text.AlignHCenter
        text: card.config.emptyText
        color: AppPalette.textMuted
        font.pixelSize: 13
    }

    InsightLegend {
        objectName: "insightLegend" + card.chartIndex
        visible: card.config.hasData && card.config.showLegend
        Layout.fillWidth: true
        Layout.topMargin: 6
        Layout.bottomMargin: 14
        items: card.config.legend
    }

    PlainText {
        objectName: "insightTitle" + card.chartIndex
        visible: card.config.hasData && card.config.showTitle
        Layout.fillWidth: true
        Layout.topMargin: 6
        Layout.bottomMargin: 10
        horizontalAlignment: Text.AlignHCenter
        text: card.config.title
        color: AppPalette.textPrimary
        font.pixelSize: 13
    }

    Item {
        objectName: "insightChartBox" + card.chartIndex
        visible: card.config.hasData
        Layout.fillWidth: true
        Layout.preferredHeight: 228
        z: 1

        InsightChartItem {
            id: chartItem

            objectName: "insightChart" + card.chartIndex
            anchors.fill: parent
            config: card.config
        }
        InsightTooltipCard {
            objectName: "insightTooltip" + card.chartIndex
            visible: chartItem.tooltipVisible
            x: chartItem.tooltipPosition.x
            y: chartItem.tooltipPosition.y
            width: chartItem.tooltipWidth
            plain: chartItem.tooltipPlain
            title: chartItem.tooltipTitle
            items: chartItem.tooltipItems
        }
    }
}
