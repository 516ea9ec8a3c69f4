/*
 * Refreshes one fund in two steps. `fetch` sets the next check times in the ledger, asks the
 * market data port for either the valuation or the real NAV, and reports failure through flags in
 * the outcome. `apply` needs an outcome with a result: it merges the fetched summary into the held
 * fund, records the response in the ledger, adjusts the fund's pending marks to match and tells
 * whether anything changed. Both steps write to the ledger they are given, so its state after
 * `fetch` feeds the decisions made in `apply`.
 */
#include "app/services/fund_refresh_executor.h"

#include "app/services/automatic_valuation_source_service.h"
#include "app/services/controller_ports.h"
#include "core/async/race.h"
#include "core/errors/app_exception.h"
#include "core/json/json.h"
#include "data/services/refresh/fund_realtime_merge_service.h"
#include "data/services/refresh/fund_refresh_ledger.h"
#include "data/services/refresh/fund_refresh_metadata.h"
#include "data/services/refresh/fund_refresh_policy.h"

#include <chrono>
#include <cmath>

namespace varnelo {

namespace {

std::optional<std::chrono::sys_days> _parseDateOnly(const std::optional<std::string>& value) {
    if (!value) {
        return std::nullopt;
    }
    const std::string key = normalizeChinaDateKey(std::string_view(*value));
    // The fixed offsets below need the full ten characters, four for the year and two each for
    // month and day with a separator between. Any other length means there is no date.
    if (key.size() != 10) {
        return std::nullopt;
    }
    const int year = std::stoi(key.substr(0, 4));
    const unsigned month = static_cast<unsigned>(std::stoi(key.substr(5, 2)));
    const unsigned day = static_cast<unsigned>(std::stoi(key.substr(8, 2)));
    const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month),
                                           std::chrono::day(day)};
    // Refuses days that the calendar does not have: "2024-02-30" has the right shape but gives no
    // date.
    if (!date.ok()) {
        return std::nullopt;
    }
    return std::chrono::sys_days(date);
}

std::optional<Instant> _estimateInstant(const FundSummary* fund) {
    if (fund == nullptr || !fund->gztime()) {
        return std::nullopt;
    }
    return parseChinaInstant(*fund->gztime());
}

} // namespace

FundRefreshExecutor::FundRefreshExecutor(Clock& clock, MarketDataPort& fundApi,
                                         const AutomaticValuationSourceService& sources,
                                         const FundRealtimeMergeService& merge)
    : clock_(clock)
    , fundApi_(fundApi)
    , sources_(sources)
    , merge_(merge)
    , requests_(clock) {}

// Does one kind of refresh per call, as the mode selects it and the plan must allow it too. The
// ledger is used only before the wait; afterwards only the outcome is filled in.
QCoro::Task<FundRefreshFetchOutcome>
FundRefreshExecutor::fetch(std::string code, std::optional<FundSummary> fund,
                           RefreshScheduleDecision decision, bool force, FundRefreshLedger& ledger,
                           RealtimeRefreshPlan plan, Instant now, FundRefreshMode mode) {
    const bool valuation = mode == FundRefreshMode::valuation && plan.runValuation;
    const bool realNav = mode == FundRefreshMode::realNav && plan.runRealNav;
    FundRefreshFetchOutcome outcome{.code = code, .valuation = valuation, .realNav = realNav};
    // Nothing is due: the ledger stays untouched and the outcome carries neither a result nor a
    // failure. Such an outcome must not go to `apply`, which throws without a result.
    if (!valuation && !realNav) {
        co_return outcome;
    }
    // Due after elapsed time: a wall clock set back must not hold the fund back until it catches up.
    ledger.scheduleNextChecksAfter(code,
                                   realNav ? std::optional<Duration>(plan.realNavInterval) : std::nullopt,
                                   valuation ? std::optional<Duration>(plan.valuationInterval) : std::nullopt,
                                   now, clock_.monotonicNow());
    try {
        const FundSummary* held = fund ? &*fund : nullptr;
        const std::string policyKey = fundApi_.valuationPolicyKey(held);
        const std::string valuationTarget = resolveFundValuationTargetDate(now);
        // Set for a forced refresh, for a decision that asks for it, or when the final check is
        // due and the ledger still has this policy key and target date pending. The real NAV flag
        // below has no counterpart to the decision's request.
        const bool valuationBypass =
            valuation && (force || decision.shouldRefreshValuation ||
                          (isFinalValuationVerificationDue(now) &&
                           ledger.valuationPending(code, policyKey, valuationTarget)));
        const bool realNavBypass =
            realNav && (force || ledger.realNavPending(code, resolveRealNavTargetDate(now)));
        // Captures copies of the code and the fund, so the request does not lean on the caller's
        // objects. The lambda is not a coroutine itself: it hands back the port's task.
        std::function<QCoro::Task<FundFetchResult>(FundRequestScope)> action =
            [this, code, fund, valuation, valuationBypass, realNavBypass](FundRequestScope scope) {
                return valuation ? fundApi_.fetchFundValuationResult(code, valuationBypass, fund, scope)
                                 : fundApi_.fetchFundRealNavResult(code, realNavBypass, scope);
            };
        auto running = requests_.run<FundFetchResult>(kFetchTimeLimit, std::move(action));
        outcome.result = co_await std::move(running);
    } catch (const TimeoutException&) {
        // A timeout sets both flags, so a caller that checks only `failed` still sees it. Its
        // handler must come before the catch-all, which would otherwise take it first.
        outcome.failed = true;
        outcome.timedOut = true;
    } catch (...) {
        outcome.failed = true;
    }
    co_return outcome;
}

