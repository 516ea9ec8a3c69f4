import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Varnelo

// The page of a route whose screen is not built yet: the route's arguments, and a way back.
Page {
    id: page

    required property AppScope scope
    required property var routeArguments

    objectName: "routePlaceholderPage"

    header: ToolBar {
        RowLayout {
            anchors.fill: parent

            ToolButton {
                objectName: "routeBackButton"
                text: "返回"
                onClicked: page.scope.router.pop()
            }

            Label {
                Layout.fillWidth: true
                text: page.routeArguments.page === "holdingEdit" ? "编辑持仓" : "基金详情"
                font.pixelSize: 18
            }
        }
    }

    ColumnLayout {
        anchors.centerIn: parent
        spacing: 8

        Label {
            objectName: "routeLocationText"
            text: page.routeArguments.location
            textFormat: Text.PlainText
            font.pixelSize: 16
        }

        Repeater {
            model: page.routeArguments.argumentLines

            Label {
                required property string modelData
                required property int index

                objectName: "routeArgument" + index
                text: modelData
                textFormat: Text.PlainText
                opacity: 0.7
            }
        }

        Label {
            text: "此页面尚未完成"
            opacity: 0.5
        }
    }
}
