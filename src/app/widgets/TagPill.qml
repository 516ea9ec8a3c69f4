import QtQuick
import Varnelo

// A tag badge: a pill in the colours of its theme name (tagThemeColors), the label on one line.
Rectangle {
    id: pill
    property string label
    property string theme: "default"
    property bool compact: false

    // Reads a palette colour so the binding follows theme changes for the palette-coloured default.
    readonly property var colors: {
        AppPalette.surfaceMuted
        return AppPalette.tagColors(theme)
    }

    implicitHeight: compact ? 16 : 20
    implicitWidth: Math.min(labelText.implicitWidth + (compact ? 10 : 14), 120)
    radius: height / 2
    color: colors.background
    border.width: 1
    border.color: colors.border

    Text {
        id: labelText
        anchors.fill: parent
        anchors.leftMargin: pill.compact ? 5 : 7
        anchors.rightMargin: pill.compact ? 5 : 7
        text: pill.label
        textFormat: Text.PlainText
        color: pill.colors.text
        font.pixelSize: pill.compact ? 10 : 11
        font.weight: Font.Medium
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
}
