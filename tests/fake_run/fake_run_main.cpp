// The fake-services run: the real window against the loopback backend and fund-data fakes, with the
// fixture account signed in (or not), in a data folder of its own. For development and review; not
// shipped. scripts/run-app.sh --fakes starts it; scripts/screens.sh uses --screens to write one
// picture per view.
//
// With --data DIR the app's data folder, its settings file and the backend fake's accounts, sessions
// and documents live in DIR and outlive the run: the next run on DIR goes on from there (the account
// is seeded and signed in only when DIR is new), and its clock goes on from where the first one
// started. --control takes commands on standard input (fake_run/fake_run_control.h).
//
// The kit page (every shared component) opens in a window of its own with --kit; the grabber takes it
// in each theme ("kit-<theme>" views).
//
// The web API's screenshot recognition reads any image as the fixture account's Alipay screenshot, so
// the camera button of the search imports its funds. The grabber picks the fixture screenshot itself
// instead of opening the file dialog ("scan-import-sheet-<theme>" views).
//
//   varnelo_fake_run [--signed-out] [--kit] [--data DIR] [--control]
//                    [--screens OUT_DIR [--views name,name,...]] | --list-views

#include "app/app/app_bootstrap.h"
#include "app/app/app_scope.h"
#include "app/app/qt_lifecycle_source.h"
#include "app/app/varnelo_app.h"
#include "app/models/varnelo_state_model.h"
#include "app/router/app_router.h"
#include "app/state/varnelo_controller.h"
#include "app/theme/app_theme_mode_controller.h"
#include "app/widgets/kit/kit_demo_flow.h"
#include "app/widgets/qml_ui_port.h"
#include "app/widgets/snack_bar_service.h"
#include "core/async/detach.h"
#include "core/async/run_task.h"
#include "core/json/json_text.h"
#include "core/storage/key_value_store.h"
#include "core/supabase/session_secret_store.h"
#include "data/services/local/app_cache_database.h"
#include "data/services/local/local_cache_service.h"
#include "fake_run/fake_run_control.h"
#include "features/holding/holding_editors.h"
#include "features/home/shell/home_shell_model.h"
#include "features/profile/profile_page_model.h"
#include "features/watchlist/watchlist_page_model.h"
#include "support/fake_clock.h"
#include "support/fake_host_platform.h"
#include "uikit/fake_services_world.h"
#include "uikit/fixture_image_picker.h"
#include "uikit/shifted_clock.h"

#include <QCommandLineParser>
#include <QCursor>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickWindow>
#include <QSaveFile>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

Q_IMPORT_QML_PLUGIN(VarneloPlugin)

