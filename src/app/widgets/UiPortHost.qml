import QtQuick
import QtQuick.Controls
import Varnelo

// Opens the dialogs, sheets, pages and progress dialogs the UI port asks for and reports how each
// ended. The kit's kinds map to their files here; any other kind is the qrc URL of a dialog built
// on DialogFrame or BottomSheet (a page: on PortPage), whose properties receive the request's
// arguments. The host fills the window: pushed pages stand in its page layer, over the router's
// pages; while none stands the layer is hidden and takes no input.
Item {
    id: host
    property QmlUiPort port

    property var _open: ({})
    property var _progress: ({})
    // [{id, page}] in push order; the last is on top.
    property var _pages: []
    readonly property var _kitKinds: ({
        "confirm": "ConfirmDialog.qml",
        "textInput": "TextInputDialog.qml",
        "choice": "ChoiceSheet.qml",
        "datePicker": "DatePickerDialog.qml"
    })

    // Creates the object of `url` under `parent` with the declared ones of `args`; null on failure.
    function _create(url, parent, args) {
        const component = Qt.createComponent(url)
        if (component.status !== Component.Ready) {
            console.warn("无法打开:", url, component.errorString())
            return null
        }
        const item = component.createObject(parent)
        if (item === null)
            return null
        // Arguments an item does not declare (a sheet has no cancel button) are left out.
        for (const key in args) {
            if (key in item)
                item[key] = args[key]
        }
        return item
    }

    function _openDialog(id, kind, args) {
        const url = _kitKinds[kind] !== undefined ? _kitKinds[kind] : kind
        const dialog = _create(url, host, args)
        if (dialog === null) {
            port.finish(id, false, undefined)
            return
        }
        dialog.objectName = dialog.objectName.length > 0 ? dialog.objectName : "uiPortDialog"
        port.bindDialog(id, dialog)
        dialog.finished.connect(function(accepted, value) {
            delete host._open[id]
            // destroy() is deferred; asked for before the flow hears the answer, the dialog is gone
            // before the objects the flow lets go of then (deleteLater), so no binding reads them.
            dialog.destroy()
            host.port.finish(id, accepted, value)
        })
        _open[id] = dialog
        dialog.open()
    }

    function _pushPage(id, url, args) {
        const page = _create(url, pageLayer, args)
        if (page === null) {
            port.finish(id, false, undefined)
            return
        }
        port.bindDialog(id, page)
        page.finished.connect(function(accepted, value) { host._closePage(id, accepted, value) })
        _pages = _pages.concat([{ "id": id, "page": page }])
        pageLayer.push(page, {}, StackView.Immediate)
        page.forceActiveFocus()
    }

    // Closes the page of `id` and every page above it (they end dismissed first).
    function _closePage(id, accepted, value) {
        const index = _pages.findIndex(entry => entry.id === id)
        if (index < 0)
            return
        const closing = _pages.slice(index)
        _pages = _pages.slice(0, index)
        if (index === 0)
            pageLayer.clear(StackView.Immediate)
        else
            pageLayer.pop(_pages[index - 1].page, StackView.Immediate)
        for (let i = closing.length - 1; i >= 0; --i) {
            const entry = closing[i]
            if (i === 0)
                host.port.finish(entry.id, accepted, value)
            else
                host.port.finish(entry.id, false, undefined)
            Qt.callLater(function() { entry.page.destroy() })
        }
        if (_pages.length > 0)
            _pages[_pages.length - 1].page.forceActiveFocus()
    }

    function _openProgress(id, text) {
        const dialog = _create("ProgressDialog.qml", host, { "text": text })
        if (dialog === null)
            return
        dialog.finished.connect(function() {
            delete host._progress[id]
            Qt.callLater(function() { dialog.destroy() })
        })
        _progress[id] = dialog
        dialog.open()
    }

    StackView {
        id: pageLayer
        objectName: "uiPortPageLayer"
        anchors.fill: parent
        visible: depth > 0
    }

    Connections {
        target: host.port
        function onOpened(id, kind, args) { host._openDialog(id, kind, args) }
        function onPageOpened(id, url, args) { host._pushPage(id, url, args) }
        function onClosed(id) {
            const dialog = host._open[id]
            if (dialog)
                dialog.dismiss()
            if (host._pages.some(entry => entry.id === id))
                host._closePage(id, false, undefined)
        }
        function onProgressOpened(id, text) { host._openProgress(id, text) }
        function onProgressTextChanged(id, text) {
            const dialog = host._progress[id]
            if (dialog)
                dialog.text = text
        }
        function onProgressClosed(id) {
            const dialog = host._progress[id]
            if (dialog)
                dialog.dismiss()
        }
    }
}
