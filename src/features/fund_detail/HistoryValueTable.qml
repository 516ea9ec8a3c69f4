import QtQuick
import Varnelo

// The NAV table of the history tabs and the full history screen: a header over at most `maxRows`
// rows of ready texts (maps of "date", "nav", "change", "changeTone"), or the empty text.
Rectangle {
    id: table

    property var rows: []
    property int maxRows: 5
    readonly property int shownCount: Math.min(rows.length, maxRows)
    // The date column takes half the width, NAV and change a quarter each.
    readonly property real dateWidth: (width - 24) * 6 / 12
    readonly property real valueWidth: (width - 24) * 3 / 12

    implicitHeight: body.implicitHeight + 2
    radius: 10
    color: AppPalette.surface
    border.color: AppPalette.border
    border.width: 1
    clip: true

    Column {
        id: body
        x: 1
        y: 1
        width: table.width - 2

        Rectangle {
            width: parent.width
            height: 38
            color: AppPalette.inputFill
            radius: 9
            Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 10; color: parent.color }
            Row {
                x: 11
                height: parent.height
                PlainText { width: table.dateWidth; height: parent.height; text: "日期"; font.pixelSize: 13 }
                PlainText { width: table.valueWidth; height: parent.height; text: "单位净值"; font.pixelSize: 13 }
                PlainText { width: table.valueWidth; height: parent.height; text: "涨跌幅"; font.pixelSize: 13 }
            }
        }
        Repeater {
            model: table.shownCount
            Column {
                id: line
                required property int index
                readonly property var row: table.rows[index] ?? ({})
                width: body.width
                Row {
                    x: 11
                    height: 40
                    PlainText {
                        objectName: "historyValueDate" + line.index
                        width: table.dateWidth
                        height: parent.height
                        text: line.row.date ?? ""
                        font.pixelSize: 13
                    }
                    PlainText {
                        objectName: "historyValueNav" + line.index
                        width: table.valueWidth
                        height: parent.height
                        text: line.row.nav ?? ""
                        font.pixelSize: 13
                    }
                    ToneText {
                        objectName: "historyValueChange" + line.index
                        width: table.valueWidth
                        height: parent.height
                        text: line.row.change ?? ""
                        tone: line.row.changeTone ?? "muted"
                        font.pixelSize: 13
                    }
                }
                Rectangle {
                    visible: line.index < table.shownCount - 1
                    width: parent.width
                    height: 1
                    color: AppPalette.border
                }
            }
        }
        PlainText {
            objectName: "historyValueEmpty"
            visible: table.shownCount === 0
            width: parent.width
            height: visible ? 56 : 0
            horizontalAlignment: Text.AlignHCenter
            text: "暂无历史净值数据"
            color: AppPalette.textMuted
            font.pixelSize: 13
        }
    }
}
