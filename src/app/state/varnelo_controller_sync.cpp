/*
 * Carries local edits to the cloud and takes the cloud's document in when the two have diverged.
 * An edit becomes a queued operation stored with a snapshot of the upload document; a flush reads
 * the queue, sends either small fund preference patches or the whole document, and marks the
 * operations synced once the upload has returned. A version conflict, or local data that has not
 * yet taken in this user's cloud document, leads to one merge that keeps the unsynced edits and
 * then to another upload try. Failures put a status text into the published state and arm a retry
 * timer with growing delays. User and state can change during a co_await, so the coroutines check
 * the user again afterwards and save against the state they started from.
 */
#include "app/state/varnelo_controller.h"

#include "app/services/business_sync_payload_service.h"
#include "app/services/controller_ports.h"
#include "core/async/detach.h"
#include "core/errors/app_exception.h"
#include "core/json/json.h"
#include "core/json/json_text.h"
#include "core/log/log.h"
#include "core/text/unicode_text.h"
#include "data/services/sync/sync_operation_store.h"
#include "data/services/sync/user_config_sync_service.h"
#include "shared/china_time.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <set>

namespace varnelo {
namespace {

constexpr const char* kNotHydratedMessage = "本地业务数据尚未载入，已阻止覆盖云端，将在数据载入后重试";
constexpr const char* kUploadSuccessMessage = "已同步到云端";
// The failure texts double as state: isPendingSyncFailureMessage recognises this one and the two
// flush texts by a phrase inside them. Reword one without that phrase and a later success no
// longer replaces it.
constexpr const char* kUploadFailureMessage = "本地已保存，云端同步失败";
constexpr const char* kFlushUploadFailureMessage = "本地修改尚未同步到云端，将在恢复后自动重试";
constexpr const char* kFlushFailureMessage = "本地修改暂未同步到云端，将在恢复后自动重试";
constexpr const char* kDrainedMessage = "本地修改已自动同步到云端";

// With four doublings at most, the waits are 30, 60, 120, 240 and 480 seconds, and 480 from then
// on.
constexpr std::chrono::seconds kFirstRetryDelay{30};
constexpr int kMaxRetryDoublings = 4;
// Edits are made by hand: a few rounds of waiting for them to reach the queue always suffice.
constexpr int kMaxQueueWaitRounds = 8;

// Edits limited to these fund fields can go up as small patches. One queued operation that touches
// other data makes the flush send the whole document.
constexpr std::array<const char*, 3> kSyncPreferenceFields = {"memo", "reminderChangeRange",
                                                              "reminderNavTarget"};

bool _isPreferenceField(std::string_view key) {
    return std::find(kSyncPreferenceFields.begin(), kSyncPreferenceFields.end(), key) !=
           kSyncPreferenceFields.end();
}

// {"code": entity id} joined with the patch, when the operation changes fund preferences only.
std::optional<Json> _preferencePatch(const std::string& entityId, const std::string& entityType,
                                     const Json& patch) {
    // An empty result means the operation cannot travel as a preference patch.
    if (entityType != "fund" || !patch.is_object()) {
        return std::nullopt;
    }
    bool touchesPreference = false;
    for (auto it = patch.begin(); it != patch.end(); ++it) {
        const std::string& key = it.key();
        if (_isPreferenceField(key)) {
            // The three other keys are tolerated because they do not change the fund's data here;
            // _enqueueSyncOperation itself adds businessTimezone to each patch it queues.
            touchesPreference = true;
        } else if (key != "code" && key != "name" && key != "businessTimezone") {
            // One foreign key rejects the patch as a whole: {"memo", "code"} passes, {"memo",
            // "groups"} does not, since a preference patch would leave the second key behind.
            return std::nullopt;
        }
    }
    // Tolerated keys alone, such as {"businessTimezone"}, are not a preference edit.
    if (!touchesPreference) {
        return std::nullopt;
    }
    Json joined = Json::object();
    joined["code"] = entityId;
    // Written after the entity id, so a "code" inside the patch replaces it.
    for (auto it = patch.begin(); it != patch.end(); ++it) {
        joined[it.key()] = it.value();
    }
    return joined;
}

// Tells whether an upload without core data may empty the cloud. Setting operations are ignored,
// and at least one other operation must exist, all of them deletes or clears: setting patch plus
// delete gives true, a setting patch alone false, delete plus fund patch false.
bool _hasOnlyExplicitBusinessClearOperations(const std::vector<SyncOperationRecord>& operations) {
    bool any = false;
    for (const SyncOperationRecord& operation : operations) {
        if (operation.entityType == "setting") {
            continue;
        }
        if (operation.opType != "delete" && operation.opType != "clear") {
            return false;
        }
        any = true;
    }
    return any;
}

std::string _trimmedOr(const Json& value, std::string_view fallback) {
    std::string text(trimText(asString(value)));
    return text.empty() ? std::string(fallback) : text;
}

// A fallback intent in the form of the operation it will become, for merges that must keep it.
SyncOperationRecord _intentAsOperation(const Json& intent) {
    SyncOperationRecord record;
    // This is the bare intent id. The queue row made from the same intent carries the device id
    // and "_fallback_" in front, so an id from here does not name that row.
    record.operationId = asString(jsonField(intent, "intentId"));
    // The defaults describe a "patch" of "config", which _preferencePatch refuses; an intent
    // without an entity type therefore leads to a whole-document upload.
    record.entityType = _trimmedOr(jsonField(intent, "entityType"), "config");
    record.entityId = _trimmedOr(jsonField(intent, "entityId"), "snapshot");
    record.opType = _trimmedOr(jsonField(intent, "opType"), "patch");
    const Json& patch = jsonField(intent, "patch");
    record.patch = patch.is_object() ? patch : Json::object();
    return record;
}

// The conflict is known only by the text in an AppException's message. The pointer must hold an
// exception, since rethrowing a null one is undefined behaviour.
bool _isVersionConflict(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const AppException& failure) {
        return std::string_view(failure.what()).find("VERSION_CONFLICT") != std::string_view::npos;
    } catch (...) {
        return false;
    }
}

// The local payload with the business modules of a queued upload document (the state right after
// the newest queued edit); fund records the payload lacks join from the document.
Json _withQueuedBusinessModules(Json local, const Json& queued) {
    // A module present in the queued document replaces the local one entirely, even when it is
    // empty, so a queued deletion survives. A module it lacks stays as it is locally.
    for (const char* key :
         {"watchCodes", "groups", "transactions", "clearedHoldings", "dcaPlans", "dcaExecutions"}) {
        if (queued.contains(key)) {
            local[key] = queued[key];
        }
    }
    const Json& holdings = jsonField(queued, "platformHoldings");
    if (holdings.is_object()) {
        // Holdings, like tags below, sit under two names in the local payload. Both are set so
        // that a reader of either name sees the queued state.
        local["holdings"] = holdings;
        local["platformHoldings"] = holdings;
    }
    const Json& tags = jsonField(queued, "tags");
    if (tags.is_array()) {
        local["tags"] = tags;
        local["fundTags"] = tags;
    }
    const Json& queuedFunds = jsonField(queued, "funds");
    if (queuedFunds.is_array()) {
        // A missing or malformed list becomes an empty array, so that the append below has an
        // array to work on.
        if (!local["funds"].is_array()) {
            local["funds"] = Json::array();
        }
        std::set<std::string> known;
        for (const Json& fund : local["funds"]) {
            known.insert(asString(jsonField(fund, "code")));
        }
        for (const Json& fund : queuedFunds) {
            // insert reports true only for a code not seen before, so the local record wins and
            // repeats are dropped: local A, B with queued B, C, C gives A, B, C.
            if (fund.is_object() && known.insert(asString(jsonField(fund, "code"))).second) {
                local["funds"].push_back(fund);
            }
        }
    }
    return local;
}

} // namespace

