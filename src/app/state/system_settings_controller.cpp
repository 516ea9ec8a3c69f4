/*
 * Holds the settings as an immutable snapshot that is replaced as a whole on each change.
 * Construction starts `_initialize()`, which loads, publishes and then applies the settings to the
 * host; the update methods do nothing until that first publication. Hotkey and auto-start changes
 * go to the host first, the others straight to `_persist`, which publishes and then saves.
 * Coroutines that touch members after a wait hold their own copy of `alive_`, because the
 * controller may be destroyed meanwhile.
 */
#include "app/state/system_settings_controller.h"

#include "core/async/detach.h"
#include "core/errors/app_exception.h"
#include "core/text/unicode_text.h"

namespace varnelo {

AppSystemSettingsController::AppSystemSettingsController(AppSystemSettingsService& service, QObject* parent)
    : QObject(parent)
    , service_(service)
    , loaded_(std::make_shared<SharedResult<>>()) {
    detach(_initialize(), "系统设置初始化失败");
}

AppSystemSettingsController::~AppSystemSettingsController() {
    *alive_ = false;
}

AppSystemSettings AppSystemSettingsController::effectiveSettings() const {
    return settings_ ? *settings_ : AppSystemSettings{};
}

QCoro::Task<> AppSystemSettingsController::loaded() const {
    // The local copy keeps the shared result alive for the wait, even if the controller goes away
    // first.
    const auto loaded = loaded_;
    co_await loaded->wait();
}

void AppSystemSettingsController::_publish(AppSystemSettings settings) {
    // The snapshot is in place before waiters are released and the signal goes out, so both find
    // `settings_` filled.
    settings_ = std::make_shared<const AppSystemSettings>(std::move(settings));
    loaded_->setValue();
    emit settingsChanged(settings_);
}

QCoro::Task<> AppSystemSettingsController::_initialize() {
    // Copied before the first wait: afterwards `this` may be dangling, while the flag itself still
    // exists.
    const auto alive = alive_;
    AppSystemSettings settings;
    try {
        auto loading = service_.load();
        settings = co_await std::move(loading);
    } catch (...) {
        // An unreadable store leaves the defaults in force for this run. They are not applied to
        // the host: that would remove a start-with-the-session entry the user had chosen.
        debugPrintFailure("系统设置读取失败，使用默认设置", std::current_exception());
        if (*alive) {
            _publish(settings);
        }
        co_return;
    }
    if (!*alive) {
        co_return;
    }
    // Published before the host is asked, so a slow or refused desktop change does not hold up
    // `loaded()`.
    _publish(settings);
    try {
        auto applying = service_.applyDesktopSettings(settings);
        co_await std::move(applying);
    } catch (...) {
        // Refusals at start leave the stored settings as they are.
    }
}

QCoro::Task<> AppSystemSettingsController::_persist(AppSystemSettings settings) {
    // The new value shows before it is stored. If saving fails, the error reaches the caller and
    // the published value stays.
    _publish(settings);
    auto saving = service_.save(settings);
    co_await std::move(saving);
}

QCoro::Task<> AppSystemSettingsController::updateHotkey(std::string text) {
    if (!settings_) {
        co_return;
    }
    const std::string trimmed(trimText(text));
    const auto alive = alive_;
    auto registering = service_.registerHotkey(trimmed);
    // A refused hotkey throws here, so nothing below runs and the old one remains published and
    // stored.
    co_await std::move(registering);
    if (!*alive || !settings_) {
        co_return;
    }
    // Built from the settings as they are now, not as they were before the wait, so a change made
    // meanwhile, such as switching off auto-refresh, is kept.
    AppSystemSettings next = settings_->copyWith({.hotkey = trimmed});
    auto persisting = _persist(std::move(next));
    co_await std::move(persisting);
}

QCoro::Task<> AppSystemSettingsController::updateAutoStart(bool enabled) {
    if (!settings_) {
        co_return;
    }
    const auto alive = alive_;
    auto applying = service_.setAutoStart(enabled);
    // As with the hotkey, a refusal leaves this method before anything is published.
    co_await std::move(applying);
    if (!*alive || !settings_) {
        co_return;
    }
    AppSystemSettings next = settings_->copyWith({.autoStart = enabled});
    auto persisting = _persist(std::move(next));
    co_await std::move(persisting);
}

QCoro::Task<> AppSystemSettingsController::updateAutoRefresh(bool enabled) {
    if (!settings_) {
        co_return;
    }
    // No wait comes before `_persist`, so no `alive_` check is needed here.
    AppSystemSettings next = settings_->copyWith({.autoRefresh = enabled});
    auto persisting = _persist(std::move(next));
    co_await std::move(persisting);
}

QCoro::Task<> AppSystemSettingsController::updateRefreshInterval(double minutes) {
    if (!settings_) {
        co_return;
    }
    // Normalized before publishing, so the interval shown and the one saved are the same.
    AppSystemSettings next =
        settings_->copyWith({.refreshIntervalMinutes = normalizeRefreshIntervalMinutes(minutes)});
    auto persisting = _persist(std::move(next));
    co_await std::move(persisting);
}

QCoro::Task<> AppSystemSettingsController::updateAutoCheckUpdates(bool enabled) {
    if (!settings_) {
        co_return;
    }
    AppSystemSettings next = settings_->copyWith({.autoCheckUpdates = enabled});
    auto persisting = _persist(std::move(next));
    co_await std::move(persisting);
}

} // namespace varnelo
