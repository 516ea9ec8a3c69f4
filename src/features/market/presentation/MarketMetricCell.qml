import QtQuick

// A change value over its time or date, right-aligned, both lines in the cell's tone.
Column {
    id: cell

    property bool compact: false
    property string valueText
    property string detailText
    property color tone

    spacing: 2

    Text {
        width: cell.width
        horizontalAlignment: Text.AlignRight
        text: cell.valueText
        color: cell.tone
        font.pixelSize: cell.compact ? 13 : 14
        font.weight: Font.DemiBold
        elide: Text.ElideLeft
    }
    Text {
        width: cell.width
        horizontalAlignment: Text.AlignRight
        text: cell.detailText
        color: cell.tone
        font.pixelSize: cell.compact ? 10 : 11
    }
}
