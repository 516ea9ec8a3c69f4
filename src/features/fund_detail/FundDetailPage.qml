import QtQuick
import QtQuick.Controls
import Varnelo

// The page of "/fund/<code>": the top bar over one scrolling column of 13 items (header, history
// tabs, performance tabs, insight card, compare card). Every rule lives in the model; each card
// or tab content is its own file.
Page {
    id: page

    required property AppScope scope
    required property var routeArguments
    readonly property FundDetailPageModel model: scope.fundDetail.createPageModel(page, routeArguments)
    readonly property bool showsData: model.viewState === FundDetailPageModel.Data

    objectName: "fundDetailPage"
    background: Rectangle { color: AppPalette.pageBackground }

    header: DetailTopBar {
        onBackClicked: page.scope.router.pop()
    }

    BusyIndicator {
        objectName: "detailLoading"
        anchors.centerIn: parent
        running: visible
        visible: page.model.viewState === FundDetailPageModel.Loading
    }

    Text {
        objectName: "detailMessage"
        anchors.centerIn: parent
        width: parent.width - 48
        horizontalAlignment: Text.AlignHCenter
        visible: page.model.viewState === FundDetailPageModel.Failed
                 || page.model.viewState === FundDetailPageModel.NotFound
        text: page.model.messageText
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: AppPalette.textSecondary
        font.pixelSize: 15
    }

    Text {
        objectName: "detailSignedOutText"
        anchors.centerIn: parent
        visible: page.model.viewState === FundDetailPageModel.Placeholder
        text: "登录后查看基金详情"
        textFormat: Text.PlainText
        color: AppPalette.textMuted
        font.pixelSize: 15
    }

    Flickable {
        id: scroller
        objectName: "detailScroll"
        anchors.fill: parent
        visible: page.showsData
        contentWidth: width
        contentHeight: column.implicitHeight + 10 + 22
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        Column {
            id: column
            x: Math.round((scroller.width - width) / 2)
            y: 10
            width: Math.min(scroller.width - 20, 880)

            DetailHeaderSection {
                width: column.width
                model: page.model
            }
            Item { width: 1; height: 10 }
            DetailSegmentTabs {
                objectName: "detailPrimaryTabs"
                width: column.width
                namePrefix: "detailPrimary"
                labels: page.model.primaryTabLabels
                currentIndex: page.model.primaryTabIndex
                onTabClicked: (index) => page.model.primaryTabIndex = index
            }
            Item { width: 1; height: 10 }
            DetailAnimatedTabContent {
                width: column.width
                currentIndex: page.model.primaryTabIndex
                shownItem: [historyPerformance, historyPreview][currentIndex]

                DetailHistoryPerformanceTab {
                    id: historyPerformance
                    width: column.width
                    visible: page.model.primaryTabIndex === 0
                    model: page.model
                }
                DetailHistoryPreviewTab {
                    id: historyPreview
                    width: column.width
                    visible: page.model.primaryTabIndex === 1
                    model: page.model
                }
            }
            Item { width: 1; height: 14 }
            DetailSegmentTabs {
                objectName: "detailPerformanceTabs"
                width: column.width
                namePrefix: "detailPerformance"
                labels: page.model.performanceTabLabels
                currentIndex: page.model.performanceTabIndex
                onTabClicked: (index) => page.model.performanceTabIndex = index
            }
            Item { width: 1; height: 10 }
            DetailAnimatedTabContent {
                width: column.width
                currentIndex: page.model.performanceTabIndex
                shownItem: [trend, topHoldings][currentIndex]

                DetailTrendTab {
                    id: trend
                    width: column.width
                    visible: page.model.performanceTabIndex === 0
                    model: page.model
                }
                DetailTopHoldingsTab {
                    id: topHoldings
                    width: column.width
                    visible: page.model.performanceTabIndex === 1
                    model: page.model
                }
            }
            Item { width: 1; height: 14 }
            DetailCardShell {
                objectName: "detailInsightCard"
                width: column.width
                topInset: 6
                bottomInset: 6

                DetailSegmentTabs {
                    objectName: "detailInsightTabs"
                    x: 8
                    width: column.width - 16
                    namePrefix: "detailInsight"
                    labels: page.model.insightTabLabels
                    currentIndex: page.model.insightTabIndex
                    onTabClicked: (index) => page.model.insightTabIndex = index
                }
                Item { width: 1; height: 6 }
                DetailAnimatedTabContent {
                    x: 8
                    width: column.width - 16
                    currentIndex: page.model.insightTabIndex
                    shownItem: [allocation, holders, insightPosition, insightScale][currentIndex]

                    DetailInsightTab {
                        id: allocation
                        width: column.width - 16
                        visible: page.model.insightTabIndex === 0
                        model: page.model
                        chartIndex: 0
                    }
                    DetailInsightTab {
                        id: holders
                        width: column.width - 16
                        visible: page.model.insightTabIndex === 1
                        model: page.model
                        chartIndex: 1
                    }
                    DetailInsightTab {
                        id: insightPosition
                        width: column.width - 16
                        visible: page.model.insightTabIndex === 2
                        model: page.model
                        chartIndex: 2
                    }
                    DetailInsightTab {
                        id: insightScale
                        width: column.width - 16
                        visible: page.model.insightTabIndex === 3
                        model: page.model
                        chartIndex: 3
                    }
                }
            }
            Item { width: 1; height: 14 }
            DetailCardShell {
                objectName: "detailCompareCard"
                width: column.width
                topInset: 6
                bottomInset: 6

                DetailSegmentTabs {
                    objectName: "detailCompareTabs"
                    x: 8
                    width: column.width - 16
                    namePrefix: "detailCompare"
                    labels: page.model.compareTabLabels
                    currentIndex: page.model.compareTabIndex
                    onTabClicked: (index) => page.model.compareTabIndex = index
                }
                Item { width: 1; height: 6 }
                DetailAnimatedTabContent {
                    x: 8
                    width: column.width - 16
                    currentIndex: page.model.compareTabIndex
                    shownItem: [compareRank, comparePercent, evaluation, sameType][currentIndex]

                    DetailCompareRankTab {
                        id: compareRank
                        width: column.width - 16
                        visible: page.model.compareTabIndex === 0
                        model: page.model
                    }
                    DetailComparePercentTab {
                        id: comparePercent
                        width: column.width - 16
                        visible: page.model.compareTabIndex === 1
                        model: page.model
                    }
                    DetailEvaluationTab {
                        id: evaluation
                        width: column.width - 16
                        visible: page.model.compareTabIndex === 2
                        model: page.model
                    }
                    DetailSameTypeTab {
                        id: sameType
                        width: column.width - 16
                        visible: page.model.compareTabIndex === 3
                        model: page.model
                    }
                }
            }
        }
    }
}
