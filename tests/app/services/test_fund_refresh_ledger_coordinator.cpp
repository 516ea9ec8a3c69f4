/*
 * Checks how the coordinator keeps one refresh ledger in step with the funds a state tracks. A
 * preparation adds entries for tracked funds, drops the others, sets target dates and policy keys,
 * and saves the ledger for the user if it changed. Preparations are queued and run one at a time;
 * replace swaps in another ledger and voids those still waiting. The save gate of the fake cache
 * stops a preparation in the middle, which makes the queue observable.
 */
#include "app/services/fund_refresh_ledger_coordinator.h"

#include "core/async/run_task.h"
#include "data/services/portfolio/payload_codec.h"
#include "data/services/refresh/fund_realtime_merge_service.h"
#include "support/controller_fakes.h"
#include "support/controller_fixture.h"
#include "support/fake_clock.h"
#include "support/json_literal.h"
#include "support/pending_task.h"

#include <gtest/gtest.h>

using namespace varnelo;
using namespace varnelo::testing;

namespace {

// kMondayMorning (the fixture's Monday 10:00 in China): the valuation target is that day, the
// official NAV target the Friday before.

std::shared_ptr<const VarneloDataState> stateOf(const char* payload) {
    return PayloadCodec().decode(json(payload));
}

class LedgerCoordinatorTest : public ::testing::Test {
protected:
    FundRefreshLedgerCoordinator& coordinator() { return coordinator_; }

    // Runs the preparation to its end and lets its exception through. Passing nullopt as the user
    // stands for nobody being signed in.
    void prepare(const std::shared_ptr<const VarneloDataState>& state,
                 std::optional<std::string> user = "u1") {
        runTask(coordinator_.prepare(state, kMondayMorning, std::move(user)));
    }

    // Returns the task without waiting for it. This is not a coroutine itself, so the payload is
    // decoded during the call and need not outlive it.
    QCoro::Task<> prepareLater(const char* payload) {
        return coordinator_.prepare(stateOf(payload), kMondayMorning, std::string("u1"));
    }

    // Matches the start of the logged call, so whatever follows the method name does not affect
    // the count.
    int ledgerSaves() const {
        return static_cast<int>(
            std::count_if(cache_.calls.begin(), cache_.calls.end(),
                          [](const std::string& call) { return call.starts_with("saveFundRefreshLedger"); }));
    }

    // ASSERT_NE cannot be used in a function that returns a value. A missing entry is therefore
    // reported without stopping, and the static default entry keeps the caller from dereferencing
    // null.
    const FundRefreshLedgerEntry& entry(std::string_view code) {
        const FundRefreshLedgerEntry* found = coordinator_.ledger().entryFor(code);
        EXPECT_NE(found, nullptr) << code;
        static const FundRefreshLedgerEntry none;
        return found ? *found : none;
    }

    FakeMarketData market_;
    FakeLocalCache cache_;
    const FundRealtimeMergeService merge_{};
    FundRefreshLedgerCoordinator coordinator_{market_, cache_, merge_, kRelease};
};

} // namespace

TEST_F(LedgerCoordinatorTest, PreparesTrackedFundsAndSavesOnlyWhatChanged) {
    const auto state = stateOf(R"({"watchCodes":["161725","000051"],
        "funds":[{"code":"161725","name":"白酒"},{"code":"000051","name":"沪深300"}]})");
    prepare(state);
    EXPECT_EQ(entry("161725").valuationTargetDate, "2026-03-02");
    EXPECT_EQ(entry("161725").realNavTargetDate, "2026-02-27");
    EXPECT_EQ(entry("161725").releaseIdentity, kRelease);
    EXPECT_EQ(entry("000051").policyKey, "1,2,3");
    // One save covers both funds: the ledger is written once per preparation, not once per entry.
    EXPECT_EQ(ledgerSaves(), 1);
    EXPECT_EQ(cache_.ledgers.at("u1"), coordinator().ledger());

    // Nothing changed: nothing is written.
    prepare(state);
    EXPECT_EQ(ledgerSaves(), 1);

    // Without a user the ledger is prepared but never saved.
    prepare(stateOf(R"({"watchCodes":["161725"],"funds":[{"code":"161725","name":"白酒"}]})"), std::nullopt);
    // The entry is gone from memory while the copy stored for u1 still has it, since this
    // preparation was not saved.
    EXPECT_EQ(coordinator().ledger().entryFor("000051"), nullptr);
    EXPECT_EQ(ledgerSaves(), 1);
}

// Membership in a group is enough to be tracked, even without a fund record. Once the group is
// emptied, the entry has to leave both the ledger in memory and the saved one.
TEST_F(LedgerCoordinatorTest, AFundRemovedFromEveryScopeLosesItsEntry) {
    prepare(stateOf(R"({"watchCodes":["161725"],"groups":[{"id":"g","name":"G","codes":["000051"]}]})"));
    ASSERT_NE(coordinator().ledger().entryFor("000051"), nullptr);
    prepare(stateOf(R"({"watchCodes":["161725"],"groups":[{"id":"g","name":"G","codes":[]}]})"));
    EXPECT_EQ(coordinator().ledger().entryFor("000051"), nullptr);
    EXPECT_NE(coordinator().ledger().entryFor("161725"), nullptr);
    EXPECT_EQ(cache_.ledgers.at("u1").entryFor("000051"), nullptr);
}

