/*
 * Keeps a local SQLite cache: it opens the connection on demand, runs writes one at a time from a
 * queue and stores user payloads by user id. Callers queue a job and wait for its own result,
 * while a single drain loop picks jobs, opens the database if needed and runs them on the SQLite
 * worker. The connection, queue and completion signals sit in a State held by shared pointer,
 * which the background coroutines keep alive. The first successful open also starts the legacy
 * history migration, and close waits for that and for the queue before it lets the connection go.
 */
#include "data/services/local/app_cache_database.h"

#include "core/async/clock.h"
#include "core/async/detach.h"
#include "core/async/later_turn.h"
#include "core/async/serial_chain.h"
#include "core/async/shared_result.h"
#include "core/async/single_flight.h"
#include "core/log/log.h"
#include "core/sqlite/sqlite_database.h"
#include "core/sqlite/sqlite_versioned_open.h"
#include "core/text/plain_text.h"
#include "core/text/unicode_text.h"
#include "data/services/local/app_database.h"
#include "data/services/local/legacy_history_migration.h"
#include "shared/china_time.h"

#include <algorithm>
#include <deque>
#include <set>

namespace varnelo {
namespace {

using Connection = std::shared_ptr<SqliteConnection>;

// A waiting write. Copies of a SharedResult share one outcome, so the caller waits on its copy
// while the drain loop completes this one. highPriority decides both the place in the queue and
// whether the write is made durable.
struct _QueuedCacheWrite {
    CacheWriteJob job;
    bool highPriority = false;
    SharedResult<> completion;
};

} // namespace

// Shared with the coroutines of the database, so a queued job never outlives what it runs on.
struct AppCacheDatabase::State {
    explicit State(Clock& clock)
        : clock(clock) {}

