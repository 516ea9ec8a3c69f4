import QtQuick
import Varnelo

// The 我的 page of the pager: the profile page on the scope's page model.
Item {
    id: slot
    required property AppScope scope
    property bool active: false

    ProfilePage {
        anchors.fill: parent
        model: slot.scope.profile
        appState: slot.scope.state
    }
}
