/*
 * Pulls and replaces a user's business document in the cloud, and saves fund preferences and
 * reminder settings through narrower calls. Pulls and writes first obtain a client whose session
 * belongs to the given user, and a write is followed by a new pull that compares the cloud with
 * what was sent. knowledge_ holds, per user, the last pulled document and the one the local state
 * has taken in; savePayload sends the version of the latter, so that the server can refuse a stale
 * overwrite. Coroutines take a watch on life_ before waiting and stop once the service is gone,
 * before touching its members again.
 */
#include "data/services/sync/user_config_sync_service.h"

#include "core/async/race.h"
#include "core/async/run_on_pool.h"
#include "core/json/json_text.h"
#include "core/log/log.h"
#include "core/supabase/realtime_client.h"
#include "core/supabase/supabase_client.h"
#include "core/supabase/supabase_errors.h"
#include "core/text/plain_text.h"
#include "core/text/unicode_text.h"
#include "data/models/fund_models.h"
#include "data/services/local/notification_service.h"
#include "data/services/sync/business_facts_comparison.h"
#include "data/services/sync/business_facts_document.h"
#include "data/services/sync/cloud_auth_error.h"
#include "data/services/sync/cloud_document_normalization.h"
#include "shared/china_time.h"

#include <array>

namespace varnelo {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNotInitialized = "Supabase 未初始化";
constexpr const char* kSessionUnreachable = "云端连接暂时不可用，请检查网络后重试";
constexpr const char* kSessionExpired = "云端登录会话已失效，请重新登录后再同步";
constexpr const char* kInvalidReply = "云端业务数据响应格式无效";
// Serves both as the message thrown to callers and as the fragment _isSyncRpcNotDeployed looks for
// in server messages, so changing it affects both.
constexpr const char* kRpcNotDeployed = "SYNC_RPC_NOT_DEPLOYED";
constexpr const char* kEmptyWithoutClearMark = "空核心业务载荷未携带明确清空标记，已阻止覆盖云端";
constexpr const char* kVersionUnreadable = "云端业务版本读取失败，已阻止覆盖同步";
constexpr const char* kVersionConflict = "SYNC_VERSION_CONFLICT";
constexpr const char* kDeviceConflict = "检测到当前账号正在其他设备活跃，覆盖同步未生效";
// Ends in a colon because the throwing code appends what differed.
constexpr const char* kSaveVerifyFailed = "云端业务数据保存校验失败：";
constexpr const char* kTooManyPatches = "基金偏好补丁超过 500 条，已拒绝保存";
constexpr const char* kUnsupportedReminderTime = "提醒时间必须在 09:30–16:10 或 18:00–23:59";
constexpr const char* kSettingsReadBackDiffers = "云端提醒设置回读内容不一致";
constexpr const char* kSettingsVerifyFailed = "云端提醒设置保存后校验失败：";
constexpr const char* kPublishFailed = "提醒设置实时事件发布失败，保留轮询兜底";

constexpr const char* kGetFacts = "get_user_business_facts_v2";
constexpr const char* kReplaceFacts = "replace_user_business_facts_v2";
constexpr const char* kPatchFundPreferences = "patch_user_fund_preferences";
constexpr const char* kPatchCustomSettings = "patch_user_custom_settings";
constexpr const char* kPublishEvent = "publish_user_notification_preference_event";

// The fund fields treated as preferences. The same list drives the local replay of patches, the
// choice of funds to check after a save and the comparison itself, so a new key has to be added
// only here.
constexpr std::array<std::string_view, 3> kPreferenceKeys = {"memo", "reminderChangeRange",
                                                             "reminderNavTarget"};
constexpr int kSettingsReadBackTries = 3;

bool _contains(std::string_view text, std::string_view fragment) {
    return text.find(fragment) != std::string_view::npos;
}

// PGRST202 is PostgREST's code for a function it cannot find. The text checks also require the
// procedure's own name, so that a complaint about some other function is not taken for this one
// missing.
bool _isMissingRpc(const PostgrestException& error, std::string_view name) {
    const std::string& message = error.serverMessage();
    return error.code() == "PGRST202" ||
           (_contains(message, "Could not find the function") && _contains(message, name)) ||
           (_contains(message, "function") && _contains(message, "does not exist") &&
            _contains(message, name));
}

bool _isSyncRpcNotDeployed(const PostgrestException& error) {
    return _contains(error.serverMessage(), kRpcNotDeployed);
}

bool _isAuthenticationFailure(const PostgrestException& error) {
    return _contains(error.serverMessage(), "未登录") || _contains(error.serverMessage(), "JWT") ||
           error.code() == "401" || error.code() == "PGRST301";
}

// Logged before the error is translated, because the AppException thrown in its place no longer
// carries the code, details or hint.
void _logRpcFailure(std::string_view name, const PostgrestException& error) {
    debugPrint("云端同步 RPC 失败 [rpc=" + std::string(name) + " code=" + error.code() +
               " message=" + error.serverMessage() + " details=" + error.details().value_or("") +
               " hint=" + error.hint().value_or("") + "]");
}

// Returns 0 for a version that is missing, unreadable, zero or negative. Callers can then treat
// anything below 1 as "no version known".
std::int64_t _positiveVersion(const Json& document) {
    const auto version = asInt(jsonField(document, "dataVersion"));
    return version && *version > 0 ? *version : 0;
}

// The server reports a version conflict as an ordinary reply, not as an error, so each reply of
// the replace call has to be tested with this.
bool _isConflict(const Json& reply) {
    return reply.is_object() && asString(jsonField(reply, "status")) == "conflict";
}

std::string _conflictText(const Json& reply) {
    std::string code = asString(jsonField(reply, "errorCode"));
    return code.empty() ? kVersionConflict : code;
}

// The sanitised document with "_syncMeta" naming this device and the time of the upload.
Json _uploadDocument(const Json& sanitized, const std::string& device, const Clock& clock) {
    const Json& existing = jsonField(sanitized, "_syncMeta");
    // A missing or null entry is fine and starts empty; a text, number or list is refused rather
    // than overwritten.
    if (!existing.is_null() && !existing.is_object()) {
        throw AppException("本地同步元数据格式无效");
    }
    Json meta = existing.is_object() ? existing : Json::object();
    // A blank device id leaves a deviceId already present in the metadata as it is.
    if (!device.empty()) {
        meta["deviceId"] = device;
    }
    meta["at"] = chinaWallIsoText(chinaNow(clock));
    // Works on a copy: the sanitised document stays without the upload stamp, since it is later
    // compared with the cloud and remembered as the base.
    Json upload = sanitized;
    upload["_syncMeta"] = std::move(meta);
    return upload;
}

// Writes fund preference patches into a document the way the patch procedure does.
void _applyFundPatches(Json& document, const Json& patches) {
    // Indexing creates the entry when it is absent, so a document without funds gets an empty list
    // and can still take the patches.
    Json& funds = document["funds"];
    if (!funds.is_array()) {
        funds = Json::array();
    }
    for (const Json& patch : patches) {
        const std::string code = asString(jsonField(patch, "code"));
        Json* target = nullptr;
        for (Json& fund : funds) {
            if (fund.is_object() && fundCodeFromMap(fund) == code) {
                // The loop runs on after a hit, so with duplicate codes the last fund is patched.
                // _verifyFundPreferencesAgainstRemote also ends up with the last one.
                target = &fund;
            }
        }
        if (!target) {
            funds.push_back(Json{{"code", code}});
            // Taken after push_back, which may move the elements of the list; the pointer is used
            // only within this round.
            target = &funds.back();
        }
        for (const std::string_view key : kPreferenceKeys) {
            // Only keys present in the patch are copied. A patch with just a memo leaves the
            // reminder fields alone, while a key present with null overwrites the old value. The
            // test also keeps the constant lookup from touching a key that does not exist.
            if (patch.contains(key)) {
                (*target)[std::string(key)] = patch[std::string(key)];
            }
        }
    }
}

void _applyNotificationSettings(Json& document, const Json& settings) {
    Json& custom = document["customSettings"];
    if (!custom.is_object()) {
        custom = Json::object();
    }
    // Replaces the reminder settings as a whole and leaves the other custom settings untouched.
    custom["notificationSettings"] = settings;
}

// The expected funds must come back from the cloud with the same preferences.
void _verifyFundPreferencesAgainstRemote(const Json& expectedFunds, const Json& cloud) {
    const Json& funds = jsonField(cloud, "funds");
    if (!funds.is_array()) {
        throw AppException(std::string(kSaveVerifyFailed) + "未返回基金偏好数据");
    }
    // Points into the cloud document instead of copying funds, so the map must not outlive it.
    std::map<std::string, const Json*, std::less<>> byCode;
    for (const Json& fund : funds) {
        if (!fund.is_object()) {
            continue;
        }
        if (std::string code = fundCodeFromMap(fund); !code.empty()) {
            byCode[std::move(code)] = &fund;
        }
    }
    for (const Json& expected : expectedFunds) {
        const std::string code = asString(jsonField(expected, "code"));
        const auto found = byCode.find(code);
        if (found == byCode.end()) {
            throw AppException(std::string(kSaveVerifyFailed) + "基金 " + code + " 未返回");
        }
        for (const std::string_view key : kPreferenceKeys) {
            // Keys the expected fund does not carry are skipped, so a patch of one field is not
            // judged by what the cloud holds in the others.
            if (expected.contains(key) &&
                !samePreferenceValue(jsonField(expected, key), jsonField(*found->second, key))) {
                throw AppException(std::string(kSaveVerifyFailed) + "基金 " + code + " 的 " +
                                   std::string(key) + " 不一致");
            }
        }
    }
}

} // namespace

