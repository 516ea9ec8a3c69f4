import QtQuick
import Varnelo

// The 排行 page of the pager: the ranking page on the scope's page model, active while its tab shows.
// The page is built the first time it shows: the start draws only the page on screen.
Item {
    id: slot
    required property AppScope scope
    property bool active: false
    // Whether the page can be seen (its tab, or a drag of the pager): a hidden page draws nothing.
    property bool shown: true
    // Latched once the page has shown.
    property bool _built: false

    objectName: "market-page"

    onShownChanged: if (shown) _built = true
    Component.onCompleted: if (shown) _built = true

    Binding {
        target: slot.scope.market
        property: "active"
        value: slot.active
    }

    Loader {
        anchors.fill: parent
        active: slot._built
        visible: slot.shown
        // By URL: the start compiles only the page it shows (compiled after the first frame).
        Component.onCompleted: setSource(Qt.resolvedUrl("../../market/presentation/MarketPage.qml"),
                                         { "page": slot.scope.market })
    }
}
