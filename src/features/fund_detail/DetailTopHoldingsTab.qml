import QtQuick
import Varnelo

// The "股票持仓" tab: the top holdings card.
DetailCardShell {
    id: card

    required property FundDetailPageModel model

    objectName: "detailTopHoldingsTab"

    DetailPlaceholderText {}
}
