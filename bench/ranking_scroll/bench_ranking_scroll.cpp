// The ranking table under load: one page of 3,000 rows shown in the ranking page as the app shows it
// (its sub-header, the table's header, ListView and pager; the page's widths follow the window) in a
// window of the app's look, scrolled from top to bottom by script, one step per frame; then rounds
// refreshed with a tenth of the rows changed. Prints the median and 95th percentile of the frame
// interval and of the frame's own work (synchronise to swap), and of a refresh's update on the UI
// thread: the merge of the round when the reply comes, then, once a worker has rebuilt the rows,
// the changed rows reported to the view (wall and the UI thread's CPU time of both steps); "rows
// shown after" is the wall time from the reply to the rows shown, the worker's time included.
// Run under a virtual X server with OpenGL:
//   xvfb-run -a -s "-screen 0 1280x800x24" build/dev/bench/bench_ranking_scroll [refreshes]
//   [--model-only|--bare]
// --model-only times the refreshes without a window (the model's own share). --bare scrolls a plain
// list of as many rows of the same height, one text each, in the same window: what the virtual X
// server and the software renderer cost on their own, the floor the table is judged against.
// Every frame over 33.4 ms is listed with its number, its time on CLOCK_MONOTONIC (to line up with
// `perf record -k CLOCK_MONOTONIC`) and what the threads spent in it.
#include "app/app/varnelo_app.h"
#include "core/async/clock.h"
#include "core/async/shared_result.h"
#include "core/json/json.h"
#include "features/market/presentation/market_ranking_page_model.h"
#include "features/market/presentation/market_ranking_port.h"
#include "shared/china_time.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QThreadPool>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

Q_IMPORT_QML_PLUGIN(VarneloPlugin)

namespace {

using varnelo::Json;
using varnelo::ValuationRankingRoundResult;
using BenchRound = std::optional<ValuationRankingRoundResult>;

constexpr int kRows = 3000;
// The height of a table row without tags at the regular size.
constexpr double kBareRowHeight = 58;

// The shown round and its refreshes; every page refresh waits until the bench hands it a round,
// which it passes on without copying, so the timing holds the page's own work only.
class BenchRankingPort final : public varnelo::MarketRankingPort {
public:
    QCoro::Task<BenchRound> getCachedRankingRound() override { co_return BenchRound(stored); }
    QCoro::Task<BenchRound> refreshRankingPage(int) override {
        release_ = varnelo::SharedResult<>();
        const varnelo::SharedResult<> released = release_;
        const std::shared_ptr<BenchRound> slot = slot_;
        QCoro::Task<> wait = released.wait();
        co_await std::move(wait);
        co_return std::move(*slot);
    }
    // Completes the page refresh in flight with `round`.
    void answer(BenchRound round) {
        *slot_ = std::move(round);
        varnelo::SharedResult<> released = release_;
        released.setValue();
    }
    bool isRankingRoundFresh(const BenchRound&, int) const override { return true; }
    void refreshRankingRoundBackground(varnelo::RankingRoundHandler, int, std::function<bool()>) override {}
    QCoro::Task<varnelo::RefreshScheduleDecision> resolveSchedule(varnelo::Instant) override {
        // A valuation window: every tick refreshes.
        co_return varnelo::RefreshScheduleDecision{
            true, varnelo::MarketRefreshWindow::valuationSessionMorning, true, false, false};
    }

