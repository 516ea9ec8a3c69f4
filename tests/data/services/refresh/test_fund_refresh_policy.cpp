/*
 * These tests pin the rules that decide when a fund's estimate and its real NAV are fetched, and
 * when either counts as done. The clock, and where needed the trading day flag, are arguments, so
 * each boundary can be tested to the second without a fake clock. The planner turns a phase, a
 * trigger and the state of two channels into two run flags and two intervals. Other tests cover
 * the checks on a single record: the midday tail, NAV completeness, the final estimate, the fund
 * type and the market profile. Most work through a table whose row label is traced on failure.
 */
#include "data/models/fund_models.h"
#include "data/services/refresh/fund_refresh_policy.h"
#include "support/china_instant.h"

#include <gtest/gtest.h>

using namespace varnelo;
using namespace std::chrono_literals;
using varnelo::testing::chinaInstant;
using Phase = FundRefreshPhase;
using Trigger = FundRefreshTrigger;
using Method = ValuationFinalizationMethod;

namespace {

// 2024-03-04 is a Monday.
Instant policyMonday(int hour, int minute, int second = 0) {
    // All three time parts are China wall time, so the rows can be read directly against the
    // trading hours.
    return chinaInstant(2024, 3, 4, hour, minute, second);
}

// Records are built through fromJson so that texts such as "NaN" or a padded type name take the
// same parsing path as stored data.
FundSummary policyFund(Json map) {
    return FundSummary::fromJson(map);
}

} // namespace

// The trading day flag is handed in and not worked out from the date, so a row has to keep the two
// consistent itself.
TEST(FundRefreshPolicy, PhasesFollowTheChinaMinute) {
    struct Case {
        Instant now;
        bool tradingDay;
        Phase phase;
    };
    // The phase changes at 09:00, 11:30, 13:00, 16:10 and 18:00, and each boundary belongs to the
    // later phase: 16:09:59 is still live and 16:10 is close. On a day without trading the hour
    // does not matter, so Saturday 18:30 is offhours and not realNav.
    const Case cases[] = {
        {policyMonday(0, 0), true, Phase::preopen},
        {policyMonday(8, 59, 59), true, Phase::preopen},
        {policyMonday(9, 0), true, Phase::valuationLive},
        {policyMonday(11, 29, 59), true, Phase::valuationLive},
        {policyMonday(11, 30), true, Phase::midday},
        {policyMonday(12, 59, 59), true, Phase::midday},
        {policyMonday(13, 0), true, Phase::valuationLive},
        {policyMonday(15, 0), true, Phase::valuationLive},
        {policyMonday(16, 5), true, Phase::valuationLive}, // the close snapshot window ended at 16:00
        {policyMonday(16, 9, 59), true, Phase::valuationLive},
        {policyMonday(16, 10), true, Phase::valuationClose},
        {policyMonday(17, 59), true, Phase::valuationClose},
        {policyMonday(18, 0), true, Phase::realNav},
        {policyMonday(23, 59), true, Phase::realNav},
        {chinaInstant(2024, 3, 2, 10, 0), false, Phase::offhours},
        {chinaInstant(2024, 3, 2, 18, 30), false, Phase::offhours},
    };
    for (const auto& c : cases) {
        // The trace prints UTC, eight hours behind the times in the table: 09:00 shows as 01:00.
        SCOPED_TRACE(toIsoUtc(c.now));
        EXPECT_EQ(resolveFundRefreshPhase(c.now, c.tradingDay), c.phase);
    }
}

