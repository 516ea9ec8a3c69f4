/*
 * Checks how save requests are queued, merged and written: first the payload row, then the sync
 * metadata and the refresh ledger, which follow only a payload that was stored. Waiting requests
 * of one user are merged into the newest, while different users keep their order. A successful
 * save can also leave a baseline state per user in memory. The tests use a real database, where a
 * trigger logs payload writes, and a fake key-value store, and they hold the database worker at a
 * gate where requests must overlap.
 */
#include "app/services/local_state_persistence_coordinator.h"

#include "data/services/local/cache_database_fixture.h"

#include "core/errors/app_exception.h"
#include "core/json/json_text.h"
#include "data/models/varnelo_data_state.h"
#include "data/services/local/local_cache_service.h"
#include "data/services/portfolio/payload_codec.h"
#include "data/services/refresh/fund_refresh_ledger.h"
#include "support/fake_key_value_store.h"
#include "support/json_literal.h"
#include "support/log_capture.h"
#include "support/pending_task.h"

using namespace varnelo;
using namespace varnelo::testing;

namespace {

using Writes = std::vector<std::string>;

// The message is optional because a state without one is handled differently from a state that
// brings a new one. The sync time is fixed to keep the states comparable.
std::shared_ptr<const VarneloDataState> stateWithMessage(std::optional<std::string> message) {
    return VarneloDataState::empty()->copyWith(
        {.lastSyncAt = utcInstant(2024, 5, 10, 7, 0), .lastSyncMessage = std::move(message)});
}

// The pending code makes ledgers distinguishable, so a test can tell by equality that the right
// one was stored.
FundRefreshLedger ledgerFor(const std::string& code) {
    FundRefreshLedger ledger;
    ledger.markPending({code});
    return ledger;
}

class LocalStatePersistenceCoordinatorTest : public CacheDatabaseTest {
protected:
    void SetUp() override {
        CacheDatabaseTest::SetUp();
        // Has to come before the trigger below, which can only be created on a table that already
        // exists.
        openCache();
        // Every row written to the payload table, in order: the effect the merging must show.
        exec("CREATE TABLE payload_writes (user_id TEXT, marker TEXT)");
        // The cache writes with INSERT OR REPLACE, which fires an insert trigger for a replaced
        // row too. Overwrites of the same user are therefore logged, although the payload table
        // itself would show just the last one.
        exec("CREATE TRIGGER record_payload_write AFTER INSERT ON user_payload_cache BEGIN "
             "INSERT INTO payload_writes VALUES (NEW.user_id, json_extract(NEW.payload_json, '$.marker')); "
             "END");
    }

    // The order matters: a running drain can still hand history rows over, so the drain is awaited
    // first, then the hand-offs, and only then is the database fixture taken down.
    void TearDown() override {
        runTask(coordinator_.drainFuture());
        runTask(LocalCacheService::payloadHistoryHandOffsIdle());
        CacheDatabaseTest::TearDown();
    }

    // Returns the running request without waiting for it, so that a test can issue further ones in
    // the meantime. The marker is the payload's only content and identifies the request in the
    // write log.
    PendingTask<void> persist(const std::string& userId, const std::string& marker,
                              std::shared_ptr<const VarneloDataState> state = stateWithMessage(std::nullopt),
                              bool recordAsPersistedBaseline = true, bool clearLastSyncMessage = false) {
        return PendingTask<void>(coordinator_.persist(userId, Json{{"marker", marker}}, std::move(state),
                                                      ledgerFor("000001"), recordAsPersistedBaseline,
                                                      clearLastSyncMessage));
    }

    Writes writes() {
        Writes out;
        // Row ids rise with each insert, so this order is the order of the writes. Both columns
        // are dereferenced without a check, so logged payloads need a marker.
        for (const auto& row : query("SELECT user_id, marker FROM payload_writes ORDER BY rowid")) {
            out.push_back(*sqliteText(row[0]) + ":" + *sqliteText(row[1]));
        }
        return out;
    }

    std::optional<std::string> storedMessage(const std::string& userId) {
        return store_.getString(LocalCacheService::scopedKey(LocalCacheService::kLastSyncMessageKey, userId));
    }

    // The order follows the dependencies: the cache uses the store and the coordinator uses the
    // cache. Destruction runs in reverse, so the coordinator goes first.
    FakeKeyValueStore store_;
    LocalCacheService cache_{store_, clock_, database_};
    LocalStatePersistenceCoordinator coordinator_{cache_};
};

} // namespace