// Matches texts saying that local edits have not reached the cloud. _recordPendingSyncSuccess
// replaces only such a text, and _recordRemoteSyncFailure does not put one of them over another.
bool VarneloController::isPendingSyncFailureMessage(std::string_view text) {
    return text.find("云端同步失败") != std::string_view::npos ||
           text.find("未同步到云端") != std::string_view::npos ||
           text.find("云端同步将在恢复后重试") != std::string_view::npos;
}

// Matches failures to read or check cloud data, the only texts _clearStaleRemoteSyncFailure
// removes. The phrases differ from those for unsent edits, so clearing them leaves a warning about
// unsent edits in place.
bool VarneloController::isRemoteBusinessFailureMessage(std::string_view text) {
    return text.find("云端数据核对失败") != std::string_view::npos ||
           text.find("云端业务核对失败") != std::string_view::npos ||
           text.find("云端数据获取失败") != std::string_view::npos;
}

// One non-empty module is enough. Fund records do not count: a document with entries only in
// "funds" has no core data, and _uploadWholeDocument then demands an explicit clear.
bool VarneloController::hasCoreBusinessPayload(const Json& document) {
    // The shape counts as well as the content: a list module stored as an object, or the reverse,
    // is treated as absent.
    const auto nonEmpty = [&document](std::string_view key, bool list) {
        const Json& value = jsonField(document, key);
        return list ? value.is_array() && !value.empty() : value.is_object() && !value.empty();
    };
    for (const char* key : {"watchCodes", "groups", "tags", "dcaPlans", "dcaExecutions"}) {
        if (nonEmpty(key, true)) {
            return true;
        }
    }
    for (const char* key : {"platformHoldings", "holdings", "transactions", "clearedHoldings"}) {
        if (nonEmpty(key, false)) {
            return true;
        }
    }
    // fundTags is accepted in both shapes, as an object or as a list.
    return nonEmpty("fundTags", false) || nonEmpty("fundTags", true);
}

// Records the clearing and its China wall time in the document itself, so that an emptied document
// can be told from one that merely lacks data. Other custom settings are kept; a value that is not
// an object is replaced.
void VarneloController::markPayloadAsExplicitlyCleared(Json& document, Instant now) {
    const Json& existing = jsonField(document, "customSettings");
    Json settings = existing.is_object() ? existing : Json::object();
    settings["businessSyncState"] = {{"status", "cleared"},
                                     {"changedAt", chinaWallIsoText(toChinaTime(now))}};
    document["customSettings"] = std::move(settings);
}

