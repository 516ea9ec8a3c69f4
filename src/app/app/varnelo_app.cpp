#include "app/app/varnelo_app.h"

#include "app/state/app_scope.h"

#include <QLocale>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QUrl>
#include <QWindow>

namespace varnelo {

void configureAppLook() {
    QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
    QQuickStyle::setStyle(QStringLiteral("Material"));
}

bool loadRootView(QQmlApplicationEngine& engine, AppScope& scope) {
    engine.addImportPath(QStringLiteral("qrc:/"));
    engine.setInitialProperties({{QStringLiteral("scope"), QVariant::fromValue(&scope)}});
    engine.load(QUrl(QStringLiteral("qrc:/Varnelo/app/app/Main.qml")));
    if (engine.rootObjects().isEmpty()) {
        return false;
    }
    if (auto* window = qobject_cast<QWindow*>(engine.rootObjects().first())) {
        scope.attachWindow(*window);
    }
    return true;
}

} // namespace varnelo