bool isSupportedNotificationTime(std::string_view time) {
    const auto digit = [&](std::size_t at) { return isAsciiDigit(time[at]); };
    // The length is tested first, and the short-circuit keeps the later index reads inside the
    // text.
    if (time.size() != 5 || time[2] != ':' || !digit(0) || !digit(1) || !digit(3) || !digit(4)) {
        return false;
    }
    const int hours = (time[0] - '0') * 10 + (time[1] - '0');
    // "24:00" fails on the hour, and "09:60" fails because its fourth character is above '5'.
    // "16:05" gives hour 16 and passes on to the check below.
    if (hours > 23 || time[3] > '5') {
        return false;
    }
    // The form is settled above; whether the time lies in an accepted window is decided by
    // fundReminderDataMode, which gives no value for the others.
    return fundReminderDataMode(time).has_value();
}

UserConfigSyncService::UserConfigSyncService(Clock& clock, ClientSource client)
    : clock_(clock)
    , clientSource_(std::move(client)) {}

// Uses the injected source when there is one and the process-wide client otherwise. A source that
// throws counts as no client, so callers have a single empty case to handle. The pointer travels
// with the client's life watch because callers hold it across waits.
UserConfigSyncService::LiveClient UserConfigSyncService::_client() const {
    SupabaseClient* client = nullptr;
    try {
        client = clientSource_ ? clientSource_() : SupabaseClient::shared();
    } catch (...) {
        return {};
    }
    return client ? LiveClient(client, client->lifeWatch()) : LiveClient();
}

