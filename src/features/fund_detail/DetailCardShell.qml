import QtQuick
import Varnelo

// A full-width card of the detail screen: the surface with a border and rounded corners, its
// content stacked in a column inset only at the top and bottom. Children set their own width.
Rectangle {
    id: shell

    property real topInset: 12
    property real bottomInset: 12
    default property alias content: body.data

    implicitHeight: body.implicitHeight + topInset + bottomInset
    color: AppPalette.surface
    border.color: AppPalette.border
    border.width: 1
    radius: 14

    Column {
        id: body
        y: shell.topInset
        width: shell.width
    }
}
