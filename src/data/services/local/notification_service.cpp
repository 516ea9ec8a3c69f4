/*
 * Keeps each user's fund reminder time and on/off switch in the key-value store, together with a
 * pending copy of the same settings held as JSON. Every reminder time is judged by one function,
 * which maps it to estimated or real fund data; a time that maps to neither is refused and
 * replaced by the default on load, on save and when decoding JSON. Per-user keys all come from one
 * scoping function, so reads, writes and removals for a user meet at the same record. A few
 * further flags are shared by all users and are only reset here.
 */
#include "data/services/local/notification_service.h"

#include "core/json/json_text.h"
#include "core/storage/key_value_store.h"
#include "core/text/plain_text.h"
#include "core/text/unicode_text.h"
#include "data/models/fund_models.h"

#include <charconv>

namespace varnelo {
namespace {

// Bounds in minutes of the day, both ends of the estimated window included: 09:30 is 570, 16:10 is
// 970, and real data starts at 18:00, which is 1080.
constexpr int kEstimatedFrom = 9 * 60 + 30;
constexpr int kEstimatedUntil = 16 * 60 + 10;
constexpr int kRealFrom = 18 * 60;

// A whole number, optionally signed, with blanks around it allowed.
std::optional<int> _wholeNumber(std::string_view text) {
    text = trimText(text);
    // std::from_chars accepts a leading minus but no plus, so the plus is taken off first.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Requiring the parse to end at the end of the text refuses trailing characters such as "30a";
    // a number too large for int arrives here as an error.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Minutes of the day of "H:M" with hours 0-23 and minutes 0-59.
std::optional<int> _parseReminderTime(std::string_view time) {
    const auto colon = time.find(':');
    // Exactly one colon is allowed, so "09:30:00" is refused. Leading zeros are optional: "9:5"
    // gives 9 * 60 + 5 = 545.
    if (colon == std::string_view::npos || time.find(':', colon + 1) != std::string_view::npos) {
        return std::nullopt;
    }
    const auto hours = _wholeNumber(time.substr(0, colon));
    const auto minutes = _wholeNumber(time.substr(colon + 1));
    if (!hours || !minutes || *hours < 0 || *hours > 23 || *minutes < 0 || *minutes > 59) {
        return std::nullopt;
    }
    return *hours * 60 + *minutes;
}

bool _isAllowedTime(std::string_view time) {
    return fundReminderDataMode(time).has_value();
}

bool _isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || isAsciiDigit(static_cast<char>(c)) ||
           std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos;
}

// Percent-encodes byte by byte, so a multi-byte UTF-8 character becomes several escapes: the bytes
// C3 A9 turn into "%C3%A9".
std::string _encodeUriComponent(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    for (const char c : text) {
        // The unsigned value is needed because char may be signed, and a negative byte would index
        // outside kHex.
        const auto byte = static_cast<unsigned char>(c);
        if (_isUnreserved(byte)) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += kHex[byte >> 4];
            encoded += kHex[byte & 0x0F];
        }
    }
    return encoded;
}

} // namespace

// Times before 09:30 and from 16:11 to 17:59 have no mode, and neither does malformed text;
// nullopt covers both cases.
std::optional<FundReminderDataMode> fundReminderDataMode(std::string_view time) {
    const auto minutes = _parseReminderTime(time);
    if (!minutes) {
        return std::nullopt;
    }
    if (*minutes >= kEstimatedFrom && *minutes <= kEstimatedUntil) {
        return FundReminderDataMode::estimated;
    }
    if (*minutes >= kRealFrom) {
        return FundReminderDataMode::real;
    }
    return std::nullopt;
}

AppNotificationSettings AppNotificationSettings::fromCloud(const Json& value) {
    if (!value.is_object()) {
        return AppNotificationSettings();
    }
    std::string time = asString(jsonField(value, "reminderTime"));
    if (!_isAllowedTime(time)) {
        time = std::string(kDefaultAdjustmentTime);
    }
    const Json& enabled = jsonField(value, "fundEnabled");
    // Only a JSON false switches reminders off; a missing field, null or the text "false" leaves
    // them on.
    return AppNotificationSettings(std::move(time), !(enabled.is_boolean() && !enabled.get<bool>()));
}

