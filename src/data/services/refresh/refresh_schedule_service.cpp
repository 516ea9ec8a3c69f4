/*
 * Maps a moment of the China day to what may be refreshed then, and translates the refresh enums
 * into names and into each other. An instant is converted to China time once; the weekday and the
 * minute then select one of the constant decisions below, and the returned reference stays valid
 * because those constants live as long as the program. RefreshScheduleService offers the same
 * lookup as coroutines, where only the overload for instants passes through the overridable
 * resolveClockNow.
 */
#include "data/services/refresh/refresh_schedule_service.h"

#include "core/text/enum_names.h"
#include "data/services/refresh/ashare_calendar.h"
#include "shared/china_market.h"

#include <array>
#include <utility>

namespace varnelo {
namespace {

// fundRefreshModeFromName reads these names back, so a changed text would leave names stored
// earlier unrecognized.
constexpr EnumNameTable<FundRefreshMode, 2> kModeNames{{
    {FundRefreshMode::valuation, "valuation"},
    {FundRefreshMode::realNav, "realNav"},
}};

constexpr EnumNameTable<ScheduledRefreshTrigger, 5> kScheduledTriggerNames{{
    {ScheduledRefreshTrigger::periodic, "periodic"},
    {ScheduledRefreshTrigger::coldStart, "coldStart"},
    {ScheduledRefreshTrigger::resume, "resume"},
    {ScheduledRefreshTrigger::manual, "manual"},
    {ScheduledRefreshTrigger::cloudHydration, "cloudHydration"},
}};

constexpr EnumNameTable<FundRefreshTrigger, 5> kFundTriggerNames{{
    {FundRefreshTrigger::timer, "timer"},
    {FundRefreshTrigger::startup, "startup"},
    {FundRefreshTrigger::resume, "resume"},
    {FundRefreshTrigger::online, "online"},
    {FundRefreshTrigger::manual, "manual"},
}};

// The two enums differ in order: manual comes before cloudHydration in one, and online before
// manual in the other. Converting by position would swap them, hence the pairs.
constexpr std::array<std::pair<ScheduledRefreshTrigger, FundRefreshTrigger>, 5> kPerFundTriggers{{
    {ScheduledRefreshTrigger::periodic, FundRefreshTrigger::timer},
    {ScheduledRefreshTrigger::coldStart, FundRefreshTrigger::startup},
    {ScheduledRefreshTrigger::resume, FundRefreshTrigger::resume},
    {ScheduledRefreshTrigger::manual, FundRefreshTrigger::manual},
    {ScheduledRefreshTrigger::cloudHydration, FundRefreshTrigger::online},
}};

// A window of a trading day: minutes of the China day, first included, last excluded.
struct _WindowRange {
    // The range 690 to 780 covers 11:30:00 through 12:59:59. The table runs from 540 to 1440
    // without gaps, and each range must start where the one before it ends, or the minutes between
    // would read as before the open.
    int firstMinute;
    int endMinute;
    RefreshScheduleDecision decision;
};

// Time order of the trading day; the first range holding the minute decides.
constexpr std::array<_WindowRange, 8> kTradingDayWindows{{
    {540, 690, {true, MarketRefreshWindow::valuationSessionMorning, true, false, false}},
    {690, 780, {true, MarketRefreshWindow::valuationFrozenAtMidday, false, false, false}},
    {780, 900, {true, MarketRefreshWindow::valuationSessionAfternoon, true, false, false}},
    {900, 960, {true, MarketRefreshWindow::valuationCloseSnapshot, true, false, false}},
    {960, 1080, {true, MarketRefreshWindow::valuationFrozenAfterClose, true, false, false}},
    {1080, 1200, {true, MarketRefreshWindow::realNavSessionWarmup, false, true, false}},
    {1200, 1380, {true, MarketRefreshWindow::realNavSessionPeak, false, true, false}},
    {1380, 1440, {true, MarketRefreshWindow::realNavSessionLate, false, true, false}},
}};

constexpr RefreshScheduleDecision kTradingDayBeforeOpen{true, MarketRefreshWindow::idle, false, false, false};
// Weekends allow both channels at any hour, although the window is idle, so the flags and not the
// window tell whether to refresh.
constexpr RefreshScheduleDecision kNonTradingDay{false, MarketRefreshWindow::idle, true, true, true};

} // namespace

std::string_view enumValueName(FundRefreshMode value) {
    return enumNameIn(kModeNames, value);
}
std::string_view enumValueName(ScheduledRefreshTrigger value) {
    return enumNameIn(kScheduledTriggerNames, value);
}
std::string_view enumValueName(FundRefreshTrigger value) {
    return enumNameIn(kFundTriggerNames, value);
}

std::optional<FundRefreshMode> fundRefreshModeFromName(std::string_view name) {
    return enumValueIn(kModeNames, name);
}

std::string enumText(FundRefreshMode value) {
    return qualifiedEnumText("FundRefreshMode", enumValueName(value));
}
std::string enumText(ScheduledRefreshTrigger value) {
    return qualifiedEnumText("ScheduledRefreshTrigger", enumValueName(value));
}
std::string enumText(FundRefreshTrigger value) {
    return qualifiedEnumText("FundRefreshTrigger", enumValueName(value));
}

FundRefreshTrigger toFundRefreshTrigger(ScheduledRefreshTrigger trigger) {
    for (const auto& [scheduled, perFund] : kPerFundTriggers) {
        if (scheduled == trigger) {
            return perFund;
        }
    }
    // Reached only by a trigger absent from the table. It is then treated as timer, the trigger
    // for which planFundRefresh respects check times.
    return FundRefreshTrigger::timer;
}

bool RefreshScheduleDecision::shouldIncludeValuationFallback() const {
    // The midday break and the hours before the open have both refresh flags off, so they qualify
    // through their window alone.
    return shouldRefreshValuation || shouldRefreshRealNav ||
           window == MarketRefreshWindow::valuationFrozenAtMidday ||
           window == MarketRefreshWindow::valuationFrozenAfterClose || window == MarketRefreshWindow::idle;
}

const RefreshScheduleDecision& resolveRefreshSchedule(Instant time) {
    return resolveRefreshSchedule(toChinaTime(time));
}

const RefreshScheduleDecision& resolveRefreshSchedule(const ChinaWallTime& chinaTime) {
    if (!isAshareWeekday(chinaTime)) {
        return kNonTradingDay;
    }
    const int minute = chinaMinutesOfDay(chinaTime);
    for (const auto& range : kTradingDayWindows) {
        if (minute >= range.firstMinute && minute < range.endMinute) {
            return range.decision;
        }
    }
    // Since the table covers everything from 09:00 to midnight, only minutes 0 to 539 of a weekday
    // get here.
    return kTradingDayBeforeOpen;
}

std::string resolveValuationTargetDate(Instant now) {
    return latestExpectedValuationDate(toChinaTime(now));
}

std::string resolveRealNavTargetDate(Instant now) {
    return latestExpectedRealNavDate(toChinaTime(now));
}

QCoro::Task<RefreshScheduleDecision> RefreshScheduleService::resolve(Instant now) const {
    // An override of resolveClockNow may suspend or return another instant, so the decision is
    // made from its result and not from the argument.
    const Instant resolved = co_await resolveClockNow(now);
    // The task carries a copy of the shared constant, so compare awaited decisions with == and not
    // by address.
    co_return resolveRefreshSchedule(resolved);
}

// The time is taken by value, so the coroutine owns it and does not depend on the caller's object.
// Wall time is resolved directly, without resolveClockNow.
QCoro::Task<RefreshScheduleDecision> RefreshScheduleService::resolve(ChinaWallTime chinaTime) const {
    co_return resolveRefreshSchedule(chinaTime);
}

QCoro::Task<Instant> RefreshScheduleService::resolveClockNow(Instant now) const {
    co_return now;
}

} // namespace varnelo