    BenchRound stored;

private:
    varnelo::SharedResult<> release_;
    std::shared_ptr<BenchRound> slot_ = std::make_shared<BenchRound>();
};

Json benchRow(int i, int round) {
    const std::string code = std::to_string(100000 + i);
    // A tenth of the rows move with every round.
    const double estimate = 5.0 - i * 0.003 + (i % 10 == round % 10 ? round * 0.01 : 0.0);
    return Json{{"bzdm", code},
                {"jjjc", "测试基金" + code + "混合型证券投资基金"},
                {"dwjz", 1.0 + (i % 97) * 0.01},
                {"jzrq", "2026-02-26"},
                {"zzl", (i % 21) * 0.1 - 1.0},
                {"gsz", 1.01},
                {"gszzl", estimate},
                {"gztime", "2026-02-27 10:30"}};
}

ValuationRankingRoundResult benchRound(int round, varnelo::Instant at) {
    ValuationRankingRoundResult result;
    result.cachedAt = at;
    result.totalPages = 5;
    auto& slice = result.pages[1];
    slice.fetchedAt = at;
    slice.rows.reserve(kRows);
    for (int i = 0; i < kRows; ++i) {
        slice.rows.push_back(benchRow(i, round));
    }
    return result;
}

double threadCpuMillis() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

struct Figures {
    double median = 0;
    double p95 = 0;
    double worst = 0;
};

Figures figuresOf(std::vector<double> values) {
    if (values.empty()) {
        return {};
    }
    std::sort(values.begin(), values.end());
    const auto at = [&](double q) {
        return values[std::min(values.size() - 1, static_cast<std::size_t>(q * (values.size() - 1) + 0.5))];
    };
    return {at(0.5), at(0.95), values.back()};
}

// A clock whose timers never fire on their own: the bench asks for refreshes itself.
class IdleClock final : public varnelo::Clock {
public:
    varnelo::Instant now() const override { return varnelo::Clock::system().now(); }
    varnelo::Duration monotonicNow() const override { return varnelo::Clock::system().monotonicNow(); }
    varnelo::TimerHandle schedule(varnelo::Duration, std::function<void()> callback) override {
        pending = std::move(callback);
        return varnelo::TimerHandle(std::make_shared<varnelo::TimerHandle::State>());
    }
    std::function<void()> pending;
};

// The UI thread's share of one refresh: the reply handed over; then, once the workers are done (the
// UI thread waits without working), the rebuilt rows shown.
struct UpdateFigures {
    double replyWall = 0;
    double applyWall = 0;
    double shownAfter = 0;
    double cpu = 0;
};

UpdateFigures timeRefresh(BenchRankingPort& port, varnelo::MarketRankingPageModel& page, BenchRound next) {
    UpdateFigures figures;
    QElapsedTimer elapsed;
    elapsed.start();
    const double cpuStart = threadCpuMillis();
    port.answer(std::move(next));
    const qint64 replied = elapsed.nsecsElapsed();
    const double replyCpu = threadCpuMillis() - cpuStart;
    QThreadPool::globalInstance()->waitForDone();
    const qint64 applyStart = elapsed.nsecsElapsed();
    const double applyCpuStart = threadCpuMillis();
    while (page.rowsBuilding()) {
        QCoreApplication::processEvents();
    }
    const qint64 shown = elapsed.nsecsElapsed();
    figures.cpu = replyCpu + (threadCpuMillis() - applyCpuStart);
    figures.replyWall = replied / 1e6;
    figures.applyWall = (shown - applyStart) / 1e6;
    figures.shownAfter = shown / 1e6;
    return figures;
}

void printUpdates(const std::vector<UpdateFigures>& all) {
    std::vector<double> reply, apply, shown, cpu, wall;
    for (const UpdateFigures& one : all) {
        reply.push_back(one.replyWall);
        apply.push_back(one.applyWall);
        shown.push_back(one.shownAfter);
        cpu.push_back(one.cpu);
        wall.push_back(one.replyWall + one.applyWall);
    }
    const Figures r = figuresOf(reply), a = figuresOf(apply), s = figuresOf(shown), c = figuresOf(cpu),
                  w = figuresOf(wall);
    std::printf("refresh update on the UI thread (%zu refreshes)\n", all.size());
    std::printf("  CPU time          median %.2f ms  p95 %.2f ms  worst %.2f ms\n", c.median, c.p95, c.worst);
    std::printf("  wall, both steps  median %.2f ms  p95 %.2f ms  worst %.2f ms\n", w.median, w.p95, w.worst);
    std::printf("  wall, reply       median %.2f ms  p95 %.2f ms\n", r.median, r.p95);
    std::printf("  wall, rows applied median %.2f ms  p95 %.2f ms\n", a.median, a.p95);
    std::printf("  rows shown after  median %.2f ms  p95 %.2f ms (worker included)\n", s.median, s.p95);
}

} // namespace

