import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Varnelo

// The holding dialog of one fund (opened through the UI port by HoldingEditors): the action grid,
// buy and sell, the trade history, the plan and the reminders. "编辑持仓" ends the dialog with the
// value "editHolding"; the opener then opens the editor.
DialogFrame {
    id: dialog
    property HoldingDialogModel model

    objectName: "holdingDialog"
    preferredWidth: 480
    showButtons: false

    // Enter does not save: each view has its own button.
    function submit() {}

    Connections {
        target: dialog.model
        function onCloseRequested(action) {
            if (action === "editHolding")
                dialog._finish(true, action)
            else
                dialog.dismiss()
        }
    }

    Loader {
        Layout.fillWidth: true
        active: dialog.model !== null
        sourceComponent: HoldingDialogContent {
            model: dialog.model
            onCloseClicked: dialog.dismiss()
        }
    }
}
