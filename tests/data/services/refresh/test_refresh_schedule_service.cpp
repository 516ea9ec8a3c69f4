/*
 * These tests pin the market schedule: which window a moment falls into, which refreshes it allows
 * and which trading date each kind of data aims at. One table of China times is run through the
 * free function and through the service, each time as an instant and as China wall time, so the
 * four paths cannot drift apart. Further tests cover the service's clock hook, the sharing of
 * decision objects, the fallback rule, and the enum positions and names that other code relies on.
 * Weekends are the only days without trading.
 */
#include "core/async/run_task.h"
#include "data/services/refresh/ashare_calendar.h"
#include "data/services/refresh/fund_refresh_policy.h"
#include "data/services/refresh/refresh_schedule_service.h"
#include "support/china_instant.h"
#include "support/fake_clock.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace varnelo;
using varnelo::testing::chinaInstant;
using varnelo::testing::utcInstant;
using Window = MarketRefreshWindow;

namespace {

// One China minute with its expected decision. The catch-up flag has no field because it is the
// opposite of tradingDay. On trading days the table allows valuation from 09:00 to 11:29 and from
// 13:00 to 17:59, and real NAV from 18:00 to midnight. At weekends the window is idle, yet both
// refreshes are allowed.
struct WindowCase {
    int year, month, day, hour, minute;
    bool tradingDay;
    Window window;
    bool valuation;
    bool realNav;
};

// 2024-03-04 is a Monday; 2024-03-02 and 2024-03-03 are Saturday and Sunday.
const WindowCase kWindowCases[] = {
    {2024, 3, 4, 0, 0, true, Window::idle, false, false},
    {2024, 3, 4, 8, 59, true, Window::idle, false, false},
    {2024, 3, 4, 9, 0, true, Window::valuationSessionMorning, true, false},
    {2024, 3, 4, 9, 14, true, Window::valuationSessionMorning, true, false},
    {2024, 3, 4, 9, 15, true, Window::valuationSessionMorning, true, false},
    {2024, 3, 4, 11, 29, true, Window::valuationSessionMorning, true, false},
    {2024, 3, 4, 11, 30, true, Window::valuationFrozenAtMidday, false, false},
    {2024, 3, 4, 12, 59, true, Window::valuationFrozenAtMidday, false, false},
    {2024, 3, 4, 13, 0, true, Window::valuationSessionAfternoon, true, false},
    {2024, 3, 4, 14, 59, true, Window::valuationSessionAfternoon, true, false},
    {2024, 3, 4, 15, 0, true, Window::valuationCloseSnapshot, true, false},
    {2024, 3, 4, 15, 59, true, Window::valuationCloseSnapshot, true, false},
    {2024, 3, 4, 16, 0, true, Window::valuationFrozenAfterClose, true, false},
    {2024, 3, 4, 16, 10, true, Window::valuationFrozenAfterClose, true, false},
    {2024, 3, 4, 17, 59, true, Window::valuationFrozenAfterClose, true, false},
    {2024, 3, 4, 18, 0, true, Window::realNavSessionWarmup, false, true},
    {2024, 3, 4, 19, 59, true, Window::realNavSessionWarmup, false, true},
    {2024, 3, 4, 20, 0, true, Window::realNavSessionPeak, false, true},
    {2024, 3, 4, 22, 59, true, Window::realNavSessionPeak, false, true},
    {2024, 3, 4, 23, 0, true, Window::realNavSessionLate, false, true},
    {2024, 3, 4, 23, 59, true, Window::realNavSessionLate, false, true},
    {2024, 3, 5, 0, 0, true, Window::idle, false, false},
    {2024, 3, 8, 23, 59, true, Window::realNavSessionLate, false, true}, // Friday
    {2024, 3, 2, 0, 0, false, Window::idle, true, true},                 // Saturday
    {2024, 3, 2, 10, 0, false, Window::idle, true, true},
    {2024, 3, 3, 23, 59, false, Window::idle, true, true}, // Sunday
};

// Gives a trace text such as "2024-03-04 09:15". The size passed to snprintf bounds the write.
std::string _label(const WindowCase& c) {
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", c.year, c.month, c.day, c.hour, c.minute);
    return text;
}

void _expectDecision(const RefreshScheduleDecision& decision, const WindowCase& c) {
    EXPECT_EQ(decision.isTradingDay, c.tradingDay);
    EXPECT_EQ(decision.window, c.window) << enumText(decision.window);
    EXPECT_EQ(decision.shouldRefreshValuation, c.valuation);
    EXPECT_EQ(decision.shouldRefreshRealNav, c.realNav);
    // Catching up happens exactly on days without trading, which separates a weekend's idle window
    // from the idle hours of a weekday.
    EXPECT_EQ(decision.isCatchUp, !c.tradingDay);
}

} // namespace

