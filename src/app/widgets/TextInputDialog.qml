import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Varnelo

// The UI port's "textInput": one line of text; the accepted value is the text as typed.
DialogFrame {
    id: dialog
    property string label
    property string text
    property string placeholder
    property int maxLength: 0
    objectName: "textInputDialog"
    value: field.text

    PlainText {
        Layout.fillWidth: true
        visible: dialog.label.length > 0
        text: dialog.label
        color: AppPalette.textSecondary
        font.pixelSize: 13
    }
    TextField {
        id: field
        objectName: "textInputField"
        Layout.fillWidth: true
        focus: true
        text: dialog.text
        placeholderText: dialog.placeholder
        maximumLength: dialog.maxLength > 0 ? dialog.maxLength : 32767
        selectByMouse: true
        color: AppPalette.textPrimary
        placeholderTextColor: AppPalette.textHint
        onAccepted: dialog.submit()
        Component.onCompleted: selectAll()
    }
}
