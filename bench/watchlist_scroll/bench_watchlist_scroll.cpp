// The watch-list page under load: 1,000 watched funds (half held, a tenth of those on both
// platforms, tags and rising or falling histories) in the real page (summary, tabs, header, rows,
// search bar and actions, built as the app's pager slot builds it) in an offscreen window with the
// software renderer. A script scrolls down to the end and back up at a fixed step, one rendered frame
// per step; then publications change 30 funds each. Prints the median, 95th percentile and worst of
// the frame time (polish, sync and render of one frame) and of the update after a publication, timed
// whole: from the publication (the controller's own handling of it included) to the changed rows
// reported to the view; the frame that shows them and the save's end are timed apart. A warning the page logs
// (a QML TypeError) fails the run.
//   Goal: the update after a publication under 4 ms (median).
//   build/dev/bench/bench_watchlist_scroll [publications] [--encode-on-ui-thread] [--shots DIR [light|dark]]
// --encode-on-ui-thread encodes every save's payload on the UI thread before its publication (as
// the controller did before large saves of funds were encoded on the pool): the figure to compare.
// --shots writes the page (top, one panel open) as watchlist-<mode>.png into DIR and stops.
#include "app/theme/app_palette.h"
#include "app/widgets/qml_ui_port.h"
#include "app/widgets/snack_bar_service.h"
#include "core/async/run_task.h"
#include "core/json/json.h"
#include "data/models/varnelo_data_state.h"
#include "features/watchlist/actions/watchlist_action_flows.h"
#include "features/watchlist/search/fund_search_model.h"
#include "features/watchlist/watchlist_page_link.h"
#include "features/watchlist/watchlist_page_model.h"
#include "support/controller_fakes.h"
#include "support/fake_clock.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QtQml/qqmlextensionplugin.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

Q_IMPORT_QML_PLUGIN(VarneloPlugin)

