#include "core/platform/xdg_autostart.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace varnelo {

XdgAutostart::XdgAutostart(QString configHome, QString programPath)
    : configHome_(std::move(configHome))
    , programPath_(std::move(programPath)) {}

QString XdgAutostart::entryPath() const {
    QString home = configHome_;
    if (home.isEmpty()) {
        home = qEnvironmentVariable("XDG_CONFIG_HOME");
    }
    if (home.isEmpty() || QDir::isRelativePath(home)) {
        home = QDir::homePath() + QStringLiteral("/.config");
    }
    return home + QStringLiteral("/autostart/varnelo.desktop");
}

QString XdgAutostart::execValue(const QString& programPath) {
    // Quoting rule first: inside double quotes, `"`, backquote, `$` and `\` take a backslash.
    QString quoted = QStringLiteral("\"");
    for (const QChar c : programPath) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') ||
            c == QLatin1Char('\\')) {
            quoted += QLatin1Char('\\');
        }
        quoted += c;
    }
    quoted += QLatin1Char('"');
    // A percent sign would start a field code.
    quoted.replace(QLatin1Char('%'), QStringLiteral("%%"));
    // Then the escapes of a string value, which readers undo before they split the arguments.
    QString escaped;
    for (const QChar c : quoted) {
        if (c == QLatin1Char('\\')) {
            escaped += QStringLiteral("\\\\");
        } else if (c == QLatin1Char('\n')) {
            escaped += QStringLiteral("\\n");
        } else if (c == QLatin1Char('\t')) {
            escaped += QStringLiteral("\\t");
        } else if (c == QLatin1Char('\r')) {
            escaped += QStringLiteral("\\r");
        } else {
            escaped += c;
        }
    }
    return escaped;
}

QString XdgAutostart::entryText(const QString& programPath) {
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=Varnelo\n"
                          "Exec=%1\n"
                          "Terminal=false\n"
                          "X-GNOME-Autostart-enabled=true\n")
        .arg(execValue(programPath));
}

bool XdgAutostart::apply(bool enabled) const {
    const QString path = entryPath();
    if (!enabled) {
        return !QFileInfo::exists(path) || QFile::remove(path);
    }
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        return false;
    }
    const QString program = programPath_.isEmpty() ? QCoreApplication::applicationFilePath() : programPath_;
    if (program.isEmpty()) {
        return false;
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        return false;
    }
    file.write(entryText(program).toUtf8());
    return file.commit();
}

bool XdgAutostart::isEnabled() const {
    return QFileInfo(entryPath()).isFile();
}

} // namespace varnelo
