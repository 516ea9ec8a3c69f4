/*
 * Carries out the two manual syncs: a push that puts the local data over the cloud's, and a pull
 * that puts the cloud's over the local ones. Both run through _runManualSyncExclusive, which lets
 * one sync run at a time, halts refresh work, shows the overlay and restarts refreshing
 * afterwards, also after a failure. The push runs inside the sync queue's chain as well. The pull
 * compares businessMutationVersion_ with its value at the start to notice local edits, verifies
 * the merged data before writing and after reading them back, and rolls back on a mismatch.
 */
#include "app/state/varnelo_controller.h"

#include "app/services/business_sync_payload_service.h"
#include "app/services/controller_ports.h"
#include "core/errors/app_exception.h"
#include "core/json/json.h"
#include "core/json/json_text.h"
#include "core/text/unicode_text.h"
#include "data/services/sync/business_facts_comparison.h"
#include "data/services/sync/sync_operation_store.h"
#include "data/services/sync/user_config_sync_service.h"

#include <algorithm>
#include <set>

namespace varnelo {
namespace {

constexpr const char* kSignInToSyncMessage = "请先登录后再同步";
constexpr const char* kOverlayMessage = "请稍候，正在同步您的数据";
constexpr const char* kPushedMessage = "本地已覆盖云端";
// Only fund notes and reminders went up: the cloud's business data were not replaced.
constexpr const char* kPreferencesPushedMessage =
    "本地没有核心业务数据，仅同步了基金备注和提醒，云端业务数据未覆盖";
constexpr const char* kNothingPushedMessage = "本地没有核心业务数据，也没有基金备注或提醒，云端未改动";
constexpr const char* kPulledMessage = "云端已覆盖本地";
constexpr const char* kUnrestoredIntentMessage = "本地仍有未恢复的同步意图，本次远端覆盖已取消";
constexpr const char* kQueueChangedMessage = "同步期间本地同步队列发生变化，本次远端覆盖已取消";
constexpr const char* kHoldingsDamagedMessage = "云端持仓模块损坏，本次覆盖已取消";
constexpr const char* kNothingSafeMessage = "云端暂无可安全覆盖的业务数据";
constexpr const char* kHoldingsMismatchPrefix = "云端持仓覆盖校验失败：";
constexpr const char* kBusinessMismatchPrefix = "云端业务覆盖校验失败：";
// A pull overtaken by a local edit or a change of account: nothing was replaced.
constexpr const char* kPullOvertakenMessage = "同步未执行，本地或账号状态已发生变化，请重试";

// Sorting makes the message independent of the order in which modules were found: holdings and
// groups give "groups、holdings". An empty list gives an empty string.
std::string _sortedJoined(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    std::string out;
    for (const std::string& name : names) {
        if (!out.empty()) {
            out += "、";
        }
        out += name;
    }
    return out;
}

// As a set, two reads of the queue compare equal whatever their order.
std::set<std::string> _operationIds(const std::vector<SyncOperationRecord>& operations) {
    std::set<std::string> ids;
    for (const SyncOperationRecord& operation : operations) {
        ids.insert(operation.operationId);
    }
    return ids;
}

// The first mismatch between what was merged and what a state encodes, with its prefix.
std::optional<std::string> _verificationFailure(const Json& expected, const Json& actual,
                                                const OrderedStringSet& invalidModules) {
    // Holdings are compared first, so if both checks would fail, the message names the holdings.
    if (auto mismatch = platformHoldingFactsMismatch(expected, actual, invalidModules)) {
        return kHoldingsMismatchPrefix + *mismatch;
    }
    if (auto mismatch = businessPayloadFactsMismatch(expected, actual, invalidModules)) {
        return kBusinessMismatchPrefix + *mismatch;
    }
    return std::nullopt;
}

} // namespace

bool VarneloController::hasMeaningfulBusinessData() const {
    if (!published_) {
        return false;
    }
    std::optional<Json> whole;
    return hasMeaningfulBusinessPayload(codec_.wholePayload(*published_, whole));
}

// Returns false when there is nothing to push from and throws when nobody is signed in.
// confirmedClear permits an upload without core data to replace the cloud's business data.
QCoro::Task<bool> VarneloController::pushLocalToRemote(bool confirmedClear) {
    if (disposed_ || !published_) {
        co_return false;
    }
    const std::optional<std::string> user = _activeUserId();
    if (!user) {
        throw AppException(kSignInToSyncMessage);
    }
    auto running = _runManualSyncExclusive(
        [this, confirmedClear](std::string userId) {
            return _pushLocalToRemote(std::move(userId), confirmedClear);
        },
        ScheduledRefreshTrigger::resume, *user);
    co_return co_await std::move(running);
}

QCoro::Task<bool> VarneloController::pullRemoteToLocal() {
    if (disposed_ || !published_) {
        co_return false;
    }
    const std::optional<std::string> user = _activeUserId();
    if (!user) {
        throw AppException(kSignInToSyncMessage);
    }
    // The pull merges into the published state, so it must not start before this user's own data
    // are loaded. The push has its own check in _pushJob.
    if (loadedUserId_ != user) {
        co_return false;
    }
    auto running =
        _runManualSyncExclusive([this](std::string userId) { return _pullRemoteToLocal(std::move(userId)); },
                                ScheduledRefreshTrigger::cloudHydration, *user);
    co_return co_await std::move(running);
}

// Runs one sync for the user who was active at the call. The action's exception is held back until
// the overlay and the refreshes are dealt with, then thrown on to the caller.
QCoro::Task<bool>
VarneloController::_runManualSyncExclusive(std::function<QCoro::Task<bool>(std::string)> action,
                                           ScheduledRefreshTrigger trigger, std::string userId) {
    std::function<QCoro::Task<bool>()> job = [this, action = std::move(action), trigger,
                                              userId]() -> QCoro::Task<bool> {
        // The job may have waited in the chain behind another sync, and the account can have
        // changed by then.
        if (!_userHolds(userId)) {
            co_return false;
        }
        manualSyncRunning_ = true;
        refreshGeneration_.bump();
        cancelRefreshFetches();
        cancelAutomaticSourceRequests();
        resetConsecutiveTrendQueue();
        // A refresh already queued is handed on as deferred instead of being lost. What is
        // deferred by the end of the sync is taken up below.
        if (const auto queued = std::exchange(queuedRefreshTrigger_, std::nullopt)) {
            _deferRefreshForManualSync(*queued);
        }
        // Cleared here, so that a true value after the action stands for a selection asked for
        // during the sync.
        sourceSelectionPending_ = false;
        _setSyncOverlayVisible(true);

        bool result = false;
        std::exception_ptr failure;
        try {
            auto acting = action(userId);
            result = co_await std::move(acting);
        } catch (...) {
            failure = std::current_exception();
        }
        // Cleared before the refreshes below are started, so that they are not held back as if the
        // sync were still running.
        manualSyncRunning_ = false;
        // After disposal neither the state nor the refreshes are touched, but the waiting caller
        // still gets the result or the exception.
        if (disposed_) {
            if (failure) {
                std::rethrow_exception(failure);
            }
            co_return result;
        }
        const bool succeeded = result && !failure;
        // If the account changed, the state on screen is not this sync's to alter.
        if (_activeUserId() == userId && loadedUserId_ == userId) {
            _setSyncOverlayVisible(false);
        }
        const std::optional<ScheduledRefreshTrigger> deferred =
            std::exchange(deferredRefreshTrigger_, std::nullopt);
        if (_userHolds(userId)) {
            // With tracked funds a refresh follows in either case, as the sync cancelled the
            // running fetches. After success, the deferred trigger competes with the sync's own
            // and the higher priority wins; after failure the deferred one is used alone, or
            // resume if there is none.
            if (published_ && !fundScopes_.trackedFundCodes(*published_).empty()) {
                if (succeeded) {
                    runScheduledRefreshDetached("手动同步完成",
                                                higherPriorityRefreshTrigger(deferred, trigger));
                } else {
                    runScheduledRefreshDetached("手动同步失败恢复",
                                                deferred.value_or(ScheduledRefreshTrigger::resume));
                }
            }
            if (sourceSelectionPending_) {
                scheduleAutomaticValuationSourceSelection();
            }
            // Trend codes queued during the sync waited for it; without a refresh to follow,
            // nothing else would start them.
            startConsecutiveTrendDrain();
        } else {
            sourceSelectionPending_ = false;
        }
        if (failure) {
            std::rethrow_exception(failure);
        }
        co_return result;
    };
    auto chained = manualSyncChain_.run<bool>(std::move(job));
    co_return co_await std::move(chained);
}

// Changes the published state only and saves nothing. Hiding needs the separate clear flag, since
// a field left out of copyWith keeps its old value.
void VarneloController::_setSyncOverlayVisible(bool visible) {
    if (disposed_ || !published_) {
        return;
    }
    _publish(visible
                 ? published_->copyWith({.isSyncingFromCloud = true, .syncOverlayMessage = kOverlayMessage})
                 : published_->copyWith({.isSyncingFromCloud = false, .clearSyncOverlayMessage = true}));
}

// ---- Push.

QCoro::Task<bool> VarneloController::_pushLocalToRemote(std::string userId, bool confirmedClear) {
    // Running as a job of syncQueueChain_ keeps the upload from overlapping other work sent
    // through that chain. This chain is entered from inside the manual sync chain, so code holding
    // it must not wait for a manual sync.
    std::function<QCoro::Task<bool>()> job = [this, userId, confirmedClear]() -> QCoro::Task<bool> {
        auto pushing = _pushJob(userId, confirmedClear);
        co_return co_await std::move(pushing);
    };
    auto chained = syncQueueChain_.run<bool>(std::move(job));
    co_return co_await std::move(chained);
}

// Takes one of two ways. With core data, or a confirmed clear, the whole document replaces the
// cloud's. Otherwise only fund notes and reminders are sent as patches and the cloud's business
// data stay. The message stored at the end tells which happened.
QCoro::Task<bool> VarneloController::_pushJob(std::string userId, bool confirmedClear) {
    if (!_publishedHolds(userId)) {
        co_return false;
    }
    Json document = syncPayloads().buildUploadPayload(*published_);
    const bool core = hasCoreBusinessPayload(document);
    std::string message = kPushedMessage;
    if (core || confirmedClear) {
        // An empty upload carries an explicit mark of clearing. The pull looks for such a mark
        // before it accepts a document without business data.
        if (!core) {
            markPayloadAsExplicitlyCleared(document, clock_.now());
        }
        auto readingDevice = localCache_.getOrCreateDeviceId();
        const std::string deviceId = co_await std::move(readingDevice);
        // Reading the device id is a wait, so the account is tested again before anything is sent.
        if (!_userHolds(userId)) {
            co_return false;
        }
        auto uploading = userConfigSync_.savePayload(deviceId, std::move(document), userId, true);
        const std::int64_t cloudVersion = co_await std::move(uploading);
        // The cloud now holds this device's data: whole uploads may follow.
        _recordCloudHydration(userId);
        _rememberUploadedVersion(cloudVersion, userId);
    } else {
        const Json patches = fundPreferencePatchesForPayload(document);
        // A missing funds array and an empty one both yield no patches. They are told apart here:
        // the first is an error, the second ends with the "nothing pushed" message.
        if (!jsonField(document, "funds").is_array()) {
            throw AppException(kNoCoreDataMessage);
        }
        message = patches.empty() ? kNothingPushedMessage : kPreferencesPushedMessage;
        auto patching = userConfigSync_.saveFundPreferencePatches(patches, userId);
        co_await std::move(patching);
    }
    // The upload is already done at this point. False here means only that the sync time and
    // message are not recorded locally.
    if (!_userHolds(userId) || !published_) {
        co_return false;
    }
    auto persisting = persistLocalState(
        published_->copyWith({.lastSyncAt = clock_.now(), .lastSyncMessage = message}), userId);
    co_await std::move(persisting);
    co_return true;
}

// Builds one patch per fund that carries a note or reminder field. An entry with "CODE" as "
// 000001 " and "remark" as "x" gives code "000001" and memo "x"; a fund without any of the four
// fields is left out. Anything but an array of funds gives an empty list.
Json VarneloController::fundPreferencePatchesForPayload(const Json& document) {
    Json patches = Json::array();
    const Json& funds = jsonField(document, "funds");
    if (!funds.is_array()) {
        return patches;
    }
    for (const Json& entry : funds) {
        if (!entry.is_object()) {
            continue;
        }
        // "CODE" is read only when "code" is absent: an entry with an empty "code" is skipped even
        // if "CODE" is filled. The name below differs, falling back whenever "name" is empty.
        const std::string code(
            trimText(asString(entry.contains("code") ? entry["code"] : jsonField(entry, "CODE"))));
        if (code.empty() || !(entry.contains("memo") || entry.contains("remark") ||
                              entry.contains("reminderChangeRange") || entry.contains("reminderNavTarget"))) {
            continue;
        }
        Json patch = {{"code", code}};
        std::string name = asString(jsonField(entry, "name"));
        if (name.empty()) {
            name = asString(jsonField(entry, "NAME"));
        }
        if (!name.empty()) {
            patch["name"] = name;
        }
        // Presence decides, not content, so an emptied note is sent as it is instead of being
        // dropped. If both keys exist, memo wins over remark.
        if (entry.contains("memo")) {
            patch["memo"] = entry["memo"];
        } else if (entry.contains("remark")) {
            patch["memo"] = entry["remark"];
        }
        for (const char* key : {"reminderChangeRange", "reminderNavTarget"}) {
            if (entry.contains(key)) {
                patch[key] = entry[key];
            }
        }
        patches.push_back(std::move(patch));
    }
    return patches;
}

// ---- Pull.

bool VarneloController::isSafeAuthoritativeRemotePayload(const Json& document,
                                                         const OrderedStringSet& invalidModules) {
    // A deliberate clear may replace local data although it is empty. Without that mark, a
    // document lacking business data is refused by the next test.
    if (isExplicitlyClearedBusinessPayload(document)) {
        return true;
    }
    if (!hasMeaningfulBusinessPayload(document)) {
        return false;
    }
    // One filled list is enough. A document whose listed modules are all present but empty is
    // refused, and a null value counts as present and empty. If none of the listed keys is usable,
    // the result is true, because the test above already found meaningful data elsewhere.
    bool anyPresent = false;
    for (const char* key : {"watchCodes", "groups", "holdings", "platformHoldings", "tags", "fundTags",
                            "transactions", "clearedHoldings", "dcaPlans", "dcaExecutions"}) {
        if (!document.contains(key) || invalidModules.contains(key)) {
            continue;
        }
        anyPresent = true;
        const Json& value = document[key];
        if ((value.is_array() || value.is_object()) && !value.empty()) {
            return true;
        }
    }
    return !anyPresent;
}

QCoro::Task<std::vector<SyncOperationRecord>>
VarneloController::_loadPendingOperationsForRemotePull(std::string userId) {
    // Restoring comes before the read, so that operations it puts into the queue are part of the
    // list.
    auto restoring = _restoreSyncFallbackIntents(userId);
    co_await std::move(restoring);
    auto reading = syncQueue_.pendingOperations(userId);
    co_return co_await std::move(reading);
}

QCoro::Task<bool> VarneloController::_hasUnrestoredSyncFallbackIntent(std::string userId) {
    auto loading = localCache_.loadSyncFallbackIntents(userId);
    const std::vector<Json> intents = co_await std::move(loading);
    co_return !intents.empty();
}

// Replaces local data with the cloud's in stages: note the pending operations, fetch, reject
// damaged or incomplete documents, build and verify a candidate, save, read back, verify again. Up
// to the save, nothing but the overlay, the refresh ledger and the sync queue is touched, so
// cancelling there leaves the business data as they were.
QCoro::Task<bool> VarneloController::_pullRemoteToLocal(std::string userId) {
    // Every later comparison is with this value. A difference means that a local edit was made
    // since the pull began.
    const std::int64_t version = businessMutationVersion_;
    // Holds userId by reference, which lives in this coroutine's frame, so the lambda must not be
    // kept beyond the pull.
    const auto hideOverlay = [this, &userId] {
        if (_activeUserId() == userId && loadedUserId_ == userId) {
            _setSyncOverlayVisible(false);
        }
    };
    // Ends a pull that lost to a local edit. The ledger is restored because it may already have
    // been prepared for the candidate that is now dropped. The result is false and not an
    // exception, so the published text is what tells the user.
    const auto overtaken = [this, &userId, &hideOverlay]() -> QCoro::Task<bool> {
        auto restoring = restoreRefreshLedgerForCurrentState(userId);
        co_await std::move(restoring);
        if (_userHolds(userId) && published_) {
            // Said on screen only, with the overlay gone: the edit that won keeps its stored status.
            _publishForUser(published_->copyWith({.lastSyncMessage = std::string(kPullOvertakenMessage),
                                                  .isSyncingFromCloud = false,
                                                  .clearSyncOverlayMessage = true}),
                            userId);
        } else {
            hideOverlay();
        }
        co_return false;
    };
    try {
        _setSyncOverlayVisible(true);
        auto loading = _loadPendingOperationsForRemotePull(userId);
        const std::vector<SyncOperationRecord> pending = co_await std::move(loading);
        auto checkingIntents = _hasUnrestoredSyncFallbackIntent(userId);
        // An intent still stored after the restore is a local change missing from the pending
        // list. The merge could not take it into account, so the pull stops.
        if (co_await std::move(checkingIntents)) {
            throw AppException(kUnrestoredIntentMessage);
        }
        const std::set<std::string> pendingIds = _operationIds(pending);

        auto fetching = userConfigSync_.fetchCurrentPayload(userId);
        const AppUserConfigPayload remote = co_await std::move(fetching);
        if (!_userHolds(userId)) {
            hideOverlay();
            co_return false;
        }
        auto rechecking = _hasUnrestoredSyncFallbackIntent(userId);
        const bool intentNow = co_await std::move(rechecking);
        auto rereading = syncQueue_.pendingOperations(userId);
        const std::vector<SyncOperationRecord> pendingNow = co_await std::move(rereading);
        // Compares the queue before and after the fetch. If it held op1 and op2 and now holds op1,
        // op2 and op3, or only op2, the fetched document and the pending list no longer describe
        // the same moment.
        if (intentNow || _operationIds(pendingNow) != pendingIds) {
            throw AppException(kQueueChangedMessage);
        }
        if (businessMutationVersion_ != version) {
            co_return co_await overtaken();
        }
        // Any damaged module cancels the pull; holdings only get their own message. Past this
        // block the set is empty, so the later calls that receive it exclude nothing.
        if (!remote.invalidModules.empty()) {
            if (remote.invalidModules.contains("holdings") ||
                remote.invalidModules.contains("platformHoldings")) {
                throw AppException(kHoldingsDamagedMessage);
            }
            throw AppException("云端的 " + _sortedJoined(remote.invalidModules.values()) +
                               " 模块数据损坏，本次覆盖已取消");
        }
        const std::vector<std::string> missingCore = unavailableCoreModules(remote);
        // Missing core modules are refused here only if the document has other core facts, as
        // replacing with half of them would mix two data sets. One without any core facts is
        // judged by the next test.
        if (!missingCore.empty() && remoteContainsCoreFacts(remote.payload)) {
            throw AppException("云端核心业务数据不完整（缺少 " + _sortedJoined(missingCore) +
                               "），本次覆盖已取消");
        }
        if (!isSafeAuthoritativeRemotePayload(remote.payload, remote.invalidModules)) {
            throw AppException(kNothingSafeMessage);
        }

        auto readingMeta = localCache_.loadSyncMeta(userId);
        const SyncMeta meta = co_await std::move(readingMeta);
        if (!_userHolds(userId) || !published_) {
            hideOverlay();
            co_return false;
        }
        const Instant now = clock_.now();
        Json merged;
        // Merges the cloud document into the given state and decodes the result. Each call also
        // rewrites merged, so merged belongs to the latest build, and that is what the read-back
        // is checked against.
        const auto build = [this, &remote, &pending, &merged, &meta,
                            now](const std::shared_ptr<const VarneloDataState>& shown) {
            merged = syncPayloads().applyRemotePayload(
                encodeStateWithFundSnapshots(*shown), remote.payload,
                {.invalidRemoteModules = remote.invalidModules, .pendingOperations = pending});
            return codec_
                .decode(merged,
                        {.lastRefreshAt = shown->lastRefreshAt ? shown->lastRefreshAt : meta.lastRefreshAt,
                         .lastSyncAt = now,
                         .lastSyncMessage = std::string(kPulledMessage)})
                ->copyWith({.rawPayload = merged,
                            .isSyncingFromCloud = true,
                            .syncOverlayMessage = std::string(kOverlayMessage),
                            .refreshWindow = shown->refreshWindow});
        };
        // A trial run: the merged document is decoded and encoded again, and facts lost on the way
        // cancel the pull before anything is saved.
        const auto candidate = build(published_);
        if (auto mismatch = _verificationFailure(merged, codec_.encode(*candidate), remote.invalidModules)) {
            throw AppException(*mismatch);
        }
        auto preparing = prepareRefreshLedger(candidate, userId);
        co_await std::move(preparing);
        if (!_userHolds(userId)) {
            hideOverlay();
            co_return false;
        }
        if (businessMutationVersion_ != version) {
            co_return co_await overtaken();
        }

        // Taken anew after the waits, because a state published meanwhile without a business edit
        // leaves the version unchanged. It is the base of the final build and also the state a
        // rollback returns to.
        const std::shared_ptr<const VarneloDataState> before = published_;
        if (!before) {
            hideOverlay();
            co_return false;
        }
        const auto finalState = build(before);
        // The copy of build still refers to locals of this coroutine, so the rebuild may run only
        // while the persist below is being awaited. A rebuild also updates merged, which keeps the
        // later check in step with what was saved.
        RemoteStateRebuild rebuild = [build](std::shared_ptr<const VarneloDataState> shown)
            -> QCoro::Task<std::shared_ptr<const VarneloDataState>> { co_return build(shown); };
        auto persisting =
            _persistRemoteStateAtomically(finalState, version, before, std::move(rebuild), userId);
        if (!co_await std::move(persisting)) {
            hideOverlay();
            co_return false;
        }
        // The pointer is kept so that the rollback can tell whether this very state is still the
        // published one.
        const std::shared_ptr<const VarneloDataState> written = published_;
        if (!written) {
            throw AppException(std::string(kBusinessMismatchPrefix) + "本地状态未发布");
        }
        // What the store now holds, read back: the merged document must have arrived there intact.
        auto readingBack = localCache_.loadPayload(userId);
        const Json stored = co_await std::move(readingBack);
        if (!_userHolds(userId)) {
            hideOverlay();
            co_return false;
        }
        if (businessMutationVersion_ == version) {
            if (auto mismatch = _verificationFailure(merged, stored, remote.invalidModules)) {
                // The old data go back before the exception leaves, so the caller sees the failure
                // with the earlier state restored, unless an edit came in between.
                auto rollingBack = rollbackPublishedRemotePayload(before, written, userId);
                co_await std::move(rollingBack);
                throw AppException(*mismatch);
            }
        }
        // Otherwise an edit was made on the pulled data meanwhile: the store holds it on top, and
        // rolling back would lose it.
        _recordCloudHydration(userId);
        hideOverlay();
        co_return true;
    } catch (...) {
        hideOverlay();
        // Passed on to _runManualSyncExclusive, which restarts the refreshes before the caller
        // receives it.
        throw;
    }
}

QCoro::Task<>
VarneloController::rollbackPublishedRemotePayload(std::shared_ptr<const VarneloDataState> previous,
                                                  std::shared_ptr<const VarneloDataState> pulled,
                                                  std::string userId) {
    // The body may run more than once, so each attempt begins by testing the state again instead
    // of relying on the one before.
    auto rollingBack = _withRollbackRetries([this, previous, pulled, userId]() -> QCoro::Task<> {
        auto draining = localPersistence_.drainFuture();
        co_await std::move(draining);
        // A different published pointer means that something newer sits on the pulled data.
        // Restoring the previous state would erase it, so the rollback does nothing.
        if (!_userHolds(userId) || published_ != pulled) {
            co_return;
        }
        // The store is put right first and the screen second. If the save throws, the pulled state
        // is still published, so a further attempt passes the test above.
        auto persisting = persistLocalState(previous, userId, {.publishState = false});
        co_await std::move(persisting);
        if (_userHolds(userId) && published_ == pulled) {
            _publishForUser(previous, userId);
        }
    });
    co_await std::move(rollingBack);
}

} // namespace varnelo
