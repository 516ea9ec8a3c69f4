// Window start: process start to the first frame of the shell, and resident memory 5 s later, of the
// real app (bootstrap, scope, root view) signed in with a 500-fund local payload, side by side with a
// bare Qt Quick Material window on the same renderer. Each round starts both as child processes of
// this one, which plays the backend and the fund data on loopback.
// Run under the renderer to compare, e.g.:
//   xvfb-run -a -s "-screen 0 1280x800x24" build/dev/bench/bench_window_start [rounds]
// Goal: the app's start at most 1.5x and its memory at most 1.3x the bare window's.

#include "../common/heavy_business_payload.h"
#include "app/app/app_bootstrap.h"
#include "app/app/app_scope.h"
#include "app/app/varnelo_app.h"
#include "core/async/run_task.h"
#include "core/json/json_text.h"
#include "core/storage/key_value_store.h"
#include "core/supabase/session_secret_store.h"
#include "data/services/local/app_cache_database.h"
#include "data/services/local/local_cache_service.h"
#include "fakes/fund_data_fake.h"
#include "fakes/supabase_fake.h"

#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

Q_IMPORT_QML_PLUGIN(VarneloPlugin)

namespace {

constexpr int kBenchFundCount = 500;
constexpr const char* kBenchEmail = "bench@example.com";

long _residentKb() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) {
            return line.mid(6).trimmed().split(' ').first().toLong();
        }
    }
    return -1;
}

// Prints "frame" at the first frame, "rss <kB>" 5 s later, then quits.
void _reportFirstFrameAndMemory(QQuickWindow* window) {
    QObject::connect(window, &QQuickWindow::frameSwapped, window, [] {
        static bool reported = false;
        if (reported) {
            return;
        }
        reported = true;
        std::printf("frame\n");
        std::fflush(stdout);
        QTimer::singleShot(5000, [] {
            std::printf("rss %ld\n", _residentKb());
            std::fflush(stdout);
            QCoreApplication::exit(0);
        });
    });
}

int _runBare(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    varnelo::configureAppLook();
    QQmlApplicationEngine engine;
    engine.loadData(R"(
        import QtQuick
        import QtQuick.Controls
        import QtQuick.Controls.Material
        ApplicationWindow {
            width: 1100; height: 760; visible: true
            Material.theme: Material.Light
            Page { anchors.fill: parent; Label { anchors.centerIn: parent; text: "Varnelo" } }
        }
    )");
    if (engine.rootObjects().isEmpty()) {
        return 1;
    }
    _reportFirstFrameAndMemory(qobject_cast<QQuickWindow*>(engine.rootObjects().first()));
    return QGuiApplication::exec();
}

// The app as main() builds it, over the folders and settings the parent prepared.
int _runApp(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Varnelo"));
    varnelo::AppEnvSettings settings;
    settings.supabaseUrl = qEnvironmentVariable("VARNELO_BENCH_BACKEND");
    settings.supabaseAnonKey = QString::fromLatin1(varnelo::testing::SupabaseFake::kAnonKey);
    const QString market = qEnvironmentVariable("VARNELO_BENCH_MARKET");
    for (QString* host :
         {&settings.webApiBaseUrl, &settings.eastmoneyFundBaseUrl, &settings.eastmoneyF10ApiBaseUrl,
          &settings.eastmoneyArchiveBaseUrl, &settings.eastmoneySearchBaseUrl, &settings.tiantianBaseUrl,
          &settings.sinaBaseUrl, &settings.tonghuashunApiBaseUrl, &settings.tonghuashunSiteBaseUrl}) {
        *host = market;
    }
    varnelo::AppEnv::ScopedOverride override(settings);
    varnelo::JsonFileKeyValueStore store(qEnvironmentVariable("VARNELO_BENCH_SETTINGS"));
    varnelo::BootstrapContext context = varnelo::runTask(varnelo::bootstrap(varnelo::BootstrapEnvironment{
        .clock = varnelo::Clock::system(),
        .store = store,
        .database = varnelo::AppCacheDatabase::shared(),
        .backend = varnelo::backendConfigFromBuildSettings(),
        .sessionStore = [&store] { return std::make_unique<varnelo::KeyValueSecretStore>(store); },
        .readReleaseIdentity = varnelo::compiledReleaseIdentity,
    }));
    varnelo::AppScope scope(varnelo::AppScopeEnvironment{.clock = varnelo::Clock::system(),
                                                         .store = store,
                                                         .database = varnelo::AppCacheDatabase::shared(),
                                                         .hosts = varnelo::AppEnv::fundDataHosts()},
                            std::move(context));
    varnelo::configureAppLook();
    QQmlApplicationEngine engine;
    if (!varnelo::loadRootView(engine, scope)) {
        return 1;
    }
    scope.start();
    _reportFirstFrameAndMemory(qobject_cast<QQuickWindow*>(engine.rootObjects().first()));
    const int code = QGuiApplication::exec();
    std::_Exit(code); // the measurement is over; no orderly shut-down needed
}

