/*
 * Combines a held fund record with a fetched one and tells whether a record needs new figures.
 * mergeFundRealtime first strips parts with implausible dates from both records, then _merge
 * chooses the NAV part and the estimate part separately, each by its own ranking. The chosen parts
 * are written over a JSON map of both records, fields that belong to the held record are put back,
 * and pending flags are cleared when the fetch is new enough. The map becomes a FundSummary again
 * at the end. The needsValuationRefresh and needsRealNavRefresh rules also widen what _merge
 * picks, beyond what its caller asked for.
 */
#include "data/services/refresh/fund_realtime_merge_service.h"

#include "core/text/enum_names.h"

#include "core/json/json_text.h"
#include "data/models/fund_models.h"
#include "data/services/market/fund_history_document.h"
#include "data/services/refresh/ashare_calendar.h"
#include "data/services/refresh/fund_refresh_metadata.h"
#include "data/services/refresh/fund_refresh_policy.h"

#include <chrono>

namespace varnelo {
namespace {

using std::chrono::sys_days;

// A missing date and an unreadable one both give no value, so callers treat them alike.
std::optional<sys_days> _navDate(const FundSummary& fund) {
    if (!fund.jzrq()) {
        return std::nullopt;
    }
    return parseDateKey(normalizeChinaDateKey(std::string_view(*fund.jzrq())));
}

// Monday to Friday before the date of `now` (no holidays are known).
std::optional<sys_days> _previousTradingDay(const ChinaWallTime& now) {
    return latestTradingDayOnOrBefore(now.date() - std::chrono::days(1));
}

// The windows after the session in which a fetched estimate may still be yesterday's.
bool _isAfterSessionWindow(MarketRefreshWindow window) {
    switch (window) {
    case MarketRefreshWindow::valuationCloseSnapshot:
    case MarketRefreshWindow::valuationFrozenAfterClose:
    case MarketRefreshWindow::realNavSessionWarmup:
    case MarketRefreshWindow::realNavSessionPeak:
    case MarketRefreshWindow::realNavSessionLate:
        return true;
    // In these windows a usable fetched estimate no older than the held one is enough to complete
    // the refresh.
    case MarketRefreshWindow::valuationSessionMorning:
    case MarketRefreshWindow::valuationSessionAfternoon:
    case MarketRefreshWindow::valuationFrozenAtMidday:
    case MarketRefreshWindow::idle:
        break;
    }
    return false;
}

std::optional<std::string> _either(const std::optional<std::string>& preferred,
                                   const std::optional<std::string>& fallback) {
    return preferred ? preferred : fallback;
}

// A non-finite number (a lenient read of "NaN") counts as absent.
std::optional<double> _either(std::optional<double> preferred, std::optional<double> fallback) {
    // The fallback is checked as well, so the result is a finite number or absent.
    return finiteNumber(preferred) ? preferred : finiteNumber(fallback);
}

template <typename T>
Json _mergeJsonOrNull(const std::optional<T>& value) {
    // An absent value becomes an explicit null. Written into the merged map, it replaces whatever
    // the fetched record put under that key.
    return value ? Json(*value) : Json();
}

// The NAV fields of one record on their own, used when no NAV is to be picked and when the two NAV
// dates differ.
FundRealtimeSnapshot _heldNavPart(const FundSummary& fund) {
    return {.dwjz = finiteNumber(fund.dwjz()),
            .jzrq = fund.jzrq(),
            .zzl = finiteNumber(fund.zzl()),
            .lastNav = finiteNumber(fund.lastNav())};
}

FundRealtimeSnapshot _heldEstimatePart(const FundSummary& fund) {
    return {.gsz = finiteNumber(fund.gsz()), .gszzl = finiteNumber(fund.gszzl()), .gztime = fund.gztime()};
}

// The winner's NAV values, gaps filled from the other record only when it is not of another NAV date.
FundRealtimeSnapshot _buildRealSnapshot(const FundSummary& winner, const FundSummary& other) {
    const auto winnerDate = _navDate(winner);
    const auto otherDate = _navDate(other);
    // If the winner has Tuesday's NAV without lastNav and the other record is of Monday, lastNav
    // stays absent: Monday's lastNav belongs to the day before Monday and would give a wrong daily
    // profit.
    if (winnerDate && otherDate && *winnerDate != *otherDate) {
        return _heldNavPart(winner);
    }
    // Reached with equal dates or with a date missing on either side. The date itself may then be
    // filled from the other record too.
    return {
        .dwjz = _either(winner.dwjz(), other.dwjz()),
        .jzrq = _either(winner.jzrq(), other.jzrq()),
        .zzl = _either(winner.zzl(), other.zzl()),
        .lastNav = _either(winner.lastNav(), other.lastNav()),
    };
}

// The keys of a part are erased as a group, so no value stays behind without the date it belongs
// to.
constexpr const char* kEstimateKeys[] = {"gsz", "gszzl", "gztime"};
constexpr const char* kNavKeys[] = {"dwjz", "jzrq", "zzl", "lastNav"};

// The record without its estimate when the estimate is dated outside the window of outside dates,
// and without its NAV part when the NAV date is; none when nothing lies outside. Whatever path a
// record came by (a fetch, a cached record, a public snapshot), such a date is a broken value and
// never the newest one.
std::optional<FundSummary> _withoutImplausibleParts(const FundSummary& fund, const ChinaWallTime& now) {
    const auto estimate = fundEstimateTime(fund);
    // A part without a readable date is left alone; only a date that can be read and lies outside
    // the window drops it.
    const bool dropEstimate = estimate && !isPlausibleOutsideDay(estimate->date(), now.date());
    const auto navDate = _navDate(fund);
    const bool dropNav = navDate && !isPlausibleOutsideDay(*navDate, now.date());
    if (!dropEstimate && !dropNav) {
        return std::nullopt;
    }
    // The keys are removed from a JSON copy, so the caller's record keeps its values.
    Json map = fund.toJson();
    if (dropEstimate) {
        for (const char* key : kEstimateKeys) {
            map.erase(key);
        }
    }
    if (dropNav) {
        for (const char* key : kNavKeys) {
            map.erase(key);
        }
    }
    return FundSummary::fromJson(map);
}

// The number of rows is part of the type, so a new state needs a row here and a higher count.
constexpr EnumNameTable<ValuationCompletionState, 3> kCompletionStateNames{{
    {ValuationCompletionState::none, "none"},
    {ValuationCompletionState::fallbackCloseSnapshot, "fallbackCloseSnapshot"},
    {ValuationCompletionState::strictCloseSnapshot, "strictCloseSnapshot"},
}};

} // namespace

std::string_view enumValueName(ValuationCompletionState value) {
    return enumNameIn(kCompletionStateNames, value);
}

std::string enumText(ValuationCompletionState value) {
    return qualifiedEnumText("ValuationCompletionState", enumValueName(value));
}

FundSummary FundRealtimeMergeService::mergeFundRealtime(const FundSummary* current,
                                                        const RefreshScheduleDecision& decision,
                                                        const FundSummary& fetched, const ChinaWallTime& now,
                                                        bool applyRealNav, bool applyValuation) const {
    const auto fetchedInWindow = _withoutImplausibleParts(fetched, now);
    if (!current) {
        return fetchedInWindow ? *fetchedInWindow : fetched;
    }
    // The held record is filtered too: a NAV date far in the future would otherwise beat each
    // fetched NAV that is not of today, and the fund would stay stuck on it.
    const auto heldInWindow = _withoutImplausibleParts(*current, now);
    return _merge(heldInWindow ? *heldInWindow : *current, decision,
                  fetchedInWindow ? *fetchedInWindow : fetched, now, applyRealNav, applyValuation);
}

FundSummary FundRealtimeMergeService::_merge(const FundSummary& held, const RefreshScheduleDecision& decision,
                                             const FundSummary& fetched, const ChinaWallTime& now,
                                             bool applyRealNav, bool applyValuation) const {
    const FundSummary* current = &held;
    // The flags can only widen the choice. Even when the caller passes false, a part is picked if
    // the held record is pending, incomplete or due.
    const bool pickEstimate = applyValuation || needsValuationRefresh(current, decision);
    const bool pickNav = applyRealNav || needsRealNavRefresh(current, decision, now);
    // When the NAV is not to be picked, the held part is used as it is, so fetched NAV fields do
    // not slip in through the overlay below.
    const FundRealtimeSnapshot nav =
        pickNav ? pickBestRealNavSnapshot(held, fetched, now) : _heldNavPart(held);
    const FundRealtimeSnapshot estimate =
        pickEstimate ? pickBestValuationSnapshot(held, fetched, now) : _heldEstimatePart(held);

    // An empty name, or one that only repeats the code, must not replace the held name.
    const bool fetchedNameUsable = !fetched.name().empty() && fetched.name() != fetched.code();
    Json map = held.toJson();
    const Json fetchedMap = fetched.toJson();
    // The order matters: held fields first, each fetched key over them, then the assignments below
    // for fields with a rule of their own. Moved before this loop, those assignments would be
    // overwritten by fetched values. Keys found only in the held record survive.
    for (auto it = fetchedMap.begin(); it != fetchedMap.end(); ++it) {
        map[it.key()] = it.value();
    }
    map["code"] = held.code();
    map["name"] = fetchedNameUsable ? fetched.name() : held.name();
    map["dwjz"] = _mergeJsonOrNull(nav.dwjz);
    map["jzrq"] = _mergeJsonOrNull(nav.jzrq);
    map["zzl"] = _mergeJsonOrNull(nav.zzl);
    map["lastNav"] = _mergeJsonOrNull(nav.lastNav);
    map["gsz"] = _mergeJsonOrNull(estimate.gsz);
    map["gszzl"] = _mergeJsonOrNull(estimate.gszzl);
    map["gztime"] = _mergeJsonOrNull(estimate.gztime);
    // Source choice, confirm days and display switches come from the held record, so a fetch
    // cannot change them.
    map["dataSource"] = held.dataSource();
    map["valuationSource"] = jsonField(held.raw(), "valuationSource");
    map["confirmDays"] = _mergeJsonOrNull(held.confirmDays());
    map["showImageChart"] = held.showImageChart();
    map["noValuation"] = held.noValuation();
    // A finite fetched figure wins; otherwise the held one is restored, as the loop above may have
    // copied a null over it.
    map["week1"] = _mergeJsonOrNull(_either(fetched.week1(), held.week1()));
    map["month1"] = _mergeJsonOrNull(_either(fetched.month1(), held.month1()));
    map["year1"] = _mergeJsonOrNull(_either(fetched.year1(), held.year1()));

    // The pending flag is cleared only when the caller asked for the estimate, not when
    // needsValuationRefresh alone caused the pick.
    if (const auto fetchedTime = usableEstimateTime(fetched); applyValuation && fetchedTime) {
        const auto heldTime = fundEstimateTime(held);
        // An equal time counts, so fetching the same estimate again can complete the refresh. An
        // older one leaves the flag as it was.
        bool completes = !heldTime || *fetchedTime >= *heldTime;
        if (completes && _isAfterSessionWindow(decision.window)) {
            // After the session only the estimate of the day being sought completes the refresh.
            completes = chinaWallDateKey(*fetchedTime) == resolveFundValuationTargetDate(now.toInstant());
        }
        if (completes) {
            FundRefreshMetadata::completeValuation(map);
        }
    }

    if (applyRealNav && hasCompleteRealNavSnapshot(fetched)) {
        const auto fetchedDate = _navDate(fetched);
        const auto heldDate = _navDate(held);
        // With Tuesday's NAV held, a fetched NAV of Monday completes nothing, while another one of
        // Tuesday does unless the test below asks for today's.
        bool completes = fetchedDate && (!heldDate || *fetchedDate >= *heldDate);
        if (completes && decision.isTradingDay && decision.shouldRefreshRealNav) {
            // In the evening windows only today's NAV completes the refresh.
            completes = *fetchedDate == now.date();
        }
        if (completes) {
            FundRefreshMetadata::completeRealNav(map);
        }
    }
    // Has to come last, because the completion steps above change the map and not a record.
    return FundSummary::fromJson(map);
}

FundRealtimeSnapshot FundRealtimeMergeService::pickBestValuationSnapshot(const FundSummary& current,
                                                                         const FundSummary& fetched,
                                                                         const ChinaWallTime& now) const {
    const auto heldState = resolveValuationCompletionState(&current, now);
    const auto fetchedState = resolveValuationCompletionState(&fetched, now);
    const auto heldTime = fundEstimateTime(current);
    const auto fetchedTime = fundEstimateTime(fetched);

    bool fetchedWins = false;
    // Rank comes before time and relies on the declared order of the enum. A held strict snapshot
    // of 15:00 stays even if a fetched fallback snapshot says 15:05.
    if (fetchedState > heldState) {
        fetchedWins = true;
    } else if (fetchedState == heldState && heldTime && fetchedTime) {
        fetchedWins = *fetchedTime >= *heldTime;
    } else {
        // Reached when the held record ranks higher or a time is missing. A rank above none
        // implies a time, so a higher held rank wins here; otherwise fetched wins only as the one
        // record with a time.
        fetchedWins = fetchedTime && !heldTime;
    }
    const FundSummary& winner = fetchedWins ? fetched : current;
    const FundSummary& other = fetchedWins ? current : fetched;
    return {
        .gsz = _either(winner.gsz(), other.gsz()),
        .gszzl = _either(winner.gszzl(), other.gszzl()),
        .gztime = _either(winner.gztime(), other.gztime()),
    };
}

FundRealtimeSnapshot FundRealtimeMergeService::pickBestRealNavSnapshot(const FundSummary& current,
                                                                       const FundSummary& fetched,
                                                                       const ChinaWallTime& now) const {
    const sys_days today = now.date();
    const auto previous = _previousTradingDay(now);
    const auto heldDate = _navDate(current);
    const auto fetchedDate = _navDate(fetched);

    // The first rule that applies decides.
    bool fetchedWins = false;
    // An absent date is not equal to today, so no separate test is needed. A fetched NAV of today
    // also replaces a held one of today.
    if (fetchedDate == today) {
        // Both dates are known and the held one is not today's: the newer date wins, and on equal
        // dates the fetched values do.
        fetchedWins = true;
    } else if (heldDate != today && heldDate && fetchedDate && *fetchedDate >= *heldDate) {
        // A held NAV of today stays, even against a fetched one dated a day or two ahead, which
        // the date window lets through.
        fetchedWins = true;
    } else if (heldDate == today) {
        // Reached when the held record has no date, or has one later than the fetched date that is
        // not today.
        fetchedWins = false;
    } else if (fetchedDate && fetchedDate == previous) {
        fetchedWins = true;
    } else if (heldDate && heldDate == previous) {
        fetchedWins = false;
    } else {
        fetchedWins = fetchedDate && !heldDate;
    }
    return fetchedWins ? _buildRealSnapshot(fetched, current) : _buildRealSnapshot(current, fetched);
}

ValuationCompletionState
FundRealtimeMergeService::resolveValuationCompletionState(const FundSummary* summary,
                                                          const ChinaWallTime& now) const {
    if (!summary) {
        return ValuationCompletionState::none;
    }
    const auto estimate = fundEstimateTime(*summary);
    // The state is about today alone: an estimate of an earlier day ranks as none, however final
    // it was then.
    if (!estimate || estimate->date() != now.date()) {
        return ValuationCompletionState::none;
    }
    return FundRefreshMetadata::closeValuationVerifiedDate(summary) == chinaWallDateKey(now)
               ? ValuationCompletionState::strictCloseSnapshot
               : ValuationCompletionState::fallbackCloseSnapshot;
}

bool FundRealtimeMergeService::needsValuationRefresh(const FundSummary* current,
                                                     const RefreshScheduleDecision& decision) const {
    // Tested first, so a fund that shows no estimate is not refreshed even if its record still
    // carries a pending flag.
    if (current && current->noValuation()) {
        return false;
    }
    if (FundRefreshMetadata::valuationPending(current)) {
        return true;
    }
    // With no record at all the answer is true, and an estimate lacking its value, change or time
    // counts as missing.
    if (!current || !current->gsz() || !current->gszzl() || !current->gztime()) {
        return true;
    }
    return decision.shouldRefreshValuation;
}

bool FundRealtimeMergeService::needsRealNavRefresh(const FundSummary* current,
                                                   const RefreshScheduleDecision& decision,
                                                   const ChinaWallTime& now) const {
    if (!current || FundRefreshMetadata::realNavPending(*current)) {
        return true;
    }
    const auto navDate = _navDate(*current);
    if (!navDate || !hasCompleteRealNavSnapshot(*current)) {
        return true;
    }
    // Outside the windows that ask for a NAV, a complete NAV of an earlier day is good enough.
    return decision.isTradingDay && decision.shouldRefreshRealNav && *navDate != now.date();
}

FundRealtimeDecision FundRealtimeMergeService::buildRealtimeDiagnostics(
    const FundSummary* current, const RefreshScheduleDecision& decision, const ChinaWallTime& now) const {
    return {.needsRealNav = needsRealNavRefresh(current, decision, now),
            .needsValuation = needsValuationRefresh(current, decision)};
}

} // namespace varnelo
