#include "app/app/app_bootstrap.h"
#include "app/app/app_scope.h"
#include "app/app/qt_lifecycle_source.h"
#include "app/app/varnelo_app.h"
#include "core/async/detach.h"
#include "core/async/run_task.h"
#include "core/platform/host_platform.h"
#include "core/supabase/supabase_client.h"
#include "data/services/local/notification_service.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QScopeGuard>
#include <QtQml/qqmlextensionplugin.h>

#include <memory>

Q_IMPORT_QML_PLUGIN(VarneloPlugin)

namespace {

QCoro::Task<> _ensureStartupSetup() {
    varnelo::AppNotificationService::shared().ensureStartupSetup();
    co_return;
}

} // namespace

int main(int argc, char* argv[]) {
    varnelo::configureProcessAllocator();
    varnelo::configureSceneGraph();
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Varnelo"));
    QGuiApplication::setOrganizationName(QStringLiteral("Varnelo"));
    varnelo::configureAppLook();

    // Nothing of the app runs before bootstrap has ended; the first frame waits for it. The engine's
    // loader thread starts compiling the screens at once, and this thread completes the compile while
    // the database worker parses and decodes the stored payload.
    // The host reports the installed version, so it exists before bootstrap; the scope owns it.
    auto engine = std::make_unique<QQmlApplicationEngine>();
    varnelo::startRootViewCompile(*engine);
    std::shared_ptr<varnelo::HostPlatform> host =
        varnelo::HostPlatform::createForSystem(QGuiApplication::platformName());
    varnelo::BootstrapEnvironment startEnvironment = varnelo::appBootstrapEnvironment();
    startEnvironment.readReleaseIdentity = [&host] { return varnelo::hostReleaseIdentity(*host); };
    startEnvironment.whileRestoring = [&engine] { varnelo::compileRootView(*engine); };
    varnelo::BootstrapContext context = varnelo::runTask(varnelo::bootstrap(std::move(startEnvironment)));
    varnelo::AppScopeEnvironment scopeEnvironment = varnelo::AppScopeEnvironment::forApp();
    scopeEnvironment.host = host;
    varnelo::AppScope scope(std::move(scopeEnvironment), std::move(context));
    // The root view reads the scope: it goes first, on every way out.
    const auto dropRootView = qScopeGuard([&engine] { engine.reset(); });
    varnelo::QtLifecycleSource lifecycle;

    if (!varnelo::loadRootView(*engine, scope)) {
        return 1;
    }
    scope.start(&lifecycle);
    varnelo::detach(_ensureStartupSetup(), "旧版提醒状态清理失败");

    const int code = QGuiApplication::exec();
    varnelo::releaseRootView(*engine);
    varnelo::runTask(scope.shutDown());
    // Cloud calls the services left unawaited end now, while the services still stand.
    varnelo::SupabaseClient::resetShared();
    return code;
}
