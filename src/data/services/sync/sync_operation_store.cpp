/*
 * Keeps queued local edits, confirmed operation ids, upload snapshots, sequence counters and
 * per-user sync state in one SQLite file. The reading and writing methods hand a lambda to
 * _onDatabase, which gets the shared connection from _connection and runs the lambda on the SQLite
 * worker. An edit is stored by enqueueOperation, read back by pendingOperations and moved to the
 * applied table by markSynced; both writers then prune through _cleanup. Copies of a store share
 * one State, and running coroutines hold that State rather than the store object.
 */
#include "data/services/sync/sync_operation_store.h"

#include "core/async/clock.h"
#include "core/async/single_flight.h"
#include "core/errors/app_exception.h"
#include "core/json/json_text.h"
#include "core/log/log.h"
#include "core/sqlite/sqlite_database.h"
#include "core/sqlite/sqlite_versioned_open.h"
#include "core/sqlite/sqlite_worker.h"
#include "core/text/unicode_text.h"
#include "data/models/fund_models.h"
#include "data/services/local/app_database.h"
#include "shared/china_time.h"

#include <algorithm>
#include <unordered_set>

namespace varnelo {
namespace {

using Connection = std::shared_ptr<SqliteConnection>;

// These run at each open, so IF NOT EXISTS is what makes a repeat harmless. The operation and
// snapshot tables keep a real NULL for no user, while sync_state is keyed by the text from
// userKey: SQLite accepts several NULLs in a TEXT primary key, so INSERT OR REPLACE with a null id
// would add rows instead of replacing one.
constexpr std::string_view kSchemaTables[] = {
    "CREATE TABLE IF NOT EXISTS pending_operations (operation_id TEXT PRIMARY KEY, user_id TEXT, "
    "device_id TEXT NOT NULL, client_seq INTEGER NOT NULL, entity_type TEXT NOT NULL, entity_id TEXT NOT "
    "NULL, "
    "op_type TEXT NOT NULL, patch_json TEXT NOT NULL, base_revision INTEGER NOT NULL DEFAULT 0, "
    "status TEXT NOT NULL DEFAULT 'pending', retry_count INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT "
    "NULL)",
    "CREATE TABLE IF NOT EXISTS applied_operations (operation_id TEXT PRIMARY KEY, user_id TEXT, "
    "server_revision INTEGER NOT NULL DEFAULT 0, applied_at TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS sync_state (user_id TEXT PRIMARY KEY, last_pulled_revision INTEGER NOT NULL "
    "DEFAULT 0, last_ack_revision INTEGER NOT NULL DEFAULT 0, last_success_at TEXT)",
    "CREATE TABLE IF NOT EXISTS client_sequences (sequence_key TEXT PRIMARY KEY, last_seq INTEGER NOT NULL "
    "DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS local_snapshots (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id TEXT, "
    "revision INTEGER NOT NULL DEFAULT 0, snapshot_json TEXT NOT NULL, created_at TEXT NOT NULL)",
};

// Kept apart from the tables so that ensureSyncQueueTables can alter a table between the two
// lists. The index on (user_id, id) serves the newest-first reads of latestSnapshot and _cleanup.
constexpr std::string_view kSchemaIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_pending_operations_user_seq ON pending_operations (user_id, client_seq)",
    "CREATE INDEX IF NOT EXISTS idx_pending_operations_user_status ON pending_operations (user_id, status)",
    "CREATE INDEX IF NOT EXISTS idx_local_snapshots_user_id ON local_snapshots (user_id, id)",
    "CREATE INDEX IF NOT EXISTS idx_applied_operations_user_id ON applied_operations (user_id, applied_at)",
};

// Rows of one user: a null id matches exactly the rows without a user. Binds the id twice.
constexpr std::string_view kUserMatch = "(user_id = ? OR (? IS NULL AND user_id IS NULL))";

// An absent id has to become SQL NULL to reach the IS NULL branch of kUserMatch. An empty string
// stays an empty string here and so does not match the rows without a user.
SqliteValue _userValue(const std::optional<std::string>& userId) {
    return userId ? SqliteValue(*userId) : SqliteValue(nullptr);
}

// The column as an integer: integers as they are, numbers truncated, whole-number texts parsed.
std::optional<std::int64_t> _lenientInt(const SqliteValue& value) {
    if (const auto* integer = std::get_if<std::int64_t>(&value)) {
        return *integer;
    }
    if (const auto* real = std::get_if<double>(&value)) {
        return asInt(Json(*real));
    }
    if (const auto* text = std::get_if<std::string>(&value)) {
        return asInt(Json(*text));
    }
    // Anything else, such as NULL, has no number and the callers put 0 in its place. That is how
    // MAX over no rows counts as 0 in nextClientSeq.
    return std::nullopt;
}

// A value without text becomes an empty string, so callers test only for empty. The returned
// string is copied out of the trimmed view while the temporary text behind it still exists;
// returning the view itself would leave it dangling.
std::string _lenientText(const SqliteValue& value) {
    return std::string(trimText(sqliteText(value).value_or(std::string())));
}

// Blank text counts as an empty patch, while broken JSON or a non-object such as [1] throws.
// pendingOperations catches exactly AppException to set the row aside, so another exception type
// here would fail the whole read.
Json _decodePatch(const SqliteValue& value) {
    const std::string text = _lenientText(value);
    if (text.empty()) {
        return Json::object();
    }
    std::optional<Json> patch = parseJson(text);
    if (!patch || !patch->is_object()) {
        throw AppException("待同步操作的内容已损坏，无法读取");
    }
    return std::move(*patch);
}

// Columns in the order of kPendingColumns.
SyncOperationRecord _recordFromRow(const std::vector<SqliteValue>& row) {
    SyncOperationRecord record;
    record.operationId = _lenientText(row[0]);
    // A NULL or blank column leaves userId null, so callers see a single form of "no user".
    if (std::string userId = _lenientText(row[1]); !userId.empty()) {
        record.userId = std::move(userId);
    }
    record.deviceId = _lenientText(row[2]);
    record.clientSeq = _lenientInt(row[3]).value_or(0);
    record.entityType = _lenientText(row[4]);
    record.entityId = _lenientText(row[5]);
    record.opType = _lenientText(row[6]);
    record.patch = _decodePatch(row[7]);
    record.baseRevision = _lenientInt(row[8]).value_or(0);
    // Only NULL falls back to pending; a blank text stays blank.
    record.status =
        std::holds_alternative<std::nullptr_t>(row[9]) ? std::string("pending") : _lenientText(row[9]);
    record.retryCount = _lenientInt(row[10]).value_or(0);
    record.createdAt = _lenientText(row[11]);
    return record;
}

// User "u1" on device "d1" gives "u1::d1", and no user gives "__anonymous__::d1", so each pair of
// user and device counts on its own.
std::string _sequenceKey(const std::optional<std::string>& userId, const std::string& deviceId) {
    return SyncOperationStore::userKey(userId) + "::" + deviceId;
}

} // namespace

