import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Varnelo

// The route page "/fund/:code/edit-holding": the holding editor centred in a scroll view, under the
// app's page header.
Page {
    id: page

    required property AppScope scope
    required property var routeArguments
    readonly property HoldingEditModel model: scope.holdings.createEditPageModel(page, routeArguments)

    objectName: "holdingEditPage"
    background: Rectangle { color: AppPalette.pageBackground }

    header: BackHeader {
        backButtonName: "routeBackButton"
        title: "编辑持仓"
        onBack: page.scope.router.pop()
    }

    Connections {
        target: page.model
        function onCloseRequested() { page.scope.router.pop() }
    }

    ScrollView {
        anchors.fill: parent
        contentWidth: availableWidth

        Item {
            width: parent.width
            implicitHeight: card.implicitHeight + 48

            Rectangle {
                id: card
                width: Math.min(parent.width - 32, 480)
                x: Math.round((parent.width - width) / 2)
                y: 24
                implicitHeight: editForm.implicitHeight + 40
                radius: 16
                color: AppPalette.surface
                border.color: AppPalette.border

                HoldingEditForm {
                    id: editForm
                    anchors.fill: parent
                    anchors.margins: 20
                    model: page.model
                    onCloseClicked: page.scope.router.pop()
                }
            }
        }
    }
}