// The target dates, policy key and source id already match what the preparation would set, so the
// differing release identity alone causes both channels to fall back to pending.
TEST_F(LedgerCoordinatorTest, ANewReleaseIdentityResetsVerifications) {
    coordinator().replace(FundRefreshLedger::fromJson(json(R"({"161725":{
        "releaseIdentity":"1.1.0+3","policyKey":"1,2,3","valuationTargetDate":"2026-03-02",
        "valuationStatus":"verified","realNavTargetDate":"2026-02-27","realNavStatus":"verified",
        "actualSourceId":1,"valuationFinalizationPolicyVersion":2,"valuationFinalizationMethod":"window_closed"}})")));
    prepare(stateOf(R"({"watchCodes":["161725"],"funds":[{"code":"161725","name":"白酒","dataSource":1}]})"));
    EXPECT_EQ(entry("161725").releaseIdentity, kRelease);
    EXPECT_EQ(entry("161725").valuationStatus, FundRefreshVerificationStatus::pending);
    EXPECT_EQ(entry("161725").realNavStatus, FundRefreshVerificationStatus::pending);
}

// The market now gives 3,2 while the entry was verified under 2,3 with source 2. A fund still on
// source 2 keeps the old key and its verification; one that moved to source 3 takes the new key
// and is pending again.
TEST_F(LedgerCoordinatorTest, AVerifiedSourceKeepsItsPolicyKeyWhileItIsStillTheFundsSource) {
    const char* verified = R"({"161725":{
        "releaseIdentity":"1.2.0+7","policyKey":"2,3","valuationTargetDate":"2026-03-02",
        "valuationStatus":"verified","realNavTargetDate":"2026-02-27","realNavStatus":"pending",
        "actualSourceId":2,"valuationFinalizationPolicyVersion":2,"valuationFinalizationMethod":"window_closed"}})";
    market_.policyKeys["161725"] = "3,2";
    struct Case {
        int dataSource;
        const char* policyKey;
        FundRefreshVerificationStatus status;
    };
    for (const Case& c : {Case{2, "2,3", FundRefreshVerificationStatus::verified},
                          Case{3, "3,2", FundRefreshVerificationStatus::pending}}) {
        SCOPED_TRACE(c.dataSource);
        // Restores the verified entry for each case, because the preparation before it may have
        // rewritten it.
        coordinator().replace(FundRefreshLedger::fromJson(json(verified)));
        prepare(stateOf((R"({"watchCodes":["161725"],"funds":[{"code":"161725","name":"白酒","dataSource":)" +
                         std::to_string(c.dataSource) + "}]}")
                            .c_str()));
        EXPECT_EQ(entry("161725").policyKey, c.policyKey);
        EXPECT_EQ(entry("161725").valuationStatus, c.status);
    }
}

TEST_F(LedgerCoordinatorTest, PreparationsRunOneAfterAnotherInCallOrder) {
    // With the gate closed the first preparation stops inside its save, after it has already put
    // its entry into the ledger.
    cache_.ledgerSaveGate.close();
    PendingTask<void> first(prepareLater(R"({"watchCodes":["161725"]})"));
    PendingTask<void> second(prepareLater(R"({"watchCodes":["000051"]})"));
    ASSERT_EQ(cache_.ledgerSaveGate.waiting(), 1);
    // The second has not started: the first one's fund is still the only one.
    EXPECT_NE(coordinator().ledger().entryFor("161725"), nullptr);
    EXPECT_EQ(coordinator().ledger().entryFor("000051"), nullptr);
    cache_.ledgerSaveGate.open();
    ASSERT_TRUE(first.wait());
    ASSERT_TRUE(second.wait());
    // The second state does not track 161725, so running it last removes the entry the first one
    // made.
    EXPECT_EQ(coordinator().ledger().entryFor("161725"), nullptr);
    EXPECT_NE(coordinator().ledger().entryFor("000051"), nullptr);
    EXPECT_EQ(ledgerSaves(), 2);
}

TEST_F(LedgerCoordinatorTest, AReplacementVoidsThePreparationsQueuedBeforeIt) {
    cache_.ledgerSaveGate.close();
    PendingTask<void> first(prepareLater(R"({"watchCodes":["161725"]})"));
    PendingTask<void> second(prepareLater(R"({"watchCodes":["000051"]})"));
    // The first preparation is inside its save and the second still queued when the ledger is
    // swapped. The second then ends without preparing anything, and the first must not bring its
    // entry back, so the ledger stays empty and the one save is the first's.
    coordinator().replace(FundRefreshLedger());
    cache_.ledgerSaveGate.open();
    ASSERT_TRUE(second.wait());
    EXPECT_TRUE(first.isDone());
    EXPECT_TRUE(coordinator().ledger().entries().empty());
    EXPECT_EQ(ledgerSaves(), 1);
}

// The queued failure is used up by the first save. Its exception has to reach that caller alone;
// left in the queue, it would make the next preparation fail as well.
TEST_F(LedgerCoordinatorTest, AFailedPreparationReachesItsCallerAndNeverBlocksTheNext) {
    cache_.ledgerSaveFailures.push_back(failure("写入失败"));
    EXPECT_THROW(prepare(stateOf(R"({"watchCodes":["161725"]})")), AppException);
    EXPECT_NO_THROW(prepare(stateOf(R"({"watchCodes":["000051"]})")));
    EXPECT_NE(cache_.ledgers.at("u1").entryFor("000051"), nullptr);
}