// The limit is inclusive: a state with exactly offThreadEncodeFunds_ funds already qualifies.
bool VarneloController::_mergesOnPool(const VarneloDataState& state) const {
    return state.fundsByCode->size() >= offThreadEncodeFunds_;
}

QThreadPool& VarneloController::_mergePool() const {
    return payloadEncodePool_ != nullptr ? *payloadEncodePool_ : *QThreadPool::globalInstance();
}

// Built on first use and then reused. No lock guards the creation, so calls must not overlap on
// different threads.
BusinessSyncPayloadService& VarneloController::syncPayloads() {
    if (!syncPayloads_) {
        syncPayloads_ = std::make_unique<BusinessSyncPayloadService>(clock_);
    }
    return *syncPayloads_;
}

// Collects the device id, sequence number and pulled revision one after another, and gives up with
// an empty result as soon as the user has changed, so an edit is not stored under another account.
// On success it returns the id of the stored operation.
QCoro::Task<std::optional<std::vector<std::string>>>
VarneloController::_enqueueSyncOperation(std::shared_ptr<const VarneloDataState> state, std::string entityId,
                                         std::string entityType, std::string opType, Json patch,
                                         std::string userId, std::optional<std::string> stableOperationId) {
    if (!_userHolds(userId)) {
        co_return std::nullopt;
    }
    auto readingDevice = localCache_.getOrCreateDeviceId();
    const std::string deviceId = co_await std::move(readingDevice);
    if (!_userHolds(userId)) {
        co_return std::nullopt;
    }
    auto numbering = syncQueue_.nextClientSeq(userId, deviceId);
    const std::int64_t clientSeq = co_await std::move(numbering);
    if (!_userHolds(userId)) {
        co_return std::nullopt;
    }
    auto readingRevision = syncQueue_.lastPulledRevision(userId);
    const std::int64_t baseRevision = co_await std::move(readingRevision);
    if (!_userHolds(userId)) {
        co_return std::nullopt;
    }

    const Instant now = clock_.now();
    SyncOperationRecord record;
    // A replayed intent gets the same id every time: device d1 and intent 7 give "d1_fallback_7".
    // If the intent could not be removed after queueing, the next replay repeats that id instead
    // of making a new one.
    if (stableOperationId) {
        record.operationId = deviceId + "_fallback_" + *stableOperationId;
    } else {
        const auto micros =
            std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
        record.operationId = deviceId + "_" + std::to_string(micros) + "_" + std::to_string(clientSeq);
    }
    record.userId = userId;
    record.deviceId = deviceId;
    record.clientSeq = clientSeq;
    record.entityType = std::move(entityType);
    record.entityId = std::move(entityId);
    record.opType = std::move(opType);
    record.patch = patch.is_object() ? std::move(patch) : Json::object();
    record.patch["businessTimezone"] = "Asia/Shanghai";
    record.baseRevision = baseRevision;
    record.status = "pending";
    record.retryCount = 0;
    record.createdAt = chinaWallIsoText(toChinaTime(now));
    // Taken now because the record is moved into the queue below.
    std::vector<std::string> ids{record.operationId};

    // Built from the state the caller passed, not from published_, which may have moved on during
    // the waits above. _mergeCloudDocumentAfterConflict later takes queued edits from such a
    // snapshot.
    Json snapshot = syncPayloads().buildUploadPayload(*state);
    auto storing = syncQueue_.enqueueOperation(std::move(record), std::move(snapshot));
    co_await std::move(storing);
    if (!_userHolds(userId)) {
        // The operation is already stored here; the empty result only says that the user changed
        // meanwhile.
        co_return std::nullopt;
    }
    co_return ids;
}

// Sends the patches if there are some, otherwise the whole document, and returns true only when
// the upload and the marking succeeded for a user still present. An empty patch list also means
// the whole document, so a caller with nothing to send must not call this. Exceptions are logged
// and become false.
QCoro::Task<bool> VarneloController::_syncCurrentUserPayload(bool mayClearRemote, std::string userId,
                                                             std::optional<Json> preferencePatches,
                                                             std::vector<std::string> operationIds,
                                                             bool updateStatus,
                                                             std::optional<std::string> successMessage,
                                                             std::optional<std::string> failureMessage) {
    if (!_publishedHolds(userId)) {
        co_return false;
    }
    // If this number has moved by the time the upload ends, the status text is not written,
    // because it would describe older data.
    const std::int64_t version = businessMutationVersion_;
    try {
        if (preferencePatches && preferencePatches->is_array() && !preferencePatches->empty()) {
            auto patching = userConfigSync_.saveFundPreferencePatches(std::move(*preferencePatches), userId);
            co_await std::move(patching);
        } else {
            auto uploading = _uploadWholeDocument(mayClearRemote, userId);
            co_await std::move(uploading);
        }
        // Marking comes after the upload has returned. The other way round, a failed upload would
        // leave edits marked as synced that the cloud does not have.
        auto marking = syncQueue_.markSynced(operationIds, userId);
        co_await std::move(marking);
        if (!_userHolds(userId)) {
            co_return false;
        }
        if (updateStatus && businessMutationVersion_ == version && published_) {
            const std::shared_ptr<const VarneloDataState> shown = published_;
            auto persisting = persistLocalState(
                shown->copyWith({.lastSyncAt = clock_.now(),
                                 .lastSyncMessage = successMessage.value_or(kUploadSuccessMessage)}),
                userId, {.expectedBusinessMutationVersion = version, .expectedState = shown});
            co_await std::move(persisting);
        }
        co_return true;
    } catch (...) {
        debugPrintFailure("云端业务同步失败", std::current_exception());
    }
    // co_await is not allowed inside a catch handler, so the failure text is saved after it, in a
    // try of its own that keeps a failed save from escaping.
    if (updateStatus && _userHolds(userId) && businessMutationVersion_ == version && published_) {
        const std::shared_ptr<const VarneloDataState> shown = published_;
        try {
            auto persisting = persistLocalState(
                shown->copyWith({.lastSyncMessage = failureMessage.value_or(kUploadFailureMessage)}), userId,
                {.expectedBusinessMutationVersion = version, .expectedState = shown});
            co_await std::move(persisting);
        } catch (...) {
            debugPrintFailure("同步失败提示保存失败", std::current_exception());
        }
    }
    co_return false;
}

