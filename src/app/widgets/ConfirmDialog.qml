import QtQuick
import QtQuick.Layouts
import Varnelo

// The UI port's "confirm": a question with a cancel and a confirm button.
DialogFrame {
    id: dialog
    property string message
    objectName: "confirmDialog"
    value: true

    PlainText {
        objectName: "confirmMessage"
        Layout.fillWidth: true
        visible: dialog.message.length > 0
        text: dialog.message
        color: AppPalette.textSecondary
        wrapMode: Text.Wrap
        elide: Text.ElideNone
    }
}