// The part that coroutines keep alive through a shared pointer after the store object is gone. The
// worker lambdas get their own copy of the connection and do not touch these members.
struct SyncOperationStore::State {
    explicit State(Clock& clock)
        : clock(clock) {}

    // Held by reference, so the clock must outlive not only the store but also any coroutine that
    // still holds this State.
    Clock& clock;
    // Null before the first open and after close; _connection opens the file whenever it finds
    // null here.
    Connection connection;
    // Joins callers that arrive while the file is being opened, so that they share one connection
    // instead of opening one each.
    SingleFlight<Connection> pendingOpen;

    // The current moment as stored: China wall time in ISO form.
    std::string nowChinaIso() const { return chinaWallIsoText(chinaNow(clock)); }
};

namespace {

using StoreState = SyncOperationStore::State;

QCoro::Task<Connection> _openDatabase(std::shared_ptr<StoreState> state) {
    SqliteOpenHooks hooks;
    hooks.version = kSyncQueueDatabaseVersion;
    hooks.configure = &configureVarneloSqlite;
    hooks.onCreate = &ensureSyncQueueTables;
    // The version numbers are ignored because ensureSyncQueueTables looks at the schema it finds
    // and adds what is absent, whatever version the file came from.
    hooks.onUpgrade = [](SqliteConnection& db, int, int) { ensureSyncQueueTables(db); };
    // Every open verifies the schema.
    hooks.onOpen = &ensureSyncQueueTables;
    auto opening =
        openAppDatabase(kSyncQueueDatabaseFileName, syncQueueSchemaTables(), std::move(hooks), state->clock);
    Connection db = co_await std::move(opening);
    // Set only after the open has succeeded. A failed open throws above, leaves the member null
    // and lets the next call try again.
    state->connection = db;
    co_return db;
}

QCoro::Task<Connection> _connection(std::shared_ptr<StoreState> state) {
    if (state->connection) {
        // Hands out a copy of the handle, so a later close cannot pull the connection away from a
        // call that already has it.
        co_return Connection(state->connection);
    }
    // The lambda owns the state because the open may still be running when the caller's store is
    // gone.
    std::function<QCoro::Task<Connection>()> opening = [state] { return _openDatabase(state); };
    auto running = state->pendingOpen.run(std::move(opening));
    co_return co_await std::move(running);
}

// Runs `work` with the open connection on the database worker.
template <typename F>
QCoro::Task<std::invoke_result_t<F&, SqliteConnection&>> _onDatabase(std::shared_ptr<StoreState> state,
                                                                     F work) {
    auto opening = _connection(state);
    const Connection db = co_await std::move(opening);
    // The job carries its own handle, which keeps the connection open until the work has finished
    // even if close runs meanwhile.
    auto running = runOnSqliteWorker([db, work = std::move(work)]() mutable { return work(*db); });
    co_return co_await std::move(running);
}

// The pruning of cleanup, on the state alone: a write that prunes after its wait must not reach the
// store object, which may be gone by then.
QCoro::Task<> _cleanup(std::shared_ptr<StoreState> state, std::optional<std::string> userId) {
    // Times are compared as text, which works because applied_at and the cutoff share one ISO form
    // that sorts by time. With seven days of retention, a cleanup on 10 May at 08:00 deletes rows
    // stamped before 3 May at 08:00.
    const std::string cutoff = chinaWallIsoText(
        chinaNow(state->clock).plus(-std::chrono::duration_cast<Duration>(kAppliedOperationRetention)));
    auto pruning = _onDatabase(state, [user = _userValue(userId), cutoff](SqliteConnection& db) {
        db.execute("DELETE FROM applied_operations WHERE applied_at < ?", {SqliteValue(cutoff)});
        // kUserMatch occurs twice and binds the id twice each time, hence four user values before
        // the limit. With snapshots 4, 7, 9 and 12 and three kept, the inner query yields 12, 9
        // and 7, and 4 is deleted. Without the outer user match, the snapshots of other users
        // would go too, as their ids are not in that list.
        db.execute("DELETE FROM local_snapshots WHERE " + std::string(kUserMatch) +
                       " AND id NOT IN (SELECT id FROM local_snapshots WHERE " + std::string(kUserMatch) +
                       " ORDER BY id DESC LIMIT ?)",
                   {user, user, user, user, SqliteValue(std::int64_t{kLocalSnapshotsKept})});
    });
    co_await std::move(pruning);
}

// Expects the text made by userKey, since sync_state is keyed by it. A missing row and an
// unreadable value both give 0.
std::int64_t _lastPulledRevision(SqliteConnection& db, const std::string& userKey) {
    const auto rows = db.query("SELECT last_pulled_revision FROM sync_state WHERE user_id = ? LIMIT 1",
                               {SqliteValue(userKey)});
    if (rows.empty()) {
        return 0;
    }
    return _lenientInt(rows.front().front()).value_or(0);
}

} // namespace

