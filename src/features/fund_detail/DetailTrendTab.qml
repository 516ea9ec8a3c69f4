import QtQuick
import Varnelo

// The "业绩走势" tab: the trend chart card over the selected range (model.trendRangeIndex).
DetailCardShell {
    id: card

    required property FundDetailPageModel model

    objectName: "detailTrendTab"

    DetailPlaceholderText {}
}
