/*
 * Five decorators, each implementing one port by holding a reference to the real port and a cancel
 * token, so that code written against the port interface can be handed either. A call goes to the
 * wrapped port, and where it returns a task the token ends the wait, while plain calls return
 * their answer directly. The wrappers share no state with one another. The task-returning methods
 * take their arguments by value, because a coroutine can outlive the expression that called it and
 * a reference argument could then dangle.
 */
#pragma once

#include "app/services/controller_ports.h"
#include "core/async/cancel_token.h"
#include "data/services/refresh/fund_refresh_ledger.h"
#include "data/services/sync/user_config_sync_service.h"

#include <QCoro/QCoroTask>

#include <utility>

namespace varnelo {

// The controller reaches its collaborators through these: every call it waits on ends with
// CancelledException when the controller is disposed, so no step of the controller (nor of the
// services it owns) is resumed after it has been destroyed. A call asked for after the dispose
// still reaches the collaborator (a write is not lost), but its wait fails at once. Synchronous
// calls pass straight through. The bodies live in the .cpp: each instantiates a coroutine template,
// which would cost every file that includes the controller.
class DisposalGuardedAccount final : public AccountPort {
public:
    // Keeps a reference to `inner`, so the wrapped port must outlive this object. The token is
    // taken by value and moved in, so each wrapper holds its own token object.
    DisposalGuardedAccount(AccountPort& inner, CancelToken token)
        : inner_(inner)
        , token_(std::move(token)) {}

    AppSessionState currentSession() const override;
    QCoro::Task<> sendOtp(std::string email) override;
    QCoro::Task<> verifyOtp(std::string email, std::string code, OtpType type) override;
    QCoro::Task<UsernameLoginResult> signInWithUsername(std::string identifier,
                                                        std::string password) override;
    QCoro::Task<RegistrationStartResult> startRegistration(std::string email, std::string password,
                                                           std::string username) override;
    QCoro::Task<> finalizeRegistration(std::string password, std::string username) override;
    QCoro::Task<> signOut() override;

private:
    // Not owned: destroying the wrapper leaves the real port alone.
    AccountPort& inner_;
    CancelToken token_;
};

// Most of this port waits and is guarded by the token. The two cloud hydration calls are the
// exception: they return no task, so there is nothing for the token to end.
class DisposalGuardedLocalCache final : public LocalCachePort {
public:
    DisposalGuardedLocalCache(LocalCachePort& inner, CancelToken token)
        : inner_(inner)
        , token_(std::move(token)) {}

    QCoro::Task<Json> loadPayload(std::string userId) override;
    QCoro::Task<FundRefreshLedger> loadFundRefreshLedger(std::string userId) override;
    QCoro::Task<SyncMeta> loadSyncMeta(std::string userId) override;
    QCoro::Task<MarkedPayload> markReleaseRefreshIfNeeded(Json payload, std::string releaseIdentity,
                                                          std::string userId) override;
    QCoro::Task<MarkedPayload> clearStaleValuationIfNeeded(Json payload, Instant now,
                                                           std::string userId) override;
    QCoro::Task<> saveReleaseRefreshIdentity(std::string releaseIdentity, std::string userId) override;
    // Plain calls like this one can take a `string_view`, as the argument is needed only until the
    // call returns. Turning it into a task would call for an owned string, as in the methods
    // around it.
    bool hasCloudHydration(std::string_view userId) const override;
    void saveCloudHydration(std::string_view userId) override;
    QCoro::Task<> saveValuationDayMarker(Instant now, std::string userId) override;
    QCoro::Task<> saveFundRefreshLedger(FundRefreshLedger ledger, std::string userId) override;
    QCoro::Task<> clearUserPayload(std::string userId) override;
    QCoro::Task<> saveSyncFallbackIntent(Json intent, std::string userId) override;
    QCoro::Task<std::string> getOrCreateDeviceId() override;
    QCoro::Task<std::vector<Json>> loadSyncFallbackIntents(std::string userId) override;
    QCoro::Task<> removeSyncFallbackIntent(std::string intentId, std::string userId) override;

private:
    LocalCachePort& inner_;
    CancelToken token_;
};

class DisposalGuardedPersistence final : public StatePersistencePort {
public:
    DisposalGuardedPersistence(StatePersistencePort& inner, CancelToken token)
        : inner_(inner)
        , token_(std::move(token)) {}

    // The payload and the state travel as shared handles passed by value, so the coroutine keeps
    // its own hold on them while it waits, whatever the caller does with its copies.
    QCoro::Task<> persist(std::string userId, SharedValue<Json> payload,
                          std::shared_ptr<const VarneloDataState> state, FundRefreshLedger ledger,
                          bool recordAsPersistedBaseline, bool clearLastSyncMessage) override;
    // This call and the two that follow are synchronous, so they still answer after the dispose;
    // only `persist` and `drainFuture` can end with the cancellation.
    std::shared_ptr<const VarneloDataState> lastPersistedState(std::string_view userId) const override;
    void seedPersistedState(const std::string& userId,
                            std::shared_ptr<const VarneloDataState> state) override;
    void forgetUser(std::string_view userId) override;
    QCoro::Task<> drainFuture() override;

private:
    StatePersistencePort& inner_;
    CancelToken token_;
};

class DisposalGuardedSyncQueue final : public SyncQueuePort {
public:
    DisposalGuardedSyncQueue(SyncQueuePort& inner, CancelToken token)
        : inner_(inner)
        , token_(std::move(token)) {}

    QCoro::Task<std::vector<SyncOperationRecord>> pendingOperations(std::string userId) override;
    // A cancelled wait does not tell the caller whether the record was stored: the call has
    // reached the queue, and only the notice of its end is lost.
    QCoro::Task<> enqueueOperation(SyncOperationRecord record, Json snapshot) override;
    QCoro::Task<std::optional<Json>> latestSnapshot(std::string userId) override;
    QCoro::Task<std::int64_t> nextClientSeq(std::string userId, std::string deviceId) override;
    QCoro::Task<> markSynced(std::vector<std::string> operationIds, std::string userId) override;
    QCoro::Task<std::int64_t> lastPulledRevision(std::string userId) override;

private:
    SyncQueuePort& inner_;
    CancelToken token_;
};

class DisposalGuardedCloudFacts final : public CloudFactsPort {
public:
    DisposalGuardedCloudFacts(CloudFactsPort& inner, CancelToken token)
        : inner_(inner)
        , token_(std::move(token)) {}

    // As with the queue, a cancellation here says nothing about whether the document was saved, so
    // it must not be read as a failed write.
    QCoro::Task<std::int64_t> savePayload(std::string deviceId, Json document, std::string userId,
                                          bool forceTakeover) override;
    QCoro::Task<> saveFundPreferencePatches(Json patches, std::string userId) override;
    QCoro::Task<AppUserConfigPayload> fetchCurrentPayload(std::string userId) override;
    QCoro::Task<std::int64_t> fetchLatestNotificationPreferenceEventId(std::string userId) override;
    // A plain read with no wait, so it needs no token. It can sit in the header because it
    // instantiates no coroutine template.
    std::uint64_t writesStarted() const override { return inner_.writesStarted(); }

private:
    CloudFactsPort& inner_;
    CancelToken token_;
};

} // namespace varnelo
