#pragma once

#include "app/services/controller_ports.h"
#include "core/async/cancel_token.h"
#include "core/async/race.h"
#include "data/services/refresh/fund_refresh_ledger.h"
#include "data/services/sync/user_config_sync_service.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <utility>

namespace varnelo {

// A wait on `task` that fails with CancelledException as soon as `token` is cancelled. The call
// itself goes on unawaited: the waiter (and whatever owns it) may be gone by the time it ends.
template <typename T>
QCoro::Task<T> untilCancelled(QCoro::Task<T> task, const CancelToken& token) {
    auto held = std::make_shared<QCoro::Task<T>>(std::move(task));
    std::function<QCoro::Task<T>()> start = [held]() { return std::move(*held); };
    return raceCancel<T>(std::move(start), token);
}

// The controller reaches its collaborators through these: every call it waits on ends with
// CancelledException when the controller is disposed, so no step of the controller (nor of the
// services it owns) is resumed after it has been destroyed. A call asked for after the dispose
// still reaches the collaborator (a write is not lost), but its wait fails at once. Synchronous
// calls pass straight through.
class DisposalGuardedAccount final : public AccountPort {
public:
    DisposalGuardedAccount(AccountPort& inner, CancelToken token)
        : inner_(inner)
        , token_(std::move(token)) {}

    AppSessionState currentSession() const override { return inner_.currentSession(); }
    QCoro::Task<> sendOtp(std::string email) override {
        return untilCancelled(inner_.sendOtp(std::move(email)), token_);
    }
    QCoro::Task<> verifyOtp(std::string email, std::string code, OtpType type) override {
        return untilCancelled(inner_.verifyOtp(std::move(email), std::move(code), type), token_);
    }
    QCoro::Task<UsernameLoginResult> signInWithUsername(std::string identifier,
                                                        std::string password) override {
        return untilCancelled(inner_.signInWithUsername(std::move(identifier), std::move(password)), token_);
    }
    QCoro::Task<RegistrationStartResult> startRegistration(std::string email, std::string password,
                                                           std::string username) override {
        return untilCancelled(
            inner_.startRegistration(std::move(email), std::move(password), std::move(username)), token_);
    }
    QCoro::Task<> finalizeRegistration(std::string password, std::string username) override {
        return untilCancelled(inner_.finalizeRegistration(std::move(password), std::move(username)), token_);
    }
    QCoro::Task<> signOut() override { return untilCancelled(inner_.signOut(), token_); }

private:
    AccountPort& inner_;
    CancelToken token_;
};

class DisposalGuardedLocalCache final : public LocalCachePort {
public:
    DisposalGuardedLocalCache(LocalCachePort& inner, CancelToken token)
        : inner_(inner)
        , token_(std::move(token)) {}

    QCoro::Task<Json> loadPayload(std::string userId) override {
        return untilCancelled(inner_.loadPayload(std::move(userId)), token_);
    }
    QCoro::Task<FundRefreshLedger> loadFundRefreshLedger(std::string userId) override {
        return untilCancelled(inner_.loadFundRefreshLedger(std::move(userId)), token_);
    }
    QCoro::Task<SyncMeta> loadSyncMeta(std::string userId) override {
        return untilCancelled(inner_.loadSyncMeta(std::move(userId)), token_);
    }
    QCoro::Task<MarkedPayload> markReleaseRefreshIfNeeded(Json payload, std::string releaseIdentity,
                                                          std::string userId) override {
        return untilCancelled(inner_.markReleaseRefreshIfNeeded(
                                  std::move(payload), std::move(releaseIdentity), std::move(userId)),
                              token_);
    }
    QCoro::Task<MarkedPayload> clearStaleValuationIfNeeded(Json payload, Instant now,
                                                           std::string userId) override {
        return untilCancelled(inner_.clearStaleValuationIfNeeded(std::move(payload), now, std::move(userId)),
                              token_);
    }
    QCoro::Task<> saveReleaseRefreshIdentity(std::string releaseIdentity, std::string userId) override {
        return untilCancelled(
            inner_.saveReleaseRefreshIdentity(std::move(releaseIdentity), std::move(userId)), token_);
    }
    bool hasCloudHydration(std::string_view userId) const override {
        return inner_.hasCloudHydration(userId);
    }
    void saveCloudHydration(std::string_view userId) override { inner_.saveCloudHydration(userId); }
    QCoro::Task<> saveValuationDayMarker(Instant now, std::string userId) override {
        return untilCancelled(inner_.saveValuationDayMarker(now, std::move(userId)), token_);
    }
    QCoro::Task<> saveFundRefreshLedger(FundRefreshLedger ledger, std::string userId) override {
        return untilCancelled(inner_.saveFundRefreshLedger(std::move(ledger), std::move(userId)), token_);
    }
    QCoro::Task<> clearUserPayload(std::string userId) override {
        return untilCancelled(inner_.clearUserPayload(std::move(userId)), token_);
    }
    QCoro::Task<> saveSyncFallbackIntent(Json intent, std::string userId) override {
        return untilCancelled(inner_.saveSyncFallbackIntent(std::move(intent), std::move(userId)), token_);
    }
    QCoro::Task<std::string> getOrCreateDeviceId() override {
        return untilCancelled(inner_.getOrCreateDeviceId(), token_);
    }
    QCoro::Task<std::vector<Json>> loadSyncFallbackIntents(std::string userId) override {
        return untilCancelled(inner_.loadSyncFallbackIntents(std::move(userId)), token_);
    }
    QCoro::Task<> removeSyncFallbackIntent(std::string intentId, std::string userId) override {
        return untilCancelled(inner_.removeSyncFallbackIntent(std::move(intentId), std::move(userId)),
                              token_);
    }

private:
    LocalCachePort& inner_;
    CancelToken token_;
};

class DisposalGuardedPersistence final : public StatePersistencePort {
public:
    DisposalGuardedPersistence(StatePersistencePort& inner, CancelToken token)
        : inner_(inner)
        , token_(std::move(token)) {}