SyncOperationStore::SyncOperationStore(Clock& clock)
    : state_(std::make_shared<StoreState>(clock)) {}

// Gives up only this object's share in State. The connection stays open while copies of the store
// or running coroutines still hold it.
SyncOperationStore::~SyncOperationStore() = default;

// The view points into the caller's string and is copied before the return. The fixed text for a
// blank id gives the keyed tables a value that INSERT OR REPLACE can find again.
std::string SyncOperationStore::userKey(const std::optional<std::string>& userId) {
    const std::string_view trimmed = userId ? trimText(*userId) : std::string_view();
    return trimmed.empty() ? std::string(kAnonymousSyncUserKey) : std::string(trimmed);
}

QCoro::Task<std::shared_ptr<SqliteConnection>> SyncOperationStore::open() const {
    return _connection(state_);
}

QCoro::Task<> SyncOperationStore::close() const {
    const std::shared_ptr<StoreState> state = state_;
    // Moving the handle out empties the member before the wait, so a call that arrives meanwhile
    // opens a new connection instead of taking the one being closed.
    if (Connection db = std::move(state->connection)) {
        auto closing = runOnSqliteWorker([db = std::move(db)]() mutable { db.reset(); });
        co_await std::move(closing);
    }
    state->connection.reset();
}

QCoro::Task<std::vector<SyncOperationRecord>>
SyncOperationStore::pendingOperations(std::optional<std::string> userId) const {
    auto reading = _onDatabase(state_, [user = _userValue(userId)](SqliteConnection& db) {
        // Sequence numbers are counted per device, so rows from two devices of one user can both
        // hold 5. The rowid then puts the row stored first ahead.
        const auto rows =
            db.query("SELECT operation_id, user_id, device_id, client_seq, entity_type, entity_id, op_type, "
                     "patch_json, "
                     "base_revision, status, retry_count, created_at FROM pending_operations WHERE " +
                         std::string(kUserMatch) + " ORDER BY client_seq ASC, rowid ASC",
                     {user, user});
        // A row whose patch cannot be read stays in the table, set aside: it must not hold back
        // every edit queued after it.
        std::pair<std::vector<SyncOperationRecord>, std::vector<std::string>> read;
        read.first.reserve(rows.size());
        for (const auto& row : rows) {
            try {
                read.first.push_back(_recordFromRow(row));
            } catch (const AppException&) {
                // The id comes from the raw column because the record was never completed. It is
                // only collected here and logged after the worker has returned.
                read.second.push_back(_lenientText(row[0]));
            }
        }
        return read;
    });
    std::pair<std::vector<SyncOperationRecord>, std::vector<std::string>> read = co_await std::move(reading);
    for (const std::string& id : read.second) {
        logWarning(LogName::app, "待同步操作的内容已损坏，已跳过并保留 [operation=" + id + "]");
    }
    co_return std::move(read.first);
}

