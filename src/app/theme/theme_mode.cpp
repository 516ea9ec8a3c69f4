/*
 * Defines the list of theme modes and turns any text into one of them. The other functions
 * normalise first, so they accept stored or mistyped names; positions in the list also serve as
 * palette indexes.
 */
#include "app/theme/theme_mode.h"

namespace varnelo {

namespace {

const QString _kFallbackThemeMode = QStringLiteral("steel-blue");

} // namespace

const QStringList& themeModes() {
    static const QStringList modes = {QStringLiteral("mist-purple"), QStringLiteral("almond-warm"),
                                      QStringLiteral("steel-blue"), QStringLiteral("coral-ivory"),
                                      QStringLiteral("dark")};
    return modes;
}

QString normalizeThemeMode(const QString& mode) {
    const QString trimmed = mode.trimmed();
    // The comparison is case-sensitive: " dark " is accepted after trimming, "Dark" ends at the
    // fallback.
    if (themeModes().contains(trimmed)) {
        return trimmed;
    }
    if (trimmed == QLatin1String("pale-indigo")) {
        return QStringLiteral("mist-purple");
    }
    // "light", "default", "mica-blue", "paper-gray", "blue-gray", "beige-brown" and every unknown
    // text all land on the fallback.
    return _kFallbackThemeMode;
}

QString nextThemeMode(const QString& mode) {
    const QStringList& modes = themeModes();
    const auto index = modes.indexOf(normalizeThemeMode(mode));
    // The remainder wraps the end round: "dark" is index 4, and (4 + 1) % 5 gives 0.
    return modes.at((index + 1) % modes.size());
}

bool isDarkThemeMode(const QString& mode) {
    return normalizeThemeMode(mode) == QLatin1String("dark");
}

} // namespace varnelo
