import QtQuick
import Varnelo

// The "历史净值" tab: the newest NAV rows of the history cache, with the link to the full history.
DetailCardShell {
    id: card

    required property FundDetailPageModel model

    objectName: "detailHistoryPreviewTab"

    DetailPlaceholderText {}
}
