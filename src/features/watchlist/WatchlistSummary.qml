import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Varnelo

// The portfolio summary of the page's scope: refresh time, total return rate, the eye button, then
// today's profit, today's rate and the total assets.
Rectangle {
    id: summary
    required property WatchlistPageModel pageModel
    readonly property var texts: pageModel.summaryTexts

    implicitHeight: body.implicitHeight + 24
    color: AppPalette.surface

    Rectangle {
        anchors.bottom: parent.bottom
        width: parent.width
        height: 1
        color: AppPalette.border
    }

    ColumnLayout {
        id: body
        x: 16
        y: 12
        width: parent.width - 32
        spacing: 10

        RowLayout {
            Layout.fillWidth: true
            spacing: 8

            AppIcon {
                Layout.preferredWidth: 28
                Layout.preferredHeight: 28
                name: "wallet"
                color: AppPalette.accent
            }
            Column {
                Layout.fillWidth: true
                spacing: 2
                PlainText {
                    objectName: "watchlistRefreshTime"
                    width: parent.width
                    text: summary.texts.refreshText
                    color: AppPalette.textMuted
                    font.pixelSize: 11
                }
                Row {
                    spacing: 0
                    PlainText {
                        text: "总收益率："
                        color: AppPalette.textMuted
                        font.pixelSize: 11
                    }
                    ToneText {
                        objectName: "watchlistTotalRate"
                        text: summary.texts.totalRateText
                        tone: summary.texts.totalRateTone
                        font.pixelSize: 11
                    }
                }
            }
            ToolButton {
                objectName: "watchlistMaskButton"
                Layout.preferredWidth: 36
                Layout.preferredHeight: 36
                ToolTip.visible: hovered
                ToolTip.text: summary.pageModel.hideAmounts ? "显示金额" : "隐藏金额"
                onClicked: summary.pageModel.toggleHideAmounts()
                contentItem: AppIcon {
                    name: summary.pageModel.hideAmounts ? "eye-off" : "eye"
                    color: AppPalette.textMuted
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 8

            ToneText {
                objectName: "watchlistTodayProfit"
                Layout.fillWidth: true
                Layout.preferredWidth: 5
                Layout.alignment: Qt.AlignBottom
                Layout.preferredHeight: 30
                text: summary.texts.todayProfitText
                tone: summary.texts.todayProfitTone
                font.pixelSize: 24
                font.weight: Font.DemiBold
                fontSizeMode: Text.HorizontalFit
                minimumPixelSize: 12
                elide: Text.ElideNone
                verticalAlignment: Text.AlignBottom
            }
            Repeater {
                model: [
                    { label: "今日收益率", key: "todayRate", weight: 2 },
                    { label: "全部资产", key: "totalAssets", weight: 4 }
                ]
                Column {
                    required property var modelData
                    Layout.fillWidth: true
                    Layout.preferredWidth: modelData.weight
                    Layout.alignment: Qt.AlignBottom
                    spacing: 2
                    PlainText {
                        width: parent.width
                        text: modelData.label
                        color: AppPalette.textMuted
                        font.pixelSize: 11
                        fontSizeMode: Text.HorizontalFit
                        minimumPixelSize: 8
                        elide: Text.ElideNone
                    }
                    ToneText {
                        objectName: "watchlistSummary_" + modelData.key
                        width: parent.width
                        text: summary.texts[modelData.key + "Text"]
                        tone: summary.texts[modelData.key + "Tone"]
                        font.pixelSize: 15
                        font.weight: Font.Medium
                        fontSizeMode: Text.HorizontalFit
                        minimumPixelSize: 8
                        elide: Text.ElideNone
                    }
                }
            }
        }
    }
}
