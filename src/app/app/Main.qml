import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Varnelo

// The root view: one StackView that follows the router. The shell is the root page; every other
// route pushes the page its name selects in `pages` (a page not built yet shows the placeholder).
// Snack bars and the UI port's dialogs float above the pages.
ApplicationWindow {
    id: window

    required property AppScope scope

    // Page name -> its file, pushed by URL: the start compiles only the pages it shows; these load at
    // their first push (compiled beforehand, after the first frame: loadRootView).
    readonly property var pages: ({
        "fundDetail": "qrc:/Varnelo/features/fund_detail/FundDetailPage.qml",
        "holdingEdit": "qrc:/Varnelo/features/holding/HoldingEditPage.qml"
    })

    width: 1100
    height: 760
    minimumWidth: 720
    minimumHeight: 520
    visible: true
    title: "Varnelo"
    color: AppPalette.pageBackground
    Material.theme: AppPalette.dark ? Material.Dark : Material.Light
    Material.accent: AppPalette.primary
    Material.primary: AppPalette.primary
    Material.background: AppPalette.pageBackground
    Material.foreground: AppPalette.textPrimary

    StackView {
        id: stack
        objectName: "pageStack"
        anchors.fill: parent
        initialItem: HomeShellPage {
            scope: window.scope
        }
    }

    Connections {
        target: window.scope.router

        function onPagePushed(args) {
            const page = window.pages[args.page] || placeholderPage
            stack.push(page, { scope: window.scope, routeArguments: args })
        }

        function onPagesPopped(count) {
            if (count >= stack.depth - 1)
                stack.pop(null)
            else
                for (let i = 0; i < count; ++i)
                    stack.pop()
        }
    }

    SnackBarHost {
        service: window.scope.snackBars
        bottomInset: stack.currentItem && stack.currentItem.footer ? stack.currentItem.footer.height : 0
    }
    UiPortHost {
        objectName: "uiPortHost"
        anchors.fill: parent
        port: window.scope.uiPort
    }

    Component {
        id: placeholderPage

        RoutePlaceholderPage {}
    }
}
