#include "data/services/local/app_cache_database.h"

#include "core/async/clock.h"
#include "core/async/detach.h"
#include "core/async/shared_result.h"
#include "core/async/single_flight.h"
#include "core/log/log.h"
#include "core/sqlite/sqlite_database.h"
#include "core/sqlite/sqlite_versioned_open.h"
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

struct _QueuedCacheWrite {
    CacheWriteJob job;
    bool highPriority = false;
    SharedResult<> completion;
};

struct _CacheState {
    Connection connection;
    SingleFlight<Connection> pendingOpen;
    std::deque<_QueuedCacheWrite> pendingCacheWrites;
    bool draining = false;
    // Completed when the drain loop ends.
    SharedResult<> drainIdle;
    Clock* clock = &Clock::system();
};

_CacheState& _state() {
    // Never destroyed: the connection stays open until the process ends.
    static auto* state = new _CacheState();
    return *state;
}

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

QCoro::Task<Connection> _openCacheFile(std::string path) {
    auto opening = runOnSqliteWorker([path] {
        SqliteOpenHooks hooks;
        hooks.version = kCacheDatabaseVersion;
        hooks.configure = &configureCacheConnection;
        hooks.onCreate = &ensureCacheTables;
        // Every open: adds what a file of an older build lacks.
        hooks.onOpen = &ensureCacheTables;
        return Connection(openVersionedSqliteDatabase(path, hooks));
    });
    co_return co_await std::move(opening);
}

QCoro::Task<Connection> _openAppCacheDatabase() {
    auto resolving = resolveAppDatabasePath(kCacheDatabaseFileName, cacheDatabaseSchemaTables());
    const std::string path = co_await std::move(resolving);
    SqliteOpenAction action = [path] { return _openCacheFile(path); };
    auto opening = openVarneloDatabaseWithRetry(std::move(action), appCacheClock());
    Connection db = co_await std::move(opening);
    _state().connection = db;
    scheduleLegacyFundHistoryMigration();
    co_return db;
}

// On the database worker. A user payload job commits only once its write is on the disk.
void _runCacheWrite(SqliteConnection& db, Instant now, bool durable, const CacheWriteJob& job) {
    if (!durable) {
        job(CacheWriteContext{db, now});
        return;
    }
    db.execute("PRAGMA synchronous = FULL");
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

QCoro::Task<> _drainCacheWrites() {
    auto& state = _state();
    while (!state.pendingCacheWrites.empty()) {
        auto next = std::find_if(state.pendingCacheWrites.begin(), state.pendingCacheWrites.end(),
                                 [](const _QueuedCacheWrite& record) { return record.highPriority; });
        if (next == state.pendingCacheWrites.end()) {
            next = state.pendingCacheWrites.begin();
        }
        _QueuedCacheWrite record = std::move(*next);
        state.pendingCacheWrites.erase(next);
        std::exception_ptr failure;
        try {
            auto opening = openAppCacheDatabase();
            const Connection db = co_await std::move(opening);
            const Instant now = state.clock->now();
            auto running =
                runOnSqliteWorker([db, now, durable = record.highPriority, job = std::move(record.job)] {
                    _runCacheWrite(*db, now, durable, job);
                });
            co_await std::move(running);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            record.completion.setError(failure);
        } else {
            record.completion.setValue();
        }
    }
}

void _startCacheWriteDrain();

QCoro::Task<> _runCacheWriteDrain(SharedResult<> idle) {
    auto& state = _state();
    std::exception_ptr failure;
    try {
        auto draining = _drainCacheWrites();
        co_await std::move(draining);
    } catch (...) {
        failure = std::current_exception();
    }
    state.draining = false;
    idle.setValue();
    if (failure) {
        logFailure(LogName::LocalCacheService, "缓存数据库写入队列中断", failure);
    }
    if (!state.pendingCacheWrites.empty() && !state.draining) {
        _startCacheWriteDrain();
    }
}

void _startCacheWriteDrain() {
    auto& state = _state();
    state.draining = true;
    state.drainIdle = SharedResult<>();
    _runCacheWriteDrain(state.drainIdle);
}

} // namespace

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

