import QtQuick
import Varnelo

// The "业绩走势" tab: the trend card over the selected range (model.trendRangeIndex). The lines
// and the caption are the trend model's; a range button sets the page's range.
DetailCardShell {
    id: card

    required property FundDetailPageModel model
    // The chart inside the card (tests, the grabber).
    readonly property Item chart: trendCard.chartItem

    objectName: "detailTrendTab"

    FundDetailTrendModel {
        id: trend

        page: card.model
    }

    TrendChartCard {
        id: trendCard

        objectName: "detailTrendCard"
        x: 12
        width: card.width - 24
        subtitle: trend.caption
        lines: trend.lines
        selectedRangeIndex: card.model.trendRangeIndex
        rangeLabels: card.model.trendRangeLabels
        onRangeSelected: (index) => card.model.trendRangeIndex = index
    }
}
