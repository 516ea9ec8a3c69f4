import QtQuick
import QtQuick.Layouts
import Varnelo

// Item 1 of the column: the header card with the fund's name and code, its tags and returns, the
// "编辑持仓" action and the personal holding card.
DetailCardShell {
    id: header

    required property FundDetailPageModel model

    objectName: "detailHeaderSection"
    topInset: 14
    bottomInset: 14

    RowLayout {
        x: 16
        width: header.width - 32
        spacing: 10

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 4
            PlainText {
                objectName: "detailFundName"
                Layout.fillWidth: true
                text: header.model.fundName
                font.pixelSize: 18
                font.weight: Font.Bold
            }
            PlainText {
                objectName: "detailFundCode"
                Layout.fillWidth: true
                text: header.model.fundCode
                color: AppPalette.textMuted
                font.pixelSize: 13
            }
        }
        AppButton {
            objectName: "detailEditHoldingButton"
            kind: "outlined"
            text: "编辑持仓"
            onClicked: header.model.openHoldingDialog()
        }
    }
}
