import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Varnelo

// A modal dialog with a title, the caller's content and our buttons. Enter submits (when
// `canSubmit`), Escape or a tap outside closes it unless `dismissible` is false (a dialog the user
// must answer). `finished(accepted, value)` is emitted once, however it ends.
Popup {
    id: dialog

    property string title
    property string confirmText: "确定"
    property string cancelText: "取消"
    property bool dismissible: true
    property bool danger: false
    property bool canSubmit: true
    property bool showCancel: true
    // The confirm button alone across the dialog's width (a closing "完成").
    property bool wideConfirm: false
    // A dialog without any button (a progress dialog the flow closes).
    property bool showButtons: true
    // The value reported when the dialog is submitted.
    property var value: true
    // Run on submit when set: the dialog ends only when it returns true (a button that acts and
    // may keep the dialog open).
    property var submitAction: null
    property real preferredWidth: 400
    default property alias content: body.data

    signal finished(bool accepted, var value)

    function submit() {
        if (!canSubmit)
            return
        if (submitAction && !submitAction())
            return
        _finish(true, value)
    }
    function dismiss() {
        _finish(false, undefined)
    }

    property bool _ended: false
    function _finish(accepted, result) {
        if (_ended)
            return
        _ended = true
        finished(accepted, result)
        close()
    }

    objectName: "dialogFrame"
    parent: Overlay.overlay
    modal: true
    focus: true
    closePolicy: dismissible ? (Popup.CloseOnEscape | Popup.CloseOnPressOutside) : Popup.NoAutoClose
    width: Math.min(preferredWidth, (parent ? parent.width : preferredWidth) - 32)
    x: parent ? Math.round((parent.width - width) / 2) : 0
    y: parent ? Math.round((parent.height - height) / 2) : 0
    padding: 20
    Material.background: AppPalette.surface
    Material.foreground: AppPalette.textPrimary
    Material.accent: AppPalette.primary

    // Material's dark dim is a light grey that washes the page out: one dark scrim in every theme.
    Overlay.modal: Rectangle {
        color: Qt.rgba(0, 0, 0, AppPalette.dark ? 0.6 : 0.4)
    }

    // A dialog kept in a page may be opened again.
    onAboutToShow: _ended = false
    onClosed: _finish(false, undefined)

    background: Rectangle {
        color: AppPalette.surface
        radius: 16
        border.color: AppPalette.border
        border.width: 1
    }

    contentItem: FocusScope {
        implicitWidth: column.implicitWidth
        implicitHeight: column.implicitHeight
        focus: true
        Keys.onReturnPressed: dialog.submit()
        Keys.onEnterPressed: dialog.submit()

        ColumnLayout {
            id: column
            anchors.fill: parent
            spacing: 16

            PlainText {
                objectName: "dialogTitle"
                Layout.fillWidth: true
                visible: dialog.title.length > 0
                text: dialog.title
                font.pixelSize: 17
                font.weight: Font.Bold
                wrapMode: Text.Wrap
                elide: Text.ElideNone
            }

            ColumnLayout {
                id: body
                Layout.fillWidth: true
                spacing: 10
            }

            RowLayout {
                Layout.alignment: Qt.AlignRight
                Layout.fillWidth: dialog.wideConfirm
                visible: dialog.showButtons
                spacing: 8
                AppButton {
                    objectName: "dialogCancelButton"
                    visible: dialog.showCancel
                    kind: "text"
                    text: dialog.cancelText
                    onClicked: dialog.dismiss()
                }
                AppButton {
                    objectName: "dialogConfirmButton"
                    Layout.fillWidth: dialog.wideConfirm
                    kind: "filled"
                    danger: dialog.danger
                    enabled: dialog.canSubmit
                    text: dialog.confirmText
                    onClicked: dialog.submit()
                }
            }
        }
    }
}
