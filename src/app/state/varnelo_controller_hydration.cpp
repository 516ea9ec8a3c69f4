#include "app/state/varnelo_controller.h"

#include "app/services/business_sync_payload_service.h"
#include "app/services/controller_ports.h"
#include "core/async/capture.h"
#include "core/async/detach.h"
#include "core/async/later_turn.h"
#include "core/async/run_on_pool.h"
#include "core/errors/app_exception.h"
#include "core/json/json.h"
#include "core/json/json_text.h"
#include "core/log/log.h"
#include "core/platform/heap_release.h"
#include "data/services/portfolio/business_fund_code_resolver.h"
#include "data/services/sync/sync_operation_store.h"
#include "data/services/sync/user_config_sync_service.h"

#include <array>
#include <chrono>

namespace varnelo {
namespace {

constexpr const char* kPendingEditsMessage = "本地有未上传修改，已暂停云端自动覆盖";
constexpr const char* kFirstLoadFailedMessage = "云端数据获取失败，已保留本地数据，稍后自动重试";
constexpr const char* kReconcileFailedMessage = "云端数据核对失败，已保留本地数据";
constexpr const char* kUnusableMessage = "云端业务数据响应不完整，已保留本地数据";

constexpr std::array<const char*, 9> kCoreModules = {"funds",    "watchCodes",      "groups",
                                                     "holdings", "clearedHoldings", "transactions",
                                                     "dcaPlans", "dcaExecutions",   "fundTags"};

constexpr int kMaxAtomicWriteAttempts = 4;
constexpr int kMaxRollbackTries = 3;
constexpr std::chrono::milliseconds kRollbackPause{25};
constexpr std::chrono::seconds kReconnectReconcileSpacing{5};
// How long a pull of the cloud document may serve a later taker of the same user at start (the
// watch list's silent reconcile and the first cloud load come a second or two apart).
constexpr std::chrono::seconds kSharedPullAge{15};
// A merged cloud document that kept losing the race against other publications is applied again
// this long after, instead of waiting for the next resume or reconnect.
constexpr std::chrono::seconds kRemoteApplyRetryDelay{3};

bool _isCoreModule(std::string_view name) {
    return std::find(kCoreModules.begin(), kCoreModules.end(), name) != kCoreModules.end();
}

} // namespace

// ---- The shared pull.

QCoro::Task<std::shared_ptr<const AppUserConfigPayload>>
VarneloController::_pullCloudDocumentShared(std::string userId, std::int64_t version) {
    const Duration now = clock_.monotonicNow();
    if (sharedCloudPull_ && sharedCloudPull_->userId == userId &&
        sharedCloudPull_->mutationVersion == version && now - sharedCloudPull_->startedAt <= kSharedPullAge &&
        sharedCloudPull_->cloudWrites == userConfigSync_.writesStarted()) {
        if (std::shared_ptr<const AppUserConfigPayload> held = sharedCloudPull_->document.lock()) {
            co_return held;
        }
        if (sharedCloudPull_->flight) {
            const SharedResult<std::shared_ptr<const AppUserConfigPayload>> flight =
                *sharedCloudPull_->flight;
            auto waiting = _untilDisposed(flight.wait());
            co_return co_await std::move(waiting);
        }
    }
    SharedResult<std::shared_ptr<const AppUserConfigPayload>> flight;
    sharedCloudPull_ = SharedCloudPull{.userId = userId,
                                       .mutationVersion = version,
                                       .cloudWrites = userConfigSync_.writesStarted(),
                                       .startedAt = now,
                                       .flight = flight};
    std::shared_ptr<const AppUserConfigPayload> document;
    try {
        auto fetching = userConfigSync_.fetchCurrentPayload(userId);
        document = std::make_shared<const AppUserConfigPayload>(co_await std::move(fetching));
    } catch (...) {
        if (sharedCloudPull_ && sharedCloudPull_->flight == flight) {
            sharedCloudPull_.reset();
        }
        flight.setError(std::current_exception());
        throw;
    }
    if (sharedCloudPull_ && sharedCloudPull_->flight == flight) {
        // Kept only while a taker holds it: a merge done, the next taker pulls again.
        sharedCloudPull_->flight.reset();
        sharedCloudPull_->document = document;
    }
    flight.setValue(document);
    co_return document;
}

// ---- Predicates.

bool VarneloController::hasMeaningfulBusinessPayload(const Json& document) {
    const auto nonEmptyList = [&document](std::string_view key) {
        const Json& value = jsonField(document, key);
        return value.is_array() && !value.empty();
    };
    const auto nonEmptyMap = [&document](std::string_view key) {
        const Json& value = jsonField(document, key);
        return value.is_object() && !value.empty();
    };
    for (const char* key : {"funds", "watchCodes", "groups", "tags", "dcaPlans", "dcaExecutions"}) {
        if (nonEmptyList(key)) {
            return true;
        }
    }
    for (const char* key : {"platformHoldings", "holdings", "transactions", "clearedHoldings"}) {
        if (nonEmptyMap(key)) {
            return true;
        }
    }
    return nonEmptyMap("fundTags") || nonEmptyList("fundTags");
}

bool VarneloController::isExplicitlyClearedBusinessPayload(const Json& document) {
    const Json& state = jsonField(jsonField(document, "customSettings"), "businessSyncState");
    if (!state.is_object()) {
        return false;
    }
    const Json& changedAt = jsonField(state, "changedAt");
    return asString(jsonField(state, "status")) == "cleared" && changedAt.is_string() &&
           !changedAt.get_ref<const std::string&>().empty();
}

bool VarneloController::remoteContainsCoreFacts(const Json& document) {
    return hasMeaningfulBusinessPayload(document) || isExplicitlyClearedBusinessPayload(document);
}

std::vector<std::string> VarneloController::unavailableCoreModules(const AppUserConfigPayload& payload) {
    std::vector<std::string> out;
    for (const std::string& name : payload.unavailableModules) {
        if (_isCoreModule(name)) {
            out.push_back(name);
        }
    }
    return out;
}

bool VarneloController::hasCompleteEmptyRemoteBusinessModules(const Json& document) {
    if (!document.is_object()) {
        return false;
    }
    const auto has = [&document](const char* key) { return document.contains(key); };
    return has("funds") && (has("watchCodes") || has("favorites") || hasLegacyWatchCodesSource(document)) &&
           has("groups") && (has("holdings") || has("platformHoldings")) &&
           (has("tags") || has("fundTags")) && has("clearedHoldings") && has("transactions") &&
           has("dcaPlans") && has("dcaExecutions");
}

bool VarneloController::isUsableRemoteBusinessPayload(const AppUserConfigPayload& payload) {
    if (!unavailableCoreModules(payload).empty()) {
        return false;
    }
    if (remoteContainsCoreFacts(payload.payload)) {
        return true;
    }
    return payload.invalidModules.empty() && payload.unavailableModules.empty() &&
           hasCompleteEmptyRemoteBusinessModules(payload.payload);
}

bool VarneloController::hasRemoteBusinessIntegrityProblems(const AppUserConfigPayload& payload) {
    return !payload.invalidModules.empty() ||
           (!unavailableCoreModules(payload).empty() && remoteContainsCoreFacts(payload.payload));
}

bool VarneloController::jsonEquals(const Json& a, const Json& b) {
    return dumpJson(a) == dumpJson(b);
}

// ---- The per-user hydration record.

void VarneloController::_recordCloudHydration(const std::string& userId) {
    if (!_userHolds(userId)) {
        return;
    }
    hydratedUserId_ = userId;
    try {
        localCache_.saveCloudHydration(userId);
    } catch (...) {
        // Kept in memory for this run; the next start hydrates again before any whole upload.
        debugPrintFailure("云端载入记录保存失败", std::current_exception());
    }
}

bool VarneloController::_storedDataHydrated(const std::string& userId) const {
    try {
        return localCache_.hasCloudHydration(userId);
    } catch (...) {
        debugPrintFailure("云端载入记录读取失败", std::current_exception());
        return false;
    }
}

// ---- The first cloud load.

void VarneloController::scheduleInitialRemoteHydration(std::optional<SyncMeta> syncMeta, std::string userId,
                                                       bool showSyncOverlay) {
    if (disposed_ || initialHydrationScheduled_) {
        return;
    }
    initialHydrationScheduled_ = true;
    detach(
        [](VarneloController* self, CancelToken disposal, std::optional<SyncMeta> meta, std::string user,
           bool overlay) -> QCoro::Task<> {
            co_await laterTurn();
            // The token, not the controller: it may have been destroyed during the turn.
            if (disposal.isCancelled()) {
                co_return;
            }
            auto loading = self->runInitialRemoteHydration(std::move(meta), std::move(user), overlay);
            co_await std::move(loading);
            // Its pull and copies lived until its last step, after its own releases.
            releaseFreedHeapMemoryIfGrown();
        }(this, disposeToken_, std::move(syncMeta), std::move(userId), showSyncOverlay),
        "云端初始化失败");
}

template <typename F>
QCoro::Task<std::invoke_result_t<F&>> VarneloController::_mergeOnPoolOrHere(bool onPool, F merge) {
    if (onPool) {
        auto merging = _untilDisposed(runOnPool(_mergePool(), std::move(merge)));
        co_return co_await std::move(merging);
    }
    co_return merge();
}

std::shared_ptr<const VarneloDataState>
VarneloController::_hydratedCandidate(const BusinessSyncPayloadService& merger, const PayloadCodec& codec,
                                      Json localPayload, const AppUserConfigPayload& remote, bool meaningful,
                                      const VarneloDataState& shown,
                                      const std::optional<SyncMeta>& syncMeta) {
    const bool preserve = meaningful && hasMeaningfulBusinessPayload(localPayload);
    // The merge is built in the local payload itself, not in a copy of it.
    Json merged = meaningful ? merger.applyRemotePayload(std::move(localPayload), remote.payload,
                                                         {.invalidRemoteModules = remote.invalidModules,
                                                          .preserveLocalModules = preserve})
                             : std::move(localPayload);
    const auto fallbackTimes = shown.copyWith({
        .lastSyncAt = shown.lastSyncAt ? shown.lastSyncAt : (syncMeta ? syncMeta->lastSyncAt : std::nullopt),
        .lastRefreshAt =
            shown.lastRefreshAt ? shown.lastRefreshAt : (syncMeta ? syncMeta->lastRefreshAt : std::nullopt),
        .lastSyncMessage = shown.lastSyncMessage ? shown.lastSyncMessage
                                                 : (syncMeta ? syncMeta->lastSyncMessage : std::nullopt),
    });
    return _stateFromMergedPayload(codec, std::move(merged), *fallbackTimes);
}

QCoro::Task<> VarneloController::runInitialRemoteHydration(std::optional<SyncMeta> syncMeta,
                                                           std::string userId, bool showSyncOverlay) {
    const std::int64_t firstVersion = businessMutationVersion_;
    std::exception_ptr failure;
    try {
        auto flushing = flushPendingSyncOperations();
        co_await std::move(flushing);
        if (!_userHolds(userId)) {
            co_return;
        }
        // Read before the first check: an edit committed during any later wait changes it.
        const std::int64_t version = businessMutationVersion_;
        auto checking = _hasPendingLocalSyncFacts(userId);
        if (co_await std::move(checking)) {
            if (_userHolds(userId)) {
                _stopForPendingEdits(userId, "云端读取前本地变更保护");
            }
            co_return;
        }
        if (!_userHolds(userId)) {
            co_return;
        }
        if (businessMutationVersion_ != version) {
            // An edit was committed during the check: it wins; its upload takes the cloud in first.
            co_return;
        }
        if (showSyncOverlay) {
            _setSyncOverlayVisible(true);
        }
        auto fetching = _pullCloudDocumentShared(userId, version);
        const std::shared_ptr<const AppUserConfigPayload> pulled = co_await std::move(fetching);
        const AppUserConfigPayload& remote = *pulled;
        if (!_userHolds(userId)) {
            co_return;
        }
        auto rechecking = _hasPendingLocalSyncFacts(userId);
        const bool pending = co_await std::move(rechecking);
        if (!_userHolds(userId) || !published_) {
            co_return;
        }
        if (pending) {
            _stopForPendingEdits(userId, "云端核对前本地变更保护");
            _hideOverlayAfterFirstLoad(showSyncOverlay, userId);
            co_return;
        }
        if (businessMutationVersion_ != version) {
            // An edit was committed during the fetch: it wins; its upload takes the cloud in first.
            auto restoring = restoreRefreshLedgerForCurrentState(userId);
            co_await std::move(restoring);
            _hideOverlayAfterFirstLoad(showSyncOverlay, userId);
            co_return;
        }
        if (!isUsableRemoteBusinessPayload(remote)) {
            throw AppException(kUnusableMessage);
        }
        const bool meaningful = hasMeaningfulBusinessPayload(remote.payload);
        const auto build = [this, pulled, meaningful, syncMeta,
                            userId](std::shared_ptr<const VarneloDataState> shown)
            -> QCoro::Task<std::shared_ptr<const VarneloDataState>> {
            // The candidate, and the copy of its payload the release mark takes (made where the
            // merge runs: a document of many trades is 60-100 ms to copy).
            struct Merged {
                std::shared_ptr<const VarneloDataState> candidate;
                Json payload;
            };
            const auto merge = [codec = codec_, merger = syncPayloads(), pulled, meaningful, syncMeta,
                                shown] {
                // The encoded local payload is a temporary: it is gone before the mark's wait.
                std::optional<Json> whole;
                Merged merged;
                merged.candidate =
                    _hydratedCandidate(merger, codec,
                                       meaningful ? encodeStateWithFundSnapshots(codec, *shown, nullptr)
                                                  : Json(codec.wholePayload(*shown, whole)),
                                       *pulled, meaningful, *shown, syncMeta);
                merged.payload = *merged.candidate->rawPayload;
                return merged;
            };
            const bool onPool = _mergesOnPool(*shown);
            auto merging = _mergeOnPoolOrHere(onPool, merge);
            Merged merged = co_await std::move(merging);
            auto marking =
                localCache_.markReleaseRefreshIfNeeded(std::move(merged.payload), releaseIdentity_, userId);
            MarkedPayload marked = co_await std::move(marking);
            if (marked.changed) {
                co_return _stateFromMergedPayload(std::move(marked.payload), *merged.candidate);
            }
            if (onPool) {
                // The unchanged copy is freed on a pool thread as well.
                startOnPool(
                    *QThreadPool::globalInstance(),
                    [letGo = std::make_shared<Json>(std::move(marked.payload))]() mutable { letGo.reset(); });
            }
            co_return std::move(merged.candidate);
        };
        auto building = build(published_);
        auto prepared = co_await std::move(building);
        // The merge's copies (the local encode, the merged payload, the mark's copy) are gone: given
        // back now, not only once the write lands, which waits for the start's refresh to end.
        releaseFreedHeapMemory();
        auto writing = _writeMergedRemoteState(std::move(prepared), version, build, userId);
        if (!co_await std::move(writing)) {
            _hideOverlayAfterFirstLoad(showSyncOverlay, userId);
            co_return;
        }
        _recordCloudHydration(userId);
        // The pulled document's and the merge's copies are gone: most of the start's peak.
        releaseFreedHeapMemory();
        try {
            auto saving = localCache_.saveReleaseRefreshIdentity(releaseIdentity_, userId);
            co_await std::move(saving);
        } catch (...) {
        }
        if (!_userHolds(userId)) {
            co_return;
        }
        if (hasRemoteBusinessIntegrityProblems(remote)) {
            auto recording = _recordRemoteSyncFailure(userId, kReconcileFailedMessage, version, published_);
            co_await std::move(recording);
        } else {
            auto clearing = _clearStaleRemoteSyncFailure(userId, version, published_);
            co_await std::move(clearing);
        }
        if (_userHolds(userId) && published_ && !fundScopes_.trackedFundCodes(*published_).empty()) {
            runScheduledRefreshDetached("云端初始化完成", ScheduledRefreshTrigger::cloudHydration);
        }
        _hideOverlayAfterFirstLoad(showSyncOverlay, userId);
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!_userHolds(userId)) {
        co_return;
    }
    debugPrintFailure("云端初始化失败", failure);
    auto recording = _recordRemoteSyncFailure(userId, kFirstLoadFailedMessage, firstVersion);
    co_await std::move(recording);
    if (_userHolds(userId) && published_ && !fundScopes_.trackedFundCodes(*published_).empty()) {
        runScheduledRefreshDetached("云端初始化失败后的本地补全", ScheduledRefreshTrigger::cloudHydration);
    }
    _hideOverlayAfterFirstLoad(showSyncOverlay, userId);
}

void VarneloController::_stopForPendingEdits(const std::string& userId, const std::string& refreshLabel) {
    if (published_) {
        // Shown, not saved: the text is about this moment only.
        _publishForUser(published_->copyWith({.lastSyncMessage = kPendingEditsMessage}), userId);
        if (!fundScopes_.trackedFundCodes(*published_).empty()) {
            runScheduledRefreshDetached(refreshLabel, ScheduledRefreshTrigger::cloudHydration);
        }
    }
}

void VarneloController::_hideOverlayAfterFirstLoad(bool shown, const std::string& userId) {
    if (shown && _userHolds(userId)) {
        _setSyncOverlayVisible(false);
    }
}

// ---- The silent reconcile.

QCoro::Task<> VarneloController::reconcileRemoteBusinessFactsSilently(bool fromRealtimeReconnect) {
    if (disposed_ || !published_) {
        co_return;
    }
    const std::optional<std::string> user = _activeUserId();
    if (!user || loadedUserId_ != user) {
        co_return;
    }
    if (fromRealtimeReconnect) {
        const Duration now = clock_.monotonicNow();
        if (lastReconnectReconcileAt_ && now - *lastReconnectReconcileAt_ < kReconnectReconcileSpacing) {
            co_return;
        }
        lastReconnectReconcileAt_ = now;
    }
    std::function<QCoro::Task<>()> job = [this, userId = *user, fromRealtimeReconnect]() -> QCoro::Task<> {
        auto reconciling = _reconcileJob(userId, fromRealtimeReconnect);
        co_await std::move(reconciling);
        // The pulled document and the merge are freed only as the job ends.
        releaseFreedHeapMemoryIfGrown();
    };
    auto chained = reconcileChain_.run<void>(std::move(job));
    co_await std::move(chained);
}

QCoro::Task<> VarneloController::_reconcileJob(std::string userId, bool freshPull) {
    std::optional<std::int64_t> readVersion;
    std::exception_ptr failure;
    try {
        if (!_userHolds(userId) || !published_) {
            co_return;
        }
        readVersion = businessMutationVersion_;
        auto flushing = flushPendingSyncOperations();
        co_await std::move(flushing);
        if (!_userHolds(userId)) {
            co_return;
        }
        const std::int64_t version = businessMutationVersion_;
        readVersion = version;
        auto checking = _hasPendingLocalSyncFacts(userId);
        if (co_await std::move(checking) || !_userHolds(userId)) {
            co_return;
        }
        // A reconnect's reconcile looks for what changed while the channel was down: its own pull.
        std::shared_ptr<const AppUserConfigPayload> pulled;
        if (freshPull) {
            auto fetching = userConfigSync_.fetchCurrentPayload(userId);
            pulled = std::make_shared<const AppUserConfigPayload>(co_await std::move(fetching));
        } else {
            auto fetching = _pullCloudDocumentShared(userId, version);
            pulled = co_await std::move(fetching);
        }
        const AppUserConfigPayload& remote = *pulled;
        if (!_userHolds(userId)) {
            co_return;
        }
        auto rechecking = _hasPendingLocalSyncFacts(userId);
        if (co_await std::move(rechecking) || !_userHolds(userId) || businessMutationVersion_ != version ||
            !published_) {
            co_return;
        }
        if (!isUsableRemoteBusinessPayload(remote)) {
            throw AppException(kUnusableMessage);
        }
        // The merge of the cloud's document into `shown`, as a job: the state it makes, or with
        // `skipUnchanged` null when it changes nothing. A state keeping its payload's residue is
        // encoded once, for the merge and the comparison.
        const auto mergeInto = [codec = codec_, merger = syncPayloads(),
                                pulled](std::shared_ptr<const VarneloDataState> shown, bool skipUnchanged) {
            return [codec, merger, pulled, shown,
                    skipUnchanged]() -> std::shared_ptr<const VarneloDataState> {
                std::optional<Json> whole;
                const Json& current = codec.wholePayload(*shown, whole);
                Json merged = merger.applyRemotePayload(
                    encodeStateWithFundSnapshots(codec, *shown, whole ? &*whole : nullptr), pulled->payload,
                    {.invalidRemoteModules = pulled->invalidModules, .preserveLocalModules = true});
                if (skipUnchanged && jsonEquals(merged, current)) {
                    return nullptr;
                }
                return _stateFromMergedPayload(codec, std::move(merged), *shown);
            };
        };
        const auto build = [this, mergeInto](std::shared_ptr<const VarneloDataState> shown)
            -> QCoro::Task<std::shared_ptr<const VarneloDataState>> {
            auto merging = _mergeOnPoolOrHere(_mergesOnPool(*shown), mergeInto(shown, false));
            co_return co_await std::move(merging);
        };
        std::shared_ptr<const VarneloDataState> shown = published_;
        // The merged payload is not kept across the write's waits: the prepared state holds it.
        auto merging = _mergeOnPoolOrHere(_mergesOnPool(*shown), mergeInto(shown, true));
        std::shared_ptr<const VarneloDataState> prepared = co_await std::move(merging);
        // An edit committed meanwhile wins, as during the pull: its upload takes the cloud in.
        if (!_userHolds(userId) || businessMutationVersion_ != version || !published_) {
            co_return;
        }
        if (prepared) {
            auto writing = _writeMergedRemoteState(std::move(prepared), version, build, userId);
            if (!co_await std::move(writing)) {
                co_return;
            }
            shown = published_;
        }
        _recordCloudHydration(userId);
        if (hasRemoteBusinessIntegrityProblems(remote)) {
            auto recording = _recordRemoteSyncFailure(userId, kReconcileFailedMessage, version, shown);
            co_await std::move(recording);
        } else {
            auto clearing = _clearStaleRemoteSyncFailure(userId, version, shown);
            co_await std::move(clearing);
        }
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    debugPrintFailure("云端业务核对失败 [user=" + userId + "]", failure);
    if (readVersion) {
        auto recording = _recordRemoteSyncFailure(userId, kReconcileFailedMessage, *readVersion);
        co_await std::move(recording);
    }
}

// ---- Atomic write of a merged cloud document, and its rollback.

QCoro::Task<bool> VarneloController::_writeMergedRemoteState(std::shared_ptr<const VarneloDataState> prepared,
                                                             std::int64_t version, RemoteStateRebuild build,
                                                             std::string userId) {
    auto preparing = prepareRefreshLedger(prepared, userId);
    co_await std::move(preparing);
    // A whole decoded state: the write builds its own from the state published when it starts.
    prepared.reset();
    if (!_userHolds(userId)) {
        co_return false;
    }
    if (businessMutationVersion_ != version) {
        auto restoring = restoreRefreshLedgerForCurrentState(userId);
        co_await std::move(restoring);
        co_return false;
    }
    const std::shared_ptr<const VarneloDataState> base = published_;
    if (!base) {
        co_return false;
    }
    // While a refresh run goes on the write waits for its end (seconds) and builds again from the
    // state published then: a candidate built now would only be held across that wait.
    std::shared_ptr<const VarneloDataState> candidate;
    if (!refreshRunChain_) {
        auto building = build(base);
        candidate = co_await std::move(building);
    }
    auto persisting =
        _persistRemoteStateAtomically(std::move(candidate), version, base, std::move(build), userId);
    co_return co_await std::move(persisting);
}

QCoro::Task<> VarneloController::_withRollbackRetries(std::function<QCoro::Task<>()> attempt) {
    for (int tried = 1;; ++tried) {
        std::exception_ptr failure;
        try {
            auto running = attempt();
            co_await std::move(running);
            co_return;
        } catch (...) {
            failure = std::current_exception();
        }
        if (tried >= kMaxRollbackTries) {
            std::rethrow_exception(failure);
        }
        auto pausing = clock_.sleep(kRollbackPause, disposeToken_);
        co_await std::move(pausing);
    }
}

QCoro::Task<bool> VarneloController::_persistRemoteStateAtomically(
    std::shared_ptr<const VarneloDataState> candidate, std::int64_t expectedVersion,
    std::shared_ptr<const VarneloDataState> baseState, RemoteStateRebuild rebuild, std::string userId) {
    for (int attempt = 1; attempt <= kMaxAtomicWriteAttempts; ++attempt) {
        // A refresh run publishes its progress every 16 ms, sooner than a large payload is written:
        // the attempt waits for the runs to end, or every attempt would lose against their progress
        // and the cloud data would never land while refreshes go on. The candidate is not held across
        // that wait: the state published when it ends is built again, as after any publication.
        // What the merge freed is given back while the runs end.
        if (refreshRunChain_) {
            candidate.reset();
            releaseFreedHeapMemory();
        }
        auto refreshing = _refreshRunsEnded();
        co_await std::move(refreshing);
        auto draining = localPersistence_.drainFuture();
        co_await std::move(draining);
        if (!_userHolds(userId)) {
            co_return false;
        }
        if (businessMutationVersion_ != expectedVersion) {
            auto restoring = restoreRefreshLedgerForCurrentState(userId);
            co_await std::move(restoring);
            co_return false;
        }
        const std::shared_ptr<const VarneloDataState> shown = published_;
        if (!shown) {
            co_return false;
        }
        std::shared_ptr<const VarneloDataState> built;
        if (attempt == 1 && shown == baseState && candidate) {
            built = std::move(candidate);
        } else {
            auto rebuilding = rebuild(shown);
            built = co_await std::move(rebuilding);
        }
        candidate.reset();
        if (!published_ || !_userHolds(userId)) {
            co_return false;
        }
        if (published_ != shown) {
            continue;
        }
        // One encode, shared by the published state and the save: the merged payload it was decoded
        // from goes with `built`, and the save encodes no second copy of its own.
        const SharedValue<Json> encoded(codec_.encode(*built));
        const std::shared_ptr<const VarneloDataState> next =
            built->copyWith({.rawPayload = _keptPayload(encoded, *built)});
        built.reset();
        std::exception_ptr writeFailure;
        try {
            auto persisting = persistLocalState(
                next, userId,
                {.publishState = false, .recordAsPersistedBaseline = false, .encodedPayload = encoded});
            co_await std::move(persisting);
        } catch (...) {
            writeFailure = std::current_exception();
        }
        if (writeFailure) {
            if (!_userHolds(userId)) {
                co_return false;
            }
            auto rollingBack = _rollbackRejectedRemotePayload(shown, userId);
            co_await std::move(rollingBack);
            try {
                auto restoring = restoreRefreshLedgerForCurrentState(userId);
                co_await std::move(restoring);
            } catch (...) {
            }
            std::rethrow_exception(writeFailure);
        }
        if (disposed_ || !_userHolds(userId)) {
            co_return false;
        }
        if (businessMutationVersion_ != expectedVersion) {
            auto rollingBack = _rollbackRejectedRemotePayload(published_ ? published_ : shown, userId);
            co_await std::move(rollingBack);
            auto restoring = restoreRefreshLedgerForCurrentState(userId);
            co_await std::move(restoring);
            co_return false;
        }
        if (!published_ || published_ == shown) {
            localPersistence_.seedPersistedState(userId, next);
            _publishForUser(next, userId);
            co_return true;
        }
    }
    // Every attempt lost against another publication: the disk gets the shown state back, and
    // the cloud document is applied again shortly instead of waiting for the next reconcile.
    logWarning(LogName::app, "云端数据写入本地连续 " + std::to_string(kMaxAtomicWriteAttempts) +
                                 " 次被新的状态覆盖，稍后重试");
    if (published_ && _userHolds(userId)) {
        auto rollingBack = _rollbackRejectedRemotePayload(published_, userId);
        co_await std::move(rollingBack);
    }
    auto restoring = restoreRefreshLedgerForCurrentState(userId);
    co_await std::move(restoring);
    _scheduleRemoteApplyRetry(userId);
    co_return false;
}

QCoro::Task<> VarneloController::_refreshRunsEnded() {
    while (refreshRunChain_ && !disposed_) {
        const SharedResult<> running = *refreshRunChain_;
        // A failed run has ended too; its failure is its caller's.
        auto waiting = capture<void>(running.wait());
        co_await std::move(waiting);
    }
}

bool VarneloController::_backgroundRunsQuiet() const {
    return !disposed_ && !scheduledRefreshFuture_ && !refreshRunChain_ && !sourceSelectionFuture_ &&
           !trendDrain_;
}

void VarneloController::_releaseHeapAfterRun() {
    if (!disposed_) {
        detach(_releaseHeapAfterSaves(), "释放空闲内存失败");
    }
}

QCoro::Task<> VarneloController::_releaseHeapAfterSaves() {
    // A refresh's replies, rows and states are freed by now, but glibc keeps them in its arenas
    // (15 s into a 500-fund start, 86 MB free in the main one). The trim waits for the run's
    // handed-off save, whose last turns run on the UI thread: their allocations would wait for the
    // arena being trimmed or fault its pages in again. Only the growth check runs when a periodic
    // tick found nothing to do.
    auto draining = _untilDisposed(localPersistence_.drainFuture());
    co_await std::move(draining);
    if (_backgroundRunsQuiet()) {
        releaseFreedHeapMemoryIfGrown();
    } else if (!disposed_) {
        // Another run can outlast this one by a second (the start's refresh) while what this one
        // freed sits in the arenas: given back now, not only once all have ended.
        releaseFreedHeapMemoryIfShrunk();
    }
}

void VarneloController::_scheduleRemoteApplyRetry(const std::string& userId) {
    if (remoteApplyRetryTimer_) {
        remoteApplyRetryTimer_->cancel();
    }
    remoteApplyRetryTimer_ = clock_.schedule(kRemoteApplyRetryDelay, [this, userId] {
        remoteApplyRetryTimer_.reset();
        if (_userHolds(userId)) {
            detach(reconcileRemoteBusinessFactsSilently(), "云端数据补写失败");
        }
    });
}

QCoro::Task<>
VarneloController::_rollbackRejectedRemotePayload(std::shared_ptr<const VarneloDataState> fallback,
                                                  std::string userId) {
    auto rollingBack = _withRollbackRetries([this, fallback, userId]() -> QCoro::Task<> {
        auto draining = localPersistence_.drainFuture();
        co_await std::move(draining);
        if (_userHolds(userId)) {
            auto persisting =
                persistLocalState(published_ ? published_ : fallback, userId, {.publishState = false});
            co_await std::move(persisting);
        }
    });
    co_await std::move(rollingBack);
}

} // namespace varnelo