// Has three outcomes: an empty client when none is set up, a client whose session is valid for
// this user, or a CloudSessionException. Callers turn the empty one into their own error.
QCoro::Task<UserConfigSyncService::LiveClient>
UserConfigSyncService::_authenticatedClientFor(std::string userId) {
    const LiveClient client = _client();
    if (!client) {
        co_return LiveClient();
    }
    // Reads the session anew at each call, because the refresh below may replace or remove it. A
    // session of another user is as unusable as an expired one, which stops a document from being
    // written under the wrong account.
    const auto usable = [client, &userId] {
        const auto& session = client->auth().currentSession();
        return session && session->user.id == userId &&
               !session->expiresWithin(client->clock().now(), Duration::zero());
    };
    if (!usable()) {
        std::exception_ptr failure;
        try {
            std::function<QCoro::Task<std::optional<SupabaseSession>>()> start = [client] {
                return client->auth().getSession();
            };
            QCoro::Task<std::optional<SupabaseSession>> fetch =
                withTimeLimit<std::optional<SupabaseSession>>(std::move(start), clock_, kCallTimeout);
            // The returned session is dropped on purpose: the outcome is judged by usable, which
            // looks at the client's own state afterwards.
            co_await std::move(fetch);
        } catch (...) {
            failure = std::current_exception();
        }
        // A refused refresh has signed the client out; the session is judged below as it is now.
        if (failure && isRetryableCloudAuthError(failure)) {
            // A passing failure is reported as a connection problem, so the user is told to retry.
            // Other failures fall through to the second check and end as an expired session.
            throw CloudSessionException(kSessionUnreachable, failure);
        }
    }
    if (!usable()) {
        throw CloudSessionException(kSessionExpired);
    }
    co_return client;
}

std::optional<std::int64_t> UserConfigSyncService::incorporatedCloudVersion(const std::string& userId) const {
    const auto found = knowledge_.find(userId);
    // A version below 1 means nothing has been taken in yet, even if a pull has already created
    // the entry.
    if (found == knowledge_.end() || found->second.takenInVersion < 1) {
        return std::nullopt;
    }
    return found->second.takenInVersion;
}

UserConfigSyncService::RememberedDocument
UserConfigSyncService::RememberedDocument::of(const Json& document) {
    // The document is kept as text and parsed again only when a comparison needs it.
    RememberedDocument remembered{.text = dumpJson(document)};
    // The text grew by doubling: up to half of its room is empty, kept for the whole run otherwise.
    remembered.text.shrink_to_fit();
    return remembered;
}

// Replays the patches this instance made later, in their original order, so that the base includes
// edits the cloud already has from here. An empty or unreadable text starts from an empty object.
Json UserConfigSyncService::RememberedDocument::read() const {
    Json document = text.empty() ? Json::object() : parseJson(text).value_or(Json::object());
    for (const auto& apply : ownChanges) {
        apply(document);
    }
    return document;
}

