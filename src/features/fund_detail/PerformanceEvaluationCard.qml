import QtQuick
import Varnelo

// "业绩评价": the header, the composite score line when it reads, the radar 250 px high.
Rectangle {
    id: card

    property string scoreText
    property radarMetricSet metrics

    objectName: "evaluationCard"
    implicitHeight: layout.implicitHeight + 24
    color: AppPalette.surface
    border.color: AppPalette.border
    border.width: 1
    radius: 12

    Column {
        id: layout

        y: 12
        width: card.width
        spacing: 6

        PlainText {
            width: layout.width
            horizontalAlignment: Text.AlignHCenter
            text: "业绩评价"
            color: AppPalette.textPrimary
            font.pixelSize: 15
            font.weight: Font.Bold
        }
        PlainText {
            objectName: "evaluationScore"
            width: layout.width
            visible: card.scoreText.length > 0
            horizontalAlignment: Text.AlignHCenter
            text: card.scoreText
            color: AppPalette.highlight
            font.pixelSize: 12
            font.weight: Font.DemiBold
        }
        RadarChartItem {
            objectName: "evaluationRadar"
            width: layout.width
            height: 250
            metrics: card.metrics
        }
    }
}
