// Detail open: the push of "/fund/161725" to the first frame with the detail page's cards laid out,
// in the real app (bootstrap, scope, root view) over the fakes, signed in to the fixture account.
// The fund is followed and every module of it is cached and fresh (the captured per-fund script of
// 161725 through buildPingzhongArtifacts, with a detail and a rating block), so the screen opens
// from the cache: no request may reach the fakes. Prints the wall and UI-thread CPU time of each
// opening, their median and worst, and the requests the fakes logged for the fund meanwhile.
// Run offscreen with the software renderer, or under xvfb-run for the desktop's renderer:
//   QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software build/dev/bench/bench_detail_open [rounds]
//   xvfb-run -a -s "-screen 0 1280x800x24" build/dev/bench/bench_detail_open [rounds]
// Goal: median under 100 ms, and zero requests.

#include "../common/heavy_business_payload.h"
#include "app/app/app_scope.h"
#include "app/router/app_router.h"
#include "app/state/varnelo_controller.h"
#include "core/async/run_task.h"
#include "core/json/json.h"
#include "data/models/varnelo_data_state.h"
#include "data/services/local/app_database.h"
#include "data/services/market/fund_rating_artifacts.h"
#include "data/services/market/pingzhong_script.h"
#include "features/fund_detail/fund_detail_blocks.h"
#include "features/fund_detail/fund_detail_page_model.h"
#include "shared/china_time.h"
#include "support/fake_clock.h"
#include "support/fake_key_value_store.h"
#include "support/real_fixture.h"
#include "uikit/fake_services_world.h"
#include "uikit/shifted_clock.h"
#include "uikit/ui_test_kit.h"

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

double _threadCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

varnelo::FundDetailPageModel* _detailModel(QQuickWindow& window) {
    auto* page = window.contentItem()->findChild<QQuickItem*>(QStringLiteral("fundDetailPage"));
    return page ? page->property("model").value<varnelo::FundDetailPageModel*>() : nullptr;
}

bool _cardsLaidOut(QQuickWindow& window) {
    varnelo::FundDetailPageModel* model = _detailModel(window);
    if (model == nullptr || model->viewState() != varnelo::FundDetailPageModel::Data) {
        return false;
    }
    auto* compare = window.contentItem()->findChild<QQuickItem*>(QStringLiteral("detailCompareCard"));
    return compare != nullptr && compare->isVisible() && compare->height() > 0;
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
    artifacts["detail"] = Json{{"FTYPE", "指数型-股票"}, {"fundStocks", Json::array()}};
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
        ui.waitUntil([&] {
            return scope.controller().state() != nullptr && !scope.controller().isScheduledRefreshRunning();
        });
        _cacheEveryModule(scope, clock);
        const varnelo::FundSummary* fund = scope.controller().state()->fundsByCode->find(kBenchCode);
        if (fund == nullptr || !varnelo::hasCachedDetailSnapshot(fund)) {
            std::fprintf(stderr, "161725 is not cached\n");
            return 1;
        }
        QQuickWindow& window = *ui.window();
        std::atomic<int> frames{0};
        QObject::connect(
            &window, &QQuickWindow::frameSwapped, &window, [&frames] { ++frames; }, Qt::DirectConnection);
        world.market().clearRequests();

        std::vector<double> wall;
        std::vector<double> cpu;
        for (int round = 0; round < rounds; ++round) {
            const double cpuStart = _threadCpuMs();
            QElapsedTimer elapsed;
            elapsed.start();
            scope.router()->push(QStringLiteral("/fund/161725"));
            int framesAtLayout = -1;
            while (true) {
                QCoreApplication::processEvents(QEventLoop::AllEvents);
                if (framesAtLayout < 0 && _cardsLaidOut(window)) {
                    framesAtLayout = frames.load();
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
            scope.router()->pop();
            ui.waitUntil([&] { return _detailModel(window) == nullptr; });
            const int settled = frames.load();
            ui.waitUntil([&] { return frames.load() > settled; }, std::chrono::milliseconds(500));
        }
        int fundRequests = 0;
        for (const auto& request : world.market().requests()) {
            fundRequests += request.target.contains(kBenchCode) ? 1 : 0;
        }
        std::printf("wall: median %.1f ms, worst %.1f ms; UI-thread CPU: median %.1f ms, worst %.1f ms "
                    "(goal: median under 100 ms)\n",
                    varnelo::bench::median(wall), *std::max_element(wall.begin(), wall.end()),
                    varnelo::bench::median(cpu), *std::max_element(cpu.begin(), cpu.end()));
        std::printf("requests for %s during the openings: %d (goal 0); all requests: %zu\n", kBenchCode,
                    fundRequests, world.market().requests().size());
        code = fundRequests == 0 ? 0 : 1;
    }
    varnelo::resetAppDatabasePathsForTests();
    return code;
}
