// The automatic valuation sources and the consecutive-trend queue of the controller, over the
// in-process fakes on a fake clock.

#include "app/state/controller_fakes.h"
#include "core/async/run_task.h"
#include "data/services/portfolio/payload_codec.h"
#include "support/fake_clock.h"
#include "support/json_literal.h"
#include "support/pending_task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace varnelo::testing {
namespace {

using namespace std::chrono_literals;
using StatePtr = std::shared_ptr<const VarneloDataState>;

// Monday 2026-03-02 10:00 China time.
const Instant kTrendsMonday1000 = utcInstant(2026, 3, 2, 2);
// The reference point for the cases below: a snapshot or selection date equal to it counts as
// current, 2026-02-26 is a day behind and 2026-03-01 is later. Moving it means moving those
// literals and the clock's Monday too.
const char* kNavDate = "2026-02-27";

// Pads to six digits, so 1 becomes 000001 and 450 becomes 000450. Equal length makes text order
// and number order agree, which matters where a test expects the first and last code of a batch.
// The buffer holds the longest 32-bit int, 11 characters with its sign, and the terminator.
std::string trendCode(int index) {
    char text[16];
    std::snprintf(text, sizeof text, "%06d", index);
    return text;
}

// A fund with the official NAV of Friday 2026-02-27, up 0.5 %.
Json navFundSourcesTrends(const std::string& c) {
    // The rise of 0.5 gives the fund a direction that a confirmedUp snapshot agrees with and one
    // marked down contradicts. Source 1 is where the selection tests start from: an answer of 1
    // changes nothing, 2 or 3 is a change.
    return Json{{"code", c}, {"name", "基金" + c}, {"jzrq", kNavDate}, {"zzl", 0.5}, {"dataSource", 1}};
}

std::vector<Json> navFunds(int count) {
    std::vector<Json> funds;
    for (int i = 1; i <= count; ++i) {
        funds.push_back(navFundSourcesTrends(trendCode(i)));
    }
    return funds;
}

// Puts the code of each fund into watchCodes as well, in the order given, so each fund must carry
// a code. An empty list still yields both arrays, for tests that hand their funds straight to the
// queue.
Json trendsPayloadOf(const std::vector<Json>& funds) {
    Json payload = json(R"({"funds":[],"watchCodes":[]})");
    for (const Json& fund : funds) {
        payload["funds"].push_back(fund);
        payload["watchCodes"].push_back(fund["code"]);
    }
    return payload;
}

// The controller with the sources and the trend queue for real; refreshes only recorded.
class SourcesController : public VarneloController {
public:
    using VarneloController::hydrateConsecutiveTrendSnapshots;
    using VarneloController::resetConsecutiveTrendQueue;
    using VarneloController::scheduleAutomaticValuationSourceSelection;
    using VarneloController::VarneloController;

    std::vector<std::string> refreshes;

    // Finishes without suspending, so the controller goes on at once and nothing is fetched. What
    // a source change sets off can then be checked apart from what a real refresh would do to the
    // state.
    QCoro::Task<> runScheduledRefresh(ScheduledRefreshTrigger trigger) override {
        refreshes.emplace_back(enumValueName(trigger));
        co_return;
    }
};

// Holds the controller together with the fakes it talks to. The fakes answer at once unless a test
// closes a gate or sets holdSelections, so the outcome of a call can usually be checked when it
// returns; held work needs the event loop, run by processEventsUntil or settleSelection.
class SourcesTrendsTest : public ::testing::Test {
protected:
    // Lets go of whatever a test left held, also when a failed ASSERT ended it early. Holding is
    // switched off before the release, so a follow-up selection is not held again, and the gates
    // open before the drain below, which could otherwise wait for a save that cannot finish.
    void TearDown() override {
        market_.holdSelections = false;
        market_.releaseSelections();
        trends_.batchGate.open();
        cache_.ledgerSaveGate.open();
        persistence_.gate.open();
        // A test may end without a controller, as the disposal test does. Otherwise queued writes
        // are drained while the controller still exists, and it is destroyed before the fakes.
        if (controller_) {
            runTask(persistence_.drainFuture());
            controller_.reset();
        }
    }

    // Signed in as u1 with the funds published from the start.
    SourcesController& start(const std::vector<Json>& funds) {
        account_.signIn("u1");
        const Json payload = trendsPayloadOf(funds);
        cache_.payloads["u1"] = payload;
        controller_ = std::make_unique<SourcesController>(
            fakes_.dependencies(clock_, market_, PayloadCodec().decode(payload), "1.2.0+7"));
        return *controller_;
    }

    // The fund must exist, because the result of find is dereferenced directly. The reference
    // points into the state published now, so read it again after anything that may publish a new
    // one, or copy the fund.
    const FundSummary& published(const std::string& c) const {
        return *controller_->state()->fundsByCode->find(c);
    }

    // Returns copies, so a list given to the queue stays as it was while the controller publishes
    // states with snapshots applied. The order is that of the map; the 450-code test counts on it
    // starting at 000001 and ending at 000450.
    std::vector<FundSummary> publishedFunds() const {
        std::vector<FundSummary> funds;
        for (const auto& [c, fund] : *controller_->state()->fundsByCode) {
            funds.push_back(fund);
        }
        return funds;
    }