    // Held by reference, so the clock must outlive the state and the coroutines that still hold
    // it.
    Clock& clock;
    Connection connection;
    SingleFlight<Connection> pendingOpen;
    std::deque<_QueuedCacheWrite> pendingCacheWrites;
    // True from the start of a drain loop until it ends. enqueueWrite reads it to decide whether a
    // loop has to be started, so two loops do not run side by side.
    bool draining = false;
    // Completed when the drain loop ends.
    SharedResult<> drainIdle;
    SerialChain trendSnapshotWrites;
    // Stays true after a failed migration, so later opens do not repeat it; close sets it back.
    bool migrationScheduled = false;
    SharedResult<> migrationSettled;
};

namespace {

using DatabaseState = AppCacheDatabase::State;

// These run for a new file and again on later opens, so each statement must be harmless when its
// table or index already exists.
constexpr std::string_view kSchemaStatements[] = {
    "CREATE TABLE IF NOT EXISTS ranking_cache (cache_key TEXT PRIMARY KEY, payload_json TEXT NOT NULL, "
    "updated_at TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS fund_history_rows (fund_code TEXT NOT NULL, row_date TEXT NOT NULL, "
    "row_json TEXT NOT NULL, updated_at TEXT NOT NULL, PRIMARY KEY (fund_code, row_date))",
    "CREATE TABLE IF NOT EXISTS cache_migrations (migration_key TEXT PRIMARY KEY, applied_at TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS user_payload_cache (user_id TEXT PRIMARY KEY, payload_json TEXT NOT NULL, "
    "updated_at TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS fund_consecutive_trend_snapshots (fund_code TEXT PRIMARY KEY, "
    "payload_json TEXT NOT NULL, version TEXT NOT NULL, updated_at TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS idx_ranking_cache_updated_at ON ranking_cache (updated_at)",
    "CREATE INDEX IF NOT EXISTS idx_fund_history_rows_updated_at ON fund_history_rows (updated_at)",
    "CREATE INDEX IF NOT EXISTS idx_user_payload_cache_updated_at ON user_payload_cache (updated_at)",
    "CREATE INDEX IF NOT EXISTS idx_fund_trend_snapshots_updated_at ON fund_consecutive_trend_snapshots "
    "(updated_at)",
};

QCoro::Task<> _runLegacyMigration(std::shared_ptr<DatabaseState> state, SharedResult<> settled) {
    std::exception_ptr failure;
    try {
        // Gives way first, so the open that scheduled the migration can hand out its connection
        // before the migration begins.
        co_await laterTurn();
        // Built on the same state, so the migration shares the connection and write queue instead
        // of opening the file a second time.
        AppCacheDatabase database(state);
        auto migration = migrateLegacyFundHistoryInBatches(database);
        co_await std::move(migration);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Nothing waits for the migration; the next process tries again.
        logFailure(LogName::localCacheService, "历史净值旧缓存迁移失败，下次启动重试", failure);
    }
    // Completed after a failure too, because close waits for it and would otherwise hang.
    settled.setValue();
}

// After every successful open; the first one starts the legacy history migration on a later turn.
void _scheduleLegacyMigration(const std::shared_ptr<DatabaseState>& state) {
    if (state->migrationScheduled) {
        return;
    }
    state->migrationScheduled = true;
    // A fresh result for this run, since the previous one may already be completed after a close
    // and reopen. It has to be in place before the coroutine starts.
    state->migrationSettled = SharedResult<>();
    _runLegacyMigration(state, state->migrationSettled);
}

QCoro::Task<Connection> _openAppCacheDatabase(std::shared_ptr<DatabaseState> state) {
    SqliteOpenHooks hooks;
    hooks.version = kCacheDatabaseVersion;
    hooks.configure = &configureCacheConnection;
    hooks.onCreate = &ensureCacheTables;
    // Every open: adds what a file of an older build lacks.
    hooks.onOpen = &ensureCacheTables;
    auto opening =
        openAppDatabase(kCacheDatabaseFileName, cacheDatabaseSchemaTables(), std::move(hooks), state->clock);
    Connection db = co_await std::move(opening);
    // Stored before the migration is scheduled, so the migration finds an open connection.
    state->connection = db;
    _scheduleLegacyMigration(state);
    co_return db;
}

QCoro::Task<Connection> _openConnection(std::shared_ptr<DatabaseState> state) {
    if (state->connection) {
        // A copy: QCoro moves out of an lvalue handed to co_return.
        co_return Connection(state->connection);
    }
    std::function<QCoro::Task<Connection>()> opening = [state] { return _openAppCacheDatabase(state); };
    // Callers that arrive while an open is under way join it through the single flight, so they
    // get the same connection rather than each opening their own.
    auto running = state->pendingOpen.run(std::move(opening));
    co_return co_await std::move(running);
}

// On the database worker. A user payload job commits only once its write is on the disk.
void _runCacheWrite(SqliteConnection& db, Instant now, bool durable, const CacheWriteJob& job) {
    if (!durable) {
        job(CacheWriteContext{db, now});
        return;
    }
    // In WAL mode with NORMAL, a committed write can still be lost in a power failure. FULL syncs
    // at each commit, at the price of speed, so it is switched on just for this job.
    db.execute("PRAGMA synchronous = FULL");
    // The destructor restores the faster setting even when the job throws. It must not throw
    // itself, as that would end the process while another exception is under way.
    struct Relaxed {
        SqliteConnection& db;
        ~Relaxed() {
            try {
                db.execute("PRAGMA synchronous = NORMAL");
            } catch (const SqliteError&) {
                // Only costs speed: the next payload job sets FULL again anyway.
            }
        }
    } relaxed{db};
    job(CacheWriteContext{db, now});
}

// Takes the oldest high-priority job, or the oldest job if there is none. With normal A, then high
// B and high C waiting, the order is B, C, A. Each job is awaited before the next is chosen, so a
// payload job overtakes waiting jobs but does not interrupt a running one.
QCoro::Task<> _drainCacheWrites(std::shared_ptr<DatabaseState> statePtr) {
    DatabaseState& state = *statePtr;
    while (!state.pendingCacheWrites.empty()) {
        auto next = std::find_if(state.pendingCacheWrites.begin(), state.pendingCacheWrites.end(),
                                 [](const _QueuedCacheWrite& record) { return record.highPriority; });
        if (next == state.pendingCacheWrites.end()) {
            next = state.pendingCacheWrites.begin();
        }
        _QueuedCacheWrite record = std::move(*next);
        // Removed before the first co_await: other code may add to the deque while this coroutine
        // is suspended, which would invalidate the iterator.
        state.pendingCacheWrites.erase(next);
        std::exception_ptr failure;
        try {
            auto opening = _openConnection(statePtr);
            const Connection db = co_await std::move(opening);
            // Read just before the job runs, so the stored times tell when the write ran and not
            // when it was queued.
            const Instant now = state.clock.now();
            // The captured db keeps the connection alive until the worker is done with the job.
            auto running =
                runOnSqliteWorker([db, now, durable = record.highPriority, job = std::move(record.job)] {
                    _runCacheWrite(*db, now, durable, job);
                });
            co_await std::move(running);
        } catch (...) {
            failure = std::current_exception();
        }
        // A failed open or job is reported to its own caller alone, and the loop goes on. The next
        // job tries to open the database again.
        if (failure) {
            record.completion.setError(failure);
        } else {
            record.completion.setValue();
        }
    }
}

void _startCacheWriteDrain(const std::shared_ptr<DatabaseState>& state);

QCoro::Task<> _runCacheWriteDrain(std::shared_ptr<DatabaseState> statePtr, SharedResult<> idle) {
    DatabaseState& state = *statePtr;
    std::exception_ptr failure;
    try {
        auto draining = _drainCacheWrites(statePtr);
        co_await std::move(draining);
    } catch (...) {
        failure = std::current_exception();
    }
    // Cleared before idle is completed, so that close, once woken, does not see a loop that has
    // already ended.
    state.draining = false;
    idle.setValue();
    if (failure) {
        logFailure(LogName::localCacheService, "缓存数据库写入队列中断", failure);
    }
    // Jobs left behind by an interrupted loop would otherwise wait until the next enqueue. The
    // second test leaves them to a loop that has been started in the meantime.
    if (!state.pendingCacheWrites.empty() && !state.draining) {
        _startCacheWriteDrain(statePtr);
    }
}

// The flag and the new result are set before the call because a QCoro task runs at once up to its
// first suspension. Set afterwards, they could overwrite what the loop had already changed.
void _startCacheWriteDrain(const std::shared_ptr<DatabaseState>& state) {
    state->draining = true;
    state->drainIdle = SharedResult<>();
    _runCacheWriteDrain(state, state->drainIdle);
}

} // namespace

// Also names fund_history_cache, which kSchemaStatements does not create.
const std::vector<std::string>& cacheDatabaseSchemaTables() {
    static const std::vector<std::string> tables = {
        "ranking_cache",
        "fund_history_rows",
        "cache_migrations",
        "user_payload_cache",
        "fund_consecutive_trend_snapshots",
        "fund_history_cache",
    };
    return tables;
}

std::string CacheWriteContext::nowIso() const {
    return toIsoUtc(now);
}

AppCacheDatabase::AppCacheDatabase(Clock& clock)
    : state_(std::make_shared<DatabaseState>(clock)) {}

AppCacheDatabase::AppCacheDatabase(std::shared_ptr<DatabaseState> state)
    : state_(std::move(state)) {}

AppCacheDatabase::~AppCacheDatabase() = default;

AppCacheDatabase& AppCacheDatabase::shared() {
    // Never destroyed: the connection stays open until the process ends.
    static auto* database = new AppCacheDatabase(Clock::system());
    return *database;
}

Clock& AppCacheDatabase::clock() const {
    return state_->clock;
}

std::string AppCacheDatabase::nowIso() const {
    return toIsoUtc(state_->clock.now());
}

QCoro::Task<Connection> AppCacheDatabase::open() const {
    return _openConnection(state_);
}

// The job is queued before the loop starts, since the loop may look at the queue immediately and
// end if it is empty. The local copy of the state keeps it alive even if the database object goes
// away during the wait. An error from the job is rethrown here.
QCoro::Task<> AppCacheDatabase::enqueueWrite(CacheWriteJob job, CacheWriteOptions options) const {
    const std::shared_ptr<DatabaseState> state = state_;
    const SharedResult<> completion;
    state->pendingCacheWrites.push_back(_QueuedCacheWrite{std::move(job), options.highPriority, completion});
    if (!state->draining) {
        _startCacheWriteDrain(state);
    }
    co_await completion.wait();
}

QCoro::Task<> AppCacheDatabase::enqueueUserPayloadWrite(CacheWriteJob job) const {
    return enqueueWrite(std::move(job), CacheWriteOptions{.highPriority = true});
}

QCoro::Task<> AppCacheDatabase::saveUserPayloadJson(std::string userId, std::string payloadJson) const {
    auto saving = saveUserPayloadJson(std::move(userId),
                                      [payloadJson = std::move(payloadJson)] { return payloadJson; });
    co_await std::move(saving);
}

// encode is called inside the job, on the SQLite worker and not on the caller's thread, so it must
// own its data or share data that nobody changes meanwhile. A blank user id returns without
// writing or encoding; otherwise the row for that user is replaced.
QCoro::Task<> AppCacheDatabase::saveUserPayloadJson(std::string userId,
                                                    std::function<std::string()> encode) const {
    std::string id(trimText(userId));
    if (id.empty()) {
        co_return;
    }
    auto writing = enqueueUserPayloadWrite([id = std::move(id),
                                            encode = std::move(encode)](const CacheWriteContext& context) {
        context.db.execute(
            "INSERT OR REPLACE INTO user_payload_cache (user_id, payload_json, updated_at) VALUES (?, ?, ?)",
            {SqliteValue(id), SqliteValue(encode()), SqliteValue(context.nowIso())});
        // The payload's overflow pages are not read again before the next save replaces them.
        context.db.releaseCachedPages();
    });
    co_await std::move(writing);
}

QCoro::Task<std::optional<std::string>> AppCacheDatabase::loadUserPayloadJson(std::string userId) const {
    std::string id(trimText(userId));
    if (id.empty()) {
        co_return std::nullopt;
    }
    auto reading = read([id = std::move(id)](SqliteConnection& db) -> std::optional<std::string> {
        auto select = db.prepare("SELECT payload_json FROM user_payload_cache WHERE user_id = ? LIMIT 1");
        select.bind(1, id);
        if (!select.step()) {
            return std::nullopt;
        }
        // The text is taken while the row is current. The statement is then reset before the pages
        // are released, because an unfinished read keeps its pages in use.
        std::optional<std::string> text = select.text(0);
        select.reset();
        db.releaseCachedPages();
        return text;
    });
    co_return co_await std::move(reading);
}

// Uses the same priority as saving, so a delete queued after a save also runs after it.
QCoro::Task<> AppCacheDatabase::deleteUserPayloadJson(std::string userId) const {
    std::string id(trimText(userId));
    if (id.empty()) {
        co_return;
    }
    auto writing = enqueueUserPayloadWrite([id = std::move(id)](const CacheWriteContext& context) {
        context.db.execute("DELETE FROM user_payload_cache WHERE user_id = ?", {SqliteValue(id)});
    });
    co_await std::move(writing);
}

QCoro::Task<> AppCacheDatabase::clearUserPayloadJsonCache() const {
    auto writing = enqueueUserPayloadWrite(
        [](const CacheWriteContext& context) { context.db.execute("DELETE FROM user_payload_cache"); });
    co_await std::move(writing);
}

SerialChain& AppCacheDatabase::trendSnapshotWriteChain() const {
    return state_->trendSnapshotWrites;
}

QCoro::Task<> AppCacheDatabase::migrationSettled() const {
    if (!state_->migrationScheduled) {
        co_return;
    }
    // Copied, because the member is replaced when a later open schedules a new migration.
    const SharedResult<> settled = state_->migrationSettled;
    co_await settled.wait();
}

void configureCacheConnection(SqliteConnection& db) {
    configureVarneloSqlite(db);
    db.query("PRAGMA journal_mode = WAL");
    db.query("PRAGMA synchronous = NORMAL");
}

bool isCacheFundCode(std::string_view code) {
    return code.size() == 6 && isAsciiDigits(code);
}

// Keeps the order of first appearance and drops codes that are not six digits after trimming: "
// 000001 ", "abc", "000001" gives a single "000001".
std::vector<std::string> distinctCacheFundCodes(const std::vector<std::string>& codes) {
    std::vector<std::string> kept;
    std::set<std::string> seen;
    for (const auto& code : codes) {
        std::string trimmed(trimText(code));
        if (isCacheFundCode(trimmed) && seen.insert(trimmed).second) {
            kept.push_back(std::move(trimmed));
        }
    }
    return kept;
}

void ensureCacheTables(SqliteConnection& db) {
    for (const auto statement : kSchemaStatements) {
        db.execute(statement);
    }
}

// The migration is awaited first because it can still use the database, then the queue. The loop
// tests again after each wait, as another drain may have started with a new drainIdle.
QCoro::Task<> AppCacheDatabase::close() const {
    const std::shared_ptr<DatabaseState> state = state_;
    auto migration = migrationSettled();
    co_await std::move(migration);
    while (state->draining) {
        const SharedResult<> idle = state->drainIdle;
        co_await idle.wait();
    }
    if (Connection db = std::move(state->connection)) {
        // Drops this reference on the worker, so that if it is the last one the connection closes
        // there and not on the calling thread.
        auto closing = runOnSqliteWorker([db = std::move(db)]() mutable { db.reset(); });
        co_await std::move(closing);
    }
    state->connection.reset();
    // Lets the next open schedule the migration again.
    state->migrationScheduled = false;
    resetAppDatabasePathsForTests();
}

} // namespace varnelo
