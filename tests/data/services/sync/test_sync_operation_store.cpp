/*
 * Tests the local queue of edits that wait for upload, on a real SQLite file in a temporary
 * folder. Operations go in through the store together with a snapshot, are read back by sequence
 * number, and leave the queue when they are marked as synced, which also writes applied_operations
 * and sync_state. Tests reach behind the store with raw SQL, either to check tables the store does
 * not expose or to plant rows it would not write itself. A fake clock decides time stamps and the
 * age of rows, and restart() shows what survives in the file.
 */
#include "core/async/run_task.h"
#include "core/json/json_text.h"
#include "core/sqlite/sqlite_database.h"
#include "core/sqlite/sqlite_worker.h"
#include "data/services/local/app_database.h"
#include "data/services/local/cache_database_fixture.h"
#include "data/services/sync/sync_operation_store.h"
#include "support/china_instant.h"
#include "support/fake_clock.h"
#include "support/json_literal.h"
#include "support/pending_task.h"
#include "support/scoped_env.h"

#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace varnelo;
using namespace varnelo::testing;
using namespace std::chrono_literals;

namespace {

using Rows = std::vector<std::vector<SqliteValue>>;
using Ids = std::vector<std::string>;

// Optional because the store accepts an absent user too, and treats it differently from an empty
// one.
const std::optional<std::string> kUser = std::string("user-1");
const std::optional<std::string> kOtherUser = std::string("user-2");

// Builds a record with fixed device, entity and time, so that a test names just what it is about:
// id, sequence number, and where needed user and patch.
SyncOperationRecord operation(std::string id, std::int64_t seq, std::optional<std::string> userId = kUser,
                              Json patch = Json::object()) {
    SyncOperationRecord record;
    record.operationId = std::move(id);
    record.userId = std::move(userId);
    record.deviceId = "apk_device";
    record.clientSeq = seq;
    record.entityType = "fund";
    record.entityId = "000001";
    record.opType = "patch";
    record.patch = std::move(patch);
    record.createdAt = "2024-05-10T15:30:00.000Z";
    return record;
}

// Keeps the order of the records, so a comparison of ids also checks the read order.
Ids idsOf(const std::vector<SyncOperationRecord>& records) {
    Ids ids;
    for (const auto& record : records) {
        ids.push_back(record.operationId);
    }
    return ids;
}

// Points the app's data folder at a temporary directory through LOCALAPPDATA. store_ is
// constructed before SetUp runs, so the database must not be opened before the variable is set;
// the tests open it with their first call.
class SyncOperationStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(root_.isValid());
        localAppData_.emplace("LOCALAPPDATA", root_.path().toUtf8());
    }

    void TearDown() override {
        // Members are destroyed in reverse order of declaration, which puts root_ before store_.
        // The database is closed here so that its file is no longer in use when the directory is
        // removed.
        runTask(store_.close());
        // The resolved paths are kept for the process; without the reset the next test would go on
        // using this test's folder.
        resetAppDatabasePathsForTests();
    }

    std::string dataFolder() const { return root_.path().toStdString() + "/Varnelo/data"; }
    std::string queuePath() const { return dataFolder() + "/" + kSyncQueueDatabaseFileName; }

    // Closes the store and opens it anew, as a restart of the app does.
    void restart() {
        runTask(store_.close());
        // Forgets the resolved paths as well, so the new store finds the file the way a fresh
        // process would.
        resetAppDatabasePathsForTests();
        store_ = SyncOperationStore(clock_);
    }

    Rows query(const std::string& sql, std::vector<SqliteValue> args = {}) {
        const auto db = runTask(store_.open());
        // Runs on the database worker like the store's own statements. The lambda holds copies of
        // the handle, the text and the arguments, so it does not depend on this stack frame.
        return runTask(runOnSqliteWorker([db, sql, args] { return db->query(sql, args); }));
    }
    void exec(const std::string& sql, std::vector<SqliteValue> args = {}) {
        const auto db = runTask(store_.open());
        runTask(runOnSqliteWorker([db, sql, args] { db->execute(sql, args); }));
    }
    std::int64_t count(const std::string& table) {
        // COUNT gives exactly one row with one column, so both indexes are valid without a check.
        return *sqliteInt(query("SELECT COUNT(*) FROM " + table)[0][0]);
    }

    // Enqueuing takes an operation and the snapshot of the data after it. The default snapshot
    // serves tests that do not look at it.
    void enqueue(SyncOperationRecord record, Json snapshot = Json{{"watchCodes", Json::array()}}) {
        runTask(store_.enqueueOperation(std::move(record), std::move(snapshot)));
    }

    // 07:30 UTC is 15:30 in China, the wall time that the store writes into its time stamps.
    FakeClock clock_{utcInstant(2024, 5, 10, 7, 30)};
    SyncOperationStore store_{clock_};

