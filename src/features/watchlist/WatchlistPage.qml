import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Varnelo

// One watch-list page of the home pager (the group page or the holding page). Everything it shows
// comes from its WatchlistPageModel; it only lays out and binds.
Item {
    id: page

    required property WatchlistPageModel pageModel

    // Signed out: a lock, a title and one line.
    Column {
        objectName: "watchlistSignedOutView"
        anchors.centerIn: parent
        spacing: 10
        visible: page.pageModel.viewState === WatchlistPageModel.SignedOut

        Item {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 40
            height: 44
            Rectangle {
                x: 10
                y: 2
                width: 20
                height: 24
                radius: 10
                color: "transparent"
                border.width: 4
                border.color: "#687287"
            }
            Rectangle {
                y: 18
                width: 40
                height: 26
                radius: 6
                color: "#687287"
            }
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "请先登录后查看分组"
            textFormat: Text.PlainText
            font.pixelSize: 16
            font.weight: Font.DemiBold
            color: "#202A44"
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "登录后即可查看分组基金、估算涨幅和真实涨幅"
            textFormat: Text.PlainText
            font.pixelSize: 13
            color: "#687287"
        }
    }

    BusyIndicator {
        objectName: "watchlistLoadingView"
        anchors.centerIn: parent
        running: visible
        visible: page.pageModel.viewState === WatchlistPageModel.Loading
    }

    Text {
        objectName: "watchlistFailureView"
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 520)
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        visible: page.pageModel.viewState === WatchlistPageModel.Failed
        text: page.pageModel.failureText
        textFormat: Text.PlainText
        color: "#687287"
    }

    ListView {
        id: fundList
        objectName: "watchlistFundList"
        anchors.fill: parent
        visible: page.pageModel.viewState === WatchlistPageModel.Data
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        model: page.pageModel.funds
        onContentYChanged: page.pageModel.scrollOffset = contentY - originY

        header: Column {
            width: fundList.width
            WatchlistSummary {
                id: summaryBox
                objectName: "watchlistSummary"
                width: parent.width
                pageModel: page.pageModel
                onHeightChanged: fundList.summaryHeight = height
                Component.onCompleted: fundList.summaryHeight = height
            }
            WatchlistScopeTabs {
                objectName: "watchlistScopeStrip"
                width: parent.width
                pageModel: page.pageModel
            }
            WatchlistTableHeader {
                objectName: "watchlistTableHeader"
                width: parent.width
                pageModel: page.pageModel
            }
        }

        // Where the tab strip sits in the header: once scrolled past, its copy stays on top.
        property real summaryHeight: 0
        readonly property bool tabsPinned: contentY - originY > summaryHeight

        delegate: WatchlistFundRow {
            pageModel: page.pageModel
        }

        PlainText {
            objectName: "watchlistEmptyText"
            anchors.horizontalCenter: parent.horizontalCenter
            y: (fundList.headerItem ? fundList.headerItem.height : 0)
               + Math.max(24, (fundList.height - (fundList.headerItem ? fundList.headerItem.height : 0)) / 2 - 10)
            visible: !page.pageModel.hasFunds
            text: "还没有基金"
            color: AppPalette.textMuted
        }
    }

    WatchlistScopeTabs {
        objectName: "watchlistPinnedScopeStrip"
        namePrefix: "watchlistPinnedScopeTab"
        width: parent.width
        visible: fundList.visible && fundList.tabsPinned
        pageModel: page.pageModel
    }
}
