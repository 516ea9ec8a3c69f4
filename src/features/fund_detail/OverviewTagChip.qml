import QtQuick
import Varnelo

// An overview tag of the header: a pill in its tone's colour with the label in white. Under the
// pointer the fill moves 12 % towards white and a small shadow shows; both animate.
Item {
    id: chip

    property string label
    property string tone: "brand"
    readonly property color fillColor: tone === "info" ? AppPalette.info
                                     : tone === "rise" ? AppPalette.rise
                                     : tone === "highlight" ? AppPalette.highlight
                                     : AppPalette.brandAccent

    implicitWidth: text.implicitWidth + 16
    implicitHeight: 22

    SoftShadow {
        anchors.fill: pill
        anchors.margins: -reach
        radius: pill.radius
        blur: 6
        offsetY: 2
        opacity: hover.hovered ? 1 : 0
        visible: opacity > 0
        Behavior on opacity { NumberAnimation { duration: 150 } }
    }
    Rectangle {
        id: pill
        anchors.fill: parent
        radius: height / 2
        color: chip.fillColor
        // Moving the fill 12 % towards white is a white layer at 12 % over it.
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: "#FFFFFF"
            opacity: hover.hovered ? 0.12 : 0
            Behavior on opacity { NumberAnimation { duration: 150 } }
        }
    }
    PlainText {
        id: text
        anchors.centerIn: parent
        text: chip.label
        color: "#FFFFFF"
        font.pixelSize: 12
        font.weight: Font.DemiBold
    }
    HoverHandler {
        id: hover
    }
}