namespace {

using varnelo::AppScope;

// One view of the grabber: a name (the picture's file name) and how to get there. Screen issues add
// theirs here. A kit view shows the kit window in a theme instead of the app's window.
struct ScreenView {
    const char* name;
    std::function<void(AppScope&)> show;
    bool kit = false;
    // When set, the grabber waits for it (at most 20 s) before the picture.
    std::function<bool(AppScope&)> ready = {};
};

// The shell on tab `tab` in theme `mode`.
ScreenView _shellView(const char* name, int tab, const char* mode) {
    return {name, [tab, mode](AppScope& scope) {
                scope.uiPort()->dismissAll();
                scope.router()->popToRoot();
                scope.theme()->setMode(QString::fromLatin1(mode));
                scope.shell()->switchTab(tab);
            }};
}

// The profile tab in theme `mode` with the sign-in form `loginMode` (shown while signed out).
ScreenView _profileView(const char* name, const char* mode, const char* loginMode) {
    return {name, [mode, loginMode](AppScope& scope) {
                scope.uiPort()->dismissAll();
                scope.router()->popToRoot();
                scope.theme()->setMode(QString::fromLatin1(mode));
                scope.profile()->account()->selectMode(QString::fromLatin1(loginMode));
                scope.shell()->switchTab(3);
            }};
}

ScreenView _kitView(const char* name, const char* mode) {
    return ScreenView{name, [mode](AppScope& scope) { scope.theme()->setMode(QString::fromLatin1(mode)); },
                      true};
}

// A watch-list page in theme `mode`: the group page on `groupId` (all funds when empty), or the
// holding page in holding scope `scope`.
ScreenView _watchlistView(const char* name, const char* pageScope, const char* groupId, const char* mode) {
    return {name, [pageScope, groupId, mode](AppScope& scope) {
                scope.uiPort()->dismissAll();
                scope.router()->popToRoot();
                scope.theme()->setMode(QString::fromLatin1(mode));
                scope.shell()->handlePageScopeChanged(QString::fromLatin1(pageScope),
                                                      QString::fromLatin1(groupId));
            }};
}

// The import sheet of the fixture screenshot in theme `mode`: the camera button's flow on the group
// page, the grabber's picker handing over the screenshot. Signed out, the recognition refuses the
// upload and the picture shows the failure text.
ScreenView _scanImportView(const char* name, const char* mode) {
    return {name,
            [mode](AppScope& scope) {
                scope.uiPort()->dismissAll();
                scope.router()->popToRoot();
                scope.theme()->setMode(QString::fromLatin1(mode));
                scope.shell()->switchTab(0);
                scope.startScanImport(scope.favoritesPage(), QStringLiteral("all"));
            },
            false,
            [](AppScope& scope) {
                return scope.uiPort()->progressCount() == 0 &&
                       (scope.uiPort()->openCount() > 0 || scope.snackBars()->isShowing());
            }};
}

const std::vector<ScreenView>& _screenViews() {
    static const std::vector<ScreenView> views = {
        _shellView("shell", 0, "dark"),
        _shellView("shell-groups-dark", 0, "dark"),
        _shellView("shell-holding-dark", 1, "dark"),
        _shellView("shell-ranking-dark", 2, "dark"),
        _shellView("shell-profile-dark", 3, "dark"),
        _shellView("shell-groups-mist-purple", 0, "mist-purple"),
        _shellView("shell-holding-mist-purple", 1, "mist-purple"),
        _shellView("shell-ranking-mist-purple", 2, "mist-purple"),
        _shellView("shell-profile-mist-purple", 3, "mist-purple"),
        _shellView("shell-groups-almond-warm", 0, "almond-warm"),
        _shellView("shell-holding-almond-warm", 1, "almond-warm"),
        _shellView("shell-ranking-almond-warm", 2, "almond-warm"),
        _shellView("shell-profile-almond-warm", 3, "almond-warm"),
        _shellView("shell-groups-steel-blue", 0, "steel-blue"),
        _shellView("shell-holding-steel-blue", 1, "steel-blue"),
        _shellView("shell-ranking-steel-blue", 2, "steel-blue"),
        _shellView("shell-profile-steel-blue", 3, "steel-blue"),
        _shellView("shell-groups-coral-ivory", 0, "coral-ivory"),
        _shellView("shell-holding-coral-ivory", 1, "coral-ivory"),
        _shellView("shell-ranking-coral-ivory", 2, "coral-ivory"),
        _shellView("shell-profile-coral-ivory", 3, "coral-ivory"),
        _watchlistView("watchlist-all-light", "all", "", "steel-blue"),
        _watchlistView("watchlist-all-dark", "all", "", "dark"),
        _watchlistView("watchlist-group-light", "group", "g-dividend", "steel-blue"),
        _watchlistView("watchlist-group-dark", "group", "g-dividend", "dark"),
        _watchlistView("watchlist-holding-light", "holding", "", "steel-blue"),
        _watchlistView("watchlist-holding-dark", "holding", "", "dark"),
        _watchlistView("watchlist-alipay-light", "alipay", "", "coral-ivory"),
        {"date-picker",
         [](AppScope& scope) {
             scope.uiPort()->dismissAll();
             scope.router()->popToRoot();
             scope.theme()->setMode(QStringLiteral("steel-blue"));
             varnelo::detach(
                 scope.uiPort()->request(varnelo::UiRequest::datePicker(
                     QStringLiteral("买入日期"), QStringLiteral("2026-02-16"), QStringLiteral("2026-02-27"),
                     QStringLiteral("2020-01-01"), QStringLiteral("2026-02-27"))),
                 "日期选择示例");
         }},
        _profileView("profile-light", "light", "username"),
        _profileView("profile-dark", "dark", "username"),
        _profileView("profile-email-light", "light", "email"),
        _profileView("profile-email-dark", "dark", "email"),
        _profileView("profile-register-light", "light", "register"),
        _profileView("profile-register-dark", "dark", "register"),
        {"fund-detail",
         [](AppScope& scope) { scope.router()->push(QStringLiteral("/fund/161725?platform=alipay")); }},
        {"holding-edit",
         [](AppScope& scope) {
             scope.router()->push(QStringLiteral("/fund/000051/edit-holding?groupId=g-core"));
         }},
        {"group-menu",
         [](AppScope& scope) {
             scope.router()->popToRoot();
             scope.theme()->setMode(QStringLiteral("mist-purple"));
             scope.shell()->switchTab(0);
             scope.shell()->selectBottomDestination(0);
         }},
        {"holding-dialog",
         [](AppScope& scope) {
             scope.uiPort()->dismissAll();
             scope.theme()->setMode(QStringLiteral("mist-purple"));
             scope.holdings()->openHoldingDialog(QStringLiteral("161725"), QStringLiteral("tiantian"));
         }},
        {"holding-edit-dialog",
         [](AppScope& scope) {
             scope.uiPort()->dismissAll();
             scope.holdings()->openEditDialog(QStringLiteral("005827"));
         }},
        _scanImportView("scan-import-sheet-light", "steel-blue"),
        _scanImportView("scan-import-sheet-dark", "dark"),
        _kitView("kit-mist-purple", "mist-purple"),
        _kitView("kit-almond-warm", "almond-warm"),
        _kitView("kit-steel-blue", "steel-blue"),
        _kitView("kit-coral-ivory", "coral-ivory"),
        _kitView("kit-dark", "dark"),
    };
    return views;
}

// Waits in real time (the run's clock is real time) until `condition` holds or `limitMs` passed.
bool _waitFor(const std::function<bool()>& condition, int limitMs) {
    QElapsedTimer elapsed;
    elapsed.start();
    while (!condition()) {
        if (elapsed.elapsed() > limitMs) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
}

void _pause(int ms) {
    _waitFor([] { return false; }, ms);
}

// Visits each view and writes "<signed-in|signed-out>-<view>.png" into `outDir`. 0 when every
// picture was written.
int _grabScreens(AppScope& scope, QQuickWindow& window, QQuickWindow* kitWindow, const QString& outDir,
                 const QStringList& wanted, bool signedIn) {
    QDir().mkpath(outDir);
    const QString prefix = signedIn ? QStringLiteral("signed-in-") : QStringLiteral("signed-out-");
    // The published state first: the account's funds, or the signed-out state.
    _waitFor([&] { return !scope.state()->loading() && scope.state()->signedIn() == signedIn; }, 20000);
    if (signedIn) {
        _waitFor([&] { return scope.state()->funds()->property("count").toInt() > 0; }, 20000);
        // The refresh the start set off ends, so the pictures show its result rather than its progress.
        _waitFor([&] { return !scope.controller().isScheduledRefreshRunning(); }, 20000);
    }
    // The pointer of the virtual X server sits in the middle of the screen: away from the items.
    QCursor::setPos(window.screen(), QPoint(0, 0));
    int failures = 0;
    for (const ScreenView& view : _screenViews()) {
        const QString name = QString::fromLatin1(view.name);
        if (!wanted.isEmpty() && !wanted.contains(name)) {
            continue;
        }
        if (view.kit && kitWindow == nullptr) {
            continue;
        }
        view.show(scope);
        if (view.ready && !_waitFor([&] { return view.ready(scope); }, 20000)) {
            std::fprintf(stderr, "%s did not get ready (%d open, %d progress)\n", view.name,
                         scope.uiPort()->openCount(), scope.uiPort()->progressCount());
        }
        // Transitions and late data settle in real time.
        _pause(1200);
        const QImage picture = view.kit ? kitWindow->grabWindow() : window.grabWindow();
        const QString path = outDir + QLatin1Char('/') + prefix + name + QStringLiteral(".png");
        if (picture.isNull() || !picture.save(path)) {
            std::fprintf(stderr, "could not write %s\n", qPrintable(path));
            ++failures;
            continue;
        }
        std::printf("%s\n", qPrintable(path));
    }
    return failures == 0 ? 0 : 1;
}

// The value of `--data DIR` (or `--data=DIR`) before QGuiApplication exists: the folders must be in
// the environment before Qt reads it. Empty without one.
QString _dataFolderArgument(int argc, char* argv[]) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg == "--data" && i + 1 < argc) {
            return QString::fromLocal8Bit(argv[i + 1]);
        }
        if (arg.starts_with("--data=")) {
            return QString::fromLocal8Bit(argv[i] + 7);
        }
    }
    return {};
}

