import QtQuick
import Varnelo

// The "同类排名" tab: the rank among peers over time.
Item {
    id: card

    required property FundDetailPageModel model

    implicitHeight: placeholder.implicitHeight
    objectName: "detailCompareRankTab"

    DetailPlaceholderText {
        id: placeholder
    }
}
