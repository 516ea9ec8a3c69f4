import QtQuick
import Varnelo

// The period-return table: "时间区间" and "涨跌幅" over four lines of ready texts (maps of
// "label", "value", "tone").
Rectangle {
    id: table

    property var items: []

    implicitHeight: body.implicitHeight
    radius: 10
    color: AppPalette.surface
    clip: true

    Column {
        id: body
        width: table.width

        Rectangle {
            width: parent.width
            height: 38
            color: AppPalette.inputFill
            radius: 10
            Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 10; color: parent.color }
            Row {
                x: 12
                height: parent.height
                PlainText { width: (table.width - 24) / 2; height: parent.height; text: "时间区间"; font.pixelSize: 13 }
                PlainText { width: (table.width - 24) / 2; height: parent.height; text: "涨跌幅"; font.pixelSize: 13 }
            }
        }
        Repeater {
            model: 4
            Column {
                id: line
                required property int index
                readonly property var item: table.items[index] ?? ({})
                width: body.width
                Row {
                    x: 12
                    height: 42
                    PlainText {
                        objectName: "historyPerformanceLabel" + line.index
                        width: (table.width - 24) / 2
                        height: parent.height
                        text: line.item.label ?? ""
                        font.pixelSize: 14
                    }
                    ToneText {
                        objectName: "historyPerformanceValue" + line.index
                        width: (table.width - 24) / 2
                        height: parent.height
                        text: line.item.value ?? ""
                        tone: line.item.tone ?? "muted"
                        font.pixelSize: 14
                        font.weight: Font.DemiBold
                    }
                }
                Rectangle {
                    width: parent.width
                    height: 1
                    color: AppPalette.border
                }
            }
        }
    }
}
