import QtQuick
import Varnelo

// A sortable column header: the label right-aligned, then an up triangle above a down triangle.
Item {
    id: sortable

    property string label
    property bool compact: false
    property bool active: false
    property color upColor
    property color downColor

    signal tapped

    Row {
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        spacing: 4

        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: sortable.label
            color: sortable.active ? AppPalette.primary : AppPalette.textPrimary
            font.pixelSize: sortable.compact ? 12 : 13
            font.weight: sortable.active ? Font.DemiBold : Font.Normal
        }
        Column {
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2

            TriangleIcon {
                width: 8
                height: 5
                pointingUp: true
                color: sortable.upColor
            }
            TriangleIcon {
                width: 8
                height: 5
                pointingUp: false
                color: sortable.downColor
            }
        }
    }

    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: sortable.tapped()
    }
}