    // Runs the event loop until the selection flag drops, then waits for queued writes so that the
    // recorded saves are complete. A timeout fails the test but returns only from this helper, so
    // the checks after the call still run.
    void settleSelection() {
        ASSERT_TRUE(processEventsUntil([this] { return !controller_->isSourceSelectionRunning(); }));
        runTask(persistence_.drainFuture());
    }

    // The fund with a stored snapshot of `days` rising days on its NAV date, computed `age` ago.
    Json withSnapshot(Json fund, std::int64_t days, Duration age, std::string navDate = kNavDate) const {
        // The age is subtracted from the fake clock at the time of the call: 300 s at the start
        // gives 09:55 China time. Called again after an advance, it gives a snapshot of the same
        // age, which keeps freshness constant while other waits run out. The fund comes by value,
        // so the caller's object is unchanged.
        fund["consecutiveTrendSnapshot"] =
            FakeTrendSnapshots::confirmedUp(fund["code"].get<std::string>(), days, navDate,
                                            toIsoUtc(clock_.now() - age))
                .toJson();
        return fund;
    }

    std::vector<std::size_t> batchSizes() const {
        std::vector<std::size_t> sizes;
        for (const auto& batch : trends_.batches) {
            sizes.push_back(batch.codes.size());
        }
        return sizes;
    }