// Returns normally only after an upload and throws otherwise. The merged flag allows one merge per
// call, whatever caused it: a first round may merge for lack of cloud data or after a conflict,
// the second uploads, and a conflict after that is rethrown.
QCoro::Task<> VarneloController::_uploadWholeDocument(bool mayClearRemote, std::string userId) {
    bool merged = false;
    while (true) {
        // Checked in each round because the merge and the upload both wait, and published_ is read
        // right below.
        if (!_publishedHolds(userId)) {
            throw CancelledException("用户已变化");
        }
        // The whole document replaces the cloud's: only from data that has taken this user's cloud
        // document in, never from the empty state a sign-out leaves behind or from a new device's
        // data whose first cloud load was overtaken or failed. Such data take the cloud in first
        // (every edit not yet uploaded kept), then go up.
        if (hydratedUserId_ != userId) {
            bool tookCloudIn = false;
            if (!merged) {
                merged = true;
                try {
                    auto merging = _mergeCloudDocumentAfterConflict(userId);
                    tookCloudIn = co_await std::move(merging);
                } catch (...) {
                    debugPrintFailure("上传前载入云端数据失败", std::current_exception());
                }
            }
            // A merge that threw, returned false or was already used up ends here, before anything
            // is sent.
            if (!tookCloudIn || hydratedUserId_ != userId) {
                throw AppException(kNotHydratedMessage);
            }
            continue;
        }
        // Built anew in each round, so the second try contains what the merge brought in.
        Json document = syncPayloads().buildUploadPayload(*published_);
        // An empty document may replace the cloud's only when the caller vouches for a deliberate
        // clear, and it then carries the cleared mark.
        if (!hasCoreBusinessPayload(document)) {
            if (!mayClearRemote) {
                throw AppException(kNoCoreDataMessage);
            }
            markPayloadAsExplicitlyCleared(document, clock_.now());
        }
        auto readingDevice = localCache_.getOrCreateDeviceId();
        const std::string deviceId = co_await std::move(readingDevice);
        // Kept outside the handler because the merge below has to be awaited, which a catch block
        // does not permit.
        std::exception_ptr failure;
        try {
            auto uploading = userConfigSync_.savePayload(deviceId, std::move(document), userId, false);
            const std::int64_t cloudVersion = co_await std::move(uploading);
            _rememberUploadedVersion(cloudVersion, userId);
            co_return;
        } catch (...) {
            failure = std::current_exception();
        }
        // Another device changed the document since this one last took it in: take its changes in
        // (keeping every local edit not yet uploaded) and upload once more. A second conflict is
        // left to the retry timer.
        if (merged || !_isVersionConflict(failure)) {
            std::rethrow_exception(failure);
        }
        merged = true;
        auto merging = _mergeCloudDocumentAfterConflict(userId);
        // If the merge declines, the caller gets the original conflict as the reason.
        if (!co_await std::move(merging)) {
            std::rethrow_exception(failure);
        }
    }
}

