import QtQuick
import Varnelo

// The "百分比排名" tab: the share of peers the fund beat over time.
Item {
    id: card

    required property FundDetailPageModel model

    implicitHeight: placeholder.implicitHeight
    objectName: "detailComparePercentTab"

    DetailPlaceholderText {
        id: placeholder
    }
}
