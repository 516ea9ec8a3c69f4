import QtQuick
import QtQuick.Controls
import Varnelo

// The app's button: "filled" (brand fill, white text), "outlined" (border, main text) or "text"
// (brand text only). Radius 8, at least 44 high. `danger` turns the brand colour into the red.
AbstractButton {
    id: control

    property string kind: "filled"
    property bool danger: false
    readonly property color toneColor: danger ? AppPalette.rise : AppPalette.primary

    implicitWidth: Math.max(64, implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(44, implicitContentHeight + topPadding + bottomPadding)
    leftPadding: kind === "text" ? 12 : 18
    rightPadding: leftPadding
    topPadding: 8
    bottomPadding: 8
    focusPolicy: Qt.StrongFocus
    hoverEnabled: true
    opacity: enabled ? 1.0 : 0.45

    Keys.onReturnPressed: control.clicked()
    Keys.onEnterPressed: control.clicked()

    contentItem: Text {
        text: control.text
        textFormat: Text.PlainText
        font.pixelSize: 14
        font.weight: Font.DemiBold
        color: control.kind === "filled" ? "#FFFFFF"
             : control.kind === "outlined" ? (control.danger ? AppPalette.rise : AppPalette.textPrimary)
             : control.toneColor
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }

    background: Rectangle {
        radius: 8
        color: {
            if (control.kind === "filled")
                return control.down ? Qt.darker(control.toneColor, 1.15) : control.toneColor
            const tone = control.toneColor
            if (control.down)
                return Qt.rgba(tone.r, tone.g, tone.b, 0.16)
            if (control.hovered || control.visualFocus)
                return Qt.rgba(tone.r, tone.g, tone.b, 0.08)
            return "transparent"
        }
        border.width: control.kind === "outlined" ? 1 : (control.visualFocus ? 1 : 0)
        border.color: control.visualFocus ? AppPalette.primary : AppPalette.border
    }
}
