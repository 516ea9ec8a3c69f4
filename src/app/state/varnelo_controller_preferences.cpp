/*
 * Brings notification settings and per-fund reminder preferences from the cloud into the published
 * state, by two routes that end in the same code. A live event enters at
 * applyRemoteNotificationPreferenceEvent, which checks its user, buffers it while that user's data
 * is not loaded, and otherwise runs _applyPreferenceEvent on preferenceEventChain_. The poll
 * compares the latest event id with the one last seen and, when they differ, reads the whole
 * document and sends its parts through that same entry as events without an id. After reading the
 * store or the cloud, the code checks again that the user still holds, because a switch can happen
 * during the wait.
 */
#include "app/state/varnelo_controller.h"

#include "app/services/business_sync_payload_service.h"
#include "app/services/controller_ports.h"
#include "core/async/detach.h"
#include "core/json/json.h"
#include "core/json/json_text.h"
#include "core/log/log.h"
#include "core/text/unicode_text.h"
#include "data/services/local/notification_service.h"
#include "data/services/sync/sync_operation_store.h"
#include "data/services/sync/user_config_sync_service.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <set>

namespace varnelo {
namespace {

constexpr std::size_t kMaxBufferedEventsPerUser = 100;
constexpr int kMaxPollFailures = 5;
constexpr std::chrono::minutes kMaxPollBackoff{15};
// Also decides which funds of a polled document are passed on: a fund with none of these keys is
// left out.
constexpr std::array<const char*, 3> kPreferenceFields = {"memo", "reminderChangeRange", "reminderNavTarget"};

// The preference fields that local edits not yet in the cloud changed, per fund code.
std::map<std::string, std::set<std::string>, std::less<>>
_pendingPreferenceFields(const std::vector<SyncOperationRecord>& edits) {
    std::map<std::string, std::set<std::string>, std::less<>> fields;
    for (const SyncOperationRecord& edit : edits) {
        if (edit.entityType != "fund" || !edit.patch.is_object()) {
            continue;
        }
        std::string code = normalizeCode(jsonField(edit.patch, "code"));
        // The code in the patch wins. The entity id stands in when that code is empty, and an edit
        // with neither protects no field.
        if (code.empty()) {
            code = std::string(trimText(edit.entityId));
        }
        for (const char* field : kPreferenceFields) {
            // The test is for the key alone, so a field that an edit set to null counts as edited
            // too.
            if (!code.empty() && edit.patch.contains(field)) {
                fields[code].insert(field);
            }
        }
    }
    return fields;
}

} // namespace

// Serves live events and those the poll builds. An event with a blank userId is taken as meant for
// the active user; one that names another user is dropped.
QCoro::Task<> VarneloController::applyRemoteNotificationPreferenceEvent(Json event) {
    if (disposed_) {
        co_return;
    }
    const std::optional<std::string> user = _activeUserId();
    if (!user) {
        co_return;
    }
    const std::string userId = *user;
    const std::string eventUser(trimText(asString(jsonField(event, "userId"))));
    if (!eventUser.empty() && eventUser != userId) {
        co_return;
    }
    // Event ids are compared within one user. Without this reset, a new user's lower ids would
    // count as already applied after a switch.
    if (preferenceEventUserId_ != userId) {
        preferenceEventUserId_ = userId;
        lastAppliedPreferenceEventId_ = 0;
    }
    if (loadedUserId_ != userId) {
        // Applied by initialize once this user's data is loaded.
        std::vector<Json>& buffered = bufferedPreferenceEvents_[userId];
        // With a full buffer the incoming event is dropped and the older ones stay.
        if (buffered.size() < kMaxBufferedEventsPerUser) {
            buffered.push_back(std::move(event));
        }
        co_return;
    }
    if (!published_) {
        co_return;
    }
    // A coroutine lambda reads its captures from the closure, so the closure has to outlast the
    // run. The copied userId lets _applyPreferenceEvent notice a switch of user that happened
    // while the job was waiting in the chain.
    std::function<QCoro::Task<>()> job = [this, userId, event = std::move(event)]() -> QCoro::Task<> {
        auto applying = _applyPreferenceEvent(userId, event);
        co_await std::move(applying);
    };
    auto chained = preferenceEventChain_.run<void>(std::move(job));
    co_await std::move(chained);
}

QCoro::Task<> VarneloController::_applyPreferenceEvent(std::string userId, Json event) {
    if (!_userHolds(userId) || !published_) {
        co_return;
    }
    // With the mark at 7, ids 6 and 7 are dropped and 8 goes on. An event without a readable id
    // passes this test and leaves the mark where it is.
    const std::optional<std::int64_t> eventId = asInt(jsonField(event, "_eventId"));
    if (eventId && *eventId <= lastAppliedPreferenceEventId_) {
        co_return;
    }
    const std::string kind = asString(jsonField(event, "kind"));
    const Json& settingsPatch = jsonField(event, "patch");
    const Json& fundPatches = jsonField(event, "patches");
    std::optional<AppNotificationSettings> settings;
    Json fragment = Json::object();
    if (kind == "notification_settings" && settingsPatch.is_object()) {
        // The patch goes through AppNotificationSettings and back, so the fragment holds the form
        // that toCloud writes and not the raw patch.
        settings = AppNotificationSettings::fromCloud(settingsPatch);
        fragment["customSettings"] = {{"notificationSettings", settings->toCloud()}};
    } else if (kind == "fund_preferences" && fundPatches.is_array()) {
        Json funds = Json::array();
        for (const Json& patch : fundPatches) {
            if (patch.is_object()) {
                funds.push_back(patch);
            }
        }
        fragment["funds"] = std::move(funds);
    } else {
        co_return;
    }
    // An event of another kind, or without a usable patch, has returned above and does not move
    // the mark. It moves before the first wait below.
    if (eventId) {
        lastAppliedPreferenceEventId_ = *eventId;
    }

    // A failed save falls back to savePendingSettings, and a failure of that is only logged: the
    // settings are still merged into the state below.
    if (settings) {
        try {
            notificationSettings_.saveSettings(*settings, userId);
        } catch (...) {
            debugPrintFailure("实时提醒设置本地保存失败", std::current_exception());
            try {
                notificationSettings_.savePendingSettings(*settings, userId);
            } catch (...) {
                debugPrintFailure("实时提醒设置待重试保存失败", std::current_exception());
            }
        }
    }

    if (fragment.contains("funds")) {
        // A memo or reminder edited here and not yet in the cloud stays: the event may be the echo
        // of an older upload of this device, and the queued edit uploads the current value later.
        auto reading = _unsyncedEdits(userId);
        const std::vector<SyncOperationRecord> edits = co_await std::move(reading);
        if (!_userHolds(userId) || !published_) {
            co_return;
        }
        const auto pending = _pendingPreferenceFields(edits);
        for (Json& fund : fragment["funds"]) {
            const auto found = pending.find(normalizeCode(jsonField(fund, "code")));
            if (found == pending.end()) {
                continue;
            }
            // With a memo edit still queued, an event that brings memo and reminderNavTarget for
            // the same fund loses the memo and keeps the reminderNavTarget.
            for (const std::string& field : found->second) {
                fund.erase(field);
            }
        }
    }

    // Read after the wait above. Nothing suspends from here to the call of persistLocalState, so
    // an edit published during that wait is part of the base of the merge.
    const std::shared_ptr<const VarneloDataState> shown = published_;
    const Json local = encodeStateWithFundSnapshots(*shown);
    Json merged = syncPayloads().applyRemotePayload(local, fragment, {.preserveLocalModules = true});
    if (settings) {
        // Only the reminder settings come from the event; every other custom setting stays local.
        const Json& localSettings = jsonField(local, "customSettings");
        Json customSettings = localSettings.is_object() ? localSettings : Json::object();
        customSettings["notificationSettings"] = settings->toCloud();
        merged["customSettings"] = std::move(customSettings);
    }
    // Compared as text: an event that changes nothing ends here, without saving or publishing a
    // state.
    if (dumpJson(merged) == dumpJson(local)) {
        co_return;
    }
    const auto next = _stateFromMergedPayload(merged, *shown);
    // The change came from the cloud: saved and published, nothing queued.
    detach(persistLocalState(next, userId), "实时偏好事件本地保存失败");
}

QCoro::Task<> VarneloController::refreshNotificationPreferencesFromCloud() {
    if (disposed_) {
        co_return;
    }
    const std::optional<std::string> user = _activeUserId();
    if (!user || loadedUserId_ != user) {
        co_return;
    }
    // Monotonic time, so that setting the wall clock neither stretches nor cuts the backoff.
    if (preferencePollBackoffUntil_ && clock_.monotonicNow() < *preferencePollBackoffUntil_) {
        co_return;
    }
    // Taken before the poll starts; _pollNotificationPreferences drops the document it read when
    // this number has changed by then.
    const std::int64_t version = businessMutationVersion_;
    if (preferencePollFuture_) {
        const SharedResult<> running = *preferencePollFuture_;
        co_await running.wait();
        co_return;
    }
    const SharedResult<> poll;
    // Stored before the poll starts, so that the callback below finds it even when the poll ends
    // at once. A caller that arrives meanwhile waits for this poll and starts none of its own.
    preferencePollFuture_ = poll;
    completeFrom<void>(_pollNotificationPreferences(*user, version), poll, [this, poll] {
        if (preferencePollFuture_ && *preferencePollFuture_ == poll) {
            preferencePollFuture_.reset();
        }
    });
    co_await poll.wait();
}

// A failed read or apply ends here in a longer backoff and a log line, not in an error for the
// waiting callers.
QCoro::Task<> VarneloController::_pollNotificationPreferences(std::string userId, std::int64_t version) {
    std::exception_ptr failure;
    try {
        auto reading = userConfigSync_.fetchLatestNotificationPreferenceEventId(userId);
        const std::int64_t latest = co_await std::move(reading);
        if (!_userHolds(userId)) {
            co_return;
        }
        // An unchanged id spares reading the whole document. It counts as a success and clears the
        // backoff.
        if (const auto seen = seenPreferenceEventIds_.find(userId);
            seen != seenPreferenceEventIds_.end() && seen->second == latest) {
            preferencePollFailures_ = 0;
            preferencePollBackoffUntil_.reset();
            co_return;
        }
        auto pulling = userConfigSync_.fetchCurrentPayload(userId);
        const AppUserConfigPayload pulled = co_await std::move(pulling);
        if (!_userHolds(userId) || businessMutationVersion_ != version) {
            // A local edit was committed while the document was read: read it again next time.
            co_return;
        }
        const Json& document = pulled.payload;
        const Json& notificationSettings =
            jsonField(jsonField(document, "customSettings"), "notificationSettings");
        if (notificationSettings.is_object()) {
            auto applying = applyRemoteNotificationPreferenceEvent(
                Json{{"kind", "notification_settings"}, {"patch", notificationSettings}});
            co_await std::move(applying);
        }
        if (const Json& funds = jsonField(document, "funds"); funds.is_array()) {
            Json patches = Json::array();
            for (const Json& fund : funds) {
                if (fund.is_object() &&
                    std::any_of(kPreferenceFields.begin(), kPreferenceFields.end(),
                                [&fund](const char* field) { return fund.contains(field); })) {
                    patches.push_back(fund);
                }
            }
            if (!patches.empty()) {
                auto applying = applyRemoteNotificationPreferenceEvent(
                    Json{{"kind", "fund_preferences"}, {"patches", std::move(patches)}});
                co_await std::move(applying);
            }
        }
        // Noted only after both parts were handed on: if reading or applying throws, the id stays
        // unseen and a later poll reads the document again.
        seenPreferenceEventIds_[userId] = latest;
        preferencePollFailures_ = 0;
        preferencePollBackoffUntil_.reset();
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    // The failure count and the backoff are not kept per user, so a poll for a user who has left
    // must not delay those of the next one.
    if (_userHolds(userId)) {
        // Failures 1 to 5 give waits of 1, 2, 4, 8 and 16 minutes, and kMaxPollBackoff cuts the
        // last to 15. Further failures stay at 5, which also bounds the shift.
        preferencePollFailures_ = std::clamp(preferencePollFailures_ + 1, 1, kMaxPollFailures);
        const auto backoff =
            std::clamp<std::chrono::minutes>(std::chrono::minutes(1 << (preferencePollFailures_ - 1)),
                                             std::chrono::minutes(1), kMaxPollBackoff);
        preferencePollBackoffUntil_ = clock_.monotonicNow() + backoff;
    }
    debugPrintFailure("提醒设置兜底同步失败", failure);
}

} // namespace varnelo
