/*
 * Loads a fund's detail and refreshes its cached modules once they are stale, storing what it
 * fetches through the controller. Opening the page and switching tabs both lead to
 * ensureModuleGroupRefreshed, which admits one run per group at a time, and _runGroup then picks
 * the fetch. The loader can be disposed while a coroutine is suspended, so code that still needs
 * it after an await takes a life watch first and tests it before touching members. Background
 * artifact failures are logged and go no further, whereas loadDetail passes its failures to
 * whoever awaits it.
 */
#include "features/fund_detail/fund_detail_loader.h"

#include "app/state/varnelo_controller.h"
#include "core/async/detach.h"
#include "core/errors/app_exception.h"
#include "core/json/json.h"
#include "core/log/log.h"
#include "data/models/varnelo_data_state.h"
#include "features/fund_detail/fund_detail_blocks.h"
#include "features/fund_detail/fund_detail_source.h"

namespace varnelo {
namespace {

// Applies to loadDetail only. The "holdings" group tests the same "detail" module against the
// seven days below.
constexpr Duration kDetailLoadLifetime = std::chrono::hours(24 * 3);
constexpr Duration kHoldingsDetailLifetime = std::chrono::hours(24 * 7);

// Awaits a background step and logs its failure; a cancellation (the app closing) is no failure.
QCoro::Task<> _loggedDetailStep(QCoro::Task<> step, std::string failureText) {
    // The step and the text are taken by value, so they live in the coroutine's frame after the
    // detaching caller has returned.
    try {
        co_await std::move(step);
    } catch (const CancelledException&) {
        co_return;
    } catch (...) {
        logFailure(LogName::fundDetailPage, failureText, std::current_exception());
    }
}

// The pointer refers to the static table, so it stays valid across awaits. It is null for an
// unknown name.
const DetailModuleGroup* _detailGroupNamed(std::string_view name) {
    for (const DetailModuleGroup& group : detailModuleGroups()) {
        if (group.name == name) {
            return &group;
        }
    }
    return nullptr;
}

} // namespace

// A group without a lifetime leaves each of its modules to defaultModuleLifetime. The rating
// module is kept apart from the list because it has its own fetch, which _runGroup considers only
// when the listed modules are fresh.
const std::vector<DetailModuleGroup>& detailModuleGroups() {
    static const std::vector<DetailModuleGroup> groups{
        {.name = "performance", .modules = {"periodReturns", "trendSeries"}},
        {.name = "holdings", .modules = {"detail"}, .lifetime = kHoldingsDetailLifetime},
        {.name = "insight",
         .modules = {"positionSeries", "scaleSeries", "assetAllocationSeries", "holderStructureSeries"}},
        {.name = "compare",
         .modules = {"sameRankSeries", "percentRankSeries", "performanceEvaluationSnapshot",
                     "managerSnapshot", "sameTypeSnapshot"},
         .ratingModule = "rating"},
    };
    return groups;
}

FundDetailLoader::FundDetailLoader(VarneloController& controller, FundDetailSource& source,
                                   const Clock& clock, std::string code)
    : controller_(controller)
    , source_(source)
    , clock_(clock)
    , code_(std::move(code)) {}

FundDetailLoader::~FundDetailLoader() {
    dispose();
}

void FundDetailLoader::dispose() {
    // The check makes a second call harmless, which matters because the destructor calls dispose
    // again. The bump outdates the generation a running loadDetail remembers, and ending the life
    // tells the watches that the loader's members are off limits.
    if (life_.alive()) {
        generation_.bump();
        life_.end();
    }
}

std::string FundDetailLoader::currentUserId() const {
    return controller_.currentSession().userId.value_or(std::string());
}

std::optional<FundSummary> FundDetailLoader::stateFund() const {
    const auto state = controller_.state();
    if (!state) {
        return std::nullopt;
    }
    const FundSummary* fund = state->fundsByCode->find(code_);
    // Returns a copy, so a caller can hold it across an await even if the controller replaces its
    // state meanwhile.
    return fund ? std::optional<FundSummary>(*fund) : std::nullopt;
}

QCoro::Task<FundSummary> FundDetailLoader::loadDetail() {
    const std::uint64_t generation = generation_.current();
    std::optional<FundSummary> cached = stateFund();
    // Points into `cached`, which is moved into the fetch below, so it must not be used after
    // that.
    const FundSummary* cachedFund = cached ? &*cached : nullptr;
    if (hasCachedDetailSnapshot(cachedFund) &&
        !shouldRefreshModule(cachedFund, "detail", kDetailLoadLifetime, clock_)) {
        co_return *cached;
    }
    // The controller reference, the watch and the user id are all taken before the await, because
    // `this` may be gone afterwards. Taking the id early also ties the stored snapshot to the user
    // for whom the fetch began.
    VarneloController& controller = controller_;
    const LifeFlag::Watch watch = life_.watch();
    const std::string userId = currentUserId();
    auto fetching = source_.fetchFundDetail(code_, std::move(cached));
    FundSummary answer = co_await std::move(fetching);
    // The watch has to be tested first: isCurrent is a member call and may run only while the
    // loader lives. When either test fails, the answer is still returned, just not cached.
    if (watch.alive() && isCurrent(generation)) {
        auto caching = controller.cacheFundDetailSnapshot(answer, userId);
        co_await std::move(caching);
    }
    co_return answer;
}

QCoro::Task<> FundDetailLoader::ensureModuleGroupRefreshed(std::string group) {
    const DetailModuleGroup* row = _detailGroupNamed(group);
    // A second request for a group that is already running returns at once and does not wait for
    // the first.
    if (row == nullptr || refreshingGroups_.contains(group) || !life_.alive()) {
        co_return;
    }
    refreshingGroups_.insert(group);
    const LifeFlag::Watch watch = life_.watch();
    std::exception_ptr failure;
    try {
        auto running = _runGroup(*row, stateFund());
        co_await std::move(running);
    } catch (...) {
        // The exception is held back so that the group's mark is removed on failure too. Without
        // that, the group would count as running from then on and never refresh again.
        failure = std::current_exception();
    }
    if (watch.alive()) {
        refreshingGroups_.erase(group);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

QCoro::Task<> FundDetailLoader::_runGroup(const DetailModuleGroup& group, std::optional<FundSummary> fund) {
    const FundSummary* tested = fund ? &*fund : nullptr;
    bool stale = false;
    // One stale module is enough, since the fetch that follows is made per fund and not per
    // module. Without a fund `tested` is null, and the first module already counts as stale.
    for (const std::string_view module : group.modules) {
        if (shouldRefreshModule(tested, module, group.lifetime, clock_)) {
            stale = true;
            break;
        }
    }
    // Holdings come from a separately supplied loader, not from the script artifacts. If none is
    // set, a stale group is left as it is.
    if (group.name == "holdings") {
        if (stale && topHoldingsLoader_) {
            auto loading = topHoldingsLoader_();
            co_await std::move(loading);
        }
        co_return;
    }
    if (stale) {
        auto refreshing = refreshPingzhongArtifactsOnly();
        // A stale script takes precedence, so a rating that is stale as well is not fetched in the
        // same pass.
        co_await std::move(refreshing);
    } else if (group.ratingModule && shouldRefreshModule(tested, *group.ratingModule, std::nullopt, clock_)) {
        auto refreshing = refreshRatingOnly();
        co_await std::move(refreshing);
    }
}

QCoro::Task<> FundDetailLoader::refreshRatingOnly() {
    return _refreshArtifacts(true);
}

QCoro::Task<> FundDetailLoader::refreshPingzhongArtifactsOnly() {
    return _refreshArtifacts(false);
}

QCoro::Task<> FundDetailLoader::_refreshArtifacts(bool rating) {
    // A local copy, because the failure handler below may run after the loader and its code_ are
    // gone.
    const std::string code = code_;
    const std::string module = rating ? "rating" : "pingzhong";
    try {
        VarneloController& controller = controller_;
        const LifeFlag::Watch watch = life_.watch();
        const std::string userId = currentUserId();
        auto fetching =
            rating ? source_.fetchFundRatingArtifact(code) : source_.fetchFundPingzhongArtifacts(code);
        Json answer = co_await std::move(fetching);
        // An empty or non-map answer is dropped, so it does not reach the cache.
        if (watch.alive() && answer.is_object() && !answer.empty()) {
            auto caching = controller.cacheFundDetailArtifacts(code, std::move(answer), userId);
            co_await std::move(caching);
        }
    } catch (const CancelledException&) {
        co_return;
    } catch (...) {
        // The failure ends here, so a group run awaiting this refresh completes normally.
        logFailure(LogName::fundDetailPage, "基金详情后台刷新失败: code=" + code + ", module=" + module,
                   std::current_exception());
    }
}

QCoro::Task<> FundDetailLoader::refreshOnOpen() {
    const std::optional<FundSummary> fund = stateFund();
    if (!fund) {
        co_return;
    }
    const LifeFlag::Watch watch = life_.watch();
    if (shouldRefreshModule(&*fund, "rating", std::nullopt, clock_)) {
        auto refreshing = refreshRatingOnly();
        co_await std::move(refreshing);
        // The next step uses members, so it must not start if the loader was disposed during the
        // rating refresh.
        if (!watch.alive()) {
            co_return;
        }
    }
    // Runs after the rating step, not beside it, and reads the state's fund again, so it tests
    // what the cache holds by then.
    auto performance = ensureModuleGroupRefreshed("performance");
    co_await std::move(performance);
}

void FundDetailLoader::handlePerformanceTab(int index) {
    // Index 0 is the performance tab; every other index is treated as holdings.
    if (index == 0) {
        _startGroupFromTab("performance", "详情页业绩模块刷新失败: code=" + code_);
    } else {
        _startGroupFromTab("holdings", "详情页持仓模块刷新失败: code=" + code_);
    }
}

void FundDetailLoader::handleInsightTab() {
    _startGroupFromTab("insight", "详情页洞察模块刷新失败: code=" + code_);
}

void FundDetailLoader::handleCompareTab() {
    _startGroupFromTab("compare", "详情页对比模块刷新失败: code=" + code_);
}

void FundDetailLoader::_startGroupFromTab(std::string group, std::string failureText) {
    // Without a fund in the state nothing starts. A direct call to ensureModuleGroupRefreshed has
    // no such check and would treat the group as stale.
    if (!life_.alive() || !stateFund()) {
        return;
    }
    detach(_loggedDetailStep(ensureModuleGroupRefreshed(std::move(group)), failureText), failureText);
}

} // namespace varnelo
