import QtQuick
import Varnelo

// Draws the message the snack-bar service shows now, floating at the bottom centre. Put one in the
// root view, above the pages; `bottomInset` keeps it above a bar at the bottom of the page shown
// (the home shell's navigation bar).
Item {
    id: host
    property SnackBarService service
    property real bottomInset: 0

    anchors.fill: parent
    z: 1000

    Rectangle {
        id: bar
        objectName: "snackBar"
        readonly property bool shown: host.service !== null && host.service.showing
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: host.bottomInset + (shown ? 16 : 4)
        width: Math.min(host.width - 32, Math.max(240, message.implicitWidth + 32))
        height: Math.max(44, message.implicitHeight + 24)
        radius: 10
        color: AppPalette.surfaceStrong
        border.color: AppPalette.border
        border.width: 1
        opacity: shown ? 1.0 : 0.0
        visible: opacity > 0

        Behavior on opacity { NumberAnimation { duration: 150 } }
        Behavior on anchors.bottomMargin { NumberAnimation { duration: 150 } }

        PlainText {
            id: message
            objectName: "snackBarText"
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 16
            text: host.service ? host.service.text : ""
            wrapMode: Text.Wrap
            elide: Text.ElideNone
            maximumLineCount: 3
        }

        TapHandler {
            onTapped: host.service.dismiss()
        }
    }
}