// Downloads the cloud document, gathers the unsynced edits, merges both into the local state and
// saves the result. False means that the user changed, the payload was unusable or an edit was
// still on its way into the queue; in the checks before the merge nothing has been saved yet.
QCoro::Task<bool> VarneloController::_mergeCloudDocumentAfterConflict(std::string userId) {
    auto pulling = userConfigSync_.fetchCurrentPayload(userId);
    const AppUserConfigPayload pulled = co_await std::move(pulling);
    if (!_publishedHolds(userId) || !isUsableRemoteBusinessPayload(pulled)) {
        co_return false;
    }
    auto draining = localPersistence_.drainFuture();
    co_await std::move(draining);
    // Read after the download, so edits made while it ran are part of the merge.
    auto reading = _unsyncedEdits(userId);
    const std::vector<SyncOperationRecord> edits = co_await std::move(reading);
    // _unsyncedEdits may give up waiting, so the counter is checked again. Without a snapshot to
    // load, no wait lies between this check and reading published_, which keeps the edit list and
    // the state in step.
    if (!_publishedHolds(userId) || editsBeingQueued_ > 0) {
        co_return false;
    }
    // Data that never took this user's cloud document in (the empty state after a sign-out and
    // sign-in, a new device) do not hold what the queued edits changed: the edits are taken from
    // the document stored with the newest of them and applied to the cloud's current document.
    std::optional<Json> queuedDocument;
    if (hydratedUserId_ != userId && !edits.empty()) {
        auto readingSnapshot = syncQueue_.latestSnapshot(userId);
        queuedDocument = co_await std::move(readingSnapshot);
        // Loading the snapshot was another wait, so the same conditions are tested once more
        // before published_ is read.
        if (!_publishedHolds(userId) || editsBeingQueued_ > 0) {
            co_return false;
        }
    }
    // Held as the expected state for the save below, which ties the merge result to the state it
    // was computed from.
    const std::shared_ptr<const VarneloDataState> shown = published_;
    Json local = encodeStateWithFundSnapshots(*shown);
    if (queuedDocument) {
        local = _withQueuedBusinessModules(std::move(local), *queuedDocument);
    }
    const Json merged = syncPayloads().applyRemotePayload(local, pulled.payload,
                                                          {.invalidRemoteModules = pulled.invalidModules,
                                                           .pendingOperations = edits,
                                                           .preserveLocalModules = edits.empty()});
    const auto next = _stateFromMergedPayload(merged, *shown);
    auto persisting = persistLocalState(next, userId, {.expectedState = shown});
    co_await std::move(persisting);
    if (!_userHolds(userId)) {
        co_return false;
    }
    // Comes after the save, because _uploadWholeDocument replaces the cloud's document only once
    // hydratedUserId_ names this user.
    _recordCloudHydration(userId);
    co_return true;
}

std::shared_ptr<const VarneloDataState>
VarneloController::_stateFromMergedPayload(Json merged, const VarneloDataState& shown) const {
    return _stateFromMergedPayload(codec_, std::move(merged), shown);
}

// Uses only its arguments and no controller member. Refresh and sync times, status text, overlay
// and refresh window are carried over from the shown state, so a merge changes the data without
// resetting what is on display.
std::shared_ptr<const VarneloDataState>
VarneloController::_stateFromMergedPayload(const PayloadCodec& codec, Json merged,
                                           const VarneloDataState& shown) {
    return codec
        .decode(std::move(merged), {.lastRefreshAt = shown.lastRefreshAt,
                                    .lastSyncAt = shown.lastSyncAt,
                                    .lastSyncMessage = shown.lastSyncMessage})
        ->copyWith({.isSyncingFromCloud = shown.isSyncingFromCloud,
                    .syncOverlayMessage = shown.syncOverlayMessage,
                    .refreshWindow = shown.refreshWindow,
                    .clearSyncOverlayMessage = !shown.syncOverlayMessage.has_value()});
}

// Raises the stored dataVersion but does not lower it: held 7 and uploaded 8 stores 8, while held
// 9 and uploaded 8 changes nothing. A version of zero or less is ignored.
void VarneloController::_rememberUploadedVersion(std::int64_t cloudVersion, const std::string& userId) {
    if (cloudVersion <= 0 || !_userHolds(userId) || !published_) {
        return;
    }
    // After its own replace the local state holds that version: the next upload (after a restart
    // too) goes against it instead of against an older merge.
    const std::shared_ptr<const VarneloDataState> shown = published_;
    const std::optional<std::int64_t> held = asInt(jsonField(*shown->rawPayload, "dataVersion"));
    if (held && *held >= cloudVersion) {
        return;
    }
    // The published state is shared and const, so the new version goes into a copy of its payload.
    Json payload = *shown->rawPayload;
    payload["dataVersion"] = cloudVersion;
    // Not awaited: the upload has already succeeded and its result does not depend on this save.
    detach(persistLocalState(shown->copyWith({.rawPayload = std::move(payload)}), userId,
                             {.expectedState = shown}),
           "云端版本保存失败");
}

// ---- Flush, retries and status texts.

QCoro::Task<> VarneloController::flushPendingSyncOperations() {
    if (disposed_) {
        co_return;
    }
    const std::optional<std::string> user = _activeUserId();
    if (!user || loadedUserId_ != user || !published_) {
        co_return;
    }
    // A coroutine lambda reads its captures from the closure, so the function object must outlive
    // the job; it is therefore moved into the chain. The user id is captured by value because the
    // job may start after the active user has changed, which _flushJob checks.
    std::function<QCoro::Task<>()> job = [this, userId = *user]() -> QCoro::Task<> {
        auto flushing = _flushJob(userId);
        co_await std::move(flushing);
    };
    auto chained = syncQueueChain_.run<void>(std::move(job));
    co_await std::move(chained);
}

