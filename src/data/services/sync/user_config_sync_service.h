#pragma once

#include "core/async/clock.h"
#include "core/async/life_flag.h"
#include "core/containers/ordered_set.h"
#include "core/errors/app_exception.h"
#include "core/json/json.h"

#include <QCoro/QCoroTask>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnelo {

class RealtimeChannel;
class SupabaseClient;

// The cloud login session cannot be used: the message is the text a screen shows as it is, the
// cause the failure behind it (none when the session is simply missing, expired or another user's).
class CloudSessionException : public AppException {
public:
    explicit CloudSessionException(const std::string& message, std::exception_ptr cause = nullptr)
        : AppException(message)
        , cause_(std::move(cause)) {}

    const std::exception_ptr& cause() const { return cause_; }

private:
    std::exception_ptr cause_;
};

// A business-facts document pulled from the cloud.
struct AppUserConfigPayload {
    // The document in its normalised form (normalizeUserConfigPayloadFromCloud).
    Json payload;
    // Modules the reply carried damaged: a merge must not apply them.
    OrderedStringSet invalidModules;
    // The invalid modules and the business modules the reply did not carry at all.
    OrderedStringSet unavailableModules;
};

// Whether a reminder time can be saved: exactly "HH:MM" (two-digit hours and minutes), from 09:30
// to 16:10 or from 18:00 on.
bool isSupportedNotificationTime(std::string_view time);

// The only reader and writer of a user's business-facts document in the hosted backend, and of the
// small settings that travel beside it: fund preference patches, reminder settings, and the
// preference events other devices of the user learn of them by.
//
// Every call to the backend is limited to kCallTimeout; past it the call fails with
// TimeoutException. Failures are AppException with a ready Chinese text (the texts below),
// CloudSessionException, TimeoutException, or the backend client's own errors (PostgrestException)
// passed on unchanged. Nothing is retried here except the read-back of the reminder settings;
// retrying is the sync queue's business.
//
// Whole-document saves are guarded by an optimistic version check. The expected version is the
// cloud version the local state last took in: the version of this instance's own last successful
// replace, or the "dataVersion" the document being saved carries (the remote merge copies it from
// the pulled document it merged), whichever is higher. A version that was only read (a poll, a
// read-back, a pull whose result was dropped) never counts, so a save can never overwrite changes
// of another device that this device has not merged. When the cloud has moved on, the save is
// still made against the newer version if everything the cloud changed since is already in the
// document being saved (this device's own preference patches, settings merged from preference
// events); otherwise it fails with "SYNC_VERSION_CONFLICT" and the caller has to merge first.
//
// One instance serves the whole run. All calls run on the UI thread; calls for one user may
// interleave, the caller serialises saves.
class UserConfigSyncService {
public:
    // Gives the backend client to use, or none when there is no backend.
    using ClientSource = std::function<SupabaseClient*()>;
    using PreferenceEventCallback = std::function<void(const Json& event)>;
    using ChannelStatusCallback = std::function<void(bool subscribed)>;

    static constexpr Duration kCallTimeout = std::chrono::seconds(6);
    static constexpr std::size_t kMaxFundPreferencePatches = 500;
    static constexpr const char* kPreferenceEventTable = "user_notification_preference_events";
    static constexpr const char* kPreferenceChannelPrefix = "user-notification-preferences:";

    // `client` defaults to the process-wide backend client (SupabaseClient::shared()); a test makes a
    // second device by handing the service a client of its own.
    explicit UserConfigSyncService(Clock& clock, ClientSource client = {});

    // ---- the business-facts document

    // Pulls the user's document ("get_user_business_facts_v2").
    // Fails with "Supabase 未初始化", CloudSessionException, "云端业务数据响应格式无效" (the reply is
    // not a map), "SYNC_RPC_NOT_DEPLOYED" (no such procedure on the backend), or the backend error.
    QCoro::Task<AppUserConfigPayload> fetchCurrentPayload(std::string userId);

    // Replaces the user's document by `document` (a business payload or upload document, brought into
    // canonical form here) against the expected version, then reads it back and proves the cloud holds
    // it. Gives the cloud version the document now has (0 when the backend named none).
    // `forceTakeover`: the user chose to overwrite the cloud; the current cloud version is pulled and
    // used as expected version whatever this device took in.
    // Fails before sending anything with "空核心业务载荷未携带明确清空标记，已阻止覆盖云端" (no business
    // data and no clearing mark), "云端业务版本读取失败，已阻止覆盖同步" (no positive version) or
    // "SYNC_VERSION_CONFLICT" (nothing taken in yet, and the cloud holds data the document lacks);
    // after sending with the reply's "errorCode" (default "SYNC_VERSION_CONFLICT") for a refused
    // version, "检测到当前账号正在其他设备活跃，覆盖同步未生效", "SYNC_RPC_NOT_DEPLOYED", or
    // "云端业务数据保存校验失败：" and what the read-back showed differently; authentication errors of
    // the backend pass unchanged. A save that fails in its read-back may have replaced the document.
    QCoro::Task<std::int64_t> savePayload(std::string deviceId, Json document, std::string userId,
                                          bool forceTakeover = false);

    // The cloud version the user's local state is known to hold: the version of this instance's last
    // successful replace, raised by the "dataVersion" of a document handed to savePayload. None before.
    std::optional<std::int64_t> incorporatedCloudVersion(const std::string& userId) const;