void UserConfigSyncService::_rememberPull(const std::string& userId, std::int64_t version,
                                          std::shared_ptr<RememberedDocument> document) {
    CloudKnowledge& known = knowledge_[userId];
    // Pulls can finish out of order: with version 8 remembered, a late reply of version 7 is
    // ignored. An equal version is accepted and refreshes the document. A pull alone does not
    // count as taken in.
    if (version >= known.pulledVersion) {
        known.pulledVersion = version;
        known.pulled = std::move(document);
    }
}

// After a successful replace, the cloud holds what was sent, so that document becomes the new base
// under the version the server returned. A version that is not higher changes nothing.
void UserConfigSyncService::_rememberReplace(const std::string& userId, std::int64_t version,
                                             const Json& sanitized) {
    CloudKnowledge& known = knowledge_[userId];
    if (version > known.takenInVersion) {
        known.takenInVersion = version;
        known.takenIn = std::make_shared<RememberedDocument>(RememberedDocument::of(sanitized));
    }
}

// The dataVersion inside the local document tells which cloud version it was merged from. If 9 was
// taken in and the document says 12, the base moves to 12: it shares the pulled document if that
// is also 12, and is left empty if the last pull was already 13.
void UserConfigSyncService::_rememberMergedVersion(const std::string& userId, const Json& sanitized) {
    CloudKnowledge& known = knowledge_[userId];
    const std::int64_t version = _positiveVersion(sanitized);
    if (version > known.takenInVersion) {
        known.takenInVersion = version;
        // The merge took in a pull of this instance when the versions agree; else its facts are unknown.
        known.takenIn =
            known.pulledVersion == version ? known.pulled : std::make_shared<RememberedDocument>();
    }
}

// Records a patch the server has accepted. Without it, a later comparison would take this device's
// own edit for a change made elsewhere and block the save.
void UserConfigSyncService::_rememberOwnChange(const std::string& userId, std::function<void(Json&)> apply) {
    CloudKnowledge& known = knowledge_[userId];
    // After a merge, both members can point at the same document; the change must then be added
    // once, not twice.
    if (known.pulled != known.takenIn) {
        known.pulled->ownChanges.push_back(apply);
    }
    known.takenIn->ownChanges.push_back(std::move(apply));
}

// Compares three states: the base this device last took in, the cloud now and the document about
// to be sent. It returns the part that would be lost, or nothing when overwriting is harmless. For
// a user without an entry the base is null.
std::optional<std::string> UserConfigSyncService::_unmergedChange(const std::string& userId,
                                                                  const Json& cloud,
                                                                  const Json& sanitized) const {
    const auto found = knowledge_.find(userId);
    const Json base = found == knowledge_.end() ? Json() : found->second.takenIn->read();
    std::optional<std::string> lost = unmergedCloudChange(base, cloud, sanitized);
    if (lost) {
        debugPrint("云端有本机尚未合并的修改，已阻止覆盖 [user=" + userId + " part=" + *lost + "]");
    }
    return lost;
}

// ---- the business-facts document

QCoro::Task<AppUserConfigPayload> UserConfigSyncService::fetchCurrentPayload(std::string userId) {
    const auto life = life_.watch();
    QCoro::Task<LiveClient> authenticate = _authenticatedClientFor(userId);
    const LiveClient client = co_await std::move(authenticate);
    if (!client) {
        throw AppException(kNotInitialized);
    }
    Json reply;
    try {
        QCoro::Task<Json> call = client->rpc(kGetFacts, Json::object(), kCallTimeout, userId);
        reply = co_await std::move(call);
    } catch (const PostgrestException& error) {
        // Checked first in the handler too, so that a pull whose service is gone ends here instead
        // of logging and translating the failure.
        life.throwIfGone();
        _logRpcFailure(kGetFacts, error);
        if (_isMissingRpc(error, kGetFacts) || _isSyncRpcNotDeployed(error)) {
            throw AppException(kRpcNotDeployed);
        }
        throw;
    }
    // The reply of a pull the service's owner left running when it went.
    life.throwIfGone();
    if (!reply.is_object()) {
        throw AppException(kInvalidReply);
    }
    // Worked out on a worker: for a document of many trades the normalization and the text it is
    // remembered by held the UI thread 100-140 ms a pull, and a start pulls it three or four times.
    struct Read {
        AppUserConfigPayload result;
        std::shared_ptr<RememberedDocument> remembered;
    };
    // The job owns the reply and captures nothing of the service, so it can finish on the pool
    // even if the service is destroyed meanwhile.
    QCoro::Task<Read> reading = runOnPool(*QThreadPool::globalInstance(), [reply = std::move(reply)] {
        Read read;
        AppUserConfigPayload& result = read.result;
        result.payload = normalizeUserConfigPayloadFromCloud(reply);
        result.invalidModules = invalidUserConfigModulesFromCloud(reply, result.payload);
        // Unavailable is the wider set: with module a invalid and module b missing, invalidModules
        // holds a while unavailableModules holds a and b.
        result.unavailableModules = result.invalidModules;
        for (const std::string& module : missingCloudBusinessModules(reply)) {
            result.unavailableModules.insert(module);
        }
        // Remembers the normalised document rather than the raw reply, so that later comparisons
        // have the same form on both sides.
        read.remembered = std::make_shared<RememberedDocument>(RememberedDocument::of(result.payload));
        return read;
    });
    Read read = co_await std::move(reading);
    life.throwIfGone();
    // Must come after the life check, since it writes to a member.
    _rememberPull(userId, _positiveVersion(read.result.payload), std::move(read.remembered));
    co_return std::move(read.result);
}

