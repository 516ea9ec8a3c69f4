#pragma once

#include "core/json/json.h"

#include <QCoro/QCoroTask>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnelo {

class Clock;
class SqliteConnection;

inline constexpr const char* kSyncQueueDatabaseFileName = "varnelo_sync_queue.db";
inline constexpr int kSyncQueueDatabaseVersion = 2;
// The user key of a blank or absent user id in sync_state and client_sequences.
inline constexpr std::string_view kAnonymousSyncUserKey = "__anonymous__";
// How long confirmed operations are remembered, and how many upload snapshots a user keeps.
inline constexpr std::chrono::hours kAppliedOperationRetention{7 * 24};
inline constexpr int kLocalSnapshotsKept = 3;

// One local edit waiting for the cloud. A plain value; the controller fills it when it queues an
// edit, and nothing changes a stored row afterwards.
struct SyncOperationRecord {
    std::string operationId;
    // Null for no user: such rows match only a null user, never an empty id.
    std::optional<std::string> userId;
    std::string deviceId;
    std::int64_t clientSeq = 0;
    std::string entityType;
    std::string entityId;
    std::string opType;
    Json patch = Json::object();
    std::int64_t baseRevision = 0;
    std::string status = "pending";
    std::int64_t retryCount = 0;
    // China wall time in the form of chinaWallIsoText.
    std::string createdAt;
};

// The queue of edits not yet in the cloud, per user, in its own database file beside the cache
// database (same folder, same opening rules: path resolution with the one-time copy from an earlier
// location, retries while locked, the shared busy time-out). Opened on first use; callers asking
// during the open share it, and a failed open is tried again by the next call. A copy is another
// handle on the same store. Every change is one transaction: a failure leaves the rows as they were
// and reaches the caller. Stored times are China wall time (chinaWallIsoText) of `clock`.
class SyncOperationStore {
public:
    // `clock` must outlive the store.
    explicit SyncOperationStore(Clock& clock);
    ~SyncOperationStore();
    SyncOperationStore(const SyncOperationStore&) = default;
    SyncOperationStore& operator=(const SyncOperationStore&) = default;

    // The user's pending operations, by client sequence number. A row whose patch is not a JSON map
    // is left out (kept in the table, logged), so it never blocks the others.
    QCoro::Task<std::vector<SyncOperationRecord>> pendingOperations(std::optional<std::string> userId) const;
    // Stores the operation (replacing one with the same id) together with the upload document of
    // that moment, in one transaction; then prunes (cleanup).
    QCoro::Task<> enqueueOperation(SyncOperationRecord record, Json snapshot) const;
    // The upload document stored with the user's newest operation; none when none is kept (or it
    // cannot be read as a JSON map).
    QCoro::Task<std::optional<Json>> latestSnapshot(std::optional<std::string> userId) const;
    // The next sequence number of this device for the user: above the last one handed out and above
    // every pending row of the device, so numbers never go back.
    QCoro::Task<std::int64_t> nextClientSeq(std::optional<std::string> userId, std::string deviceId) const;
    // Moves the operations from pending to applied and records the success for the user, in one
    // transaction; then prunes. An empty list does nothing at all.
    QCoro::Task<> markSynced(std::vector<std::string> operationIds, std::optional<std::string> userId) const;
    // Forgets applied operations (of every user) older than seven days and the user's upload
    // snapshots beyond the newest three.
    QCoro::Task<> cleanup(std::optional<std::string> userId) const;
    // The user's last pulled revision; 0 when none is recorded.
    QCoro::Task<std::int64_t> lastPulledRevision(std::optional<std::string> userId) const;

    // The open connection (opening it when needed): tests and diagnostics.
    QCoro::Task<std::shared_ptr<SqliteConnection>> open() const;
    // Closes the connection once no call is using it any more; the next call opens it again.
    QCoro::Task<> close() const;

    // "__anonymous__" for a blank or absent id, else the trimmed id.
    static std::string userKey(const std::optional<std::string>& userId);

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The tables of the queue database (an earlier file is copied in only when it holds one of them).
const std::vector<std::string>& syncQueueSchemaTables();

// Creates what is missing of the current schema: the five tables, the user column that version 1
// lacked in applied_operations, then the indexes. The create, upgrade and open hook of the queue.
void ensureSyncQueueTables(SqliteConnection& db);

} // namespace varnelo
