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
        anchors.top: batchBar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        visible: page.pageModel.viewState === WatchlistPageModel.Data && !page._searching
        clip: true
        model: page.pageModel.funds
        onContentYChanged: page.pageModel.scrollOffset = contentY - originY

        delegate: ItemDelegate {
            id: row
            required property string code
            required property string name
            required property bool selected
            required property bool expanded
            objectName: "watchlistFundRow_" + code
            width: ListView.view.width
            height: 56
            onClicked: page.pageModel.selectionMode ? page.pageModel.toggleSelected(code)
                                                    : page.pageModel.toggleExpanded(code)
            // Long press, or a right click on the desktop, opens the fund's actions.
            onPressAndHold: row.openActions()
            function openActions() {
                if (page.actions && !page.pageModel.selectionMode)
                    page.actions.showFundActions(code)
            }
            TapHandler {
                acceptedButtons: Qt.RightButton
                onTapped: row.openActions()
            }
            contentItem: Column {
                spacing: 2
                Text {
                    objectName: "watchlistFundName"
                    width: parent.width
                    text: row.name
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    font.pixelSize: 14
                    color: "#202A44"
                }
                Text {
                    text: row.code
                    textFormat: Text.PlainText
                    font.pixelSize: 12
                    color: "#687287"
                }
            }
        }

        Text {
            objectName: "watchlistEmptyText"
            anchors.centerIn: parent
            visible: !page.pageModel.hasFunds
            text: "还没有基金"
            textFormat: Text.PlainText
            color: "#687287"
        }
    }
}
