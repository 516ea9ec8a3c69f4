#include "features/fund_detail/fund_detail_page_model.h"

#include "app/state/varnelo_controller.h"
#include "core/json/json.h"
#include "core/log/log.h"
#include "features/fund_detail/fund_detail_source.h"
#include "features/fund_detail/fund_history_cache.h"
#include "features/fund_detail/history_preview.h"
#include "shared/china_time.h"

namespace varnelo {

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

// The full history screen does not exist yet: its links show disabled.
bool FundDetailPageModel::historyAvailable() const {
    return false;
}

void FundDetailPageModel::openHistory() {}

} // namespace varnelo