// The instant the run's clock shows now: the fixtures' trading day (Friday 2026-02-27 14:30 in China)
// when the run started, running on in real time. A run on kept data goes on from the first run's
// start (kept in `startFile`), so a restart never sends the clock back behind what it stored.
varnelo::Instant _runClockStart(const QString& startFile) {
    const varnelo::Instant fixtureDay = varnelo::testing::utcInstant(2026, 2, 27, 6, 30);
    if (startFile.isEmpty()) {
        return fixtureDay;
    }
    const varnelo::Instant now = varnelo::Clock::system().now();
    QFile kept(startFile);
    if (kept.open(QIODevice::ReadOnly)) {
        bool ok = false;
        const qint64 firstStart = kept.readAll().trimmed().toLongLong(&ok);
        if (ok) {
            return fixtureDay + (now - varnelo::Instant(std::chrono::microseconds(firstStart)));
        }
    }
    QSaveFile file(startFile);
    if (file.open(QIODevice::WriteOnly)) {
        file.write(QByteArray::number(static_cast<qint64>(now.time_since_epoch().count())));
        file.commit();
    }
    return fixtureDay;
}

} // namespace

int main(int argc, char* argv[]) {
    // The grabber's view names, one a line (scripts/test.sh checks a picture of each).
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--list-views") {
            for (const ScreenView& view : _screenViews()) {
                std::printf("%s\n", view.name);
            }
            return 0;
        }
    }
    // A data and settings folder of its own, so the run never touches the user's real data: a
    // temporary one, or DIR of --data kept for the next run.
    QTemporaryDir sandbox;
    QString dataFolder = _dataFolderArgument(argc, argv);
    if (dataFolder.isEmpty()) {
        if (!sandbox.isValid()) {
            return 1;
        }
        dataFolder = sandbox.path();
    } else if (!QDir().mkpath(dataFolder)) {
        std::fprintf(stderr, "cannot make the data folder %s\n", qPrintable(dataFolder));
        return 1;
    }
    dataFolder = QDir(dataFolder).absolutePath();
    const bool keptData = dataFolder != sandbox.path();
    const QString clockStartFile = dataFolder + QStringLiteral("/fake-run-clock.txt");
    // New data: nothing of an earlier run is there to go on from.
    const bool freshData = !keptData || !QFile::exists(clockStartFile);
    for (const char* name : {"LOCALAPPDATA", "APPDATA", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
        qputenv(name, (dataFolder + QLatin1Char('/') + QString::fromLatin1(name)).toUtf8());
    }

    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Varnelo"));
    QGuiApplication::setOrganizationName(QStringLiteral("Varnelo"));

    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption signedOutOption(QStringLiteral("signed-out"),
                                             QStringLiteral("Start signed out."));
    const QCommandLineOption screensOption(QStringLiteral("screens"),
                                           QStringLiteral("Write one PNG per view into DIR and quit."),
                                           QStringLiteral("DIR"));
    const QCommandLineOption signedInOption(QStringLiteral("signed-in"),
                                            QStringLiteral("Start signed in (default)."));
    const QCommandLineOption viewsOption(
        QStringLiteral("views"), QStringLiteral("Comma-separated view names."), QStringLiteral("NAMES"));
    const QCommandLineOption kitOption(QStringLiteral("kit"),
                                       QStringLiteral("Open the kit page in a window of its own."));
    const QCommandLineOption dataOption(
        QStringLiteral("data"),
        QStringLiteral("Keep the data (app, settings, backend) in DIR for the next run."),
        QStringLiteral("DIR"));
    const QCommandLineOption controlOption(QStringLiteral("control"),
                                           QStringLiteral("Take commands on standard input."));
    parser.addOptions(
        {signedOutOption, signedInOption, screensOption, viewsOption, kitOption, dataOption, controlOption});
    parser.process(app);
    const bool signedIn = !parser.isSet(signedOutOption);

    // Friday 2026-02-27 14:30 in China, the fixtures' trading day, running on in real time.
    varnelo::testing::ShiftedClock clock(_runClockStart(keptData ? clockStartFile : QString()));
    varnelo::testing::FakeServicesWorld world(clock);
    if (!world.start()) {
        std::fprintf(stderr, "the fakes could not start\n");
        return 1;
    }
    if (keptData && !world.backend().keepStateIn(dataFolder + QStringLiteral("/backend.json"))) {
        std::fprintf(stderr, "the backend fake's data in %s cannot be read\n", qPrintable(dataFolder));
        return 1;
    }
    varnelo::JsonFileKeyValueStore store(dataFolder + QStringLiteral("/settings.json"), clock);
    const QByteArray email = QByteArray::fromStdString(
        varnelo::jsonField(varnelo::testing::FakeServicesWorld::fixtureAccount(), "email")
            .get<std::string>());
    if (freshData) {
        const std::string userId = world.seedFixtureAccount();
        if (signedIn) {
            world.storeSession(store, userId);
        }
    }
    world.backend().setCodeListener([](const std::string& address, const std::string& code) {
        std::printf("sign-in code for %s: %s\n", address.c_str(), code.c_str());
        std::fflush(stdout);
    });

    varnelo::AppCacheDatabase database(clock);
    varnelo::BootstrapContext context = varnelo::runTask(varnelo::bootstrap(varnelo::BootstrapEnvironment{
        .clock = clock,
        .store = store,
        .database = database,
        .backend = varnelo::backendConfigFromBuildSettings(),
        .sessionStore = [&store] { return std::make_unique<varnelo::KeyValueSecretStore>(store); },
        .readReleaseIdentity = varnelo::compiledReleaseIdentity,
    }));
    std::optional<AppScope> scope;
    scope.emplace(
        varnelo::AppScopeEnvironment{
            .clock = clock,
            .store = store,
            .database = database,
            .hosts = world.market().hosts(),
            .releaseBaseUrl = {},
            // A run over the fakes grabs no hotkey and writes no autostart entry.
            .host = std::make_shared<varnelo::testing::FakeHostPlatform>(),
            // The grabber cannot answer a file dialog; a person picks any file.
            .imagePicker =
                parser.isSet(screensOption)
                    ? std::make_shared<varnelo::testing::FixtureImagePicker>(
                          std::vector<varnelo::PickedImage>{
                              {"alipay_holdings_screenshot.png",
                               varnelo::testing::FakeServicesWorld::fixtureScreenshot(), "image/png"}})
                    : nullptr,
        },
        std::move(context));
    varnelo::configureAppLook();
    varnelo::QtLifecycleSource lifecycle;
    std::optional<QQmlApplicationEngine> engine;
    engine.emplace();
    if (!varnelo::loadRootView(*engine, *scope)) {
        return 1;
    }
    scope->start(&lifecycle);
    // The kit window has a snack bar and a UI port of its own; its theme is the app's.
    varnelo::SnackBarService kitSnackBars(clock);
    varnelo::QmlUiPort kitPort;
    varnelo::KitDemoFlow kitDemo(kitPort, kitSnackBars);
    std::unique_ptr<QObject> kitWindow;
    if (parser.isSet(kitOption) || parser.isSet(screensOption)) {
        QQmlComponent component(&*engine, QUrl(QStringLiteral("qrc:/Varnelo/app/widgets/kit/KitWindow.qml")));
        kitWindow.reset(component.createWithInitialProperties(
            {{QStringLiteral("themeController"), QVariant::fromValue(scope->theme())},
             {QStringLiteral("snackBars"), QVariant::fromValue(&kitSnackBars)},
             {QStringLiteral("uiPort"), QVariant::fromValue(&kitPort)},
             {QStringLiteral("demo"), QVariant::fromValue(&kitDemo)}}));
        if (!kitWindow) {
            std::fprintf(stderr, "the kit window could not open: %s\n", qPrintable(component.errorString()));
            return 1;
        }
    }
    std::printf("fake-services run: %s (%s), data in %s\n", signedIn ? "signed in" : "signed out",
                email.constData(), qPrintable(dataFolder));
    std::fflush(stdout);
    std::optional<varnelo::testing::FakeRunControl> control;
    if (parser.isSet(controlOption)) {
        control.emplace(*scope, clock, world.backend());
    }

    int code = 0;
    if (parser.isSet(screensOption)) {
        auto* window = qobject_cast<QQuickWindow*>(engine->rootObjects().first());
        QStringList views;
        for (const QString& name : parser.value(viewsOption).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            views.append(name.trimmed());
        }
        code = _grabScreens(*scope, *window, qobject_cast<QQuickWindow*>(kitWindow.get()),
                            parser.value(screensOption), views, signedIn);
    } else {
        code = QGuiApplication::exec();
    }
    control.reset();
    kitWindow.reset();
    engine.reset();
    varnelo::runTask(scope->shutDown());
    // The services' unawaited cloud calls end while the services still stand.
    varnelo::SupabaseClient::resetShared();
    scope.reset();
    varnelo::runTask(varnelo::LocalCacheService::payloadHistoryHandOffsIdle());
    varnelo::runTask(database.close());
    varnelo::SupabaseClient::resetShared();
    return code;
}