namespace {

using varnelo::Json;

constexpr int kFunds = 1000;
constexpr int kChangedPerPublication = 30;
constexpr double kScrollStep = 40;

class BenchWatchlistLink final : public varnelo::WatchlistPageLink {
public:
    std::optional<std::string> sessionUserId() const override { return "bench"; }
    std::optional<std::string> stateError() const override { return std::nullopt; }
    bool isFundSearchRequested() const override { return false; }
    void setFundSearchRequested(bool) override {}
    void setSelectedGroupId(const std::string&) override {}
    std::string sharedScope() const override { return "all"; }
    std::string selectedGroupId() const override { return {}; }
};

std::string benchCode(int i) {
    return std::to_string(100000 + i);
}

Json benchHistory(int i) {
    Json rows = Json::array();
    const double growth = i % 2 == 0 ? 0.4 : -0.3;
    rows.push_back(Json{{"date", "2026-02-20"}, {"nav", 1.0}, {"growth", -growth}});
    for (int day = 24; day <= 27; ++day) {
        rows.push_back(
            Json{{"date", "2026-02-" + std::to_string(day)}, {"nav", 1.0 + 0.01 * day}, {"growth", growth}});
    }
    return Json{{"allRows", rows}};
}

Json benchFund(int i, int round) {
    Json fund{{"code", benchCode(i)},
              {"name", "基金" + benchCode(i) + (i % 3 == 0 ? "混合型证券投资基金A类份额" : "指数")},
              {"dwjz", 1.0 + (i % 97) / 100.0},
              {"jzrq", "2026-02-27"},
              {"zzl", ((i * 37 + round * 11) % 500 - 250) / 100.0},
              {"gsz", 1.0 + (i % 89) / 100.0},
              {"gszzl", ((i * 53 + round * 7) % 400 - 200) / 100.0},
              {"gztime", "2026-02-27 15:00"}};
    if (i % 5 == 0) {
        fund["history"] = benchHistory(i);
    }
    if (i % 7 == 0) {
        fund["memo"] = "长期持有，逢低加仓";
    }
    return fund;
}

Json benchPayload() {
    Json payload{{"funds", Json::array()},
                 {"watchCodes", Json::array()},
                 {"tags", Json::array()},
                 {"groups", Json::array()},
                 {"platformHoldings", Json::object()}};
    for (int i = 0; i < kFunds; ++i) {
        payload["funds"].push_back(benchFund(i, 0));
        payload["watchCodes"].push_back(benchCode(i));
        if (i % 2 == 0) {
            payload["platformHoldings"]["holding:tiantian:" + benchCode(i)] =
                Json{{"share", 100 + i}, {"costAmount", 90 + i}};
        }
        if (i % 20 == 0) {
            payload["platformHoldings"]["holding:alipay:" + benchCode(i)] =
                Json{{"share", 50}, {"costAmount", 60}};
        }
    }
    const char* themes[] = {"red", "blue", "green", "orange", "default"};
    for (int t = 0; t < 5; ++t) {
        Json codes = Json::array();
        for (int i = t; i < kFunds; i += 3 + t) {
            codes.push_back(benchCode(i));
        }
        payload["tags"].push_back(Json{{"id", "t" + std::to_string(t)},
                                       {"name", "标签" + std::to_string(t)},
                                       {"theme", themes[t]},
                                       {"codes", codes}});
    }
    for (int g = 0; g < 4; ++g) {
        payload["groups"].push_back(Json{{"id", "g" + std::to_string(g)},
                                         {"name", "分组" + std::to_string(g)},
                                         {"codes", Json::array({benchCode(g)})}});
    }
    return payload;
}

struct Figures {
    double median = 0;
    double p95 = 0;
    double worst = 0;
};

// CPU time of this thread in ms: the whole page (model, layout, software rendering) runs on it, so
// this figure is not inflated by other processes on a loaded machine, unlike the wall time.
double threadCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Rows scrolled out are released with deleteLater, which runs only when control is back in an event
// loop: the app's exec() does that between frames, this loop must do it itself. Left undone, every
// row ever shown stays alive and each garbage collection of the QML heap marks them all (up to
// 100 ms and more per collection near the end of the scroll).
void pumpDeferredDeletes() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Warnings the page logs (a TypeError of a binding): each fails the run.
int gWarnings = 0;

void countWarnings(QtMsgType type, const QMessageLogContext&, const QString& message) {
    std::fprintf(stderr, "%s\n", qPrintable(message));
    if (type != QtDebugMsg && type != QtInfoMsg && !message.startsWith(QStringLiteral("QStandardPaths"))) {
        ++gWarnings;
    }
}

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

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QUICK_BACKEND", "software");
    qInstallMessageHandler(countWarnings);
    QGuiApplication app(argc, argv);
    int publications = 20;
    QString shotsDir;
    QString shotMode = QStringLiteral("light");
    bool encodeOnUiThread = false;
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        if (arg == QStringLiteral("--encode-on-ui-thread")) {
            encodeOnUiThread = true;
        } else if (arg == QStringLiteral("--shots") && i + 1 < argc) {
            shotsDir = QString::fromLocal8Bit(argv[++i]);
            if (i + 1 < argc) {
                shotMode = QString::fromLocal8Bit(argv[++i]);
            }
        } else {
            publications = std::max(1, arg.toInt());
        }
    }

    varnelo::testing::FakeClock clock(varnelo::ChinaWallTime::fromFields(2026, 3, 2, 10).toInstant());
    varnelo::testing::FakeCollaborators fakes;
    varnelo::testing::FakeMarketData market;
    fakes.account.signIn("bench");
    fakes.cache.payloads["bench"] = benchPayload();
    fakes.cache.cloudHydrated.insert("bench");
    fakes.cache.releaseIdentities["bench"] = "bench";
    fakes.cache.valuationDays["bench"] = "2026-03-02";
    varnelo::testing::ObservedController controller(fakes.dependencies(clock, market, nullptr, "bench"));
    varnelo::runTask(controller.initialize());
    if (encodeOnUiThread) {
        controller.setPayloadEncodePool(nullptr, std::numeric_limits<std::size_t>::max());
    }

    BenchWatchlistLink link;
    varnelo::WatchlistPageModel page(controller, link, clock,
                                     {.scope = "all", .groupId = {}, .active = false});
    clock.runDue();
    if (page.fundList()->count() != kFunds) {
        std::fprintf(stderr, "expected %d rows, got %d\n", kFunds, page.fundList()->count());
        return 1;
    }

    // The page's search bar and its actions, as the app's pager slot hands them to the page.
    varnelo::QmlUiPort uiPort;
    varnelo::SnackBarService snackBars(clock);
    varnelo::FundSearchModel search(controller, uiPort, snackBars, clock);
    varnelo::WatchlistActionFlows actions(page, link, controller, uiPort, snackBars);

    QQuickView view;
    varnelo::AppPalette palette(clock, shotMode);
    varnelo::AppPalette::installInto(*view.engine(), palette);
    view.setColor(palette.pageBackground());
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.engine()->addImportPath(QStringLiteral("qrc:/"));
    view.setInitialProperties({{QStringLiteral("pageModel"), QVariant::fromValue(&page)},
                               {QStringLiteral("searchModel"), QVariant::fromValue(&search)},
                               {QStringLiteral("actions"), QVariant::fromValue(&actions)}});
    view.setSource(QUrl(QStringLiteral("qrc:/Varnelo/features/watchlist/WatchlistPage.qml")));
    if (view.status() != QQuickView::Ready) {
        std::fprintf(stderr, "page failed: %s\n", qPrintable(view.errors().value(0).toString()));
        return 1;
    }
    view.resize(420, 800);
    view.show();
    auto* list = view.rootObject()->findChild<QQuickItem*>(QStringLiteral("watchlistFundList"));
    if (list == nullptr) {
        std::fprintf(stderr, "no list\n");
        return 1;
    }
    if (!shotsDir.isEmpty()) {
        page.toggleExpanded(QString::fromStdString(benchCode(0)));
        // Past the panel's 200 ms opening animation.
        QElapsedTimer settle;
        settle.start();
        while (settle.elapsed() < 600) {
            QCoreApplication::processEvents();
            view.grabWindow();
        }
        const QString path = shotsDir + QStringLiteral("/watchlist-") + shotMode + QStringLiteral(".png");
        view.grabWindow().save(path);
        std::printf("wrote %s\n", qPrintable(path));
        return 0;
    }
    // Open a few panels so the scroll passes some.
    for (int i = 3; i < kFunds; i += 50) {
        page.toggleExpanded(QString::fromStdString(benchCode(i)));
    }
    // The window's first expose and the delegates still incubating belong to opening the page,
    // not to a scroll frame.
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents();
        pumpDeferredDeletes();
        view.grabWindow();
    }

    // Down to the end and back up, one rendered frame per step.
    std::vector<double> frames;
    std::vector<double> frameCpu;
    std::vector<double> frameYs;
    std::vector<double> frameStarts; // CLOCK_MONOTONIC, s: lines the slow frames up with a profile
    const auto frameAt = [&](double y) {
        QElapsedTimer timer;
        timer.start();
        const double cpu = threadCpuMs();
        timespec start{};
        clock_gettime(CLOCK_MONOTONIC, &start);
        frameStarts.push_back(static_cast<double>(start.tv_sec) + static_cast<double>(start.tv_nsec) / 1e9);
        list->setProperty("contentY", y);
        QCoreApplication::processEvents();
        pumpDeferredDeletes();
        view.grabWindow();
        frames.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
        frameCpu.push_back(threadCpuMs() - cpu);
        frameYs.push_back(y - list->property("originY").toDouble());
    };
    const double top = list->property("originY").toDouble();
    double y = top;
    while (true) {
        const double end = list->property("originY").toDouble() + list->property("contentHeight").toDouble() -
                           list->height();
        if (y >= end) {
            break;
        }
        y = std::min(end, y + kScrollStep);
        frameAt(y);
    }
    while (y > list->property("originY").toDouble()) {
        y = std::max(list->property("originY").toDouble(), y - kScrollStep);
        frameAt(y);
    }

    // Publications of 30 changed funds while scrolled to the middle.
    list->setProperty("contentY", top + list->property("contentHeight").toDouble() / 2);
    view.grabWindow();
    std::vector<double> updates;
    std::vector<double> updateCpu;
    // The controller's part (the save's encoding of every fund and the publication) and the page's.
    std::vector<double> controllerCpu;
    std::vector<double> pageCpu;
    std::vector<double> shownFrames;
    // From the publication to the save in the writer's hands (not part of the update).
    std::vector<double> saved;
    std::vector<std::size_t> rebuilt;
    for (int round = 1; round <= publications; ++round) {
        varnelo::FundMap funds = *controller.state()->fundsByCode;
        for (int k = 0; k < kChangedPerPublication; ++k) {
            const int i = (round * 97 + k * 31) % kFunds;
            funds.insertOrAssign(benchCode(i), varnelo::FundSummary::fromJson(benchFund(i, round)));
        }
        const auto next = controller.state()->copyWith({.fundsByCode = funds});
        QCoreApplication::processEvents();
        pumpDeferredDeletes();
        // From the publication (the controller's handling of it) to the changed rows reported to the
        // view: the page's build runs on a zero-delay timer of its clock.
        QElapsedTimer update;
        update.start();
        const double cpu = threadCpuMs();
        // The save goes on (encoded on the pool, then handed to the writer) after the publication.
        QCoro::Task<> saving = controller.persistLocalState(next);
        const double published = threadCpuMs();
        clock.runDue();
        controllerCpu.push_back(published - cpu);
        pageCpu.push_back(threadCpuMs() - published);
        updates.push_back(static_cast<double>(update.nsecsElapsed()) / 1e6);
        updateCpu.push_back(threadCpuMs() - cpu);
        rebuilt.push_back(page.rowsBuiltLastApply());
        varnelo::runTask(std::move(saving));
        saved.push_back(static_cast<double>(update.nsecsElapsed()) / 1e6);
        // The frame that shows them.
        QElapsedTimer shown;
        shown.start();
        QCoreApplication::processEvents();
        view.grabWindow();
        shownFrames.push_back(static_cast<double>(shown.nsecsElapsed()) / 1e6);
    }

    const Figures frame = figuresOf(frames);
    const Figures model = figuresOf(updates);
    const Figures frameThread = figuresOf(frameCpu);
    const Figures modelThread = figuresOf(updateCpu);
    const auto worst = std::max_element(frames.begin(), frames.end()) - frames.begin();
    std::printf("watch list, %d funds, %zu frames scrolled (software renderer, offscreen)\n", kFunds,
                frames.size());
    std::printf("frame time        median %.2f ms  p95 %.2f ms  worst %.2f ms\n", frame.median, frame.p95,
                frame.worst);
    const Figures shownFrame = figuresOf(shownFrames);
    std::printf(
        "publication update, publication to rows changed: median %.2f ms  p95 %.2f ms  worst %.2f ms  "
        "(%d publications of %d funds)\n",
        model.median, model.p95, model.worst, publications, kChangedPerPublication);
    std::printf("the frame that shows them: median %.2f ms  p95 %.2f ms\n", shownFrame.median,
                shownFrame.p95);
    std::printf("of the update's thread CPU: the controller's publication (and the save's start) median "
                "%.2f ms, the page's build median %.2f ms\n",
                figuresOf(controllerCpu).median, figuresOf(pageCpu).median);
    std::printf(
        "the save handed to the writer (off the update's path): median %.2f ms after the publication\n",
        figuresOf(saved).median);
    std::printf("thread CPU: frame median %.2f ms  p95 %.2f ms  worst %.2f ms;  update median %.2f ms  p95 "
                "%.2f ms  worst %.2f ms\n",
                frameThread.median, frameThread.p95, frameThread.worst, modelThread.median, modelThread.p95,
                modelThread.worst);
    std::printf("worst frame: #%td of %zu, %.0f px below the top (wall %.2f ms, thread CPU %.2f ms)\n", worst,
                frames.size(), frameYs[static_cast<std::size_t>(worst)],
                frames[static_cast<std::size_t>(worst)], frameCpu[static_cast<std::size_t>(worst)]);
    std::printf("rows rebuilt per publication: at most %zu\n",
                *std::max_element(rebuilt.begin(), rebuilt.end()));
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (frameCpu[i] > 40) {
            std::printf("  slow frame #%zu at %.0f px: wall %.2f ms, thread CPU %.2f ms (from %.6f s)\n", i,
                        frameYs[i], frames[i], frameCpu[i], frameStarts[i]);
        }
    }
    const bool met = model.median < 4.0 && gWarnings == 0;
    std::printf(
        "watch-list update after a publication: median %.2f ms (thread CPU %.2f ms), %d warnings logged "
        "(goal under 4 ms, none): %s\n",
        model.median, modelThread.median, gWarnings, met ? "met" : "not met");
    return met ? 0 : 3;
}
