import QtQuick
import QtQuick.Layouts
import Varnelo

// A one-message box: "info" (brand tint), "success" (fall green), "warning" (gold) or "error"
// (red). The text is plain.
Rectangle {
    id: box
    property string text
    property string tone: "info"

    readonly property color toneColor: tone === "error" ? AppPalette.error
                                     : tone === "success" ? AppPalette.fall
                                     : tone === "warning" ? AppPalette.warning
                                     : AppPalette.primary

    implicitHeight: Math.max(36, message.implicitHeight + 16)
    implicitWidth: 320
    radius: 8
    color: tone === "error" ? AppPalette.errorSoft
         : tone === "info" ? AppPalette.primarySoft
         : Qt.rgba(toneColor.r, toneColor.g, toneColor.b, 0.12)
    border.width: 1
    border.color: Qt.rgba(toneColor.r, toneColor.g, toneColor.b, 0.35)

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 10
        anchors.rightMargin: 10
        spacing: 8
        AppIcon {
            implicitWidth: 16
            implicitHeight: 16
            name: box.tone === "success" ? "check" : box.tone === "info" ? "info" : "alert"
            color: box.toneColor
        }
        PlainText {
            id: message
            objectName: "statusRowText"
            Layout.fillWidth: true
            text: box.text
            font.pixelSize: 13
            color: box.tone === "warning" ? AppPalette.textPrimary : box.toneColor
            wrapMode: Text.Wrap
            elide: Text.ElideNone
        }
    }
}
