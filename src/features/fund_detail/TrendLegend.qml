import QtQuick
import Varnelo

// The legend of a trend chart: a ring in each line's colour and its label (cut in C++), in one
// row that scrolls sideways when it does not fit.
Flickable {
    id: legend

    // {"label", "color"} per line (TrendLineSet.legend).
    property var items: []

    implicitHeight: row.implicitHeight
    contentWidth: row.implicitWidth
    contentHeight: row.implicitHeight
    flickableDirection: Flickable.HorizontalFlick
    interactive: contentWidth > width
    clip: true

    Row {
        id: row
        spacing: 8

        Repeater {
            model: legend.items

            Row {
                required property var modelData
                required property int index

                objectName: "trendLegendItem" + index
                spacing: 4

                Rectangle {
                    anchors.verticalCenter: parent.verticalCenter
                    width: 10
                    height: 10
                    radius: 5
                    color: DetailChartStyle.markerRing
                    border.width: 1.6
                    border.color: parent.modelData.color
                }
                PlainText {
                    anchors.verticalCenter: parent.verticalCenter
                    text: parent.modelData.label
                    color: AppPalette.textPrimary
                    font.pixelSize: 10
                    lineHeightMode: Text.FixedHeight
                    lineHeight: 12
                }
            }
        }
    }
}
