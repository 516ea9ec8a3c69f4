/*
 * Builds the settings folder path from the environment, without creating it, and throws when no
 * base folder is found.
 */
#include "core/platform/config_location.h"

#include "core/errors/app_exception.h"

#include <QDir>
#include <QtGlobal>

namespace varnelo {

QString appConfigFolder() {
#ifdef Q_OS_WIN
    const QString base = qEnvironmentVariable("APPDATA").trimmed();
#else
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME").trimmed();
    // A relative XDG_CONFIG_HOME is treated like an unset one.
    if (base.isEmpty() || QDir::isRelativePath(base)) {
        const QString home = QDir::homePath();
        base = home.isEmpty() ? QString() : home + QStringLiteral("/.config");
    }
#endif
    if (base.isEmpty()) {
        throw AppException("无法确定用户设置目录");
    }
    // Collapses doubled separators: "/home/u/.config/" gives "/home/u/.config/Varnelo".
    return QDir::cleanPath(base + QStringLiteral("/Varnelo"));
}

} // namespace varnelo
