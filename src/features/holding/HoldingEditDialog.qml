import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Varnelo

// The holding editor as a dialog (opened through the UI port by HoldingEditors). It closes itself
// when the model asks (saved, or closed by the user).
DialogFrame {
    id: dialog
    property HoldingEditModel model

    objectName: "holdingEditDialog"
    preferredWidth: 460
    showButtons: false

    // Enter saves when Save is enabled; the dialog closes after the save.
    function submit() {
        if (dialog.model && dialog.model.canSave)
            dialog.model.save()
    }

    Connections {
        target: dialog.model
        function onCloseRequested() { dialog.dismiss() }
    }

    Loader {
        Layout.fillWidth: true
        active: dialog.model !== null
        sourceComponent: HoldingEditForm {
            model: dialog.model
            onCloseClicked: dialog.dismiss()
        }
    }
}
