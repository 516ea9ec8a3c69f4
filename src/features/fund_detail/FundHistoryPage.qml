import QtQuick
import QtQuick.Controls
import Varnelo

// The full history screen, pushed over the detail screen through the UI port: the chart of the
// newest days' changes above the NAV table of one page and its pager. Every rule is the model's.
PortPage {
    id: page

    property string code
    property FundHistoryScreenModel model

    objectName: "fundHistoryPage"
    title: page.model ? page.model.title : ""
    centredTitle: true

    // The arguments arrive after the page is made: the content binds to the model once it is set.
    Loader {
        objectName: "historyContent"
        anchors.fill: parent
        active: page.model !== null
        sourceComponent: Item {
            BusyIndicator {
                objectName: "historyLoading"
                anchors.centerIn: parent
                running: visible
                visible: page.model.viewState === FundHistoryScreenModel.Loading
            }

            Column {
                objectName: "historyFailure"
                anchors.centerIn: parent
                width: parent.width - 48
                spacing: 10
                visible: page.model.viewState === FundHistoryScreenModel.Failed

                PlainText {
                    objectName: "historyFailureTitle"
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: page.model.failureTitle
                    font.pixelSize: 15
                    font.weight: Font.DemiBold
                }
                PlainText {
                    objectName: "historyFailureText"
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    elide: Text.ElideNone
                    text: page.model.failureText
                    color: AppPalette.textMuted
                    font.pixelSize: 13
                }
                AppButton {
                    objectName: "historyRetryButton"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: page.model.retryText
                    onClicked: page.model.retry()
                }
            }

            Flickable {
                id: scroller

                objectName: "historyScroll"
                anchors.fill: parent
                visible: page.model.viewState === FundHistoryScreenModel.Data
                contentWidth: width
                contentHeight: column.implicitHeight + 20
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar {}

                Column {
                    id: column

                    x: Math.round((scroller.width - width) / 2)
                    y: 10
                    width: Math.min(scroller.width - 20, 880)

                    DetailCardShell {
                        objectName: "historyChartCard"
                        width: column.width
                        topInset: 16
                        bottomInset: 16

                        TrendChartCard {
                            objectName: "historyTrendCard"
                            x: 12
                            width: column.width - 24
                            chart: historyChartComponent
                            chartHeight: 176
                        }
                    }
                    Item { width: 1; height: 8 }
                    DetailCardShell {
                        objectName: "historyTableCard"
                        width: column.width
                        topInset: 4
                        bottomInset: 4

                        Item { width: 1; height: 2 }
                        HistoryValueTable {
                            objectName: "historyValueTable"
                            x: 12
                            width: column.width - 24
                            rows: page.model.tableRows
                            maxRows: rows.length
                        }
                        Item { width: 1; height: 6 }
                        Item {
                            width: column.width
                            height: pager.height + 8

                            HistoryPager {
                                id: pager
                                anchors.horizontalCenter: parent.horizontalCenter
                                model: page.model
                            }
                        }
                    }
                }
            }

            Component {
                id: historyChartComponent

                Item {
                    clip: true

                    HistoryLineChartItem {
                        id: historyChart

                        objectName: "historyChart"
                        anchors.fill: parent
                        rows: page.model.chartRows
                    }
                    PlainText {
                        objectName: "historyChartEmpty"
                        anchors.centerIn: parent
                        visible: !historyChart.hasData
                        text: "暂无历史净值数据"
                        color: AppPalette.textMuted
                        font.pixelSize: 13
                    }
                    HistoryTooltipCard {
                        objectName: "historyTooltip"
                        visible: historyChart.tooltipVisible
                        x: historyChart.tooltipPosition.x
                        y: historyChart.tooltipPosition.y
                        width: historyChart.tooltipWidth
                        title: historyChart.tooltipTitle
                        items: historyChart.tooltipItems
                    }
                }
            }
        }
    }
}
