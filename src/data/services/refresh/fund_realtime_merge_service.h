#pragma once

#include "data/services/refresh/refresh_schedule_service.h"
#include "shared/china_time.h"

#include <optional>
#include <string>
#include <string_view>

namespace varnelo {

class FundSummary;

// The chosen values of one part of a fund record: the official NAV part (dwjz, jzrq, zzl, lastNav)
// or the estimate part (gsz, gszzl, gztime). The other part's fields stay absent.
struct FundRealtimeSnapshot {
    std::optional<double> dwjz;
    std::optional<std::string> jzrq;
    std::optional<double> zzl;
    std::optional<double> lastNav;
    std::optional<double> gsz;
    std::optional<double> gszzl;
    std::optional<std::string> gztime;

    bool operator==(const FundRealtimeSnapshot&) const = default;
};

struct FundRealtimeDecision {
    bool needsRealNav = false;
    bool needsValuation = false;

    bool operator==(const FundRealtimeDecision&) const = default;
};

// How far a record's estimate is from being the final one of a day. Declared in rank order.
enum class ValuationCompletionState {
    none,
    fallbackCloseSnapshot,
    strictCloseSnapshot,
};

std::string_view enumValueName(ValuationCompletionState value);
std::string enumText(ValuationCompletionState value);

// Decides what a fund's record becomes when fresh figures arrive, and whether it needs any. Pure
// and stateless. Every `now` here is China wall time.
class FundRealtimeMergeService {
public:
    // The record after a fetch: each of the two parts is kept or picked by its own rule, the rest
    // comes from `fetched` except identity, source choice and display switches; a fetch that
    // completes a pending refresh clears that flag. Without a held record, `fetched` unchanged.
    // An estimate or NAV of either record dated outside the window of outside dates (1990-01-01 to
    // two days after the date of `now`) counts as absent: it never wins, fills nothing and
    // completes nothing.
    FundSummary mergeFundRealtime(const FundSummary* current, const RefreshScheduleDecision& decision,
                                  const FundSummary& fetched, const ChinaWallTime& now, bool applyRealNav,
                                  bool applyValuation) const;

    FundRealtimeSnapshot pickBestValuationSnapshot(const FundSummary& current, const FundSummary& fetched,
                                                   const ChinaWallTime& now) const;
    // Prefers today's NAV, then the newer date, then the previous trading day's; never mixes the
    // values of two NAV dates.
    FundRealtimeSnapshot pickBestRealNavSnapshot(const FundSummary& current, const FundSummary& fetched,
                                                 const ChinaWallTime& now) const;

    ValuationCompletionState resolveValuationCompletionState(const FundSummary* summary,
                                                             const ChinaWallTime& now) const;

    bool needsValuationRefresh(const FundSummary* current, const RefreshScheduleDecision& decision) const;
    bool needsRealNavRefresh(const FundSummary* current, const RefreshScheduleDecision& decision,
                             const ChinaWallTime& now) const;
    FundRealtimeDecision buildRealtimeDiagnostics(const FundSummary* current,
                                                  const RefreshScheduleDecision& decision,
                                                  const ChinaWallTime& now) const;

private:
    FundSummary _merge(const FundSummary& held, const RefreshScheduleDecision& decision,
                       const FundSummary& fetched, const ChinaWallTime& now, bool applyRealNav,
                       bool applyValuation) const;
};

} // namespace varnelo
