import QtQuick
import QtQuick.Layouts
import Varnelo

// What the user holds of the fund in the screen's scope: three rows of three figures, or the
// empty text. Every text and tone is the view model's.
DetailCardShell {
    id: card

    required property DetailHeaderViewModel viewModel

    objectName: "detailHoldingCard"
    topInset: 12
    bottomInset: 12

    PlainText {
        objectName: "detailHoldingEmpty"
        visible: !card.viewModel.hasHolding
        x: 16
        width: card.width - 32
        height: visible ? 40 : 0
        text: "还没有持仓记录，点击右上角开始录入。"
        color: AppPalette.textMuted
        font.pixelSize: 13
        wrapMode: Text.Wrap
    }
    Repeater {
        model: card.viewModel.hasHolding ? 3 : 0

        Column {
            id: metricRow
            required property int index
            readonly property var metrics: card.viewModel.holdingRows[index] ?? []
            x: 16
            width: card.width - 32

            Rectangle {
                visible: metricRow.index > 0
                width: parent.width
                height: 1
                color: AppPalette.border
            }
            RowLayout {
                width: parent.width
                height: 56
                spacing: 8
                Repeater {
                    model: 3
                    ColumnLayout {
                        id: metric
                        required property int index
                        readonly property var metricData: metricRow.metrics[index] ?? ({})
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                        spacing: 4
                        PlainText {
                            Layout.fillWidth: true
                            text: metric.metricData.label ?? ""
                            color: AppPalette.textMuted
                            font.pixelSize: 12
                        }
                        ToneText {
                            objectName: "detailHoldingValue" + metricRow.index + metric.index
                            Layout.fillWidth: true
                            text: metric.metricData.value ?? ""
                            tone: metric.metricData.tone ?? "primary"
                            font.pixelSize: 15
                            font.weight: Font.DemiBold
                        }
                    }
                }
            }
        }
    }
}
