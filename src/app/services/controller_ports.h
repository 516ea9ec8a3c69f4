#pragma once

#include "core/async/instant.h"
#include "core/containers/shared_value.h"
#include "core/json/json_fwd.h"
#include "core/supabase/supabase_auth.h"
#include "data/services/local/local_cache_service.h"
#include "data/services/market/fund_fetch_result.h"
#include "data/services/market/fund_request_scope.h"
#include "data/services/sync/supabase_auth_service.h"
#include "data/services/sync/sync_operation_store.h"
#include "data/services/trends/consecutive_trend_snapshot_service.h"

#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnelo {

class AppNotificationSettings;
class FundRefreshLedger;
class FundSummary;
struct AppUserConfigPayload;
struct VarneloDataState;

// The collaborators of VarneloController and its services, each reached through one small
// interface: the app hands in adapters over the real services (controller_port_adapters), tests
// hand in in-process fakes whose calls they can hold and complete when they choose. Every call
// runs on the UI thread.

// Who is signed in, and the account operations the profile page reaches through the controller.
class AccountPort {
public:
    virtual ~AccountPort() = default;

    // Read anew at every call; never fails.
    virtual AppSessionState currentSession() const = 0;
    virtual QCoro::Task<> sendOtp(std::string email) = 0;
    virtual QCoro::Task<> verifyOtp(std::string email, std::string code, OtpType type) = 0;
    virtual QCoro::Task<UsernameLoginResult> signInWithUsername(std::string identifier,
                                                                std::string password) = 0;
    virtual QCoro::Task<RegistrationStartResult> startRegistration(std::string email, std::string password,
                                                                   std::string username) = 0;
    virtual QCoro::Task<> finalizeRegistration(std::string password, std::string username) = 0;
    virtual QCoro::Task<> signOut() = 0;
};

// The local records the controller reads and writes itself (the business payload is written only
// through StatePersistencePort).
class LocalCachePort {
public:
    virtual ~LocalCachePort() = default;

    // The user's stored payload; an empty map when none is stored.
    virtual QCoro::Task<Json> loadPayload(std::string userId) = 0;
    // An empty ledger when none is stored or it cannot be read.
    virtual QCoro::Task<FundRefreshLedger> loadFundRefreshLedger(std::string userId) = 0;
    virtual QCoro::Task<SyncMeta> loadSyncMeta(std::string userId) = 0;
    // The funds marked for refresh after a new release; never saves anything.
    virtual QCoro::Task<MarkedPayload> markReleaseRefreshIfNeeded(Json payload, std::string releaseIdentity,
                                                                  std::string userId) = 0;
    // The funds marked for refresh on the first start of a valuation day.
    virtual QCoro::Task<MarkedPayload> clearStaleValuationIfNeeded(Json payload, Instant now,
                                                                   std::string userId) = 0;
    virtual QCoro::Task<> saveReleaseRefreshIdentity(std::string releaseIdentity, std::string userId) = 0;
    // The user's local data took the user's cloud document in at least once; the record goes
    // with clearUserPayload. Both may fail with the store's error.
    virtual bool hasCloudHydration(std::string_view userId) const = 0;
    virtual void saveCloudHydration(std::string_view userId) = 0;
    virtual QCoro::Task<> saveValuationDayMarker(Instant now, std::string userId) = 0;
    // Nothing for a blank user.
    virtual QCoro::Task<> saveFundRefreshLedger(FundRefreshLedger ledger, std::string userId) = 0;
    // The user's payload, sync records, markers and ledger; fallback intents stay.
    virtual QCoro::Task<> clearUserPayload(std::string userId) = 0;
    virtual QCoro::Task<> saveSyncFallbackIntent(Json intent, std::string userId) = 0;
    virtual QCoro::Task<std::string> getOrCreateDeviceId() = 0;
    // Sync queue: the user's fallback intents, oldest first, and the removal of one by its id.
    virtual QCoro::Task<std::vector<Json>> loadSyncFallbackIntents(std::string userId) = 0;
    virtual QCoro::Task<> removeSyncFallbackIntent(std::string intentId, std::string userId) = 0;
};

