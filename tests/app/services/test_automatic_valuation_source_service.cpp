/*
 * Checks how the service picks a valuation source for funds by asking the market data for each
 * candidate. The tests fill a fund map and a set of tracked codes, start a selection as a pending
 * task and look at which codes were asked. Holding back the market's answers keeps requests in
 * flight, which makes the limit of eight, cancelling and the timeout visible. The service
 * remembers misses between calls, so the order of selections and clock steps matters. The last
 * tests cover writing a source into a fund and restoring a cached one.
 */
#include "app/services/automatic_valuation_source_service.h"
#include "core/async/run_task.h"
#include "support/controller_fakes.h"
#include "support/fake_clock.h"
#include "support/pending_task.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace varnelo::testing {
namespace {

using namespace std::chrono_literals;

// Monday 2026-03-02 10:00 China time.
const Instant kMorning = utcInstant(2026, 3, 2, 2);

// Pads to six digits, so code(1) is "000001" and text order equals number order; 16 bytes hold any
// int.
std::string code(int index) {
    char text[16];
    std::snprintf(text, sizeof text, "%06d", index);
    return text;
}

// A fund with the official NAV of Friday 2026-02-27.
Json navFund(const std::string& c) {
    return Json{{"code", c}, {"jzrq", "2026-02-27"}, {"zzl", 0.4}, {"dataSource", 1}};
}

class SourceSelectionTest : public ::testing::Test {
protected:
    // Lets held requests finish, so that no task is left waiting when the members are destroyed.
    // The flag goes first, so that requests made during the release are not held in turn.
    void TearDown() override {
        market_.holdSelections = false;
        market_.releaseSelections();
    }

    // Adding a code again replaces its record, which is how a test gives a fund a later NAV date.
    void add(const Json& fund, bool tracked = true) {
        const FundSummary summary = FundSummary::fromJson(fund);
        funds_.insertOrAssign(summary.code(), summary);
        if (tracked) {
            tracked_.insert(summary.code());
        }
    }

    // Uses the funds and tracked codes as they are at the call; the result is not written back to
    // funds_.
    PendingTask<AutomaticSourceSelectionResult> select(const std::string& userId = "u1") {
        return PendingTask<AutomaticSourceSelectionResult>(sources_.select(funds_, tracked_, userId));
    }

