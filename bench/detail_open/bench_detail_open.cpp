// Detail open: the push of "/fund/161725" to the first frame with the detail page's cards laid out
// (the cards below the fold build their shown tab after it; the time until they are built is
// printed apart), in the real app (bootstrap, scope, root view) over the fakes, signed in to the
// fixture account.
// The fund is followed and every module of it is cached and fresh (the captured per-fund script of
// 161725 through buildPingzhongArtifacts, with a detail and a rating block), so the screen opens
// from the cache: no request for the fund may reach the fund-data fakes while the page shows.
// Prints the wall and UI-thread CPU time of each opening, their median and worst, the fund's
// requests while the page showed, and, for comparison, in windows as long without the page.
// Run offscreen with the software renderer, or under xvfb-run for the desktop's renderer:
//   QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software build/dev/bench/bench_detail_open [rounds]
//   xvfb-run -a -s "-screen 0 1280x800x24" build/dev/bench/bench_detail_open [rounds]
// Then, on the open page, the history link's push to the full history screen's first frame with its
// table, from the cache (60 NAV days merged today).
// Goal: median under 100 ms for both, and zero requests.

#include "../common/heavy_business_payload.h"
#include "app/app/app_scope.h"
#include "app/router/app_router.h"
#include "app/state/varnelo_controller.h"
#include "app/widgets/qml_ui_port.h"
#include "core/async/run_task.h"
#include "core/json/json.h"
#include "data/models/varnelo_data_state.h"
#include "data/services/local/app_database.h"
#include "data/services/market/fund_rating_artifacts.h"
#include "data/services/market/pingzhong_script.h"
#include "features/fund_detail/fund_detail_blocks.h"
#include "features/fund_detail/fund_detail_page_model.h"
#include "features/fund_detail/fund_history_cache.h"
#include "shared/china_time.h"
#include "support/fake_clock.h"
#include "support/fake_key_value_store.h"
#include "support/real_fixture.h"
#include "uikit/fake_services_world.h"
#include "uikit/shifted_clock.h"
#include "uikit/ui_test_kit.h"

#include <QDate>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

Q_IMPORT_QML_PLUGIN(VarneloPlugin)

