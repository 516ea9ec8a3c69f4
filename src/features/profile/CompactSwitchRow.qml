import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Varnelo

// A dense settings line with a small switch. The switch always shows `checked` (the model's
// value): a click asks through `toggled(wanted)` and snaps back until the model takes the change.
Item {
    id: row
    property string title
    property string subtitle
    property bool checked: false
    property bool active: true
    signal toggled(bool wanted)

    function _ask() {
        if (row.active)
            row.toggled(!row.checked)
    }

    implicitHeight: Math.max(44, texts.implicitHeight + 10)
    implicitWidth: 320
    opacity: active ? 1.0 : 0.55

    MouseArea {
        anchors.fill: parent
        enabled: row.active
        onClicked: row._ask()
    }

    RowLayout {
        anchors.fill: parent
        spacing: 8
        ColumnLayout {
            id: texts
            Layout.fillWidth: true
            spacing: 1
            PlainText { Layout.fillWidth: true; text: row.title; font.pixelSize: 14 }
            // A narrow page wraps the subtitle rather than cutting it.
            PlainText {
                Layout.fillWidth: true
                visible: row.subtitle.length > 0
                text: row.subtitle
                font.pixelSize: 12
                color: AppPalette.textSecondary
                wrapMode: Text.Wrap
                elide: Text.ElideNone
            }
        }
        Switch {
            id: control
            objectName: row.objectName + "Switch"
            scale: 0.76
            enabled: row.active
            checked: row.checked
            Material.accent: AppPalette.primary
            onToggled: {
                // Qt broke the binding on the click: put it back, the model decides.
                const wanted = control.checked
                control.checked = Qt.binding(function() { return row.checked })
                row.toggled(wanted)
            }
        }
    }
}
