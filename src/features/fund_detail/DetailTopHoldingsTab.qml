import QtQuick
import Varnelo

// The "股票持仓" tab: the top holdings card.
DetailCardShell {
    id: card

    required property FundDetailPageModel model

    objectName: "detailTopHoldingsTab"
    topInset: 14
    bottomInset: 14

    TopHoldingsCard {
        x: 14
        width: card.width - 28
        holdings: card.model.topHoldings
    }
}
