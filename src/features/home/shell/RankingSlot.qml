import QtQuick
import Varnelo

// The 排行 page of the pager: the ranking page on the scope's page model, active while its tab shows.
Item {
    id: slot
    required property AppScope scope
    property bool active: false

    objectName: "market-page"

    Binding {
        target: slot.scope.market
        property: "active"
        value: slot.active
    }

    MarketPage {
        anchors.fill: parent
        page: slot.scope.market
    }
}
