import QtQuick
import QtQuick.Layouts
import Varnelo

// A full-width message line of the sign-in forms: red on light red, or in the accent colours.
Rectangle {
    id: box
    property string text
    property bool error: true

    Layout.fillWidth: true
    visible: text.length > 0
    implicitHeight: label.implicitHeight + 16
    radius: 8
    color: error ? AppPalette.errorSoft : AppPalette.accentSoft

    PlainText {
        id: label
        objectName: box.objectName.length > 0 ? box.objectName + "Text" : ""
        anchors.fill: parent
        anchors.margins: 8
        text: box.text
        font.pixelSize: 12
        color: box.error ? AppPalette.error : AppPalette.accentStrong
        wrapMode: Text.Wrap
        elide: Text.ElideNone
    }
}
