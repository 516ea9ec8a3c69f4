import QtQuick
import Varnelo

// The floating card of a compare chart's active point: its date, then a coloured dot and the value
// (both ready texts from the chart).
Item {
    id: tip

    property string title
    property color dotColor
    property string value

    implicitHeight: box.implicitHeight

    SoftShadow {
        anchors.fill: box
        anchors.margins: -reach
        radius: box.radius
        blur: 10
        offsetY: 3
        color: Qt.rgba(AppPalette.brandAccent.r, AppPalette.brandAccent.g, AppPalette.brandAccent.b, 0.08)
    }

    Rectangle {
        id: box

        width: tip.width
        implicitHeight: content.implicitHeight + 20
        radius: 8
        color: AppPalette.surface
        border.color: AppPalette.border
        border.width: 1

        Column {
            id: content

            x: 10
            y: 10
            width: box.width - 20
            spacing: 6

            PlainText {
                objectName: tip.objectName + "Date"
                width: content.width
                text: tip.title
                color: AppPalette.textMuted
                font.pixelSize: 11
            }
            Item {
                width: content.width
                height: valueText.implicitHeight

                Rectangle {
                    anchors.verticalCenter: parent.verticalCenter
                    width: 10
                    height: 10
                    radius: 5
                    color: tip.dotColor
                }
                PlainText {
                    id: valueText

                    objectName: tip.objectName + "Value"
                    anchors.right: parent.right
                    text: tip.value
                    color: AppPalette.textPrimary
                    font.pixelSize: 13
                    font.weight: Font.DemiBold
                }
            }
        }
    }
}
