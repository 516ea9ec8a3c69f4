import QtQuick
import Varnelo

// A left-aligned tab strip that scrolls sideways when it is too wide: one text tab per label, the
// selected one in the brand colour over an indicator as wide as its label, the others in the main
// text colour; no divider. A tap reports the tab's index through `tabClicked`.
Flickable {
    id: strip

    property var labels: []
    property int currentIndex: 0
    // Tabs are named `<namePrefix>Tab<index>` for tests.
    property string namePrefix: "detail"

    signal tabClicked(int index)

    implicitHeight: 40
    contentWidth: row.width
    contentHeight: height
    flickableDirection: Flickable.HorizontalFlick
    boundsBehavior: Flickable.StopAtBounds
    clip: true

    Row {
        id: row
        height: strip.height
        spacing: 4

        Repeater {
            model: strip.labels

            Item {
                id: tab
                required property string modelData
                required property int index
                readonly property bool selected: index === strip.currentIndex

                objectName: strip.namePrefix + "Tab" + index
                width: label.implicitWidth + 24
                height: row.height

                Text {
                    id: label
                    anchors.centerIn: parent
                    text: tab.modelData
                    textFormat: Text.PlainText
                    color: tab.selected ? AppPalette.brandAccent : AppPalette.textPrimary
                    font.pixelSize: 15
                    font.weight: tab.selected ? Font.Bold : Font.Medium
                }
                Rectangle {
                    anchors.horizontalCenter: parent.horizontalCenter
                    anchors.bottom: parent.bottom
                    width: label.implicitWidth
                    height: 3
                    radius: 1.5
                    color: AppPalette.brandAccent
                    visible: tab.selected
                }
                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: strip.tabClicked(tab.index)
                }
            }
        }
    }
}
