import QtQuick
import Varnelo

// The "百分比排名" tab: the share of peers the fund beat over the last 120 days.
Item {
    id: card

    required property FundDetailPageModel model

    implicitHeight: ranks.hasPoints ? chartCard.implicitHeight : placeholder.implicitHeight
    objectName: "detailComparePercentTab"

    PeerRankModel {
        id: ranks
        page: card.model
    }
    DetailPlaceholderText {
        id: placeholder
        objectName: "comparePercentEmpty"
        visible: !ranks.hasPoints
        text: "暂无百分比排名数据"
    }
    CompareChartCard {
        id: chartCard

        objectName: "comparePercentCard"
        visible: ranks.hasPoints
        width: card.width
        title: "优于同类百分比"
        chart: percentChart
        dotColor: AppPalette.rise

        PercentChartItem {
            id: percentChart

            objectName: "comparePercentChart"
            anchors.fill: parent
            points: ranks.points
        }
    }
}