// Puts a fetched result over the held fund, which may be null when there is none yet. The ledger
// is updated before the marks are written, because its answer decides which mark the fund gets.
FundRefreshApplyResult FundRefreshExecutor::apply(const FundSummary* fund,
                                                  const RefreshScheduleDecision& decision,
                                                  FundRefreshLedger& ledger, const ChinaWallTime& chinaTime,
                                                  const FundRefreshFetchOutcome& outcome, Instant now) const {
    if (!outcome.result) {
        throw AppException("不能应用空刷新结果");
    }
    const FundFetchResult& result = *outcome.result;
    const FundSummary& fetched = result.summary;
    // The key is worked out again from the fund as it is now. If it no longer equals the key the
    // response was fetched under, the estimate is not applied and the ledger records no valuation.
    // A real NAV result does not depend on the key.
    const bool keyMatches = !outcome.valuation || result.policyKey == fundApi_.valuationPolicyKey(fund);
    const bool estimateApplied = outcome.valuation && keyMatches;

    FundSummary merged =
        merge_.mergeFundRealtime(fund, decision, fetched, chinaTime, outcome.realNav, estimateApplied);
    if (outcome.valuation && !keyMatches) {
        merged = sources_.restoreSnapshot(fund, merged);
    }
    // The requested source comes first here, while the ledger entry below prefers the actual one.
    // With 1 requested and 2 delivered, the fund is given source 1 and the ledger records 2.
    const std::optional<int> namedSource =
        result.requestedSourceId ? result.requestedSourceId : result.actualSourceId;
    if (estimateApplied && namedSource) {
        merged = sources_.applySource(merged, *namedSource);
    }
    if (estimateApplied) {
        const std::optional<int> actualSource =
            result.actualSourceId ? result.actualSourceId : result.requestedSourceId;
        const bool verified = ledger.recordValuationResponse({
            .code = outcome.code,
            .actualSourceId = actualSource ? std::optional<std::int64_t>(*actualSource) : std::nullopt,
            .gszzl = fetched.gszzl(),
            .gsz = fetched.gsz(),
            .respondedAt = result.respondedAt,
            .previousDataTime = _estimateInstant(fund),
            .fromNetwork = result.fromNetwork,
            .policyKey = result.policyKey,
            .dataTime = _estimateInstant(&fetched),
            .requestStartedAt = result.requestStartedAt,
        });
        const std::string valuationTarget = resolveFundValuationTargetDate(now);
        if (verified) {
            const FundRefreshLedgerEntry* entry = ledger.entryFor(outcome.code);
            // A verified valuation must come with a source and a method, as both are written into
            // the fund below. Without them it throws rather than mark a valuation as final with no
            // evidence.
            if (entry == nullptr || !entry->actualSourceId || entry->valuationFinalizationMethod.empty()) {
                throw AppException("最终估值缺少完成证据");
            }
            Json map = merged.raw();
            FundRefreshMetadata::verifyCloseValuation(
                map, valuationTarget, entry->valuationFinalizationMethod, *entry->actualSourceId);
            merged = FundSummary::fromJson(map);
        } else if (isFinalValuationVerificationDue(now) &&
                   ledger.valuationPending(outcome.code, result.policyKey, valuationTarget)) {
            Json map = merged.raw();
            FundRefreshMetadata::keepValuationPending(map);
            merged = FundSummary::fromJson(map);
        }
    }
    if (outcome.realNav) {
        const std::string realNavTarget = resolveRealNavTargetDate(now);
        const bool verified = ledger.recordRealNavResponse({
            .code = outcome.code,
            .respondedAt = result.respondedAt,
            .snapshotComplete = isRealNavSnapshotComplete(&fetched, realNavTarget),
            .previousNavDate = fund != nullptr ? _parseDateOnly(fund->jzrq()) : std::nullopt,
            .fromNetwork = result.fromNetwork,
            .navDate = _parseDateOnly(fetched.jzrq()),
            .requestStartedAt = result.requestStartedAt,
        });
        if (verified) {
            Json map = merged.raw();
            // Only when both targets fall on the same date and the valuation is still pending. A
            // NAV for another day says nothing about this day's estimate.
            if (resolveFundValuationTargetDate(now) == realNavTarget &&
                ledger.valuationPending(outcome.code, result.policyKey, realNavTarget)) {
                // The day's official NAV is known: its estimate needs no further refresh.
                FundRefreshMetadata::completeValuation(map);
            }
            merged = FundSummary::fromJson(map);
        }
    }
    // Worked out before the return statement, which moves `merged` away.
    const bool changed = didChange(merged, fund, outcome.realNav, estimateApplied);
    return {std::move(merged), changed};
}

// Compares only the fields of the kind that was applied, so other differences do not count as a
// change. With no held fund, any applied kind counts as one.
bool FundRefreshExecutor::didChange(const FundSummary& next, const FundSummary* old, bool realNav,
                                    bool valuation) {
    if (old == nullptr) {
        return valuation || realNav;
    }
    // The pending mark is part of the comparison: figures that stay the same still count as a
    // change when the valuation goes from pending to settled.
    if (valuation &&
        (next.gsz() != old->gsz() || next.gszzl() != old->gszzl() || next.gztime() != old->gztime() ||
         FundRefreshMetadata::valuationPending(&next) != FundRefreshMetadata::valuationPending(old))) {
        return true;
    }
    if (!realNav) {
        return false;
    }
    return next.dwjz() != old->dwjz() || next.jzrq() != old->jzrq() || next.zzl() != old->zzl() ||
           next.lastNav() != old->lastNav() ||
           FundRefreshMetadata::realNavPending(next) != FundRefreshMetadata::realNavPending(*old);
}

} // namespace varnelo
