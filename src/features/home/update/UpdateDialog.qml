import QtQuick
import QtQuick.Layouts
import Varnelo

// The update dialog, opened through the UI port with an UpdateDialogModel as `update`. A forced
// update has one button, and neither Escape nor a tap outside closes it.
DialogFrame {
    id: dialog
    property QtObject update
    readonly property bool forced: update !== null && update.forced

    objectName: "updateDialog"
    title: update ? update.title : ""
    confirmText: "立即升级"
    cancelText: "稍后再说"
    showCancel: !forced
    dismissible: !forced
    // "立即升级" opens the link; the model says whether the dialog closes (never when forced).
    Component.onCompleted: submitAction = function() { return dialog.update !== null && dialog.update.upgrade() }

    PlainText {
        objectName: "updateCurrentVersion"
        Layout.fillWidth: true
        text: dialog.update ? dialog.update.currentVersionText : ""
        color: AppPalette.textSecondary
    }
    PlainText {
        Layout.fillWidth: true
        text: "更新内容"
        font.weight: Font.Bold
    }
    Repeater {
        model: dialog.update ? dialog.update.noteLines : []
        // Release notes come from the manifest: plain text, wrapped.
        PlainText {
            objectName: "updateNote" + index
            required property int index
            required property string modelData
            Layout.fillWidth: true
            text: modelData
            wrapMode: Text.Wrap
            elide: Text.ElideNone
        }
    }
}
