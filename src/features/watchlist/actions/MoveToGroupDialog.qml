import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Varnelo

// Moving funds to a group: the question, and a drop-down of the target groups that starts on the
// first one. The accepted value is the index of the chosen group.
DialogFrame {
    id: dialog
    property string message
    property string label: "目标分组"
    property var options: []

    objectName: "moveToGroupDialog"
    value: groups.currentIndex
    canSubmit: groups.currentIndex >= 0

    PlainText {
        objectName: "moveToGroupMessage"
        Layout.fillWidth: true
        text: dialog.message
        wrapMode: Text.Wrap
        elide: Text.ElideNone
        color: AppPalette.textSecondary
    }
    PlainText {
        Layout.fillWidth: true
        text: dialog.label
        font.pixelSize: 12
        color: AppPalette.textSecondary
    }
    ComboBox {
        id: groups
        objectName: "moveToGroupChoice"
        Layout.fillWidth: true
        model: dialog.options
        currentIndex: dialog.options.length > 0 ? 0 : -1
        // Group names are outside text.
        delegate: ItemDelegate {
            required property var modelData
            required property int index
            width: groups.width
            highlighted: groups.highlightedIndex === index
            contentItem: PlainText {
                text: modelData
            }
        }
        contentItem: PlainText {
            leftPadding: 12
            text: groups.displayText
        }
    }
}