    QCoro::Task<> persist(std::string userId, SharedValue<Json> payload,
                          std::shared_ptr<const VarneloDataState> state, FundRefreshLedger ledger,
                          bool recordAsPersistedBaseline, bool clearLastSyncMessage) override {
        return untilCancelled(inner_.persist(std::move(userId), std::move(payload), std::move(state),
                                             std::move(ledger), recordAsPersistedBaseline,
                                             clearLastSyncMessage),
                              token_);
    }
    std::shared_ptr<const VarneloDataState> lastPersistedState(std::string_view userId) const override {
        return inner_.lastPersistedState(userId);
    }
    void seedPersistedState(const std::string& userId,
                            std::shared_ptr<const VarneloDataState> state) override {
        inner_.seedPersistedState(userId, std::move(state));
    }
    void forgetUser(std::string_view userId) override { inner_.forgetUser(userId); }
    QCoro::Task<> drainFuture() override { return untilCancelled(inner_.drainFuture(), token_); }

private:
    StatePersistencePort& inner_;
    CancelToken token_;
};

class DisposalGuardedSyncQueue final : public SyncQueuePort {
public:
    DisposalGuardedSyncQueue(SyncQueuePort& inner, CancelToken token)
        : inner_(inner)
        , token_(std::move(token)) {}

    QCoro::Task<std::vector<SyncOperationRecord>> pendingOperations(std::string userId) override {
        return untilCancelled(inner_.pendingOperations(std::move(userId)), token_);
    }
    QCoro::Task<> enqueueOperation(SyncOperationRecord record, Json snapshot) override {
        return untilCancelled(inner_.enqueueOperation(std::move(record), std::move(snapshot)), token_);
    }
    QCoro::Task<std::optional<Json>> latestSnapshot(std::string userId) override {
        return untilCancelled(inner_.latestSnapshot(std::move(userId)), token_);
    }
    QCoro::Task<std::int64_t> nextClientSeq(std::string userId, std::string deviceId) override {
        return untilCancelled(inner_.nextClientSeq(std::move(userId), std::move(deviceId)), token_);
    }
    QCoro::Task<> markSynced(std::vector<std::string> operationIds, std::string userId) override {
        return untilCancelled(inner_.markSynced(std::move(operationIds), std::move(userId)), token_);
    }
    QCoro::Task<std::int64_t> lastPulledRevision(std::string userId) override {
        return untilCancelled(inner_.lastPulledRevision(std::move(userId)), token_);
    }

private:
    SyncQueuePort& inner_;
    CancelToken token_;
};

class DisposalGuardedCloudFacts final : public CloudFactsPort {
public:
    DisposalGuardedCloudFacts(CloudFactsPort& inner, CancelToken token)
        : inner_(inner)
        , token_(std::move(token)) {}

    QCoro::Task<std::int64_t> savePayload(std::string deviceId, Json document, std::string userId,
                                          bool forceTakeover) override {
        return untilCancelled(
            inner_.savePayload(std::move(deviceId), std::move(document), std::move(userId), forceTakeover),
            token_);
    }
    QCoro::Task<> saveFundPreferencePatches(Json patches, std::string userId) override {
        return untilCancelled(inner_.saveFundPreferencePatches(std::move(patches), std::move(userId)),
                              token_);
    }
    QCoro::Task<AppUserConfigPayload> fetchCurrentPayload(std::string userId) override {
        return untilCancelled(inner_.fetchCurrentPayload(std::move(userId)), token_);
    }
    QCoro::Task<std::int64_t> fetchLatestNotificationPreferenceEventId(std::string userId) override {
        return untilCancelled(inner_.fetchLatestNotificationPreferenceEventId(std::move(userId)), token_);
    }

private:
    CloudFactsPort& inner_;
    CancelToken token_;
};

} // namespace varnelo
