import QtQuick
import QtQuick.Controls
import Varnelo

Page {
    HomeStatusModel {
        id: status
    }

    Label {
        objectName: "homeStatusText"
        anchors.centerIn: parent
        text: status.statusText
        textFormat: Text.PlainText
        font.pixelSize: 16
        opacity: 0.7
    }
}
