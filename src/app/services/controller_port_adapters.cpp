/*
 * Carries calls made on the ports to the services behind them, for accounts, the local cache,
 * persistence, sync, reminders, fund data and trends. Most methods pass arguments and results
 * through unchanged, while the fund adapter also handles an absent service, fills in a default
 * request scope for two calls and turns search hits into JSON rows. The coroutine methods own
 * their arguments by value, keep the service's task in a local and await it, so a service
 * exception reaches whoever awaits the adapter's task. No method here writes a field of its
 * adapter, so any required order of calls rests with the callers and the services.
 */
#include "app/services/controller_port_adapters.h"

#include "app/services/local_state_persistence_coordinator.h"
#include "core/errors/app_exception.h"
#include "core/json/json.h"
#include "data/models/fund_models.h"
#include "data/services/local/local_cache_service.h"
#include "data/services/local/notification_service.h"
#include "data/services/market/fund_api_service.h"
#include "data/services/refresh/fund_refresh_ledger.h"
#include "data/services/sync/supabase_auth_service.h"
#include "data/services/sync/sync_operation_store.h"
#include "data/services/sync/user_config_sync_service.h"
#include "data/services/trends/consecutive_trend_snapshot_service.h"
#include "data/services/trends/local_consecutive_trend_service.h"