    // ---- preferences, reminder settings, preference events

    // Writes fund preference patches ({"code", "name"?, "memo"?, "reminderChangeRange"?,
    // "reminderNavTarget"?}, merged per fund first) through "patch_user_fund_preferences", announces
    // them as a preference event and proves them in one read-back. Patches that carry nothing but
    // code and name are dropped; with none left nothing is sent (a valid session is still needed).
    // More than kMaxFundPreferencePatches funds: "基金偏好补丁超过 500 条，已拒绝保存", nothing sent.
    QCoro::Task<> saveFundPreferencePatches(Json patches, std::string userId);

    // Writes the reminder settings through "patch_user_custom_settings", announces them, and reads
    // them back up to 3 times (pauses of 200 and 400 ms). A time isSupportedNotificationTime refuses
    // fails with InvalidArgumentException ("reminderTime") before anything is sent; a read-back that
    // never agrees fails with "云端提醒设置保存后校验失败：" and the last try's error.
    QCoro::Task<> saveNotificationSettings(bool fundEnabled, std::string reminderTime, std::string userId);

    // The id of the user's newest preference event; 0 when there is none.
    QCoro::Task<std::int64_t> fetchLatestNotificationPreferenceEventId(std::string userId);

    // Writes to the cloud this instance has started (document, preferences, reminder settings): a
    // pull made before the count moved may not hold what was written since.
    std::uint64_t writesStarted() const { return writesStarted_; }

    // Subscribes to the user's preference events (inserts into the event table for that user).
    // `onEvent` gets each event's payload map with "_eventId" set to the row's id (when it is a number
    // or a text); rows of another user and rows whose payload is not a map are ignored. `onStatus`
    // hears true when the channel is subscribed and false for every other status; `onResubscribed`
    // runs each time the channel is subscribed again after having been subscribed before. None when
    // there is no backend or the user id is empty. Unsubscribe with the channel.
    std::shared_ptr<RealtimeChannel>
    subscribeNotificationPreferenceEvents(const std::string& userId, PreferenceEventCallback onEvent,
                                          ChannelStatusCallback onStatus = {},
                                          std::function<void()> onResubscribed = {});
    // Leaves and forgets the channel; nothing without a backend.
    QCoro::Task<> unsubscribeNotificationPreferenceEvents(std::shared_ptr<RealtimeChannel> channel);

private:
    std::uint64_t writesStarted_ = 0;
    // A cloud document kept for a later comparison: its compact text ("" for {}) and this device's
    // own changes since, applied when it is read. Parsed, a document of many trades is several times
    // its text, and it is read only when a save finds the cloud moved on.
    struct RememberedDocument {
        std::string text;
        std::vector<std::function<void(Json&)>> ownChanges;
        static RememberedDocument of(const Json& document);
        Json read() const;
    };
    // What this instance knows of a user's cloud document.
    struct CloudKnowledge {
        // The version the local state last took in, and that document's facts as far as known ({}
        // when not), with this device's own later patches applied.
        std::int64_t takenInVersion = 0;
        std::shared_ptr<RememberedDocument> takenIn = std::make_shared<RememberedDocument>();
        // The newest pull handed out, with this device's own later patches applied. The same object
        // as takenIn once a merge took that pull in: a document of many trades is kept once.
        std::int64_t pulledVersion = 0;
        std::shared_ptr<RememberedDocument> pulled = std::make_shared<RememberedDocument>();
    };

    // The client as the calls keep it across their waits: the shared client may be dropped meanwhile
    // (the end of the run), and the next touch then ends the call.
    using LiveClient = Watched<SupabaseClient>;

    LiveClient _client() const;
    QCoro::Task<LiveClient> _authenticatedClientFor(std::string userId);
    QCoro::Task<std::int64_t> _expectedVersion(std::string userId, Json sanitized, bool forceTakeover);
    QCoro::Task<Json> _replace(LiveClient client, std::string userId, Json upload, std::string device,
                               bool forceTakeover, std::int64_t expected, Json receivedUpdatedAt);
    QCoro::Task<> _verifySavedBusinessPayload(Json expected, std::string userId);
    QCoro::Task<> _verifyNotificationSettings(bool fundEnabled, std::string reminderTime, std::string userId);
    QCoro::Task<> _publishNotificationPreferenceEvent(LiveClient client, Json event, std::string userId);

    // Keeps `document` (a pull's, of `version`) unless a newer pull is kept.
    void _rememberPull(const std::string& userId, std::int64_t version,
                       std::shared_ptr<RememberedDocument> document);
    void _rememberReplace(const std::string& userId, std::int64_t version, const Json& sanitized);
    // Raises the taken-in version to the one a saved document carries.
    void _rememberMergedVersion(const std::string& userId, const Json& sanitized);
    void _rememberOwnChange(const std::string& userId, std::function<void(Json&)> apply);
    // What the cloud document `cloud` holds that replacing it by `sanitized` would lose unseen.
    std::optional<std::string> _unmergedChange(const std::string& userId, const Json& cloud,
                                               const Json& sanitized) const;

    Clock& clock_;
    ClientSource clientSource_;
    std::map<std::string, CloudKnowledge, std::less<>> knowledge_;
    // A call the service's owner stopped waiting for (a disposed controller's) goes on; when its
    // reply comes after the service is gone, it ends there instead of writing into the freed service.
    LifeFlag life_;
};

} // namespace varnelo
