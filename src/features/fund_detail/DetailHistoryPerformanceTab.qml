import QtQuick
import Varnelo

// The "历史业绩" tab: the period-return table and the "详细数据 >" link to the full history screen
// (disabled while no fund shows).
DetailCardShell {
    id: card

    required property FundDetailPageModel model

    objectName: "detailHistoryPerformanceTab"
    topInset: 8
    bottomInset: 0

    DetailHistoryViewModel {
        id: viewModel
        page: card.model
    }
    HistoryTableCard {
        objectName: "detailHistoryTable"
        x: 8
        width: card.width - 16
        items: viewModel.performanceItems
    }
    HistoryLink {
        objectName: "detailHistoryLink"
        width: card.width
        model: card.model
        text: "详细数据 >"
    }
}
