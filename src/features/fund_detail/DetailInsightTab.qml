import QtQuick
import Varnelo

// One insight tab's chart card: `chartIndex` 0 asset allocation, 1 holder structure, 2 position
// change, 3 scale change. Its reader follows the page's changes.
Item {
    id: card

    required property FundDetailPageModel model
    required property int chartIndex

    objectName: "detailInsightChart" + chartIndex
    implicitHeight: content.implicitHeight

    InsightTabModel {
        id: reader
        page: card.model
        chartIndex: card.chartIndex
    }
    InsightChartCard {
        id: content

        width: card.width
        chartIndex: card.chartIndex
        config: reader.config
    }
}
