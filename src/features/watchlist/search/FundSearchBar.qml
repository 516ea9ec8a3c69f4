import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Varnelo

// The search bar of a watch-list page: the field (search icon, clear button while it holds text)
// and the camera button of the screenshot import.
RowLayout {
    id: bar
    required property FundSearchModel searchModel

    function focusField() {
        field.forceActiveFocus()
    }

    spacing: 8

    Rectangle {
        Layout.fillWidth: true
        Layout.preferredHeight: 40
        radius: 12
        color: AppPalette.inputFill

        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 12
            anchors.rightMargin: 4
            spacing: 6
            AppIcon {
                Layout.preferredWidth: 18
                Layout.preferredHeight: 18
                name: "search"
                color: AppPalette.textSecondary
            }
            TextField {
                id: field
                objectName: "fundSearchField"
                Layout.fillWidth: true
                background: null
                placeholderText: "搜索基金名称或代码..."
                placeholderTextColor: AppPalette.textHint
                color: AppPalette.textPrimary
                selectByMouse: true
                inputMethodHints: Qt.ImhNoPredictiveText
                text: bar.searchModel.text
                onTextEdited: bar.searchModel.text = text
            }
            ToolButton {
                objectName: "fundSearchClearButton"
                visible: bar.searchModel.active
                Layout.preferredWidth: 32
                Layout.preferredHeight: 32
                ToolTip.visible: hovered
                ToolTip.text: "清空搜索"
                onClicked: bar.searchModel.clear()
                contentItem: AppIcon {
                    name: "close"
                    color: AppPalette.textSecondary
                }
            }
        }
    }

    HeaderIconButton {
        objectName: "fundSearchCameraButton"
        iconName: "camera"
        ToolTip.visible: hovered
        ToolTip.text: "截图导入"
        onClicked: bar.searchModel.startScanImport()
    }
}
