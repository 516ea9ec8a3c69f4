/*
 * Brings a user's stored data on screen at start-up and whenever the session changes, or publishes
 * an empty state when nobody is signed in. Callers of initialize share one running load, which
 * reads the payload and ledger, marks stale parts, decodes, restores trend snapshots, publishes,
 * and then starts the background work. Other code can run during the waits, so disposed_, the
 * active user and published_ are tested again after them. If this user's published state changed
 * meanwhile, the load rebuilds on it instead of overwriting it. A load that throws ends in a
 * recovery that publishes what is shown or what had been read.
 */
#include "app/state/varnelo_controller.h"

#include "app/services/controller_ports.h"
#include "app/services/fund_refresh_ledger_coordinator.h"
#include "core/async/detach.h"
#include "core/json/json.h"
#include "core/log/log.h"
#include "data/services/refresh/fund_refresh_ledger.h"

#include <utility>

namespace varnelo {
namespace {

constexpr const char* kSignedOutMessage = "未登录状态下不保留本地数据";
constexpr const char* kRecoveryMessage = "本地缓存读取异常，已保留启动快照并继续补全";
// A load rebuilds on the newest state after an edit arrived during one of its waits; edits are made by
// hand, so a few rounds always suffice. Past them the published state is kept as it is.
constexpr int kMaxLoadRounds = 8;

// Copies the funds by value, so the list stays valid for detached work after the state is
// replaced. The fundsByCode pointer must not be null.
std::vector<FundSummary> _allFunds(const VarneloDataState& state) {
    std::vector<FundSummary> funds;
    funds.reserve(state.fundsByCode->size());
    for (const auto& [code, fund] : *state.fundsByCode) {
        funds.push_back(fund);
    }
    return funds;
}

// Stops at the first positive share. Holdings that are all at zero, or an empty map, give false.
bool _holdsShares(const VarneloDataState& state) {
    for (const auto& [key, holding] : *state.holdings) {
        if (holding.share() > 0) {
            return true;
        }
    }
    return false;
}

} // namespace

QCoro::Task<> VarneloController::initialize() {
    if (disposed_) {
        co_return;
    }
    if (initializeFuture_) {
        // The shared result is copied before the wait, because the end of the load resets
        // initializeFuture_ while this caller is still suspended on it.
        const SharedResult<> running = *initializeFuture_;
        co_await running.wait();
    } else {
        const SharedResult<> load;
        // Stored before the load starts running, so that a call arriving during its first steps
        // joins it instead of starting a second one.
        initializeFuture_ = load;
        completeFrom<void>(_initializeInternal(), load, [this, load] {
            // The slot is emptied only if it still holds this load, so a newer load placed there
            // would stay registered.
            if (initializeFuture_ && *initializeFuture_ == load) {
                initializeFuture_.reset();
            }
        });
        co_await load.wait();
    }
    // For example, user A's load ends after B has signed in: loadedUserId_ is not B, so the
    // recursive call loads B, and the caller returns only after that.
    if (!disposed_ && loadedUserId_ != _activeUserId()) {
        // The session changed during the load: catch up with the newest user at once.
        auto again = initialize();
        co_await std::move(again);
    }
    const std::optional<std::string> user = _activeUserId();
    if (disposed_ || !user || loadedUserId_ != user) {
        co_return;
    }
    const auto buffered = bufferedPreferenceEvents_.find(*user);
    if (buffered == bufferedPreferenceEvents_.end()) {
        co_return;
    }
    // The events are moved out and the entry erased before the first wait, so the iterator is not
    // used after other code may have changed the map, and none is replayed twice.
    std::vector<Json> events = std::move(buffered->second);
    bufferedPreferenceEvents_.erase(buffered);
    for (Json& event : events) {
        auto applying = applyRemoteNotificationPreferenceEvent(std::move(event));
        co_await std::move(applying);
    }
}

QCoro::Task<> VarneloController::_initializeInternal() {
    if (disposed_) {
        co_return;
    }
    // Taken before the load can call _setLoadedUser. The recovery needs to know whose data was
    // loaded before this attempt.
    const std::optional<std::string> previousUser = loadedUserId_;
    initialHydrationScheduled_ = false;
    hasHoldings_ = false;

    const std::optional<std::string> user = _activeUserId();
    if (!user) {
        auto resolving = _currentRefreshWindow();
        const MarketRefreshWindow window = co_await std::move(resolving);
        // A sign-in during the wait cancels the signed-out state; the check at the end of
        // initialize then loads that user.
        if (!disposed_ && !_activeUserId()) {
            loadedUserId_.reset();
            hydratedUserId_.reset();
            const auto state = codec_.decode(Json::object(), {.lastSyncMessage = kSignedOutMessage})
                                   ->copyWith({.refreshWindow = window});
            _publishForUser(state, std::nullopt);
        }
        co_return;
    }

    // Lives outside the try block, so that whatever was read before an exception is still there
    // for the recovery.
    LoadProgress progress;
    std::exception_ptr failure;
    try {
        auto loading = _loadSignedInUser(*user, progress);
        co_await std::move(loading);
    } catch (...) {
        // The exception is only kept here, because a coroutine cannot co_await inside a catch
        // handler and the recovery has to wait.
        failure = std::current_exception();
    }
    if (!failure) {
        co_return;
    }
    logFailure(LogName::app, "本地缓存读取失败", failure);
    if (disposed_ || _activeUserId() != user) {
        co_return;
    }
    auto recovering = _recoverFromLoadFailure(*user, previousUser, std::move(progress));
    co_await std::move(recovering);
}

// Compares pointers, not contents: a newly published object counts as a change even if its data
// are equal. A null state or one of another user does not count, so callers may dereference
// published_ after true.
bool VarneloController::_publishedMovedOn(const std::shared_ptr<const VarneloDataState>& seen,
                                          const std::string& userId) const {
    return published_ != seen && published_ != nullptr && publishedUserId_ == userId;
}

QCoro::Task<> VarneloController::_loadSignedInUser(std::string userId, LoadProgress& progress) {
    // A state of this user published during any wait below (an edit, a status text) is never
    // overwritten: the load then starts over from that state instead of the stored payload.
    std::shared_ptr<const VarneloDataState> seen = published_;

    // Bootstrap's start-up state, still shown, is this user's stored payload already read and
    // decoded: the load starts from it rather than reading and decoding a second copy. Its
    // collections are kept when the markers below change nothing.
    std::shared_ptr<const VarneloDataState> startup = std::exchange(startupState_, {}).lock();
    if (startup != published_ || publishedUserId_ != userId) {
        startup.reset();
    }
    if (startup) {
        progress.storedPayload = startup->rawPayload->is_object() && !startup->rawPayload->empty();
    } else {
        auto loadingPayload = localCache_.loadPayload(userId);
        progress.payload = co_await std::move(loadingPayload);
        progress.storedPayload = progress.payload->is_object() && !progress.payload->empty();
    }
    // The payload a round starts from when it rebuilds on a published state (else the stored one,
    // which stays intact for the recovery).
    std::optional<Json> rebasedPayload;
    auto loadingLedger = localCache_.loadFundRefreshLedger(userId);
    FundRefreshLedger ledger = co_await std::move(loadingLedger);

    // The sync records of the state being built: the stored ones, or those of the state rebuilt on.
    PayloadDecodeOptions records;
    std::optional<SyncMeta> syncMeta;
    bool overlay = false;
    std::optional<std::string> overlayMessage;
    bool ledgerReplaced = false;

    for (int round = 1;; ++round) {
        // The last branch is reached only when progress.payload was read: with a start-up state
        // the second branch applies, and rebaseOnPublished drops that state while filling
        // rebasedPayload.
        Json input = rebasedPayload ? std::move(*rebasedPayload)
                     : startup      ? *startup->rawPayload
                                    : *progress.payload;
        rebasedPayload.reset();
        auto markingRelease =
            localCache_.markReleaseRefreshIfNeeded(std::move(input), releaseIdentity_, userId);
        MarkedPayload release = co_await std::move(markingRelease);
        const Instant now = clock_.now();
        auto markingDay = localCache_.clearStaleValuationIfNeeded(std::move(release.payload), now, userId);
        MarkedPayload day = co_await std::move(markingDay);
        // Read in the first round only. In later rounds, records holds the values of the published
        // state being rebuilt on, and a second read would replace them with the stored ones.
        if (!syncMeta) {
            auto loadingMeta = localCache_.loadSyncMeta(userId);
            syncMeta = co_await std::move(loadingMeta);
            progress.syncMeta = syncMeta;
            records = {syncMeta->lastRefreshAt, syncMeta->lastSyncAt, syncMeta->lastSyncMessage};
        }
        if (disposed_ || _activeUserId() != userId) {
            co_return;
        }
        // The ledger is moved from here, so a second round must not pass it again; that would also
        // discard what prepareRefreshLedger did in the round before.
        if (!ledgerReplaced) {
            ledgerCoordinator().replace(std::move(ledger));
            ledgerReplaced = true;
            _setLoadedUser(userId);
        }

        auto resolving = _currentRefreshWindow();
        const MarketRefreshWindow window = co_await std::move(resolving);
        if (!_userHolds(userId)) {
            co_return;
        }
        const bool keepsStartup = startup && !release.changed && !day.changed;
        // Must be worked out before the payload is moved into the decoder below.
        const bool meaningfulPayload = hasMeaningfulBusinessPayload(day.payload);
        // The marked copy becomes the state's payload, or goes at once when the start-up state is
        // kept: the round may wait long below, and a thousand funds' payload is megabytes.
        const std::shared_ptr<const VarneloDataState> decoded =
            keepsStartup ? startup : codec_.decode(std::move(day.payload), records);
        day.payload = Json();
        // The overlay is off in the first round. After a rebase it repeats what the published
        // state showed, so a running sync keeps its overlay when this state is published.
        std::shared_ptr<const VarneloDataState> state = decoded->copyWith({
            .isSyncingFromCloud = overlay,
            .syncOverlayMessage = overlayMessage,
            .refreshWindow = window,
        });
        hasHoldings_ = _holdsShares(*state);

        auto preparing = prepareRefreshLedger(state, userId);
        co_await std::move(preparing);
        if (disposed_ || _activeUserId() != userId) {
            co_return;
        }
        auto restoringTrends = _withStoredTrendSnapshots(state, "本地连涨连跌快照恢复失败，继续后台补全");
        state = co_await std::move(restoringTrends);
        if (disposed_) {
            co_return;
        }

        // Makes the published state the base of the next round. If an edit publishes P1 while the
        // load builds from stored P0, seen becomes P1, the input is P1 encoded, and its sync times
        // and overlay come along. Only a further state P2 would then count as moved on.
        const auto rebaseOnPublished = [&] {
            startup.reset();
            seen = published_;
            rebasedPayload = encodeStateWithFundSnapshots(*published_);
            records = {published_->lastRefreshAt, published_->lastSyncAt, published_->lastSyncMessage};
            overlay = published_->isSyncingFromCloud;
            overlayMessage = published_->syncOverlayMessage;
        };
        if (_publishedMovedOn(seen, userId)) {
            // Rounds 1 to 7 rebuild here. In round 8 the built state is dropped, and the
            // background work starts from the published one instead.
            if (round < kMaxLoadRounds) {
                rebaseOnPublished();
                continue;
            }
            if (_userHolds(userId)) {
                _startAfterLoad(published_, userId);
                scheduleInitialRemoteHydration(syncMeta, userId, false);
            }
            co_return;
        }
        if (release.changed || day.changed) {
            // Saved without publishing, because an edit may arrive during the write. The markers
            // follow only after the payload is saved: if that save throws, they stay unwritten and
            // the next start marks the payload again.
            auto persisting =
                persistLocalState(state, userId, {.publishState = false, .loadedForUser = true});
            co_await std::move(persisting);
            if (_publishedMovedOn(seen, userId)) {
                // Written before the edit's own save, which the writer keeps in order.
                rebaseOnPublished();
                continue;
            }
            try {
                if (release.changed) {
                    auto saving = localCache_.saveReleaseRefreshIdentity(releaseIdentity_, userId);
                    co_await std::move(saving);
                }
                if (day.changed) {
                    auto saving = localCache_.saveValuationDayMarker(now, userId);
                    co_await std::move(saving);
                }
            } catch (...) {
                // The markers are written again by the next start.
            }
        } else {
            localPersistence_.seedPersistedState(userId, state);
        }
        if (_publishedMovedOn(seen, userId)) {
            rebaseOnPublished();
            continue;
        }
        if (disposed_ || !_userHolds(userId)) {
            co_return;
        }
        // An empty stored payload never counts as hydrated, whatever the stored record says.
        if (progress.storedPayload && _storedDataHydrated(userId)) {
            hydratedUserId_ = userId;
        }
        _publishForUser(state, userId);
        _startAfterLoad(state, userId);
        scheduleInitialRemoteHydration(syncMeta, userId, !meaningfulPayload);
        co_return;
    }
}

QCoro::Task<std::shared_ptr<const VarneloDataState>>
VarneloController::_withStoredTrendSnapshots(std::shared_ptr<const VarneloDataState> state,
                                             std::string failureText) {
    // Trend snapshots are an extra: if restoring them throws, the failure is logged and the state
    // goes on unchanged.
    try {
        auto hydrating = hydrateConsecutiveTrendSnapshots(state);
        co_return co_await std::move(hydrating);
    } catch (...) {
        debugPrintFailure(failureText, std::current_exception());
    }
    co_return state;
}

// Starts the work that follows a load, without waiting for it. The sync queue is flushed even when
// no fund is tracked; the public snapshots and the refresh need at least one tracked code.
void VarneloController::_startAfterLoad(const std::shared_ptr<const VarneloDataState>& state,
                                        const std::string& userId) {
    std::vector<FundSummary> funds = _allFunds(*state);
    detach(prefetchLocalConsecutiveTrends(funds), "本地连涨连跌快照补全失败");
    prefetchConsecutiveTrendsForFunds(funds);
    scheduleAutomaticValuationSourceSelection();
    detach(flushPendingSyncOperations(), "同步队列补传失败");
    if (!fundScopes_.trackedFundCodes(*state).empty()) {
        detach(hydratePublicSnapshotsThenRefresh(userId), "公开刷新快照加载失败");
    }
}

QCoro::Task<> VarneloController::_recoverFromLoadFailure(std::string userId,
                                                         std::optional<std::string> previousUser,
                                                         LoadProgress progress) {
    auto resolving = _currentRefreshWindow();
    const MarketRefreshWindow window = co_await std::move(resolving);
    if (disposed_ || _activeUserId() != userId) {
        co_return;
    }
    // The start-up state the constructor published stays; otherwise what had been read.
    const bool keepPublished = previousUser == userId && published_ != nullptr;
    const std::shared_ptr<const VarneloDataState> basis =
        keepPublished
            ? published_
            : codec_.decode(
                  progress.payload.value_or(Json::object()),
                  {.lastRefreshAt = progress.syncMeta ? progress.syncMeta->lastRefreshAt : std::nullopt,
                   .lastSyncAt = progress.syncMeta ? progress.syncMeta->lastSyncAt : std::nullopt});
    const bool hydrated =
        keepPublished ? hydratedUserId_ == userId : progress.storedPayload && _storedDataHydrated(userId);
    _setLoadedUser(userId);
    std::shared_ptr<const VarneloDataState> state =
        basis->copyWith({.lastSyncMessage = kRecoveryMessage, .refreshWindow = window});
    if (disposed_) {
        co_return;
    }
    auto restoringTrends = _withStoredTrendSnapshots(state, "异常恢复时读取连涨连跌快照失败");
    state = co_await std::move(restoringTrends);
    if (!_userHolds(userId)) {
        co_return;
    }
    // basis is the state the recovery started from. Publishing a copy of it now would undo an edit
    // made while the trends were restored.
    if (keepPublished && _publishedMovedOn(basis, userId)) {
        // Something was published meanwhile: the recovery text goes onto it.
        state = published_->copyWith({.lastSyncMessage = kRecoveryMessage, .refreshWindow = window});
    }
    if (hydrated) {
        hydratedUserId_ = userId;
    }
    _publishForUser(state, userId);
    std::vector<FundSummary> funds = _allFunds(*state);
    detach(prefetchLocalConsecutiveTrends(funds), "本地连涨连跌快照补全失败");
    prefetchConsecutiveTrendsForFunds(funds);
    // Unlike _startAfterLoad, this goes straight to a scheduled refresh and does not flush the
    // sync queue.
    if (!fundScopes_.trackedFundCodes(*state).empty()) {
        runScheduledRefreshDetached("本地缓存异常恢复", ScheduledRefreshTrigger::coldStart);
    }
    scheduleInitialRemoteHydration(progress.syncMeta, userId, false);
}

} // namespace varnelo