QCoro::Task<std::int64_t> UserConfigSyncService::_expectedVersion(std::string userId, Json sanitized,
                                                                  bool forceTakeover) {
    const auto life = life_.watch();
    // A takeover uses whatever version the cloud has now and skips the comparison, so changes not
    // merged here are overwritten by intent.
    if (forceTakeover) {
        QCoro::Task<AppUserConfigPayload> pull = fetchCurrentPayload(userId);
        const AppUserConfigPayload pulled = co_await std::move(pull);
        co_return _positiveVersion(pulled.payload);
    }
    // Runs before the lookup so that a fresh merge counts. With 3 taken in and a document marked
    // 5, the answer is 5; with 7 taken in and a document marked 4, it stays 7.
    _rememberMergedVersion(userId, sanitized);
    if (const auto version = incorporatedCloudVersion(userId)) {
        co_return *version;
    }
    // Nothing taken in yet (a first save after start, before any merge): the cloud's version is
    // usable only when overwriting it loses nothing, as for a new account's empty document.
    QCoro::Task<AppUserConfigPayload> pull = fetchCurrentPayload(userId);
    const AppUserConfigPayload pulled = co_await std::move(pull);
    life.throwIfGone();
    const std::int64_t version = _positiveVersion(pulled.payload);
    // A version of 0 skips the comparison and is returned as it is; savePayload then refuses to
    // write.
    if (version > 0 && _unmergedChange(userId, pulled.payload, sanitized)) {
        throw AppException(kVersionConflict);
    }
    co_return version;
}

// Arguments are taken by value so that they live in the coroutine's own frame during the wait. A
// conflict comes back in the reply and is left to the caller.
QCoro::Task<Json> UserConfigSyncService::_replace(LiveClient client, std::string userId, Json upload,
                                                  std::string device, bool forceTakeover,
                                                  std::int64_t expected, Json receivedUpdatedAt) {
    Json params = {
        {"payload", std::move(upload)},
        {"p_last_device_id", device.empty() ? Json() : Json(device)},
        {"p_force_takeover", forceTakeover},
        {"p_expected_version", expected},
        {"p_received_updated_at", std::move(receivedUpdatedAt)},
    };
    QCoro::Task<Json> call = client->rpc(kReplaceFacts, std::move(params), kCallTimeout, std::move(userId));
    co_return co_await std::move(call);
}

