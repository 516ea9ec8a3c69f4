import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Varnelo

// The frame of the app: the header, a pager of four pages kept alive (the group page, the holding
// page, the ranking, the profile) and our navigation bar. Which page shows and which scope the
// watch-list pages get is the shell model's; the pager only follows it (jumps, never animates)
// and reports drags. A page off screen is hidden (`shown`) while no drag shows it, so nothing on it
// draws or animates (a spinner of a page nobody sees would keep the window drawing).
Page {
    id: page

    required property AppScope scope
    readonly property HomeShellModel shell: scope.shell

    objectName: "homeShellPage"
    background: Rectangle { color: AppPalette.pageBackground }

    header: MobileWebHeader {
        objectName: "homeHeader"
        themeMode: page.scope.theme.mode
        onSearch: page.shell.openFundSearch()
        onToggleTheme: page.scope.theme.cycle()
        onOpenSettings: page.shell.switchTab(HomeShellModel.ProfileTab)
    }

    SwipeView {
        id: pager
        objectName: "homePager"
        anchors.fill: parent
        clip: true
        interactive: true
        currentIndex: 0
        // A tab tap jumps; a drag still snaps to the page.
        contentItem: ListView {
            id: pagerList
            model: pager.contentModel
            interactive: pager.interactive
            currentIndex: pager.currentIndex
            focus: pager.focus
            spacing: pager.spacing
            orientation: ListView.Horizontal
            snapMode: ListView.SnapOneItem
            boundsBehavior: Flickable.StopAtBounds
            highlightRangeMode: ListView.StrictlyEnforceRange
            preferredHighlightBegin: 0
            preferredHighlightEnd: 0
            highlightMoveDuration: 0
            maximumFlickVelocity: 4 * (pager.orientation === Qt.Horizontal ? width : height)
            cacheBuffer: width * 4
        }

        Component.onCompleted: page.shell.setPagerAttached(true)
        Component.onDestruction: page.shell.setPagerAttached(false)
        onCurrentIndexChanged: page.shell.handlePageChanged(currentIndex)

        WatchlistSlot {
            scope: page.scope
            pageKey: "favorites-scope-page"
            pageScope: page.shell.rememberedScope
            groupId: page.shell.rememberedGroupId
            active: page.shell.currentIndex === HomeShellModel.GroupsTab
            shown: active || pagerList.moving
        }
        WatchlistSlot {
            scope: page.scope
            pageKey: "holding-scope-page"
            pageScope: page.shell.holdingScope
            groupId: ""
            active: page.shell.currentIndex === HomeShellModel.HoldingTab
            shown: active || pagerList.moving
        }
        RankingSlot {
            scope: page.scope
            active: page.shell.currentIndex === HomeShellModel.RankingTab
            shown: active || pagerList.moving
        }
        ProfileSlot {
            scope: page.scope
            active: page.shell.currentIndex === HomeShellModel.ProfileTab
            shown: active || pagerList.moving
        }
    }

    Connections {
        target: page.shell
        function onPagerJumpRequested(index) { pager.setCurrentIndex(index) }
    }

    footer: ShellNavigationBar {
        currentIndex: page.shell.currentIndex
        onTabTapped: index => page.shell.selectBottomDestination(index)
    }
}