private:
    QTemporaryDir root_;
    std::optional<ScopedEnv> localAppData_;
};

} // namespace

TEST_F(SyncOperationStoreTest, QueueSurvivesARestartInOrderWithItsPatches) {
    // Holds what a careless round trip would damage: non-ASCII text, a fraction, nested values,
    // and 1 beside 2.0.
    const Json memoPatch = json(R"({"code":"000001","memo":"长期持有 ✓","reminderChangeRange":2.5,
                                    "nested":{"list":[1,2.0,"三"]},"businessTimezone":"Asia/Shanghai"})");
    std::vector<std::int64_t> seqs;
    for (const char* id : {"op-a", "op-b", "op-c"}) {
        seqs.push_back(runTask(store_.nextClientSeq(kUser, "apk_device")));
        enqueue(operation(id, seqs.back(), kUser, id == std::string("op-b") ? memoPatch : Json::object()));
    }
    ASSERT_EQ(seqs, (std::vector<std::int64_t>{1, 2, 3}));
    // Queued out of sequence order: the read order is the sequence, not the insertion.
    enqueue(operation("op-early", 0));
    // Takes out the row with the highest number, 3, so that the numbering below cannot rely on the
    // rows that are left.
    runTask(store_.markSynced({"op-c"}, kUser));

    restart();

    const auto pending = runTask(store_.pendingOperations(kUser));
    // op-early was queued last but has number 0 and so comes first; op-c is gone.
    EXPECT_EQ(idsOf(pending), (Ids{"op-early", "op-a", "op-b"}));
    const SyncOperationRecord& stored = pending[2];
    EXPECT_EQ(stored.userId, kUser);
    EXPECT_EQ(stored.deviceId, "apk_device");
    EXPECT_EQ(stored.clientSeq, 2);
    EXPECT_EQ(stored.entityType, "fund");
    EXPECT_EQ(stored.entityId, "000001");
    EXPECT_EQ(stored.opType, "patch");
    EXPECT_EQ(stored.status, "pending");
    EXPECT_EQ(stored.createdAt, "2024-05-10T15:30:00.000Z");
    // Compared as dumped text instead of value by value, so a number that is printed differently
    // after the round trip counts as a change.
    EXPECT_EQ(dumpJson(stored.patch), dumpJson(memoPatch));
    // The highest number went synced and the rows are gone, yet the numbers keep rising.
    EXPECT_EQ(runTask(store_.nextClientSeq(kUser, "apk_device")), 4);
    runTask(store_.markSynced({"op-early", "op-a", "op-b"}, kUser));
    restart();
    EXPECT_TRUE(runTask(store_.pendingOperations(kUser)).empty());
    // Number 4 was handed out above but no row ever carried it. It is still used up, so the answer
    // is 5 even with an empty queue after a restart.
    EXPECT_EQ(runTask(store_.nextClientSeq(kUser, "apk_device")), 5);
}

