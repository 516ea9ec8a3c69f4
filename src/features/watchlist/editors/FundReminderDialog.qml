import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Varnelo

// One price reminder of a fund: a decimal field, with "%" after it for the change range. The
// accepted value is the text trimmed; the flow checks it.
DialogFrame {
    id: dialog
    property string text
    property string placeholder
    property string suffix

    objectName: "fundReminderDialog"
    confirmText: "保存"
    value: field.text.trim()

    RowLayout {
        Layout.fillWidth: true
        spacing: 6
        TextField {
            id: field
            objectName: "fundReminderField"
            Layout.fillWidth: true
            focus: true
            text: dialog.text
            placeholderText: dialog.placeholder
            placeholderTextColor: AppPalette.textHint
            color: AppPalette.textPrimary
            inputMethodHints: Qt.ImhFormattedNumbersOnly
            selectByMouse: true
            onAccepted: dialog.submit()
            Component.onCompleted: selectAll()
        }
        PlainText {
            visible: dialog.suffix.length > 0
            text: dialog.suffix
            color: AppPalette.textSecondary
        }
    }
}
