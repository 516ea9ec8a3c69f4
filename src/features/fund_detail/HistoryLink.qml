import QtQuick
import Varnelo

// A link of the history tabs to the full history screen, shown disabled while that screen cannot open.
Item {
    id: link

    required property FundDetailPageModel model
    property alias text: label.text

    implicitHeight: 40

    Text {
        id: label
        anchors.centerIn: parent
        textFormat: Text.PlainText
        color: AppPalette.brandAccent
        opacity: link.model.historyAvailable ? 1 : 0.45
        font.pixelSize: 13
        MouseArea {
            anchors.fill: parent
            anchors.margins: -8
            enabled: link.model.historyAvailable
            cursorShape: Qt.PointingHandCursor
            onClicked: link.model.openHistory()
        }
    }
}
