import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Varnelo

// The UI port's "choice": a sheet listing options ({value, label}); a tap accepts its value.
BottomSheet {
    id: sheet
    property var options: []
    property var current
    objectName: "choiceSheet"

    Repeater {
        model: sheet.options
        delegate: ItemDelegate {
            required property var modelData
            required property int index
            objectName: "choiceOption" + index
            Layout.fillWidth: true
            implicitHeight: 48
            leftPadding: 20
            rightPadding: 20
            highlighted: modelData.value === sheet.current
            background: Rectangle {
                color: parent.highlighted ? AppPalette.selectedBackground
                     : parent.hovered ? AppPalette.surfaceAlt : "transparent"
            }
            contentItem: RowLayout {
                spacing: 8
                PlainText {
                    Layout.fillWidth: true
                    text: modelData.label
                    font.weight: highlighted ? Font.Bold : Font.Normal
                }
                AppIcon {
                    visible: highlighted
                    name: "check"
                    color: AppPalette.primary
                    implicitWidth: 18
                    implicitHeight: 18
                }
            }
            onClicked: sheet.accept(modelData.value)
        }
    }
}