QCoro::Task<std::int64_t> UserConfigSyncService::savePayload(std::string deviceId, Json document,
                                                             std::string userId, bool forceTakeover) {
    // Counted before the first wait, so a save that later fails is included.
    ++writesStarted_;
    const auto life = life_.watch();
    QCoro::Task<LiveClient> authenticate = _authenticatedClientFor(userId);
    const LiveClient client = co_await std::move(authenticate);
    if (!client) {
        throw AppException(kNotInitialized);
    }
    life.throwIfGone();
    const Json sanitized = sanitizeUserConfigPayloadForRemote(document, false);
    // An empty document passes only with an explicit clear mark. Otherwise a device that has not
    // loaded its data yet could wipe the cloud.
    if (!hasMeaningfulBusinessPayloadForSync(sanitized) &&
        !isExplicitlyClearedBusinessPayloadForSync(sanitized)) {
        throw AppException(kEmptyWithoutClearMark);
    }
    const std::string device(trimText(deviceId));
    const Json upload = _uploadDocument(sanitized, device, clock_);
    const std::string updatedAt = asString(jsonField(sanitized, "updatedAt"));
    const Json receivedUpdatedAt = updatedAt.empty() ? Json() : Json(updatedAt);

    QCoro::Task<std::int64_t> resolve = _expectedVersion(userId, sanitized, forceTakeover);
    const std::int64_t expected = co_await std::move(resolve);
    life.throwIfGone();
    // Without a known version the server could not detect a stale write, so the save stops before
    // sending. This holds for a takeover as well.
    if (expected < 1) {
        throw AppException(kVersionUnreadable);
    }

    std::int64_t saved = 0;
    try {
        QCoro::Task<Json> replace =
            _replace(client, userId, upload, device, forceTakeover, expected, receivedUpdatedAt);
        Json reply = co_await std::move(replace);
        life.throwIfGone();
        if (_isConflict(reply) && !forceTakeover) {
            // The cloud moved on since the local state last matched it. When all it changed since is
            // already in this document (this device's own patches, preferences merged from events),
            // the newer version is as good as taken in.
            QCoro::Task<AppUserConfigPayload> pull = fetchCurrentPayload(userId);
            const AppUserConfigPayload pulled = co_await std::move(pull);
            life.throwIfGone();
            const std::int64_t current = _positiveVersion(pulled.payload);
            // Suppose version 5 was expected and the cloud is at 7. If this document already
            // contains what changed, it is sent once more with 7; if another device writes 8 in
            // between, that reply is a conflict again and the save fails below. A current version
            // not above the expected one is not retried.
            if (current > expected && !_unmergedChange(userId, pulled.payload, sanitized)) {
                QCoro::Task<Json> again =
                    _replace(client, userId, upload, device, false, current, receivedUpdatedAt);
                reply = co_await std::move(again);
                life.throwIfGone();
            }
        }
        // Catches the first conflict when no retry was allowed, a second one after the retry, and
        // one returned to a takeover.
        if (_isConflict(reply)) {
            throw AppException(_conflictText(reply));
        }
        // A reply without a usable version gives 0: nothing is remembered and 0 is returned, but
        // the check against the cloud still runs.
        saved = reply.is_object() ? _positiveVersion(reply) : 0;
        if (saved > 0) {
            // Recorded before the verification, because the server has accepted the document even
            // if the following pull fails or differs.
            _rememberReplace(userId, saved, sanitized);
        }
        QCoro::Task<> verify = _verifySavedBusinessPayload(sanitized, userId);
        co_await std::move(verify);
    } catch (const PostgrestException& error) {
        life.throwIfGone();
        _logRpcFailure(kReplaceFacts, error);
        if (_contains(error.serverMessage(), "DEVICE_CONFLICT")) {
            throw AppException(kDeviceConflict);
        }
        // Authentication failures are ruled out first and rethrown unchanged, so that a session
        // problem is not reported as a missing procedure.
        if (!_isAuthenticationFailure(error) &&
            (_isMissingRpc(error, kReplaceFacts) || _isSyncRpcNotDeployed(error))) {
            throw AppException(kRpcNotDeployed);
        }
        throw;
    }
    co_return saved;
}

// Pulls the document again and throws at the first difference. The modules the cloud returned in
// invalid form are passed to both comparisons, and fund preferences are checked last.
QCoro::Task<> UserConfigSyncService::_verifySavedBusinessPayload(Json expected, std::string userId) {
    QCoro::Task<AppUserConfigPayload> pull = fetchCurrentPayload(userId);
    const AppUserConfigPayload pulled = co_await std::move(pull);
    std::optional<std::string> mismatch =
        platformHoldingFactsMismatch(expected, pulled.payload, pulled.invalidModules);
    if (!mismatch) {
        mismatch = businessPayloadFactsMismatch(expected, pulled.payload, pulled.invalidModules);
    }
    if (mismatch) {
        throw AppException(kSaveVerifyFailed + *mismatch);
    }
    // Collects only funds that carry at least one preference key. The check is skipped for an
    // empty list, because it would throw for a cloud document without funds even though there was
    // nothing to compare.
    Json withPreferences = Json::array();
    if (const Json& funds = jsonField(expected, "funds"); funds.is_array()) {
        for (const Json& fund : funds) {
            if (fund.is_object() && std::any_of(kPreferenceKeys.begin(), kPreferenceKeys.end(),
                                                [&](std::string_view key) { return fund.contains(key); })) {
                withPreferences.push_back(fund);
            }
        }
    }
    if (!withPreferences.empty()) {
        _verifyFundPreferencesAgainstRemote(withPreferences, pulled.payload);
    }
}

// ---- preferences, reminder settings, preference events

QCoro::Task<> UserConfigSyncService::_publishNotificationPreferenceEvent(LiveClient client, Json event,
                                                                         std::string userId) {
    // A lost event is covered by the preference poll: the save goes on.
    try {
        QCoro::Task<Json> call = client->rpc(kPublishEvent, Json{{"p_payload", std::move(event)}},
                                             kCallTimeout, std::move(userId));
        co_await std::move(call);
    } catch (...) {
        debugPrintFailure(kPublishFailed, std::current_exception());
    }
}

