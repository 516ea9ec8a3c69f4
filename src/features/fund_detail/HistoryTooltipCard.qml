import QtQuick
import QtQuick.Layouts
import Varnelo

// The history chart's card of the selected day: the date, a dot in the change's colour with the
// NAV, and the change (all texts and the colour ready from the chart).
Item {
    id: tip

    property string title
    // One {"color", "value", "change"}.
    property var items: []
    readonly property var item: items.length > 0 ? items[0] : null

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
        implicitHeight: content.implicitHeight + 14
        radius: 10
        color: AppPalette.surface

        ColumnLayout {
            id: content

            x: 8
            y: 7
            width: box.width - 16
            spacing: 0

            PlainText {
                objectName: "historyTooltipDate"
                Layout.fillWidth: true
                text: tip.title
                color: AppPalette.textMuted
                font.pixelSize: 11
            }
            RowLayout {
                Layout.fillWidth: true
                Layout.topMargin: 5
                spacing: 6

                Rectangle {
                    width: 9
                    height: 9
                    radius: 4.5
                    color: tip.item ? tip.item.color : "transparent"
                }
                PlainText {
                    objectName: "historyTooltipNav"
                    Layout.fillWidth: true
                    text: tip.item ? tip.item.value : ""
                    font.pixelSize: 12
                    font.weight: Font.DemiBold
                }
            }
            PlainText {
                objectName: "historyTooltipChange"
                Layout.fillWidth: true
                Layout.topMargin: 3
                text: tip.item ? tip.item.change : ""
                color: tip.item ? tip.item.color : AppPalette.textPrimary
                font.pixelSize: 12
            }
        }
    }
}
