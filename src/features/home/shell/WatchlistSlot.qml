import QtQuick
import Varnelo

// A watch-list page of the pager: the app scope's page model of its key, handed what the shell
// gives that page (its scope, group id and whether it is the current page). The page is built the
// first time it shows: the start draws only the page on screen.
Item {
    id: slot
    required property AppScope scope
    property string pageKey
    property string pageScope
    property string groupId
    property bool active: false
    // Whether the page can be seen (its tab, or a drag of the pager): a hidden page draws nothing.
    property bool shown: true
    // Latched once the page has shown.
    property bool _built: false

    readonly property WatchlistPageModel pageModel: pageKey === "holding-scope-page" ? scope.holdingPage
                                                                                     : scope.favoritesPage
    readonly property bool _holding: pageKey === "holding-scope-page"

    objectName: pageKey

    onShownChanged: if (shown) _built = true
    Component.onCompleted: if (shown) _built = true

    Binding {
        target: slot.pageModel
        property: "scope"
        value: slot.pageScope
    }
    Binding {
        target: slot.pageModel
        property: "groupId"
        value: slot.groupId
    }
    Binding {
        target: slot.pageModel
        property: "active"
        value: slot.active
    }

    Loader {
        anchors.fill: parent
        active: slot._built
        visible: slot.shown
        sourceComponent: WatchlistPage {
            pageModel: slot.pageModel
            searchModel: slot._holding ? slot.scope.holdingSearch : slot.scope.favoritesSearch
            actions: slot._holding ? slot.scope.holdingActions : slot.scope.favoritesActions
        }
    }
}