QCoro::Task<> UserConfigSyncService::saveFundPreferencePatches(Json patches, std::string userId) {
    ++writesStarted_;
    const auto life = life_.watch();
    QCoro::Task<LiveClient> authenticate = _authenticatedClientFor(userId);
    const LiveClient client = co_await std::move(authenticate);
    if (!client) {
        throw AppException(kNotInitialized);
    }
    const Json sanitized = sanitizeFundPreferencePatches(patches);
    // Nothing usable is left, so no call is made. The session was checked before this, so a lost
    // session still raises an error for an empty batch.
    if (sanitized.empty()) {
        co_return;
    }
    // Counts the patches left after sanitising and refuses the whole batch instead of cutting it.
    if (sanitized.size() > kMaxFundPreferencePatches) {
        throw AppException(kTooManyPatches);
    }
    try {
        QCoro::Task<Json> patch =
            client->rpc(kPatchFundPreferences, Json{{"p_patches", sanitized}}, kCallTimeout, userId);
        co_await std::move(patch);
        life.throwIfGone();
        // Done as soon as the server has accepted the patch, so that a failure in the event or the
        // pull below does not lose the record. The lambda holds its own copy of the patches
        // because it is replayed later, at each read of the remembered document.
        _rememberOwnChange(userId, [sanitized](Json& document) { _applyFundPatches(document, sanitized); });
        QCoro::Task<> publish = _publishNotificationPreferenceEvent(
            client, Json{{"kind", "fund_preferences"}, {"patches", sanitized}}, userId);
        co_await std::move(publish);
        life.throwIfGone();
        QCoro::Task<AppUserConfigPayload> pull = fetchCurrentPayload(userId);
        const AppUserConfigPayload pulled = co_await std::move(pull);
        _verifyFundPreferencesAgainstRemote(sanitized, pulled.payload);
    } catch (const PostgrestException& error) {
        life.throwIfGone();
        _logRpcFailure(kPatchFundPreferences, error);
        throw;
    }
}

QCoro::Task<> UserConfigSyncService::saveNotificationSettings(bool fundEnabled, std::string reminderTime,
                                                              std::string userId) {
    ++writesStarted_;
    const auto life = life_.watch();
    QCoro::Task<LiveClient> authenticate = _authenticatedClientFor(userId);
    const LiveClient client = co_await std::move(authenticate);
    if (!client) {
        throw AppException(kNotInitialized);
    }
    // Checked before the write, so an unsupported time never reaches the cloud.
    if (!isSupportedNotificationTime(reminderTime)) {
        throw InvalidArgumentException("reminderTime", reminderTime, kUnsupportedReminderTime);
    }
    // The same object goes into the call, the remembered change and the event, so the three cannot
    // disagree.
    const Json settings = {{"fundEnabled", fundEnabled}, {"reminderTime", reminderTime}};
    QCoro::Task<Json> patch =
        client->rpc(kPatchCustomSettings, Json{{"p_payload", {{"notificationSettings", settings}}}},
                    kCallTimeout, userId);
    co_await std::move(patch);
    life.throwIfGone();
    // Follows the accepted write and precedes the event and the read-back, as in
    // saveFundPreferencePatches.
    _rememberOwnChange(userId,
                       [settings](Json& document) { _applyNotificationSettings(document, settings); });
    QCoro::Task<> publish = _publishNotificationPreferenceEvent(
        client, Json{{"kind", "notification_settings"}, {"patch", settings}}, userId);
    co_await std::move(publish);
    life.throwIfGone();
    QCoro::Task<> verify = _verifyNotificationSettings(fundEnabled, reminderTime, userId);
    co_await std::move(verify);
}

// Reads the settings back up to three times, as a pull may fail or not show the new values yet.
// Both cases take the same path: the reason is stored, and the last one ends up in the final
// error.
QCoro::Task<> UserConfigSyncService::_verifyNotificationSettings(bool fundEnabled, std::string reminderTime,
                                                                 std::string userId) {
    const auto life = life_.watch();
    std::exception_ptr last;
    for (int attempt = 1; attempt <= kSettingsReadBackTries; ++attempt) {
        try {
            QCoro::Task<AppUserConfigPayload> pull = fetchCurrentPayload(userId);
            const AppUserConfigPayload pulled = co_await std::move(pull);
            const Json& settings =
                jsonField(jsonField(pulled.payload, "customSettings"), "notificationSettings");
            const Json& enabled = jsonField(settings, "fundEnabled");
            // The type is tested before the value is read, since get<bool> throws on another type.
            // A missing setting simply counts as different.
            if (enabled.is_boolean() && enabled.get<bool>() == fundEnabled &&
                asString(jsonField(settings, "reminderTime")) == reminderTime) {
                co_return;
            }
            // Thrown inside the try block so that a difference is retried just like a failed pull.
            throw AppException(kSettingsReadBackDiffers);
        } catch (...) {
            // The pause has to come after the handler, because C++ does not allow co_await inside
            // a catch block.
            last = std::current_exception();
        }
        // The catch above also swallows the exception raised when the service is gone, so this
        // check is what ends the loop then, before clock_ is used.
        life.throwIfGone();
        if (attempt < kSettingsReadBackTries) {
            // The wait grows with the attempt: 200 ms after the first, 400 ms after the second and
            // none after the third, so pauses add up to at most 600 ms.
            QCoro::Task<> pause = clock_.sleep(attempt * 200ms);
            co_await std::move(pause);
            life.throwIfGone();
        }
    }
    // The stored failure is always set here, as each round either returns or records one.
    throw AppException(kSettingsVerifyFailed + describeError(last));
}

