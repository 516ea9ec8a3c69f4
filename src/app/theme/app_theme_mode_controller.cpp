/*
 * Holds the theme mode in memory and mirrors it to the key-value store. Loaded and chosen modes
 * are both normalised and go through _publish, which signals real changes only; store exceptions
 * end here as a log entry, plus a returned text when saving.
 */
#include "app/theme/app_theme_mode_controller.h"

#include "app/theme/theme_mode.h"
#include "core/errors/app_exception.h"
#include "core/log/log.h"
#include "core/storage/key_value_store.h"

namespace varnelo {

AppThemeModeController::AppThemeModeController(KeyValueStore& store, QObject* parent)
    : QObject(parent)
    , store_(store)
    , mode_(QString::fromLatin1(kDefaultThemeMode)) {}

bool AppThemeModeController::isDark() const {
    return isDarkThemeMode(mode_);
}

void AppThemeModeController::initialize() {
    try {
        QString loaded;
        // The current key wins over the legacy flag. Nothing is written back here, so the flag
        // keeps deciding until setMode stores a mode.
        if (const auto stored = store_.getString(kModeKey)) {
            loaded = QString::fromStdString(*stored);
        } else if (store_.contains(kLegacyDarkKey)) {
            // A legacy key holding something other than a flag counts as the old default, dark.
            loaded = store_.getBool(kLegacyDarkKey).value_or(true) ? QStringLiteral("dark")
                                                                   : QStringLiteral("steel-blue");
        } else {
            loaded = QString::fromLatin1(kDefaultThemeMode);
        }
        _publish(normalizeThemeMode(loaded));
    } catch (...) {
        logFailure(LogName::app, "主题设置读取失败", std::current_exception());
    }
}

QString AppThemeModeController::setMode(const QString& mode) {
    const QString normalized = normalizeThemeMode(mode);
    _publish(normalized);
    try {
        // Also runs for an unchanged mode, so choosing it again retries a write that failed.
        store_.setString(kModeKey, normalized.toStdString());
        return {};
    } catch (...) {
        logFailure(LogName::app, "主题设置保存失败", std::current_exception());
        return QString::fromStdString(describeError(std::current_exception()));
    }
}

QString AppThemeModeController::cycle() {
    return setMode(nextThemeMode(mode_));
}

void AppThemeModeController::_publish(const QString& mode) {
    if (mode == mode_) {
        return;
    }
    // Assigned before the signal because slots such as the palette's read mode() back.
    mode_ = mode;
    emit modeChanged();
}

} // namespace varnelo