TEST(RefreshSchedule, WindowsChangeExactlyOnTheMinute) {
    // The test program runs in a zone far from UTC+8, so any slip into the machine's zone shows.
    ASSERT_STRNE(std::getenv("TZ"), nullptr);
    // Each row goes through both overloads: an instant, which has to be converted to UTC+8, and a
    // wall time, which must not be shifted again.
    for (const auto& c : kWindowCases) {
        SCOPED_TRACE(_label(c));
        const Instant instant = chinaInstant(c.year, c.month, c.day, c.hour, c.minute);
        _expectDecision(resolveRefreshSchedule(instant), c);
        _expectDecision(resolveRefreshSchedule(toChinaTime(instant)), c);
    }
    // The last microsecond before a boundary still belongs to the earlier window.
    const std::pair<Instant, Window> edges[] = {
        {chinaInstant(2024, 3, 4, 8, 59, 59, 999999), Window::idle},
        {chinaInstant(2024, 3, 4, 11, 29, 59, 999999), Window::valuationSessionMorning},
        {chinaInstant(2024, 3, 4, 15, 59, 59, 999999), Window::valuationCloseSnapshot},
        {chinaInstant(2024, 3, 4, 17, 59, 59, 999999), Window::valuationFrozenAfterClose},
    };
    // Rounding to the nearest second or minute would push these moments into the next window.
    for (const auto& [instant, window] : edges) {
        SCOPED_TRACE(toIsoUtc(instant));
        EXPECT_EQ(resolveRefreshSchedule(instant).window, window);
    }
}

// Repeats the whole table through the service, whose resolve returns a task that runTask drives to
// its result. The real clock hook is in place here, so it must hand the given instant back
// unchanged.
TEST(RefreshSchedule, ServiceResolvesInstantsAndChinaTimes) {
    const RefreshScheduleService service;
    for (const auto& c : kWindowCases) {
        SCOPED_TRACE(_label(c));
        const Instant instant = chinaInstant(c.year, c.month, c.day, c.hour, c.minute);
        _expectDecision(runTask(service.resolve(instant)), c);
        _expectDecision(runTask(service.resolve(toChinaTime(instant))), c);
    }
}

TEST(RefreshSchedule, FridayNightUtcIsSaturdayInChina) {
    // 23:30 UTC plus eight hours is 07:30 on Saturday 2 March. Taking the weekday before the
    // conversion would wrongly give a trading Friday.
    const Instant fridayNightUtc = utcInstant(2024, 3, 1, 23, 30);
    const auto& asInstant = resolveRefreshSchedule(fridayNightUtc);
    EXPECT_FALSE(asInstant.isTradingDay);
    EXPECT_EQ(asInstant.window, Window::idle);
    EXPECT_TRUE(asInstant.shouldRefreshValuation);
    EXPECT_TRUE(asInstant.shouldRefreshRealNav);
    EXPECT_TRUE(asInstant.isCatchUp);

    // A value that already holds China wall time (Friday 23:30) is read unchanged.
    const auto alreadyChina = ChinaWallTime::fromFields(2024, 3, 1, 23, 30);
    // Adding eight hours a second time would turn this into Saturday 07:30 and the idle window, so
    // the late window shows that the value was read as it stands.
    EXPECT_EQ(resolveRefreshSchedule(alreadyChina).window, Window::realNavSessionLate);
    EXPECT_TRUE(resolveRefreshSchedule(alreadyChina).isTradingDay);

    const RefreshScheduleService service;
    // Compares the whole decision by value, not just its window.
    EXPECT_EQ(runTask(service.resolve(fridayNightUtc)), asInstant);
    EXPECT_EQ(runTask(service.resolve(alreadyChina)).window, Window::realNavSessionLate);
}

TEST(RefreshSchedule, DecisionsAreSharedConstants) {
    const auto& a = resolveRefreshSchedule(chinaInstant(2024, 3, 4, 9, 1));
    const auto& b = resolveRefreshSchedule(chinaInstant(2024, 3, 6, 11, 29, 59));
    // Compares addresses, not contents. Monday 09:01 and Wednesday 11:29:59 lie in the same
    // morning window and must give the very same object. A function that built a new decision for
    // each call would fail here even with equal fields.
    EXPECT_EQ(&a, &b);
    const auto& saturday = resolveRefreshSchedule(chinaInstant(2024, 3, 2, 1, 0));
    const auto& sunday = resolveRefreshSchedule(chinaInstant(2024, 3, 3, 22, 0));
    // Both weekend days share one catch-up decision, whatever the hour.
    EXPECT_EQ(&saturday, &sunday);
}

