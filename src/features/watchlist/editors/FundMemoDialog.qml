import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Varnelo

// The note of a fund: a multi-line field of at most 200 characters with a counter. The limit lives
// in FundMemoDraft, which refuses an edit past it once an input-method composition is committed;
// the field then shows the kept note again with the cursor where the edit began. The accepted value
// is the text trimmed.
DialogFrame {
    id: dialog
    property string text

    objectName: "fundMemoDialog"
    confirmText: "保存"
    value: draft.text.trim()

    FundMemoDraft {
        id: draft
    }

    function _show(cursor) {
        if (area.text !== draft.text) {
            area.text = draft.text
            area.cursorPosition = cursor
        }
    }
    function _takeEdit() {
        _show(draft.edit(area.text, area.cursorPosition))
    }
    function _load() {
        draft.load(dialog.text)
        _show(draft.text.length)
    }
    Component.onCompleted: _load()
    onTextChanged: _load()

    RowLayout {
        Layout.fillWidth: true
        PlainText {
            objectName: "fundMemoTitle"
            Layout.fillWidth: true
            text: "基金备注"
            font.pixelSize: 17
            font.weight: Font.Bold
        }
        HeaderIconButton {
            objectName: "fundMemoClose"
            implicitWidth: 30
            implicitHeight: 30
            iconName: "close"
            ToolTip.visible: hovered
            ToolTip.text: "关闭"
            onClicked: dialog.dismiss()
        }
    }
    Rectangle {
        Layout.fillWidth: true
        height: 1
        color: AppPalette.border
    }
    ScrollView {
        Layout.fillWidth: true
        Layout.preferredHeight: Math.max(3 * 22, Math.min(4 * 22, area.contentHeight)) + 16
        TextArea {
            id: area
            objectName: "fundMemoField"
            focus: true
            wrapMode: TextEdit.Wrap
            placeholderText: "记录这只基金的观察要点"
            placeholderTextColor: AppPalette.textHint
            color: AppPalette.textPrimary
            textFormat: TextEdit.PlainText
            background: null
            // While a composition is open its text is not part of `text` yet.
            onTextChanged: {
                if (!inputMethodComposing)
                    dialog._takeEdit()
            }
            onInputMethodComposingChanged: {
                if (!inputMethodComposing)
                    dialog._takeEdit()
            }
        }
    }
    PlainText {
        objectName: "fundMemoCounter"
        Layout.alignment: Qt.AlignRight
        text: draft.counterText
        font.pixelSize: 12
        color: AppPalette.textSecondary
    }
}