// The next number is one above the larger of the stored counter and the highest queued row of the
// same user and device. Here the counter says 5 and the row says 9, so 10 follows.
TEST_F(SyncOperationStoreTest, SequenceNumbersContinueAboveRowsWrittenByAnotherPath) {
    EXPECT_EQ(runTask(store_.nextClientSeq(kUser, "apk_device")), 1);
    // Counters are keyed by user and device, joined by "::".
    exec("INSERT OR REPLACE INTO client_sequences (sequence_key, last_seq) VALUES ('user-1::apk_device', 5)");
    enqueue(operation("written-elsewhere", 9));
    // Another device's rows and another user's rows do not count.
    SyncOperationRecord otherDevice = operation("other-device", 40);
    otherDevice.deviceId = "apk_other";
    enqueue(otherDevice);
    enqueue(operation("other-user", 50, kOtherUser));

    EXPECT_EQ(runTask(store_.nextClientSeq(kUser, "apk_device")), 10);
    // The number handed out is written back, which lifts the counter from 5 over the gap to 10.
    EXPECT_EQ(*sqliteInt(query(
                  "SELECT last_seq FROM client_sequences WHERE sequence_key = 'user-1::apk_device'")[0][0]),
              10);
}

// An absent user and an empty one are kept apart in the rows, where each sees just its own
// operations, but share one counter and one sync_state row.
TEST_F(SyncOperationStoreTest, AbsentAndEmptyUsersShareTheirKeysButNotTheirRows) {
    enqueue(operation("no-user", 1, std::nullopt));
    enqueue(operation("empty-user", 2, std::string()));

    EXPECT_EQ(idsOf(runTask(store_.pendingOperations(std::nullopt))), Ids{"no-user"});
    EXPECT_EQ(idsOf(runTask(store_.pendingOperations(std::string()))), Ids{"empty-user"});
    // The sequence key of both is "__anonymous__": one counter.
    EXPECT_EQ(runTask(store_.nextClientSeq(std::string(), "apk_device")), 3);
    EXPECT_EQ(runTask(store_.nextClientSeq(std::nullopt, "apk_device")), 4);
    // Must remove the empty user's row and leave the row without a user alone, although both write
    // the same sync_state key.
    runTask(store_.markSynced({"empty-user"}, std::string()));
    EXPECT_EQ(*sqliteText(query("SELECT user_id FROM sync_state")[0][0]), "__anonymous__");
    EXPECT_EQ(idsOf(runTask(store_.pendingOperations(std::nullopt))), Ids{"no-user"});
}

// The operation and its snapshot are written in one transaction, so a failure of the second write
// must take the first one back.
TEST_F(SyncOperationStoreTest, FailedEnqueueLeavesNoRow) {
    enqueue(operation("kept", 1));
    // The second write of the transaction fails, as a full disk would make it.
    exec("CREATE TRIGGER refuse_snapshot BEFORE INSERT ON local_snapshots "
         "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");

    // The error reaches the caller, who would otherwise believe the edit to be queued.
    EXPECT_THROW(enqueue(operation("lost", 2)), SqliteError);

    EXPECT_EQ(idsOf(runTask(store_.pendingOperations(kUser))), Ids{"kept"});
    // The one snapshot belongs to "kept", which was stored before the trigger existed.
    EXPECT_EQ(count("local_snapshots"), 1);
}

