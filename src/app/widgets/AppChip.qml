import QtQuick
import QtQuick.Controls
import Varnelo

// A small rounded choice: filled with the brand tint while `selected`.
AbstractButton {
    id: chip
    property bool selected: false

    implicitHeight: 32
    implicitWidth: Math.max(48, implicitContentWidth + leftPadding + rightPadding)
    leftPadding: 14
    rightPadding: 14
    hoverEnabled: true
    focusPolicy: Qt.StrongFocus
    opacity: enabled ? 1.0 : 0.45

    contentItem: Text {
        text: chip.text
        textFormat: Text.PlainText
        font.pixelSize: 13
        font.weight: chip.selected ? Font.DemiBold : Font.Normal
        color: chip.selected ? AppPalette.primary : AppPalette.textPrimary
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    background: Rectangle {
        radius: height / 2
        color: chip.selected ? AppPalette.primarySoft
             : chip.hovered ? AppPalette.surfaceAlt : AppPalette.surface
        border.width: 1
        border.color: chip.selected || chip.visualFocus ? AppPalette.primary : AppPalette.border
    }
}