TEST_F(LocalStatePersistenceCoordinatorTest, NewerRequestsForTheSameUserJoinTheWaitingOne) {
    // Stops the worker at the payload statement. The optional allows the gate to be released in
    // mid-test by destroying it.
    std::optional<WorkerGate> gate(std::in_place, openCache(), "INSERT OR REPLACE INTO user_payload_cache");
    auto first = persist("user-a", "1");
    // Makes sure the first write has reached the database before the others arrive, so that they
    // can join each other but not it.
    gate->waitUntilHeld();
    // While the first write runs, two more requests for the user arrive.
    auto second = persist("user-a", "2");
    auto third = persist("user-a", "3");
    EXPECT_FALSE(second.isDone());
    gate.reset();

    ASSERT_TRUE(third.wait());
    ASSERT_TRUE(second.isDone()) << "both callers complete after the one write that carries them";
    EXPECT_EQ(first.error(), nullptr);
    EXPECT_EQ(second.error(), nullptr);
    EXPECT_EQ(third.error(), nullptr);
    // Three requests lead to two writes. The payload marked 2 was replaced while waiting and never
    // reached the table.
    EXPECT_EQ(writes(), (Writes{"user-a:1", "user-a:3"}));
    EXPECT_EQ(jsonField(*coordinator_.lastPersistedState("user-a")->rawPayload, "marker"), "3");
}

TEST_F(LocalStatePersistenceCoordinatorTest, TheSharedPayloadIsStoredTrimmedAndKeptWhole) {
    const Json rows =
        Json::array({Json{{"date", "2024-05-09"}, {"nav", 1.2}}, Json{{"date", "2024-05-08"}, {"nav", 1.1}}});
    const SharedValue<Json> payload(Json{
        {"marker", "1"},
        {"funds", Json::array({Json{{"code", "161725"},
                                    {"history", {{"allRows", rows}, {"previewRows", Json::array({1})}}}}})}});
    // Calls the coordinator directly because the helper builds its own payload, and this test
    // needs to compare the shared one afterwards.
    auto saving = PendingTask<void>(
        coordinator_.persist("user-a", payload, stateWithMessage("提示"), ledgerFor("161725"), true, false));
    ASSERT_TRUE(saving.wait());
    EXPECT_EQ(saving.error(), nullptr);
    // The history rows are written by a separate hand-off that the finished save does not wait
    // for. Counting them earlier could find fewer than two.
    runTask(LocalCacheService::payloadHistoryHandOffsIdle());

    // On disk: the payload without its rows and display caches, the rows in their own table.
    const auto stored = query("SELECT payload_json FROM user_payload_cache WHERE user_id = 'user-a'");
    ASSERT_EQ(stored.size(), 1u);
    const Json row = json(*sqliteText(stored.front().front()));
    EXPECT_EQ(row["marker"], "1");
    // Both the full rows and the preview are removed, but the history key itself stays as an empty
    // object.
    EXPECT_EQ(row["funds"][0]["history"], Json::object());
    EXPECT_EQ(count("fund_history_rows"), 2);
    EXPECT_EQ(
        store_.getString(LocalCacheService::scopedKey(LocalCacheService::kLastSyncMessageKey, "user-a")),
        "提示");
    EXPECT_EQ(cache_.loadFundRefreshLedger("user-a"), ledgerFor("161725"));
    // The caller's payload is untouched, and the baseline holds that very payload.
    EXPECT_EQ((*payload)["funds"][0]["history"]["allRows"], rows);
    EXPECT_TRUE(coordinator_.lastPersistedState("user-a")->rawPayload.isSameAs(payload));
}

// A state that keeps only the residue of the payload it saves is the baseline as it is: a copy
// carrying the payload would hold the whole payload again for the rest of the run.
TEST_F(LocalStatePersistenceCoordinatorTest, AStateKeepingThePayloadsResidueIsTheBaselineAsItIs) {
    const SharedValue<Json> payload(
        Json{{"marker", "1"}, {"funds", Json::array({Json{{"code", "161725"}, {"name", "白酒"}}})}});
    // The state carries just the part of the payload that the codec reports as residue, while the
    // complete payload is passed to persist separately.
    const auto residue =
        stateWithMessage("提示")->copyWith({.rawPayload = *PayloadCodec().residueOf(*payload)});
    auto saving =
        PendingTask<void>(coordinator_.persist("user-a", payload, residue, ledgerFor("161725"), true, false));
    ASSERT_TRUE(saving.wait());
    EXPECT_EQ(saving.error(), nullptr);

    const auto stored = query("SELECT payload_json FROM user_payload_cache WHERE user_id = 'user-a'");
    ASSERT_EQ(stored.size(), 1u);
    // The row is written from the payload argument, fund name included, not from what the state
    // carries.
    EXPECT_EQ(json(*sqliteText(stored.front().front()))["funds"][0]["name"], "白酒");
    // Compares pointers: the baseline must be this very state object and not an equal copy.
    EXPECT_EQ(coordinator_.lastPersistedState("user-a"), residue);
}