    FakeClock clock_{kTrendsMonday1000};
    FakeCollaborators fakes_;
    FakeAccount& account_ = fakes_.account;
    FakeLocalCache& cache_ = fakes_.cache;
    FakePersistence& persistence_ = fakes_.persistence;
    FakeTrendSnapshots& trends_ = fakes_.trends;
    FakeMarketData market_;
    std::unique_ptr<SourcesController> controller_;
};

// ---- Automatic valuation sources.

TEST_F(SourcesTrendsTest, ASelectionOfTheCurrentSourcesPersistsTheDatesWithoutARefresh) {
    auto& controller = start({navFundSourcesTrends("000001"), navFundSourcesTrends("000002")});
    market_.bestSources = {{"000001", 1}, {"000002", 1}};
    controller.scheduleAutomaticValuationSourceSelection();
    settleSelection();
    EXPECT_EQ(published("000001").raw().value("autoSourceSelectionDate", ""), kNavDate);
    EXPECT_EQ(published("000002").raw().value("autoSourceSelectionDate", ""), kNavDate);
    ASSERT_FALSE(persistence_.saves.empty());
    EXPECT_EQ(persistence_.saves.back().state->fundsByCode->find("000002")->raw().value(
                  "autoSourceSelectionDate", ""),
              kNavDate);
    EXPECT_EQ(market_.realtimeCacheClears, 0);
    EXPECT_TRUE(controller.refreshes.empty());

    // Selected for that NAV date: not asked again.
    market_.selectionCalls.clear();
    controller.scheduleAutomaticValuationSourceSelection();
    settleSelection();
    EXPECT_TRUE(market_.selectionCalls.empty());
}

TEST_F(SourcesTrendsTest, AChangedSourceClearsTheRealtimeCachesAndStartsAResumeRefresh) {
    auto& controller = start({navFundSourcesTrends("000001"), navFundSourcesTrends("000002")});
    market_.bestSources = {{"000001", 1}, {"000002", 3}};
    controller.scheduleAutomaticValuationSourceSelection();
    settleSelection();
    EXPECT_EQ(published("000002").dataSource(), 3);
    EXPECT_EQ(published("000002").raw().value("valuationSource", ""), "sina_ds3");
    EXPECT_EQ(market_.realtimeCacheClears, 1);
    EXPECT_EQ(controller.refreshes, std::vector<std::string>{"resume"});
}

TEST_F(SourcesTrendsTest, AnEditPublishedWhileSourcesAreAskedIsKept) {
    auto& controller = start({navFundSourcesTrends("000001"), navFundSourcesTrends("000002")});
    market_.bestSources = {{"000001", 2}};
    market_.holdSelections = true;
    controller.scheduleAutomaticValuationSourceSelection();
    // Both questions are out and held, so what the selection read from the state is already old
    // when the edit below is published. Its answers have to be applied to the state found after
    // the release.
    ASSERT_EQ(market_.heldSelections(), 2);

    Json renamed = published("000002").raw();
    renamed["name"] = "改过的名字";
    FundMap funds = *controller.state()->fundsByCode;
    funds.insertOrAssign("000002", FundSummary::fromJson(renamed));
    runTask(controller.persistLocalState(
        controller.state()->copyWith({.fundsByCode = SharedValue<FundMap>(funds)}), "u1"));

    market_.releaseSelections();
    settleSelection();
    EXPECT_EQ(published("000002").raw().value("name", ""), "改过的名字");
    EXPECT_EQ(published("000001").dataSource(), 2);
    EXPECT_EQ(persistence_.saves.back().state->fundsByCode->find("000002")->raw().value("name", ""),
              "改过的名字");
}

TEST_F(SourcesTrendsTest, AnEditPublishedWhileTheLedgerIsPreparedIsKept) {
    auto& controller = start({navFundSourcesTrends("000001"), navFundSourcesTrends("000002")});
    market_.bestSources = {{"000001", 3}};
    // Holds a later wait than the test above: the source answers are in, but the ledger save that
    // comes before publication has not finished. An edit made now must survive as well.
    cache_.ledgerSaveGate.close();
    controller.scheduleAutomaticValuationSourceSelection();
    ASSERT_TRUE(processEventsUntil([this] { return cache_.ledgerSaveGate.waiting() == 1; }));
    EXPECT_EQ(published("000001").dataSource(), 1) << "nothing is published before the ledger is ready";

    // Both the selected fund and another one are edited while the ledger preparation waits.
    FundMap funds = *controller.state()->fundsByCode;
    // Editing 000001 shows that the selection puts its fields into the edited fund instead of
    // replacing it with an earlier copy; editing 000002 shows that a fund without a new source is
    // left as edited.
    for (const char* c : {"000001", "000002"}) {
        Json renamed = published(c).raw();
        renamed["name"] = std::string("改过的名字") + c;
        funds.insertOrAssign(c, FundSummary::fromJson(renamed));
    }
    runTask(controller.persistLocalState(
        controller.state()->copyWith({.fundsByCode = SharedValue<FundMap>(funds)}), "u1"));

    cache_.ledgerSaveGate.open();
    settleSelection();
    const FundMap& saved = *persistence_.saves.back().state->fundsByCode;
    for (const FundMap* state : {&*controller.state()->fundsByCode, &saved}) {
        EXPECT_EQ(state->find("000001")->raw().value("name", ""), "改过的名字000001");
        EXPECT_EQ(state->find("000001")->dataSource(), 3);
        EXPECT_EQ(state->find("000001")->raw().value("autoSourceSelectionDate", ""), kNavDate);
        EXPECT_EQ(state->find("000002")->raw().value("name", ""), "改过的名字000002");
    }
    EXPECT_EQ(market_.realtimeCacheClears, 1);
    EXPECT_EQ(controller.refreshes, std::vector<std::string>{"resume"});
}

TEST_F(SourcesTrendsTest, ASelectionNeverOverwritesALaterRecordedSelectionDate) {
    struct Case {
        const char* recorded;
        bool overwritten;
    };
    // The day decides and the time of day does not. 2026-03-01 is later than 2026-02-27 with or
    // without 09:30:00 and stays, while 2026-02-27 09:30:00 is the same day and becomes the plain
    // date. A bare text comparison would put that last value after the NAV date and keep it.
    const std::vector<Case> cases = {
        {"2026-03-01", false},
        {"2026-03-01 09:30:00", false},
        {"2026-02-26", true},
        {"2026-02-27 09:30:00", true},
    };
    std::vector<Json> funds;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Json fund = navFundSourcesTrends(trendCode(static_cast<int>(i) + 1));
        fund["dataSource"] = 3;
        fund["valuationSource"] = "sina_ds3";
        fund["autoSourceSelectionDate"] = cases[i].recorded;
        funds.push_back(fund);
        market_.bestSources[trendCode(static_cast<int>(i) + 1)] = 1;
    }
    auto& controller = start(funds);
    controller.scheduleAutomaticValuationSourceSelection();
    settleSelection();
    // All four funds are asked, also the two with a later date, so those dates are protected when
    // the answers are applied and not by leaving the funds out.
    ASSERT_EQ(market_.selectionCalls.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const FundSummary& fund = published(trendCode(static_cast<int>(i) + 1));
        const FundSummary& saved = *persistence_.saves.back().state->fundsByCode->find(fund.code());
        for (const FundSummary* state : {&fund, &saved}) {
            EXPECT_EQ(state->dataSource(), cases[i].overwritten ? 1 : 3) << cases[i].recorded;
            EXPECT_EQ(state->raw().value("autoSourceSelectionDate", ""),
                      cases[i].overwritten ? std::string(kNavDate) : std::string(cases[i].recorded))
                << cases[i].recorded;
        }
    }
}

TEST_F(SourcesTrendsTest, GoingToTheBackgroundDropsARunningSelection) {
    auto& controller = start({navFundSourcesTrends("000001")});
    market_.bestSources = {{"000001", 3}};
    market_.holdSelections = true;
    controller.scheduleAutomaticValuationSourceSelection();
    const std::size_t savesBefore = persistence_.saves.size();
    // The held question is not released in this test, so the wait that follows passes only if
    // going to the background ends the selection by itself.
    controller.setAppForeground(false);
    settleSelection();
    EXPECT_EQ(persistence_.saves.size(), savesBefore);
    EXPECT_EQ(published("000001").dataSource(), 1);
    EXPECT_EQ(market_.realtimeCacheClears, 0);
}

