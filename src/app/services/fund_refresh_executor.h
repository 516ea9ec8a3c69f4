#pragma once

#include "app/services/fund_refresh_policy_service.h"
#include "core/async/clock.h"
#include "data/models/fund_models.h"
#include "data/services/market/fund_fetch_result.h"
#include "data/services/market/fund_request_scope.h"
#include "data/services/refresh/refresh_schedule_service.h"
#include "shared/china_time.h"

#include <QCoro/QCoroTask>

#include <chrono>
#include <optional>
#include <string>

namespace varnelo {

class AutomaticValuationSourceService;
class FundRealtimeMergeService;
class FundRefreshLedger;
class MarketDataPort;

// One fund's fetch: the channels asked for and how it ended. A failed outcome has no result; a
// timed-out one is also failed.
struct FundRefreshFetchOutcome {
    std::string code;
    std::optional<FundFetchResult> result;
    bool valuation = false;
    bool realNav = false;
    bool failed = false;
    bool timedOut = false;
};

struct FundRefreshApplyResult {
    FundSummary summary;
    bool changed = false;
};

// The network side of one fund's refresh, and the merge of its answer into the cached fund. Every
// fetch runs in the executor's one request group, so cancelPending stops all of them at once (the
// app going to the background, a user change, a manual sync, disposal). UI thread only.
class FundRefreshExecutor {
public:
    static constexpr Duration kFetchTimeLimit = std::chrono::seconds(12);

    // The collaborators must outlive the executor and every fetch it started.
    FundRefreshExecutor(Clock& clock, MarketDataPort& fundApi, const AutomaticValuationSourceService& sources,
                        const FundRealtimeMergeService& merge);

    // Fetches the one channel of `mode` the plan asks for (none: an empty outcome, nothing recorded),
    // limited to 12 s, after recording the channel's next check in the ledger. Never fails: errors
    // become failed outcomes, time-outs marked apart. The ledger is used only before the first wait.
    QCoro::Task<FundRefreshFetchOutcome> fetch(std::string code, std::optional<FundSummary> fund,
                                               RefreshScheduleDecision decision, bool force,
                                               FundRefreshLedger& ledger, RealtimeRefreshPlan plan,
                                               Instant now, FundRefreshMode mode);
    // The fund after the outcome's answer, with the ledger updated; `changed` when a figure or flag of
    // an applied channel moved. An estimate fetched under another source order than the fund's
    // current one is not applied (its official NAV part still is). Throws AppException
    // "不能应用空刷新结果" for an outcome without a result, and "最终估值缺少完成证据" when the ledger
    // verified a final valuation it holds no evidence for.
    FundRefreshApplyResult apply(const FundSummary* fund, const RefreshScheduleDecision& decision,
                                 FundRefreshLedger& ledger, const ChinaWallTime& chinaTime,
                                 const FundRefreshFetchOutcome& outcome, Instant now) const;
    // Cancels every fetch in flight ("refresh_interrupted"); later fetches run normally.
    void cancelPending() { requests_.cancelPending(); }
    std::size_t pendingCount() const { return requests_.pendingCount(); }

    // Whether the merge changed a figure or flag of the channels applied.
    static bool didChange(const FundSummary& next, const FundSummary* old, bool realNav, bool valuation);

private:
    Clock& clock_;
    MarketDataPort& fundApi_;
    const AutomaticValuationSourceService& sources_;
    const FundRealtimeMergeService& merge_;
    FundRequestGroup requests_;
};

} // namespace varnelo