// Restores fallback intents, reads the queue, uploads once for all the operations it read and then
// records the outcome. A failure for a user still loaded sets a status text and arms the retry
// timer; an empty queue ends the job without touching either.
QCoro::Task<> VarneloController::_flushJob(std::string userId) {
    if (!_userHolds(userId)) {
        co_return;
    }
    std::int64_t version = businessMutationVersion_;
    std::exception_ptr failure;
    try {
        // Runs before the queue is read, so that restored intents go up in this same flush.
        auto restoring = _restoreSyncFallbackIntents(userId);
        co_await std::move(restoring);
        auto reading = syncQueue_.pendingOperations(userId);
        const std::vector<SyncOperationRecord> operations = co_await std::move(reading);
        if (operations.empty()) {
            co_return;
        }
        if (!_userHolds(userId) || !published_) {
            co_return;
        }
        // Taken again after the waits above, so the outcome is recorded against the version
        // current when the operations were read.
        version = businessMutationVersion_;
        std::optional<Json> patches = _preferencePatchesForPendingOperations(operations, *published_);
        // Only operations read here are marked later. An edit queued during the upload keeps its
        // row for the next flush.
        std::vector<std::string> ids;
        ids.reserve(operations.size());
        for (const SyncOperationRecord& operation : operations) {
            ids.push_back(operation.operationId);
        }
        // Three cases: no value means the whole document is needed, a filled array goes up as
        // patches, and an empty array means there is nothing to send.
        if (!patches || !patches->empty()) {
            auto syncing = _syncCurrentUserPayload(_hasOnlyExplicitBusinessClearOperations(operations),
                                                   userId, std::move(patches), std::move(ids), false,
                                                   std::nullopt, std::nullopt);
            if (co_await std::move(syncing)) {
                auto recording = _recordPendingSyncSuccess(userId, version);
                co_await std::move(recording);
                // _recordPendingSyncSuccess skips its work when the edit version has moved or no
                // failure text is shown. This call looks only at what is still pending, so the
                // retry can end in those cases too.
                auto resetting = resetPendingSyncRetryIfQueueDrained(userId);
                co_await std::move(resetting);
            } else if (_activeUserId() == userId && loadedUserId_ == userId) {
                auto recording = _recordRemoteSyncFailure(userId, kFlushUploadFailureMessage, version);
                co_await std::move(recording);
                // The user was checked before the wait above; the timer's callback checks again
                // before it flushes.
                schedulePendingSyncRetry(userId);
            }
        } else {
            // Only preference edits of funds no longer kept: nothing to upload.
            auto marking = syncQueue_.markSynced(std::move(ids), userId);
            co_await std::move(marking);
            auto recording = _recordPendingSyncSuccess(userId, version);
            co_await std::move(recording);
        }
        co_return;
    } catch (...) {
        // Stored so that the waits for recording the failure can happen outside the handler.
        failure = std::current_exception();
    }
    debugPrintFailure("同步队列补传失败", failure);
    if (_activeUserId() == userId && loadedUserId_ == userId) {
        auto recording = _recordRemoteSyncFailure(userId, kFlushFailureMessage, version);
        co_await std::move(recording);
        schedulePendingSyncRetry(userId);
    }
}

// Arms the single retry timer, replacing one already waiting. Each call lengthens the next delay
// until the cap is reached.
void VarneloController::schedulePendingSyncRetry(std::string userId) {
    // A flush still finishing after the dispose must not arm a timer nothing would cancel.
    if (disposed_) {
        return;
    }
    if (pendingSyncRetryTimer_) {
        pendingSyncRetryTimer_->cancel();
    }
    // A count of 0 gives 30 seconds, 1 gives 60, and 4 or more gives 30 times 16, or 480. The cap
    // also keeps the shift small however long the failures go on.
    const int doublings = std::min(pendingSyncRetryCount_, kMaxRetryDoublings);
    ++pendingSyncRetryCount_;
    pendingSyncRetryTimer_ = clock_.schedule(kFirstRetryDelay * (1 << doublings), [this, userId] {
        // The handle is dropped first, as the flush started below may arm a new timer.
        pendingSyncRetryTimer_.reset();
        if (!disposed_ && _activeUserId() == userId && loadedUserId_ == userId) {
            detach(flushPendingSyncOperations(), "同步重试失败");
        }
    });
}

// Ends the retries once no edit is pending in the queue, among the fallback intents or on its way
// into the queue. If that cannot be read, the timer stays armed.
QCoro::Task<> VarneloController::resetPendingSyncRetryIfQueueDrained(std::string userId) {
    if (!_userHolds(userId)) {
        co_return;
    }
    try {
        auto drained = _hasPendingLocalSyncFacts(userId);
        const bool pending = co_await std::move(drained);
        if (!pending && _userHolds(userId)) {
            _cancelPendingSyncRetry();
        }
    } catch (...) {
        debugPrintFailure("同步重试状态复位核验失败", std::current_exception());
    }
}

// Swaps a shown sync failure for the success text once nothing is pending. Other texts are left
// alone, and a failed check keeps the old message.
QCoro::Task<> VarneloController::_recordPendingSyncSuccess(std::string userId, std::int64_t version) {
    if (!_userHolds(userId) || businessMutationVersion_ != version) {
        co_return;
    }
    try {
        auto reading = _hasPendingLocalSyncFacts(userId);
        const bool pending = co_await std::move(reading);
        // Everything is tested again because the read waited: a new edit, another user or a new
        // message in that time makes the success text wrong.
        if (!_userHolds(userId) || businessMutationVersion_ != version || pending || !published_ ||
            !isPendingSyncFailureMessage(published_->lastSyncMessage.value_or(""))) {
            co_return;
        }
        const std::shared_ptr<const VarneloDataState> shown = published_;
        auto persisting = persistLocalState(
            shown->copyWith({.lastSyncAt = clock_.now(), .lastSyncMessage = kDrainedMessage}), userId,
            {.expectedBusinessMutationVersion = version, .expectedState = shown});
        co_await std::move(persisting);
        // A newer edit made during the save may still need the timer, so it is cancelled only when
        // the version is unchanged.
        if (businessMutationVersion_ == version) {
            _cancelPendingSyncRetry();
        }
    } catch (...) {
        debugPrintFailure("同步成功状态核验失败，保留原提示", std::current_exception());
    }
}