TEST_F(SourcesTrendsTest, ASelectionAskedForWhileOneRunsRunsOnceMoreAfterIt) {
    auto& controller = start({navFundSourcesTrends("000001"), navFundSourcesTrends("000002")});
    market_.bestSources = {{"000001", 2}};
    market_.holdSelections = true;
    controller.scheduleAutomaticValuationSourceSelection();
    ASSERT_EQ(market_.heldSelections(), 2);

    Json payload = trendsPayloadOf(
        {navFundSourcesTrends("000001"), navFundSourcesTrends("000002"), navFundSourcesTrends("000003")});
    runTask(controller.persistLocalState(PayloadCodec().decode(payload), "u1"));
    // Two requests during one run have to merge into one follow-up. Holding is switched off before
    // the release, so the follow-up gets its answer without being held.
    controller.scheduleAutomaticValuationSourceSelection();
    controller.scheduleAutomaticValuationSourceSelection();
    market_.holdSelections = false;
    market_.releaseSelections();
    settleSelection();
    // The first round contributes 000001 and 000002, the follow-up just 000003. A further entry
    // would mean that a fund already selected was asked about again.
    EXPECT_EQ(market_.selectionCalls, (std::vector<std::string>{"000001", "000002", "000003"}));
}

// ---- Consecutive-trend queue.