QCoro::Task<> SyncOperationStore::enqueueOperation(SyncOperationRecord record, Json snapshot) const {
    // The store may be destroyed while the write waits for the worker; what follows uses the state.
    const std::shared_ptr<StoreState> state = state_;
    // Copied before the record moves into the lambda, because the pruning at the end still needs
    // the user.
    const std::optional<std::string> userId = record.userId;
    auto writing = _onDatabase(state, [record = std::move(record),
                                       snapshotJson = dumpJson(snapshot)](SqliteConnection& db) {
        // Covers both inserts: a failure before commit leaves neither the operation nor its
        // snapshot, so the queue never holds an edit without the document it belongs to.
        SqliteTransaction transaction(db);
        const SqliteValue user = _userValue(record.userId);
        db.execute(
            "INSERT OR REPLACE INTO pending_operations (operation_id, user_id, device_id, client_seq, "
            "entity_type, entity_id, op_type, patch_json, base_revision, status, retry_count, created_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {SqliteValue(record.operationId), user, SqliteValue(record.deviceId),
             SqliteValue(record.clientSeq), SqliteValue(record.entityType), SqliteValue(record.entityId),
             SqliteValue(record.opType), SqliteValue(dumpJson(record.patch)),
             SqliteValue(record.baseRevision), SqliteValue(record.status), SqliteValue(record.retryCount),
             SqliteValue(record.createdAt)});
        db.execute(
            "INSERT INTO local_snapshots (user_id, revision, snapshot_json, created_at) VALUES (?, ?, ?, ?)",
            {user, SqliteValue(record.baseRevision), SqliteValue(snapshotJson),
             SqliteValue(record.createdAt)});
        transaction.commit();
    });
    co_await std::move(writing);
    // Runs after the commit, so a failure here reaches the caller although the operation is
    // already stored.
    auto pruning = _cleanup(state, userId);
    co_await std::move(pruning);
}

QCoro::Task<std::optional<Json>> SyncOperationStore::latestSnapshot(std::optional<std::string> userId) const {
    auto reading = _onDatabase(state_, [user = _userValue(userId)](SqliteConnection& db) {
        const auto rows = db.query("SELECT snapshot_json FROM local_snapshots WHERE " +
                                       std::string(kUserMatch) + " ORDER BY id DESC LIMIT 1",
                                   {user, user});
        // No row and a blank text both become an empty string, which is turned into "no snapshot"
        // after the wait.
        return rows.empty() ? std::string() : _lenientText(rows.front().front());
    });
    const std::string text = co_await std::move(reading);
    std::optional<Json> snapshot = text.empty() ? std::nullopt : parseJson(text);
    if (!snapshot || !snapshot->is_object()) {
        co_return std::nullopt;
    }
    co_return std::move(*snapshot);
}

QCoro::Task<std::int64_t> SyncOperationStore::nextClientSeq(std::optional<std::string> userId,
                                                            std::string deviceId) const {
    auto allocating = _onDatabase(state_, [user = _userValue(userId), key = _sequenceKey(userId, deviceId),
                                           deviceId](SqliteConnection& db) {
        // Reading the highest number and storing the next one form one unit; otherwise two calls
        // could be given the same number.
        SqliteTransaction transaction(db);
        const auto stored = db.query("SELECT last_seq FROM client_sequences WHERE sequence_key = ? LIMIT 1",
                                     {SqliteValue(key)});
        const std::int64_t last = stored.empty() ? 0 : _lenientInt(stored.front().front()).value_or(0);
        const auto pending =
            db.query("SELECT MAX(client_seq) FROM pending_operations WHERE device_id = ? AND " +
                         std::string(kUserMatch),
                     {SqliteValue(deviceId), user, user});
        const std::int64_t highestPending =
            pending.empty() ? 0 : _lenientInt(pending.front().front()).value_or(0);
        // With a stored counter of 7 and a pending row at 9, the result is 10. The pending rows
        // guard against a counter that is missing or behind, and the counter guards against rows
        // that have already left the queue.
        const std::int64_t next = std::max(last, highestPending) + 1;
        // The number counts as used from here on, even if no operation is stored with it, so gaps
        // in the sequence are normal.
        db.execute("INSERT OR REPLACE INTO client_sequences (sequence_key, last_seq) VALUES (?, ?)",
                   {SqliteValue(key), SqliteValue(next)});
        transaction.commit();
        return next;
    });
    co_return co_await std::move(allocating);
}