// Two limits are checked: each user keeps the three newest snapshots, and applied rows go after
// seven days. The limit on snapshots counts per user, so user-1's five do not push out those of
// the others.
TEST_F(SyncOperationStoreTest, PrunesSnapshotsPerUserAndAppliedRowsAfterSevenDays) {
    for (int i = 1; i <= 5; ++i) {
        enqueue(operation("op-" + std::to_string(i), i), Json{{"n", i}});
    }
    enqueue(operation("other", 1, kOtherUser), Json{{"n", 100}});
    enqueue(operation("other-2", 2, kOtherUser), Json{{"n", 101}});
    enqueue(operation("anonymous", 1, std::nullopt), Json{{"n", 200}});

    const auto snapshots = query("SELECT user_id, snapshot_json FROM local_snapshots ORDER BY id");
    std::vector<std::string> kept;
    for (const auto& row : snapshots) {
        kept.push_back(sqliteText(row[0]).value_or("<null>") + " " + *sqliteText(row[1]));
    }
    // Of user-1's snapshots 1 to 5 the first two are gone. The absent user forms a group of its
    // own.
    EXPECT_EQ(kept,
              (std::vector<std::string>{"user-1 {\"n\":3}", "user-1 {\"n\":4}", "user-1 {\"n\":5}",
                                        "user-2 {\"n\":100}", "user-2 {\"n\":101}", "<null> {\"n\":200}"}));

    // The same id twice in one call must not break the insert into applied_operations, where the
    // id is the primary key.
    runTask(store_.markSynced({"op-1", "op-1"}, kUser));
    // Stored in China wall time: 07:30 UTC is 15:30 in China.
    EXPECT_EQ(query("SELECT operation_id, user_id, applied_at FROM applied_operations")[0],
              (std::vector<SqliteValue>{std::string("op-1"), std::string("user-1"),
                                        std::string("2024-05-10T15:30:00.000Z")}));
    clock_.advance(std::chrono::hours(6 * 24));
    // op-1 is six days old at this point and survives the pruning that goes with this call; the
    // count of three below includes it.
    runTask(store_.markSynced({"op-2"}, kUser));
    clock_.advance(std::chrono::hours(2 * 24));
    // Any user's cleanup prunes every user's old rows: op-1 is 8 days old, op-2 only 2.
    exec("INSERT INTO applied_operations (operation_id, user_id, applied_at) VALUES ('ancient', 'user-2', "
         "'2024-05-01T00:00:00.000Z')");
    runTask(store_.markSynced({}, kOtherUser));
    EXPECT_EQ(count("applied_operations"), 3) << "an empty list must not even prune";
    // Now op-1 and "ancient" go, although they belong to other users than the one named here.
    runTask(store_.cleanup(kOtherUser));
    const auto applied = query("SELECT operation_id FROM applied_operations");
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(*sqliteText(applied[0][0]), "op-2");
}

TEST_F(SyncOperationStoreTest, MarkSyncedRecordsTheSuccessWithThePulledRevision) {
    enqueue(operation("op-1", 1));
    // Plants a pulled revision as text; it must read back as the number 12. A user without a row
    // gets 0.
    exec("INSERT INTO sync_state (user_id, last_pulled_revision) VALUES ('user-1', '12')");
    EXPECT_EQ(runTask(store_.lastPulledRevision(kUser)), 12);
    EXPECT_EQ(runTask(store_.lastPulledRevision(kOtherUser)), 0);

    clock_.advance(90min);
    runTask(store_.markSynced({"op-1"}, kUser));

    // Marking as synced updates the time of the last success and leaves the pulled revision as it
    // was. The time is 15:30 plus 90 minutes, so 17:00.
    EXPECT_EQ(
        query("SELECT user_id, last_pulled_revision, last_ack_revision, last_success_at FROM sync_state"),
        (Rows{{std::string("user-1"), std::int64_t{12}, std::int64_t{0},
               std::string("2024-05-10T17:00:00.000Z")}}));
    EXPECT_TRUE(runTask(store_.pendingOperations(kUser)).empty());
}

