import QtQuick
import QtQuick.Layouts
import Varnelo

// Asks before a manual sync replaces one side's business data by the other's.
DialogFrame {
    id: dialog
    property string direction: "remoteToLocal"
    readonly property bool pull: direction === "remoteToLocal"

    objectName: "syncConfirmDialog"
    preferredWidth: 420
    value: true
    title: pull ? "确认远端更新本地" : "确认本地更新远端"
    confirmText: pull ? "更新本地" : "更新远端"

    component ConfirmRow: RowLayout {
        property string label
        property string value
        Layout.fillWidth: true
        spacing: 8
        PlainText { Layout.preferredWidth: 68; text: parent.label; font.weight: Font.Bold }
        PlainText { Layout.fillWidth: true; text: parent.value; wrapMode: Text.Wrap; elide: Text.ElideNone }
    }

    ConfirmRow { label: "数据来源"; value: dialog.pull ? "当前账号的远端业务数据" : "本机当前账号的业务数据" }
    ConfirmRow { label: "更新目标"; value: dialog.pull ? "本机业务数据" : "当前账号的远端业务数据" }
    PlainText { text: "更新范围"; font.weight: Font.Bold }
    PlainText {
        Layout.fillWidth: true
        text: "基金、分组、标签、持仓、交易记录、定投、备注和提醒设置。"
        wrapMode: Text.Wrap
        elide: Text.ElideNone
    }
    PlainText { text: "不会更新"; font.weight: Font.Bold }
    PlainText {
        Layout.fillWidth: true
        text: "行情、历史净值、估值走势、排行等可重新获取的缓存数据。"
        wrapMode: Text.Wrap
        elide: Text.ElideNone
    }
    PlainText {
        objectName: "syncConfirmWarning"
        Layout.fillWidth: true
        text: dialog.pull ? "本机尚未上传的业务修改会被远端版本替换。" : "远端现有业务数据会被本机版本替换。"
        color: AppPalette.error
        font.weight: Font.DemiBold
        wrapMode: Text.Wrap
        elide: Text.ElideNone
    }
}
