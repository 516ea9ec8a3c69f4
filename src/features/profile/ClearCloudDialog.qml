import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Varnelo

// The push of an empty machine: it would mark the cloud's core data cleared, so it needs a tick.
DialogFrame {
    id: dialog
    objectName: "clearCloudDialog"
    title: "高风险操作：清空云端核心数据"
    confirmText: "确认清空云端"
    danger: true
    value: true
    canSubmit: tick.checked

    PlainText {
        Layout.fillWidth: true
        text: "检测到本机没有基金、分组、持仓、标签、交易或定投等核心业务数据。继续后会把当前账号的云端核心业务数据标记为已清空。"
        wrapMode: Text.Wrap
        elide: Text.ElideNone
    }
    CheckBox {
        id: tick
        objectName: "clearCloudCheck"
        Layout.fillWidth: true
        checked: false
        text: "我确认本机为空是有意操作，并同意清空云端核心业务数据"
    }
}
