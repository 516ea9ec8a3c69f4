import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Varnelo

ApplicationWindow {
    id: window
    width: 1100
    height: 760
    minimumWidth: 720
    minimumHeight: 520
    visible: true
    title: "Varnelo"
    Material.theme: Material.Light
    Material.accent: Material.Blue

    HomePlaceholderPage {
        anchors.fill: parent
    }
}