// Each row gives the whole expected plan in the order run valuation, run real NAV, valuation
// interval, real NAV interval. The intervals are checked even when neither channel runs, because
// the plan still carries them.
TEST(FundRefreshPolicy, PlannerDecidesEachChannelAndItsInterval) {
    struct Case {
        const char* label;
        Instant now;
        bool tradingDay;
        Trigger trigger;
        // The user's interval counts only in the live phase, and there it has a floor of 30 s: 10
        // s becomes 30 s while 120 s stays. Before the open and after the live phase, a setting of
        // 120 s still gives 30 s, and at the weekend it gives 60 s.
        Duration userInterval;
        FundValuationChannelState valuation;
        FundRealNavChannelState realNav;
        FundRefreshPlan expected;
    };
    // A valuation that is still needed runs in the live phase, before the open, after the close
    // and at the weekend, unless its next check lies ahead. At midday being needed is not enough:
    // the timer also wants a next check that has come, or an open tail.
    const FundValuationChannelState outstanding{.needed = true, .finalized = false};
    // A finalized channel is not needed, and that outweighs the trigger: a manual refresh at 15:30
    // fetches nothing, and neither does an open midday tail.
    const FundValuationChannelState finalized{.needed = false, .finalized = true};
    const FundRealNavChannelState navComplete{.needed = false, .complete = true};
    // A missing NAV is fetched by the timer from 18:00 and at the weekend. At 14:00 the timer
    // leaves it alone, yet a resume at the same minute fetches it.
    const FundRealNavChannelState navMissing{.needed = true, .complete = false};
    // The state comes in by value, so a row gets its own changed copy and the shared constants
    // stay as they are. The same holds for the two helpers below.
    auto withNext = [](FundValuationChannelState state, Instant next) {
        state.nextCheckAt = next;
        return state;
    };
    // An open tail lets the timer fetch at midday without a next check. If a next check is set for
    // later, the timer waits for it, while a resume goes ahead at once.
    auto withTail = [](FundValuationChannelState state) {
        state.middayTailDue = true;
        return state;
    };
    // A next check at 18:00:30 holds back the timer at 18:00:00, although the NAV is missing and
    // its phase has begun.
    auto navNext = [](FundRealNavChannelState state, Instant next) {
        state.nextCheckAt = next;
        return state;
    };
    // In the midday rows the timer fetches once and then rests until 13:00: at 12:10 that gives 50
    // min and at 12:59:59 it gives 1 s. A check due exactly now counts as come. The long rest
    // belongs to this timer fetch alone; a manual trigger at 12:10, or a tail fetch at 11:30:45,
    // keeps the 30 s interval.
    const Instant saturday = chinaInstant(2024, 3, 2, 10, 0);
    // clang-format off
    const Case cases[] = {
        {"midday, check has come: one fetch, then rest until 13:00",
         policyMonday(12, 10), true, Trigger::timer, 30s, withNext(outstanding, policyMonday(12, 9)), navComplete, {true, false, 50min, 30s}},
        {"midday, check exactly now",
         policyMonday(12, 10), true, Trigger::timer, 30s, withNext(outstanding, policyMonday(12, 10)), navComplete, {true, false, 50min, 30s}},
        {"midday sleep ends one second before 13:00",
         policyMonday(12, 59, 59), true, Trigger::timer, 30s, withNext(outstanding, policyMonday(12, 0)), navComplete, {true, false, 1s, 30s}},
        {"midday, no next check: left alone",
         policyMonday(12, 10), true, Trigger::timer, 30s, outstanding, navComplete, {false, false, 30s, 30s}},
        {"midday, check not yet come",
         policyMonday(12, 10), true, Trigger::timer, 30s, withNext(outstanding, policyMonday(12, 11)), navComplete, {false, false, 30s, 30s}},
        {"midday, manual trigger",
         policyMonday(12, 10), true, Trigger::manual, 30s, withNext(outstanding, policyMonday(12, 9)), navComplete, {true, false, 30s, 30s}},
        {"midday tail, no next check",
         policyMonday(11, 30, 45), true, Trigger::timer, 30s, withTail(outstanding), navComplete, {true, false, 30s, 30s}},
        {"midday tail, next check in the future",
         policyMonday(11, 30, 45), true, Trigger::timer, 30s, withNext(withTail(outstanding), policyMonday(11, 31)), navComplete, {false, false, 30s, 30s}},
        {"midday tail, resume",
         policyMonday(11, 30, 45), true, Trigger::resume, 30s, withNext(withTail(outstanding), policyMonday(11, 31)), navComplete, {true, false, 30s, 30s}},
        {"midday tail of a fund without estimates",
         policyMonday(11, 30, 45), true, Trigger::timer, 30s, withTail(finalized), navComplete, {false, false, 30s, 30s}},
        {"live, user interval below 30 s",
         policyMonday(10, 0), true, Trigger::timer, 10s, outstanding, navComplete, {true, false, 30s, 30s}},
        {"live, user interval 120 s",
         policyMonday(10, 0), true, Trigger::timer, 120s, outstanding, navComplete, {true, false, 120s, 30s}},
        {"live, next check later",
         policyMonday(10, 0), true, Trigger::timer, 60s, withNext(outstanding, policyMonday(10, 0, 1)), navComplete, {false, false, 60s, 30s}},
        {"live, finalized: not even a manual refresh",
         policyMonday(15, 30), true, Trigger::manual, 30s, finalized, navComplete, {false, false, 30s, 30s}},
        {"real NAV at 14:00 on the timer: never",
         policyMonday(14, 0), true, Trigger::timer, 30s, finalized, navMissing, {false, false, 30s, 30s}},
        {"real NAV at 14:00 on resume",
         policyMonday(14, 0), true, Trigger::resume, 30s, finalized, navMissing, {false, true, 30s, 30s}},
        {"real NAV from 18:00 on the timer",
         policyMonday(18, 0), true, Trigger::timer, 30s, finalized, navMissing, {false, true, 60s, 60s}},
        {"real NAV check not yet come",
         policyMonday(18, 0), true, Trigger::timer, 30s, finalized, navNext(navMissing, policyMonday(18, 0, 30)), {false, false, 60s, 60s}},
        {"real NAV complete",
         policyMonday(20, 0), true, Trigger::manual, 30s, finalized, navComplete, {false, false, 60s, 60s}},
        {"preopen catches up an outstanding estimate",
         policyMonday(8, 0), true, Trigger::timer, 120s, outstanding, navMissing, {true, false, 30s, 30s}},
        {"after the live phase",
         policyMonday(16, 30), true, Trigger::timer, 120s, outstanding, navMissing, {true, false, 30s, 30s}},
        {"weekend",
         saturday, false, Trigger::timer, 120s, outstanding, navMissing, {true, true, 60s, 60s}},
        {"weekend, estimate final",
         saturday, false, Trigger::timer, 30s, finalized, navComplete, {false, false, 60s, 60s}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The market profile is left empty in every row, so the table says nothing about how a
        // profile may change the plan.
        const FundRefreshPlanInput input{
            .now = c.now,
            .marketProfile = {},
            .isTradingDay = c.tradingDay,
            .trigger = c.trigger,
            .userValuationInterval = c.userInterval,
            .valuationChannel = c.valuation,
            .realNavChannel = c.realNav,
        };
        const FundRefreshPlan plan = planFundRefresh(input);
        EXPECT_EQ(plan.runValuation, c.expected.runValuation);
        EXPECT_EQ(plan.runRealNav, c.expected.runRealNav);
        EXPECT_EQ(plan.valuationInterval, c.expected.valuationInterval);
        // The real NAV interval is 30 s until its phase begins and 60 s from 18:00 on, as well as
        // at the weekend. The user's setting does not affect it.
        EXPECT_EQ(plan.realNavInterval, c.expected.realNavInterval);
    }
}

// The tail runs from 11:30:00 up to, but not including, 11:31:30. It gives the morning's last
// estimate time to arrive after the session has stopped.
TEST(FundRefreshPolicy, MiddayTailWindowIsNinetySeconds) {
    const FundSummary stamped1129 = policyFund({{"code", "000001"}, {"gztime", "2024-03-04 11:29"}});
    const FundSummary stamped1130 = policyFund({{"code", "000001"}, {"gztime", "2024-03-04 11:30"}});
    // The clock time of this stamp is later than 11:30, but its date is Friday's. It must still
    // count as stale on Monday, so the date has to be compared along with the time.
    const FundSummary yesterday = policyFund({{"code", "000001"}, {"gztime", "2024-03-01 15:00"}});
    const FundSummary noTime = policyFund({{"code", "000001"}});
    struct Case {
        const char* label;
        const FundSummary* fund;
        Instant now;
        const char* target;
        bool expected;
    };
    // Inside the tail, a refresh is needed unless the record already carries an 11:30 estimate for
    // the target day. A missing fund or a missing time therefore answers true. The target has to
    // be the China date of the clock: a target of 2024-03-01 on 4 March, or an empty one, answers
    // false even at 11:30:45.
    const Case cases[] = {
        {"estimate 11:29 at 11:30:45", &stamped1129, policyMonday(11, 30, 45), "2024-03-04", true},
        {"tail opens at 11:30:00", &stamped1129, policyMonday(11, 30, 0), "2024-03-04", true},
        {"last second of the tail", &stamped1129, policyMonday(11, 31, 29), "2024-03-04", true},
        {"tail over at 11:31:30", &stamped1129, policyMonday(11, 31, 30), "2024-03-04", false},
        {"before the tail", &stamped1129, policyMonday(11, 29, 59), "2024-03-04", false},
        {"estimate already 11:30", &stamped1130, policyMonday(11, 30, 45), "2024-03-04", false},
        {"estimate of another day", &yesterday, policyMonday(11, 30, 45), "2024-03-04", true},
        {"no estimate time", &noTime, policyMonday(11, 30, 45), "2024-03-04", true},
        {"no fund", nullptr, policyMonday(11, 30, 45), "2024-03-04", true},
        {"target is not today", &stamped1129, policyMonday(11, 30, 45), "2024-03-01", false},
        {"no target", &stamped1129, policyMonday(11, 30, 45), "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(needsMiddayTailRefresh(c.fund, c.now, c.target), c.expected);
    }
    // The last microsecond before 11:31:30 is still inside, so the end must not be tested on a
    // rounded time.
    EXPECT_TRUE(needsMiddayTailRefresh(&stamped1129, policyMonday(11, 31, 29) + 999999us, "2024-03-04"));
}

// A snapshot is complete when its NAV date is the target or later, the NAV is finite and above
// zero, and the change is finite and usable.
TEST(FundRefreshPolicy, RealNavSnapshotCompleteness) {
    struct Case {
        const char* label;
        Json map;
        const char* target;
        bool expected;
    };
    // The previous NAV may be absent because it follows from the other two figures: 1.5 with a
    // change of 2 % gives 1.5 / 1.02, about 1.47. A change of -100 % would make that divisor zero,
    // so it is refused. The reverse does not hold: a record with lastNav but no change figure
    // stays incomplete.
    const Case cases[] = {
        {"NAV date before the target",
         {{"jzrq", "2024-03-01"}, {"dwjz", 1.5}, {"zzl", 2}},
         "2024-03-04",
         false},
        {"change of -100 %", {{"jzrq", "2024-03-04"}, {"dwjz", 1.5}, {"zzl", -100}}, "2024-03-04", false},
        {"no previous NAV, derivable",
         {{"jzrq", "2024-03-04"}, {"dwjz", 1.5}, {"zzl", 2}},
         "2024-03-04",
         true},
        {"NAV date after the target",
         {{"jzrq", "2024-03-05"}, {"dwjz", 1.5}, {"zzl", 2}},
         "2024-03-04",
         true},
        {"with previous NAV",
         {{"jzrq", "2024-03-04"}, {"dwjz", 1.5}, {"zzl", 2}, {"lastNav", 1.47}},
         "2024-03-04",
         true},
        {"no change figure", {{"jzrq", "2024-03-04"}, {"dwjz", 1.5}, {"lastNav", 1.47}}, "2024-03-04", false},
        {"NAV of zero", {{"jzrq", "2024-03-04"}, {"dwjz", 0}, {"zzl", 2}}, "2024-03-04", false},
        {"NAV not a number", {{"jzrq", "2024-03-04"}, {"dwjz", "NaN"}, {"zzl", 2}}, "2024-03-04", false},
        {"infinite NAV", {{"jzrq", "2024-03-04"}, {"dwjz", "Infinity"}, {"zzl", 2}}, "2024-03-04", false},
        {"infinite change",
         {{"jzrq", "2024-03-04"}, {"dwjz", 1.5}, {"zzl", "Infinity"}},
         "2024-03-04",
         false},
        {"no NAV date", {{"dwjz", 1.5}, {"zzl", 2}}, "2024-03-04", false},
        {"no target", {{"jzrq", "2024-03-04"}, {"dwjz", 1.5}, {"zzl", 2}}, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The rows are const, so the code is added to a copy.
        Json map = c.map;
        map["code"] = "000001";
        const FundSummary summary = policyFund(map);
        EXPECT_EQ(isRealNavSnapshotComplete(&summary, c.target), c.expected);
    }
    EXPECT_FALSE(isRealNavSnapshotComplete(nullptr, "2024-03-04"));
    // This variant has no target, so a NAV of 1 March passes on its figures alone. A NAV date is
    // still required.
    EXPECT_TRUE(hasCompleteRealNavSnapshot(policyFund({{"jzrq", "2024-03-01"}, {"dwjz", 1.5}, {"zzl", 2}})));
    EXPECT_FALSE(hasCompleteRealNavSnapshot(policyFund({{"dwjz", 1.5}, {"zzl", 2}})));
}

// The decision needs an estimate stamped on the target day inside the source's final window, and a
// clock that has reached that day. It also says why the estimate is final.
TEST(FundRefreshPolicy, FinalValuationDecision) {
    struct Case {
        const char* label;
        const char* gztime;
        std::int64_t source;
        Instant now;
        const char* target;
        std::optional<Method> expected; // none: not final
    };
    // For source 2 the window opens at 16:00, for source 1 at 15:00, and for both 16:10 is the
    // last minute. A source 2 stamp of 16:10 is final at once. One of 16:05 could still be
    // replaced, so it becomes final only when the clock reaches 16:10 or a later day: 16:09:59 is
    // too early. A source 2 stamp of 15:40 stays open even on Tuesday, while source 1 accepts the
    // same stamp at 15:41.
    const Case cases[] = {
        {"source 2, 16:05, at 16:08", "2024-03-04 16:05", 2, policyMonday(16, 8), "2024-03-04", std::nullopt},
        {"source 2, 16:05, at 16:09:59", "2024-03-04 16:05", 2, policyMonday(16, 9, 59), "2024-03-04",
         std::nullopt},
        {"source 2, 16:05, at 16:10", "2024-03-04 16:05", 2, policyMonday(16, 10), "2024-03-04",
         Method::windowClosed},
        {"source 2, 16:05, on Tuesday", "2024-03-04 16:05", 2, chinaInstant(2024, 3, 5, 9, 0), "2024-03-04",
         Method::windowClosed},
        {"source 2, 16:00, at 16:10", "2024-03-04 16:00", 2, policyMonday(16, 10), "2024-03-04",
         Method::windowClosed},
        {"source 2, 16:10, at once", "2024-03-04 16:10", 2, policyMonday(16, 10), "2024-03-04",
         Method::sourceTerminalTime},
        {"source 2, 16:11", "2024-03-04 16:11", 2, policyMonday(16, 20), "2024-03-04", std::nullopt},
        {"source 2, 15:40: never", "2024-03-04 15:40", 2, chinaInstant(2024, 3, 5, 9, 0), "2024-03-04",
         std::nullopt},
        {"source 1, 15:40", "2024-03-04 15:40", 1, policyMonday(15, 41), "2024-03-04",
         Method::sourceTerminalTime},
        {"source 1, 15:00", "2024-03-04 15:00", 1, policyMonday(15, 0), "2024-03-04",
         Method::sourceTerminalTime},
        {"source 1, 14:59", "2024-03-04 14:59", 1, policyMonday(16, 0), "2024-03-04", std::nullopt},
        {"source 1, 16:11", "2024-03-04 16:11", 1, policyMonday(16, 20), "2024-03-04", std::nullopt},
        {"estimate of Friday for Monday", "2024-03-01 16:05", 2, policyMonday(16, 20), "2024-03-04",
         std::nullopt},
        {"now before the target day", "2024-03-04 16:05", 2, chinaInstant(2024, 3, 3, 12, 0), "2024-03-04",
         std::nullopt},
        {"target with a time", "2024-03-04 16:05", 2, policyMonday(16, 10), "2024-03-04 09:00",
         Method::windowClosed},
        {"no target", "2024-03-04 16:05", 2, policyMonday(16, 10), "", std::nullopt},
        {"unreadable estimate time", "16:05", 2, policyMonday(16, 10), "2024-03-04", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The figures are usable in every row, so a refusal can only come from the times, the
        // source or the target.
        const FundSummary summary =
            policyFund({{"code", "000001"}, {"gsz", 1.2}, {"gszzl", 0.5}, {"gztime", c.gztime}});
        const ValuationFinalDecision decision =
            resolveValuationFinalDecision(summary, c.now, c.source, c.target);
        // The method is set exactly when the estimate is final, so callers can rely on either
        // field.
        EXPECT_EQ(decision.isFinal, c.expected.has_value());
        EXPECT_EQ(decision.method, c.expected);
    }
    // The figures themselves must be usable.
    const FundSummary noChange =
        policyFund({{"code", "000001"}, {"gsz", 1.2}, {"gztime", "2024-03-04 16:10"}});
    // The stamp of 16:10 would make this estimate final at once; the missing gszzl alone prevents
    // it.
    EXPECT_FALSE(resolveValuationFinalDecision(noChange, policyMonday(16, 20), 2, "2024-03-04").isFinal);
    // These texts are the ones kept in a record as closeValuationFinalizationMethod. Changing them
    // would make evidence that is already stored unknown.
    EXPECT_EQ(valuationFinalizationMethodText(Method::sourceTerminalTime), "source_terminal_time");
    EXPECT_EQ(valuationFinalizationMethodText(Method::windowClosed), "window_closed");
}

// This check takes no clock. The caller states whether evidence exists, and the record must still
// agree by its date, its time and its own dataSource.
TEST(FundRefreshPolicy, VerifiedFinalValuationSnapshot) {
    struct Case {
        const char* label;
        bool evidence;
        std::int64_t dataSource;
        const char* gztime;
        const char* target;
        bool expected;
    };
    // Evidence alone is not enough: source 2 at 15:30 fails because its window opens at 16:00,
    // while source 1 passes from 15:00. Seconds are ignored at the end, so 16:10:59 still belongs
    // to 16:10. Blanks around the target are trimmed.
    const Case cases[] = {
        {"no evidence", false, 1, "2024-03-04 15:30", "2024-03-04", false},
        {"source 1 from 15:00", true, 1, "2024-03-04 15:00", "2024-03-04", true},
        {"source 1 before 15:00", true, 1, "2024-03-04 14:59", "2024-03-04", false},
        {"source 2 at 15:30", true, 2, "2024-03-04 15:30", "2024-03-04", false},
        {"source 2 from 16:00", true, 2, "2024-03-04 16:00", "2024-03-04", true},
        {"16:10 is the last final minute", true, 3, "2024-03-04 16:10:59", "2024-03-04", true},
        {"16:11", true, 2, "2024-03-04 16:11", "2024-03-04", false},
        {"another day", true, 1, "2024-03-01 15:30", "2024-03-04", false},
        {"target with blanks", true, 1, "2024-03-04 15:30", " 2024-03-04 ", true},
        {"no target", true, 1, "2024-03-04 15:30", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const FundSummary summary = policyFund({{"code", "000001"},
                                                {"gsz", 1.2},
                                                {"gszzl", 0.5},
                                                {"gztime", c.gztime},
                                                {"dataSource", c.dataSource}});
        EXPECT_EQ(isVerifiedFinalValuationSnapshot(c.evidence, &summary, c.target), c.expected);
    }
    // Evidence without a record proves nothing, so null gives false.
    EXPECT_FALSE(isVerifiedFinalValuationSnapshot(true, nullptr, "2024-03-04"));
}

TEST(FundRefreshPolicy, FundTypeFromSourceData) {
    struct Case {
        const char* label;
        Json map;
        const char* expected;
    };
    // The lookup goes from the record's top level to FundBaseInfo, then detail, and reaches
    // pingzhongdata last. Blank values and the generic word are passed over, so a better value
    // deeper down can win: "基金" at the top gives way to "混合型" in the detail. A detail that is a
    // text and not a map is skipped without ending the search. The result is trimmed.
    const Case cases[] = {
        {"generic word skipped for the detail's type",
         {{"fundType", "基金"}, {"detail", {{"FType", "混合型"}}}},
         "混合型"},
        {"no candidate", {{"code", "000001"}}, ""},
        {"top-level first", {{"jjlx", " 股票型 "}, {"detail", {{"fundType", "债券型"}}}}, "股票型"},
        {"FundBaseInfo before detail",
         {{"FundBaseInfo", {{"FTYPE", "指数型"}}}, {"detail", {{"fundType", "债券型"}}}},
         "指数型"},
        {"detail's FundBaseInfo", {{"detail", {{"FundBaseInfo", {{"jjlx", "QDII"}}}}}}, "QDII"},
        {"pingzhongdata last", {{"detail", "not a map"}, {"pingzhongdata", {{"ftype", "货币型"}}}}, "货币型"},
        {"blank values skipped", {{"fundType", "  "}, {"categoryDesc", "混合型-偏股"}}, "混合型-偏股"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const FundSummary summary = policyFund(c.map);
        EXPECT_EQ(resolveFundType(&summary), c.expected);
    }
    EXPECT_EQ(resolveFundType(nullptr), "");
}

TEST(FundRefreshPolicy, MarketProfileFromRecordOrTypeAndName) {
    const FundSummary declared =
        policyFund({{"code", "000001"}, {"marketProfile", " overseas "}, {"fundType", "QDII"}});
    // A declared profile wins and leaves type and name empty, although the record has a fundType.
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ(resolveFundMarketProfile(&declared), (FundMarketProfile{"overseas", "", ""}));
    const FundSummary derived =
        policyFund({{"code", "000001"}, {"name", "某某纳斯达克100"}, {"fundType", "QDII"}});
    // Without a declared profile the type and the name are passed on together.
    EXPECT_EQ(resolveFundMarketProfile(&derived), (FundMarketProfile{"", "QDII", "某某纳斯达克100"}));
    EXPECT_EQ(resolveFundMarketProfile(nullptr), FundMarketProfile{});
}
