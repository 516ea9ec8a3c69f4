/*
 * Sets process environment variables, so it must run before anything reads them. A platform or
 * time zone given from outside is kept, while the four folder variables are replaced every time.
 */
#include "support/test_environment.h"

#include <QByteArray>
#include <QDir>
#include <QTemporaryDir>
#include <QtGlobal>

#include <ctime>

namespace varnelo::testing {

void prepareTestEnvironment() {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    if (qEnvironmentVariableIsEmpty("TZ")) {
        qputenv("TZ", "America/Los_Angeles");
    }
#ifdef Q_OS_WIN
    _tzset();
#else
    tzset();
#endif
    // Static, so the folders last until the program ends.
    static QTemporaryDir sandbox;
    const QString root = sandbox.path();
    for (const char* name : {"LOCALAPPDATA", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "APPDATA"}) {
        const QString folder = root + QLatin1Char('/') + QString::fromLatin1(name);
        QDir().mkpath(folder);
        qputenv(name, folder.toUtf8());
    }
}

} // namespace varnelo::testing
