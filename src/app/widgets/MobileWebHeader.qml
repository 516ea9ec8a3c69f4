import QtQuick
import QtQuick.Layouts
import Varnelo

// The bar at the top of the home shell: logo, product name and the search, theme and settings
// buttons. It holds no state: the owner passes the theme mode and handles the three signals.
Item {
    id: header
    property string themeMode: AppPalette.mode
    // The window's own top inset (a title bar drawn over the content), if any.
    property real topInset: 0

    signal search()
    signal toggleTheme()
    signal openSettings()

    implicitHeight: topInset + 14 + 38 + 12
    implicitWidth: 360
    clip: true

    // Rounded at the bottom only: the rounded top and the side borders lie outside the clip.
    Rectangle {
        objectName: "headerBar"
        anchors.fill: parent
        anchors.topMargin: -radius
        anchors.leftMargin: -1
        anchors.rightMargin: -1
        radius: 14
        color: AppPalette.surface
        border.color: AppPalette.border
        border.width: 1
    }

    RowLayout {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        anchors.bottomMargin: 12
        height: 38
        spacing: 10

        // Not an Image: the first Image of the process loads every image-format plugin.
        ResourcePicture {
            objectName: "headerLogo"
            Layout.preferredWidth: 38
            Layout.preferredHeight: 38
            source: "qrc:/Varnelo/assets/images/app-logo.png"
            sourceSize: Qt.size(76, 76)
        }
        Text {
            objectName: "headerProductName"
            Layout.fillWidth: true
            text: "Varnelo"
            textFormat: Text.PlainText
            color: AppPalette.textPrimary
            font.pixelSize: 18
            font.weight: Font.Black
            maximumLineCount: 1
            elide: Text.ElideRight
            verticalAlignment: Text.AlignVCenter
        }
        HeaderIconButton {
            objectName: "headerSearchButton"
            iconName: "search"
            onClicked: header.search()
        }
        HeaderIconButton {
            objectName: "headerThemeButton"
            iconName: header.themeMode === "dark" ? "moon" : "sun"
            onClicked: header.toggleTheme()
        }
        HeaderIconButton {
            objectName: "headerSettingsButton"
            iconName: "gear"
            emphasized: true
            onClicked: header.openSettings()
        }
    }
}
