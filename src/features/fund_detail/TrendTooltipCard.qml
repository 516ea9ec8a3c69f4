import QtQuick
import QtQuick.Layouts
import Varnelo

// The floating card of a trend chart's active day: the date, then one row per line with its
// colour, label and value (all texts ready from the chart).
Item {
    id: tip

    property string title
    // {"label", "color", "value"} per line.
    property var items: []

    width: 204
    implicitHeight: box.implicitHeight

    SoftShadow {
        anchors.fill: box
        anchors.margins: -reach
        radius: box.radius
        blur: 10
        offsetY: 3
        color: DetailChartStyle.tooltipShadow
    }

    Rectangle {
        id: box

        width: tip.width
        implicitHeight: content.implicitHeight + 20
        radius: 10
        color: AppPalette.surface

        ColumnLayout {
            id: content

            x: 12
            y: 10
            width: box.width - 24
            spacing: 0

            RowLayout {
                Layout.fillWidth: true
                spacing: 8

                PlainText {
                    Layout.fillWidth: true
                    text: "日期"
                    color: AppPalette.textMuted
                    font.pixelSize: 10
                    lineHeightMode: Text.FixedHeight
                    lineHeight: 12
                }
                PlainText {
                    objectName: "trendTooltipDate"
                    text: tip.title
                    color: AppPalette.textPrimary
                    font.pixelSize: 10
                    font.weight: Font.DemiBold
                    lineHeightMode: Text.FixedHeight
                    lineHeight: 12
                }
            }

            ColumnLayout {
                Layout.fillWidth: true
                Layout.topMargin: 5
                spacing: 8

                Repeater {
                    model: tip.items

                    RowLayout {
                        id: itemRow

                        required property var modelData
                        required property int index

                        objectName: "trendTooltipItem" + index
                        Layout.fillWidth: true
                        spacing: 0

                        Rectangle {
                            width: 10
                            height: 10
                            radius: 5
                            color: itemRow.modelData.color
                        }
                        PlainText {
                            objectName: "trendTooltipLabel"
                            Layout.fillWidth: true
                            Layout.leftMargin: 6
                            Layout.rightMargin: 8
                            text: itemRow.modelData.label
                            color: DetailChartStyle.tooltipText
                            font.pixelSize: 10
                            lineHeightMode: Text.FixedHeight
                            lineHeight: 12
                        }
                        PlainText {
                            objectName: "trendTooltipValue"
                            text: itemRow.modelData.value
                            color: DetailChartStyle.tooltipText
                            font.pixelSize: 10
                            font.weight: Font.DemiBold
                            lineHeightMode: Text.FixedHeight
                            lineHeight: 12
                        }
                    }
                }
            }
        }
    }
}