namespace varnelo {

// ---- Account.

AppSessionState AccountServiceAdapter::currentSession() const {
    return service_.getCurrentSession();
}

QCoro::Task<> AccountServiceAdapter::sendOtp(std::string email) {
    // A QCoro::Task coroutine runs from the call itself up to its first suspension, so this
    // statement executes before the caller gets its task back. Making the call a statement of its
    // own ends its temporaries before the adapter suspends, and the named task then lives in this
    // frame until the await is over. The same two steps recur in the other awaiting methods.
    auto sending = service_.sendOtp(std::move(email));
    co_await std::move(sending);
}

QCoro::Task<> AccountServiceAdapter::verifyOtp(std::string email, std::string code, OtpType type) {
    // The strings belong to this coroutine's frame, so moving them is fine even when the caller's
    // own strings are gone by the time the service finishes. After this line `email` and `code`
    // must not be read again.
    auto verifying = service_.verifyOtp(std::move(email), std::move(code), type);
    co_await std::move(verifying);
}

QCoro::Task<UsernameLoginResult> AccountServiceAdapter::signInWithUsername(std::string identifier,
                                                                           std::string password) {
    auto signingIn = service_.signInWithUsername(std::move(identifier), std::move(password));
    // An exception is not turned into a UsernameLoginResult: co_await rethrows it and this task
    // fails with it. Callers have to handle both a returned outcome and a throw.
    co_return co_await std::move(signingIn);
}

QCoro::Task<RegistrationStartResult>
AccountServiceAdapter::startRegistration(std::string email, std::string password, std::string username) {
    // All three arguments are std::string, so a swapped pair would still compile. The order has to
    // match the service's by hand.
    auto starting = service_.startRegistration(std::move(email), std::move(password), std::move(username));
    co_return co_await std::move(starting);
}

QCoro::Task<> AccountServiceAdapter::finalizeRegistration(std::string password, std::string username) {
    auto finalizing = service_.finalizeRegistration(std::move(password), std::move(username));
    co_await std::move(finalizing);
}

QCoro::Task<> AccountServiceAdapter::signOut() {
    auto signingOut = service_.signOut();
    co_await std::move(signingOut);
}

// ---- Local cache.

QCoro::Task<Json> LocalCacheServiceAdapter::loadPayload(std::string userId) {
    auto loading = cache_.loadPayload(std::move(userId));
    co_return co_await std::move(loading);
}

QCoro::Task<FundRefreshLedger> LocalCacheServiceAdapter::loadFundRefreshLedger(std::string userId) {
    // The cache call is synchronous, so the work is done on the calling thread and the returned
    // task is already finished. An exception is still stored in the task and appears when it is
    // awaited, not at the call. `userId` needs no move, as nothing suspends while the cache uses
    // it.
    co_return cache_.loadFundRefreshLedger(userId);
}

QCoro::Task<SyncMeta> LocalCacheServiceAdapter::loadSyncMeta(std::string userId) {
    co_return cache_.loadSyncMeta(userId);
}

QCoro::Task<MarkedPayload> LocalCacheServiceAdapter::markReleaseRefreshIfNeeded(Json payload,
                                                                                std::string releaseIdentity,
                                                                                std::string userId) {
    // The port has no parameter for the last argument, so callers that come through this adapter
    // always get false there.
    auto marking = cache_.markReleaseRefreshIfNeeded(std::move(payload), std::move(releaseIdentity),
                                                     std::move(userId), false);
    co_return co_await std::move(marking);
}

QCoro::Task<MarkedPayload> LocalCacheServiceAdapter::clearStaleValuationIfNeeded(Json payload, Instant now,
                                                                                 std::string userId) {
    // No clock is read here. A caller can give the same `now` to saveValuationDayMarker, and both
    // calls then work from one moment.
    auto marking = cache_.clearStaleValuationIfNeeded(std::move(payload), now, std::move(userId));
    co_return co_await std::move(marking);
}

QCoro::Task<> LocalCacheServiceAdapter::saveReleaseRefreshIdentity(std::string releaseIdentity,
                                                                   std::string userId) {
    cache_.saveReleaseRefreshIdentity(releaseIdentity, userId);
    // Nothing is awaited, so this co_return is what makes the function a coroutine. Without it no
    // task would be produced for the caller.
    co_return;
}

bool LocalCacheServiceAdapter::hasCloudHydration(std::string_view userId) const {
    // A string_view is enough because the method is no coroutine: the text has to stay valid just
    // for the call. The coroutine methods take std::string, since a view could dangle across a
    // suspension.
    return cache_.hasCloudHydration(userId);
}

void LocalCacheServiceAdapter::saveCloudHydration(std::string_view userId) {
    // Being a plain call, this lets an exception from the cache out directly, where the Task
    // methods hold it until the await.
    cache_.saveCloudHydration(userId);
}

QCoro::Task<> LocalCacheServiceAdapter::saveValuationDayMarker(Instant now, std::string userId) {
    cache_.saveValuationDayMarker(now, userId);
    co_return;
}

QCoro::Task<> LocalCacheServiceAdapter::saveFundRefreshLedger(FundRefreshLedger ledger, std::string userId) {
    // The ledger is the coroutine's own value, which is handed on whole. A caller that still needs
    // its ledger passes a copy instead of moving it in.
    auto saving = cache_.saveFundRefreshLedger(std::move(ledger), std::move(userId));
    co_await std::move(saving);
}

QCoro::Task<> LocalCacheServiceAdapter::clearUserPayload(std::string userId) {
    auto clearing = cache_.clearUserPayload(std::move(userId));
    co_await std::move(clearing);
}

QCoro::Task<> LocalCacheServiceAdapter::saveSyncFallbackIntent(Json intent, std::string userId) {
    auto saving = cache_.saveSyncFallbackIntent(std::move(intent), std::move(userId));
    co_await std::move(saving);
}

QCoro::Task<std::string> LocalCacheServiceAdapter::getOrCreateDeviceId() {
    // Runs during the call, so an id may be created even if the caller drops the task without
    // awaiting it.
    co_return cache_.getOrCreateDeviceId();
}

QCoro::Task<std::vector<Json>> LocalCacheServiceAdapter::loadSyncFallbackIntents(std::string userId) {
    co_return cache_.loadSyncFallbackIntents(userId);
}

QCoro::Task<> LocalCacheServiceAdapter::removeSyncFallbackIntent(std::string intentId, std::string userId) {
    auto removing = cache_.removeSyncFallbackIntent(std::move(intentId), std::move(userId));
    co_await std::move(removing);
}

// ---- Local state persistence.

QCoro::Task<> LocalStatePersistenceAdapter::persist(std::string userId, SharedValue<Json> payload,
                                                    std::shared_ptr<const VarneloDataState> state,
                                                    FundRefreshLedger ledger, bool recordAsPersistedBaseline,
                                                    bool clearLastSyncMessage) {
    // The shared pointer travels with the call, so the state stays alive for its holder even if
    // the caller lets go of its own pointer during the save. The two flags at the end are both
    // bool and would compile in either order.
    auto persisting =
        coordinator_.persist(std::move(userId), std::move(payload), std::move(state), std::move(ledger),
                             recordAsPersistedBaseline, clearLastSyncMessage);
    co_await std::move(persisting);
}

std::shared_ptr<const VarneloDataState>
LocalStatePersistenceAdapter::lastPersistedState(std::string_view userId) const {
    // The result shares ownership, so a state obtained here stays readable after a later
    // forgetUser.
    return coordinator_.lastPersistedState(userId);
}

void LocalStatePersistenceAdapter::seedPersistedState(const std::string& userId,
                                                      std::shared_ptr<const VarneloDataState> state) {
    coordinator_.seedPersistedState(userId, std::move(state));
}

void LocalStatePersistenceAdapter::forgetUser(std::string_view userId) {
    coordinator_.forgetUser(userId);
}

QCoro::Task<> LocalStatePersistenceAdapter::drainFuture() {
    // Calling this without awaiting it starts the drain but leaves the caller no point at which it
    // is known to be over.
    auto draining = coordinator_.drainFuture();
    co_await std::move(draining);
}

// ---- Pending-operation queue.

QCoro::Task<std::vector<SyncOperationRecord>>
SyncOperationStoreAdapter::pendingOperations(std::string userId) {
    auto reading = store_.pendingOperations(std::move(userId));
    co_return co_await std::move(reading);
}

QCoro::Task<> SyncOperationStoreAdapter::enqueueOperation(SyncOperationRecord record, Json snapshot) {
    // Record and snapshot go down in one call, so the store receives them together.
    auto storing = store_.enqueueOperation(std::move(record), std::move(snapshot));
    co_await std::move(storing);
}

QCoro::Task<std::optional<Json>> SyncOperationStoreAdapter::latestSnapshot(std::string userId) {
    // An empty optional and an optional holding a JSON null are different answers, and both are
    // passed on as they are.
    auto reading = store_.latestSnapshot(std::move(userId));
    co_return co_await std::move(reading);
}

QCoro::Task<std::int64_t> SyncOperationStoreAdapter::nextClientSeq(std::string userId, std::string deviceId) {
    // Nothing is cached here: two calls ask the store twice, even for the same user and device.
    auto numbering = store_.nextClientSeq(std::move(userId), std::move(deviceId));
    co_return co_await std::move(numbering);
}

QCoro::Task<> SyncOperationStoreAdapter::markSynced(std::vector<std::string> operationIds,
                                                    std::string userId) {
    // An empty list is forwarded too; there is no shortcut for it here.
    auto marking = store_.markSynced(std::move(operationIds), std::move(userId));
    co_await std::move(marking);
}

QCoro::Task<std::int64_t> SyncOperationStoreAdapter::lastPulledRevision(std::string userId) {
    auto reading = store_.lastPulledRevision(std::move(userId));
    co_return co_await std::move(reading);
}

// ---- Business-facts client.

QCoro::Task<std::int64_t> UserConfigSyncAdapter::savePayload(std::string deviceId, Json document,
                                                             std::string userId, bool forceTakeover) {
    // The device id comes first and the user id third, whereas nextClientSeq takes the user id
    // first. Both are strings, so the compiler will not catch a mix-up.
    auto saving =
        service_.savePayload(std::move(deviceId), std::move(document), std::move(userId), forceTakeover);
    co_return co_await std::move(saving);
}

QCoro::Task<> UserConfigSyncAdapter::saveFundPreferencePatches(Json patches, std::string userId) {
    auto saving = service_.saveFundPreferencePatches(std::move(patches), std::move(userId));
    co_await std::move(saving);
}

QCoro::Task<AppUserConfigPayload> UserConfigSyncAdapter::fetchCurrentPayload(std::string userId) {
    auto pulling = service_.fetchCurrentPayload(std::move(userId));
    co_return co_await std::move(pulling);
}

QCoro::Task<std::int64_t>
UserConfigSyncAdapter::fetchLatestNotificationPreferenceEventId(std::string userId) {
    auto reading = service_.fetchLatestNotificationPreferenceEventId(std::move(userId));
    co_return co_await std::move(reading);
}

std::uint64_t UserConfigSyncAdapter::writesStarted() const {
    // A plain read, so it can be taken on both sides of a co_await and compared: 4 before and 5
    // after shows that the count moved in between.
    return service_.writesStarted();
}

// ---- Reminder settings.

void AppNotificationServiceAdapter::saveSettings(const AppNotificationSettings& settings,
                                                 std::string_view userId) {
    service_.saveSettings(settings, userId);
}

void AppNotificationServiceAdapter::savePendingSettings(const AppNotificationSettings& settings,
                                                        std::string_view userId) {
    service_.savePendingSettings(settings, userId);
}

// ---- Fund data service.

std::string FundApiServiceAdapter::valuationPolicyKey(const FundSummary* fund) const {
    // Calls a static function and never touches `service_`, so it works without a fund service. A
    // null `fund` becomes an empty optional; otherwise the summary is copied into one.
    return FundApiService::valuationPolicyKey(fund ? std::optional<FundSummary>(*fund) : std::nullopt);
}

// The single gate to the optional service for the calls that need it. The fetching methods call it
// inside their coroutine bodies, so with a null pointer they still return a task, and the
// AppException is thrown when that task is awaited.
FundApiService& FundApiServiceAdapter::_service() const {
    if (service_ == nullptr) {
        throw AppException("行情服务不可用");
    }
    return *service_;
}

QCoro::Task<FundFetchResult>
FundApiServiceAdapter::fetchFundValuationResult(std::string code, bool force,
                                                std::optional<FundSummary> current, FundRequestScope scope) {
    auto fetching = _service().fetchFundValuationResult(std::move(code), force, std::move(current), scope);
    co_return co_await std::move(fetching);
}

QCoro::Task<FundFetchResult> FundApiServiceAdapter::fetchFundRealNavResult(std::string code, bool force,
                                                                           FundRequestScope scope) {
    auto fetching = _service().fetchFundRealNavResult(std::move(code), force, scope);
    co_return co_await std::move(fetching);
}

QCoro::Task<std::vector<FundSummary>> FundApiServiceAdapter::fetchFundRefreshSnapshots(
    std::vector<std::string> codes, SharedValue<FundMap> funds,
    std::function<QCoro::Task<>(const std::vector<FundSummary>&)> onBatch, FundRequestScope scope) {
    // `onBatch` returns a task and may itself be a coroutine lambda. The captures of such a lambda
    // live in the function object and not in the coroutine's frame, so whoever holds `onBatch`
    // must keep it until the tasks it returned have finished.
    auto fetching =
        _service().fetchFundRefreshSnapshots(std::move(codes), std::move(funds), std::move(onBatch), scope);
    co_return co_await std::move(fetching);
}

QCoro::Task<std::optional<int>> FundApiServiceAdapter::selectBestValuationSource(FundSummary fund,
                                                                                 FundRequestScope scope) {
    auto selecting = _service().selectBestValuationSource(std::move(fund), scope);
    co_return co_await std::move(selecting);
}

void FundApiServiceAdapter::clearRealtimeCaches() {
    // Without a service this does nothing, unlike the fetching methods, which fail through
    // _service().
    if (service_ != nullptr) {
        service_->clearRealtimeCaches();
    }
}

// ---- Portfolio operations.

QCoro::Task<FundSummary> FundApiServiceAdapter::fetchFundRealtimeSummary(std::string code,
                                                                         std::optional<FundSummary> current) {
    // The port offers no scope for this call or for searchFunds, so both use a default-constructed
    // one.
    auto fetching =
        _service().fetchFundRealtimeSummary(std::move(code), std::move(current), FundRequestScope());
    co_return co_await std::move(fetching);
}

QCoro::Task<std::vector<Json>> FundApiServiceAdapter::searchFunds(std::string query) {
    auto searching = _service().searchFunds(std::move(query), FundRequestScope());
    // After this await the method uses locals alone and no longer reads the adapter.
    const std::vector<FundSearchResult> results = co_await std::move(searching);
    std::vector<Json> rows;
    rows.reserve(results.size());
    for (const FundSearchResult& result : results) {
        Json row = Json::object();
        row["code"] = result.code;
        row["name"] = result.name;
        // The key is left out when there is no description, so readers must treat it as optional.
        // Two hits, the second with an empty description, give one row with three keys and one
        // with just "code" and "name", in the service's order.
        if (!result.categoryDesc.empty()) {
            row["categoryDesc"] = result.categoryDesc;
        }
        rows.push_back(std::move(row));
    }
    co_return rows;
}

// ---- Consecutive trends.

QCoro::Task<TrendSnapshotsByCode>
ConsecutiveTrendServicesAdapter::loadCached(std::vector<std::string> codes) {
    auto loading = remote_.loadCached(std::move(codes));
    co_return co_await std::move(loading);
}

QCoro::Task<ConsecutiveTrendBatchResult>
ConsecutiveTrendServicesAdapter::fetchBatch(std::vector<std::string> codes, bool forceRefresh,
                                            KnownTrendVersions knownVersions, LatestOfficialNavs latest) {
    auto fetching =
        remote_.fetchBatch(std::move(codes), forceRefresh, std::move(knownVersions), std::move(latest));
    co_return co_await std::move(fetching);
}

QCoro::Task<> ConsecutiveTrendServicesAdapter::save(std::vector<ConsecutiveTrendSnapshot> snapshots) {
    auto saving = remote_.save(std::move(snapshots));
    co_await std::move(saving);
}

void ConsecutiveTrendServicesAdapter::cancelRemoteRequests() {
    // Reaches `remote_` alone. Work begun by loadLocalSnapshots or refreshMissingTails runs
    // through `local_`, so a caller that wants to stop both has to call cancelLocalRequests as
    // well.
    remote_.cancelPendingRequests();
}

QCoro::Task<TrendSnapshotsByCode>
ConsecutiveTrendServicesAdapter::loadLocalSnapshots(std::vector<std::string> codes,
                                                    LatestOfficialNavs latest) {
    auto loading = local_.loadLocalSnapshots(std::move(codes), std::move(latest));
    co_return co_await std::move(loading);
}

QCoro::Task<TrendSnapshotsByCode> ConsecutiveTrendServicesAdapter::refreshMissingTails(
    std::vector<std::string> codes, LatestOfficialNavs latest,
    std::function<void(std::vector<std::string>)> onFailed, std::vector<std::string> priorityCodes) {
    // `onFailed` returns void, so unlike `onBatch` above it gives the service nothing to await. It
    // receives its codes by value and may keep them.
    auto refreshing = local_.refreshMissingTails(std::move(codes), std::move(latest), std::move(onFailed),
                                                 std::move(priorityCodes));
    co_return co_await std::move(refreshing);
}

void ConsecutiveTrendServicesAdapter::cancelLocalRequests() {
    local_.cancelPendingRequests();
}

} // namespace varnelo