// An empty version or a null expected state switches that check off; when given, either must still
// match or nothing is written.
QCoro::Task<>
VarneloController::_recordRemoteSyncFailure(std::string userId, std::string message,
                                            std::optional<std::int64_t> version,
                                            std::shared_ptr<const VarneloDataState> expectedState) {
    if (!_userHolds(userId) || (version && *version != businessMutationVersion_) ||
        (expectedState && expectedState != published_) || !published_) {
        co_return;
    }
    const std::shared_ptr<const VarneloDataState> shown = published_;
    const std::string current = shown->lastSyncMessage.value_or("");
    // A pending-sync failure already shown is never replaced by another one.
    if (current == message ||
        (isPendingSyncFailureMessage(current) && isPendingSyncFailureMessage(message))) {
        co_return;
    }
    // Only the status text is at stake, so a failed save is dropped and does not disturb the
    // caller's own failure handling.
    try {
        auto persisting =
            persistLocalState(shown->copyWith({.lastSyncMessage = message}), userId,
                              {.expectedBusinessMutationVersion = version, .expectedState = shown});
        co_await std::move(persisting);
    } catch (...) {
    }
}

// Removes the shown text only if it reports a failure to read cloud data and the user, version and
// expected state still match. Warnings about unsent edits stay, and a failed save leaves the old
// text.
QCoro::Task<>
VarneloController::_clearStaleRemoteSyncFailure(std::string userId, std::int64_t version,
                                                std::shared_ptr<const VarneloDataState> expectedState) {
    if (!_userHolds(userId) || businessMutationVersion_ != version ||
        (expectedState && expectedState != published_) || !published_ ||
        !isRemoteBusinessFailureMessage(published_->lastSyncMessage.value_or(""))) {
        co_return;
    }
    const std::shared_ptr<const VarneloDataState> shown = published_;
    try {
        auto persisting = persistLocalState(shown->copyWith({.clearLastSyncMessage = true}), userId,
                                            {.clearLastSyncMessage = true,
                                             .expectedBusinessMutationVersion = version,
                                             .expectedState = shown});
        co_await std::move(persisting);
    } catch (...) {
    }
}

// Turns stored intents into queue operations, one at a time and in stored order. It stops at the
// first failure or user change, so a later intent does not overtake one that could not be queued.
QCoro::Task<> VarneloController::_restoreSyncFallbackIntents(std::string userId) {
    // An edit on its way into the queue has its intent written ahead and queues itself; queued here
    // too it would go up twice. Intents an earlier run left wait for the next flush.
    if (editsBeingQueued_ > 0) {
        co_return;
    }
    auto loading = localCache_.loadSyncFallbackIntents(userId);
    const std::vector<Json> intents = co_await std::move(loading);
    // The load waited, so an edit may have started queueing since the first check, and its intent
    // may be in the list just read.
    if (intents.empty() || editsBeingQueued_ > 0 || _activeUserId() != userId || loadedUserId_ != userId ||
        !published_) {
        co_return;
    }
    const std::shared_ptr<const VarneloDataState> state = published_;
    for (const Json& intent : intents) {
        if (_activeUserId() != userId || loadedUserId_ != userId) {
            co_return;
        }
        const std::string intentId(trimText(asString(jsonField(intent, "intentId"))));
        // Without an id the intent could get neither a stable operation id nor be removed
        // afterwards.
        if (intentId.empty()) {
            continue;
        }
        // The change itself was not stored, so there is nothing complete to queue. The intent
        // stays in the cache, and _hasPendingLocalSyncFacts therefore keeps reporting pending
        // work.
        if (asBool(jsonField(intent, "patchOmitted"))) {
            debugPrint("同步恢复意图补丁过大，保留等待人工恢复: " + intentId);
            continue;
        }
        const SyncOperationRecord operation = _intentAsOperation(intent);
        std::optional<std::vector<std::string>> queued;
        std::exception_ptr failure;
        try {
            auto enqueueing = _enqueueSyncOperation(state, operation.entityId, operation.entityType,
                                                    operation.opType, operation.patch, userId, intentId);
            queued = co_await std::move(enqueueing);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            debugPrintFailure("同步恢复意图入队失败，将继续保留", failure);
            co_return;
        }
        // The user changed; the intent stays stored and is tried again in a later flush under the
        // same operation id.
        if (!queued) {
            co_return;
        }
        // Removed only once the operation is queued, so a stop between the two steps repeats the
        // edit under the same id and does not lose it.
        auto removing = localCache_.removeSyncFallbackIntent(intentId, userId);
        co_await std::move(removing);
    }
}

