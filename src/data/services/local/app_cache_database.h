#pragma once

#include "core/async/instant.h"
#include "core/sqlite/sqlite_worker.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace varnelo {

class Clock;
class SqliteConnection;

inline constexpr const char* kCacheDatabaseFileName = "varnelo_cache.db";
inline constexpr int kCacheDatabaseVersion = 1;

// The tables of the cache database, legacy ones included (an earlier file is copied in only when
// it holds one of them).
const std::vector<std::string>& cacheDatabaseSchemaTables();

// What a write job gets on the database worker: the connection, and the moment its turn came,
// which its rows are stamped with.
struct CacheWriteContext {
    SqliteConnection& db;
    Instant now;
    // `now` in the stored form ("2024-01-01T16:30:00.000Z").
    std::string nowIso() const;
};

// A write job: runs on the database worker, alone, start to end (its transaction is never
// interleaved with another statement of the connection).
using CacheWriteJob = std::function<void(const CacheWriteContext&)>;

struct CacheWriteOptions {
    // High-priority jobs overtake every normal job queued before them, but never each other.
    bool highPriority = false;
};

class SerialChain;

// The cache database: one connection, opened on first use (callers that ask during the open
// share it) and never closed until close(); a failed open is not remembered, so the next call
// opens again. All writes go through one queue. The app uses the process-wide shared() instance;
// tests make their own over a FakeClock. A copy is another handle on the same database, so a
// service or a coroutine may keep one for as long as it needs it.
class AppCacheDatabase {
public:
    // `clock` stamps stored times and paces open retries; it must outlive the database.
    explicit AppCacheDatabase(Clock& clock);
    ~AppCacheDatabase();
    AppCacheDatabase(const AppCacheDatabase&) = default;
    AppCacheDatabase& operator=(const AppCacheDatabase&) = default;

    // The instance of the app, over the system clock; never destroyed.
    static AppCacheDatabase& shared();

    Clock& clock() const;
    // The current time of clock() in the stored form ("2024-01-01T16:30:00.000Z").
    std::string nowIso() const;

    QCoro::Task<std::shared_ptr<SqliteConnection>> open() const;

    // Queues a write behind the others and completes when it has run, or fails with its failure.
    // One write runs at a time; normal jobs run first in, first out; a failed job never stops the
    // queue.
    QCoro::Task<> enqueueWrite(CacheWriteJob job, CacheWriteOptions options = {}) const;

    // The lane of the jobs on stored user payloads (save, delete, clear all): high priority, so a
    // user's payload never waits behind more than the cache write that is running.
    QCoro::Task<> enqueueUserPayloadWrite(CacheWriteJob job) const;

    // Runs a read on the database worker with the open connection. Reads are not queued behind
    // writes.
    template <typename F>
    QCoro::Task<std::invoke_result_t<F&, SqliteConnection&>> read(F read) const {
        auto opening = open();
        const std::shared_ptr<SqliteConnection> db = co_await std::move(opening);
        auto reading = runOnSqliteWorker([db, read = std::move(read)]() mutable { return read(*db); });
        co_return co_await std::move(reading);
    }

    // ---- Stored business payloads of signed-in users (table user_payload_cache), one row per
    // trimmed user id; the text is stored and returned unread. A blank id is no failure: save and
    // delete do nothing, load yields none. Failures reach the caller.

    // Inserts or replaces the user's row, on the user-payload lane; completes once it is on the disk.
    QCoro::Task<> saveUserPayloadJson(std::string userId, std::string payloadJson) const;
    // As above with the text made by `encode` on the database worker, right before the write: the
    // write keeps its place in the queue, and the text never costs the UI thread. `encode` must read
    // only data no other thread changes.
    QCoro::Task<> saveUserPayloadJson(std::string userId, std::function<std::string()> encode) const;
    // The user's stored text, read without queueing; none when there is no row.
    QCoro::Task<std::optional<std::string>> loadUserPayloadJson(std::string userId) const;
    // Deletes the user's row, on the user-payload lane.
    QCoro::Task<> deleteUserPayloadJson(std::string userId) const;
    // Deletes every stored payload row, on the user-payload lane.
    QCoro::Task<> clearUserPayloadJsonCache() const;

    // Keeps the trend snapshot writes in call order before they reach the write queue.
    SerialChain& trendSnapshotWriteChain() const;

    // The first open starts the move of the legacy history rows on a later turn (its failure is
    // logged, never passed on); this completes when it has ended, at once when none was started.
    QCoro::Task<> migrationSettled() const;

    // Lets queued writes and the scheduled migration finish, then closes the connection and
    // forgets the resolved path, so the next open starts from the environment again (tests, and an
    // orderly shut-down).
    QCoro::Task<> close() const;

    struct State;
    explicit AppCacheDatabase(std::shared_ptr<State> state);

private:
    std::shared_ptr<State> state_;
};

// The market caches (history rows, trend snapshots) accept only codes of exactly six ASCII digits.
bool isCacheFundCode(std::string_view code);
// The codes trimmed, those of six ASCII digits only, each once (first occurrence kept).
std::vector<std::string> distinctCacheFundCodes(const std::vector<std::string>& codes);

// The configure hook of the cache connection: the busy time-out of every connection of ours, and a
// write-ahead log whose commits do not wait for the disk, except those of user payload jobs
// (cache rows can be fetched again; a user's payload cannot).
void configureCacheConnection(SqliteConnection& db);

// Creates the tables and indexes that are missing (every statement is IF NOT EXISTS).
void ensureCacheTables(SqliteConnection& db);

} // namespace varnelo
