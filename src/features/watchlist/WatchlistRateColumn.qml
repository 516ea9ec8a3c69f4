import QtQuick
import Varnelo

// One of a row's two rate columns: the figure, shrunk to fit, over its caption; right-aligned.
Column {
    id: column
    property string valueText
    property string tone: "muted"
    property string caption

    width: 52
    spacing: 1

    ToneText {
        width: column.width
        height: 18
        horizontalAlignment: Text.AlignRight
        text: column.valueText
        tone: column.tone
        font.pixelSize: 13
        font.weight: Font.DemiBold
        fontSizeMode: Text.HorizontalFit
        minimumPixelSize: 8
        elide: Text.ElideNone
    }
    PlainText {
        width: column.width
        height: 14
        horizontalAlignment: Text.AlignRight
        text: column.caption
        color: AppPalette.textMuted
        font.pixelSize: 10
    }
}
