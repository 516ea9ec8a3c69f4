import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Varnelo

// A window showing the kit page with a snack-bar host and a UI-port host of its own (the
// fake-services run opens it next to the app's window).
ApplicationWindow {
    id: kitWindow
    property AppThemeModeController themeController
    property SnackBarService snackBars
    property QmlUiPort uiPort
    property KitDemoFlow demo

    objectName: "kitWindow"
    title: "Varnelo 组件"
    width: 900
    height: 1500
    visible: true
    color: AppPalette.pageBackground
    Material.theme: AppPalette.dark ? Material.Dark : Material.Light
    Material.accent: AppPalette.primary
    Material.primary: AppPalette.primary
    Material.background: AppPalette.pageBackground
    Material.foreground: AppPalette.textPrimary

    KitPage {
        anchors.fill: parent
        themeController: kitWindow.themeController
        snackBars: kitWindow.snackBars
        uiPort: kitWindow.uiPort
        demo: kitWindow.demo
    }
    SnackBarHost {
        service: kitWindow.snackBars
    }
    UiPortHost {
        port: kitWindow.uiPort
    }
}
