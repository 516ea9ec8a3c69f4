#pragma once

#include "core/async/instant.h"

#include <QCoro/QCoroTask>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnelo {

class HostPlatform;
class KeyValueStore;

enum class AppTimestampSource { local };

// The desktop settings of the machine, shared by all of its users.
struct AppSystemSettings {
    static constexpr std::string_view kDefaultHotkey = "Ctrl + Alt + V";

    std::string hotkey = std::string(kDefaultHotkey);
    bool autoStart = false;
    bool autoRefresh = true;
    double refreshIntervalMinutes = 0.5;
    bool autoCheckUpdates = true;
    AppTimestampSource timestampSource = AppTimestampSource::local;

    // What copyWith replaces; an empty member keeps its value.
    struct Change {
        std::optional<std::string> hotkey;
        std::optional<bool> autoStart;
        std::optional<bool> autoRefresh;
        std::optional<double> refreshIntervalMinutes;
        std::optional<bool> autoCheckUpdates;
    };

    // The interval in whole milliseconds (rounded to the nearest).
    Duration refreshInterval() const;
    AppSystemSettings copyWith(const Change& change) const;
    bool operator==(const AppSystemSettings&) const = default;
};

// The refresh intervals a user can choose, in minutes, in this order.
inline constexpr std::array<double, 4> kAllowedRefreshIntervalMinutes{0.5, 1.0, 2.0, 5.0};

// The nearest allowed interval; a tie goes to the smaller one; NaN and infinities give 0.5.
double normalizeRefreshIntervalMinutes(double minutes);

// Reads and writes the settings in the key-value store and applies the hotkey and starting with
// the session through the host. Keeps no state.
class AppSystemSettingsService {
public:
    static constexpr std::string_view kHotkeyKey = "varnelo_system_hotkey";
    static constexpr std::string_view kAutoStartKey = "varnelo_system_auto_start";
    static constexpr std::string_view kAutoRefreshKey = "varnelo_system_auto_refresh";
    static constexpr std::string_view kRefreshIntervalKey = "varnelo_system_refresh_interval_minutes";
    static constexpr std::string_view kAutoCheckUpdatesKey = "varnelo_system_auto_check_updates";
    static constexpr std::string_view kTimestampSourceKey = "varnelo_system_timestamp_source";

    static constexpr std::string_view kHotkeyRefusedMessage = "快捷键无效或已被其他程序占用";
    static constexpr std::string_view kAutoStartRefusedMessage = "开机自启设置失败";

    // Both must outlive the service.
    AppSystemSettingsService(KeyValueStore& store, HostPlatform& host);

    QCoro::Task<AppSystemSettings> load() const;
    // Writes all six keys; every write is tried, the first failure is rethrown afterwards.
    QCoro::Task<> save(AppSystemSettings settings) const;

    // Fails with kHotkeyRefusedMessage when the host refuses; host failures pass unchanged.
    QCoro::Task<> registerHotkey(std::string text) const;
    // Fails with kAutoStartRefusedMessage when the host refuses; host failures pass unchanged.
    QCoro::Task<> setAutoStart(bool enabled) const;
    // Starting with the session first; when that fails the hotkey is not registered.
    QCoro::Task<> applyDesktopSettings(AppSystemSettings settings) const;
    QCoro::Task<> setTitleBarTheme(std::uint32_t backgroundColor, bool dark,
                                   std::uint32_t foregroundColor) const;

    HostPlatform& host() const { return host_; }

private:
    KeyValueStore& store_;
    HostPlatform& host_;
};

} // namespace varnelo
