import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Varnelo

// A full page the UI port pushes over the app's pages: a bar with a back arrow and the `title`, the
// caller's content below. Back (the arrow, Escape) ends it dismissed; `accept(value)` ends it with
// a value. `finished(accepted, value)` is emitted once, however it ends.
Page {
    id: portPage

    signal finished(bool accepted, var value)

    function accept(value) {
        _finish(true, value === undefined ? true : value)
    }
    function dismiss() {
        _finish(false, undefined)
    }

    property bool _ended: false
    function _finish(accepted, value) {
        if (_ended)
            return
        _ended = true
        finished(accepted, value)
    }

    objectName: "portPage"
    focus: true
    background: Rectangle { color: AppPalette.pageBackground }
    Keys.onEscapePressed: dismiss()
    Keys.onBackPressed: dismiss()

    // The title centred over the bar instead of beside the arrow.
    property bool centredTitle: false

    header: BackHeader {
        centredTitle: portPage.centredTitle
        backButtonName: "portPageBack"
        titleName: "portPageTitle"
        title: portPage.title
        onBack: portPage.dismiss()
    }
}
