#include "features/fund_detail/fund_detail_page_model.h"

#include "app/state/varnelo_controller.h"
#include "core/errors/app_exception.h"
#include "core/json/json.h"
#include "core/log/log.h"
#include "features/fund_detail/fund_detail_blocks.h"
#include "features/fund_detail/fund_detail_source.h"
#include "features/fund_detail/top_holdings_card.h"

namespace varnelo {
namespace {

// The card asks again once its holdings are a week old (the page's own "detail" lifetime is 3 days).
constexpr Duration kTopHoldingsLifetime = std::chrono::hours(24 * 7);

} // namespace

// The top holdings: the cached ones while they are younger than a week (unless forced), else
// fetched and handed to the controller (also when empty: its merge keeps a non-empty cached list).
// The card follows the newest load; a failed one shows the empty value and fails the task.
QCoro::Task<> FundDetailPageModel::loadTopHoldings(bool force) {
    const LifeFlag::Watch watch = life_.watch();
    TopHoldingsCardModel* card = topHoldings_;
    const std::uint64_t ticket = card->beginLoad();
    FundDetailLoader& loader = loader_;
    VarneloController& controller = deps_.controller;
    const std::string code = route_.code;
    const std::optional<FundSummary> stateFund = loader.stateFund();
    const FundSummary* fund = stateFund ? &*stateFund : nullptr;
    FundTopHoldingsData cached = topHoldingsFromCache(fund);
    if (!force && hasTopHoldingsContent(cached) &&
        !shouldRefreshModule(fund, "detail", kTopHoldingsLifetime, deps_.clock)) {
        card->loadEnded(ticket, cached);
        co_return;
    }
    const std::string userId = loader.currentUserId();
    const std::uint64_t generation = loader.loadGeneration();
    std::exception_ptr failure;
    try {
        auto fetching = deps_.source.fetchFundTopHoldings(code);
        FundTopHoldingsData data = co_await std::move(fetching);
        if (watch.alive() && loader.isCurrent(generation)) {
            auto caching = controller.cacheFundDetailArtifacts(code, topHoldingsArtifacts(data), userId);
            co_await std::move(caching);
        }
        if (watch.alive()) {
            card->loadEnded(ticket, data);
        }
        co_return;
    } catch (const CancelledException&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    if (watch.alive()) {
        card->loadFailed(ticket);
    }
    // The forced load's failure reaches the holdings group, which logs it with its own text.
    if (!force) {
        logFailure(LogName::fundDetailPage, "详情页持仓加载失败: code=" + code, failure);
    }
    std::rethrow_exception(failure);
}

} // namespace varnelo
