#include "app/widgets/ui_port.h"
#include "core/async/later_turn.h"
#include "features/common/page_flow.h"
#include "features/fund_detail/fund_detail_page_model.h"
#include "features/fund_detail/fund_history_screen_model.h"

#include <QPointer>

namespace varnelo {

namespace {
const QString kFundHistoryPageUrl = QStringLiteral("qrc:/Varnelo/features/fund_detail/FundHistoryPage.qml");
} // namespace

// The history preview's load: nothing is fetched until the preview card exists.
QCoro::Task<> FundDetailPageModel::loadHistoryPreview() {
    co_return;
}

bool FundDetailPageModel::historyAvailable() const {
    return displayFund_.has_value() && !fundCode().isEmpty();
}

void FundDetailPageModel::openHistory() {
    if (historyOpen_ || !historyAvailable()) {
        return;
    }
    _runFlow(historyFlow(), QStringLiteral("历史净值打开失败"));
}

QCoro::Task<> FundDetailPageModel::historyFlow() {
    const std::string code = fundCode().toStdString();
    if (code.empty() || historyOpen_) {
        co_return;
    }
    historyOpen_ = true;
    QPointer<QObject> page(this);
    UiPort& port = deps_.port;
    // The pushed page binds to the model until QML destroys it, a turn after it closed.
    DialogOwned<FundHistoryScreenModel> model(
        deps_.historyModel
            ? deps_.historyModel(code)
            : new FundHistoryScreenModel(FundHistoryScreenDependencies{.controller = deps_.controller,
                                                                       .source = deps_.source,
                                                                       .clock = deps_.clock},
                                         code));
    auto pushing = port.pushPage(
        UiRequest{kFundHistoryPageUrl,
                  {{QStringLiteral("code"), QString::fromStdString(code)},
                   {QStringLiteral("model"), QVariant::fromValue(static_cast<QObject*>(model.get()))}}});
    auto closed = awaitWhileShown(page, std::move(pushing));
    const std::optional<UiResult> result = co_await std::move(closed);
    // Loads still running write nothing now. The page is destroyed a turn after it closed: the
    // model goes after it, so no binding of the page reads a model that is gone.
    model->dispose();
    if (result) {
        historyOpen_ = false;
    }
    for (int turn = 0; turn < 2; ++turn) {
        auto later = laterTurn();
        co_await std::move(later);
    }
}

} // namespace varnelo
