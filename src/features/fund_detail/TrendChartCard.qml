import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Varnelo

// The performance trend card's content: caption, legend, the chart box and the range buttons. The
// caption, the legend and the buttons are left out when not given, and `chart` takes the box's
// place of the trend chart (the full history screen shows its own chart in this frame).
ColumnLayout {
    id: card

    // The caption ("6月最大回撤: 12.34%"); empty for none.
    property string subtitle
    property trendLineSet lines
    property int selectedRangeIndex: 0
    property var rangeLabels: []
    property Component chart: null
    property real chartHeight: 176
    // The chart shown in the box (the trend chart unless `chart` was given).
    readonly property Item chartItem: card.chart ? chartLoader.item : (chartLoader.item ? chartLoader.item.chart : null)

    signal rangeSelected(int index)

    spacing: 0

    PlainText {
        objectName: "trendCardSubtitle"
        visible: card.subtitle.length > 0
        Layout.fillWidth: true
        Layout.leftMargin: 2
        Layout.rightMargin: 2
        Layout.bottomMargin: 6
        text: card.subtitle
        color: AppPalette.textPrimary
        font.pixelSize: 13
    }

    TrendLegend {
        objectName: "trendLegend"
        visible: !card.lines.empty
        Layout.fillWidth: true
        Layout.bottomMargin: 6
        items: card.lines.legend
    }

    Loader {
        id: chartLoader

        objectName: "trendChartBox"
        Layout.fillWidth: true
        Layout.preferredHeight: card.chartHeight
        sourceComponent: card.chart ? card.chart : trendChartComponent
    }

    Component {
        id: trendChartComponent

        Item {
            readonly property Item chart: trendChart

            clip: true

            TrendChartItem {
                id: trendChart

                objectName: "trendChart"
                anchors.fill: parent
                lines: card.lines
            }
            PlainText {
                objectName: "trendChartEmpty"
                anchors.centerIn: parent
                visible: !trendChart.hasData
                text: "暂无走势数据"
                color: AppPalette.textMuted
                font.pixelSize: 13
            }
            TrendTooltipCard {
                objectName: "trendTooltip"
                visible: trendChart.tooltipVisible
                x: trendChart.tooltipPosition.x
                y: trendChart.tooltipPosition.y
                width: trendChart.tooltipWidth
                title: trendChart.tooltipTitle
                items: trendChart.tooltipItems
            }
        }
    }

    // Equal space around the buttons: each button is centred in a cell, and every cell gets the same
    // width beyond its button. A layout narrower than the cells' preferred widths gives each cell its
    // minimum plus one common fraction of (preferred - minimum), here the same 10,000 for all.
    RowLayout {
        objectName: "trendRangeButtons"
        visible: card.rangeLabels.length > 0
        Layout.fillWidth: true
        Layout.topMargin: 8
        spacing: 0

        Repeater {
            model: card.rangeLabels

            Item {
                id: cell

                required property string modelData
                required property int index
                readonly property bool selected: index === card.selectedRangeIndex

                Layout.fillWidth: true
                Layout.minimumWidth: rangeButton.implicitWidth
                Layout.preferredWidth: rangeButton.implicitWidth + 10000
                implicitHeight: rangeButton.implicitHeight

                SoftShadow {
                    anchors.fill: rangeButton
                    anchors.margins: -reach
                    visible: cell.selected
                    radius: 9
                    blur: 6
                    offsetY: 2
                    color: DetailChartStyle.selectedShadow
                }

                AbstractButton {
                    id: rangeButton

                    objectName: "trendRangeButton" + cell.index
                    anchors.centerIn: parent
                    implicitWidth: Math.max(34, implicitContentWidth + leftPadding + rightPadding)
                    implicitHeight: Math.max(26, implicitContentHeight + topPadding + bottomPadding)
                    leftPadding: 8
                    rightPadding: 8
                    topPadding: 4
                    bottomPadding: 4
                    focusPolicy: Qt.StrongFocus
                    text: cell.modelData
                    onClicked: card.rangeSelected(cell.index)

                    contentItem: Text {
                        text: rangeButton.text
                        textFormat: Text.PlainText
                        font.pixelSize: 12
                        font.weight: cell.selected ? Font.DemiBold : Font.Normal
                        color: cell.selected ? DetailChartStyle.onAccent : AppPalette.textMuted
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                    }
                    background: Rectangle {
                        radius: 9
                        color: cell.selected ? AppPalette.brandAccent : AppPalette.inputFill
                        border.width: rangeButton.visualFocus ? 1 : 0
                        border.color: AppPalette.brandAccent
                    }
                }
            }
        }
    }
}
