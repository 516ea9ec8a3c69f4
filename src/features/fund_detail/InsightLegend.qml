import QtQuick
import Varnelo

// The legend of an insight chart: a square per bar series and a line marker for the line series,
// each with its label, in rows that wrap.
Flow {
    id: legend

    // {"label", "color", "isLine"} per series (InsightChartData.legend).
    property var items: []

    spacing: 14

    Repeater {
        model: legend.items

        Row {
            id: item

            required property var modelData
            required property int index

            objectName: "insightLegendItem" + index
            spacing: 6
            bottomPadding: 8

            Rectangle {
                visible: !item.modelData.isLine
                anchors.verticalCenter: label.verticalCenter
                width: 16
                height: 16
                radius: 4
                color: item.modelData.color
            }
            Item {
                visible: item.modelData.isLine
                anchors.verticalCenter: label.verticalCenter
                width: 20
                height: 12

                Rectangle {
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width
                    height: 2
                    color: item.modelData.color
                }
                Rectangle {
                    anchors.centerIn: parent
                    width: 10
                    height: 10
                    radius: 5
                    color: AppPalette.surface
                }
                Rectangle {
                    anchors.centerIn: parent
                    width: 6
                    height: 6
                    radius: 3
                    color: item.modelData.color
                }
            }
            PlainText {
                id: label

                text: item.modelData.label
                color: AppPalette.textPrimary
                font.pixelSize: 12
            }
        }
    }
}
