import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Varnelo

// The UI port's progress dialog: a spinner and a line of text, no button; Escape and a tap outside
// do nothing. Only the flow that opened it closes it.
DialogFrame {
    id: dialog
    property string text

    objectName: "progressDialog"
    dismissible: false
    showButtons: false
    canSubmit: false
    preferredWidth: 320

    RowLayout {
        Layout.fillWidth: true
        spacing: 14
        BusyIndicator {
            Layout.preferredWidth: 36
            Layout.preferredHeight: 36
            running: dialog.visible
        }
        PlainText {
            objectName: "progressText"
            Layout.fillWidth: true
            text: dialog.text
            wrapMode: Text.Wrap
            elide: Text.ElideNone
        }
    }
}
