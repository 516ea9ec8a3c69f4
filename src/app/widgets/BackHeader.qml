import QtQuick
import QtQuick.Layouts
import Varnelo

// The bar over a full page (a route page, a page the UI port pushes): a back arrow and the title on
// the surface, a border below. `back()` is the arrow's click.
Rectangle {
    id: header
    property string title
    // The back arrow's objectName, for tests.
    property string backButtonName: "backHeaderButton"
    property string titleName: "backHeaderTitle"
    // Centred over the whole bar (a space the arrow's width balances it), or at the arrow's right.
    property bool centredTitle: false
    signal back()

    implicitHeight: 52
    color: AppPalette.surface

    Rectangle {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: 1
        color: AppPalette.border
    }
    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 10
        anchors.rightMargin: 16
        spacing: 8
        HeaderIconButton {
            id: backButton
            objectName: header.backButtonName
            iconName: "chevron-left"
            onClicked: header.back()
        }
        PlainText {
            objectName: header.titleName
            Layout.fillWidth: true
            text: header.title
            horizontalAlignment: header.centredTitle ? Text.AlignHCenter : Text.AlignLeft
            elide: Text.ElideRight
            font.pixelSize: 17
            font.weight: Font.Bold
        }
        Item {
            visible: header.centredTitle
            // The bar's left inset is 6 less than its right one.
            Layout.preferredWidth: backButton.width - 6
        }
    }
}