struct Sample {
    double frameMs = -1;
    long rssKb = -1;
};

Sample _runChild(const QString& mode, const QProcessEnvironment& environment) {
    QProcess child;
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    Sample sample;
    QElapsedTimer started;
    QByteArray pending;
    QObject::connect(&child, &QProcess::readyReadStandardOutput, [&] {
        pending += child.readAllStandardOutput();
        qsizetype end = 0;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QByteArray line = pending.left(end).trimmed();
            pending.remove(0, end + 1);
            if (line == "frame") {
                sample.frameMs = static_cast<double>(started.nsecsElapsed()) / 1e6;
            } else if (line.startsWith("rss ")) {
                sample.rssKb = line.mid(4).toLong();
            }
        }
    });
    started.start();
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--child"), mode});
    // The parent's fakes answer while the child runs.
    while (child.state() != QProcess::NotRunning || child.bytesAvailable() > 0) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        child.waitForFinished(5);
    }
    pending += child.readAllStandardOutput();
    return sample;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string_view(argv[1]) == "--child") {
        return std::string_view(argv[2]) == "app" ? _runApp(argc, argv) : _runBare(argc, argv);
    }
    QGuiApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

    // The signed-in user's 500 funds stored as the app keeps them, and the session beside them.
    QTemporaryDir sandbox;
    const QByteArray dataFolder = (sandbox.path() + QStringLiteral("/data")).toUtf8();
    qputenv("LOCALAPPDATA", dataFolder);
    varnelo::testing::SupabaseFake backend;
    varnelo::testing::FundDataFake market;
    if (!sandbox.isValid() || !backend.listen() || !market.listen()) {
        std::fprintf(stderr, "could not prepare the bench\n");
        return 1;
    }
    const QString settingsPath = sandbox.path() + QStringLiteral("/settings.json");
    {
        varnelo::JsonFileKeyValueStore store(settingsPath);
        const std::string userId = backend.addUser(kBenchEmail);
        varnelo::SupabaseClient client(backend.clientConfig(), varnelo::Clock::system(),
                                       std::make_unique<varnelo::KeyValueSecretStore>(store));
        const varnelo::Json session = backend.issueSession(userId);
        varnelo::runTask(client.auth().setSession(session["refresh_token"], session["access_token"]));
        varnelo::AppCacheDatabase database(varnelo::Clock::system());
        varnelo::LocalCacheService cache(store, varnelo::Clock::system(), database);
        varnelo::runTask(cache.savePayload(
            varnelo::parseJson(varnelo::bench::heavyPayloadText(kBenchFundCount)).value(), userId));
        varnelo::runTask(varnelo::LocalCacheService::payloadHistoryHandOffsIdle());
        varnelo::runTask(database.close());
    }

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LOCALAPPDATA"), QString::fromUtf8(dataFolder));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), sandbox.path() + QStringLiteral("/config"));
    environment.insert(QStringLiteral("VARNELO_BENCH_SETTINGS"), settingsPath);
    environment.insert(QStringLiteral("VARNELO_BENCH_BACKEND"), backend.clientConfig().url);
    environment.insert(QStringLiteral("VARNELO_BENCH_MARKET"), market.hosts().webApiBaseUrl);

    std::vector<double> appFrames, bareFrames, appRss, bareRss;
    for (int round = 0; round < rounds; ++round) {
        const Sample bare = _runChild(QStringLiteral("bare"), environment);
        const Sample shell = _runChild(QStringLiteral("app"), environment);
        if (bare.frameMs < 0 || shell.frameMs < 0) {
            std::fprintf(stderr, "a child showed no frame (is there a display?)\n");
            return 1;
        }
        bareFrames.push_back(bare.frameMs);
        appFrames.push_back(shell.frameMs);
        bareRss.push_back(static_cast<double>(bare.rssKb) / 1024.0);
        appRss.push_back(static_cast<double>(shell.rssKb) / 1024.0);
        std::printf(
            "round %d: first frame app %.0f ms, bare %.0f ms; memory after 5 s app %.1f MiB, bare %.1f MiB\n",
            round + 1, shell.frameMs, bare.frameMs, appRss.back(), bareRss.back());
    }
    const double frameRatio = varnelo::bench::median(appFrames) / varnelo::bench::median(bareFrames);
    const double rssRatio = varnelo::bench::median(appRss) / varnelo::bench::median(bareRss);
    std::printf("median first frame: app %.0f ms, bare %.0f ms (%.2fx, goal at most 1.5x)\n",
                varnelo::bench::median(appFrames), varnelo::bench::median(bareFrames), frameRatio);
    std::printf("median memory after 5 s: app %.1f MiB, bare %.1f MiB (%.2fx, goal at most 1.3x)\n",
                varnelo::bench::median(appRss), varnelo::bench::median(bareRss), rssRatio);
    return 0;
}
