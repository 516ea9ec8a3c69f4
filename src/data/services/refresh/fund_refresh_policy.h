#pragma once

#include "core/async/instant.h"
#include "data/services/refresh/refresh_schedule_service.h"
#include "shared/china_time.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnelo {

class FundSummary;

// The longest spacing planFundRefresh gives a fund's next check: the midday rest from 11:30 to 13:00
// (the user's interval is at most 300 s, the other spacings a minute).
inline constexpr Duration kLongestRefreshCheckSpacing = std::chrono::minutes(90);

// The phase of the China day for one fund's refresh. A separate scale from the market windows:
// the live phase runs to 16:10, ten minutes past the close snapshot window.
enum class FundRefreshPhase {
    preopen,
    valuationLive,
    midday,
    valuationClose,
    realNav,
    offhours,
};

struct FundValuationChannelState {
    // The fund has an estimate to refresh and it is not final yet.
    bool needed = false;
    // The final estimate of the fund valuation target date is already held.
    bool finalized = false;
    std::optional<Instant> nextCheckAt;
    // needsMiddayTailRefresh of the fund.
    bool middayTailDue = false;
};

struct FundRealNavChannelState {
    // The NAV snapshot is not complete for the real-NAV target date.
    bool needed = false;
    bool complete = false;
    std::optional<Instant> nextCheckAt;
};

// The market a fund trades in, as far as its record tells: its own "marketProfile" text, or else
// its type and name. The planner carries it for its callers; no refresh rule depends on it yet.
struct FundMarketProfile {
    // The record's "marketProfile" as trimmed text; "" when it has none.
    std::string declared;
    // resolveFundType and the name, read only when nothing is declared.
    std::string fundType;
    std::string name;

    bool operator==(const FundMarketProfile&) const = default;
};

struct FundRefreshPlanInput {
    Instant now;
    FundMarketProfile marketProfile;
    bool isTradingDay = false;
    FundRefreshTrigger trigger = FundRefreshTrigger::timer;
    // The user's refresh interval (30, 60, 120 or 300 s).
    Duration userValuationInterval = std::chrono::seconds(30);
    FundValuationChannelState valuationChannel;
    FundRealNavChannelState realNavChannel;
};

struct FundRefreshPlan {
    bool runValuation = false;
    bool runRealNav = false;
    Duration valuationInterval{};
    Duration realNavInterval{};

    bool operator==(const FundRefreshPlan&) const = default;
};

// How an estimate was found to be the day's final one. The text forms are what the ledger and the
// fund's flags store.
enum class ValuationFinalizationMethod {
    sourceTerminalTime,
    windowClosed,
};

// "source_terminal_time" or "window_closed".
std::string_view valuationFinalizationMethodText(ValuationFinalizationMethod method);

struct ValuationFinalDecision {
    bool isFinal = false;
    // Present only when final.
    std::optional<ValuationFinalizationMethod> method;

    bool operator==(const ValuationFinalDecision&) const = default;
};

// The trading day whose estimate a fund's valuation refresh seeks: today from 09:00 on a weekday,
// otherwise the previous weekday. "" when none is found.
std::string resolveFundValuationTargetDate(Instant now);

// Whether the final estimate of the fund valuation target date can be verified: from 16:00 China
// time on that date.
bool isFinalValuationVerificationDue(Instant now);

FundRefreshPhase resolveFundRefreshPhase(Instant now, bool isTradingDay);

// Whether each channel of one fund is due now, and how long until each is looked at again.
FundRefreshPlan planFundRefresh(const FundRefreshPlanInput& input);

// The one extra refresh right after the morning close (11:30:00 up to 11:31:30 on the target day)
// for a fund whose estimate does not yet reach 11:30.
bool needsMiddayTailRefresh(const FundSummary* fund, Instant now, std::string_view targetDate);

// The fund holds an official NAV of the target date or later with a usable change figure.
bool isRealNavSnapshotComplete(const FundSummary* fund, std::string_view targetDate);
// isRealNavSnapshotComplete against the fund's own NAV date.
bool hasCompleteRealNavSnapshot(const FundSummary& fund);

// With evidence of verification, whether the fund's estimate itself is a final one of the target date.
bool isVerifiedFinalValuationSnapshot(bool hasEvidence, const FundSummary* fund, std::string_view targetDate);

// Whether the estimate `fund` holds, fetched from valuation source `sourceId`, is the final one of
// the target date at the instant `now`.
ValuationFinalDecision resolveValuationFinalDecision(const FundSummary& fund, Instant now,
                                                     std::int64_t sourceId, std::string_view targetDate);

// The China time of the fund's gztime; none when it is missing or unreadable.
std::optional<ChinaWallTime> fundEstimateTime(const FundSummary& fund);
// The China time of the fund's estimate when the estimate is usable: gsz finite above 0, gszzl
// finite above -100 and a readable gztime.
std::optional<ChinaWallTime> usableEstimateTime(const FundSummary& fund);

// The fund's type text from its source data; "" when no candidate qualifies.
std::string resolveFundType(const FundSummary* fund);

FundMarketProfile resolveFundMarketProfile(const FundSummary* fund);

} // namespace varnelo
