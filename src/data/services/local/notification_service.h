#pragma once

#include "core/json/json_fwd.h"

#include <optional>
#include <string>
#include <string_view>

namespace varnelo {

class KeyValueStore;

// Which figures a fund reminder at a given time of day carries.
enum class FundReminderDataMode {
    // During the trading day: the intraday estimate.
    estimated,
    // In the evening: the official change.
    real,
};

// The data mode of a reminder time ("HH:MM"): estimated from 09:30 to 16:10, real from 18:00 to
// 23:59, none otherwise (also for a text that is not a time). A time is allowed exactly when it
// has a mode.
std::optional<FundReminderDataMode> fundReminderDataMode(std::string_view time);

// The user's fund-reminder settings, kept in the cloud document and mirrored per user locally.
class AppNotificationSettings {
public:
    static constexpr std::string_view kDefaultAdjustmentTime = "14:30";

    AppNotificationSettings() = default;
    AppNotificationSettings(std::string adjustmentTime, bool fundEnabled)
        : adjustmentTime_(std::move(adjustmentTime))
        , fundEnabled_(fundEnabled) {}

    // From the cloud form: a value that is not a map gives the defaults; a time that is not
    // allowed reads as "14:30"; the switch is off only for the boolean false.
    static AppNotificationSettings fromCloud(const Json& value);
    // {"fundEnabled": ..., "reminderTime": ...}; also the stored form of pending settings.
    Json toCloud() const;
    AppNotificationSettings copyWith(std::optional<std::string> adjustmentTime,
                                     std::optional<bool> fundEnabled = std::nullopt) const;

    // The switch of the retired adjustment reminders: always off.
    bool adjustmentEnabled() const { return false; }
    // The reminder time, "HH:MM".
    const std::string& adjustmentTime() const { return adjustmentTime_; }
    bool fundEnabled() const { return fundEnabled_; }

    bool operator==(const AppNotificationSettings&) const = default;

private:
    std::string adjustmentTime_{kDefaultAdjustmentTime};
    bool fundEnabled_ = true;
};

// The local mirror of the reminder settings in the key-value store, per user, with the copy of
// settings the cloud has not confirmed yet. Store failures reach the caller; bad stored data never
// fails a read.
class AppNotificationService {
public:
    static constexpr std::string_view kAdjustmentTimeKey = "notification_adjustment_time";
    static constexpr std::string_view kFundEnabledKey = "notification_fund_enabled";
    static constexpr std::string_view kPendingSettingsKey = "notification_pending_settings";
    static constexpr std::string_view kAdjustmentEnabledKey = "notification_adjustment_enabled";
    static constexpr std::string_view kLastAdjustmentDateKey = "notification_last_adjustment_date";
    static constexpr std::string_view kScheduleReadyKey = "notification_adjustment_schedule_ready";
    static constexpr std::string_view kScheduleSignatureKey = "notification_adjustment_schedule_signature";

    // `store` must outlive the service.
    explicit AppNotificationService(KeyValueStore& store);

    // The process-wide service over the process-wide key-value store, created on first use.
    static AppNotificationService& shared();

    AppNotificationSettings loadSettings(std::string_view userId) const;
    void saveSettings(const AppNotificationSettings& settings, std::string_view userId);
    // None when nothing readable is pending.
    std::optional<AppNotificationSettings> loadPendingSettings(std::string_view userId) const;
    void savePendingSettings(const AppNotificationSettings& settings, std::string_view userId);
    void clearPendingSettings(std::string_view userId);
    // Turns off what earlier versions scheduled; run once at start-up.
    void ensureStartupSetup();

    // The key itself for a blank user; else the key, ":" and the trimmed id URI-component encoded.
    static std::string userScopedKey(std::string_view key, std::string_view userId);

private:
    KeyValueStore& store_;
};

} // namespace varnelo
