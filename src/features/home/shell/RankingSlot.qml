import QtQuick
import Varnelo

// The 排行 page of the pager: the ranking page on the scope's page model, active while its tab shows.
Item {
    id: slot
    required property AppScope scope
    property bool active: false
    // Whether the page can be seen (its tab, or a drag of the pager): a hidden page draws nothing.
    property bool shown: true

    objectName: "market-page"

    Binding {
        target: slot.scope.market
        property: "active"
        value: slot.active
    }

    MarketPage {
        anchors.fill: parent
        visible: slot.shown
        page: slot.scope.market
    }
}
