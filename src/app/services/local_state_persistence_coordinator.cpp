#include "app/services/local_state_persistence_coordinator.h"

#include "core/async/later_turn.h"
#include "core/async/shared_result.h"
#include "core/log/log.h"
#include "core/log/step_probe.h"
#include "data/models/varnelo_data_state.h"
#include "data/services/local/local_cache_service.h"
#include "data/services/portfolio/payload_codec.h"
#include "data/services/refresh/fund_refresh_ledger.h"

#include <deque>
#include <functional>
#include <map>
#include <utility>
#include <vector>

namespace varnelo {
namespace {

// One queued save; the ledger is the coordinator's own copy.
struct _PendingPersistence {
    std::string userId;
    SharedValue<Json> payload;
    std::shared_ptr<const VarneloDataState> state;
    FundRefreshLedger ledger;
    bool recordAsPersistedBaseline = true;
    bool clearLastSyncMessage = false;
    // One per request this entry carries.
    std::vector<SharedResult<>> waiters;
};

} // namespace

// Shared with the drain, so a save in flight never outlives what it runs on.
struct LocalStatePersistenceCoordinator::State {
    explicit State(LocalCacheService& cache)
        : cache(cache)
        , cacheLife(cache.lifeWatch()) {
        drainIdle.setValue();
    }

