import QtQuick
import QtQuick.Controls
import Varnelo

// The app's button: "filled" (brand fill, white text), "outlined" (border, main text) or "text"
// (brand text only). Radius 8, at least 44 high. `danger` turns the brand colour into the red. With
// `iconName` a 16-pixel icon in the text's colour stands before the text.
AbstractButton {
    id: control

    property string kind: "filled"
    property bool danger: false
    property string iconName: ""
    readonly property color toneColor: danger ? AppPalette.rise : AppPalette.primary
    readonly property real _iconSpace: iconName.length > 0 ? 22 : 0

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

    // Icon and text stay together in the middle; a button narrower than both elides the text.
    contentItem: Item {
        implicitWidth: control._iconSpace + label.implicitWidth
        implicitHeight: label.implicitHeight
        AppIcon {
            id: icon
            visible: control.iconName.length > 0
            x: Math.max(0, Math.round((parent.width - parent.implicitWidth) / 2))
            anchors.verticalCenter: parent.verticalCenter
            width: 16
            height: 16
            name: control.iconName
            color: label.color
        }
        Text {
            id: label
            x: icon.visible ? icon.x + control._iconSpace : 0
            width: parent.width - x
            height: parent.height
            text: control.text
            textFormat: Text.PlainText
            font.pixelSize: 14
            font.weight: Font.DemiBold
            color: control.kind === "filled" ? "#FFFFFF"
                 : control.kind === "outlined" ? (control.danger ? AppPalette.rise : AppPalette.textPrimary)
                 : control.toneColor
            horizontalAlignment: icon.visible ? Text.AlignLeft : Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
        }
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
