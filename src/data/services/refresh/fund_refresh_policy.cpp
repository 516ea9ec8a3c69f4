/*
 * Decides when one fund's estimate and official NAV are fetched, and when an estimate counts as
 * the final one of its day. planFundRefresh combines the phase of the China day, the trigger and
 * the state of both channels into run flags and intervals. Finality is judged in two places that
 * share usableEstimateTime: resolveValuationFinalDecision weighs the estimate's stamp against the
 * clock, and isVerifiedFinalValuationSnapshot checks a held estimate by its stamp alone, given
 * earlier evidence. The functions keep no changing state between calls, so the caller must store
 * check times and decisions.
 */
#include "data/services/refresh/fund_refresh_policy.h"

#include "core/json/json_text.h"
#include "data/models/fund_models.h"
#include "data/services/refresh/ashare_calendar.h"
#include "shared/china_market.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

namespace varnelo {
namespace {

using namespace std::chrono_literals;

constexpr int kMorningOpenMinute = 540;        // 09:00
constexpr int kMiddayMinute = 690;             // 11:30
constexpr int kAfternoonMinute = 780;          // 13:00
// Serves as the end of the live phase, the latest accepted stamp of a final estimate and the
// moment the last window closes. Moving it shifts all three.
constexpr int kLiveEndMinute = 970;            // 16:10
constexpr int kRealNavMinute = 1080;           // 18:00
constexpr int kVerificationDueMinute = 960;    // 16:00
constexpr int kPrimarySourceCloseMinute = 900; // 15:00, first final minute of source 1
constexpr int kOtherSourceCloseMinute = 960;   // 16:00, first final minute of the other sources
constexpr std::int64_t kPrimarySourceId = 1;
constexpr auto kMiddayTailLength = 90s;
constexpr auto kShortInterval = 30s;
constexpr auto kLongInterval = 60s;
// The midday rest is the longest interval the planner hands out. Changing either minute without
// the constant in the header stops the build.
static_assert(std::chrono::minutes(kAfternoonMinute - kMiddayMinute) == kLongestRefreshCheckSpacing);

bool _isFiniteAbove(const std::optional<double>& value, double floor) {
    // The floor itself does not pass, and neither do NaN and infinity: with floor 0 a value of 0
    // fails.
    return value && std::isfinite(*value) && *value > floor;
}

bool _checkHasCome(const std::optional<Instant>& nextCheckAt, Instant now) {
    // A channel without a check time is due at once, and so is one whose check falls exactly on
    // now.
    return !nextCheckAt || *nextCheckAt <= now;
}

// Until 13:00:00 China time, at least one second.
Duration _durationUntilAfternoonStart(Instant now) {
    const ChinaWallTime china = toChinaTime(now);
    // At 12:59:30 this is 46770, which leaves 46800 - 46770 = 30 seconds. From 13:00:00 on the
    // result is 1 second, so the interval is never zero or negative.
    const int secondsOfDay = chinaMinutesOfDay(china) * 60 + china.second();
    const int remaining = kAfternoonMinute * 60 - secondsOfDay;
    return std::chrono::seconds(remaining > 0 ? remaining : 1);
}

std::string _firstFundType(const Json& map, std::initializer_list<std::string_view> keys) {
    if (!map.is_object()) {
        return {};
    }
    for (const auto key : keys) {
        std::string text = asString(jsonField(map, key));
        // The word 基金 only means "fund" and tells no type, so it is passed over like an empty text
        // and the next key gets its turn.
        if (!text.empty() && text != "基金") {
            return text;
        }
    }
    return {};
}

} // namespace

std::string_view valuationFinalizationMethodText(ValuationFinalizationMethod method) {
    switch (method) {
    case ValuationFinalizationMethod::sourceTerminalTime:
        return "source_terminal_time";
    case ValuationFinalizationMethod::windowClosed:
        return "window_closed";
    }
    return {};
}

std::string resolveFundValuationTargetDate(Instant now) {
    const ChinaWallTime china = toChinaTime(now);
    std::chrono::sys_days start = china.date();
    // On a weekend or before 09:00 the search starts a day earlier: Monday 08:59 starts from
    // Sunday and so reaches back to Friday.
    if (!isAshareWeekday(china) || chinaMinutesOfDay(china) < kMorningOpenMinute) {
        start -= std::chrono::days(1);
    }
    const auto day = latestTradingDayOnOrBefore(start);
    return day ? dateKeyOf(*day) : std::string();
}

bool isFinalValuationVerificationDue(Instant now) {
    const auto target = parseDateKey(resolveFundValuationTargetDate(now));
    if (!target) {
        return false;
    }
    const ChinaWallTime china = toChinaTime(now);
    // Once the China date is past the target the hour no longer matters. On Tuesday at 08:00 the
    // target is still Monday, so verification is due although 16:00 is far off.
    return china.date() > *target ||
           (china.date() == *target && chinaMinutesOfDay(china) >= kVerificationDueMinute);
}

FundRefreshPhase resolveFundRefreshPhase(Instant now, bool isTradingDay) {
    if (!isTradingDay) {
        return FundRefreshPhase::offhours;
    }
    const int minute = chinaMinutesOfDay(toChinaTime(now));
    // Each test relies on the ones above having failed, so the limits must stay in rising order. A
    // limit belongs to the phase it opens: minute 690 is midday, 780 is live again and 1080 is
    // realNav, which lasts until midnight.
    if (minute < kMorningOpenMinute) {
        return FundRefreshPhase::preopen;
    }
    if (minute < kMiddayMinute) {
        return FundRefreshPhase::valuationLive;
    }
    if (minute < kAfternoonMinute) {
        return FundRefreshPhase::midday;
    }
    if (minute < kLiveEndMinute) {
        return FundRefreshPhase::valuationLive;
    }
    if (minute < kRealNavMinute) {
        return FundRefreshPhase::valuationClose;
    }
    return FundRefreshPhase::realNav;
}

FundRefreshPlan planFundRefresh(const FundRefreshPlanInput& input) {
    using Phase = FundRefreshPhase;
    const Phase phase = resolveFundRefreshPhase(input.now, input.isTradingDay);
    const FundValuationChannelState& valuation = input.valuationChannel;
    const FundRealNavChannelState& realNav = input.realNavChannel;
    // The other triggers ignore nextCheckAt, and they also let the NAV channel run outside the
    // slow phases.
    const bool onTimer = input.trigger == FundRefreshTrigger::timer;
    const bool valuationOutstanding = valuation.needed && !valuation.finalized;
    const bool slowPhase = phase == Phase::realNav || phase == Phase::offhours;

    // During the break a fund whose check has come is fetched once, then rests until 13:00.
    const bool sleepToAfternoon = phase == Phase::midday && onTimer && valuationOutstanding &&
                                  !valuation.middayTailDue && valuation.nextCheckAt &&
                                  *valuation.nextCheckAt <= input.now;

    FundRefreshPlan plan;
    // With a check set for 11:35 and now 11:40, the fund runs and its interval is 80 minutes, so
    // the next check lands on 13:00. While middayTailDue holds, the interval stays at 30 seconds,
    // which leaves room for another try inside the short tail.
    if (sleepToAfternoon) {
        plan.valuationInterval = _durationUntilAfternoonStart(input.now);
    } else if (phase == Phase::valuationLive) {
        // The user's choice can slow the live phase down but not push it below 30 seconds.
        plan.valuationInterval = std::max<Duration>(input.userValuationInterval, kShortInterval);
    } else {
        plan.valuationInterval = slowPhase ? kLongInterval : kShortInterval;
    }
    plan.realNavInterval = slowPhase ? kLongInterval : kShortInterval;

    const bool valuationDue = !onTimer || _checkHasCome(valuation.nextCheckAt, input.now);
    const bool realNavDue = !onTimer || _checkHasCome(realNav.nextCheckAt, input.now);

    // The live phase asks only that the estimate is not finalized; needed plays no part here,
    // unlike in outstandingReason.
    const bool liveReason = phase == Phase::valuationLive && !valuation.finalized;
    // A final estimate (or a fund without estimates, which counts as final) needs no tail refresh.
    const bool middayReason =
        phase == Phase::midday && ((valuation.middayTailDue && !valuation.finalized) || sleepToAfternoon);
    // Midday on the timer is left out because middayReason covers it. Any other trigger during the
    // break still fetches an outstanding estimate.
    const bool outstandingReason =
        valuationOutstanding && (phase == Phase::preopen || phase == Phase::valuationClose || slowPhase ||
                                 (phase == Phase::midday && !onTimer));
    plan.runValuation = valuationDue && (liveReason || middayReason || outstandingReason);
    // On the timer the NAV channel runs in realNav and offhours only, even if its check time came
    // earlier in the day.
    plan.runRealNav = realNavDue && realNav.needed && !realNav.complete && (!onTimer || slowPhase);
    return plan;
}

bool needsMiddayTailRefresh(const FundSummary* fund, Instant now, std::string_view targetDate) {
    if (targetDate.empty()) {
        return false;
    }
    const ChinaWallTime china = toChinaTime(now);
    if (chinaWallDateKey(china) != targetDate) {
        return false;
    }
    const Instant tailStart =
        ChinaWallTime::fromFields(china.year(), china.month(), china.day(), 11, 30).toInstant();
    // The end is excluded: 11:31:29 is still inside the tail, 11:31:30 is not.
    if (now < tailStart || now - tailStart >= kMiddayTailLength) {
        return false;
    }
    // A null fund or an unreadable gztime counts as not having reached 11:30, so the refresh is
    // wanted.
    const auto estimate = fund ? fundEstimateTime(*fund) : std::nullopt;
    if (!estimate) {
        return true;
    }
    // A stamp of 11:29 on the target day asks for the refresh and 11:30 does not; a stamp from
    // another day asks for it at any minute.
    return !(chinaWallDateKey(*estimate) == targetDate && chinaMinutesOfDay(*estimate) >= kMiddayMinute);
}

bool isRealNavSnapshotComplete(const FundSummary* fund, std::string_view targetDate) {
    if (!fund || targetDate.empty() || !fund->jzrq()) {
        return false;
    }
    const std::string navDate = normalizeChinaDateKey(std::string_view(*fund->jzrq()));
    // Date keys are compared as text, which works only while their text order is also their date
    // order. A NAV newer than the target passes.
    if (navDate.empty() || navDate < targetDate) {
        return false;
    }
    if (!_isFiniteAbove(fund->dwjz(), 0) || !_isFiniteAbove(fund->zzl(), -100)) {
        return false;
    }
    if (_isFiniteAbove(fund->lastNav(), 0)) {
        return true;
    }
    // Without a usable lastNav the previous value is worked back from the change: dwjz 1.05 and
    // zzl 5 give 1.05 / 1.05 = 1. The earlier test that zzl is above -100 keeps the divisor above
    // zero.
    const double previous = *fund->dwjz() / (1 + *fund->zzl() / 100);
    return std::isfinite(previous) && previous > 0;
}

bool hasCompleteRealNavSnapshot(const FundSummary& fund) {
    return fund.jzrq() && isRealNavSnapshotComplete(&fund, *fund.jzrq());
}

std::optional<ChinaWallTime> fundEstimateTime(const FundSummary& fund) {
    return fund.gztime() ? parseChinaDateTime(*fund.gztime()) : std::nullopt;
}

std::optional<ChinaWallTime> usableEstimateTime(const FundSummary& fund) {
    if (!_isFiniteAbove(fund.gsz(), 0) || !_isFiniteAbove(fund.gszzl(), -100)) {
        return std::nullopt;
    }
    return fundEstimateTime(fund);
}

bool isVerifiedFinalValuationSnapshot(bool hasEvidence, const FundSummary* fund,
                                      std::string_view targetDate) {
    const std::string target = normalizeChinaDateKey(targetDate);
    if (!fund || target.empty() || !hasEvidence) {
        return false;
    }
    const auto estimate = usableEstimateTime(*fund);
    if (!estimate || chinaWallDateKey(*estimate) != target) {
        return false;
    }
    const int minute = chinaMinutesOfDay(*estimate);
    // Both ends count: source 1 may be stamped from 15:00 to 16:10, the others from 16:00 to
    // 16:10. The clock is not consulted, since hasEvidence stands for a decision already made.
    const int firstFinal =
        fund->dataSource() == kPrimarySourceId ? kPrimarySourceCloseMinute : kOtherSourceCloseMinute;
    return minute >= firstFinal && minute <= kLiveEndMinute;
}

ValuationFinalDecision resolveValuationFinalDecision(const FundSummary& fund, Instant now,
                                                     std::int64_t sourceId, std::string_view targetDate) {
    static const ValuationFinalDecision kNotFinal{};
    const auto target = parseDateKey(normalizeChinaDateKey(targetDate));
    if (!target) {
        return kNotFinal;
    }
    const auto estimate = usableEstimateTime(fund);
    if (!estimate || estimate->date() != *target) {
        return kNotFinal;
    }
    const bool primary = sourceId == kPrimarySourceId;
    const int stamped = chinaMinutesOfDay(*estimate);
    // Rejects stamps outside the same range that isVerifiedFinalValuationSnapshot accepts. The two
    // must agree, or an estimate declared final here would fail its later check.
    if (stamped < (primary ? kPrimarySourceCloseMinute : kOtherSourceCloseMinute) ||
        stamped > kLiveEndMinute) {
        return kNotFinal;
    }
    const ChinaWallTime china = toChinaTime(now);
    const auto today = china.date();
    if (today < *target) {
        return kNotFinal;
    }
    const int nowMinute = chinaMinutesOfDay(china);
    // For source 1 the first final minute is also the terminal one, so windowClosed can only come
    // out for the other sources.
    const int terminal = primary ? kPrimarySourceCloseMinute : kLiveEndMinute;
    // An estimate of another source stamped 16:05 is not final at 16:07, because a later one may
    // still arrive. From 16:10, or on a later day, it is final as windowClosed.
    if (stamped < terminal) {
        // Stamped inside the last window: final once that window has closed.
        if (today > *target || nowMinute >= kLiveEndMinute) {
            return {true, ValuationFinalizationMethod::windowClosed};
        }
        return kNotFinal;
    }
    // A source 1 estimate stamped 15:00 is final from 15:00 on; one of another source stamped
    // 16:10 is final from 16:10 on.
    if (today > *target || nowMinute >= terminal) {
        return {true, ValuationFinalizationMethod::sourceTerminalTime};
    }
    return kNotFinal;
}

std::string resolveFundType(const FundSummary* fund) {
    const Json& raw = fund ? fund->raw() : jsonNull();
    const Json& detail = jsonField(raw, "detail");
    // The five candidates are all computed before the loop starts, and their order sets the
    // precedence: the top level of the record, its FundBaseInfo, then detail and its FundBaseInfo,
    // and pingzhongdata last.
    for (std::string text : {
             _firstFundType(raw, {"fundType", "fund_type", "FType", "ftype", "fundtype", "FUNDTYPE",
                                  "FundBaseType", "jjlx", "categoryDesc", "CATEGORYDESC"}),
             _firstFundType(jsonField(raw, "FundBaseInfo"), {"FTYPE", "fundtype", "FUNDTYPE", "jjlx"}),
             _firstFundType(detail, {"fundType", "fund_type", "FType", "ftype", "fundtype", "jjlx",
                                     "categoryDesc", "CATEGORYDESC", "FundBaseType"}),
             _firstFundType(jsonField(detail, "FundBaseInfo"), {"FTYPE", "fundtype", "FUNDTYPE", "jjlx"}),
             _firstFundType(jsonField(raw, "pingzhongdata"),
                            {"fundType", "fund_type", "FType", "ftype", "fundtype", "jjlx", "categoryDesc",
                             "CATEGORYDESC"}),
         }) {
        if (!text.empty()) {
            return text;
        }
    }
    return {};
}

FundMarketProfile resolveFundMarketProfile(const FundSummary* fund) {
    if (!fund) {
        return {};
    }
    std::string declared = asString(jsonField(fund->raw(), "marketProfile"));
    if (!declared.empty()) {
        // Type and name stay empty when a profile is declared, so two funds with the same declared
        // text compare equal.
        return {std::move(declared), {}, {}};
    }
    return {{}, resolveFundType(fund), fund->name()};
}

} // namespace varnelo