// Looks in three places: the counter of edits being queued, the queue itself and the fallback
// intents. The counter is read again after each wait.
QCoro::Task<bool> VarneloController::_hasPendingLocalSyncFacts(std::string userId) {
    // An edit between its commit and its row in the queue is pending too: a read of the queue
    // that misses it would let cloud data overwrite it.
    if (editsBeingQueued_ > 0) {
        co_return true;
    }
    auto reading = syncQueue_.pendingOperations(userId);
    const std::vector<SyncOperationRecord> operations = co_await std::move(reading);
    if (!operations.empty() || editsBeingQueued_ > 0) {
        co_return true;
    }
    auto loading = localCache_.loadSyncFallbackIntents(userId);
    const std::vector<Json> intents = co_await std::move(loading);
    // An edit that began queueing during the reads counts as pending, even if both reads missed
    // it.
    co_return !intents.empty() || editsBeingQueued_ > 0;
}

// Returns the queued operations followed by the fallback intents. A result is accepted when no
// edit is being queued after the reads, or in the eighth round regardless, so a caller that needs
// a complete list must check editsBeingQueued_ itself.
QCoro::Task<std::vector<SyncOperationRecord>> VarneloController::_unsyncedEdits(std::string userId) {
    for (int round = 1;; ++round) {
        if (editsBeingQueued_ > 0) {
            // A copy, because _beginQueueingEdit may put a new result into the member while this
            // one is awaited.
            const SharedResult<> queued = editsQueued_;
            co_await queued.wait();
        }
        auto reading = syncQueue_.pendingOperations(userId);
        std::vector<SyncOperationRecord> edits = co_await std::move(reading);
        auto loading = localCache_.loadSyncFallbackIntents(userId);
        const std::vector<Json> intents = co_await std::move(loading);
        // A count above zero here means an edit started during the reads and may be absent from
        // them, so the round is repeated.
        if (editsBeingQueued_ == 0 || round >= kMaxQueueWaitRounds) {
            for (const Json& intent : intents) {
                edits.push_back(_intentAsOperation(intent));
            }
            co_return edits;
        }
    }
}

// Must be paired with one _endQueueingEdit. The first of several overlapping edits creates a fresh
// result for waiters, and the others share it: two edits take the count from 0 to 1 to 2.
void VarneloController::_beginQueueingEdit() {
    if (editsBeingQueued_++ == 0) {
        editsQueued_ = SharedResult<>();
    }
}

// Wakes the waiters when the last overlapping edit is done: 2 to 1 does nothing, 1 to 0 sets the
// result. The test for a positive count keeps an extra call from pushing it below zero.
void VarneloController::_endQueueingEdit() {
    if (editsBeingQueued_ > 0 && --editsBeingQueued_ == 0) {
        // A woken waiter could start another edit and replace the member; the local copy is not
        // affected by that.
        SharedResult<> queued = editsQueued_;
        queued.setValue();
    }
}

// Returns no value if one operation is more than a preference edit, otherwise one patch per fund
// still kept. Operations only say which fields changed; the values come from the current state, so
// two queued memo edits of one fund become a single patch with its present memo.
std::optional<Json>
VarneloController::_preferencePatchesForPendingOperations(const std::vector<SyncOperationRecord>& operations,
                                                          const VarneloDataState& state) const {
    std::map<std::string, std::set<std::string>, std::less<>> fieldsByCode;
    for (const SyncOperationRecord& operation : operations) {
        if (!_preferencePatch(operation.entityId, operation.entityType, operation.patch)) {
            return std::nullopt;
        }
        const std::string code(trimText(operation.entityId));
        // Without a code no fund can be addressed, so the flush falls back to the whole document.
        if (code.empty()) {
            return std::nullopt;
        }
        // Fields from several operations on one fund are united: a memo edit and a
        // reminderNavTarget edit give one patch with both.
        std::set<std::string>& fields = fieldsByCode[code];
        for (const char* field : kSyncPreferenceFields) {
            if (operation.patch.contains(field)) {
                fields.insert(field);
            }
        }
    }
    std::vector<std::string> codes;
    for (const auto& [code, fields] : fieldsByCode) {
        codes.push_back(code);
    }
    // The map orders codes by bytes, this by UTF-16 code units. The two orders can differ for
    // characters outside the basic plane.
    std::stable_sort(codes.begin(), codes.end(),
                     [](const std::string& a, const std::string& b) { return utf16Less(a, b); });
    Json patches = Json::array();
    for (const std::string& code : codes) {
        const FundSummary* fund = state.fundsByCode->find(code);
        // The fund is no longer kept, so its edit is dropped. If that holds for all of them the
        // array stays empty, which _flushJob takes as nothing to upload.
        if (fund == nullptr) {
            continue;
        }
        const Json record = fund->toJson();
        Json patch = {{"code", code}, {"name", jsonField(record, "name")}};
        for (const char* field : kSyncPreferenceFields) {
            // Fields that no operation touched are left out, so the patch does not send a value
            // that was not edited on this device.
            if (!fieldsByCode[code].contains(field)) {
                continue;
            }
            // A record without "memo" supplies its "remark" instead, and the patch still names the
            // field "memo".
            const bool memoAbsent = std::string_view(field) == "memo" && !record.contains("memo");
            patch[field] = jsonField(record, memoAbsent ? "remark" : field);
        }
        patches.push_back(std::move(patch));
    }
    return patches;
}

} // namespace varnelo
