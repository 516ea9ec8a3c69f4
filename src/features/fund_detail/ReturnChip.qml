import QtQuick
import Varnelo

// A return chip of the header ("近一年+12.34%", "今日--"), always in the rise colour.
Rectangle {
    property alias text: label.text

    implicitWidth: label.implicitWidth + 16
    implicitHeight: 22
    radius: height / 2
    color: AppPalette.rise

    PlainText {
        id: label
        anchors.centerIn: parent
        color: "#FFFFFF"
        font.pixelSize: 12
        font.weight: Font.DemiBold
    }
}
