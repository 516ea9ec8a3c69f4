#pragma once

#include <QString>
#include <QStringList>

namespace varnelo {

// The five colour themes in list order, which is also the order the theme button cycles through.
const QStringList& themeModes();

inline constexpr const char* kDefaultThemeMode = "dark";

// A stored or passed mode name made valid: the trimmed name when it is a mode, the legacy names
// mapped onto today's modes, "steel-blue" for anything else.
QString normalizeThemeMode(const QString& mode);

// The mode after `mode` (normalised first); after "dark" comes "mist-purple".
QString nextThemeMode(const QString& mode);

// True for the one dark mode.
bool isDarkThemeMode(const QString& mode);

} // namespace varnelo
