import QtQuick
import Varnelo

// What a card shows until its content exists: one muted line, centred in a band of fixed height.
Item {
    property alias text: label.text

    width: parent ? parent.width : 0
    implicitHeight: 96

    Text {
        id: label
        anchors.centerIn: parent
        width: parent.width - 32
        horizontalAlignment: Text.AlignHCenter
        text: "内容准备中"
        textFormat: Text.PlainText
        color: AppPalette.textMuted
        font.pixelSize: 13
        wrapMode: Text.Wrap
    }
}
