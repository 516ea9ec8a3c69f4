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

    // The cards below the fold (insight, compare) build their shown tab after the page's first
    // turn, in the background: the first frame holds only what is on screen.
    property bool lowerCardsReady: false

    objectName: "fundDetailPage"
    background: Rectangle { color: AppPalette.pageBackground }

    header: DetailTopBar {
        onBackClicked: page.scope.router.pop()
    }

    Timer {
        interval: 0
        running: true
        onTriggered: page.lowerCardsReady = true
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

                DetailLazyTab {
                    id: historyPerformance
                    width: column.width
                    shown: page.model.primaryTabIndex === 0
                    sourceComponent: DetailHistoryPerformanceTab { model: page.model }
                }
                DetailLazyTab {
                    id: historyPreview
                    width: column.width
                    shown: page.model.primaryTabIndex === 1
                    sourceComponent: DetailHistoryPreviewTab { model: page.model }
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

                DetailLazyTab {
                    id: trend
                    width: column.width
                    shown: page.model.performanceTabIndex === 0
                    sourceComponent: DetailTrendTab { model: page.model }
                }
                DetailLazyTab {
                    id: topHoldings
                    width: column.width
                    shown: page.model.performanceTabIndex === 1
                    sourceComponent: DetailTopHoldingsTab { model: page.model }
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

                    DetailLazyTab {
                        id: allocation
                        width: column.width - 16
                        shown: page.model.insightTabIndex === 0 && page.lowerCardsReady
                        asynchronous: true
                        sourceComponent: DetailInsightTab { model: page.model; chartIndex: 0 }
                    }
                    DetailLazyTab {
                        id: holders
                        width: column.width - 16
                        shown: page.model.insightTabIndex === 1 && page.lowerCardsReady
                        asynchronous: true
                        sourceComponent: DetailInsightTab { model: page.model; chartIndex: 1 }
                    }
                    DetailLazyTab {
                        id: insightPosition
                        width: column.width - 16
                        shown: page.model.insightTabIndex === 2 && page.lowerCardsReady
                        asynchronous: true
                        sourceComponent: DetailInsightTab { model: page.model; chartIndex: 2 }
                    }
                    DetailLazyTab {
                        id: insightScale
                        width: column.width - 16
                        shown: page.model.insightTabIndex === 3 && page.lowerCardsReady
                        asynchronous: true
                        sourceComponent: DetailInsightTab { model: page.model; chartIndex: 3 }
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

                    DetailLazyTab {
                        id: compareRank
                        width: column.width - 16
                        shown: page.model.compareTabIndex === 0 && page.lowerCardsReady
                        asynchronous: true
                        sourceComponent: DetailCompareRankTab { model: page.model }
                    }
                    DetailLazyTab {
                        id: comparePercent
                        width: column.width - 16
                        shown: page.model.compareTabIndex === 1 && page.lowerCardsReady
                        asynchronous: true
                        sourceComponent: DetailComparePercentTab { model: page.model }
                    }
                    DetailLazyTab {
                        id: evaluation
                        width: column.width - 16
                        shown: page.model.compareTabIndex === 2 && page.lowerCardsReady
                        asynchronous: true
                        sourceComponent: DetailEvaluationTab { model: page.model }
                    }
                    DetailLazyTab {
                        id: sameType
                        width: column.width - 16
                        shown: page.model.compareTabIndex === 3 && page.lowerCardsReady
                        asynchronous: true
                        sourceComponent: DetailSameTypeTab { model: page.model }
                    }
                }
            }
        }
    }
}
