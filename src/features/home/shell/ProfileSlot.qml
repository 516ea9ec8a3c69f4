import QtQuick
import Varnelo

// The 我的 page of the pager: the profile page on the scope's page model.
Item {
    id: slot
    required property AppScope scope
    property bool active: false
    // Whether the page can be seen (its tab, or a drag of the pager): a hidden page draws nothing.
    property bool shown: true

    ProfilePage {
        anchors.fill: parent
        visible: slot.shown
        model: slot.scope.profile
        appState: slot.scope.state
    }
}
