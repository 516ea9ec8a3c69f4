import QtQuick
import Varnelo

// One insight tab's chart card: `chartIndex` 0 asset allocation, 1 holder structure, 2 position
// change, 3 scale change. The configuration is read again on each revision of the page.
Item {
    id: card

    required property FundDetailPageModel model
    required property int chartIndex

    objectName: "detailInsightChart" + chartIndex
    implicitHeight: content.implicitHeight

    InsightChartCard {
        id: content

        width: card.width
        chartIndex: card.chartIndex
        config: card.model.revision, card.model.insightChart(card.chartIndex)
    }
}
