import QtQuick
import Varnelo

// A small one-line badge on a coloured background ("持有", the profit rate, "更新").
Rectangle {
    id: badge
    property string text
    property color textColor: "#FFFFFF"

    implicitWidth: label.implicitWidth + 8
    implicitHeight: 16
    radius: 3

    PlainText {
        id: label
        anchors.centerIn: parent
        text: badge.text
        color: badge.textColor
        font.pixelSize: 10
        font.weight: Font.Medium
    }
}