int main(int argc, char** argv) {
    // As the app starts (the heap keeps the software renderer's upload buffers; the atlas).
    varnelo::configureProcessAllocator();
    varnelo::configureSceneGraph();
    QGuiApplication app(argc, argv);
    const int refreshes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const std::string mode = argc > 2 ? std::string(argv[2]) : std::string();
    const bool modelOnly = mode == "--model-only";
    const bool bare = mode == "--bare";
    varnelo::configureAppLook();

    IdleClock clock;
    BenchRankingPort port;
    port.stored = benchRound(0, clock.now());
    varnelo::MarketRankingPageModel page(clock, port);
    page.setSignedIn(true);
    page.setActive(true); // shows the stored round, then asks for page 1
    port.answer(port.stored);
    while (page.rowsBuilding()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }

    // Each refresh: the automatic tick asks for page 1, which waits for the reply the round gives.
    const auto runRefreshes = [&](bool settleAfterEach) {
        std::vector<UpdateFigures> figures;
        for (int round = 1; round <= refreshes; ++round) {
            BenchRound next = benchRound(round, clock.now());
            const std::function<void()> tick = std::move(clock.pending);
            tick();
            figures.push_back(timeRefresh(port, page, std::move(next)));
            if (settleAfterEach) {
                QCoreApplication::processEvents();
            }
        }
        return figures;
    };

    if (modelOnly) {
        std::vector<UpdateFigures> updates = runRefreshes(false);
        // What a copy of the round costs (the data service hands each caller its own copy).
        std::vector<double> copies;
        for (int i = 0; i < refreshes; ++i) {
            const BenchRound source = benchRound(i, clock.now());
            QElapsedTimer copy;
            copy.start();
            const BenchRound copied = source;
            copies.push_back(copy.nsecsElapsed() / 1e6);
        }
        const Figures copy = figuresOf(copies);
        std::printf("copy of the round (the data service's share, not the page's)  median %.2f ms\n",
                    copy.median);
        std::printf("without a view: ");
        printUpdates(updates);
        return 0;
    }

    QQmlApplicationEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/"));
    QQmlComponent component(&engine);
    if (bare) {
        component.setData(R"(
import QtQuick
import QtQuick.Controls
import QtQuick.Window
Window {
    required property int rowCount
    required property real rowHeight
    width: 420; height: 800; visible: true; color: "#0D0D0D"
    ListView {
        objectName: "marketRankingList"
        anchors.fill: parent
        clip: true
        model: rowCount
        delegate: Item {
            required property int index
            width: ListView.view.width
            height: rowHeight
            Text { x: 12; anchors.verticalCenter: parent.verticalCenter; text: "测试基金" + (100000 + index); color: "white" }
        }
    }
}
)",
                          QUrl(QStringLiteral("qrc:/ranking_scroll_bare.qml")));
    } else {
        component.setData(R"(
import QtQuick
import QtQuick.Window
import Varnelo
Window {
    required property MarketRankingPageModel rankingPage
    width: 420; height: 800; visible: true; color: "#0D0D0D"
    MarketPage { anchors.fill: parent; page: rankingPage }
}
)",
                          QUrl(QStringLiteral("qrc:/ranking_scroll.qml")));
    }
    QObject* root =
        bare ? component.createWithInitialProperties({{"rowCount", kRows}, {"rowHeight", kBareRowHeight}})
             : component.createWithInitialProperties({{"rankingPage", QVariant::fromValue(&page)}});
    auto* window = qobject_cast<QQuickWindow*>(root);
    if (!window) {
        std::fprintf(stderr, "window failed: %s\n", qPrintable(component.errorString()));
        return 1;
    }
    auto* list = window->findChild<QQuickItem*>(QStringLiteral("marketRankingList"));
    if (!list || (!bare && page.rows()->rowCount() != kRows)) {
        std::fprintf(stderr, "no ranking list with %d rows\n", kRows);
        return 1;
    }

    // Scroll: one step of 48 px per frame, from the top to the end.
    std::vector<double> intervals;
    std::vector<double> work;
    std::vector<double> workYs;
    std::vector<qint64> swapsAt;
    QElapsedTimer elapsed;
    elapsed.start();
    qint64 lastSwap = -1;
    qint64 syncStart = 0;
    // CPU time of the render thread in a frame's own work, and of the UI thread between two frames:
    // on a loaded machine the wall figures also hold the time a thread waited for a core.
    double syncStartCpu = 0;
    double uiCpuAtSwap = threadCpuMillis();
    std::vector<double> workCpu;
    std::vector<double> uiCpu;
    bool scrolling = false;
    QObject::connect(
        window, &QQuickWindow::beforeSynchronizing, window,
        [&] {
            syncStart = elapsed.nsecsElapsed();
            syncStartCpu = threadCpuMillis();
        },
        Qt::DirectConnection);
    QObject::connect(
        window, &QQuickWindow::frameSwapped, window,
        [&] {
            const qint64 now = elapsed.nsecsElapsed();
            if (scrolling) {
                // The first frame of the scroll has no interval: the frame before it was drawn
                // while the window stood still.
                if (!work.empty()) {
                    intervals.push_back((now - lastSwap) / 1e6);
                }
                work.push_back((now - syncStart) / 1e6);
                workCpu.push_back(threadCpuMillis() - syncStartCpu);
                workYs.push_back(list->property("contentY").toDouble());
                swapsAt.push_back(now);
            }
            lastSwap = now;
        },
        Qt::DirectConnection);
    QTimer::singleShot(500, [&] {
        scrolling = true;
        QObject::connect(
            window, &QQuickWindow::frameSwapped, list,
            [&] {
                const double ui = threadCpuMillis();
                uiCpu.push_back(ui - uiCpuAtSwap);
                uiCpuAtSwap = ui;
                const double end = list->property("contentHeight").toDouble() - list->height();
                const double y = list->property("contentY").toDouble();
                if (y >= end) {
                    scrolling = false;
                    app.quit();
                    return;
                }
                list->setProperty("contentY", std::min(end, y + 48));
            },
            Qt::QueuedConnection);
        uiCpuAtSwap = threadCpuMillis();
        list->setProperty("contentY", 1.0);
    });
    app.exec();

    const Figures frame = figuresOf(intervals);
    const Figures own = figuresOf(work);
    const Figures ownCpu = figuresOf(workCpu);
    const Figures ui = figuresOf(uiCpu);
    std::printf("%s, %d rows, %zu frames scrolled (renderer: %s)\n", bare ? "bare list" : "ranking table",
                kRows, intervals.size(),
                qPrintable(QString::number(static_cast<int>(window->rendererInterface()->graphicsApi()))));
    std::printf("frame interval  median %.2f ms  p95 %.2f ms  worst %.2f ms\n", frame.median, frame.p95,
                frame.worst);
    std::printf("frame work CPU (render thread) median %.2f ms  p95 %.2f ms  worst %.2f ms\n", ownCpu.median,
                ownCpu.p95, ownCpu.worst);
    std::printf("UI thread CPU per frame        median %.2f ms  p95 %.2f ms  worst %.2f ms\n", ui.median,
                ui.p95, ui.worst);
    std::printf("frame work      median %.2f ms  p95 %.2f ms  worst %.2f ms\n", own.median, own.p95,
                own.worst);
    // The hitches: frames that came more than two frame times after the one before, or whose own
    // work took that long; the time is the swap's on CLOCK_MONOTONIC.
    const qint64 monotonicStart = elapsed.msecsSinceReference() * 1000000;
    for (std::size_t i = 0; i < work.size(); ++i) {
        const double interval = i > 0 ? intervals[i - 1] : 0.0;
        if (work[i] > 33.4 || interval > 33.4) {
            std::printf(
                "  slow frame #%zu at %.0f px, swapped at %.3f s: interval %.2f ms, work %.2f ms (render "
                "thread CPU %.2f ms, UI CPU %.2f ms)\n",
                i, workYs[i], (monotonicStart + swapsAt[i]) / 1e9, interval, work[i], workCpu[i],
                i < uiCpu.size() ? uiCpu[i] : -1.0);
        }
    }
    if (bare) {
        delete root;
        return 0;
    }

    // Refreshes while scrolled to the middle: the changed rows reach the visible delegates.
    list->setProperty("contentY", list->property("contentHeight").toDouble() / 2);
    std::vector<UpdateFigures> updates = runRefreshes(true);

    printUpdates(updates);
    delete root;
    return 0;
}
