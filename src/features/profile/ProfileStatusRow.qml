import QtQuick
import QtQuick.Layouts
import Varnelo

// A label in a 96-pixel column and its value.
RowLayout {
    id: row
    property string label
    property string value
    property int maxLines: 2

    spacing: 10
    PlainText {
        Layout.preferredWidth: 96
        Layout.alignment: Qt.AlignTop
        text: row.label
        font.pixelSize: 12
        color: AppPalette.textSecondary
    }
    PlainText {
        objectName: row.objectName.length > 0 ? row.objectName + "Value" : ""
        Layout.fillWidth: true
        text: row.value
        font.pixelSize: 12
        font.weight: Font.DemiBold
        wrapMode: Text.Wrap
        maximumLineCount: row.maxLines
        elide: Text.ElideRight
    }
}
