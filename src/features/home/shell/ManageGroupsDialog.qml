import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Varnelo

// The manage-groups dialog over the working copy `draft`: rename (at most 8 characters while
// typing), reorder by the drag handle only, delete with a question, add, and 完成 that saves. The
// flow closes it after a save; a refused save leaves it open with every edit. The close button
// drops the edits.
DialogFrame {
    id: dialog
    property ManageGroupsDraft draft

    objectName: "manageGroupsDialog"
    preferredWidth: 520
    showCancel: false
    confirmText: "完成"
    wideConfirm: true
    canSubmit: dialog.draft !== null && !dialog.draft.saving

    // 完成 saves; the dialog stays until the flow reports the save.
    function submit() {
        if (dialog.draft && !dialog.draft.saving)
            dialog.draft.save()
    }

    Connections {
        target: dialog.draft
        function onCloseRequested() { dialog._finish(true, true) }
    }

    RowLayout {
        Layout.fillWidth: true
        spacing: 8
        AppIcon {
            Layout.preferredWidth: 20
            Layout.preferredHeight: 20
            name: "gear"
            color: AppPalette.primary
        }
        Text {
            Layout.fillWidth: true
            text: "管理分组"
            textFormat: Text.PlainText
            color: AppPalette.textPrimary
            font.pixelSize: 17
            font.weight: Font.Bold
        }
        ToolButton {
            objectName: "manageGroupsCloseButton"
            implicitWidth: 34
            implicitHeight: 34
            onClicked: dialog.dismiss()
            contentItem: AppIcon { name: "close"; color: AppPalette.textSecondary }
        }
    }

    Text {
        Layout.fillWidth: true
        text: "这里只管理自定义分组。删除分组只删除分组关系，不删除基金和持仓。"
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: AppPalette.textSecondary
        font.pixelSize: 12
    }

    ListView {
        id: list
        objectName: "manageGroupsList"
        Layout.fillWidth: true
        // At most 760 high in all: the list scrolls beyond that.
        Layout.preferredHeight: Math.min(Math.max(count, 1) * (rowHeight + spacing),
                                         Math.min(760, dialog.parent ? dialog.parent.height - 32 : 760) - 260)
        clip: true
        spacing: 6
        model: dialog.draft
        interactive: !dragArea.dragging
        readonly property int rowHeight: 52

        // The drag state lives in the list so a row keeps its place while another moves.
        QtObject {
            id: dragArea
            property bool dragging: false
            property int from: -1
        }

        delegate: Item {
            id: row
            required property int index
            required property string groupKey
            required property string name

            objectName: "manageGroupRow" + index
            width: ListView.view.width
            height: list.rowHeight

            Rectangle {
                id: card
                width: row.width
                height: row.height
                radius: 12
                color: AppPalette.surfaceMuted
                border.color: AppPalette.border

                RowLayout {
                    anchors.fill: parent
                    anchors.leftMargin: 6
                    anchors.rightMargin: 6
                    spacing: 6

                    Item {
                        id: handle
                        objectName: "manageGroupHandle" + row.index
                        Layout.preferredWidth: 32
                        Layout.fillHeight: true
                        AppIcon {
                            anchors.centerIn: parent
                            width: 20
                            height: 20
                            name: "drag-handle"
                            color: AppPalette.textSecondary
                        }
                        MouseArea {
                            anchors.fill: parent
                            cursorShape: Qt.SizeVerCursor
                            preventStealing: true
                            property real startY: 0
                            onPressed: mouse => {
                                startY = mapToItem(list, mouse.x, mouse.y).y
                                dragArea.dragging = true
                                dragArea.from = row.index
                                card.z = 10
                            }
                            onPositionChanged: mouse => {
                                card.y = mapToItem(list, mouse.x, mouse.y).y - startY
                            }
                            onReleased: mouse => {
                                const dy = mapToItem(list, mouse.x, mouse.y).y - startY
                                const step = list.rowHeight + list.spacing
                                const shift = Math.round(dy / step)
                                const target = Math.max(0, Math.min(list.count - 1, row.index + shift))
                                card.y = 0
                                card.z = 0
                                dragArea.dragging = false
                                // Dropped before the row at `target`, or after it when moving down.
                                if (target !== row.index)
                                    dialog.draft.move(row.index, target > row.index ? target + 1 : target)
                            }
                            onCanceled: {
                                card.y = 0
                                card.z = 0
                                dragArea.dragging = false
                            }
                        }
                    }
                    TextField {
                        id: nameField
                        objectName: "manageGroupName" + row.index
                        Layout.fillWidth: true
                        text: row.name
                        placeholderText: "请输入分组名称"
                        selectByMouse: true
                        color: AppPalette.textPrimary
                        placeholderTextColor: AppPalette.textHint
                        property string lastText: row.name
                        onTextEdited: {
                            const limited = dialog.draft.limitNameEdit(lastText, text)
                            if (limited !== text) {
                                const cursor = Math.min(cursorPosition, limited.length)
                                text = limited
                                cursorPosition = cursor
                            }
                            lastText = text
                            dialog.draft.rename(row.index, text)
                        }
                        onAccepted: dialog.submit()
                    }
                    ToolButton {
                        objectName: "manageGroupDelete" + row.index
                        implicitWidth: 36
                        implicitHeight: 36
                        onClicked: dialog.draft.requestDelete(row.index)
                        contentItem: AppIcon { name: "trash"; color: AppPalette.rise }
                    }
                }
            }
        }
    }

    AppButton {
        objectName: "manageGroupsAddButton"
        Layout.fillWidth: true
        kind: "outlined"
        text: "新增分组"
        onClicked: {
            dialog.draft.addGroup()
            list.positionViewAtEnd()
        }
    }
}