// The one writer of a signed-in user's local state, with the per-user persisted baseline.
class StatePersistencePort {
public:
    virtual ~StatePersistencePort() = default;

    // Saves `payload` (the encoded form of `state`, shared and never changed) and the ledger for the
    // user; fails with the payload write's error.
    virtual QCoro::Task<> persist(std::string userId, SharedValue<Json> payload,
                                  std::shared_ptr<const VarneloDataState> state, FundRefreshLedger ledger,
                                  bool recordAsPersistedBaseline, bool clearLastSyncMessage) = 0;
    // Null when no baseline is recorded for the user.
    virtual std::shared_ptr<const VarneloDataState> lastPersistedState(std::string_view userId) const = 0;
    virtual void seedPersistedState(const std::string& userId,
                                    std::shared_ptr<const VarneloDataState> state) = 0;
    virtual void forgetUser(std::string_view userId) = 0;
    // Completes when every save queued so far has been written; never fails.
    virtual QCoro::Task<> drainFuture() = 0;
};

// The queue of local edits waiting for the cloud.
class SyncQueuePort {
public:
    virtual ~SyncQueuePort() = default;

    // The user's pending operations, by client sequence number.
    virtual QCoro::Task<std::vector<SyncOperationRecord>> pendingOperations(std::string userId) = 0;
    // Stores the operation together with the upload document of that moment.
    virtual QCoro::Task<> enqueueOperation(SyncOperationRecord record, Json snapshot) = 0;
    // The upload document stored with the user's newest operation; none when there is none.
    virtual QCoro::Task<std::optional<Json>> latestSnapshot(std::string userId) = 0;
    virtual QCoro::Task<std::int64_t> nextClientSeq(std::string userId, std::string deviceId) = 0;
    virtual QCoro::Task<> markSynced(std::vector<std::string> operationIds, std::string userId) = 0;
    virtual QCoro::Task<std::int64_t> lastPulledRevision(std::string userId) = 0;
};

// The user's business-facts document in the cloud.
class CloudFactsPort {
public:
    virtual ~CloudFactsPort() = default;

    // Replaces the cloud document against its expected version and proves it by reading it back;
    // gives the version the document now has. `forceTakeover`: the user chose to overwrite the
    // cloud, whatever version this device took in.
    virtual QCoro::Task<std::int64_t> savePayload(std::string deviceId, Json document, std::string userId,
                                                  bool forceTakeover) = 0;
    // Fund preference patches ({"code", "name", preference fields}).
    virtual QCoro::Task<> saveFundPreferencePatches(Json patches, std::string userId) = 0;
    // Sync queue and preference poll: the pulled document, and the id of the newest preference
    // event (0 when there is none).
    virtual QCoro::Task<AppUserConfigPayload> fetchCurrentPayload(std::string userId) = 0;
    virtual QCoro::Task<std::int64_t> fetchLatestNotificationPreferenceEventId(std::string userId) = 0;
    // Writes to the cloud document started so far by anyone in this process (the reminder card
    // writes past the controller): a pull older than the last of them is not shared.
    virtual std::uint64_t writesStarted() const = 0;
};

// The local mirror of the user's reminder settings; both calls fail with the store's error.
class ReminderSettingsPort {
public:
    virtual ~ReminderSettingsPort() = default;

    virtual void saveSettings(const AppNotificationSettings& settings, std::string_view userId) = 0;
    // Settings the local store could not take, kept to be written later.
    virtual void savePendingSettings(const AppNotificationSettings& settings, std::string_view userId) = 0;
};

// What the controller's services need of the fund data service.
class MarketDataPort {
public:
    virtual ~MarketDataPort() = default;

