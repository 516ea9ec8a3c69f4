import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Varnelo

// Equal segments in one rounded strip; the current one is filled and bold. `options` holds maps
// with "value" and "label"; a tap emits `activated(value)` (the owner sets `currentValue`).
Rectangle {
    id: strip
    property var options: []
    property var currentValue
    signal activated(var value)

    implicitHeight: 38
    implicitWidth: Math.max(120, row.implicitWidth + 8)
    radius: 10
    color: AppPalette.surfaceMuted
    border.color: AppPalette.border
    border.width: 1

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: 3
        spacing: 3
        Repeater {
            model: strip.options
            delegate: AbstractButton {
                id: segment
                required property var modelData
                required property int index
                readonly property bool selected: modelData.value === strip.currentValue
                objectName: "segment" + index
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.preferredWidth: 1
                implicitWidth: label.implicitWidth + 20
                hoverEnabled: true
                focusPolicy: Qt.StrongFocus
                onClicked: strip.activated(modelData.value)
                background: Rectangle {
                    radius: 8
                    color: segment.selected ? AppPalette.surface
                         : segment.hovered ? AppPalette.surfaceAlt : "transparent"
                    border.width: segment.selected || segment.visualFocus ? 1 : 0
                    border.color: segment.visualFocus ? AppPalette.primary : AppPalette.border
                    Behavior on color { ColorAnimation { duration: 200 } }
                }
                contentItem: Text {
                    id: label
                    text: segment.modelData.label
                    textFormat: Text.PlainText
                    font.pixelSize: 13
                    font.weight: segment.selected ? Font.Bold : Font.Medium
                    color: segment.selected ? AppPalette.primary : AppPalette.textSecondary
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    elide: Text.ElideRight
                }
            }
        }
    }
}
