import QtQuick
import Varnelo

// The "历史净值" tab: the newest five NAV rows (the cache's until the preview's load answers) and
// the "更多数据 >" link to the full history screen (disabled until that screen exists).
DetailCardShell {
    id: card

    required property FundDetailPageModel model

    objectName: "detailHistoryPreviewTab"
    topInset: 10
    bottomInset: 0

    DetailHistoryViewModel {
        id: viewModel
        page: card.model
    }
    HistoryValueTable {
        objectName: "detailHistoryValueTable"
        x: 10
        width: card.width - 20
        rows: viewModel.previewRows
        maxRows: 5
    }
    HistoryLink {
        objectName: "detailHistoryMoreLink"
        width: card.width
        model: card.model
        text: "更多数据 >"
    }
}
