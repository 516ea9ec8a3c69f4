import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Varnelo

// The UI port's "datePicker": month pages within firstDate..lastDate (days outside it cannot be
// picked), weeks from Monday, today ringed. The accepted value is the picked date as YYYY-MM-DD.
DialogFrame {
    id: dialog

    property string firstDate
    property string lastDate
    property string initialDate
    // The China date of the app's clock, handed in by the request.
    property string today

    objectName: "datePickerDialog"
    title: "选择日期"
    preferredWidth: 360
    value: picker.selectedDate
    canSubmit: picker.selectedDate.length > 0

    DatePickerModel {
        id: picker
        firstDate: dialog.firstDate
        lastDate: dialog.lastDate
    }
    // The host sets the request's arguments before it opens the dialog.
    onAboutToShow: picker.start(dialog.initialDate, dialog.today)

    RowLayout {
        Layout.fillWidth: true
        HeaderIconButton {
            objectName: "datePickerPrevious"
            iconName: "chevron-left"
            enabled: picker.canShowPrevious
            opacity: enabled ? 1 : 0.35
            onClicked: picker.showPreviousMonth()
        }
        PlainText {
            objectName: "datePickerTitle"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: picker.title
            font.pixelSize: 15
            font.weight: Font.DemiBold
        }
        HeaderIconButton {
            objectName: "datePickerNext"
            iconName: "chevron-right"
            enabled: picker.canShowNext
            opacity: enabled ? 1 : 0.35
            onClicked: picker.showNextMonth()
        }
    }

    GridLayout {
        Layout.fillWidth: true
        columns: 7
        rowSpacing: 2
        columnSpacing: 2

        Repeater {
            model: ["一", "二", "三", "四", "五", "六", "日"]
            PlainText {
                required property string modelData
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                horizontalAlignment: Text.AlignHCenter
                text: modelData
                color: AppPalette.textMuted
                font.pixelSize: 12
            }
        }
        // Blank cells before the first of the month keep their place in the grid (an invisible
        // item would drop out of the layout and shift the days).
        Repeater {
            model: picker.cells
            AbstractButton {
                id: cell
                required property var modelData
                readonly property bool blank: modelData.date.length === 0
                objectName: blank ? "" : "datePickerDay_" + modelData.date
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                implicitHeight: 36
                enabled: !blank && modelData.enabled
                hoverEnabled: true
                onClicked: picker.select(modelData.date)
                onDoubleClicked: dialog.submit()
                contentItem: Text {
                    text: cell.modelData.day
                    textFormat: Text.PlainText
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    font.pixelSize: 14
                    font.weight: cell.modelData.today ? Font.Bold : Font.Normal
                    color: cell.modelData.selected ? "#FFFFFF"
                         : cell.enabled ? AppPalette.textPrimary : AppPalette.textHint
                    opacity: cell.enabled || cell.modelData.selected ? 1 : 0.5
                }
                background: Rectangle {
                    visible: !cell.blank
                    radius: 18
                    color: cell.modelData.selected ? AppPalette.brandAccent
                         : cell.hovered && cell.enabled ? AppPalette.selectionFill : "transparent"
                    border.width: cell.modelData.today && !cell.modelData.selected ? 1 : 0
                    border.color: AppPalette.brandAccent
                }
            }
        }
    }
}
