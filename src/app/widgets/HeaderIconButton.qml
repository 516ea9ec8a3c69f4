import QtQuick
import QtQuick.Controls
import Varnelo

// The square button of the top bar, 38 by 38 with radius 11. Emphasised: muted fill, grey border,
// a larger light-blue icon; otherwise: surface fill, a brand border at 45 %, the icon in the brand.
AbstractButton {
    id: button
    property string iconName
    property bool emphasized: false

    implicitWidth: 38
    implicitHeight: 38
    hoverEnabled: true
    focusPolicy: Qt.StrongFocus

    background: Rectangle {
        radius: 11
        color: button.emphasized ? AppPalette.surfaceMuted : AppPalette.surface
        border.width: 1
        border.color: button.visualFocus ? AppPalette.primary
                    : button.emphasized ? AppPalette.border
                    : Qt.rgba(AppPalette.primary.r, AppPalette.primary.g, AppPalette.primary.b, 0.45)
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: AppPalette.primary
            opacity: button.down ? 0.14 : button.hovered ? 0.07 : 0
        }
    }
    contentItem: Item {
        AppIcon {
            anchors.centerIn: parent
            width: button.emphasized ? 23 : 19
            height: width
            name: button.iconName
            color: button.emphasized ? "#73A0FF" : AppPalette.primary
        }
    }
}
