/*
 * Puts a cancellation guard in front of the awaitable port calls, so that an owner being torn down
 * is not left waiting. Such a method first makes the call on inner_, then passes the resulting
 * task with token_ to _untilCancelled, and the caller awaits that race. Methods that do not return
 * a task go straight to inner_, as there is no wait to end. Cancellation ends the wait, not the
 * work: a write whose waiter got CancelledException may still take effect, so callers must not
 * read the exception as a failed write.
 */
#include "app/services/disposal_guarded_ports.h"

#include "core/async/race.h"

#include <functional>
#include <memory>
#include <utility>

namespace varnelo {

namespace {

// A wait on `task` that fails with CancelledException as soon as `token` is cancelled. The call
// itself goes on unawaited: the waiter (and whatever owns it) may be gone by the time it ends.
template <typename T>
QCoro::Task<T> _untilCancelled(QCoro::Task<T> task, const CancelToken& token) {
    // A QCoro task can only be moved, while std::function needs a callable that can be copied. The
    // shared holder makes the lambda below copyable.
    auto held = std::make_shared<QCoro::Task<T>>(std::move(task));
    // Moves the task out of the holder, so `start` can be called only once; a second call would
    // yield an empty task.
    std::function<QCoro::Task<T>()> start = [held]() { return std::move(*held); };
    // The race wraps a call already made: the inner method ran as an argument before this function
    // was entered, so a token cancelled beforehand does not keep the call from happening.
    return raceCancel<T>(std::move(start), token);
}

} // namespace

// No token is involved, so the session can still be read after cancellation.
AppSessionState DisposalGuardedAccount::currentSession() const {
    return inner_.currentSession();
}

// Not a coroutine itself: the body runs at once and the argument moves into the inner call, so the
// returned task needs nothing of this method's `email`. An exception thrown before the inner task
// exists leaves the method directly.
QCoro::Task<> DisposalGuardedAccount::sendOtp(std::string email) {
    return _untilCancelled(inner_.sendOtp(std::move(email)), token_);
}

QCoro::Task<> DisposalGuardedAccount::verifyOtp(std::string email, std::string code, OtpType type) {
    return _untilCancelled(inner_.verifyOtp(std::move(email), std::move(code), type), token_);
}

QCoro::Task<UsernameLoginResult> DisposalGuardedAccount::signInWithUsername(std::string identifier,
                                                                            std::string password) {
    return _untilCancelled(inner_.signInWithUsername(std::move(identifier), std::move(password)), token_);
}

QCoro::Task<RegistrationStartResult>
DisposalGuardedAccount::startRegistration(std::string email, std::string password, std::string username) {
    return _untilCancelled(
        inner_.startRegistration(std::move(email), std::move(password), std::move(username)), token_);
}

QCoro::Task<> DisposalGuardedAccount::finalizeRegistration(std::string password, std::string username) {
    return _untilCancelled(inner_.finalizeRegistration(std::move(password), std::move(username)), token_);
}

QCoro::Task<> DisposalGuardedAccount::signOut() {
    return _untilCancelled(inner_.signOut(), token_);
}

QCoro::Task<Json> DisposalGuardedLocalCache::loadPayload(std::string userId) {
    return _untilCancelled(inner_.loadPayload(std::move(userId)), token_);
}

QCoro::Task<FundRefreshLedger> DisposalGuardedLocalCache::loadFundRefreshLedger(std::string userId) {
    return _untilCancelled(inner_.loadFundRefreshLedger(std::move(userId)), token_);
}

QCoro::Task<SyncMeta> DisposalGuardedLocalCache::loadSyncMeta(std::string userId) {
    return _untilCancelled(inner_.loadSyncMeta(std::move(userId)), token_);
}

QCoro::Task<MarkedPayload> DisposalGuardedLocalCache::markReleaseRefreshIfNeeded(Json payload,
                                                                                 std::string releaseIdentity,
                                                                                 std::string userId) {
    // Nothing is saved by this step, so a cancelled wait only loses the marked payload and the
    // marking can be run again.
    return _untilCancelled(
        inner_.markReleaseRefreshIfNeeded(std::move(payload), std::move(releaseIdentity), std::move(userId)),
        token_);
}

QCoro::Task<MarkedPayload> DisposalGuardedLocalCache::clearStaleValuationIfNeeded(Json payload, Instant now,
                                                                                  std::string userId) {
    return _untilCancelled(inner_.clearStaleValuationIfNeeded(std::move(payload), now, std::move(userId)),
                           token_);
}

QCoro::Task<> DisposalGuardedLocalCache::saveReleaseRefreshIdentity(std::string releaseIdentity,
                                                                    std::string userId) {
    return _untilCancelled(inner_.saveReleaseRefreshIdentity(std::move(releaseIdentity), std::move(userId)),
                           token_);
}

bool DisposalGuardedLocalCache::hasCloudHydration(std::string_view userId) const {
    return inner_.hasCloudHydration(userId);
}

// Done or failed by the time it returns, so unlike the tasks around it this write never leaves its
// outcome open.
void DisposalGuardedLocalCache::saveCloudHydration(std::string_view userId) {
    inner_.saveCloudHydration(userId);
}

QCoro::Task<> DisposalGuardedLocalCache::saveValuationDayMarker(Instant now, std::string userId) {
    return _untilCancelled(inner_.saveValuationDayMarker(now, std::move(userId)), token_);
}

QCoro::Task<> DisposalGuardedLocalCache::saveFundRefreshLedger(FundRefreshLedger ledger, std::string userId) {
    return _untilCancelled(inner_.saveFundRefreshLedger(std::move(ledger), std::move(userId)), token_);
}

// On cancellation the code after the caller's co_await is skipped while the clearing goes on, so a
// step that must follow the clearing cannot rely on being run.
QCoro::Task<> DisposalGuardedLocalCache::clearUserPayload(std::string userId) {
    return _untilCancelled(inner_.clearUserPayload(std::move(userId)), token_);
}

QCoro::Task<> DisposalGuardedLocalCache::saveSyncFallbackIntent(Json intent, std::string userId) {
    return _untilCancelled(inner_.saveSyncFallbackIntent(std::move(intent), std::move(userId)), token_);
}

QCoro::Task<std::string> DisposalGuardedLocalCache::getOrCreateDeviceId() {
    return _untilCancelled(inner_.getOrCreateDeviceId(), token_);
}

QCoro::Task<std::vector<Json>> DisposalGuardedLocalCache::loadSyncFallbackIntents(std::string userId) {
    return _untilCancelled(inner_.loadSyncFallbackIntents(std::move(userId)), token_);
}

QCoro::Task<> DisposalGuardedLocalCache::removeSyncFallbackIntent(std::string intentId, std::string userId) {
    return _untilCancelled(inner_.removeSyncFallbackIntent(std::move(intentId), std::move(userId)), token_);
}

QCoro::Task<> DisposalGuardedPersistence::persist(std::string userId, SharedValue<Json> payload,
                                                  std::shared_ptr<const VarneloDataState> state,
                                                  FundRefreshLedger ledger, bool recordAsPersistedBaseline,
                                                  bool clearLastSyncMessage) {
    // The shared handles move into the inner call, so the save does not depend on the caller
    // keeping payload or state. With recordAsPersistedBaseline set, lastPersistedState may
    // therefore still change after the wait was cancelled.
    return _untilCancelled(inner_.persist(std::move(userId), std::move(payload), std::move(state),
                                          std::move(ledger), recordAsPersistedBaseline, clearLastSyncMessage),
                           token_);
}

std::shared_ptr<const VarneloDataState>
DisposalGuardedPersistence::lastPersistedState(std::string_view userId) const {
    return inner_.lastPersistedState(userId);
}

void DisposalGuardedPersistence::seedPersistedState(const std::string& userId,
                                                    std::shared_ptr<const VarneloDataState> state) {
    inner_.seedPersistedState(userId, std::move(state));
}

void DisposalGuardedPersistence::forgetUser(std::string_view userId) {
    inner_.forgetUser(userId);
}

// The port promises that draining never fails; behind this guard it can end with
// CancelledException, and then queued saves may still be unwritten.
QCoro::Task<> DisposalGuardedPersistence::drainFuture() {
    return _untilCancelled(inner_.drainFuture(), token_);
}

QCoro::Task<std::vector<SyncOperationRecord>>
DisposalGuardedSyncQueue::pendingOperations(std::string userId) {
    return _untilCancelled(inner_.pendingOperations(std::move(userId)), token_);
}

QCoro::Task<> DisposalGuardedSyncQueue::enqueueOperation(SyncOperationRecord record, Json snapshot) {
    return _untilCancelled(inner_.enqueueOperation(std::move(record), std::move(snapshot)), token_);
}

// Cancellation arrives as an exception, so an empty optional still means just that no operation is
// stored.
QCoro::Task<std::optional<Json>> DisposalGuardedSyncQueue::latestSnapshot(std::string userId) {
    return _untilCancelled(inner_.latestSnapshot(std::move(userId)), token_);
}

QCoro::Task<std::int64_t> DisposalGuardedSyncQueue::nextClientSeq(std::string userId, std::string deviceId) {
    return _untilCancelled(inner_.nextClientSeq(std::move(userId), std::move(deviceId)), token_);
}

QCoro::Task<> DisposalGuardedSyncQueue::markSynced(std::vector<std::string> operationIds,
                                                   std::string userId) {
    return _untilCancelled(inner_.markSynced(std::move(operationIds), std::move(userId)), token_);
}

QCoro::Task<std::int64_t> DisposalGuardedSyncQueue::lastPulledRevision(std::string userId) {
    return _untilCancelled(inner_.lastPulledRevision(std::move(userId)), token_);
}

QCoro::Task<std::int64_t> DisposalGuardedCloudFacts::savePayload(std::string deviceId, Json document,
                                                                 std::string userId, bool forceTakeover) {
    // Suppose the cloud document is at version 7 and the wait is cancelled during the upload: the
    // write can still bring it to 8, but the caller never gets that 8. The version it holds may be
    // stale afterwards.
    return _untilCancelled(
        inner_.savePayload(std::move(deviceId), std::move(document), std::move(userId), forceTakeover),
        token_);
}

QCoro::Task<> DisposalGuardedCloudFacts::saveFundPreferencePatches(Json patches, std::string userId) {
    return _untilCancelled(inner_.saveFundPreferencePatches(std::move(patches), std::move(userId)), token_);
}

QCoro::Task<AppUserConfigPayload> DisposalGuardedCloudFacts::fetchCurrentPayload(std::string userId) {
    return _untilCancelled(inner_.fetchCurrentPayload(std::move(userId)), token_);
}

QCoro::Task<std::int64_t>
DisposalGuardedCloudFacts::fetchLatestNotificationPreferenceEventId(std::string userId) {
    // As 0 stands for no event, cancellation must not look like 0; it comes as an exception
    // instead.
    return _untilCancelled(inner_.fetchLatestNotificationPreferenceEventId(std::move(userId)), token_);
}
} // namespace varnelo
