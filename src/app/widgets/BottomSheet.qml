import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Varnelo

// A modal sheet at the bottom centre of the window, at most 420 wide and `maxHeightFraction` of
// the window high; its content scrolls when longer, while what is put in `actions` (a closing
// button) stays under it in view. Escape or a tap outside closes it unless
// `dismissible` is false. `finished(accepted, value)` is emitted once: `accept(value)` from the
// content, or dismissed.
Popup {
    id: sheet

    property string title
    property real maxHeightFraction: 0.85
    property bool dismissible: true
    default property alias content: body.data
    property alias actions: actionBox.data

    signal finished(bool accepted, var value)

    function accept(result) {
        _finish(true, result)
    }
    function dismiss() {
        _finish(false, undefined)
    }

    property bool _ended: false
    function _finish(accepted, result) {
        if (_ended)
            return
        _ended = true
        finished(accepted, result)
        close()
    }

    objectName: "bottomSheet"
    parent: Overlay.overlay
    modal: true
    focus: true
    closePolicy: dismissible ? (Popup.CloseOnEscape | Popup.CloseOnPressOutside) : Popup.NoAutoClose
    width: Math.min(420, parent ? parent.width : 420)
    height: Math.min(implicitHeight, (parent ? parent.height : 600) * maxHeightFraction)
    x: parent ? Math.round((parent.width - width) / 2) : 0
    y: parent ? parent.height - height : 0
    topPadding: 8
    bottomPadding: 16
    leftPadding: 0
    rightPadding: 0
    Material.background: AppPalette.surface
    Material.foreground: AppPalette.textPrimary
    Material.accent: AppPalette.primary

    // Material's dark dim is a light grey that washes the page out: one dark scrim in every theme.
    Overlay.modal: Rectangle {
        color: Qt.rgba(0, 0, 0, AppPalette.dark ? 0.6 : 0.4)
    }

    // A dialog kept in a page may be opened again.
    onAboutToShow: _ended = false
    onClosed: _finish(false, undefined)

    enter: Transition {
        NumberAnimation { property: "opacity"; from: 0.0; to: 1.0; duration: 150 }
    }
    exit: Transition {
        NumberAnimation { property: "opacity"; from: 1.0; to: 0.0; duration: 120 }
    }

    background: Rectangle {
        color: AppPalette.surface
        radius: 16
        // Square bottom corners: the sheet sits on the window's edge.
        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: 16
            color: AppPalette.surface
        }
    }

    // No drag handle: the sheet closes with its buttons, Escape or a tap outside.
    contentItem: ColumnLayout {
        spacing: 4
        PlainText {
            objectName: "sheetTitle"
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            Layout.topMargin: 6
            Layout.bottomMargin: 6
            visible: sheet.title.length > 0
            text: sheet.title
            font.pixelSize: 16
            font.weight: Font.Bold
        }
        Flickable {
            id: scroller
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.preferredHeight: body.implicitHeight
            contentHeight: body.implicitHeight
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}
            ColumnLayout {
                id: body
                width: scroller.width
                spacing: 0
            }
        }
        ColumnLayout {
            id: actionBox
            Layout.fillWidth: true
            visible: children.length > 0
            spacing: 0
        }
    }
}
