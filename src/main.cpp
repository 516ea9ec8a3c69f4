#include "app/app/varnelo_app.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(VarneloPlugin)

int main(int argc, char* argv[]) {
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Varnelo"));
    QGuiApplication::setOrganizationName(QStringLiteral("Varnelo"));
    varnelo::configureAppLook();

    QQmlApplicationEngine engine;
    if (!varnelo::loadRootView(engine)) {
        return 1;
    }
    return QGuiApplication::exec();
}
