/*
 * Loads and saves the desktop settings in a key-value store and applies some of them through the
 * host platform. Storing and applying are separate: save does not register the hotkey or change
 * starting with the session, and applyDesktopSettings writes nothing to the store. The refresh
 * interval is snapped to an allowed value on both load and save.
 */
#include "data/services/app/system_settings_service.h"

#include "core/errors/app_exception.h"
#include "core/platform/host_platform.h"
#include "core/storage/key_value_store.h"
#include "core/text/unicode_text.h"

#include <cmath>
#include <functional>

namespace varnelo {

Duration AppSystemSettings::refreshInterval() const {
    // The cast to an integer cuts off fractions, so the product is rounded first. 0.5 minutes
    // gives 30000 milliseconds.
    const double milliseconds = std::round(refreshIntervalMinutes * 60.0 * 1000.0);
    return std::chrono::duration_cast<Duration>(
        std::chrono::milliseconds(static_cast<std::int64_t>(milliseconds)));
}

// The interval is taken over as given; it is normalized on save, not here.
AppSystemSettings AppSystemSettings::copyWith(const Change& change) const {
    AppSystemSettings next = *this;
    if (change.hotkey) {
        next.hotkey = *change.hotkey;
    }
    if (change.autoStart) {
        next.autoStart = *change.autoStart;
    }
    if (change.autoRefresh) {
        next.autoRefresh = *change.autoRefresh;
    }
    if (change.refreshIntervalMinutes) {
        next.refreshIntervalMinutes = *change.refreshIntervalMinutes;
    }
    if (change.autoCheckUpdates) {
        next.autoCheckUpdates = *change.autoCheckUpdates;
    }
    next.timestampSource = AppTimestampSource::local;
    return next;
}

// Starts from the smallest value and replaces it for a strictly smaller distance, which is why
// ties go down: for 1.5, both 1.0 and 2.0 are 0.5 away and 1.0 stays. This relies on the allowed
// values being in ascending order.
double normalizeRefreshIntervalMinutes(double minutes) {
    double best = kAllowedRefreshIntervalMinutes.front();
    for (const double allowed : kAllowedRefreshIntervalMinutes) {
        // NaN and infinite distances never compare smaller, so they keep the first value.
        if (std::fabs(allowed - minutes) < std::fabs(best - minutes)) {
            best = allowed;
        }
    }
    return best;
}

AppSystemSettingsService::AppSystemSettingsService(KeyValueStore& store, HostPlatform& host)
    : store_(store)
    , host_(host) {}

// Missing keys fall back to the same defaults the struct declares, so the two places must be
// changed together. A stored interval of 3.0 comes back as 2.0, the nearest allowed one.
QCoro::Task<AppSystemSettings> AppSystemSettingsService::load() const {
    AppSystemSettings settings;
    settings.hotkey =
        store_.getString(std::string(kHotkeyKey)).value_or(std::string(AppSystemSettings::kDefaultHotkey));
    settings.autoStart = store_.getBool(std::string(kAutoStartKey)).value_or(false);
    settings.autoRefresh = store_.getBool(std::string(kAutoRefreshKey)).value_or(true);
    settings.refreshIntervalMinutes =
        normalizeRefreshIntervalMinutes(store_.getDouble(std::string(kRefreshIntervalKey)).value_or(0.5));
    settings.autoCheckUpdates = store_.getBool(std::string(kAutoCheckUpdatesKey)).value_or(true);
    co_return settings;
}

QCoro::Task<> AppSystemSettingsService::save(AppSystemSettings settings) const {
    // The lambdas refer to settings, which lives in the coroutine frame, and run before the
    // coroutine ends. Keeping them in a list lets one loop give each write its own error handling.
    const std::function<void()> writes[] = {
        [&] { store_.setString(std::string(kHotkeyKey), settings.hotkey); },
        [&] { store_.setBool(std::string(kAutoStartKey), settings.autoStart); },
        [&] { store_.setBool(std::string(kAutoRefreshKey), settings.autoRefresh); },
        [&] {
            store_.setDouble(std::string(kRefreshIntervalKey),
                             normalizeRefreshIntervalMinutes(settings.refreshIntervalMinutes));
        },
        [&] { store_.setBool(std::string(kAutoCheckUpdatesKey), settings.autoCheckUpdates); },
        [&] { store_.setString(std::string(kTimestampSourceKey), "local"); },
    };
    std::exception_ptr firstFailure;
    for (const auto& write : writes) {
        try {
            write();
        } catch (...) {
            // Later failures are dropped. After an error the store can hold a mix of new and old
            // values.
            if (!firstFailure) {
                firstFailure = std::current_exception();
            }
        }
    }
    if (firstFailure) {
        std::rethrow_exception(firstFailure);
    }
    co_return;
}

QCoro::Task<> AppSystemSettingsService::registerHotkey(std::string text) const {
    auto registering = host_.registerHotkey(std::string(trimText(text)));
    const bool registered = co_await std::move(registering);
    if (!registered) {
        throw AppException(std::string(kHotkeyRefusedMessage));
    }
}

QCoro::Task<> AppSystemSettingsService::setAutoStart(bool enabled) const {
    auto applying = host_.setAutoStart(enabled);
    const bool applied = co_await std::move(applying);
    if (!applied) {
        throw AppException(std::string(kAutoStartRefusedMessage));
    }
}

// There is no rollback: when the hotkey is refused, the change to starting with the session stays
// in force.
QCoro::Task<> AppSystemSettingsService::applyDesktopSettings(AppSystemSettings settings) const {
    auto applying = setAutoStart(settings.autoStart);
    co_await std::move(applying);
    auto registering = registerHotkey(settings.hotkey);
    co_await std::move(registering);
}

QCoro::Task<> AppSystemSettingsService::setTitleBarTheme(std::uint32_t backgroundColor, bool dark,
                                                         std::uint32_t foregroundColor) const {
    // TitleBarTheme takes the foreground before the dark flag, unlike this method's parameters.
    auto theming = host_.setTitleBarTheme(TitleBarTheme{backgroundColor, foregroundColor, dark});
    co_await std::move(theming);
}

} // namespace varnelo
