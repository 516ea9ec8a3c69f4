import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Varnelo

// Where to add a fund found by the search: "全部" or one of the groups. A row accepts the sheet with
// its index in `options`; the close button and a tap outside close it without a choice.
BottomSheet {
    id: sheet
    property string fundName
    property string fundCode
    property var options: []

    objectName: "fundAddScopeSheet"

    RowLayout {
        Layout.fillWidth: true
        Layout.leftMargin: 20
        Layout.rightMargin: 12
        Layout.bottomMargin: 8
        spacing: 10
        AppIcon {
            Layout.preferredWidth: 22
            Layout.preferredHeight: 22
            name: "plus"
            color: AppPalette.primary
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            PlainText {
                Layout.fillWidth: true
                text: "添加到"
                font.pixelSize: 16
                font.weight: Font.Bold
            }
            PlainText {
                objectName: "fundAddScopeFund"
                Layout.fillWidth: true
                text: sheet.fundName + " " + sheet.fundCode
                color: AppPalette.textSecondary
                font.pixelSize: 12
                maximumLineCount: 1
                elide: Text.ElideRight
            }
        }
        HeaderIconButton {
            objectName: "fundAddScopeClose"
            iconName: "close"
            ToolTip.visible: hovered
            ToolTip.text: "关闭"
            onClicked: sheet.dismiss()
        }
    }

    Repeater {
        model: sheet.options
        delegate: FundAddScopeOption {
            required property var modelData
            required property int index
            objectName: "fundAddScopeOption" + index
            Layout.topMargin: index === 1 ? 8 : 0
            title: modelData.title
            subtitle: modelData.subtitle
            iconName: modelData.isGroup ? "folder" : "layers"
            selected: modelData.selected
            onClicked: sheet.accept(index)
        }
    }
}