    // The fund's valuation source ids in trial order joined by "," (the policy key of the refresh
    // ledger); the default order when the fund is not known.
    virtual std::string valuationPolicyKey(const FundSummary* fund) const = 0;

    // ---- Portfolio operations.
    // The fund's full realtime summary (estimate and official NAV with its recent history), with
    // `current` as the held record; may fail.
    virtual QCoro::Task<FundSummary> fetchFundRealtimeSummary(std::string code,
                                                              std::optional<FundSummary> current) = 0;
    // Funds for a typed query, as maps {"code", "name"[, "categoryDesc"]}; may fail.
    virtual QCoro::Task<std::vector<Json>> searchFunds(std::string query) = 0;
    // ---- Refresh fetches (the refresh executor runs each in a request scope of its group).

    // The fund's estimate from one valuation source; `force` bypasses the short caches.
    virtual QCoro::Task<FundFetchResult> fetchFundValuationResult(std::string code, bool force,
                                                                  std::optional<FundSummary> current,
                                                                  FundRequestScope scope) = 0;
    // The fund's official NAV; `force` bypasses the short cache.
    virtual QCoro::Task<FundFetchResult> fetchFundRealNavResult(std::string code, bool force,
                                                                FundRequestScope scope) = 0;
    // The web API's public refresh snapshots of `codes` as summaries over the held `funds`, in
    // batches; `onBatch` is awaited for each batch. Fails only when every batch failed.
    virtual QCoro::Task<std::vector<FundSummary>>
    fetchFundRefreshSnapshots(std::vector<std::string> codes, SharedValue<FundMap> funds,
                              std::function<QCoro::Task<>(const std::vector<FundSummary>&)> onBatch,
                              FundRequestScope scope) = 0;

    // ---- Automatic valuation sources.

    // The source id (1..3) whose recorded estimate came closest to the fund's official change on
    // its NAV date; none when no source can be judged. May fail.
    virtual QCoro::Task<std::optional<int>> selectBestValuationSource(FundSummary fund,
                                                                      FundRequestScope scope) = 0;
    // Forgets the short-lived estimate and NAV answers, so the next fetches ask the sources anew.
    virtual void clearRealtimeCaches() = 0;
};

// The consecutive-trend snapshots: the stored ones, the web API's batches and the local computation
// over cached official history.
class ConsecutiveTrendPort {
public:
    virtual ~ConsecutiveTrendPort() = default;

    // The valid stored snapshots of the codes; fails with the table's read failure.
    virtual QCoro::Task<TrendSnapshotsByCode> loadCached(std::vector<std::string> codes) = 0;
    // One batch of at most 200 codes from the web API; fails (network, reply, algorithm version,
    // cancellation).
    virtual QCoro::Task<ConsecutiveTrendBatchResult> fetchBatch(std::vector<std::string> codes,
                                                                bool forceRefresh,
                                                                KnownTrendVersions knownVersions,
                                                                LatestOfficialNavs latest) = 0;
    // Stores the valid snapshots; fails with the table's write failure.
    virtual QCoro::Task<> save(std::vector<ConsecutiveTrendSnapshot> snapshots) = 0;
    // Aborts the web API's batches in flight.
    virtual void cancelRemoteRequests() = 0;
    // Snapshots computed from the stored history rows; never fails.
    virtual QCoro::Task<TrendSnapshotsByCode> loadLocalSnapshots(std::vector<std::string> codes,
                                                                 LatestOfficialNavs latest) = 0;
    // Snapshots computed after fetching the missing official rows; `onFailed` gets the funds whose
    // fetch failed. Never fails.
    virtual QCoro::Task<TrendSnapshotsByCode>
    refreshMissingTails(std::vector<std::string> codes, LatestOfficialNavs latest,
                        std::function<void(std::vector<std::string>)> onFailed,
                        std::vector<std::string> priorityCodes) = 0;
    // Aborts the local computation's fetches in flight.
    virtual void cancelLocalRequests() = 0;
};

} // namespace varnelo