// The controller's handle on the queue may go (a dispose at shut-down) while one of its writes waits
// for the database worker: the write still lands and prunes, without reaching the handle again (the
// sanitized build sees any such touch of the freed handle).
TEST_F(SyncOperationStoreTest, AWriteWhoseHandleGoesMeanwhileStillLandsAndPrunes) {
    // Fills the snapshots up to their limit of three, so that a fourth one shows whether the prune
    // ran.
    for (int i = 1; i <= 3; ++i) {
        enqueue(operation("op-" + std::to_string(i), i), Json{{"n", i}});
    }
    struct Case {
        const char* name;
        // The statement the worker is held at.
        std::string heldAt;
        std::function<QCoro::Task<>(const SyncOperationStore&)> write;
    };
    // The two writes are held at different points: the enqueue at its first insert, the other one
    // where it reads the pulled revision.
    const Case cases[] = {
        {"enqueue", "INSERT OR REPLACE INTO pending_operations",
         [](const SyncOperationStore& store) {
             return store.enqueueOperation(operation("op-4", 4), {{"n", 4}});
         }},
        {"mark synced", "SELECT last_pulled_revision",
         [](const SyncOperationStore& store) { return store.markSynced({"op-1"}, kUser); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The write goes through a copy that can be destroyed, while store_ stays for the checks
        // at the end.
        auto handle = std::make_unique<SyncOperationStore>(store_);
        WorkerGate gate(runTask(store_.open()), c.heldAt);
        PendingTask<void> writing(c.write(*handle));
        // The order matters: the handle goes after the write has reached the worker and before it
        // may continue. Without the gate the write could be over before the handle is destroyed,
        // and the test would prove nothing.
        gate.waitUntilHeld();
        handle.reset();
        gate.release();
        ASSERT_TRUE(writing.wait());
        EXPECT_EQ(writing.error(), nullptr);
    }
    // op-1 left through the second case and op-4 came in through the first.
    EXPECT_EQ(idsOf(runTask(store_.pendingOperations(kUser))), (Ids{"op-2", "op-3", "op-4"}));
    EXPECT_EQ(count("applied_operations"), 1);
    // The enqueue's prune ran after its write: three snapshots are kept.
    const auto snapshots = query("SELECT snapshot_json FROM local_snapshots ORDER BY id");
    ASSERT_EQ(snapshots.size(), 3u);
    // Snapshot 1 was pruned, so the oldest one left is 2.
    EXPECT_EQ(*sqliteText(snapshots.front()[0]), "{\"n\":2}");
}

TEST_F(SyncOperationStoreTest, ReadsStoredRowsLeniently) {
    runTask(store_.open());
    // Plants values in the wrong form: padded texts, a number as text, a fraction for the
    // revision, a word for the retry count and an empty patch.
    exec("INSERT INTO pending_operations (operation_id, user_id, device_id, client_seq, entity_type, "
         "entity_id, "
         "op_type, patch_json, base_revision, status, retry_count, created_at) VALUES "
         "(' spaced ', '', 'd', ' 7 ', 'group', 'g1', 'replace', '', 2.9, ' pending ', 'x', 't')");

    // The blank user id reads back as no user, so it is the anonymous row.
    const auto rows = runTask(store_.pendingOperations(std::string()));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].operationId, "spaced");
    // The row is found under the empty user because the column holds an empty text, yet the record
    // says that it has no user.
    EXPECT_EQ(rows[0].userId, std::nullopt);
    EXPECT_EQ(rows[0].clientSeq, 7);
    // 2.9 is cut down to 2, not rounded up, and the retry count 'x' falls back to 0.
    EXPECT_EQ(rows[0].baseRevision, 2);
    EXPECT_EQ(rows[0].retryCount, 0);
    EXPECT_EQ(rows[0].status, "pending");
    // An empty patch text counts as an empty map, unlike the damaged texts in the next test.
    EXPECT_EQ(rows[0].patch, Json::object());
}

// A row whose patch is not a map is set aside, not read as empty and not a failure of the whole
// queue: the edits behind it still go up, and the row itself stays for a later look.
TEST_F(SyncOperationStoreTest, ARowWithADamagedPatchIsSetAsideAndTheOthersStillRead) {
    // Covers valid JSON that is a list, text that is not JSON, and valid JSON that is a plain
    // string.
    for (const char* damaged : {"[1,2]", "{not json", "\"text\""}) {
        SCOPED_TRACE(damaged);
        enqueue(operation("op-a", 1));
        enqueue(operation("op-b", 2));
        enqueue(operation("op-c", 3));
        // Written past the store, straight into the column, because enqueueOperation takes a Json
        // value and would store well-formed text.
        exec("UPDATE pending_operations SET patch_json = ? WHERE operation_id = 'op-b'",
             {SqliteValue(std::string(damaged))});

        EXPECT_EQ(idsOf(runTask(store_.pendingOperations(kUser))), (Ids{"op-a", "op-c"}));
        runTask(store_.markSynced({"op-a", "op-c"}, kUser));
        // Marking its neighbours as synced must not sweep the damaged row away.
        EXPECT_EQ(query("SELECT operation_id FROM pending_operations"), (Rows{{std::string("op-b")}}));
        // Empties the queue so that the next damaged text starts with its own three rows.
        exec("DELETE FROM pending_operations");
    }
}