QCoro::Task<> SyncOperationStore::markSynced(std::vector<std::string> operationIds,
                                             std::optional<std::string> userId) const {
    // Drops repeated ids and keeps the first order: a, b, a becomes a, b. The set holds a copy, so
    // moving the original afterwards is fine.
    std::vector<std::string> ids;
    std::unordered_set<std::string> seen;
    for (auto& id : operationIds) {
        if (seen.insert(id).second) {
            ids.push_back(std::move(id));
        }
    }
    // Returns before any write, so an empty list does not record a success time either.
    if (ids.empty()) {
        co_return;
    }
    const std::shared_ptr<StoreState> state = state_;
    const std::string now = state->nowChinaIso();
    // INSERT OR REPLACE rewrites the whole sync_state row below, so the pulled revision is read
    // first and written back. Without it, each confirmation would reset that revision to its
    // default of 0.
    auto reading = lastPulledRevision(userId);
    const std::int64_t pulledRevision = co_await std::move(reading);
    auto writing = _onDatabase(state, [ids = std::move(ids), user = _userValue(userId), key = userKey(userId),
                                       now, pulledRevision](SqliteConnection& db) {
        SqliteTransaction transaction(db);
        // An id that is not pending deletes nothing but is still recorded as applied, so
        // confirming the same operation twice does not fail and only renews its time.
        for (const auto& id : ids) {
            db.execute("DELETE FROM pending_operations WHERE operation_id = ?", {SqliteValue(id)});
            db.execute("INSERT OR REPLACE INTO applied_operations (operation_id, user_id, server_revision, "
                       "applied_at) VALUES (?, ?, 0, ?)",
                       {SqliteValue(id), user, SqliteValue(now)});
        }
        db.execute("INSERT OR REPLACE INTO sync_state (user_id, last_pulled_revision, last_ack_revision, "
                   "last_success_at) VALUES (?, ?, 0, ?)",
                   {SqliteValue(key), SqliteValue(pulledRevision), SqliteValue(now)});
        transaction.commit();
    });
    co_await std::move(writing);
    auto pruning = _cleanup(state, userId);
    co_await std::move(pruning);
}

QCoro::Task<> SyncOperationStore::cleanup(std::optional<std::string> userId) const {
    return _cleanup(state_, std::move(userId));
}

QCoro::Task<std::int64_t> SyncOperationStore::lastPulledRevision(std::optional<std::string> userId) const {
    auto reading = _onDatabase(
        state_, [key = userKey(userId)](SqliteConnection& db) { return _lastPulledRevision(db, key); });
    co_return co_await std::move(reading);
}

const std::vector<std::string>& syncQueueSchemaTables() {
    // The names have to match the tables created by kSchemaTables.
    static const std::vector<std::string> tables = {
        "pending_operations", "applied_operations", "sync_state", "client_sequences", "local_snapshots",
    };
    return tables;
}

void ensureSyncQueueTables(SqliteConnection& db) {
    for (const auto statement : kSchemaTables) {
        db.execute(statement);
    }
    // Files of version 1 have applied_operations without a user column; the last index needs it.
    const auto columns = db.query("PRAGMA table_info(applied_operations)");
    // Each row of table_info describes one column, with the column's name in its second field.
    const bool hasUserColumn = std::any_of(columns.begin(), columns.end(), [](const auto& column) {
        return column.size() > 1 && sqliteText(column[1]) == std::optional<std::string>("user_id");
    });
    // SQLite has no IF NOT EXISTS for ADD COLUMN, and adding the column a second time would fail
    // the open. The check is therefore needed on each run.
    if (!hasUserColumn) {
        db.execute("ALTER TABLE applied_operations ADD COLUMN user_id TEXT");
    }
    for (const auto statement : kSchemaIndexes) {
        db.execute(statement);
    }
}

} // namespace varnelo
