import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Varnelo

// A settings line: title and optional subtitle on the left, a switch on the right. The owner keeps
// `checked` and gets `toggled(checked)` when the user flips it.
Item {
    id: row
    property string title
    property string subtitle
    property bool checked: false
    property bool enabled: true
    signal toggled(bool checked)

    implicitHeight: Math.max(52, texts.implicitHeight + 16)
    implicitWidth: 320

    RowLayout {
        anchors.fill: parent
        spacing: 12
        ColumnLayout {
            id: texts
            Layout.fillWidth: true
            spacing: 2
            PlainText {
                Layout.fillWidth: true
                text: row.title
                font.pixelSize: 14
                font.weight: Font.Medium
            }
            PlainText {
                Layout.fillWidth: true
                visible: row.subtitle.trim().length > 0
                text: row.subtitle
                font.pixelSize: 12
                color: AppPalette.textSecondary
            }
        }
        Switch {
            objectName: row.objectName.length > 0 ? row.objectName + "Switch" : "switchRowSwitch"
            enabled: row.enabled
            checked: row.checked
            Material.accent: AppPalette.primary
            onToggled: row.toggled(checked)
        }
    }
}
