import QtQuick
import QtQuick.Layouts
import Varnelo

// A newer release: its notes and the way to it. A forced update has no "later" and cannot be
// closed by a tap outside.
DialogFrame {
    id: dialog
    property string currentVersion
    property var notes: []
    property bool forceUpgrade: false

    objectName: "updateDialog"
    value: true
    confirmText: "立即升级"
    cancelText: "稍后再说"
    showCancel: !forceUpgrade
    dismissible: !forceUpgrade

    PlainText { Layout.fillWidth: true; text: "当前版本 " + dialog.currentVersion }
    PlainText { text: "更新内容"; font.weight: Font.Bold }
    Repeater {
        model: dialog.notes
        delegate: PlainText {
            required property string modelData
            Layout.fillWidth: true
            text: "- " + modelData
            wrapMode: Text.Wrap
            elide: Text.ElideNone
        }
    }
}
