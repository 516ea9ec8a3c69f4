import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Varnelo

// One labelled single-line input of the holding screens. The owner binds `text` to its model and
// gets `edited(text)` for every change the user types; a read-only field that can be tapped
// (dates) reports `tapped()` instead.
ColumnLayout {
    id: field
    property string label
    property bool required: false
    property string text
    property string placeholder
    property bool numeric: true
    property bool signedNumber: false
    property bool readOnly: false
    property bool tappable: false
    property alias input: input
    signal edited(string text)
    signal tapped()

    Layout.fillWidth: true
    spacing: 4

    Row {
        visible: field.label.length > 0
        Text {
            text: field.label
            textFormat: Text.PlainText
            color: AppPalette.textMuted
            font.pixelSize: 13
        }
        Text {
            visible: field.required
            text: " *"
            textFormat: Text.PlainText
            color: AppPalette.rise
            font.pixelSize: 13
        }
    }

    TextField {
        id: input
        objectName: field.objectName.length > 0 ? field.objectName + "Input" : ""
        Layout.fillWidth: true
        text: field.text
        placeholderText: field.placeholder
        readOnly: field.readOnly || field.tappable
        selectByMouse: !field.tappable
        inputMethodHints: field.numeric ? (field.signedNumber ? Qt.ImhFormattedNumbersOnly : Qt.ImhDigitsOnly | Qt.ImhPreferNumbers) : Qt.ImhNone
        color: AppPalette.textPrimary
        font.pixelSize: 14
        onTextEdited: field.edited(text)
        background: Rectangle {
            implicitHeight: 40
            radius: 8
            color: AppPalette.inputFill
            border.width: input.activeFocus ? 2 : 1
            border.color: input.activeFocus ? AppPalette.brandAccent : AppPalette.border
        }

        MouseArea {
            anchors.fill: parent
            enabled: field.tappable
            visible: field.tappable
            cursorShape: Qt.PointingHandCursor
            onClicked: field.tapped()
        }
    }
}
