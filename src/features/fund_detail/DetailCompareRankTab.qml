import QtQuick
import Varnelo

// The "同类排名" tab: the estimated rank among peers over the last 120 days.
Item {
    id: card

    required property FundDetailPageModel model

    implicitHeight: ranks.hasPoints ? chartCard.implicitHeight : placeholder.implicitHeight
    objectName: "detailCompareRankTab"

    PeerRankModel {
        id: ranks
        page: card.model
    }
    DetailPlaceholderText {
        id: placeholder
        objectName: "compareRankEmpty"
        visible: !ranks.hasPoints
        text: "暂无同类排名数据"
    }
    CompareChartCard {
        id: chartCard

        objectName: "compareRankCard"
        visible: ranks.hasPoints
        width: card.width
        title: "同类中排名"
        chart: rankChart
        dotColor: AppPalette.brandAccent

        RankChartItem {
            id: rankChart

            objectName: "compareRankChart"
            anchors.fill: parent
            points: ranks.points
        }
    }
}
