import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Varnelo

// The holding editor's card, shared by the route page and the dialog. Everything it shows comes
// from `model`; it only lays out and binds.
ColumnLayout {
    id: form
    required property HoldingEditModel model
    // Closing is the owner's: the page pops, the dialog closes.
    signal closeClicked()

    spacing: 12

    BusyIndicator {
        objectName: "holdingEditLoading"
        Layout.alignment: Qt.AlignHCenter
        visible: form.model.viewState === HoldingEditModel.Loading
        running: visible
    }

    // Nobody signed in: no holding can be read or saved until someone is.
    ColumnLayout {
        objectName: "holdingEditSignedOut"
        Layout.fillWidth: true
        Layout.topMargin: 8
        Layout.bottomMargin: 8
        visible: form.model.viewState === HoldingEditModel.SignedOut
        spacing: 10

        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: 56
            implicitHeight: 56
            radius: 28
            color: AppPalette.accentSoft
            AppIcon {
                anchors.centerIn: parent
                width: 26
                height: 26
                name: "lock"
                color: AppPalette.brandAccent
            }
        }
        PlainText {
            objectName: "holdingEditSignedOutText"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: "请先登录后再新增或修改数据"
            font.pixelSize: 16
            font.weight: Font.DemiBold
            wrapMode: Text.Wrap
            elide: Text.ElideNone
        }
        PlainText {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: "登录后即可设置持仓，并与云端同步"
            color: AppPalette.textMuted
            font.pixelSize: 13
            wrapMode: Text.Wrap
            elide: Text.ElideNone
        }
        AppButton {
            objectName: "holdingEditSignInButton"
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 4
            kind: "filled"
            iconName: "sign-in"
            text: "前往登录"
            onClicked: form.model.openSignIn()
        }
    }

    PlainText {
        objectName: "holdingEditMissing"
        Layout.alignment: Qt.AlignHCenter
        visible: form.model.viewState === HoldingEditModel.Missing
        text: "未找到该基金"
        color: AppPalette.textSecondary
    }

    ColumnLayout {
        objectName: "holdingEditCard"
        Layout.fillWidth: true
        visible: form.model.viewState === HoldingEditModel.Ready
        spacing: 12

        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            AppIcon {
                Layout.preferredWidth: 20
                Layout.preferredHeight: 20
                name: "gear"
                color: AppPalette.brandAccent
            }
            PlainText {
                Layout.fillWidth: true
                text: "设置持仓"
                font.pixelSize: 17
                font.weight: Font.Bold
            }
            ToolButton {
                objectName: "holdingEditCloseButton"
                implicitWidth: 34
                implicitHeight: 34
                onClicked: form.closeClicked()
                contentItem: AppIcon { name: "close"; color: AppPalette.textSecondary }
            }
        }

        PlainText {
            objectName: "holdingEditFundName"
            Layout.fillWidth: true
            text: form.model.fundName
            font.pixelSize: 16
            font.weight: Font.Medium
            elide: Text.ElideRight
            maximumLineCount: 1
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            PlainText {
                text: "#" + form.model.fundCode
                color: AppPalette.textSecondary
                font.pixelSize: 13
            }
            Rectangle {
                radius: 10
                color: AppPalette.accentSoft
                implicitWidth: navPill.implicitWidth + 16
                implicitHeight: navPill.implicitHeight + 6
                PlainText {
                    id: navPill
                    objectName: "holdingEditNav"
                    anchors.centerIn: parent
                    text: form.model.navText
                    color: AppPalette.brandAccent
                    font.pixelSize: 12
                }
            }
            Item { Layout.fillWidth: true }
        }

        Row {
            Text { text: "持仓平台"; textFormat: Text.PlainText; color: AppPalette.textMuted; font.pixelSize: 13 }
            Text { text: " *"; textFormat: Text.PlainText; color: AppPalette.rise; font.pixelSize: 13 }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            Repeater {
                model: [{ value: "tiantian", label: "天天基金" }, { value: "alipay", label: "支付宝" }]
                delegate: AbstractButton {
                    id: platformButton
                    required property var modelData
                    readonly property bool selected: form.model.platform === modelData.value
                    objectName: "holdingPlatform_" + modelData.value
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    implicitHeight: 38
                    onClicked: form.model.selectPlatform(modelData.value)
                    background: Rectangle {
                        radius: 8
                        color: platformButton.selected ? AppPalette.accentSoft : AppPalette.inputFill
                        border.width: 1
                        border.color: platformButton.selected ? AppPalette.brandAccent : AppPalette.border
                    }
                    contentItem: Text {
                        text: platformButton.modelData.label
                        textFormat: Text.PlainText
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                        font.pixelSize: 14
                        color: platformButton.selected ? AppPalette.brandAccent : AppPalette.textPrimary
                    }
                }
            }
        }

        SegmentedButton {
            objectName: "holdingEditMode"
            Layout.fillWidth: true
            options: [{ value: "amount", label: "按金额" }, { value: "share", label: "按份额" }]
            currentValue: form.model.shareMode ? "share" : "amount"
            onActivated: value => form.model.setShareMode(value === "share")
        }

        HoldingField {
            objectName: "holdingAmount"
            visible: !form.model.shareMode
            label: "持有金额"
            required: true
            placeholder: "请输入持有总金额"
            text: form.model.amountText
            onEdited: text => form.model.editAmount(text)
        }
        HoldingField {
            objectName: "holdingProfit"
            visible: !form.model.shareMode
            label: "持有收益"
            placeholder: "请输入持有总收益，可为负"
            text: form.model.profitText
            onEdited: text => form.model.editProfit(text)
        }
        HoldingField {
            objectName: "holdingShare"
            visible: form.model.shareMode
            label: "持有份额"
            required: true
            placeholder: "请输入持有份额"
            text: form.model.shareText
            onEdited: text => form.model.editShare(text)
        }
        HoldingField {
            objectName: "holdingCost"
            visible: form.model.shareMode
            label: "持仓成本价"
            required: true
            placeholder: "请输入持仓成本价，可为负"
            text: form.model.costText
            onEdited: text => form.model.editCost(text)
        }

        RowLayout {
            Layout.fillWidth: true
            Text {
                Layout.fillWidth: true
                text: form.model.daysMode ? "持有天数" : "首次买入日期"
                textFormat: Text.PlainText
                color: AppPalette.textMuted
                font.pixelSize: 13
            }
            AppButton {
                objectName: "holdingDateModeButton"
                kind: "text"
                iconName: "swap"
                text: form.model.daysMode ? "按日期" : "按天数"
                onClicked: form.model.toggleDateMode()
            }
        }
        HoldingField {
            objectName: "holdingDate"
            visible: !form.model.daysMode
            tappable: true
            numeric: false
            placeholder: "选择日期"
            text: form.model.dateText
            onTapped: form.model.pickDate()
        }
        HoldingField {
            objectName: "holdingDays"
            visible: form.model.daysMode
            placeholder: "请输入持有天数"
            text: form.model.daysText
            onEdited: text => form.model.editDays(text)
        }

        PlainText {
            objectName: "holdingEditHint"
            Layout.fillWidth: true
            visible: text.length > 0
            text: form.model.hint
            color: AppPalette.textSecondary
            font.pixelSize: 12
            wrapMode: Text.Wrap
        }
        PlainText {
            objectName: "holdingEditError"
            Layout.fillWidth: true
            visible: text.length > 0
            text: form.model.errorText
            color: AppPalette.error
            font.pixelSize: 13
            wrapMode: Text.Wrap
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            AppButton {
                objectName: "holdingEditCancel"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                kind: "outlined"
                text: "取消"
                enabled: !form.model.saving
                onClicked: form.closeClicked()
            }
            AppButton {
                objectName: "holdingEditSave"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                kind: "filled"
                text: form.model.saving ? "保存中..." : "保存"
                enabled: form.model.canSave
                onClicked: form.model.save()
            }
        }
    }
}
