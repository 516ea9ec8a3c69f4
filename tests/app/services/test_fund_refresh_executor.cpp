/*
 * Checks the two halves of a fund refresh: fetch asks the market for one channel and notes the
 * next check in the ledger, and apply merges the outcome into the cached fund. Fetches run against
 * a fake market that can hold its answers and a fake clock that drives the timeout. The apply
 * tests skip the fetch and pass in a hand-built outcome. The ledger belongs to the fixture and is
 * handed to both calls.
 */
#include "app/services/automatic_valuation_source_service.h"
#include "app/services/fund_refresh_executor.h"
#include "core/async/run_task.h"
#include "data/services/refresh/fund_realtime_merge_service.h"
#include "data/services/refresh/fund_refresh_ledger.h"
#include "support/controller_fakes.h"
#include "support/fake_clock.h"
#include "support/pending_task.h"

#include <gtest/gtest.h>

namespace varnelo::testing {
namespace {

using namespace std::chrono_literals;

// Monday 2026-03-02 10:00 China time.
const Instant kExecutorMorning = utcInstant(2026, 3, 2, 2);

class ExecutorTest : public ::testing::Test {
protected:
    // The timeout test ends with the fake still holding its fetches. They are released here, while
    // the fixture's members still exist, and this also runs after a failed assertion.
    void TearDown() override {
        market_.holdFetches = false;
        market_.releaseFetches();
    }

    FundRefreshFetchOutcome fetch(const std::optional<FundSummary>& fund, RealtimeRefreshPlan plan,
                                  FundRefreshMode mode) {
        return runTask(executor_.fetch("000001", fund, decision_, false, ledger_, plan, clock_.now(), mode));
    }

    // Stands in for a finished valuation fetch. policyKey is the source order the fetch ran under,
    // which apply compares with the current one; both source ids are 1.
    FundRefreshFetchOutcome valuationOutcome(const Json& fetched, std::string policyKey) {
        FundFetchResult result{.summary = FundSummary::fromJson(fetched), .fromNetwork = true};
        result.policyKey = std::move(policyKey);
        result.requestedSourceId = 1;
        result.actualSourceId = 1;
        result.requestStartedAt = clock_.now();
        result.respondedAt = clock_.now();
        return {.code = "000001", .result = result, .valuation = true};
    }

