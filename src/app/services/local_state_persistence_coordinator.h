#pragma once

#include "core/containers/shared_value.h"
#include "core/json/json_fwd.h"

#include <QCoro/QCoroTask>

#include <memory>
#include <string>
#include <string_view>

namespace varnelo {

class FundRefreshLedger;
class LocalCacheService;
struct VarneloDataState;

// The single writer of a signed-in user's local business state. Saves run one after another
// through one drain, in request order; a request that arrives while an earlier one for the same user
// still waits in the queue replaces that one's data (both callers complete after the one write).
// Per user it remembers the state last known to be on disk (the persisted baseline), which the
// controller puts back when a save fails. Each save writes the payload into the cache database, then
// the sync records (one change, its file written on a worker) and the refresh ledger into the
// key-value store; a save completes once all are on disk. Only the payload's failure reaches the
// caller, the others are logged. The payload is shared, never
// copied: the cache encodes and writes it off the UI thread. All calls come from the UI thread.
class LocalStatePersistenceCoordinator {
public:
    // `cache` must outlive the coordinator and every save it started.
    explicit LocalStatePersistenceCoordinator(LocalCacheService& cache);
    ~LocalStatePersistenceCoordinator();
    LocalStatePersistenceCoordinator(const LocalStatePersistenceCoordinator&) = delete;
    LocalStatePersistenceCoordinator& operator=(const LocalStatePersistenceCoordinator&) = delete;

    // Queues a save of `payload` (the encoded form of `state`) and the `ledger` for the user and
    // completes once the entry carrying it has been written; fails with the payload write's error.
    // The ledger is the coordinator's own: the caller may change its own at once.
    // `recordAsPersistedBaseline`: remember `state` (with the stored payload) as the user's baseline.
    // `clearLastSyncMessage`: remove the stored last sync message after the sync records.
    QCoro::Task<> persist(std::string userId, SharedValue<Json> payload,
                          std::shared_ptr<const VarneloDataState> state, FundRefreshLedger ledger,
                          bool recordAsPersistedBaseline, bool clearLastSyncMessage);

    // The user's baseline, or null when none is recorded. States are immutable: it is shared, not copied.
    std::shared_ptr<const VarneloDataState> lastPersistedState(std::string_view userId) const;
    // Records `state` as the user's baseline without writing anything.
    void seedPersistedState(const std::string& userId, std::shared_ptr<const VarneloDataState> state);
    void forgetUser(std::string_view userId);

    // Completes when the drain running now has written everything queued (at once when idle);
    // never fails.
    QCoro::Task<> drainFuture() const;
    bool isDraining() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace varnelo
