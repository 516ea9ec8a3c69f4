/*
 * Works out what a fund should fetch now from its cached summary, its ledger entry and the target
 * dates derived from `now`. _planFacts asks the planner about both channels at once, and plan()
 * and resolveNeed() then switch off the channel that is not the mode's. The two candidate counts
 * go through plan() for each fund they consider, so they follow the same rules as a refresh, while
 * the count of incomplete NAVs looks at the snapshots alone. isValuationFinalized supplies the
 * fact that ends the need for further estimates. Nothing is remembered between calls.
 */
#include "app/services/fund_refresh_policy_service.h"

#include "app/services/fund_scope_service.h"
#include "data/models/varnelo_data_state.h"
#include "data/services/refresh/fund_realtime_merge_service.h"
#include "data/services/refresh/fund_refresh_ledger.h"
#include "data/services/refresh/fund_refresh_metadata.h"
#include "data/services/refresh/fund_refresh_policy.h"

namespace varnelo {

namespace {

FundRefreshPlan _planFacts(const FundSummary* fund, std::string_view code,
                           const RefreshScheduleDecision& decision, const FundRefreshLedger& ledger,
                           Instant now, Duration monotonicNow, FundRefreshTrigger trigger,
                           Duration userValuationInterval) {
    const FundRefreshLedgerEntry* entry = ledger.entryFor(code);
    const std::string valuationTarget = resolveFundValuationTargetDate(now);
    const std::string realNavTarget = resolveRealNavTargetDate(now);
    // A fund that is not cached yet is taken to have estimates, so its first valuation is not
    // ruled out here.
    const bool hasEstimates = fund == nullptr || !fund->noValuation();
    const bool finalized =
        !hasEstimates || FundRefreshPolicyService::isValuationFinalized(entry, fund, valuationTarget);
    const bool complete = isRealNavSnapshotComplete(fund, realNavTarget);

    FundRefreshPlanInput input;
    input.now = now;
    input.marketProfile = resolveFundMarketProfile(fund);
    input.isTradingDay = decision.isTradingDay;
    input.trigger = trigger;
    input.userValuationInterval = userValuationInterval;
    // `needed` and `finalized` come out opposite in every case: a fund without estimates is
    // finalized and not needed, and for the others `needed` is simply the negation. The next check
    // and the midday tail are passed on as separate facts for the planner to weigh.
    input.valuationChannel = {
        .needed = hasEstimates && !finalized,
        .finalized = finalized,
        .nextCheckAt = ledger.valuationNextCheckAt(code, now, monotonicNow),
        .middayTailDue = needsMiddayTailRefresh(fund, now, valuationTarget),
    };
    input.realNavChannel = {
        .needed = !complete,
        .complete = complete,
        .nextCheckAt = ledger.realNavNextCheckAt(code, now, monotonicNow),
    };
    return planFundRefresh(input);
}

} // namespace

FundRefreshPolicyService::FundRefreshPolicyService(const FundRealtimeMergeService& merge,
                                                   const FundScopeService& scopes, const Clock& clock)
    : merge_(merge)
    , scopes_(scopes)
    , clock_(clock) {}

RealtimeRefreshPlan FundRefreshPolicyService::plan(const FundSummary* fund, std::string_view code,
                                                   const RefreshScheduleDecision& decision,
                                                   FundRefreshMode mode, const FundRefreshLedger& ledger,
                                                   Instant now, FundRefreshTrigger trigger,
                                                   Duration userValuationInterval) const {
    const FundRefreshPlan answer =
        _planFacts(fund, code, decision, ledger, now, clock_.monotonicNow(), trigger, userValuationInterval);
    // Only the run flags are narrowed. If both channels are due in valuation mode, the result is
    // true and false, yet both intervals are still filled in, so an interval alone does not mean
    // its channel runs.
    return {
        .runValuation = mode == FundRefreshMode::valuation && answer.runValuation,
        .runRealNav = mode == FundRefreshMode::realNav && answer.runRealNav,
        .valuationInterval = answer.valuationInterval,
        .realNavInterval = answer.realNavInterval,
    };
}

FundRefreshNeed FundRefreshPolicyService::resolveNeed(const VarneloDataState& state, std::string_view code,
                                                      const RefreshScheduleDecision& decision,
                                                      const FundRefreshLedger& ledger, FundRefreshMode mode,
                                                      const ChinaWallTime& chinaTime, Instant now,
                                                      FundRefreshTrigger trigger,
                                                      Duration userValuationInterval) const {
    const FundSummary* fund = state.fundsByCode->find(code);
    // The diagnostics go by `chinaTime` and the plan by `now`, so both have to describe the same
    // moment for the answers to agree.
    const FundRealtimeDecision diagnostics = merge_.buildRealtimeDiagnostics(fund, decision, chinaTime);
    const FundRefreshPlan answer =
        _planFacts(fund, code, decision, ledger, now, clock_.monotonicNow(), trigger, userValuationInterval);
    // Staleness ignores the mode, the trigger and the next checks. A fund lacking only lastNav is
    // stale even when neither channel is due, and so is a fund with no summary.
    const bool complete = fund != nullptr && fund->gsz() && fund->gszzl() && fund->gztime() && fund->dwjz() &&
                          fund->jzrq() && fund->zzl() && fund->lastNav() && !diagnostics.needsValuation &&
                          !diagnostics.needsRealNav;
    return {
        .runValuation = mode == FundRefreshMode::valuation && answer.runValuation,
        .runRealNav = mode == FundRefreshMode::realNav && answer.runRealNav,
        .stale = !complete,
    };
}

int FundRefreshPolicyService::countValuationCandidates(const VarneloDataState& state,
                                                       const RefreshScheduleDecision& decision,
                                                       const FundRefreshLedger& ledger, Instant now,
                                                       FundRefreshTrigger trigger) const {
    int count = 0;
    for (const std::string& code : scopes_.trackedFundCodes(state)) {
        const FundSummary* fund = state.fundsByCode->find(code);
        // A missing summary is not skipped, so a tracked fund that was never fetched can count as
        // a candidate.
        if (fund != nullptr && fund->noValuation()) {
            continue;
        }
        // No user interval is passed, so the count is planned with the default of 30 seconds,
        // whatever interval the user has set.
        if (plan(fund, code, decision, FundRefreshMode::valuation, ledger, now, trigger).runValuation) {
            ++count;
        }
    }
    return count;
}

int FundRefreshPolicyService::countRealNavCandidates(const VarneloDataState& state,
                                                     const RefreshScheduleDecision& decision,
                                                     const FundRefreshLedger& ledger, Instant now) const {
    int count = 0;
    // Funds without estimates stay in this loop, because they still have an official NAV to fetch.
    for (const std::string& code : scopes_.trackedFundCodes(state)) {
        const FundSummary* fund = state.fundsByCode->find(code);
        if (plan(fund, code, decision, FundRefreshMode::realNav, ledger, now).runRealNav) {
            ++count;
        }
    }
    return count;
}

// Neither the ledger nor the schedule is consulted, so a fund whose next check lies in the future
// still counts until its snapshot is complete.
int FundRefreshPolicyService::countIncompleteRealNav(const VarneloDataState& state, Instant now) const {
    const std::string target = resolveRealNavTargetDate(now);
    int count = 0;
    for (const std::string& code : scopes_.trackedFundCodes(state)) {
        if (!isRealNavSnapshotComplete(state.fundsByCode->find(code), target)) {
            ++count;
        }
    }
    return count;
}

// Evidence from either place is enough, but it only feeds the last test, which also has to accept
// the fund's own estimate for the target date. A fund without estimates returns early, as there is
// nothing to wait for.
bool FundRefreshPolicyService::isValuationFinalized(const FundRefreshLedgerEntry* entry,
                                                    const FundSummary* fund, std::string_view targetDate) {
    if (fund != nullptr && fund->noValuation()) {
        return true;
    }
    // The verified date alone is not enough: the evidence stored with it must also count as
    // current.
    const bool onFund = FundRefreshMetadata::closeValuationVerifiedDate(fund) == targetDate &&
                        FundRefreshMetadata::hasCurrentCloseValuationEvidence(fund);
    bool inLedger = false;
    // An entry for another target date, or one finalized under another policy version, proves
    // nothing here, so raising the version makes older ledger entries stop counting.
    if (entry != nullptr && entry->valuationTargetDate == targetDate &&
        entry->valuationStatus == FundRefreshVerificationStatus::verified &&
        entry->valuationFinalizationPolicyVersion == FundRefreshMetadata::kCurrentPolicyVersion) {
        // A fund that is not cached has no source: only an entry without one matches it.
        const std::optional<std::int64_t> fundSource =
            fund != nullptr ? std::optional<std::int64_t>(fund->dataSource()) : std::nullopt;
        const std::string& method = entry->valuationFinalizationMethod;
        // The source must match as well: an entry verified on source 2 does not finalize a fund
        // now on source 3. A method text other than these two, including an empty one, is not
        // accepted as proof.
        inLedger =
            entry->actualSourceId == fundSource &&
            (method == valuationFinalizationMethodText(ValuationFinalizationMethod::sourceTerminalTime) ||
             method == valuationFinalizationMethodText(ValuationFinalizationMethod::windowClosed));
    }
    return isVerifiedFinalValuationSnapshot(onFund || inLedger, fund, targetDate);
}

} // namespace varnelo
