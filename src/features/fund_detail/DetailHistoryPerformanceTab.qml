import QtQuick
import Varnelo

// The "历史业绩" tab: the period-return table and the "详细数据 >" link to the full history screen
// (disabled until that screen exists).
DetailCardShell {
    id: card

    required property FundDetailPageModel model

    objectName: "detailHistoryPerformanceTab"
    topInset: 0
    bottomInset: 0

    DetailPlaceholderText {}

    Item {
        width: card.width
        height: 40

        Text {
            objectName: "detailHistoryLink"
            anchors.centerIn: parent
            text: "详细数据 >"
            textFormat: Text.PlainText
            color: AppPalette.brandAccent
            opacity: card.model.historyAvailable ? 1 : 0.45
            font.pixelSize: 13
            MouseArea {
                anchors.fill: parent
                anchors.margins: -8
                enabled: card.model.historyAvailable
                cursorShape: Qt.PointingHandCursor
                onClicked: card.model.openHistory()
            }
        }
    }
}