    FakeClock clock_{kMorning};
    FakeMarketData market_;
    AutomaticValuationSourceService sources_{clock_, market_};
    FundMap funds_;
    CodeSet tracked_;
};

TEST_F(SourceSelectionTest, AtMostEightFundsAreAskedAtOnceAndEveryCandidateIsAsked) {
    struct Case {
        int funds;
        int firstWave;
    };
    for (const Case c : {Case{3, 3}, Case{20, 8}}) {
        // Each case has its own market and service, so calls, peak and pauses start from nothing.
        FakeMarketData market;
        AutomaticValuationSourceService sources(clock_, market);
        FundMap funds;
        CodeSet tracked;
        for (int i = 1; i <= c.funds; ++i) {
            funds.insertOrAssign(code(i), FundSummary::fromJson(navFund(code(i))));
            tracked.insert(code(i));
            market.bestSources[code(i)] = 2;
        }
        market.holdSelections = true;
        PendingTask<AutomaticSourceSelectionResult> running(sources.select(funds, tracked, "u1"));
        EXPECT_EQ(market.heldSelections(), c.firstWave) << c.funds;
        // Later requests are held again, so it takes several releases: 20 funds at 8 a time need
        // at least 3. The bound of 50 turns a stall into a failed check instead of an endless
        // loop.
        for (int round = 0; round < 50 && !running.isDone(); ++round) {
            market.releaseSelections();
        }
        ASSERT_TRUE(running.isDone());
        EXPECT_EQ(market.peakSelections, c.firstWave) << c.funds;
        EXPECT_EQ(static_cast<int>(market.selectionCalls.size()), c.funds);
        const AutomaticSourceSelectionResult& result = running.get();
        ASSERT_EQ(static_cast<int>(result.selections.size()), c.funds);
        EXPECT_EQ(result.selections.at(code(1)), (AutomaticSourceSelection{"2026-02-27", 2}));
    }
}

TEST_F(SourceSelectionTest, OnlyTrackedFundsWithANavAndAChangeAboveMinus100NotSelectedForThatDateAreAsked) {
    struct Case {
        const char* code;
        Json fund;
        bool tracked;
        bool asked;
    };
    // The bound is exclusive: a change of -100 is left out and -99.9 is asked. A selection date
    // equal to the NAV date means the fund is done, while one a day older lets it be asked again.
    // A date that cannot be parsed counts as no NAV.
    const std::vector<Case> cases = {
        {"000001", navFund("000001"), true, true},
        {"000002", Json{{"code", "000002"}, {"zzl", 0.4}}, true, false},
        {"000003", Json{{"code", "000003"}, {"jzrq", "2026-02-27"}}, true, false},
        {"000004", Json{{"code", "000004"}, {"jzrq", "2026-02-27"}, {"zzl", -100}}, true, false},
        {"000005", Json{{"code", "000005"}, {"jzrq", "2026-02-27"}, {"zzl", -99.9}}, true, true},
        {"000006",
         Json{{"code", "000006"},
              {"jzrq", "2026-02-27"},
              {"zzl", 1},
              {"autoSourceSelectionDate", "2026-02-27"}},
         true, false},
        {"000007",
         Json{{"code", "000007"},
              {"jzrq", "2026-02-27"},
              {"zzl", 1},
              {"autoSourceSelectionDate", "2026-02-26"}},
         true, true},
        {"000008", navFund("000008"), false, false},
        {"000009", Json{{"code", "000009"}, {"jzrq", "not a date"}, {"zzl", 1}}, true, false},
    };
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        add(c.fund, c.tracked);
        if (c.asked) {
            expected.push_back(c.code);
        }
    }
    tracked_.insert("000010"); // tracked without a fund record
    PendingTask<AutomaticSourceSelectionResult> running = select();
    ASSERT_TRUE(running.isDone());
    // Compares the order as well: the codes rise through the table, and the requests must follow.
    EXPECT_EQ(market_.selectionCalls, expected);
}

TEST_F(SourceSelectionTest, AMissOrAFailureBlocksTheFundForThirtyMinutesForItsNavDate) {
    add(navFund("000001")); // no source can be judged
    add(navFund("000002")); // the request fails
    add(navFund("000003"));
    market_.failingSelections = {"000002"};
    market_.bestSources["000003"] = 3;
    PendingTask<AutomaticSourceSelectionResult> first = select();
    ASSERT_TRUE(first.isDone());
    EXPECT_EQ(first.get().selections.size(), 1u);
    EXPECT_EQ(first.get().selections.at("000003"), (AutomaticSourceSelection{"2026-02-27", 3}));

    market_.selectionCalls.clear();
    // One second before the pauses end, 000001 and 000002 are still blocked, while 000003 had a
    // result and was never paused.
    clock_.advance(30min - 1s);
    ASSERT_TRUE(select().isDone());
    EXPECT_EQ(market_.selectionCalls, std::vector<std::string>{"000003"})
        << "the fund was not written as selected";

    // A new NAV date is asked at once.
    market_.selectionCalls.clear();
    // The pause belongs to the old date, so the newer one frees the fund. It misses again now, at
    // 29:59, which starts a new pause.
    add(Json{{"code", "000001"}, {"jzrq", "2026-03-02"}, {"zzl", 0.1}});
    ASSERT_TRUE(select().isDone());
    EXPECT_EQ(market_.selectionCalls, (std::vector<std::string>{"000001", "000003"}));

    market_.selectionCalls.clear();
    // Now at 59:59, exactly 30 minutes after the second miss of 000001, so a pause is over once
    // the full time has passed.
    clock_.advance(30min);
    ASSERT_TRUE(select().isDone());
    EXPECT_EQ(market_.selectionCalls, (std::vector<std::string>{"000001", "000002", "000003"}));

    market_.selectionCalls.clear();
    // 000001 and 000002 have just been paused again for u1, yet u2 gets all three asked.
    ASSERT_TRUE(select("u2").isDone());
    EXPECT_EQ(market_.selectionCalls.size(), 3u) << "another user's pauses are their own";
}