QCoro::Task<Connection> openAppCacheDatabase() {
    auto& state = _state();
    if (state.connection) {
        // A copy: QCoro moves out of an lvalue handed to co_return.
        co_return Connection(state.connection);
    }
    auto opening = state.pendingOpen.run(&_openAppCacheDatabase);
    co_return co_await std::move(opening);
}

QCoro::Task<> enqueueAppCacheWrite(CacheWriteJob job, CacheWriteOptions options) {
    auto& state = _state();
    const SharedResult<> completion;
    state.pendingCacheWrites.push_back(_QueuedCacheWrite{std::move(job), options.highPriority, completion});
    if (!state.draining) {
        _startCacheWriteDrain();
    }
    co_await completion.wait();
}

QCoro::Task<> enqueueUserPayloadCacheWrite(CacheWriteJob job) {
    return enqueueAppCacheWrite(std::move(job), CacheWriteOptions{.highPriority = true});
}

QCoro::Task<> saveUserPayloadJson(std::string userId, std::string payloadJson) {
    std::string id(trimText(userId));
    if (id.empty()) {
        co_return;
    }
    auto writing = enqueueUserPayloadCacheWrite([id = std::move(id), payloadJson = std::move(payloadJson)](
                                                    const CacheWriteContext& context) {
        context.db.execute(
            "INSERT OR REPLACE INTO user_payload_cache (user_id, payload_json, updated_at) VALUES (?, ?, ?)",
            {SqliteValue(id), SqliteValue(payloadJson), SqliteValue(context.nowIso())});
    });
    co_await std::move(writing);
}

QCoro::Task<std::optional<std::string>> loadUserPayloadJson(std::string userId) {
    std::string id(trimText(userId));
    if (id.empty()) {
        co_return std::nullopt;
    }
    auto reading = readAppCache([id = std::move(id)](SqliteConnection& db) -> std::optional<std::string> {
        auto select = db.prepare("SELECT payload_json FROM user_payload_cache WHERE user_id = ? LIMIT 1");
        select.bind(1, id);
        if (!select.step()) {
            return std::nullopt;
        }
        return select.text(0);
    });
    co_return co_await std::move(reading);
}

QCoro::Task<> deleteUserPayloadJson(std::string userId) {
    std::string id(trimText(userId));
    if (id.empty()) {
        co_return;
    }
    auto writing = enqueueUserPayloadCacheWrite([id = std::move(id)](const CacheWriteContext& context) {
        context.db.execute("DELETE FROM user_payload_cache WHERE user_id = ?", {SqliteValue(id)});
    });
    co_await std::move(writing);
}

QCoro::Task<> clearUserPayloadJsonCache() {
    auto writing = enqueueUserPayloadCacheWrite(
        [](const CacheWriteContext& context) { context.db.execute("DELETE FROM user_payload_cache"); });
    co_await std::move(writing);
}

void configureCacheConnection(SqliteConnection& db) {
    configureVarneloSqlite(db);
    db.query("PRAGMA journal_mode = WAL");
    db.query("PRAGMA synchronous = NORMAL");
}

bool isCacheFundCode(std::string_view code) {
    return code.size() == 6 &&
           std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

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

Clock& appCacheClock() {
    return *_state().clock;
}

void setAppCacheClock(Clock& clock) {
    _state().clock = &clock;
}

std::string cacheNowIso() {
    return toIsoUtc(appCacheClock().now());
}

QCoro::Task<> closeAppCacheDatabaseForTests() {
    auto migration = legacyFundHistoryMigrationSettled();
    co_await std::move(migration);
    auto& state = _state();
    while (state.draining) {
        const SharedResult<> idle = state.drainIdle;
        co_await idle.wait();
    }
    if (Connection db = std::move(state.connection)) {
        auto closing = runOnSqliteWorker([db = std::move(db)]() mutable { db.reset(); });
        co_await std::move(closing);
    }
    state.connection.reset();
    resetAppDatabasePathsForTests();
    resetLegacyFundHistoryMigrationForTests();
}

} // namespace varnelo
