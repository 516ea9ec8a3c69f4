#include "app/app/app_bootstrap.h"
#include "app/app/qt_lifecycle_source.h"
#include "app/app/varnelo_app.h"
#include "app/state/app_scope.h"
#include "core/async/detach.h"
#include "core/async/run_task.h"
#include "data/services/local/notification_service.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(VarneloPlugin)

namespace {

QCoro::Task<> _ensureStartupSetup() {
    varnelo::AppNotificationService::shared().ensureStartupSetup();
    co_return;
}

} // namespace

int main(int argc, char* argv[]) {
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Varnelo"));
    QGuiApplication::setOrganizationName(QStringLiteral("Varnelo"));
    varnelo::configureAppLook();

    // Nothing of the app runs before bootstrap has ended; the first frame waits for it.
    varnelo::BootstrapContext context =
        varnelo::runTask(varnelo::bootstrap(varnelo::appBootstrapEnvironment()));
    varnelo::AppScope scope(varnelo::AppScopeEnvironment::forApp(), std::move(context));
    varnelo::QtLifecycleSource lifecycle;

    QQmlApplicationEngine engine;
    if (!varnelo::loadRootView(engine, scope)) {
        return 1;
    }
    scope.start(&lifecycle);
    varnelo::detach(_ensureStartupSetup(), "旧版提醒状态清理失败");

    const int code = QGuiApplication::exec();
    varnelo::runTask(scope.shutDown());
    return code;
}
