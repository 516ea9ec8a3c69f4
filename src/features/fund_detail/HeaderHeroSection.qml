import QtQuick
import QtQuick.Layouts
import Varnelo

// The header's card: a light diagonal gradient holding the name and code with "编辑持仓", and the
// badge row.
Rectangle {
    id: hero

    required property FundDetailPageModel model
    required property DetailHeaderViewModel viewModel

    objectName: "detailHeroCard"
    implicitHeight: content.implicitHeight + 28
    radius: 14
    border.color: AppPalette.border
    border.width: 1
    gradient: Gradient {
        orientation: Gradient.Horizontal
        GradientStop { position: 0; color: AppPalette.accentSoft }
        GradientStop { position: 1; color: AppPalette.surface }
    }

    ColumnLayout {
        id: content
        x: 16
        y: 14
        width: hero.width - 32
        spacing: 10

        RowLayout {
            Layout.fillWidth: true
            spacing: 6
            PlainText {
                objectName: "detailFundName"
                Layout.fillWidth: true
                Layout.maximumWidth: implicitWidth
                Layout.minimumWidth: 24
                text: hero.viewModel.shortName
                font.pixelSize: 18
                font.weight: Font.Bold
            }
            PlainText {
                objectName: "detailFundCode"
                text: hero.model.fundCode
                color: AppPalette.textSecondary
                font.pixelSize: 15
            }
            Item { Layout.fillWidth: true }
            AppButton {
                objectName: "detailEditHoldingButton"
                kind: "text"
                iconName: "edit"
                text: "编辑持仓"
                implicitHeight: 32
                leftPadding: 6
                onClicked: hero.model.openHoldingDialog()
            }
        }
        HeaderBadgeRow {
            objectName: "detailBadgeRow"
            Layout.fillWidth: true
            viewModel: hero.viewModel
        }
    }
}
