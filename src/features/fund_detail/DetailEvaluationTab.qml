import QtQuick
import Varnelo

// The "业绩评价" tab: the performance evaluation radar.
Item {
    id: card

    required property FundDetailPageModel model

    implicitHeight: placeholder.implicitHeight
    objectName: "detailEvaluationTab"

    DetailPlaceholderText {
        id: placeholder
    }
}
