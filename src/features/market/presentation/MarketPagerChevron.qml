import QtQuick
import Varnelo

// A previous or next button of the pager; dimmed and inert when disabled.
Item {
    id: chevron

    property real size: 26
    property string iconName

    signal tapped

    width: size
    height: size
    opacity: enabled ? 1 : 0.35

    AppIcon {
        anchors.centerIn: parent
        width: 16
        height: 16
        name: chevron.iconName
        color: AppPalette.textPrimary
    }
    MouseArea {
        anchors.fill: parent
        enabled: chevron.enabled
        cursorShape: Qt.PointingHandCursor
        onClicked: chevron.tapped()
    }
}
