import QtQuick
import Varnelo

// Stands where the shared NAV table of the detail screen goes until it exists: one plain row per
// NAV day of the page (date, NAV, change), every text and tone ready from the model.
Column {
    id: table

    // Maps of "date", "nav", "growth" and "tone".
    property var rows: []

    objectName: "historyTablePlaceholder"

    // A cell taking `share` of its row.
    component Cell: PlainText {
        property real share: 0.3
        width: parent ? parent.width * share : 0
        height: parent ? parent.height : 0
        font.pixelSize: 13
        horizontalAlignment: Text.AlignRight
    }

    Row {
        width: table.width
        height: 34

        Cell { share: 0.4; text: "日期"; color: AppPalette.textMuted; font.pixelSize: 12; horizontalAlignment: Text.AlignLeft }
        Cell { text: "单位净值"; color: AppPalette.textMuted; font.pixelSize: 12 }
        Cell { text: "日涨幅"; color: AppPalette.textMuted; font.pixelSize: 12 }
    }

    Repeater {
        model: table.rows

        Item {
            id: rowItem

            required property var modelData
            required property int index

            objectName: "historyTableRow" + index
            width: table.width
            height: 36

            Rectangle {
                width: parent.width
                height: 1
                color: AppPalette.border
            }
            Row {
                anchors.fill: parent

                Cell {
                    objectName: "historyRowDate"
                    share: 0.4
                    horizontalAlignment: Text.AlignLeft
                    text: rowItem.modelData.date
                }
                Cell {
                    objectName: "historyRowNav"
                    text: rowItem.modelData.nav
                }
                ToneText {
                    objectName: "historyRowGrowth"
                    width: parent.width * 0.3
                    height: parent.height
                    horizontalAlignment: Text.AlignRight
                    font.pixelSize: 13
                    tone: rowItem.modelData.tone
                    text: rowItem.modelData.growth
                }
            }
        }
    }
}
