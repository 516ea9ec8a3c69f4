import QtQuick
import QtQuick.Layouts
import Varnelo

// The floating card of an insight chart's selected category: its title, then one line per value
// (sorted in C++). `plain` (the bar-only chart): "label: value" lines; else a colour dot, the label
// and the value.
Item {
    id: tip

    property string title
    property bool plain: false
    // {"label", "color", "value", "line" ("label: value")} per row.
    property var items: []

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
            spacing: tip.plain ? 4 : 6

            PlainText {
                objectName: "insightTooltipTitle"
                Layout.fillWidth: true
                Layout.bottomMargin: tip.plain ? 6 : 2
                text: tip.title
                color: AppPalette.textMuted
                font.pixelSize: 12
            }

            Repeater {
                model: tip.items

                RowLayout {
                    id: row

                    required property var modelData
                    required property int index

                    objectName: "insightTooltipItem" + index
                    Layout.fillWidth: true
                    spacing: 8

                    Rectangle {
                        visible: !tip.plain
                        width: 10
                        height: 10
                        radius: 5
                        color: row.modelData.color
                    }
                    PlainText {
                        objectName: "insightTooltipLabel"
                        Layout.fillWidth: true
                        text: tip.plain ? row.modelData.line : row.modelData.label
                        color: DetailChartStyle.tooltipText
                        font.pixelSize: 12
                    }
                    PlainText {
                        objectName: "insightTooltipValue"
                        visible: !tip.plain
                        text: row.modelData.value
                        color: DetailChartStyle.tooltipText
                        font.pixelSize: 12
                        font.weight: Font.DemiBold
                    }
                }
            }
        }
    }
}
