import QtQuick
import QtQuick.Controls
import Varnelo

// A form field on a filled background without an underline: radius 8, the palette's input fill, a
// thin brand border while it has focus. TextField shows its text plain.
TextField {
    id: field

    property string hint

    placeholderText: hint
    placeholderTextColor: AppPalette.textMuted
    color: AppPalette.textPrimary
    selectionColor: AppPalette.selectionFill
    selectedTextColor: AppPalette.textPrimary
    font.pixelSize: 14
    leftPadding: 12
    rightPadding: 12
    topPadding: 10
    bottomPadding: 10
    implicitHeight: 44
    selectByMouse: true

    background: Rectangle {
        radius: 8
        color: AppPalette.inputFill
        border.width: field.activeFocus ? 1 : 0
        border.color: AppPalette.brandAccent
    }
}
