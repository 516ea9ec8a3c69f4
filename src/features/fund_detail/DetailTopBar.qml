import QtQuick
import Varnelo

// The detail screen's bar: a back arrow at the left and "基金详情" centred over the whole width.
Rectangle {
    id: bar

    signal backClicked()

    implicitHeight: 52
    color: AppPalette.surface

    Rectangle {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: 1
        color: AppPalette.border
    }
    HeaderIconButton {
        objectName: "detailBackButton"
        anchors.left: parent.left
        anchors.leftMargin: 10
        anchors.verticalCenter: parent.verticalCenter
        iconName: "chevron-left"
        onClicked: bar.backClicked()
    }
    Text {
        objectName: "detailTopBarTitle"
        anchors.centerIn: parent
        text: "基金详情"
        textFormat: Text.PlainText
        color: AppPalette.textPrimary
        font.pixelSize: 17
        font.weight: Font.Bold
    }
}
