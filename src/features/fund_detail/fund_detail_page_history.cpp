#include "app/widgets/ui_port.h"
#include "core/async/later_turn.h"
#include "features/common/page_flow.h"
#include "features/fund_detail/fund_detail_page_model.h"
#include "features/fund_detail/fund_history_screen_model.h"

#include <QPointer>

#include "app/state/varnelo_controller.h"
#include "core/json/json.h"
#include "core/log/log.h"
#include "features/fund_detail/fund_detail_source.h"
#include "features/fund_detail/fund_history_cache.h"
#include "features/fund_detail/history_preview.h"
#include "shared/china_time.h"

namespace varnelo {

namespace {
const QString kFundHistoryPageUrl = QStringLiteral("qrc:/Varnelo/features/fund_detail/FundHistoryPage.qml");
} // namespace

// Once per opening: the cached rows while the history was merged today; else page 1 of five rows,
// merged into the cache (while the page stands) and shown as the newest five of the merged rows. A
// failure is logged and the card keeps the cached rows.
QCoro::Task<> FundDetailPageModel::loadHistoryPreview() {
    const std::uint64_t generation = loader_.loadGeneration();
    const LifeFlag::Watch watch = life_.watch();
    const std::string code = route_.code;
    VarneloController& controller = deps_.controller;
    const Clock& clock = deps_.clock;
    try {
        const std::optional<FundSummary> fund = loader_.stateFund();
        const FundSummary* cachedFund = fund ? &*fund : nullptr;
        FundHistoryPage cached = historyPreviewFromCache(cachedFund);
        if (!fundHistoryNeedsRefresh(cachedFund, clock) && !cached.rows.empty()) {
            historyPreviewPage_ = std::move(cached);
            emit historyPreviewChanged();
            co_return;
        }
        const Json history = historyCacheMapOf(cachedFund);
        const std::string userId = loader_.currentUserId();
        auto fetching = deps_.source.fetchFundHistoryPage(code, 1, kHistoryPreviewRows, FundRequestScope());
        FundHistoryPage page = co_await std::move(fetching);
        // An empty answer has nothing to merge: the cache and the card stay as they are.
        if (!watch.alive() || !loader_.isCurrent(generation) || page.rows.empty()) {
            co_return;
        }
        Json merged = mergeHistoryCachePayload(history, {.previewPage = page}, chinaDateKey(clock));
        Json artifacts = Json::object();
        artifacts["history"] = merged;
        auto caching = controller.cacheFundDetailArtifacts(code, std::move(artifacts), userId);
        co_await std::move(caching);
        if (!watch.alive()) {
            co_return;
        }
        Json raw = Json::object();
        raw["code"] = code;
        raw["history"] = std::move(merged);
        const FundSummary mergedFund = FundSummary::fromJson(raw);
        historyPreviewPage_ = historyPreviewFromCache(&mergedFund);
        emit historyPreviewChanged();
    } catch (const CancelledException&) {
        co_return;
    } catch (...) {
        logFailure(LogName::fundDetailPage, "历史净值预览加载失败: code=" + code, std::current_exception());
    }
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