TEST(RefreshSchedule, ServiceAsksItsClockHookFirst) {
    // A hook that answers with another instant decides the window.
    class ShiftedService : public RefreshScheduleService {
    protected:
        // Ignores the instant it is given. The caller passes 10:00, a morning time, so the peak
        // window in the result can only come from the 20:30 answered here.
        QCoro::Task<Instant> resolveClockNow(Instant) const override {
            co_return chinaInstant(2024, 3, 4, 20, 30);
        }
    };
    const ShiftedService service;
    EXPECT_EQ(runTask(service.resolve(chinaInstant(2024, 3, 4, 10, 0))).window, Window::realNavSessionPeak);
}

TEST(RefreshSchedule, ValuationFallbackIsIncludedForEveryResolvedDecision) {
    // Walks through all 1440 minutes of one weekend day and one trading day, so no minute between
    // the table's rows is left out.
    for (int day : {2, 4}) { // Saturday, Monday
        for (int minute = 0; minute < 24 * 60; ++minute) {
            const auto& decision =
                resolveRefreshSchedule(ChinaWallTime::fromFields(2024, 3, day, minute / 60, minute % 60));
            // ASSERT stops at the first failing minute, so one broken rule does not print up to
            // 2880 failures.
            ASSERT_TRUE(decision.shouldIncludeValuationFallback()) << day << " " << minute;
        }
    }
    // These decisions are built by hand with both refresh flags off, which the schedule gives only
    // in some windows. The answer then depends on the window: the live morning and the NAV peak
    // say no, while the frozen windows and idle say yes. The outer parentheses protect the commas
    // from the macro.
    EXPECT_FALSE((RefreshScheduleDecision{true, Window::valuationSessionMorning, false, false, false}
                      .shouldIncludeValuationFallback()));
    EXPECT_FALSE((RefreshScheduleDecision{true, Window::realNavSessionPeak, false, false, false}
                      .shouldIncludeValuationFallback()));
    for (Window window : {Window::valuationFrozenAtMidday, Window::valuationFrozenAfterClose, Window::idle}) {
        EXPECT_TRUE(
            (RefreshScheduleDecision{true, window, false, false, false}.shouldIncludeValuationFallback()));
    }
}

TEST(RefreshSchedule, WindowsKeepTheirDeclaredPositions) {
    // The controller recognises the real-NAV windows by positions 5 to 7.
    const Window declared[] = {
        Window::valuationSessionMorning, Window::valuationSessionAfternoon, Window::valuationCloseSnapshot,
        Window::valuationFrozenAtMidday, Window::valuationFrozenAfterClose, Window::realNavSessionWarmup,
        Window::realNavSessionPeak,      Window::realNavSessionLate,        Window::idle,
    };
    // The limit of 9 has to match the length of the list above; a new window needs both changed.
    for (int position = 0; position < 9; ++position) {
        SCOPED_TRACE(position);
        EXPECT_EQ(static_cast<int>(declared[position]), position);
        // The bare value name must lead back to the same window, so a name that has been written
        // out can be read in again.
        EXPECT_EQ(marketRefreshWindowFromName(enumValueName(declared[position])), declared[position]);
        const bool realNavWindow = position >= 5 && position <= 7;
        // Ties the position rule to the names: exactly the windows at 5 to 7 start with "realNav".
        // Moving a window in the enum breaks this or the position check.
        EXPECT_EQ(enumValueName(declared[position]).starts_with("realNav"), realNavWindow);
    }
    // The lookup is case-sensitive, and an unknown name gives no value instead of a default.
    EXPECT_EQ(marketRefreshWindowFromName("RealNavSessionPeak"), std::nullopt);
    // enumText puts the type name in front, while the name lookups work with the bare value name.
    EXPECT_EQ(enumText(FundRefreshMode::realNav), "FundRefreshMode.realNav");
    EXPECT_EQ(fundRefreshModeFromName("valuation"), FundRefreshMode::valuation);
}