// a1 is already being written when a2 arrives, so a2 cannot join it and lines up behind b.
TEST_F(LocalStatePersistenceCoordinatorTest, WritesOtherUsersRequestsInTheirOrder) {
    auto a1 = persist("user-a", "a1");
    auto b = persist("user-b", "b");
    auto a2 = persist("user-a", "a2");
    ASSERT_TRUE(a2.wait());
    // A finished a2 does not yet mean that the drain has ended, and isDraining is checked below.
    runTask(coordinator_.drainFuture());

    EXPECT_EQ(writes(), (Writes{"user-a:a1", "user-b:b", "user-a:a2"}));
    EXPECT_TRUE(a1.isDone() && b.isDone());
    EXPECT_FALSE(coordinator_.isDraining());
}

// The older request asks for the message to be cleared and the newer one does not. After merging,
// the wish to clear survives if the newer state has no message, but a new message takes precedence
// and is stored.
TEST_F(LocalStatePersistenceCoordinatorTest, MergedRequestKeepsClearingTheMessageOnlyWhileNoneIsGiven) {
    struct Case {
        const char* name;
        std::optional<std::string> newerMessage;
        std::optional<std::string> stored;
    };
    const Case cases[] = {
        {"newer state without a message", std::nullopt, std::nullopt},
        {"newer state with a message", "新的提示", "新的提示"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Restores the old message in each round, so the second case does not start from the store
        // the first one cleared.
        store_.setString(LocalCacheService::scopedKey(LocalCacheService::kLastSyncMessageKey, "user-a"),
                         "旧的提示");
        // user-b's write is in flight, so both requests of user-a wait in the queue together.
        auto other = persist("user-b", "b");
        auto clearing = persist("user-a", "1", stateWithMessage(std::nullopt), true, true);
        auto newer = persist("user-a", "2", stateWithMessage(c.newerMessage), true, false);
        ASSERT_TRUE(newer.wait());
        EXPECT_EQ(storedMessage("user-a"), c.stored);
    }
}

TEST_F(LocalStatePersistenceCoordinatorTest, BaselineFollowsTheNewestRequestsChoice) {
    EXPECT_EQ(coordinator_.lastPersistedState("user-a"), nullptr);
    auto other = persist("user-b", "b");
    auto recorded = persist("user-a", "1", stateWithMessage("提示"), true);
    // Both user-a requests wait behind user-b and merge. The newer one declines the baseline, so
    // none is recorded even though the older one asked for it and the payload is written.
    auto notRecorded = persist("user-a", "2", stateWithMessage("提示"), false);
    ASSERT_TRUE(notRecorded.wait());
    EXPECT_EQ(writes().back(), "user-a:2");
    EXPECT_EQ(coordinator_.lastPersistedState("user-a"), nullptr);

    auto kept = persist("user-a", "3", stateWithMessage("保存后的提示"), true);
    ASSERT_TRUE(kept.wait());
    const auto baseline = coordinator_.lastPersistedState("user-a");
    ASSERT_NE(baseline, nullptr);
    EXPECT_EQ(*baseline->rawPayload, (Json{{"marker", "3"}}))
        << "the baseline holds the payload that was stored";
    EXPECT_EQ(baseline->lastSyncMessage, "保存后的提示");

    coordinator_.forgetUser("user-a");
    EXPECT_EQ(coordinator_.lastPersistedState("user-a"), nullptr);
    const auto seeded = stateWithMessage("启动状态");
    // Sets a baseline without saving anything. The comparison is by pointer, so the seeded object
    // itself must come back.
    coordinator_.seedPersistedState("user-a", seeded);
    EXPECT_EQ(coordinator_.lastPersistedState("user-a"), seeded);
}

TEST_F(LocalStatePersistenceCoordinatorTest, FailedSaveFailsOnlyItsOwnCallers) {
    // Aborts the insert for one user inside SQLite, so the failure takes the same path as a real
    // database error while other users' rows are accepted.
    exec("CREATE TRIGGER refuse_broken BEFORE INSERT ON user_payload_cache WHEN NEW.user_id = 'broken' "
         "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");

    auto broken = persist("broken", "x", stateWithMessage("坏的"));
    auto healthy = persist("user-a", "a", stateWithMessage("好的"));
    ASSERT_TRUE(healthy.wait());
    runTask(coordinator_.drainFuture());

    // The failure is delivered through the task of the request that caused it, with SQLite's text
    // intact, and the queue moves on to the next user.
    ASSERT_TRUE(broken.isDone());
    EXPECT_NE(describeError(broken.error()).find("disk is full"), std::string::npos);
    EXPECT_EQ(healthy.error(), nullptr);
    EXPECT_EQ(writes(), Writes{"user-a:a"});
    // A failed save must not leave a baseline, since that state was never stored.
    EXPECT_EQ(coordinator_.lastPersistedState("broken"), nullptr);
    EXPECT_EQ(storedMessage("broken"), std::nullopt)
        << "nothing after the payload is written for a failed save";
    EXPECT_FALSE(
        store_.contains(LocalCacheService::scopedKey(LocalCacheService::kFundRefreshLedgerKey, "broken")));
    EXPECT_EQ(storedMessage("user-a"), "好的");
    EXPECT_TRUE(
        store_.contains(LocalCacheService::scopedKey(LocalCacheService::kFundRefreshLedgerKey, "user-a")));
}

TEST_F(LocalStatePersistenceCoordinatorTest, FailedAuxiliaryWritesAreLoggedAndTheSaveStands) {
    LogCapture log;
    // Affects the key-value store alone, so the payload row can still be written to the database.
    store_.failWrites("配置文件只读");

    auto saving = persist("user-a", "a", stateWithMessage("提示"));
    ASSERT_TRUE(saving.wait());

    EXPECT_EQ(saving.error(), nullptr);
    EXPECT_EQ(writes(), Writes{"user-a:a"});
    EXPECT_NE(coordinator_.lastPersistedState("user-a"), nullptr);
    // Both messages are expected: a failure to store the metadata does not keep the ledger write
    // from being tried.
    EXPECT_TRUE(log.contains("业务 payload 已保存，但同步元数据保存失败"));
    EXPECT_TRUE(log.contains("业务 payload 已保存，但刷新账本保存失败"));
}

// A teardown that destroys the cache while a drain still runs: the drain stops touching it at its
// next step (the sanitized build sees any touch of the freed cache). The save on its way lands or
// fails; the requests queued behind it fail as cancelled and nothing more is written.
TEST_F(LocalStatePersistenceCoordinatorTest, ADrainWhoseCacheIsGoneStopsAtItsNextStep) {
    // Uses a cache and coordinator of its own, since the fixture's members cannot be destroyed in
    // the middle of a test.
    auto cache = std::make_unique<LocalCacheService>(store_, clock_, database_);
    LocalStatePersistenceCoordinator coordinator(*cache);
    std::optional<WorkerGate> gate(std::in_place, openCache(), "INSERT OR REPLACE INTO user_payload_cache");
    PendingTask<void> first(coordinator.persist("user-a", Json{{"marker", "a"}}, stateWithMessage("提示"),
                                                ledgerFor("000001"), true, false));
    gate->waitUntilHeld();
    PendingTask<void> queued(coordinator.persist("user-b", Json{{"marker", "b"}}, stateWithMessage("提示"),
                                                 ledgerFor("000001"), true, false));
    // The cache must go while the first write is still held. With the gate opened first, that save
    // could finish its metadata and ledger before the cache disappears.
    cache.reset();
    gate.reset();

    ASSERT_TRUE(queued.wait());
    ASSERT_TRUE(first.isDone());
    // The queued request ends with a cancellation whose reason says that the object was destroyed,
    // so its caller is not left waiting.
    EXPECT_EQ(cancelReasonOf(queued.error()), "对象已销毁");
    runTask(coordinator.drainFuture());
    runTask(LocalCacheService::payloadHistoryHandOffsIdle());
    EXPECT_FALSE(coordinator.isDraining());
    // The write already under way lands, but the message and ledger that would follow it are
    // absent, as the next two checks show.
    EXPECT_EQ(writes(), Writes{"user-a:a"});
    EXPECT_EQ(storedMessage("user-a"), std::nullopt);
    EXPECT_FALSE(
        store_.contains(LocalCacheService::scopedKey(LocalCacheService::kFundRefreshLedgerKey, "user-a")));
}
