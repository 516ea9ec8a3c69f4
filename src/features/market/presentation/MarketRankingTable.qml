import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Varnelo

// The table of the shown ranking page: a thin bar while refreshing, the column header, the rows
// (or a page spinner, or "暂无数据") and the pager. Widths, texts and colours come from the model.
ColumnLayout {
    id: table

    required property MarketRankingPageModel page

    spacing: 0

    Item {
        Layout.fillWidth: true
        Layout.preferredHeight: 2

        ProgressBar {
            objectName: "marketRefreshBar"
            anchors.fill: parent
            visible: table.page.refreshing
            indeterminate: true
        }
    }

    MarketRankingHeader {
        Layout.fillWidth: true
        page: table.page
    }

    Item {
        Layout.fillWidth: true
        Layout.fillHeight: true

        ListView {
            id: rowList

            objectName: "marketRankingList"
            anchors.fill: parent
            visible: table.page.tableState === MarketRankingPageModel.Rows
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            model: table.page.rows
            reuseItems: true
            delegate: MarketRankingRow {
                required property int index
                width: ListView.view.width
                page: table.page
                onTapped: table.page.openFund(index)
            }
            ScrollBar.vertical: ScrollBar {}

            NumberAnimation {
                id: scrollToTop
                target: rowList
                property: "contentY"
                duration: 220
                easing.type: Easing.OutCubic
            }
        }

        BusyIndicator {
            objectName: "marketPageLoader"
            anchors.centerIn: parent
            width: 28
            height: 28
            running: visible
            visible: table.page.tableState === MarketRankingPageModel.PageLoading
        }

        Text {
            objectName: "marketPageEmpty"
            anchors.centerIn: parent
            visible: table.page.tableState === MarketRankingPageModel.PageEmpty
            text: "暂无数据"
            color: AppPalette.textSecondary
            font.pixelSize: 14
        }
    }

    MarketRankingPager {
        Layout.fillWidth: true
        page: table.page
    }

    Connections {
        target: table.page

        function onScrollToTopRequested() {
            scrollToTop.stop()
            scrollToTop.from = rowList.contentY
            scrollToTop.to = rowList.originY
            scrollToTop.start()
        }
    }
}
