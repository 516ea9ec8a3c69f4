import QtQuick
import Varnelo

// Opens the dialogs and sheets the UI port asks for and reports how each ended. The kit's kinds
// map to their files here; any other kind is the qrc URL of a dialog built on DialogFrame or
// BottomSheet, whose properties receive the request's arguments.
Item {
    id: host
    property QmlUiPort port

    property var _open: ({})
    readonly property var _kitKinds: ({
        "confirm": "ConfirmDialog.qml",
        "textInput": "TextInputDialog.qml",
        "choice": "ChoiceSheet.qml"
    })

    function _open_(id, kind, args) {
        const url = _kitKinds[kind] !== undefined ? _kitKinds[kind] : kind
        const component = Qt.createComponent(url)
        if (component.status !== Component.Ready) {
            console.warn("对话框无法打开:", kind, component.errorString())
            port.finish(id, false, undefined)
            return
        }
        const dialog = component.createObject(host)
        if (dialog === null) {
            port.finish(id, false, undefined)
            return
        }
        // Arguments a dialog does not declare (a sheet has no cancel button) are left out.
        for (const key in args) {
            if (key in dialog)
                dialog[key] = args[key]
        }
        dialog.objectName = dialog.objectName.length > 0 ? dialog.objectName : "uiPortDialog"
        dialog.finished.connect(function(accepted, value) {
            delete host._open[id]
            host.port.finish(id, accepted, value)
            Qt.callLater(function() { dialog.destroy() })
        })
        _open[id] = dialog
        dialog.open()
    }

    Connections {
        target: host.port
        function onOpened(id, kind, args) { host._open_(id, kind, args) }
        function onClosed(id) {
            const dialog = host._open[id]
            if (dialog)
                dialog.dismiss()
        }
    }
}
