import QtQuick
import QtQuick.Layouts
import Varnelo

// The top holdings: the first three allocation slices, the listed stocks' total weight with the
// report date, and up to ten holdings in two columns. Every text comes ready from the model; stock
// and slice names are outside text.
ColumnLayout {
    id: card

    required property TopHoldingsCardModel holdings

    objectName: "topHoldingsCard"
    spacing: 12

    RowLayout {
        objectName: "topHoldingsSummary"
        visible: card.holdings.slices.length > 0
        Layout.fillWidth: true
        spacing: 8

        Repeater {
            model: card.holdings.slices

            ColumnLayout {
                id: slice

                required property var modelData
                required property int index

                objectName: "topHoldingsSlice" + index
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                spacing: 4

                PlainText {
                    Layout.fillWidth: true
                    horizontalAlignment: slice.modelData.alignRight ? Text.AlignRight : Text.AlignLeft
                    text: slice.modelData.name
                    color: AppPalette.textMuted
                    font.pixelSize: 12
                }
                PlainText {
                    objectName: "topHoldingsSliceValue"
                    Layout.fillWidth: true
                    horizontalAlignment: slice.modelData.alignRight ? Text.AlignRight : Text.AlignLeft
                    text: slice.modelData.value
                    color: AppPalette.textPrimary
                    font.pixelSize: 15
                    font.weight: Font.DemiBold
                }
            }
        }
    }

    RowLayout {
        Layout.fillWidth: true
        spacing: 8

        PlainText {
            objectName: "topHoldingsTotal"
            text: "重仓股票：" + card.holdings.totalText
            color: AppPalette.textPrimary
            font.pixelSize: 13
        }
        PlainText {
            objectName: "topHoldingsReport"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignRight
            text: card.holdings.reportText
            color: AppPalette.textMuted
            font.pixelSize: 12
        }
    }

    PlainText {
        objectName: "topHoldingsEmpty"
        visible: !card.holdings.hasHoldings
        Layout.fillWidth: true
        Layout.topMargin: 8
        Layout.bottomMargin: 8
        horizontalAlignment: Text.AlignHCenter
        text: "暂无股票持仓数据"
        color: AppPalette.textMuted
        font.pixelSize: 13
    }

    GridLayout {
        objectName: "topHoldingsTiles"
        visible: card.holdings.hasHoldings
        Layout.fillWidth: true
        columns: 2
        columnSpacing: 8
        rowSpacing: 8

        Repeater {
            model: card.holdings.tiles

            Rectangle {
                id: tile

                required property var modelData
                required property int index

                objectName: "topHoldingsTile" + index
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                implicitHeight: 38
                radius: 8
                color: AppPalette.inputFill
                border.color: AppPalette.border
                border.width: 1

                RowLayout {
                    anchors.fill: parent
                    anchors.leftMargin: 10
                    anchors.rightMargin: 10
                    spacing: 6

                    PlainText {
                        objectName: "topHoldingsTileName"
                        Layout.fillWidth: true
                        text: tile.modelData.name
                        color: AppPalette.textPrimary
                        font.pixelSize: 13
                    }
                    PlainText {
                        objectName: "topHoldingsTileWeight"
                        text: tile.modelData.weight
                        color: AppPalette.brandAccent
                        font.pixelSize: 13
                        font.weight: Font.DemiBold
                    }
                }
            }
        }
    }
}
