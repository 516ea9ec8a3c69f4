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

    // Made only while the page loads. A Material indicator that stops fades out with a render-thread
    // animator even when hidden, and the window draws frame after frame for its 250 ms: the page
    // leaves its first Loading state right before the first frame.
    Loader {
        objectName: "watchlistLoadingView"
        anchors.centerIn: parent
        active: page.pageModel.viewState === WatchlistPageModel.Loading
        visible: active
        sourceComponent: BusyIndicator {}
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
        anchors.top: searchBar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        visible: page.pageModel.viewState === WatchlistPageModel.Data && !page._searching
        clip: true
        model: page.pageModel.funds
        boundsBehavior: Flickable.StopAtBounds
        onContentYChanged: page.pageModel.scrollOffset = contentY - originY
        // The header's columns take their height in a later layout pass than the list's first
        // placement, which would leave the summary scrolled away (and the pinned tab copy over the
        // first row). A list that stood at its start when the origin moved follows the new start.
        property real previousOriginY: 0
        onOriginYChanged: {
            const wasAtStart = Math.abs(contentY - previousOriginY) < 0.5
            previousOriginY = originY
            if (wasAtStart)
                contentY = originY
        }
        ScrollBar.vertical: ScrollBar {}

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
            // Under the table header, over the rows it acts on. Made only while selecting: its
            // check box's picture is the start's only Image after the logo, and the first Image of
            // the process loads every image-format plugin.
            Loader {
                width: parent.width
                active: page.pageModel.selectionMode
                sourceComponent: BatchActionBar {
                    objectName: "watchlistBatchBar"
                    pageModel: page.pageModel
                    onMoveRequested: if (page.actions) page.actions.moveSelectedFunds()
                    onDeleteRequested: if (page.actions) page.actions.deleteSelectedFunds()
                }
            }
        }
        footer: Item { width: 1; height: 12 }

        // Where the tab strip sits in the header: once scrolled past, its copy stays on top.
        property real summaryHeight: 0
        readonly property bool tabsPinned: contentY - originY > summaryHeight

        delegate: WatchlistFundRow {
            pageModel: page.pageModel
            onActionsRequested: code => { if (page.actions) page.actions.showFundActions(code) }
            onMemoEditRequested: code => { if (page.actions) page.actions.editFundMemo(code) }
            onReminderEditRequested: (code, kind) => { if (page.actions) page.actions.editFundReminder(code, kind) }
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
