/*
 * Connects the controller to the real services: each class implements one port interface over a
 * borrowed service, so a call through the port lands on the adapter's override and goes on to that
 * service. Work that takes time comes back as a QCoro task to await, while the remaining calls
 * finish before they return. The adapters keep no state but service references, or for market data
 * a pointer that may be null, so whatever two calls share lives in the services.
 */
#pragma once

#include "app/services/controller_ports.h"

namespace varnelo {

// Forward declarations are enough because this header only binds references and stores a pointer.
// An inline body that called into a service would need its full type, so the overrides are only
// declared here.
class AppNotificationService;
class FundApiService;
class ConsecutiveTrendSnapshotService;
class LocalCacheService;
class LocalConsecutiveTrendService;
class LocalStatePersistenceCoordinator;
class SupabaseAuthService;
class SyncOperationStore;
class UserConfigSyncService;

// The controller's collaborators over the real services. Each adapter forwards every call unchanged;
// the service must outlive the adapter.

class AccountServiceAdapter final : public AccountPort {
public:
    explicit AccountServiceAdapter(SupabaseAuthService& service)
        : service_(service) {}

    AppSessionState currentSession() const override;
    // Awaitable calls take text by value because a task can outlive the caller's strings; a view
    // or reference could dangle once the call is suspended.
    QCoro::Task<> sendOtp(std::string email) override;
    QCoro::Task<> verifyOtp(std::string email, std::string code, OtpType type) override;
    QCoro::Task<UsernameLoginResult> signInWithUsername(std::string identifier,
                                                        std::string password) override;
    QCoro::Task<RegistrationStartResult> startRegistration(std::string email, std::string password,
                                                           std::string username) override;
    QCoro::Task<> finalizeRegistration(std::string password, std::string username) override;
    QCoro::Task<> signOut() override;

private:
    SupabaseAuthService& service_;
};

class LocalCacheServiceAdapter final : public LocalCachePort {
public:
    explicit LocalCacheServiceAdapter(LocalCacheService& cache)
        : cache_(cache) {}

    QCoro::Task<Json> loadPayload(std::string userId) override;
    QCoro::Task<FundRefreshLedger> loadFundRefreshLedger(std::string userId) override;
    QCoro::Task<SyncMeta> loadSyncMeta(std::string userId) override;
    // Marking saves nothing by itself: the caller gets the marked payload back and records the
    // release in a separate call, saveReleaseRefreshIdentity.
    QCoro::Task<MarkedPayload> markReleaseRefreshIfNeeded(Json payload, std::string releaseIdentity,
                                                          std::string userId) override;
    QCoro::Task<MarkedPayload> clearStaleValuationIfNeeded(Json payload, Instant now,
                                                           std::string userId) override;
    QCoro::Task<> saveReleaseRefreshIdentity(std::string releaseIdentity, std::string userId) override;
    // The two hydration calls finish before they return, so a string_view is enough and a store
    // error comes out of the call itself, not out of a later co_await.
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
    LocalCacheService& cache_;
};

class LocalStatePersistenceAdapter final : public StatePersistencePort {
public:
    explicit LocalStatePersistenceAdapter(LocalStatePersistenceCoordinator& coordinator)
        : coordinator_(coordinator) {}

    // Payload and state are shared handles, so the data stays alive while the save is pending. The
    // last two flags are both bool, so swapping them still compiles.
    QCoro::Task<> persist(std::string userId, SharedValue<Json> payload,
                          std::shared_ptr<const VarneloDataState> state, FundRefreshLedger ledger,
                          bool recordAsPersistedBaseline, bool clearLastSyncMessage) override;
    // The returned shared_ptr keeps that baseline alive for its holder even if forgetUser drops it
    // from the record.
    std::shared_ptr<const VarneloDataState> lastPersistedState(std::string_view userId) const override;
    void seedPersistedState(const std::string& userId,
                            std::shared_ptr<const VarneloDataState> state) override;
    void forgetUser(std::string_view userId) override;
    QCoro::Task<> drainFuture() override;

private:
    LocalStatePersistenceCoordinator& coordinator_;
};

class SyncOperationStoreAdapter final : public SyncQueuePort {
public:
    explicit SyncOperationStoreAdapter(SyncOperationStore& store)
        : store_(store) {}

    QCoro::Task<std::vector<SyncOperationRecord>> pendingOperations(std::string userId) override;
    QCoro::Task<> enqueueOperation(SyncOperationRecord record, Json snapshot) override;
    QCoro::Task<std::optional<Json>> latestSnapshot(std::string userId) override;
    // User first, then device. UserConfigSyncAdapter::savePayload takes the device first, and as
    // both are strings the compiler does not notice a swap.
    QCoro::Task<std::int64_t> nextClientSeq(std::string userId, std::string deviceId) override;
    QCoro::Task<> markSynced(std::vector<std::string> operationIds, std::string userId) override;
    QCoro::Task<std::int64_t> lastPulledRevision(std::string userId) override;

private:
    SyncOperationStore& store_;
};

class UserConfigSyncAdapter final : public CloudFactsPort {
public:
    explicit UserConfigSyncAdapter(UserConfigSyncService& service)
        : service_(service) {}