TEST_F(SyncOperationStoreTest, UpgradesAVersionOneFile) {
    // The schema version 1 wrote: applied_operations without its user column, no index on it.
    QDir().mkpath(QString::fromStdString(dataFolder()));
    {
        // Opened in a block of its own, so that this connection is gone before the store opens the
        // same file.
        auto db = SqliteConnection::open(queuePath(), SqliteConnection::Mode::readWriteCreate);
        db->execute("CREATE TABLE pending_operations (operation_id TEXT PRIMARY KEY, user_id TEXT, device_id "
                    "TEXT NOT NULL, "
                    "client_seq INTEGER NOT NULL, entity_type TEXT NOT NULL, entity_id TEXT NOT NULL, "
                    "op_type TEXT NOT NULL, "
                    "patch_json TEXT NOT NULL, base_revision INTEGER NOT NULL DEFAULT 0, status TEXT NOT "
                    "NULL DEFAULT "
                    "'pending', retry_count INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL)");
        db->execute("CREATE TABLE applied_operations (operation_id TEXT PRIMARY KEY, server_revision INTEGER "
                    "NOT NULL "
                    "DEFAULT 0, applied_at TEXT NOT NULL)");
        db->execute(
            "CREATE TABLE sync_state (user_id TEXT PRIMARY KEY, last_pulled_revision INTEGER NOT NULL "
            "DEFAULT 0, last_ack_revision INTEGER NOT NULL DEFAULT 0, last_success_at TEXT)");
        db->execute("CREATE TABLE client_sequences (sequence_key TEXT PRIMARY KEY, last_seq INTEGER NOT NULL "
                    "DEFAULT 0)");
        db->execute(
            "CREATE TABLE local_snapshots (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id TEXT, revision "
            "INTEGER NOT NULL DEFAULT 0, snapshot_json TEXT NOT NULL, created_at TEXT NOT NULL)");
        db->execute(
            "CREATE INDEX idx_pending_operations_user_seq ON pending_operations (user_id, client_seq)");
        // Leaves out the columns with defaults, as status and revision are filled in by the
        // schema.
        db->execute(
            "INSERT INTO pending_operations (operation_id, user_id, device_id, client_seq, entity_type, "
            "entity_id, op_type, patch_json, created_at) VALUES ('old-op', 'user-1', 'apk_device', 4, "
            "'holding', 'holding:alipay:000001', 'upsert', '{\"platform\":\"alipay\"}', 't')");
        db->execute("INSERT INTO applied_operations (operation_id, applied_at) VALUES ('done', "
                    "'2024-05-09T10:00:00.000Z')");
        db->execute("INSERT INTO client_sequences VALUES ('user-1::apk_device', 4)");
        // The version mark is what tells the store that the file needs the upgrade.
        db->execute("PRAGMA user_version = 1");
    }

    // The first access through the store opens the file and upgrades it; the queued edit from the
    // old file must still be there.
    const auto pending = runTask(store_.pendingOperations(kUser));
    ASSERT_EQ(idsOf(pending), Ids{"old-op"});
    EXPECT_EQ(pending[0].patch, json(R"({"platform":"alipay"})"));
    EXPECT_EQ(*sqliteInt(query("PRAGMA user_version")[0][0]), 2);
    // The old applied row had no user, and the upgrade leaves that open as null.
    EXPECT_EQ(query("SELECT operation_id, user_id FROM applied_operations"),
              (Rows{{std::string("done"), nullptr}}));
    EXPECT_EQ(
        query(
            "SELECT name FROM sqlite_master WHERE type = 'index' AND name = 'idx_applied_operations_user_id'")
            .size(),
        1u);
    // The counter is carried over: 4 in the old file, so 5 comes next.
    EXPECT_EQ(runTask(store_.nextClientSeq(kUser, "apk_device")), 5);
    runTask(store_.markSynced({"old-op"}, kUser));
    // Rows written after the upgrade do fill the new user column.
    EXPECT_EQ(query("SELECT user_id FROM applied_operations WHERE operation_id = 'old-op'"),
              (Rows{{std::string("user-1")}}));
}