namespace {

constexpr const char* kBenchCode = "161725";

// A request for the fund from the fund-data side. The account's trend checks (the shell's own
// background work, signed with the user's token) also ask the web API for the fund's period
// returns; they are counted apart.
bool _isFundDataRequest(const varnelo::testing::FakeHttpRequest& request) {
    return request.target.contains(kBenchCode) && request.header("Authorization").isEmpty();
}

bool _isTrendCheck(const varnelo::testing::FakeHttpRequest& request) {
    return request.target.contains(kBenchCode) && !request.header("Authorization").isEmpty();
}

double _threadCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

varnelo::FundDetailPageModel* _detailModel(QQuickWindow& window) {
    QQuickItem* page =
        varnelo::testing::UiApp::itemIn(window.contentItem(), QStringLiteral("fundDetailPage"));
    return page ? page->property("model").value<varnelo::FundDetailPageModel*>() : nullptr;
}

bool _cardsLaidOut(QQuickWindow& window) {
    varnelo::FundDetailPageModel* model = _detailModel(window);
    if (model == nullptr || model->viewState() != varnelo::FundDetailPageModel::Data) {
        return false;
    }
    QQuickItem* compare =
        varnelo::testing::UiApp::itemIn(window.contentItem(), QStringLiteral("detailCompareCard"));
    return compare != nullptr && compare->isVisible() && compare->height() > 0;
}

// The cards below the fold (insight, compare) build their shown tab after the first frame.
bool _lowerCardsBuilt(QQuickWindow& window) {
    for (const char* name : {"detailInsightChart0", "detailCompareRankTab"}) {
        QQuickItem* item = varnelo::testing::UiApp::itemIn(window.contentItem(), QString::fromLatin1(name));
        if (item == nullptr || !item->isVisible() || item->height() <= 0) {
            return false;
        }
    }
    return true;
}

bool _historyShown(QQuickWindow& window) {
    // The detail screen's preview table names its rows alike: look inside the pushed page only.
    QQuickItem* page =
        varnelo::testing::UiApp::itemIn(window.contentItem(), QStringLiteral("fundHistoryPage"));
    QQuickItem* row = varnelo::testing::UiApp::itemIn(page, QStringLiteral("historyValueDate0"));
    return row != nullptr && row->isVisible() && row->height() > 0;
}

// 60 NAV days merged today, of 300: every page of the history screen is cached.
varnelo::Json _cachedHistory(const varnelo::Clock& clock) {
    varnelo::Json history = varnelo::Json::object();
    QDate day(2026, 2, 27);
    for (int page = 1; page <= 3; ++page) {
        varnelo::FundHistoryPage fetched{{}, 300, 15, page};
        for (int i = 0; i < 20; ++i, day = day.addDays(-1)) {
            fetched.rows.push_back(
                {day.toString(Qt::ISODate).toStdString(), 1.0 + 0.01 * i, 0.1 * (i % 5 - 2)});
        }
        history =
            varnelo::mergeHistoryCachePayload(history, {.cachedPage = fetched}, varnelo::chinaDateKey(clock));
    }
    return history;
}

// Every module of the fund stored now, as the screen's loaders would have stored them.
void _cacheEveryModule(varnelo::AppScope& scope, const varnelo::Clock& clock) {
    using varnelo::Json;
    const Json script =
        varnelo::parsePingzhongScript(varnelo::testing::realFixture("eastmoney-pingzhongdata-161725.js"));
    const Json periodReturns = Json{{"Z", 1.2}, {"Y", 3.4}, {"3Y", 5.6}, {"6Y", 7.8}, {"1N", 9.1}};
    Json artifacts = varnelo::buildPingzhongArtifacts(script, periodReturns,
                                                      *varnelo::parseDateKey(varnelo::chinaDateKey(clock)));
    artifacts["rating"] = Json{{"Jjpj", {{"3", {{"pj", "★★★★"}}}}}};
    // Cached holdings: an empty list would make the top-holdings card ask on every opening.
    artifacts["detail"] =
        Json{{"FTYPE", "指数型-股票"},
             {"fundStocks",
              Json::array({Json{{"StockCode", "600519"}, {"StockName", "贵州茅台"}, {"Ratio", 9.8}}})},
             {"reportDate", "2025-12-31"}};
    artifacts["history"] = _cachedHistory(clock);
    varnelo::VarneloController& controller = scope.controller();
    const std::string userId = controller.currentSession().userId.value_or("");
    varnelo::runTask(controller.cacheFundDetailArtifacts(kBenchCode, std::move(artifacts), userId));
}

} // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;

    QTemporaryDir sandbox;
    qputenv("LOCALAPPDATA", sandbox.path().toUtf8());
    varnelo::resetAppDatabasePathsForTests();
    // The fixtures' trading day, running on in real time.
    varnelo::testing::ShiftedClock clock(varnelo::testing::utcInstant(2026, 2, 27, 6, 30));
    varnelo::testing::FakeServicesWorld world(clock);
    varnelo::testing::FakeKeyValueStore store;
    if (!sandbox.isValid() || !world.start()) {
        std::fprintf(stderr, "could not prepare the bench\n");
        return 1;
    }
    world.storeSession(store, world.seedFixtureAccount());
    int code = 0;
    {
        varnelo::testing::UiApp ui(
            varnelo::testing::UiApp::Environment{clock, store, world.market().hosts()});
        if (!ui.start()) {
            std::fprintf(stderr, "the app did not start\n");
            return 1;
        }
        varnelo::AppScope& scope = ui.scope();
        // The account's state published for its user, the start's refresh over.
        ui.waitUntil([&] {
            varnelo::VarneloController& controller = scope.controller();
            const auto user = controller.currentSession().userId;
            return user && controller.hasPublishedStateForUser(*user) &&
                   controller.state()->fundsByCode->find(kBenchCode) != nullptr &&
                   !controller.isScheduledRefreshRunning();
        });
        _cacheEveryModule(scope, clock);
        const varnelo::FundSummary* fund = scope.controller().state()->fundsByCode->find(kBenchCode);
        if (fund == nullptr || !varnelo::hasCachedDetailSnapshot(fund)) {
            std::fprintf(stderr, "161725 is not cached\n");
            return 1;
        }
        // The app's own background work (the start's refresh, source selection, trend queue) ends
        // first, so the requests counted below are the detail screen's.
        ui.waitUntil([&] {
            const varnelo::VarneloController& controller = scope.controller();
            return !controller.isScheduledRefreshRunning() && !controller.isSourceSelectionRunning() &&
                   !controller.isTrendDrainRunning();
        });
        QQuickWindow& window = *ui.window();
        std::atomic<int> frames{0};
        QObject::connect(
            &window, &QQuickWindow::frameSwapped, &window, [&frames] { ++frames; }, Qt::DirectConnection);
        world.market().clearRequests();
        const bool offscreen = QGuiApplication::platformName() == QLatin1String("offscreen");
        std::printf("platform %s, %s scene graph\n", qPrintable(QGuiApplication::platformName()),
                    qPrintable(QQuickWindow::sceneGraphBackend().isEmpty()
                                   ? QStringLiteral("default")
                                   : QQuickWindow::sceneGraphBackend()));

        int fundRequests = 0;
        int idleRequests = 0;
        int trendChecks = 0;
        std::vector<double> wall;
        std::vector<double> cpu;
        std::vector<double> lowerWall;
        std::vector<double> historyWall;
        std::vector<double> historyCpu;
        for (int round = 0; round < rounds; ++round) {
            // A window as long as the page's, without the page: what the app asks for on its own.
            const std::size_t idleFrom = world.market().requests().size();
            ui.waitUntil([] { return false; }, std::chrono::milliseconds(350));
            for (std::size_t i = idleFrom; i < world.market().requests().size(); ++i) {
                idleRequests += _isFundDataRequest(world.market().requests()[i]) ? 1 : 0;
            }
            const double cpuStart = _threadCpuMs();
            QElapsedTimer elapsed;
            elapsed.start();
            const std::size_t requestsBefore = world.market().requests().size();
            scope.router()->push(QStringLiteral("/fund/161725"));
            int framesAtLayout = -1;
            while (true) {
                QCoreApplication::processEvents(QEventLoop::AllEvents);
                if (framesAtLayout < 0 && _cardsLaidOut(window)) {
                    framesAtLayout = frames.load();
                    // Offscreen nothing renders on its own: the frame is rendered here.
                    if (offscreen) {
                        window.grabWindow();
                        break;
                    }
                }
                if (framesAtLayout >= 0 && frames.load() > framesAtLayout) {
                    break;
                }
                if (elapsed.elapsed() > 20000) {
                    std::fprintf(stderr, "round %d: no frame with the cards\n", round + 1);
                    return 1;
                }
            }
            wall.push_back(static_cast<double>(elapsed.nsecsElapsed()) / 1e6);
            cpu.push_back(_threadCpuMs() - cpuStart);
            std::printf("round %d: %.1f ms wall, %.1f ms UI-thread CPU\n", round + 1, wall.back(),
                        cpu.back());
            while (!_lowerCardsBuilt(window)) {
                QCoreApplication::processEvents(QEventLoop::AllEvents);
                if (elapsed.elapsed() > 20000) {
                    std::fprintf(stderr, "round %d: the cards below the fold were not built\n", round + 1);
                    return 1;
                }
            }
            lowerWall.push_back(static_cast<double>(elapsed.nsecsElapsed()) / 1e6);
            std::printf("  every card built: %.1f ms after the push\n", lowerWall.back());
            {
                const double historyCpuStart = _threadCpuMs();
                QElapsedTimer historyElapsed;
                historyElapsed.start();
                _detailModel(window)->openHistory();
                int framesAtHistory = -1;
                while (true) {
                    QCoreApplication::processEvents(QEventLoop::AllEvents);
                    if (framesAtHistory < 0 && _historyShown(window)) {
                        framesAtHistory = frames.load();
                        if (offscreen) {
                            window.grabWindow();
                            break;
                        }
                    }
                    if (framesAtHistory >= 0 && frames.load() > framesAtHistory) {
                        break;
                    }
                    if (historyElapsed.elapsed() > 20000) {
                        std::fprintf(stderr, "round %d: no frame with the history table\n", round + 1);
                        return 1;
                    }
                }
                historyWall.push_back(static_cast<double>(historyElapsed.nsecsElapsed()) / 1e6);
                historyCpu.push_back(_threadCpuMs() - historyCpuStart);
                std::printf("  history screen: %.1f ms wall, %.1f ms UI-thread CPU\n", historyWall.back(),
                            historyCpu.back());
            }
            // Loads the page would start go out within this pause; the shell's own refreshes after
            // the pop (its rows shown again) are not the detail screen's.
            ui.waitUntil([] { return false; }, std::chrono::milliseconds(300));
            const std::size_t before = world.market().requests().size();
            for (std::size_t i = requestsBefore; i < before; ++i) {
                const auto& request = world.market().requests()[i];
                trendChecks += _isTrendCheck(request) ? 1 : 0;
                if (_isFundDataRequest(request)) {
                    ++fundRequests;
                    std::printf("  request while the page showed: %s\n", request.target.constData());
                }
            }
            scope.uiPort()->dismissAll();
            ui.waitUntil([&] { return !_historyShown(window); });
            scope.router()->pop();
            ui.waitUntil([&] { return _detailModel(window) == nullptr; });
            // The shell shows again: its delayed work (the 500 ms prioritised prefetch of the rows on
            // screen) runs before the next opening, not during it.
            ui.waitUntil([] { return false; }, std::chrono::milliseconds(800));
            ui.waitUntil([&] { return !scope.controller().isTrendDrainRunning(); });
            if (offscreen) {
                window.grabWindow();
            } else {
                const int settled = frames.load();
                ui.waitUntil([&] { return frames.load() > settled; }, std::chrono::milliseconds(500));
            }
        }
        std::printf("wall: median %.1f ms, worst %.1f ms; UI-thread CPU: median %.1f ms, worst %.1f ms "
                    "(goal: median under 100 ms)\n",
                    varnelo::bench::median(wall), *std::max_element(wall.begin(), wall.end()),
                    varnelo::bench::median(cpu), *std::max_element(cpu.begin(), cpu.end()));
        std::printf("every card built (the insight and compare cards' shown tabs, after the first frame): "
                    "median %.1f ms, worst %.1f ms after the push\n",
                    varnelo::bench::median(lowerWall), *std::max_element(lowerWall.begin(), lowerWall.end()));
        std::printf(
            "history screen from the cache: wall median %.1f ms, worst %.1f ms; UI-thread CPU: median "
            "%.1f ms, worst %.1f ms (goal: median under 100 ms)\n",
            varnelo::bench::median(historyWall), *std::max_element(historyWall.begin(), historyWall.end()),
            varnelo::bench::median(historyCpu), *std::max_element(historyCpu.begin(), historyCpu.end()));
        std::printf(
            "requests for %s while the page showed: %d (goal 0); all requests of the run, the shell's "
            "own included: %zu\n",
            kBenchCode, fundRequests, world.market().requests().size());
        std::printf("requests for %s in as many windows without the page: %d; the account's trend checks "
                    "while the page showed: %d\n",
                    kBenchCode, idleRequests, trendChecks);
        code = fundRequests == 0 ? 0 : 1;
    }
    varnelo::resetAppDatabasePathsForTests();
    return code;
}
