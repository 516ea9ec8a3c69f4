import QtQuick
import Varnelo

// The "同类基金" tab: the same-type funds by period. Leaving the tab forgets the period.
Item {
    id: card

    required property FundDetailPageModel model

    implicitHeight: sameTypeCard.implicitHeight
    objectName: "detailSameTypeTab"
    onVisibleChanged: peerModel.resetPeriod()

    SameTypeFundsModel {
        id: peerModel
        page: card.model
    }
    SameTypeFundsCard {
        id: sameTypeCard
        width: card.width
        peers: peerModel
    }
}