Json AppNotificationSettings::toCloud() const {
    return Json{{"fundEnabled", fundEnabled_}, {"reminderTime", adjustmentTime_}};
}

// The new time is not checked here; saveSettings swaps a refused one for the default.
AppNotificationSettings AppNotificationSettings::copyWith(std::optional<std::string> adjustmentTime,
                                                          std::optional<bool> fundEnabled) const {
    return AppNotificationSettings(adjustmentTime ? std::move(*adjustmentTime) : adjustmentTime_,
                                   fundEnabled.value_or(fundEnabled_));
}

AppNotificationService::AppNotificationService(KeyValueStore& store)
    : store_(store) {}

AppNotificationService& AppNotificationService::shared() {
    static AppNotificationService service(KeyValueStore::shared());
    return service;
}

// A blank id yields the bare key. Otherwise the id is trimmed and encoded, which also escapes ":",
// so the separator stays unambiguous: "a:b" gives the key followed by ":a%3Ab".
std::string AppNotificationService::userScopedKey(std::string_view key, std::string_view userId) {
    const std::string_view id = trimText(userId);
    if (id.empty()) {
        return std::string(key);
    }
    return std::string(key) + ":" + _encodeUriComponent(id);
}

// A missing time reads as empty text and so takes the default, just like a refused one; the stored
// value is not corrected.
AppNotificationSettings AppNotificationService::loadSettings(std::string_view userId) const {
    std::string time = store_.getString(userScopedKey(kAdjustmentTimeKey, userId)).value_or("");
    if (!_isAllowedTime(time)) {
        time = std::string(AppNotificationSettings::kDefaultAdjustmentTime);
    }
    const bool fundEnabled = store_.getBool(userScopedKey(kFundEnabledKey, userId)).value_or(true);
    return AppNotificationSettings(std::move(time), fundEnabled);
}

void AppNotificationService::saveSettings(const AppNotificationSettings& settings, std::string_view userId) {
    store_.setBool(std::string(kAdjustmentEnabledKey), false);
    store_.setString(userScopedKey(kAdjustmentTimeKey, userId),
                     _isAllowedTime(settings.adjustmentTime())
                         ? settings.adjustmentTime()
                         : std::string(AppNotificationSettings::kDefaultAdjustmentTime));
    store_.setBool(userScopedKey(kFundEnabledKey, userId), settings.fundEnabled());
    store_.remove(std::string(kLastAdjustmentDateKey));
}

// Missing, empty or unparsable text means nothing is pending. Valid JSON that is not an object
// still counts as pending and yields the default settings.
std::optional<AppNotificationSettings>
AppNotificationService::loadPendingSettings(std::string_view userId) const {
    const auto text = store_.getString(userScopedKey(kPendingSettingsKey, userId));
    if (!text || text->empty()) {
        return std::nullopt;
    }
    const auto decoded = parseJson(*text);
    if (!decoded) {
        return std::nullopt;
    }
    return AppNotificationSettings::fromCloud(*decoded);
}

void AppNotificationService::savePendingSettings(const AppNotificationSettings& settings,
                                                 std::string_view userId) {
    store_.setString(userScopedKey(kPendingSettingsKey, userId), dumpJson(settings.toCloud()));
}

void AppNotificationService::clearPendingSettings(std::string_view userId) {
    store_.remove(userScopedKey(kPendingSettingsKey, userId));
}

// Touches only the unscoped keys, so users' saved and pending settings survive, and repeated calls
// end in the same state.
void AppNotificationService::ensureStartupSetup() {
    store_.setBool(std::string(kAdjustmentEnabledKey), false);
    store_.setBool(std::string(kScheduleReadyKey), false);
    store_.remove(std::string(kScheduleSignatureKey));
}

} // namespace varnelo
