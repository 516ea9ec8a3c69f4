#include "app/state/varnelo_controller.h"

#include "app/services/business_sync_payload_service.h"
#include "app/services/controller_ports.h"
#include "core/errors/app_exception.h"
#include "core/json/json.h"
#include "core/json/json_text.h"
#include "core/log/log.h"
#include "data/services/sync/sync_operation_store.h"
#include "shared/china_time.h"

#include <chrono>

namespace varnelo {
namespace {

constexpr const char* kNoCoreDataMessage =
    "本地没有核心业务数据，已阻止覆盖云端；如需清空云端，请完成二次确认";
constexpr const char* kNotHydratedMessage = "本地业务数据尚未载入，已阻止覆盖云端，将在数据载入后重试";
constexpr const char* kUploadSuccessMessage = "已同步到云端";
constexpr const char* kUploadFailureMessage = "本地已保存，云端同步失败";

} // namespace

bool VarneloController::hasCoreBusinessPayload(const Json& document) {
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
    return nonEmpty("fundTags", false) || nonEmpty("fundTags", true);
}

void VarneloController::markPayloadAsExplicitlyCleared(Json& document, Instant now) {
    const Json& existing = jsonField(document, "customSettings");
    Json settings = existing.is_object() ? existing : Json::object();
    settings["businessSyncState"] = {{"status", "cleared"},
                                     {"changedAt", chinaWallIsoText(toChinaTime(now))}};
    document["customSettings"] = std::move(settings);
}

BusinessSyncPayloadService& VarneloController::syncPayloads() {
    if (!syncPayloads_) {
        syncPayloads_ = std::make_unique<BusinessSyncPayloadService>(clock_);
    }
    return *syncPayloads_;
}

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
    std::vector<std::string> ids{record.operationId};

    Json snapshot = syncPayloads().buildUploadPayload(*state);
    auto storing = syncQueue_.enqueueOperation(std::move(record), std::move(snapshot));
    co_await std::move(storing);
    if (!_userHolds(userId)) {
        co_return std::nullopt;
    }
    co_return ids;
}

QCoro::Task<bool> VarneloController::_syncCurrentUserPayload(bool mayClearRemote, std::string userId,
                                                             std::optional<Json> preferencePatches,
                                                             std::vector<std::string> operationIds,
                                                             bool updateStatus,
                                                             std::optional<std::string> successMessage,
                                                             std::optional<std::string> failureMessage) {
    if (!_userHolds(userId) || !published_) {
        co_return false;
    }
    const std::int64_t version = businessMutationVersion_;
    try {
        if (preferencePatches && preferencePatches->is_array() && !preferencePatches->empty()) {
            auto patching = userConfigSync_.saveFundPreferencePatches(std::move(*preferencePatches), userId);
            co_await std::move(patching);
        } else {
            // The whole document replaces the cloud's: only from data that was really this user's
            // (a stored payload or a merged cloud document), never from the empty state a sign-out
            // leaves behind.
            if (hydratedUserId_ != userId) {
                throw AppException(kNotHydratedMessage);
            }
            Json document = syncPayloads().buildUploadPayload(*published_);
            if (!hasCoreBusinessPayload(document)) {
                if (!mayClearRemote) {
                    throw AppException(kNoCoreDataMessage);
                }
                markPayloadAsExplicitlyCleared(document, clock_.now());
            }
            auto readingDevice = localCache_.getOrCreateDeviceId();
            const std::string deviceId = co_await std::move(readingDevice);
            auto uploading = userConfigSync_.savePayload(deviceId, std::move(document), userId);
            co_await std::move(uploading);
        }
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

// ---- Hooks of the sync queue and the preference events.

QCoro::Task<> VarneloController::flushPendingSyncOperations() {
    co_return;
}

void VarneloController::schedulePendingSyncRetry(std::string) {}

QCoro::Task<> VarneloController::resetPendingSyncRetryIfQueueDrained(std::string) {
    co_return;
}

QCoro::Task<> VarneloController::applyRemoteNotificationPreferenceEvent(Json) {
    co_return;
}

} // namespace varnelo