    QCoro::Task<std::int64_t> savePayload(std::string deviceId, Json document, std::string userId,
                                          bool forceTakeover) override;
    QCoro::Task<> saveFundPreferencePatches(Json patches, std::string userId) override;
    QCoro::Task<AppUserConfigPayload> fetchCurrentPayload(std::string userId) override;
    QCoro::Task<std::int64_t> fetchLatestNotificationPreferenceEventId(std::string userId) override;
    // The adapter keeps no count of its own because others write through the service too. If a
    // pull began at count 4 and this now gives 5, a write has started since and the pull is not to
    // be shared.
    std::uint64_t writesStarted() const override;

private:
    UserConfigSyncService& service_;
};

class AppNotificationServiceAdapter final : public ReminderSettingsPort {
public:
    explicit AppNotificationServiceAdapter(AppNotificationService& service)
        : service_(service) {}

    void saveSettings(const AppNotificationSettings& settings, std::string_view userId) override;
    void savePendingSettings(const AppNotificationSettings& settings, std::string_view userId) override;

private:
    AppNotificationService& service_;
};

// The policy keys of the fund data service (a pure function of the fund) and, over a service, its
// fetches. Without a service every fetch fails with "行情服务不可用".
class FundApiServiceAdapter final : public MarketDataPort {
public:
    // The null default lets the adapter serve valuationPolicyKey alone, with no service behind it.
    explicit FundApiServiceAdapter(FundApiService* service = nullptr)
        : service_(service) {}
    explicit FundApiServiceAdapter(FundApiService& service)
        : service_(&service) {}

    std::string valuationPolicyKey(const FundSummary* fund) const override;
    QCoro::Task<FundFetchResult> fetchFundValuationResult(std::string code, bool force,
                                                          std::optional<FundSummary> current,
                                                          FundRequestScope scope) override;
    QCoro::Task<FundFetchResult> fetchFundRealNavResult(std::string code, bool force,
                                                        FundRequestScope scope) override;
    // `onBatch` gets its batch by reference and returns a task that is awaited, so a handler must
    // copy what it wants to keep beyond that task.
    QCoro::Task<std::vector<FundSummary>>
    fetchFundRefreshSnapshots(std::vector<std::string> codes, SharedValue<FundMap> funds,
                              std::function<QCoro::Task<>(const std::vector<FundSummary>&)> onBatch,
                              FundRequestScope scope) override;

    // ---- Portfolio operations.
    QCoro::Task<FundSummary> fetchFundRealtimeSummary(std::string code,
                                                      std::optional<FundSummary> current) override;
    QCoro::Task<std::vector<Json>> searchFunds(std::string query) override;

    // ---- Automatic valuation sources.
    QCoro::Task<std::optional<int>> selectBestValuationSource(FundSummary fund,
                                                              FundRequestScope scope) override;
    // Nothing without a service.
    void clearRealtimeCaches() override;

private:
    // A reference cannot express an absent service, so a method that must also work without one,
    // such as clearRealtimeCaches, has to look at service_ itself.
    FundApiService& _service() const;

    // Borrowed, and null when the adapter was built without a service.
    FundApiService* service_;
};

class ConsecutiveTrendServicesAdapter final : public ConsecutiveTrendPort {
public:
    ConsecutiveTrendServicesAdapter(ConsecutiveTrendSnapshotService& remote,
                                    LocalConsecutiveTrendService& local)
        : remote_(remote)
        , local_(local) {}

    QCoro::Task<TrendSnapshotsByCode> loadCached(std::vector<std::string> codes) override;
    // The codes are passed on as they are, so splitting is up to the caller: 450 codes need three
    // calls, of 200, 200 and 50.
    QCoro::Task<ConsecutiveTrendBatchResult> fetchBatch(std::vector<std::string> codes, bool forceRefresh,
                                                        KnownTrendVersions knownVersions,
                                                        LatestOfficialNavs latest) override;
    QCoro::Task<> save(std::vector<ConsecutiveTrendSnapshot> snapshots) override;
    // Stops one side only: local fetches go on unless cancelLocalRequests is called as well.
    void cancelRemoteRequests() override;
    QCoro::Task<TrendSnapshotsByCode> loadLocalSnapshots(std::vector<std::string> codes,
                                                         LatestOfficialNavs latest) override;
    // Since the task never fails, `onFailed` is how a caller learns of failed fetches. It returns
    // void, so unlike the market data port's `onBatch` it cannot be awaited.
    QCoro::Task<TrendSnapshotsByCode>
    refreshMissingTails(std::vector<std::string> codes, LatestOfficialNavs latest,
                        std::function<void(std::vector<std::string>)> onFailed,
                        std::vector<std::string> priorityCodes) override;
    void cancelLocalRequests() override;

private:
    ConsecutiveTrendSnapshotService& remote_;
    LocalConsecutiveTrendService& local_;
};

} // namespace varnelo
