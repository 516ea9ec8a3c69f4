import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Varnelo

// Where the recognised funds go: the preview of what was read, the two holding platforms, "全部"
// and the groups. The options, texts and the first choice come from C++ (batchImportSheetArguments);
// 完成 accepts with the chosen option, 关闭 and a tap outside close without one.
BottomSheet {
    id: sheet
    property string subtitle
    property var options: []
    property var previews: []
    property string selectedKey
    property bool showWarning: false

    objectName: "scanImportSheet"

    function _selectedOption() {
        for (let i = 0; i < options.length; ++i) {
            if (options[i].key === selectedKey)
                return options[i]
        }
        return undefined
    }

    RowLayout {
        Layout.fillWidth: true
        Layout.leftMargin: 20
        Layout.rightMargin: 8
        Layout.bottomMargin: 8
        spacing: 10
        AppIcon {
            Layout.preferredWidth: 22
            Layout.preferredHeight: 22
            name: "upload"
            color: AppPalette.primary
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            PlainText {
                objectName: "scanImportTitle"
                Layout.fillWidth: true
                text: "导入到"
                font.pixelSize: 16
                font.weight: Font.Bold
            }
            PlainText {
                objectName: "scanImportSubtitle"
                Layout.fillWidth: true
                text: sheet.subtitle
                color: AppPalette.textSecondary
                font.pixelSize: 12
            }
        }
        ToolButton {
            objectName: "scanImportCloseButton"
            ToolTip.visible: hovered
            ToolTip.text: "关闭"
            contentItem: AppIcon { name: "close"; color: AppPalette.textSecondary }
            onClicked: sheet.dismiss()
        }
    }

    // The preview card.
    Rectangle {
        objectName: "scanImportPreviewCard"
        visible: sheet.previews.length > 0
        Layout.fillWidth: true
        Layout.leftMargin: 16
        Layout.rightMargin: 16
        Layout.bottomMargin: 8
        implicitHeight: visible ? previewColumn.implicitHeight + 20 : 0
        radius: 12
        color: AppPalette.subtleFill

        ColumnLayout {
            id: previewColumn
            anchors.fill: parent
            anchors.margins: 10
            spacing: 6
            PlainText {
                text: "识别结果"
                font.pixelSize: 13
                font.weight: Font.DemiBold
            }
            ListView {
                objectName: "scanImportPreviewList"
                Layout.fillWidth: true
                Layout.preferredHeight: Math.min(contentHeight, 4 * 62)
                clip: true
                interactive: contentHeight > height
                model: sheet.previews
                ScrollBar.vertical: ScrollBar {}
                delegate: ColumnLayout {
                    id: line
                    required property var modelData
                    required property int index
                    width: ListView.view.width
                    spacing: 2
                    Rectangle {
                        Layout.fillWidth: true
                        visible: line.index > 0
                        implicitHeight: 1
                        color: AppPalette.border
                    }
                    RowLayout {
                        objectName: "scanImportPreviewLine" + line.index
                        Layout.fillWidth: true
                        spacing: 8
                        Rectangle {
                            Layout.preferredWidth: 20
                            Layout.preferredHeight: 20
                            radius: 10
                            color: AppPalette.accentSoft
                            PlainText {
                                anchors.centerIn: parent
                                text: String(line.modelData.position)
                                font.pixelSize: 11
                                color: AppPalette.brandAccent
                            }
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 0
                            PlainText {
                                Layout.fillWidth: true
                                text: line.modelData.title
                                font.weight: Font.Bold
                                maximumLineCount: 1
                                elide: Text.ElideRight
                            }
                            PlainText {
                                Layout.fillWidth: true
                                text: line.modelData.code
                                color: AppPalette.textMuted
                                font.pixelSize: 11
                            }
                        }
                        ColumnLayout {
                            spacing: 0
                            PlainText {
                                Layout.alignment: Qt.AlignRight
                                text: line.modelData.amountLine
                                font.pixelSize: 12
                            }
                            PlainText {
                                objectName: "scanImportGains" + line.index
                                Layout.alignment: Qt.AlignRight
                                text: line.modelData.gainsLine
                                font.pixelSize: 12
                                color: line.modelData.gainsTone === "rise" ? AppPalette.rise
                                     : line.modelData.gainsTone === "fall" ? AppPalette.fall
                                     : AppPalette.textMuted
                            }
                        }
                    }
                    PlainText {
                        Layout.fillWidth: true
                        visible: line.modelData.statusLine.length > 0
                        text: line.modelData.statusLine
                        color: AppPalette.highlight
                        font.pixelSize: 11
                    }
                }
            }
        }
    }

    Repeater {
        model: sheet.options

        delegate: ColumnLayout {
            id: option
            required property var modelData
            required property int index
            Layout.fillWidth: true
            spacing: 0

            // The red warning sits between the holding platforms and "全部".
            PlainText {
                objectName: "scanImportWarning"
                visible: sheet.showWarning && option.modelData.key === "all"
                Layout.leftMargin: 20
                Layout.topMargin: 4
                Layout.bottomMargin: 4
                text: "普通分组不会保存持仓金额和收益"
                color: AppPalette.rise
                font.pixelSize: 12
            }
            Item {
                visible: option.modelData.gapBefore
                implicitHeight: 8
            }
            FundAddScopeOption {
                objectName: "scanImportOption_" + option.modelData.key
                choiceMode: true
                selected: sheet.selectedKey === option.modelData.key
                title: option.modelData.title
                subtitle: option.modelData.subtitle
                iconName: option.modelData.icon
                onClicked: sheet.selectedKey = option.modelData.key
            }
        }
    }

    // Under the list, always in view however long the list of groups.
    actions: AppButton {
        objectName: "scanImportDoneButton"
        Layout.fillWidth: true
        Layout.leftMargin: 16
        Layout.rightMargin: 16
        Layout.topMargin: 12
        kind: "filled"
        text: "完成"
        onClicked: sheet.accept(sheet._selectedOption())
    }
}
