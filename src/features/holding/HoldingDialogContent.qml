import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Varnelo

// The content of the holding dialog: title row, fund line, the current view, the error line and
// the view's buttons. Everything comes from `model`.
ColumnLayout {
    id: dialog
    required property HoldingDialogModel model
    signal closeClicked()

    objectName: "holdingDialogContent"
    spacing: 12

    // The "持仓平台" drop-down of the actions, trade, history and plan views.
    component PlatformSelector: ColumnLayout {
        id: selector
        required property HoldingDialogModel holdingModel
        property string name
        Layout.fillWidth: true
        spacing: 4
        Text {
            text: "持仓平台"
            textFormat: Text.PlainText
            color: AppPalette.textMuted
            font.pixelSize: 13
        }
        ComboBox {
            objectName: selector.name
            Layout.fillWidth: true
            textRole: "label"
            valueRole: "value"
            model: [{ value: "tiantian", label: "天天基金" }, { value: "alipay", label: "支付宝" }]
            currentIndex: selector.holdingModel.platform === "alipay" ? 1 : 0
            onActivated: index => selector.holdingModel.selectPlatform(index === 1 ? "alipay" : "tiantian")
        }
    }

    RowLayout {
        Layout.fillWidth: true
        spacing: 8
        PlainText {
            objectName: "holdingDialogTitle"
            Layout.fillWidth: true
            text: dialog.model.title
            font.pixelSize: 17
            font.weight: Font.Bold
            fontSizeMode: Text.HorizontalFit
            minimumPixelSize: 12
        }
        ToolButton {
            objectName: "holdingDialogClose"
            implicitWidth: 34
            implicitHeight: 34
            onClicked: dialog.closeClicked()
            contentItem: AppIcon { name: "close"; color: AppPalette.textSecondary }
            ToolTip.visible: hovered
            ToolTip.text: "关闭"
        }
    }

    ScrollView {
        Layout.fillWidth: true
        Layout.preferredHeight: Math.min(content.implicitHeight, 460)
        contentWidth: availableWidth
        clip: true

        ColumnLayout {
            id: content
            width: parent.width
            spacing: 10

            PlainText {
                Layout.fillWidth: true
                text: dialog.model.fundName
                font.pixelSize: 15
                font.weight: Font.Medium
                fontSizeMode: Text.HorizontalFit
                minimumPixelSize: 11
            }
            PlainText {
                objectName: "holdingDialogSubtitle"
                Layout.fillWidth: true
                text: dialog.model.subtitle
                color: AppPalette.textSecondary
                font.pixelSize: 12
            }

            // ---- Actions.
            PlatformSelector {
                holdingModel: dialog.model
                name: "actionsPlatform"
                visible: dialog.model.view === "actions"
            }
            GridLayout {
                visible: dialog.model.view === "actions"
                Layout.fillWidth: true
                columns: 2
                columnSpacing: 10
                rowSpacing: 10
                Repeater {
                    model: [
                        { key: "edit", label: "编辑持仓", icon: "edit" },
                        { key: "buy", label: "加仓", icon: "plus" },
                        { key: "sell", label: "减仓", icon: "minus" },
                        { key: "history", label: "交易历史", icon: "history" },
                        { key: "dca", label: "", icon: "calendar" },
                        { key: "reminder", label: "提醒设置", icon: "bell" }
                    ]
                    delegate: AppButton {
                        required property var modelData
                        objectName: "holdingAction_" + modelData.key
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                        kind: "outlined"
                        iconName: modelData.icon
                        text: modelData.key === "dca" ? dialog.model.planButtonText : modelData.label
                        enabled: modelData.key !== "sell" || dialog.model.canSell
                        onClicked: {
                            switch (modelData.key) {
                            case "edit": dialog.model.editHolding(); break
                            case "buy": dialog.model.prepareTrade("buy"); break
                            case "sell": dialog.model.prepareTrade("sell"); break
                            case "history": dialog.model.showHistory(); break
                            case "dca": dialog.model.showPlan(); break
                            case "reminder": dialog.model.showReminders(); break
                            }
                        }
                    }
                }
            }

            // ---- Buy and sell.
            ColumnLayout {
                visible: dialog.model.view === "buy" || dialog.model.view === "sell"
                Layout.fillWidth: true
                spacing: 10
                PlatformSelector {
                    holdingModel: dialog.model
                    name: "tradePlatform"
                }
                SegmentedButton {
                    objectName: "tradeMode"
                    Layout.fillWidth: true
                    options: [{ value: "share", label: "按份额" }, { value: "amount", label: "按金额" }]
                    currentValue: dialog.model.tradeShareMode ? "share" : "amount"
                    onActivated: value => dialog.model.setTradeShareMode(value === "share")
                }
                HoldingField {
                    objectName: "tradeDate"
                    label: "交易日期"
                    numeric: false
                    tappable: true
                    text: dialog.model.tradeDate
                    onTapped: dialog.model.pickTradeDate()
                }
                HoldingField {
                    objectName: "tradePrice"
                    label: "成交净值"
                    text: dialog.model.tradePrice
                    onEdited: text => dialog.model.editTradePrice(text)
                }
                HoldingField {
                    objectName: "tradeShare"
                    visible: dialog.model.tradeShareMode
                    label: dialog.model.tradeShareLabel
                    text: dialog.model.tradeShare
                    onEdited: text => dialog.model.editTradeShare(text)
                }
                HoldingField {
                    objectName: "tradeAmount"
                    visible: !dialog.model.tradeShareMode
                    label: dialog.model.tradeAmountLabel
                    text: dialog.model.tradeAmount
                    onEdited: text => dialog.model.editTradeAmount(text)
                }
                HoldingField {
                    objectName: "tradeDerived"
                    label: dialog.model.tradeShareMode ? "交易金额" : "换算份额"
                    readOnly: true
                    text: dialog.model.tradeShareMode ? dialog.model.tradeAmount : dialog.model.tradeShare
                }
                HoldingField {
                    objectName: "tradeFee"
                    label: "手续费"
                    text: dialog.model.tradeFee
                    onEdited: text => dialog.model.editTradeFee(text)
                }
                HoldingField {
                    objectName: "tradeMemo"
                    label: "备注"
                    numeric: false
                    text: dialog.model.tradeMemo
                    onEdited: text => dialog.model.editTradeMemo(text)
                }
            }

            // ---- History.
            ColumnLayout {
                visible: dialog.model.view === "history"
                Layout.fillWidth: true
                spacing: 6
                PlainText {
                    objectName: "tradeHistoryEmpty"
                    Layout.alignment: Qt.AlignHCenter
                    Layout.topMargin: 24
                    Layout.bottomMargin: 24
                    visible: dialog.model.trades.count === 0
                    text: "暂无交易记录"
                    color: AppPalette.textSecondary
                }
                PlatformSelector {
                    holdingModel: dialog.model
                    name: "historyPlatform"
                    visible: dialog.model.trades.count > 0
                }
                Repeater {
                    model: dialog.model.trades
                    delegate: ColumnLayout {
                        id: tradeRow
                        required property string tradeId
                        required property bool sell
                        required property string title
                        required property string subtitle
                        required property int index
                        objectName: "tradeRow" + index
                        Layout.fillWidth: true
                        spacing: 6
                        RowLayout {
                            Layout.fillWidth: true
                            spacing: 10
                            AppIcon {
                                objectName: "tradeKind" + tradeRow.index
                                implicitWidth: 20
                                implicitHeight: 20
                                name: tradeRow.sell ? "minus" : "plus"
                                color: tradeRow.sell ? AppPalette.fall : AppPalette.rise
                            }
                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 2
                                PlainText { Layout.fillWidth: true; text: tradeRow.title; font.pixelSize: 14 }
                                PlainText {
                                    Layout.fillWidth: true
                                    text: tradeRow.subtitle
                                    color: AppPalette.textSecondary
                                    font.pixelSize: 12
                                    elide: Text.ElideRight
                                }
                            }
                            ToolButton {
                                objectName: "tradeDelete" + tradeRow.index
                                implicitWidth: 34
                                implicitHeight: 34
                                onClicked: dialog.model.deleteTrade(tradeRow.tradeId)
                                contentItem: AppIcon { name: "trash"; color: AppPalette.textSecondary }
                                ToolTip.visible: hovered
                                ToolTip.text: "删除交易记录"
                            }
                        }
                        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: AppPalette.border }
                    }
                }
                PlainText {
                    visible: dialog.model.trades.count > 0
                    Layout.fillWidth: true
                    text: "删除交易记录不会反向修改当前持仓。"
                    color: AppPalette.textMuted
                    font.pixelSize: 12
                    wrapMode: Text.Wrap
                }
            }

            // ---- Plan.
            ColumnLayout {
                visible: dialog.model.view === "dca"
                Layout.fillWidth: true
                spacing: 10
                PlatformSelector {
                    holdingModel: dialog.model
                    name: "dcaPlatform"
                }
                SwitchRow {
                    objectName: "dcaEnabled"
                    Layout.fillWidth: true
                    title: "计划状态"
                    subtitle: dialog.model.dcaEnabled ? "开启" : "暂停"
                    checked: dialog.model.dcaEnabled
                    onToggled: checked => dialog.model.dcaEnabled = checked
                }
                HoldingField {
                    objectName: "dcaAmount"
                    label: "每次总扣款金额"
                    text: dialog.model.dcaAmount
                    onEdited: text => dialog.model.dcaAmount = text
                }
                HoldingField {
                    objectName: "dcaFeeRate"
                    label: "申购费率（%）"
                    text: dialog.model.dcaFeeRate
                    onEdited: text => dialog.model.dcaFeeRate = text
                }
                PlainText { text: "定投周期"; color: AppPalette.textMuted; font.pixelSize: 13 }
                ComboBox {
                    objectName: "dcaCycle"
                    Layout.fillWidth: true
                    textRole: "label"
                    valueRole: "value"
                    model: [{ value: "daily", label: "每日交易日" }, { value: "weekly", label: "每周" },
                            { value: "biweekly", label: "每两周" }, { value: "monthly", label: "每月" }]
                    currentIndex: indexOfValue(dialog.model.dcaCycle)
                    onActivated: dialog.model.dcaCycle = currentValue
                }
                HoldingField {
                    objectName: "dcaStartDate"
                    label: "首次计划日期"
                    numeric: false
                    tappable: true
                    text: dialog.model.dcaStartDate
                    onTapped: dialog.model.pickPlanDate()
                }
                PlainText {
                    visible: dialog.model.dcaCycle === "weekly"
                    text: "每周执行日"; color: AppPalette.textMuted; font.pixelSize: 13
                }
                ComboBox {
                    objectName: "dcaWeeklyDay"
                    visible: dialog.model.dcaCycle === "weekly"
                    Layout.fillWidth: true
                    textRole: "label"
                    valueRole: "value"
                    model: [{ value: 1, label: "星期一" }, { value: 2, label: "星期二" }, { value: 3, label: "星期三" },
                            { value: 4, label: "星期四" }, { value: 5, label: "星期五" }]
                    currentIndex: indexOfValue(dialog.model.dcaWeeklyDay)
                    onActivated: dialog.model.dcaWeeklyDay = currentValue
                }
                PlainText {
                    visible: dialog.model.dcaCycle === "monthly"
                    text: "每月执行日（1-28）"; color: AppPalette.textMuted; font.pixelSize: 13
                }
                ComboBox {
                    objectName: "dcaMonthlyDay"
                    visible: dialog.model.dcaCycle === "monthly"
                    Layout.fillWidth: true
                    model: 28
                    displayText: dialog.model.dcaMonthlyDay + " 日"
                    delegate: ItemDelegate {
                        required property int index
                        width: ListView.view ? ListView.view.width : 100
                        text: (index + 1) + " 日"
                    }
                    currentIndex: dialog.model.dcaMonthlyDay - 1
                    onActivated: index => dialog.model.dcaMonthlyDay = index + 1
                }
                PlainText {
                    Layout.fillWidth: true
                    text: "计划日休市时等待下一条真实净值；未公布真实净值前不会使用盘中估值成交。"
                    color: AppPalette.textMuted
                    font.pixelSize: 12
                    wrapMode: Text.Wrap
                }
                AppButton {
                    objectName: "dcaDelete"
                    visible: dialog.model.hasPlan
                    kind: "text"
                    danger: true
                    iconName: "trash"
                    text: "删除计划"
                    enabled: !dialog.model.saving
                    onClicked: dialog.model.deletePlan()
                }
            }

            // ---- Reminders.
            ColumnLayout {
                visible: dialog.model.view === "reminder"
                Layout.fillWidth: true
                spacing: 10
                HoldingField {
                    objectName: "changeReminder"
                    label: "涨跌幅绝对值阈值（%）"
                    text: dialog.model.changeReminder
                    onEdited: text => dialog.model.changeReminder = text
                }
                HoldingField {
                    objectName: "navReminder"
                    label: "净值提醒"
                    text: dialog.model.navReminder
                    onEdited: text => dialog.model.navReminder = text
                }
                PlainText {
                    Layout.fillWidth: true
                    text: "到达设定时间后，涨跌幅绝对值达到范围，或净值跨过目标时由服务端通过飞书发送提醒。留空即可关闭对应提醒。"
                    color: AppPalette.textMuted
                    font.pixelSize: 12
                    wrapMode: Text.Wrap
                }
            }

            PlainText {
                objectName: "holdingDialogError"
                Layout.fillWidth: true
                visible: text.length > 0
                text: dialog.model.errorText
                color: AppPalette.error
                font.pixelSize: 13
                wrapMode: Text.Wrap
            }
        }
    }

    RowLayout {
        Layout.alignment: Qt.AlignRight
        visible: dialog.model.view !== "actions"
        spacing: 8
        AppButton {
            objectName: "holdingDialogBack"
            kind: "text"
            text: "返回"
            enabled: !dialog.model.saving
            onClicked: dialog.model.showActions()
        }
        AppButton {
            objectName: "holdingDialogSave"
            visible: dialog.model.view !== "history"
            kind: "filled"
            enabled: !dialog.model.saving
            text: dialog.model.saving ? "保存中..." : dialog.model.view === "dca" ? "保存计划"
                  : dialog.model.view === "reminder" ? "保存提醒" : "保存"
            onClicked: {
                if (dialog.model.view === "dca")
                    dialog.model.savePlan()
                else if (dialog.model.view === "reminder")
                    dialog.model.saveReminders()
                else
                    dialog.model.saveTrade()
            }
        }
    }
}
