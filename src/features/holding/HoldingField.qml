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

    FilledInput {
        id: input
        objectName: field.objectName.length > 0 ? field.objectName + "Input" : ""
        Layout.fillWidth: true
        text: field.text
        hint: field.placeholder
        readOnly: field.readOnly || field.tappable
        selectByMouse: !field.tappable
        inputMethodHints: field.numeric ? Qt.ImhFormattedNumbersOnly : Qt.ImhNone
        onTextEdited: field.edited(text)

        MouseArea {
            anchors.fill: parent
            enabled: field.tappable
            visible: field.tappable
            cursorShape: Qt.PointingHandCursor
            onClicked: field.tapped()
        }
    }
}
