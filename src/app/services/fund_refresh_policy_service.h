#pragma once

#include "core/async/clock.h"
#include "data/services/refresh/refresh_schedule_service.h"
#include "shared/china_time.h"

#include <chrono>
#include <string_view>

namespace varnelo {

class FundRealtimeMergeService;
class FundRefreshLedger;
class FundScopeService;
class FundSummary;
struct FundRefreshLedgerEntry;
struct VarneloDataState;

// What one fund's refresh should fetch now, narrowed to the mode of the run, and when each channel
// is looked at again.
struct RealtimeRefreshPlan {
    bool runValuation = false;
    bool runRealNav = false;
    Duration valuationInterval{};
    Duration realNavInterval{};
    bool operator==(const RealtimeRefreshPlan&) const = default;
};

// Whether a fund is due in a mode, and whether its figures are stale (it then ranks higher).
struct FundRefreshNeed {
    bool runValuation = false;
    bool runRealNav = false;
    bool stale = false;
    bool operator==(const FundRefreshNeed&) const = default;
};

// Gathers one fund's refresh facts (cached summary, ledger entry, target dates, final valuation
// evidence) into the per-fund planner and narrows its answer to one refresh mode: only the mode's
// own channel can be set. `now` is always the plain instant. Stateless; UI thread.
class FundRefreshPolicyService {
public:
    static constexpr Duration kDefaultValuationInterval = std::chrono::seconds(30);

    // All must outlive the service. The clock's monotonic time places the next checks the ledger
    // scheduled in this run.
    FundRefreshPolicyService(const FundRealtimeMergeService& merge, const FundScopeService& scopes,
                             const Clock& clock);

    RealtimeRefreshPlan plan(const FundSummary* fund, std::string_view code,
                             const RefreshScheduleDecision& decision, FundRefreshMode mode,
                             const FundRefreshLedger& ledger, Instant now,
                             FundRefreshTrigger trigger = FundRefreshTrigger::timer,
                             Duration userValuationInterval = kDefaultValuationInterval) const;
    FundRefreshNeed resolveNeed(const VarneloDataState& state, std::string_view code,
                                const RefreshScheduleDecision& decision, const FundRefreshLedger& ledger,
                                FundRefreshMode mode, const ChinaWallTime& chinaTime, Instant now,
                                FundRefreshTrigger trigger = FundRefreshTrigger::timer,
                                Duration userValuationInterval = kDefaultValuationInterval) const;
    // Tracked funds with estimates whose valuation is due under `trigger`.
    int countValuationCandidates(const VarneloDataState& state, const RefreshScheduleDecision& decision,
                                 const FundRefreshLedger& ledger, Instant now,
                                 FundRefreshTrigger trigger) const;
    // Tracked funds whose official NAV is due on a timer.
    int countRealNavCandidates(const VarneloDataState& state, const RefreshScheduleDecision& decision,
                               const FundRefreshLedger& ledger, Instant now) const;
    // Tracked funds (a missing summary counts) without a complete official NAV of the target date.
    int countIncompleteRealNav(const VarneloDataState& state, Instant now) const;

    // The day's final estimate is held: a fund without estimates, or evidence on the fund or in the
    // ledger (current rules, the fund's own source) together with an estimate that qualifies.
    static bool isValuationFinalized(const FundRefreshLedgerEntry* entry, const FundSummary* fund,
                                     std::string_view targetDate);

private:
    const FundRealtimeMergeService& merge_;
    const FundScopeService& scopes_;
    const Clock& clock_;
};

} // namespace varnelo