QCoro::Task<std::int64_t>
UserConfigSyncService::fetchLatestNotificationPreferenceEventId(std::string userId) {
    const LiveClient client = _client();
    if (!client) {
        throw AppException(kNotInitialized);
    }
    TableQuery query;
    query.table = kPreferenceEventTable;
    query.columns = "id";
    query.equals = {{"user_id", userId}};
    query.orderBy = "id";
    // Newest first with a limit of one row gives the highest id without reading the whole table.
    query.ascending = false;
    query.nullsLast = true;
    query.limit = 1;
    QCoro::Task<Json> read = client->select(std::move(query), kCallTimeout, userId);
    const Json rows = co_await std::move(read);
    // A user without events gets 0, as does a row whose id cannot be read as a number.
    if (!rows.is_array() || rows.empty()) {
        co_return 0;
    }
    co_return asInt(jsonField(rows.front(), "id")).value_or(0);
}

std::shared_ptr<RealtimeChannel> UserConfigSyncService::subscribeNotificationPreferenceEvents(
    const std::string& userId, PreferenceEventCallback onEvent, ChannelStatusCallback onStatus,
    std::function<void()> onResubscribed) {
    const LiveClient client = _client();
    // Returns null without a client or for a blank user id;
    // unsubscribeNotificationPreferenceEvents accepts that null.
    if (!client || trimText(userId).empty()) {
        return nullptr;
    }
    std::shared_ptr<RealtimeChannel> channel = client->channel(kPreferenceChannelPrefix + userId);
    PostgresChangeFilter filter;
    filter.event = "INSERT";
    filter.schema = "public";
    filter.table = kPreferenceEventTable;
    filter.filter = "user_id=eq." + userId;
    // The callback captures the user id and the handler by value and nothing of the service, so it
    // does not depend on the service staying alive.
    channel->onPostgresChanges(std::move(filter), [userId, onEvent = std::move(onEvent)](const Json& change) {
        const Json& row = jsonField(change, "record");
        // The feed is filtered by user already; a row of anyone else is still never applied here.
        const Json& owner = jsonField(row, "user_id");
        // The type test comes first because get_ref throws when the value is not a string.
        if (!owner.is_string() || owner.get_ref<const std::string&>() != userId) {
            return;
        }
        const Json& payload = jsonField(row, "payload");
        if (!payload.is_object()) {
            return;
        }
        // The incoming change is constant, so the id is added to a copy. An event without a usable
        // id is still delivered, just without _eventId.
        Json event = payload;
        if (const Json& id = jsonField(row, "id"); id.is_number_integer() || id.is_string()) {
            event["_eventId"] = id;
        }
        if (onEvent) {
            onEvent(event);
        }
    });
    // Shared through a pointer because the lambda is not mutable and could not change a plain
    // captured flag; copies of the callback then see the same state.
    auto subscribedBefore = std::make_shared<bool>(false);
    channel->subscribe(
        [subscribedBefore, onStatus = std::move(onStatus),
         onResubscribed = std::move(onResubscribed)](RealtimeSubscribeStatus status, const std::string&) {
            // Each status other than subscribed is reported to onStatus as false, whatever its
            // cause.
            const bool subscribed = status == RealtimeSubscribeStatus::subscribed;
            if (onStatus) {
                onStatus(subscribed);
            }
            if (subscribed) {
                // The flag is set only after this test, so the first subscription does not count
                // as a return. For subscribed, dropped, subscribed, onStatus gets true, false,
                // true, and onResubscribed runs once, after the last of them.
                if (*subscribedBefore && onResubscribed) {
                    onResubscribed();
                }
                *subscribedBefore = true;
            }
        });
    return channel;
}

QCoro::Task<>
UserConfigSyncService::unsubscribeNotificationPreferenceEvents(std::shared_ptr<RealtimeChannel> channel) {
    const LiveClient client = _client();
    // With no client or no channel there is nothing to remove, so the call ends quietly instead of
    // throwing as the other methods do.
    if (!client || !channel) {
        co_return;
    }
    QCoro::Task<> remove = client->removeChannel(std::move(channel));
    co_await std::move(remove);
}

} // namespace varnelo
