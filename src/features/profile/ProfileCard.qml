import QtQuick
import QtQuick.Layouts
import Varnelo

// One card of the profile page: a rounded panel holding a column.
Rectangle {
    id: card
    default property alias content: column.data
    property alias spacing: column.spacing

    Layout.fillWidth: true
    implicitHeight: column.implicitHeight + 28
    radius: 14
    color: AppPalette.surface
    border.color: AppPalette.border
    border.width: 1

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 14
        spacing: 8
    }
}
