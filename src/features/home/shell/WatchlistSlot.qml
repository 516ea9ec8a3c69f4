import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Varnelo

// A watch-list page of the pager until the watch-list screen fills it in: it carries what the
// shell hands that page (its key, scope, group id, whether it is the current page, the shell for
// the scope callback) and shows the scope it stands for.
Item {
    id: slot
    required property AppScope scope
    property string pageKey
    property string pageScope
    property string groupId
    property bool active: false

    objectName: pageKey

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 10

        Text {
            objectName: slot.pageKey + "-scope"
            Layout.fillWidth: true
            text: "范围：" + slot.pageScope + (slot.groupId.length > 0 ? " · " + slot.groupId : "")
            textFormat: Text.PlainText
            color: AppPalette.textSecondary
            font.pixelSize: 13
        }

        ListView {
            objectName: slot.pageKey + "-funds"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            visible: slot.scope.state.signedIn
            model: slot.scope.state.funds
            spacing: 6

            delegate: Rectangle {
                required property string code
                required property string name
                required property string changeText

                objectName: (slot.pageKey === "favorites-scope-page" ? "fundRow_" : "holdingRow_") + code
                width: ListView.view.width
                height: 48
                radius: 10
                color: AppPalette.surface
                border.color: AppPalette.border

                MouseArea {
                    anchors.fill: parent
                    onClicked: slot.scope.router.push(slot.scope.router.fundLocation(code, ""))
                }
                RowLayout {
                    anchors.fill: parent
                    anchors.leftMargin: 12
                    anchors.rightMargin: 12
                    spacing: 12
                    Text {
                        Layout.fillWidth: true
                        text: name
                        textFormat: Text.PlainText
                        color: AppPalette.textPrimary
                        elide: Text.ElideRight
                    }
                    Text {
                        text: code
                        textFormat: Text.PlainText
                        color: AppPalette.textSecondary
                    }
                    Text {
                        Layout.preferredWidth: 72
                        horizontalAlignment: Text.AlignRight
                        text: changeText
                        textFormat: Text.PlainText
                        color: AppPalette.textPrimary
                    }
                }
            }
        }

        Text {
            objectName: slot.pageKey + "-signedOut"
            Layout.alignment: Qt.AlignHCenter
            Layout.fillHeight: true
            visible: !slot.scope.state.signedIn
            text: "请先登录后查看分组"
            textFormat: Text.PlainText
            color: AppPalette.textSecondary
            font.pixelSize: 15
            verticalAlignment: Text.AlignVCenter
        }
    }
}
