import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Varnelo

// One watch-list page of the home pager (the group page or the holding page). Everything it shows
// comes from its WatchlistPageModel; it only lays out and binds.
Item {
    id: page

    required property WatchlistPageModel pageModel
    // The page's search bar and its fund and batch actions; the page works without them.
    property FundSearchModel searchModel: null
    property WatchlistActionFlows actions: null

    readonly property bool _searching: page.searchModel !== null && page.searchModel.active

    Connections {
        target: page.pageModel
        function onSearchFocusRequested() { searchBar.focusField() }
    }

    FundSearchBar {
        id: searchBar
        objectName: "watchlistSearchBar"
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.margins: visible ? 8 : 0
        height: visible ? implicitHeight : 0
        visible: page.searchModel !== null && page.pageModel.searchVisible
                 && page.pageModel.viewState === WatchlistPageModel.Data
        searchModel: page.searchModel
    }

    BatchActionBar {
        id: batchBar
        objectName: "watchlistBatchBar"
        anchors.top: searchBar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        height: visible ? implicitHeight : 0
        visible: page.pageModel.selectionMode && !page._searching
                 && page.pageModel.viewState === WatchlistPageModel.Data
        pageModel: page.pageModel
        onMoveRequested: if (page.actions) page.actions.moveSelectedFunds()
        onDeleteRequested: if (page.actions) page.actions.deleteSelectedFunds()
    }

    FundSearchResults {
        objectName: "watchlistSearchResults"
        anchors.top: searchBar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        visible: page._searching && page.pageModel.viewState === WatchlistPageModel.Data
        searchModel: page.searchModel
    }

    // Signed out: a lock, a title and one line.
    Column {
        objectName: "watchlistSignedOutView"
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 420)
        spacing: 10
        visible: page.pageModel.viewState === WatchlistPageModel.SignedOut

        Rectangle {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 56
            height: 56
            radius: 28
            color: AppPalette.accentSoft
            AppIcon {
                anchors.centerIn: parent
                width: 26
                height: 26
                name: "lock"
                color: AppPalette.brandAccent
            }
        }
        PlainText {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: "请先登录后查看分组"
            font.pixelSize: 16
            font.weight: Font.DemiBold
        }
        PlainText {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            elide: Text.ElideNone
            text: "登录后即可查看分组基金、估算涨幅和真实涨幅"
            color: AppPalette.textMuted
            font.pixelSize: 13
        }
    }

    BusyIndicator {
        objectName: "watchlistLoadingView"
        anchors.centerIn: parent
        running: visible
        visible: page.pageModel.viewState === WatchlistPageModel.Loading
    }

    // The failure's text comes from outside (a store or a server).
    PlainText {
        objectName: "watchlistFailureView"
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 520)
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        elide: Text.ElideNone
        visible: page.pageModel.viewState === WatchlistPageModel.Failed
        text: page.pageModel.failureText
        color: AppPalette.textMuted
    }

    ListView {
        id: fundList
        objectName: "watchlistFundList"
        anchors.top: batchBar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        visible: page.pageModel.viewState === WatchlistPageModel.Data && !page._searching
        clip: true
        model: page.pageModel.funds
        boundsBehavior: Flickable.StopAtBounds
        onContentYChanged: page.pageModel.scrollOffset = contentY - originY
        ScrollBar.vertical: ScrollBar {}

        delegate: WatchlistFundRow {
            pageModel: page.pageModel
            width: ListView.view.width
        }
        footer: Item { width: 1; height: 12 }

        PlainText {
            objectName: "watchlistEmptyText"
            anchors.centerIn: parent
            visible: !page.pageModel.hasFunds
            text: "还没有基金"
            color: AppPalette.textMuted
        }
    }
}