TEST_F(SourceSelectionTest, ACancelMidFlightGivesTheEmptyResultAndLeavesNoPause) {
    for (int i = 1; i <= 10; ++i) {
        add(navFund(code(i)));
        market_.bestSources[code(i)] = 2;
    }
    market_.holdSelections = true;
    PendingTask<AutomaticSourceSelectionResult> running = select();
    ASSERT_EQ(market_.heldSelections(), 8);
    // Must end the selection although the market has answered none of the eight requests.
    sources_.cancelPendingRequests();
    ASSERT_TRUE(running.isDone());
    EXPECT_FALSE(running.get().hasSelections());
    EXPECT_EQ(sources_.pendingCount(), 0u);
    EXPECT_EQ(market_.selectionCalls.size(), 8u) << "the remaining candidates are not asked";

    market_.holdSelections = false;
    // The late answers arrive after the cancel. All ten funds being asked below shows that neither
    // they nor the cancel left a pause.
    market_.releaseSelections();
    market_.selectionCalls.clear();
    PendingTask<AutomaticSourceSelectionResult> again = select();
    ASSERT_TRUE(again.isDone());
    EXPECT_EQ(market_.selectionCalls.size(), 10u);
    EXPECT_EQ(again.get().selections.size(), 10u);
}

TEST_F(SourceSelectionTest, ASelectionLongerThanTwentySecondsCountsAsAMiss) {
    add(navFund("000001"));
    market_.bestSources["000001"] = 2;
    market_.holdSelections = true;
    PendingTask<AutomaticSourceSelectionResult> running = select();
    // The task ends at exactly 20 s while the market still holds its answer.
    clock_.advance(20s);
    ASSERT_TRUE(running.isDone());
    EXPECT_FALSE(running.get().hasSelections());
    market_.holdSelections = false;
    market_.releaseSelections();
    market_.selectionCalls.clear();
    // Still within the 30 minutes, so nothing is asked: the answer that came after the timeout has
    // not lifted the pause.
    clock_.advance(29min);
    ASSERT_TRUE(select().isDone());
    EXPECT_TRUE(market_.selectionCalls.empty());
}

TEST_F(SourceSelectionTest, ApplySourceWritesOnlyTheThreeKnownSources) {
    const FundSummary fund = FundSummary::fromJson(navFund("000001"));
    // Ids just outside 1 to 3 give the fund back unchanged, even though a date was passed.
    for (const int id : {0, 4, -1}) {
        EXPECT_EQ(sources_.applySource(fund, id, "2026-02-27").raw(), fund.raw()) << id;
    }
    const FundSummary chosen = sources_.applySource(fund, 3, "2026-02-27");
    EXPECT_EQ(chosen.dataSource(), 3);
    EXPECT_EQ(chosen.raw().value("valuationSource", ""), "sina_ds3");
    EXPECT_EQ(chosen.raw().value("autoSourceSelectionDate", ""), "2026-02-27");
    // Without a date the source is written but no selection date, so the fund does not count as
    // selected.
    EXPECT_FALSE(sources_.applySource(fund, 2).raw().contains("autoSourceSelectionDate"));
}

TEST_F(SourceSelectionTest, RestoreSnapshotRemovesASourceTheCachedFundDidNotHave) {
    const FundSummary cached =
        FundSummary::fromJson(Json{{"code", "000001"}, {"gsz", 1.0}, {"dataSource", 2}});
    const FundSummary merged = FundSummary::fromJson(
        Json{{"code", "000001"}, {"gsz", 1.3}, {"dataSource", 1}, {"valuationSource", "fundgz"}});
    // The cached values win, with gsz back to 1.0 and the source to 2, and a key the cached fund
    // lacks is removed, not kept from the merged one.
    const FundSummary restored = sources_.restoreSnapshot(&cached, merged);
    EXPECT_FALSE(restored.raw().contains("valuationSource"));
    EXPECT_EQ(restored.dataSource(), 2);
    EXPECT_EQ(restored.gsz(), 1.0);
    // With no cached fund there is nothing to restore, and the merged one comes back as it is.
    EXPECT_EQ(sources_.restoreSnapshot(nullptr, merged).raw(), merged.raw());
}

} // namespace
} // namespace varnelo::testing