    LocalCacheService& cache;
    // The drain outlives the coordinator and may outlive the cache (a teardown that did not wait for
    // it): after every wait it touches the cache only while this holds.
    LifeFlag::Watch cacheLife;
    std::deque<_PendingPersistence> queue;
    std::map<std::string, std::shared_ptr<const VarneloDataState>, std::less<>> baselines;
    bool draining = false;
    // Completed when the running drain ends; replaced by every start of a drain.
    SharedResult<> drainIdle;
};

namespace {

using CoordinatorState = LocalStatePersistenceCoordinator::State;

void _startDrainIfNeeded(const std::shared_ptr<CoordinatorState>& state);

void _logAuxiliaryFailure(std::string_view failureMessage, const std::exception_ptr& failure) {
    logFailure(LogName::localStatePersistenceCoordinator, failureMessage, failure);
}

// Sync records with the message removal, then the ledger: each may fail on its own without undoing
// the save. The records are one change of the key-value store, whose file is written on a worker (a
// settings write on the UI thread waited up to 90 ms for the disk at a refresh's end).
QCoro::Task<> _persistAuxiliaryState(LocalCacheService& cache, const LifeFlag::Watch& cacheLife,
                                     _PendingPersistence& entry) {
    const VarneloDataState& saved = *entry.state;
    co_await laterTurn();
    cacheLife.throwIfGone();
    try {
        // The user is remembered also when there is no record to write.
        auto storing = [&] {
            const ScopedStep step("sync records hand-off");
            return cache.storeSyncMeta(SyncMeta{.lastRefreshAt = saved.lastRefreshAt,
                                                .lastSyncAt = saved.lastSyncAt,
                                                .lastSyncMessage = saved.lastSyncMessage},
                                       entry.clearLastSyncMessage, entry.userId);
        }();
        co_await std::move(storing);
    } catch (...) {
        _logAuxiliaryFailure("业务 payload 已保存，但同步元数据保存失败", std::current_exception());
    }
    std::exception_ptr ledgerFailure;
    try {
        auto saving = [&] {
            const ScopedStep step("ledger save start");
            return cache.saveFundRefreshLedger(std::move(entry.ledger), entry.userId);
        }();
        co_await std::move(saving);
    } catch (...) {
        ledgerFailure = std::current_exception();
    }
    if (ledgerFailure) {
        _logAuxiliaryFailure("业务 payload 已保存，但刷新账本保存失败", ledgerFailure);
    }
}

QCoro::Task<> _drain(std::shared_ptr<CoordinatorState> statePtr) {
    CoordinatorState& state = *statePtr;
    while (!state.queue.empty()) {
        _PendingPersistence entry = std::move(state.queue.front());
        state.queue.pop_front();
        std::exception_ptr failure;
        try {
            state.cacheLife.throwIfGone();
            auto saving = state.cache.savePayload(entry.payload, entry.userId);
            co_await std::move(saving);
            if (entry.recordAsPersistedBaseline) {
                const ScopedStep step("persisted baseline");
                // A state that keeps its payload's residue stays as it is: the payload's other
                // sections are its facts.
                state.baselines.insert_or_assign(entry.userId,
                                                 PayloadCodec::isResidue(*entry.state->rawPayload)
                                                     ? entry.state
                                                     : entry.state->copyWith({.rawPayload = entry.payload}));
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) {
            try {
                auto auxiliary = _persistAuxiliaryState(state.cache, state.cacheLife, entry);
                co_await std::move(auxiliary);
            } catch (const CancelledException&) {
                // The cache went after the payload landed: the save stands, the rest cannot be written.
                logWarning(LogName::localStatePersistenceCoordinator,
                           "本地缓存已关闭，同步记录与刷新账本未保存");
            }
        }
        for (SharedResult<>& waiter : entry.waiters) {
            if (failure) {
                waiter.setError(failure);
            } else {
                waiter.setValue();
            }
        }
    }
}

QCoro::Task<> _runDrain(std::shared_ptr<CoordinatorState> statePtr, SharedResult<> idle) {
    std::exception_ptr failure;
    try {
        auto draining = _drain(statePtr);
        co_await std::move(draining);
    } catch (...) {
        failure = std::current_exception();
    }
    statePtr->draining = false;
    if (failure) {
        logFailure(LogName::localStatePersistenceCoordinator, "本地状态写入队列中断", failure);
        _startDrainIfNeeded(statePtr);
    }
    idle.setValue();
}

void _startDrainIfNeeded(const std::shared_ptr<CoordinatorState>& state) {
    if (state->draining || state->queue.empty()) {
        return;
    }
    state->draining = true;
    state->drainIdle = SharedResult<>();
    _runDrain(state, state->drainIdle);
}

} // namespace

LocalStatePersistenceCoordinator::LocalStatePersistenceCoordinator(LocalCacheService& cache)
    : state_(std::make_shared<CoordinatorState>(cache)) {}

LocalStatePersistenceCoordinator::~LocalStatePersistenceCoordinator() = default;

QCoro::Task<> LocalStatePersistenceCoordinator::persist(std::string userId, SharedValue<Json> payload,
                                                        std::shared_ptr<const VarneloDataState> state,
                                                        FundRefreshLedger ledger,
                                                        bool recordAsPersistedBaseline,
                                                        bool clearLastSyncMessage) {
    const std::shared_ptr<CoordinatorState> shared = state_;
    const SharedResult<> done;
    std::deque<_PendingPersistence>& queue = shared->queue;
    if (!queue.empty() && queue.back().userId == userId) {
        // Still waiting: the newer data replaces what it would have written.
        _PendingPersistence& entry = queue.back();
        entry.clearLastSyncMessage =
            clearLastSyncMessage || (entry.clearLastSyncMessage && !state->lastSyncMessage.has_value());
        entry.payload = std::move(payload);
        entry.state = std::move(state);
        entry.ledger = std::move(ledger);
        entry.recordAsPersistedBaseline = recordAsPersistedBaseline;
        entry.waiters.push_back(done);
    } else {
        queue.push_back(_PendingPersistence{std::move(userId),
                                            std::move(payload),
                                            std::move(state),
                                            std::move(ledger),
                                            recordAsPersistedBaseline,
                                            clearLastSyncMessage,
                                            {done}});
    }
    _startDrainIfNeeded(shared);
    co_await done.wait();
}

std::shared_ptr<const VarneloDataState>
LocalStatePersistenceCoordinator::lastPersistedState(std::string_view userId) const {
    const auto found = state_->baselines.find(userId);
    return found == state_->baselines.end() ? nullptr : found->second;
}

void LocalStatePersistenceCoordinator::seedPersistedState(const std::string& userId,
                                                          std::shared_ptr<const VarneloDataState> state) {
    state_->baselines.insert_or_assign(userId, std::move(state));
}

void LocalStatePersistenceCoordinator::forgetUser(std::string_view userId) {
    if (const auto found = state_->baselines.find(userId); found != state_->baselines.end()) {
        state_->baselines.erase(found);
    }
}

QCoro::Task<> LocalStatePersistenceCoordinator::drainFuture() const {
    const SharedResult<> idle = state_->drainIdle;
    co_await idle.wait();
}

bool LocalStatePersistenceCoordinator::isDraining() const {
    return state_->draining;
}

} // namespace varnelo
