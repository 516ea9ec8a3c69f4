import QtQuick
import QtQuick.Layouts
import Varnelo

// The panel under an open row: a three-by-three grid of figures and reminders, the note box and the
// link to the fund's detail screen.
Item {
    id: panel
    property string code
    property var detail: ({})

    signal openDetail
    signal editMemo
    signal editReminder(string kind)

    objectName: "watchlistDetailPanel_" + code
    implicitHeight: body.implicitHeight + 12

    Rectangle {
        width: parent.width - 24
        x: 12
        height: 1
        color: AppPalette.border
    }

    ColumnLayout {
        id: body
        x: 12
        y: 8
        width: parent.width - 24
        spacing: 8

        GridLayout {
            Layout.fillWidth: true
            columns: 3
            columnSpacing: 8
            rowSpacing: 8

            component Metric: Column {
                property string label
                property string value
                property string tone: "primary"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                spacing: 2
                PlainText {
                    width: parent.width
                    text: parent.label
                    color: AppPalette.textMuted
                    font.pixelSize: 11
                }
                ToneText {
                    width: parent.width
                    text: parent.value
                    tone: parent.tone
                    font.pixelSize: 13
                }
            }
            component Reminder: Item {
                id: reminder
                property string label
                property string value
                property bool empty: true
                signal tapped
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                implicitHeight: reminderColumn.implicitHeight
                Column {
                    id: reminderColumn
                    width: parent.width
                    spacing: 2
                    Row {
                        spacing: 2
                        PlainText {
                            text: reminder.label
                            color: AppPalette.textMuted
                            font.pixelSize: 11
                        }
                        AppIcon {
                            anchors.verticalCenter: parent.verticalCenter
                            width: 12
                            height: 12
                            visible: reminder.empty
                            name: "edit"
                            color: AppPalette.textMuted
                        }
                    }
                    PlainText {
                        width: parent.width
                        text: reminder.value
                        color: reminder.empty ? AppPalette.textMuted : AppPalette.textPrimary
                        font.pixelSize: 13
                    }
                }
                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: reminder.tapped()
                }
            }

            Metric {
                objectName: "watchlistDetailNav"
                label: "净值"
                value: panel.detail.navText
                tone: panel.detail.navTone
            }
            Metric {
                objectName: "watchlistDetailCost"
                label: "成本价"
                value: panel.detail.costPriceText
                tone: panel.detail.costPriceTone
            }
            Reminder {
                objectName: "watchlistChangeReminder"
                label: "涨跌提醒"
                value: panel.detail.changeReminderText
                empty: panel.detail.changeReminderEmpty
                onTapped: panel.editReminder("change")
            }
            Metric {
                label: "持有份额"
                value: panel.detail.shareText
                tone: panel.detail.shareTone
            }
            Metric {
                label: "成本金额"
                value: panel.detail.costAmountText
                tone: panel.detail.costAmountTone
            }
            Reminder {
                objectName: "watchlistNavReminder"
                label: "净值提醒"
                value: panel.detail.navReminderText
                empty: panel.detail.navReminderEmpty
                onTapped: panel.editReminder("nav")
            }
            Metric {
                objectName: "watchlistDetailHoldingProfit"
                label: "持有收益"
                value: panel.detail.holdingProfitText
                tone: panel.detail.holdingProfitTone
            }
            Metric {
                label: "持有收益率"
                value: panel.detail.holdingProfitRateText
                tone: panel.detail.holdingProfitRateTone
            }
            Item {
                Layout.fillWidth: true
                Layout.preferredWidth: 1
            }
        }

        Rectangle {
            objectName: "watchlistNoteBox"
            Layout.fillWidth: true
            implicitHeight: note.implicitHeight + 12
            radius: 6
            color: AppPalette.surfaceMuted

            PlainText {
                id: note
                x: 8
                y: 6
                width: parent.width - 16
                text: panel.detail.note.length > 0 ? panel.detail.note : "点击添加备注"
                color: panel.detail.note.length > 0 ? AppPalette.textPrimary : AppPalette.textMuted
                font.pixelSize: 12
                wrapMode: Text.Wrap
                maximumLineCount: 4
                elide: Text.ElideRight
                verticalAlignment: Text.AlignTop
            }
            MouseArea {
                anchors.fill: parent
                onClicked: panel.editMemo()
            }
        }

        PlainText {
            objectName: "watchlistOpenDetail_" + panel.code
            text: "查看详情 >"
            color: AppPalette.accent
            font.pixelSize: 12
            TapHandler { onTapped: panel.openDetail() }
        }
    }
}
