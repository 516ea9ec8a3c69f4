#pragma once

#include "core/async/generation_counter.h"
#include "core/async/instant.h"
#include "core/async/life_flag.h"
#include "core/json/json_fwd.h"
#include "data/models/fund_models.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace varnelo {

class Clock;
class FundDetailSource;
class VarneloController;

// The detail modules a tab's group refresh tests, in order, with the fetch it runs when one is
// stale: "performance" ("periodReturns", "trendSeries": script artifacts), "holdings" ("detail" at
// 7 days: the forced top-holdings load), "insight" (the four insight series: script artifacts) and
// "compare" (five compare modules: script artifacts; else "rating": the rating artifact).
struct DetailModuleGroup {
    std::string_view name;
    std::vector<std::string_view> modules;
    // Tested only when every module above is fresh; stale, it fetches the rating alone.
    std::optional<std::string_view> ratingModule;
    // Overrides the modules' own lifetimes.
    std::optional<Duration> lifetime;
};
const std::vector<DetailModuleGroup>& detailModuleGroups();

// The cache-first loaders of one detail page. Nothing fetched stays here: results go to the
// controller's two cache calls with the user id read when the load started, and the page redraws
// from the next publication. Staleness is always tested on the state's fund, so a stored module is
// not fetched again within its lifetime. Background failures are logged under "FundDetailPage",
// never shown. Owned by the page model; a load that ends after the page went writes nothing.
class FundDetailLoader {
public:
    // Everything given must outlive the loader's loads (the app scope owns them).
    FundDetailLoader(VarneloController& controller, FundDetailSource& source, const Clock& clock,
                     std::string code);
    ~FundDetailLoader();
    FundDetailLoader(const FundDetailLoader&) = delete;
    FundDetailLoader& operator=(const FundDetailLoader&) = delete;

    const std::string& code() const { return code_; }
    // Bumped when the page goes; the detail, top-holdings and history-preview loads remember it at
    // their start and write nothing once it moved.
    std::uint64_t loadGeneration() const { return generation_.current(); }
    // The page stands and `generation` is still the current one.
    bool isCurrent(std::uint64_t generation) const {
        return life_.alive() && generation_.isCurrent(generation);
    }
    LifeFlag::Watch watch() const { return life_.watch(); }
    // The page went: loads started before write nothing, tab triggers do nothing.
    void dispose();

    // The user id handed to the controller's cache calls: the account service's current user.
    std::string currentUserId() const;
    // The state's fund of the code, read now; none while loading or when the state lacks it.
    std::optional<FundSummary> stateFund() const;

    // The detail snapshot: the state's fund at once while it holds a snapshot whose "detail" is
    // younger than 3 days; else fetched and handed to the controller (while the generation holds).
    // A failed fetch or cache write fails the task.
    QCoro::Task<FundSummary> loadDetail();
    // One run per group at a time: a trigger while the group runs ends at once. A failure (only
    // the holdings load can fail) passes on.
    QCoro::Task<> ensureModuleGroupRefreshed(std::string group);
    // The rating and the script artifacts; never fail (failures are logged).
    QCoro::Task<> refreshRatingOnly();
    QCoro::Task<> refreshPingzhongArtifactsOnly();
    // The rating when stale, then the "performance" group. Started when the page opens.
    QCoro::Task<> refreshOnOpen();
    // Tab triggers: each settled selection starts its group unawaited (nothing without the state's
    // fund); a failure is logged with the group's text.
    void handlePerformanceTab(int index);
    void handleInsightTab();
    void handleCompareTab();

    bool isGroupRefreshing(std::string_view group) const { return refreshingGroups_.contains(group); }
    // The forced top-holdings load the "holdings" group runs (the top-holdings card fills it).
    void setTopHoldingsLoader(std::function<QCoro::Task<>()> load) { topHoldingsLoader_ = std::move(load); }

private:
    QCoro::Task<> _runGroup(const DetailModuleGroup& group, std::optional<FundSummary> fund);
    QCoro::Task<> _refreshArtifacts(bool rating);
    void _startGroupFromTab(std::string group, std::string failureText);

    VarneloController& controller_;
    FundDetailSource& source_;
    const Clock& clock_;
    std::string code_;
    GenerationCounter generation_;
    std::set<std::string, std::less<>> refreshingGroups_;
    std::function<QCoro::Task<>()> topHoldingsLoader_;
    LifeFlag life_;
};

} // namespace varnelo