TEST(RefreshSchedule, ScheduledTriggersMapToPerFundTriggersByName) {
    struct Case {
        ScheduledRefreshTrigger scheduled;
        FundRefreshTrigger perFund;
    };
    // Only resume and manual have the same name on both sides. The other three are paired by
    // meaning, for example periodic with timer.
    const Case cases[] = {
        {ScheduledRefreshTrigger::periodic, FundRefreshTrigger::timer},
        {ScheduledRefreshTrigger::coldStart, FundRefreshTrigger::startup},
        {ScheduledRefreshTrigger::resume, FundRefreshTrigger::resume},
        {ScheduledRefreshTrigger::manual, FundRefreshTrigger::manual},
        {ScheduledRefreshTrigger::cloudHydration, FundRefreshTrigger::online},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(enumText(c.scheduled));
        EXPECT_EQ(toFundRefreshTrigger(c.scheduled), c.perFund)
            << enumText(toFundRefreshTrigger(c.scheduled));
    }
    // The declared orders differ, so a conversion by position would turn manual into online.
    EXPECT_EQ(static_cast<int>(ScheduledRefreshTrigger::manual), 3);
    EXPECT_EQ(static_cast<int>(FundRefreshTrigger::online), 3);
}

TEST(RefreshSchedule, TargetDatesSwitchAtTheirOwnMinutes) {
    struct Case {
        Instant now;
        const char* fundValuation;
        const char* valuation;
        const char* realNav;
        bool verificationDue;
    };
    // The three targets move to the new day at different minutes: the fund valuation at 09:00, the
    // valuation at 09:15 and the real NAV at 18:00. At 09:05 on Tuesday they are therefore 5, 4
    // and 4 March. Verification of the final valuation is due before 09:00, from 16:00 on and all
    // weekend, but not in between on a trading day.
    const Case cases[] = {
        // Tuesday 2024-03-05.
        {chinaInstant(2024, 3, 5, 8, 0), "2024-03-04", "2024-03-04", "2024-03-04", true},
        {chinaInstant(2024, 3, 5, 8, 59, 59), "2024-03-04", "2024-03-04", "2024-03-04", true},
        {chinaInstant(2024, 3, 5, 9, 0), "2024-03-05", "2024-03-04", "2024-03-04", false},
        {chinaInstant(2024, 3, 5, 9, 5), "2024-03-05", "2024-03-04", "2024-03-04", false},
        {chinaInstant(2024, 3, 5, 9, 15), "2024-03-05", "2024-03-05", "2024-03-04", false},
        {chinaInstant(2024, 3, 5, 15, 59, 59), "2024-03-05", "2024-03-05", "2024-03-04", false},
        {chinaInstant(2024, 3, 5, 16, 0), "2024-03-05", "2024-03-05", "2024-03-04", true},
        {chinaInstant(2024, 3, 5, 18, 0), "2024-03-05", "2024-03-05", "2024-03-05", true},
        // Monday before the open looks back to Friday; Sunday too.
        {chinaInstant(2024, 3, 4, 8, 59), "2024-03-01", "2024-03-01", "2024-03-01", true},
        {chinaInstant(2024, 3, 3, 12, 0), "2024-03-01", "2024-03-01", "2024-03-01", true},
        {chinaInstant(2024, 3, 2, 23, 59), "2024-03-01", "2024-03-01", "2024-03-01", true},
        // Friday 23:30 UTC is Saturday morning in China.
        {utcInstant(2024, 3, 1, 23, 30), "2024-03-01", "2024-03-01", "2024-03-01", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(toIsoUtc(c.now));
        EXPECT_EQ(resolveFundValuationTargetDate(c.now), c.fundValuation);
        EXPECT_EQ(resolveValuationTargetDate(c.now), c.valuation);
        EXPECT_EQ(resolveRealNavTargetDate(c.now), c.realNav);
        EXPECT_EQ(isFinalValuationVerificationDue(c.now), c.verificationDue);
    }
}

TEST(RefreshSchedule, HolidaysCountAsTradingDays) {
    // No holiday calendar exists: National Day (a Tuesday) and New Year's Day trade like any weekday.
    for (const Instant now : {chinaInstant(2024, 10, 1, 10, 0), chinaInstant(2025, 1, 1, 10, 0)}) {
        SCOPED_TRACE(toIsoUtc(now));
        const auto& decision = resolveRefreshSchedule(now);
        EXPECT_TRUE(decision.isTradingDay);
        EXPECT_EQ(decision.window, Window::valuationSessionMorning);
        EXPECT_FALSE(decision.isCatchUp);
        // The target is the holiday itself and not the last day on which the market was really
        // open.
        EXPECT_EQ(resolveFundValuationTargetDate(now), chinaWallDateKey(toChinaTime(now)));
    }
    // At 09:00 the real NAV target still looks back one trading day, and here that lands on the
    // holiday of 1 October.
    EXPECT_EQ(resolveRealNavTargetDate(chinaInstant(2024, 10, 2, 9, 0)), "2024-10-01");
    EXPECT_EQ(latestTradingDayOnOrBefore(*parseDateKey("2024-10-01")), parseDateKey("2024-10-01"));
}