TEST_F(SourcesTrendsTest, WhichFundsAreQueuedAndWhetherTheyAreForced) {
    struct Case {
        const char* name;
        Json fund;
        bool forceRefresh;
        std::optional<bool> forced; // none: not queued
    };
    auto& controller = start({});
    // With a snapshot of the current NAV date the number of days decides: 4 days is not queued
    // even when forced; 3 days is queued at 300 s of age, or at 60 s if the caller forces it. A
    // missing or older snapshot is queued without the caller's force. Whatever is queued in this
    // table goes out forced.
    const std::vector<Case> cases = {
        {"current, 4 days", withSnapshot(navFundSourcesTrends("000001"), 4, 0s), true, std::nullopt},
        {"current, 3 days, 300 s old", withSnapshot(navFundSourcesTrends("000002"), 3, 300s), false, true},
        {"current, 3 days, fresh", withSnapshot(navFundSourcesTrends("000003"), 3, 60s), false, std::nullopt},
        {"current, 3 days, fresh, forced", withSnapshot(navFundSourcesTrends("000004"), 3, 60s), true, true},
        {"no snapshot", navFundSourcesTrends("000005"), false, true},
        {"older NAV date, fresh, new NAV key",
         withSnapshot(navFundSourcesTrends("000006"), 3, 60s, "2026-02-26"), false, true},
        {"snapshot without a date-time",
         [] {
             Json fund = navFundSourcesTrends("000007");
             fund["consecutiveTrendSnapshot"] = Json{{"code", "000007"}, {"days", 3}};
             return fund;
         }(),
         false, true},
        // Six minutes old in China time; read in the machine's zone it would lie in the future.
        {"current, 3 days, zoneless China time, 360 s old",
         [this] {
             Json fund = withSnapshot(navFundSourcesTrends("000008"), 3, 0s);
             fund["consecutiveTrendSnapshot"]["calculatedAt"] = "2026-03-02 09:54:00";
             return fund;
         }(),
         false, true},
        {"current, 3 days, zoneless China time, 60 s old",
         [this] {
             // 10:00 minus 09:59 is 60 s, below the 300 s at which a 3-day snapshot is due. This
             // row uses the T separator and the one before it a space, so both forms have to be
             // read as China time.
             Json fund = withSnapshot(navFundSourcesTrends("000009"), 3, 0s);
             fund["consecutiveTrendSnapshot"]["calculatedAt"] = "2026-03-02T09:59:00";
             return fund;
         }(),
         false, std::nullopt},
    };
    for (const Case& c : cases) {
        controller.resetConsecutiveTrendQueue();
        trends_.batches.clear();
        controller.prefetchConsecutiveTrendsForFunds({FundSummary::fromJson(c.fund)}, c.forceRefresh);
        if (!c.forced) {
            EXPECT_TRUE(trends_.batches.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(trends_.batches.size(), 1u) << c.name;
        EXPECT_EQ(trends_.batches[0].force, *c.forced) << c.name;
    }
}

TEST_F(SourcesTrendsTest, AnUnchangedFreshFundWaitsForItsCooldownAndIsThenFetchedUnforced) {
    auto& controller = start({navFundSourcesTrends("000001")});
    const auto olderSnapshot = [this] {
        // Built anew for each use, so the snapshot is 60 s old at each call and its age cannot
        // make the fund due. The older NAV date keeps it from counting as current, which leaves
        // the NAV key and the rest after a fetch to decide.
        return FundSummary::fromJson(withSnapshot(navFundSourcesTrends("000001"), 3, 60s, "2026-02-26"));
    };
    controller.prefetchConsecutiveTrendsForFunds({olderSnapshot()});
    ASSERT_EQ(trends_.batches.size(), 1u);
    EXPECT_TRUE(trends_.batches[0].force) << "its NAV key is new";

    clock_.advance(100s);
    controller.prefetchConsecutiveTrendsForFunds({olderSnapshot()});
    EXPECT_EQ(trends_.batches.size(), 1u) << "resting after the fetch";

    // Without a stored snapshot the rest does not hold it back.
    controller.prefetchConsecutiveTrendsForFunds({FundSummary::fromJson(navFundSourcesTrends("000001"))});
    ASSERT_EQ(trends_.batches.size(), 2u);
    EXPECT_TRUE(trends_.batches[1].force);

    // The second fetch, at 100 s, started the rest anew; 301 s later it is over. The NAV key has
    // been seen by now, so the fund goes out unforced, where the first request was forced.
    clock_.advance(301s);
    controller.prefetchConsecutiveTrendsForFunds({olderSnapshot()});
    ASSERT_EQ(trends_.batches.size(), 3u);
    EXPECT_FALSE(trends_.batches[2].force);
    EXPECT_EQ(trends_.batches[2].knownVersions.size(), 1u) << "the stored version goes with an unforced code";
}

TEST_F(SourcesTrendsTest, FourHundredFiftyCodesGoOutInBatchesOf200_200_50AndTheSnapshotsAreApplied) {
    // 450 codes fill two batches of 200 and leave 50. The batch gate is open, so the queue is
    // worked off inside the one call and the checks can follow directly.
    auto& controller = start(navFunds(450));
    const std::vector<FundSummary> given = publishedFunds();
    controller.prefetchConsecutiveTrendsForFunds(given);
    EXPECT_EQ(batchSizes(), (std::vector<std::size_t>{200, 200, 50}));
    EXPECT_EQ(trends_.batches[0].codes.front(), trendCode(1));
    EXPECT_EQ(trends_.batches[2].codes.back(), trendCode(450));
    EXPECT_EQ(trends_.batches[0].latest.at(trendCode(1)).navDate, kNavDate);
    EXPECT_TRUE(controller.trendQueue().empty());
    EXPECT_FALSE(controller.isTrendDrainRunning());
    EXPECT_EQ(published(trendCode(450)).raw().at("consecutiveTrendSnapshot").at("days"), 3);
    EXPECT_EQ(trends_.stored.size(), 450u);
}

TEST_F(SourcesTrendsTest, ABatchHoldsOnlyCodesOfTheHeadCodesForceState) {
    auto& controller = start({});
    std::vector<FundSummary> funds;
    // Odd codes have no snapshot and are queued forced, even ones are queued unforced, so the
    // queue alternates between the two kinds. A NAV date would spoil this, as a new NAV key would
    // force the even codes too.
    for (int i = 1; i <= 6; ++i) {
        Json fund = {{"code", trendCode(i)}, {"name", "基金"}};
        if (i % 2 == 0) {
            // No official NAV and a fresh snapshot: queued without force.
            fund["consecutiveTrendSnapshot"] =
                Json{{"code", trendCode(i)}, {"calculatedAt", toIsoUtc(clock_.now())}};
        }
        funds.push_back(FundSummary::fromJson(fund));
    }
    controller.prefetchConsecutiveTrendsForFunds(funds);
    ASSERT_EQ(trends_.batches.size(), 2u);
    // The head 000001 is forced, so the first batch gathers 1, 3 and 5 and passes over the codes
    // between. Then 000002 is the head, and 4 and 6 go with it. Order within each kind is kept.
    EXPECT_EQ(trends_.batches[0].codes, (std::vector<std::string>{trendCode(1), trendCode(3), trendCode(5)}));
    EXPECT_TRUE(trends_.batches[0].force);
    EXPECT_EQ(trends_.batches[1].codes, (std::vector<std::string>{trendCode(2), trendCode(4), trendCode(6)}));
    EXPECT_FALSE(trends_.batches[1].force);
}

TEST_F(SourcesTrendsTest, ACodeAskedForAgainWhileItsBatchIsInFlightIsFetchedOnceMore) {
    auto& controller = start({navFundSourcesTrends("000001")});
    trends_.batchGate.close();
    const FundSummary fund = FundSummary::fromJson(navFundSourcesTrends("000001"));
    controller.prefetchConsecutiveTrendsForFunds({fund});
    ASSERT_EQ(trends_.batches.size(), 1u);
    controller.prefetchConsecutiveTrendsForFunds({fund}, true, true);
    // The code enters the queue again although a request for it is out, and the answer to that
    // request must not remove it. Once the gate opens, the running drain takes it as a second
    // batch.
    EXPECT_EQ(controller.trendQueue().size(), 1u);
    trends_.batchGate.open();
    ASSERT_TRUE(processEventsUntil([&] { return !controller.isTrendDrainRunning(); }));
    EXPECT_EQ(trends_.batches.size(), 2u);
}

TEST_F(SourcesTrendsTest, APrioritisedCallMovesWaitingCodesToTheHeadInTheOrderGiven) {
    auto& controller = start({});
    trends_.batchGate.close();
    const auto fund = [](const std::string& c) { return FundSummary::fromJson(navFundSourcesTrends(c)); };
    controller.prefetchConsecutiveTrendsForFunds({fund("000001")});
    ASSERT_EQ(trends_.batches.size(), 1u);
    controller.prefetchConsecutiveTrendsForFunds({fund("000002"), fund("000003"), fund("000004")});
    // While 000001 keeps the drain busy, 2, 3 and 4 are waiting. This call gives 4, 3 and 5 with
    // its last argument set: 4 and 3 move up instead of being queued twice, 5 joins them at the
    // front and 2 falls behind.
    controller.prefetchConsecutiveTrendsForFunds({fund("000004"), fund("000003"), fund("000005")}, false,
                                                 true);
    EXPECT_EQ(std::vector<std::string>(controller.trendQueue().begin(), controller.trendQueue().end()),
              (std::vector<std::string>{"000004", "000003", "000005", "000002"}));
}

TEST_F(SourcesTrendsTest, ALocalComputationThatFailedForACodeIsNotTriedAgainFor300Seconds) {
    auto& controller = start({navFundSourcesTrends("000001"), navFundSourcesTrends("000002")});
    trends_.localFailedCodes = {"000001"};
    trends_.localSnapshots["000002"] = FakeTrendSnapshots::confirmedUp("000002", 4, kNavDate);
    const std::vector<FundSummary> funds = {published("000001"), published("000002")};
    runTask(controller.refreshLocalConsecutiveTrends(funds));
    EXPECT_EQ(published("000002").raw().at("consecutiveTrendSnapshot").at("days"), 4);

    // The pause ends at exactly 300 s: at 299 s the failed code is still left out, one second
    // later it is back. Leaving it out must not hold up 000002, which is computed in each call.
    clock_.advance(299s);
    runTask(controller.refreshLocalConsecutiveTrends(funds));
    clock_.advance(1s);
    runTask(controller.refreshLocalConsecutiveTrends(funds));
    ASSERT_EQ(trends_.localCalls.size(), 3u);
    EXPECT_EQ(trends_.localCalls[1], std::vector<std::string>{"000002"});
    EXPECT_EQ(trends_.localCalls[2], (std::vector<std::string>{"000001", "000002"}));
}

TEST_F(SourcesTrendsTest, ACodeFailingFourTimesInARowIsDropped) {
    auto& controller = start({navFundSourcesTrends("000001")});
    for (int i = 0; i < 5; ++i) {
        trends_.batchFailures.push_back(failure("连涨连跌服务暂不可用"));
    }
    controller.prefetchConsecutiveTrendsForFunds({FundSummary::fromJson(navFundSourcesTrends("000001"))});
    ASSERT_EQ(trends_.batches.size(), 1u);
    // A retry comes 2 s after each failure, driven by the fake clock, so tries 2, 3 and 4 fall at
    // 2, 4 and 6 s. The 10 s after them must stay silent, as the code has left the queue with its
    // fourth failure.
    for (std::size_t tries = 2; tries <= 4; ++tries) {
        clock_.advance(2s);
        ASSERT_EQ(trends_.batches.size(), tries);
        EXPECT_TRUE(trends_.batches.back().force) << "a forced code is retried forced";
    }
    clock_.advance(10s);
    EXPECT_EQ(trends_.batches.size(), 4u);
    EXPECT_TRUE(controller.trendQueue().empty());
    EXPECT_FALSE(published("000001").raw().contains("consecutiveTrendSnapshot"));
}

TEST_F(SourcesTrendsTest, AnIncompatibleAlgorithmVersionRestsTheCodeForSixHours) {
    // Without an official NAV the code has no NAV key, so only the rest holds it back.
    Json fund = {{"code", "000001"}, {"name", "基金000001"}};
    auto& controller = start({fund});
    const auto fresh = [&] {
        Json copy = fund;
        copy["consecutiveTrendSnapshot"] =
            Json{{"code", "000001"}, {"calculatedAt", toIsoUtc(clock_.now() - 10s)}};
        return FundSummary::fromJson(copy);
    };
    trends_.batchFailures.push_back(std::make_exception_ptr(ConsecutiveTrendCompatibilityException()));
    controller.prefetchConsecutiveTrendsForFunds({fresh()});
    ASSERT_EQ(trends_.batches.size(), 1u);
    clock_.advance(2s);
    EXPECT_EQ(trends_.batches.size(), 1u) << "no retry";

    clock_.advance(300s);
    controller.prefetchConsecutiveTrendsForFunds({fresh()});
    EXPECT_EQ(trends_.batches.size(), 1u);

    // 302 s have passed, so this lands at exactly 21600 s, the end of the six hours; the code has
    // to be due at that second and not one later.
    clock_.advance(21600s - 302s);
    controller.prefetchConsecutiveTrendsForFunds({fresh()});
    EXPECT_EQ(trends_.batches.size(), 2u);
}

TEST_F(SourcesTrendsTest, GoingToTheBackgroundDuringARequestDropsTheResultAndEmptiesTheQueue) {
    auto& controller = start(navFunds(250));
    const std::vector<FundSummary> given = publishedFunds();
    // With 200 codes in flight and 50 waiting, both halves of the stop are covered: the waiting
    // codes go at once, and the answer is thrown away when it comes in later.
    trends_.batchGate.close();
    controller.prefetchConsecutiveTrendsForFunds(given);
    ASSERT_EQ(trends_.batches.size(), 1u);
    EXPECT_EQ(controller.trendQueue().size(), 50u);

    controller.setAppForeground(false);
    EXPECT_TRUE(controller.trendQueue().empty());
    trends_.batchGate.open();
    ASSERT_TRUE(processEventsUntil([&] { return !controller.isTrendDrainRunning(); }));
    EXPECT_EQ(trends_.batches.size(), 1u);
    EXPECT_TRUE(trends_.saves.empty());
    EXPECT_FALSE(published(trendCode(1)).raw().contains("consecutiveTrendSnapshot"));
}

TEST_F(SourcesTrendsTest, DisposalEndsTrendBatchesAndSelectionsInFlight) {
    // Each waiting step ends while the controller still exists: nothing of it runs when the
    // request answers later (the sanitizers would report a use after free).
    for (const bool selection : {false, true}) {
        SCOPED_TRACE(selection ? "a source selection" : "a trend batch");
        auto& controller = start({navFundSourcesTrends("000001")});
        const std::size_t savesBefore = persistence_.saves.size();
        trends_.saves.clear();
        if (selection) {
            market_.bestSources = {{"000001", 3}};
            market_.holdSelections = true;
            controller.scheduleAutomaticValuationSourceSelection();
            ASSERT_EQ(market_.heldSelections(), 1);
        } else {
            trends_.batchGate.close();
            controller.prefetchConsecutiveTrendsForFunds({published("000001")});
            ASSERT_EQ(trends_.batches.size(), 1u);
        }
        // Destroying the controller must cancel its timers too. The gates open after that, so the
        // answers arrive for a controller that is gone, and the hour gives a left-over timer the
        // chance to fire.
        controller_.reset();
        EXPECT_EQ(clock_.pendingTimers(), 0u);
        market_.holdSelections = false;
        market_.releaseSelections();
        trends_.batchGate.open();
        clock_.advance(1h);
        runTask(persistence_.drainFuture());
        EXPECT_EQ(persistence_.saves.size(), savesBefore);
        EXPECT_TRUE(trends_.saves.empty());
    }
}

TEST_F(SourcesTrendsTest, TheQueueWaitsWhileTheActiveUserDiffersFromTheSignedInOne) {
    auto& controller = start({navFundSourcesTrends("000001")});
    // The account changes but the controller is not told, so it still holds the state of u1. A
    // code queued now has to wait instead of being requested under u2.
    account_.signIn("u2");
    controller.prefetchConsecutiveTrendsForFunds({FundSummary::fromJson(navFundSourcesTrends("000001"))});
    EXPECT_TRUE(trends_.batches.empty());
    EXPECT_EQ(controller.trendQueue().size(), 1u);

    account_.signIn("u1");
    // An empty list adds nothing to the queue. The call just starts the drain again, which finds
    // the code still waiting and the two users equal.
    controller.prefetchConsecutiveTrendsForFunds({});
    EXPECT_EQ(trends_.batches.size(), 1u);
}

TEST_F(SourcesTrendsTest, AFailedRequestAppliesTheStoredSnapshotsOfFundsThatNeedNoRevalidation) {
    struct Case {
        const char* name;
        Json fund;
        bool cachedApplied;
    };
    const auto withDirection = [this](Json fund, const char* direction) {
        fund = withSnapshot(std::move(fund), 3, 400s);
        fund["consecutiveTrendSnapshot"]["direction"] = direction;
        return fund;
    };
    const std::vector<Case> cases = {
        {"own snapshot of the NAV date, stale", withSnapshot(navFundSourcesTrends("000001"), 3, 400s), true},
        {"own snapshot against the day's change", withDirection(navFundSourcesTrends("000002"), "down"),
         false},
        {"own snapshot of an older NAV date",
         withSnapshot(navFundSourcesTrends("000003"), 3, 400s, "2026-02-26"), false},
        {"no own snapshot", navFundSourcesTrends("000004"), false},
    };
    std::vector<Json> funds;
    for (const Case& c : cases) {
        funds.push_back(c.fund);
        const std::string fundCode = c.fund["code"].get<std::string>();
        // The cache offers each fund a snapshot of 4 days, while the funds' own ones have 3, so
        // the number of days tells which of them ended up in the state.
        trends_.stored[fundCode] = FakeTrendSnapshots::confirmedUp(fundCode, 4, kNavDate);
    }
    auto& controller = start(funds);
    trends_.batchFailures.push_back(failure("连涨连跌服务暂不可用"));
    controller.prefetchConsecutiveTrendsForFunds(publishedFunds());
    ASSERT_EQ(trends_.batches.size(), 1u);
    EXPECT_FALSE(controller.isTrendDrainRunning());
    for (const Case& c : cases) {
        const std::string fundCode = c.fund["code"].get<std::string>();
        const Json& snapshot = published(fundCode).raw().value("consecutiveTrendSnapshot", Json());
        if (c.cachedApplied) {
            EXPECT_EQ(snapshot.value("days", 0), 4) << c.name;
        } else {
            EXPECT_EQ(snapshot, c.fund.value("consecutiveTrendSnapshot", Json())) << c.name;
        }
    }

    // The fund the stored snapshot made current with 4 days is not tried again; the others are.
    clock_.advance(2s);
    std::vector<std::string> retried;
    for (std::size_t i = 1; i < trends_.batches.size(); ++i) {
        retried.insert(retried.end(), trends_.batches[i].codes.begin(), trends_.batches[i].codes.end());
    }
    std::sort(retried.begin(), retried.end());
    EXPECT_EQ(retried, (std::vector<std::string>{"000002", "000003", "000004"}));
}

TEST_F(SourcesTrendsTest, AFailedCacheSaveKeepsTheAppliedSnapshotsAndTheDrainGoesOn) {
    auto& controller = start(navFunds(250));
    // Fails the cache save of the first batch, the one with 200 codes. The second batch must still
    // go out and both sets of snapshots must be in the state, which does not depend on the cache
    // having taken them.
    trends_.saveFailures.push_back(failure("缓存写入失败"));
    controller.prefetchConsecutiveTrendsForFunds(publishedFunds());
    EXPECT_EQ(batchSizes(), (std::vector<std::size_t>{200, 50}));
    EXPECT_FALSE(controller.isTrendDrainRunning());
    EXPECT_EQ(published(trendCode(1)).raw().at("consecutiveTrendSnapshot").at("days"), 3);
    EXPECT_EQ(published(trendCode(250)).raw().at("consecutiveTrendSnapshot").at("days"), 3);
    ASSERT_EQ(trends_.saves.size(), 1u) << "only the second batch reached the cache";
    EXPECT_EQ(trends_.saves[0].size(), 50u);
    EXPECT_FALSE(trends_.stored.contains(trendCode(1)));

    // A failed save is not a failed request: nothing is retried, and the codes rest as after any
    // fetch (an unchanged fund with a fresh snapshot of an older NAV date is not asked again).
    clock_.advance(2s);
    EXPECT_EQ(trends_.batches.size(), 2u);
    controller.prefetchConsecutiveTrendsForFunds(
        {FundSummary::fromJson(withSnapshot(navFundSourcesTrends(trendCode(1)), 3, 60s, "2026-02-26"))});
    EXPECT_EQ(trends_.batches.size(), 2u);
}

TEST_F(SourcesTrendsTest, StoredSnapshotsFillFundsWithoutOneAndLeaveAFundsOwnSnapshot) {
    auto& controller = start({});
    trends_.stored["000001"] = FakeTrendSnapshots::confirmedUp("000001", 3, kNavDate);
    trends_.stored["000002"] = FakeTrendSnapshots::confirmedUp("000002", 5, kNavDate);
    const Json own = withSnapshot(navFundSourcesTrends("000002"), 2, 0s);
    const StatePtr state = PayloadCodec().decode(
        trendsPayloadOf({navFundSourcesTrends("000001"), own, navFundSourcesTrends("000003")}));

    const StatePtr hydrated = runTask(controller.hydrateConsecutiveTrendSnapshots(state));
    EXPECT_EQ(hydrated->fundsByCode->find("000001")->raw().at("consecutiveTrendSnapshot"),
              trends_.stored["000001"].toJson());
    EXPECT_EQ(hydrated->fundsByCode->find("000002")->raw().at("consecutiveTrendSnapshot"),
              own["consecutiveTrendSnapshot"]);
    EXPECT_FALSE(hydrated->fundsByCode->find("000003")->raw().contains("consecutiveTrendSnapshot"));

    // Nothing to add: the very same state comes back.
    trends_.stored.erase("000001");
    // Compares the shared pointers, so an equal copy would not pass. 000002 has its own snapshot
    // and the cache holds none for 000003, so there is nothing left to fill in.
    EXPECT_EQ(runTask(controller.hydrateConsecutiveTrendSnapshots(hydrated)), hydrated);
}

TEST_F(SourcesTrendsTest, AStoredConfirmedSnapshotIsNotReplacedByAnUnavailableOrAnOlderOne) {
    // The snapshot has 3 days and is 400 s old, so the fund is due and each case gets an answer
    // that has to be turned down.
    auto& controller = start({withSnapshot(navFundSourcesTrends("000001"), 3, 400s)});
    const Json before = published("000001").raw().at("consecutiveTrendSnapshot");
    struct Case {
        const char* name;
        ConsecutiveTrendSnapshot incoming;
    };
    ConsecutiveTrendSnapshot unavailable{
        .code = "000001", .navDate = kNavDate, .status = kTrendStatusUnavailable};
    const std::vector<Case> cases = {
        {"unavailable", unavailable},
        {"a day older", FakeTrendSnapshots::confirmedUp("000001", 5, "2026-02-26")},
    };
    for (const Case& c : cases) {
        controller.resetConsecutiveTrendQueue();
        // The answer holds the current case by reference and is replaced in each turn. It is
        // cleared after the loop because the fake outlives the cases and is still in use during
        // TearDown.
        trends_.answer = [&c](const FakeTrendSnapshots::Batch&) {
            ConsecutiveTrendBatchResult result;
            result.snapshots.push_back(c.incoming);
            return result;
        };
        controller.prefetchConsecutiveTrendsForFunds({published("000001")});
        EXPECT_EQ(published("000001").raw().at("consecutiveTrendSnapshot"), before) << c.name;
    }
    trends_.answer = nullptr;
}

} // namespace
} // namespace varnelo::testing