    FakeClock clock_{kExecutorMorning};
    FakeMarketData market_;
    AutomaticValuationSourceService sources_{clock_, market_};
    const FundRealtimeMergeService merge_{};
    // Declared after the clock, market, sources and merge service because it is constructed from
    // them in declaration order.
    FundRefreshExecutor executor_{clock_, market_, sources_, merge_};
    FundRefreshLedger ledger_;
    const RefreshScheduleDecision decision_ = resolveRefreshSchedule(kExecutorMorning);
    const RealtimeRefreshPlan both_{
        .runValuation = true, .runRealNav = true, .valuationInterval = 30s, .realNavInterval = 300s};
};

// The plan allows both channels, so it is the mode that narrows the fetch to valuation. The next
// check is the start time plus that channel's interval, 10:00:00 + 30 s, and the other channel's
// time stays unset.
TEST_F(ExecutorTest, AFetchAsksOnlyForTheChannelOfItsMode) {
    const FundRefreshFetchOutcome outcome = fetch(std::nullopt, both_, FundRefreshMode::valuation);
    ASSERT_EQ(market_.fetches.size(), 1u);
    EXPECT_EQ(market_.fetches[0].kind, "valuation");
    EXPECT_TRUE(outcome.valuation);
    EXPECT_FALSE(outcome.realNav);
    ASSERT_TRUE(outcome.result.has_value());
    const FundRefreshLedgerEntry* entry = ledger_.entryFor("000001");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->valuationNextCheckAt, kExecutorMorning + 30s);
    EXPECT_FALSE(entry->realNavNextCheckAt.has_value());
}

// The plan offers just the real NAV and the mode asks for valuation, so nothing is left to do.
// That is not a failure: no flag is set and the fund gets no ledger entry.
TEST_F(ExecutorTest, APlanWithoutAChannelFetchesAndRecordsNothing) {
    const FundRefreshFetchOutcome outcome =
        fetch(std::nullopt, {.runRealNav = true}, FundRefreshMode::valuation);
    EXPECT_TRUE(market_.fetches.empty());
    EXPECT_FALSE(outcome.result || outcome.failed || outcome.timedOut || outcome.valuation ||
                 outcome.realNav);
    EXPECT_TRUE(ledger_.entries().empty());
}

TEST_F(ExecutorTest, AFetchLongerThanTwelveSecondsTimesOutAndACancelledOneFails) {
    market_.holdFetches = true;
    // PendingTask holds the unfinished fetch, so the clock can be moved while it is suspended;
    // runTask would wait for its end.
    PendingTask<FundRefreshFetchOutcome> slow(executor_.fetch("000001", std::nullopt, decision_, false,
                                                              ledger_, both_, kExecutorMorning,
                                                              FundRefreshMode::realNav));
    // The limit is met exactly at 12000 ms: at 11999 the fetch is still open, and one more
    // millisecond ends it.
    clock_.advance(11999ms);
    EXPECT_FALSE(slow.isDone());
    clock_.advance(1ms);
    ASSERT_TRUE(slow.isDone());
    EXPECT_TRUE(slow.get().failed);
    EXPECT_TRUE(slow.get().timedOut);
    EXPECT_FALSE(slow.get().result.has_value());

    PendingTask<FundRefreshFetchOutcome> cancelled(executor_.fetch("000002", std::nullopt, decision_, false,
                                                                   ledger_, both_, kExecutorMorning,
                                                                   FundRefreshMode::realNav));
    // One, not two: the fetch that timed out is no longer counted even though the market still
    // holds it. Cancelling sets failed without timedOut, which lets a caller tell the two endings
    // apart.
    EXPECT_EQ(executor_.pendingCount(), 1u);
    executor_.cancelPending();
    ASSERT_TRUE(cancelled.isDone());
    EXPECT_TRUE(cancelled.get().failed);
    EXPECT_FALSE(cancelled.get().timedOut);
}

// The market's current order is 1,2,3 but the estimate was fetched under 2,3. Its figures are
// dropped although its time, 10:00, is newer than the cached 09:58, and the cached source stays
// with the cached figures.
TEST_F(ExecutorTest, AnEstimateFetchedUnderAnOutdatedSourceOrderIsNotApplied) {
    const FundSummary cached = FundSummary::fromJson(Json{{"code", "000001"},
                                                          {"gsz", 1.0},
                                                          {"gszzl", 0.1},
                                                          {"gztime", "2026-03-02 09:58:00"},
                                                          {"dataSource", 2},
                                                          {"valuationSource", "sina_ds2"}});
    market_.policyKeys["000001"] = "1,2,3";
    const auto outcome = valuationOutcome(
        Json{{"code", "000001"}, {"gsz", 1.5}, {"gszzl", 5.0}, {"gztime", "2026-03-02 10:00:00"}}, "2,3");
    const FundRefreshApplyResult applied = executor_.apply(
        &cached, decision_, ledger_, toChinaTime(kExecutorMorning), outcome, kExecutorMorning);
    EXPECT_EQ(applied.summary.gsz(), 1.0);
    EXPECT_EQ(applied.summary.dataSource(), 2);
    EXPECT_EQ(applied.summary.raw().value("valuationSource", ""), "sina_ds2");
    EXPECT_FALSE(applied.changed);
}

TEST_F(ExecutorTest, ChangedTellsWhetherAnAppliedFigureMoved) {
    const Json estimate = {{"code", "000001"},
                           {"name", "基金"},
                           {"gsz", 1.2},
                           {"gszzl", 0.3},
                           {"gztime", "2026-03-02 09:59:00"},
                           {"dataSource", 1},
                           {"valuationSource", "fundgz"}};
    const FundSummary cached = FundSummary::fromJson(estimate);
    // The cached fund is passed as const, so each call starts from the same estimate, while
    // ledger_ is shared between the calls.
    const auto apply = [&](const FundSummary* fund, Json fetched) {
        return executor_.apply(fund, decision_, ledger_, toChinaTime(kExecutorMorning),
                               valuationOutcome(fetched, "1,2,3"), kExecutorMorning);
    };
    EXPECT_FALSE(apply(&cached, estimate).changed) << "the same answer";
    Json later = estimate;
    later["gztime"] = "2026-03-02 10:00:00";
    EXPECT_TRUE(apply(&cached, later).changed) << "a new estimate time alone";
    const FundRefreshApplyResult fresh = apply(nullptr, later);
    EXPECT_TRUE(fresh.changed) << "a fund not cached yet";
    EXPECT_EQ(fresh.summary.gztime(), "2026-03-02 10:00:00");
    // An outcome that is neither failed nor carries a result cannot be applied, and apply reports
    // this by throwing.
    EXPECT_THROW(executor_.apply(&cached, decision_, ledger_, toChinaTime(kExecutorMorning),
                                 {.code = "000001", .valuation = true}, kExecutorMorning),
                 AppException);
}

} // namespace
} // namespace varnelo::testing
