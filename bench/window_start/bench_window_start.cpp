// Window start and idle: the real app (bootstrap, scope, root view) of a returning user signed in with
// 500 funds, their cloud document in the backend and a session every service accepts, started as a
// child process of this one, which plays the backend and the fund data on loopback. A round fails
// when the child logs a failure or a warning (a QML TypeError, "云端初始化失败", a refused trend batch).
// The child's clock is Monday 2026-03-02 08:00 China time (before the session: nothing is due once the
// start's refresh has ended).
//
// Start (default): process start to the first frame of the shell, and resident memory 5 s later, side
// by side with a bare Qt Quick Material window on the same renderer.
//   Goal: the app's first frame at most 1.5x the bare window's, its memory at most 1.5x.
//   The rounds share the data folder; the app's child ends only once its start's work has ended (the
//   line "the app's start ended ... s after its first frame") and shuts down as main() does, so every
//   round after the first starts as a returning user's app does. The first round's data has no release
//   identity yet: it is a start after an update, with a full refresh.
// Idle (--idle): after the first frame, the start's refresh and the first cloud load, frames drawn,
// CPU time of the whole process (every thread) and requests the fakes received over 10 s with nothing
// changing, on the tab shown at start, on each tab in turn, and with a fund's detail page pushed over
// the shell; then a whole minute back on the first tab (two periodic refresh ticks at least).
//   Goal: 0 frames, under 1 % of a core and no request (but the 60 s activity report) on every tab
//   and over the minute.
// Run under the renderer to compare, pinned to two cores of your own on a shared machine (A,B), e.g.:
//   xvfb-run -a -s "-screen 0 1280x800x24" taskset -c A,B build/dev/bench/bench_window_start [rounds]
//   xvfb-run -a -s "-screen 0 1280x800x24" taskset -c A,B build/dev/bench/bench_window_start --idle [runs]
// The app's child sets up its heap and the scene graph's atlas as main does (configureProcessAllocator,
// configureSceneGraph); the bare window keeps the C library's and Qt's defaults. VARNELO_BENCH_DEFAULT_HEAP=1
// gives the app the heap's defaults too; VARNELO_BENCH_MEMORY_AFTER_MS moves the memory mark for a profiler's
// run (VARNELO_BENCH_WRAP), VARNELO_BENCH_EXIT_AT_MARK=1 ends the child there without its teardown (a heap
// profiler's leaks are then what the app held at the mark); VARNELO_BENCH_HEAP_STATS=1 prints the heap's
// arenas and the mappings at the mark; VARNELO_BENCH_SAMPLE_SECONDS=15 samples each child's resident set
// every 250 ms over its first 15 s (peak, mean, last: steadier than the one mark, which falls inside the
// start's cloud load and refresh).

#include "../common/heavy_business_payload.h"
#include "app/app/app_bootstrap.h"
#include "app/app/app_scope.h"
#include "app/app/varnelo_app.h"
#include "app/models/varnelo_state_model.h"
#include "app/router/app_router.h"
#include "app/state/varnelo_controller.h"
#include "core/async/run_task.h"
#include "core/json/json_text.h"
#include "core/log/step_probe.h"
#include "core/storage/key_value_store.h"
#include "core/supabase/session_secret_store.h"
#include "core/supabase/supabase_client.h"
#include "data/models/varnelo_data_state.h"
#include "data/services/local/app_cache_database.h"
#include "data/services/local/local_cache_service.h"
#include "data/services/sync/business_facts_document.h"
#include "data/services/sync/user_config_sync_service.h"
#include "fakes/fund_data_fake.h"
#include "fakes/supabase_fake.h"
#include "features/home/shell/home_shell_model.h"
#include "features/market/presentation/market_ranking_page_model.h"
#include "support/fake_clock.h"
#include "support/fake_key_value_store.h"
#include "uikit/fake_services_world.h"
#include "uikit/shifted_clock.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>

#include <sys/resource.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

Q_IMPORT_QML_PLUGIN(VarneloPlugin)

namespace {

constexpr int kBenchFundCount = 500;
constexpr const char* kBenchEmail = "bench@example.com";
constexpr int kIdleMillis = 10000;
// The last idle view: long enough for the auto-refresh's 30 s ticks to come twice.
constexpr int kIdleMinuteMillis = 60000;

// No Qt here: the sampling thread starts before the application object, and the first thread that
// makes a QObject becomes Qt's main thread (the app then ran with its UI thread taken for another).
long _residentKb() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) {
        return -1;
    }
    long kb = -1;
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, "VmRSS:", 6) == 0) {
            kb = std::strtol(line + 6, nullptr, 10);
            break;
        }
    }
    std::fclose(status);
    return kb;
}

// CPU time of the whole process (every thread: the UI thread, the render thread, the workers), ms.
double _processCpuMillis() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto millis = [](const timeval& value) {
        return static_cast<double>(value.tv_sec) * 1e3 + static_cast<double>(value.tv_usec) / 1e3;
    };
    return millis(usage.ru_utime) + millis(usage.ru_stime);
}

void _say(const QByteArray& line) {
    std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// "mark <what> <ms since the process started> <resident kB>": where the start's time and memory go.
void _mark(const char* what) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The process's own start, from /proc/self/stat (clock ticks after boot).
    static const double processStartMs = [] {
        QFile stat(QStringLiteral("/proc/self/stat"));
        stat.open(QIODevice::ReadOnly);
        const QList<QByteArray> fields = stat.readAll().split(' ');
        return fields.size() > 21 ? fields[21].toDouble() * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK))
                                  : 0.0;
    }();
    const double nowMs = static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
    _say(QByteArray("mark ") + what + ' ' + QByteArray::number(nowMs - processStartMs, 'f', 0) + ' ' +
         QByteArray::number(static_cast<qlonglong>(_residentKb())));
}

// Until the first frame, a mark at the end of every named step of the start (core/log/step_probe.h)
// with its own time, on whichever thread it ran.
class StartMarks final : public varnelo::StepRecorder {
public:
    void stepStarted(const char* name) override {
        const std::lock_guard lock(mutex_);
        started_[{name, QThread::currentThread()}] = _monotonicMillis();
    }
    void stepEnded(const char* name) override {
        double took = 0;
        {
            const std::lock_guard lock(mutex_);
            const auto found = started_.find({name, QThread::currentThread()});
            if (found != started_.end()) {
                took = _monotonicMillis() - found->second;
                started_.erase(found);
            }
        }
        const bool ui = QThread::currentThread() == QCoreApplication::instance()->thread();
        _mark((std::string(name) + " (" + std::to_string(static_cast<int>(took + 0.5)) + " ms" +
               (ui ? "" : ", worker") + ")")
                  .c_str());
    }

private:
    static double _monotonicMillis() {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
    }
    std::mutex mutex_;
    std::map<std::pair<std::string, QThread*>, double> started_;
};

// Everything the child logs goes to its error channel as usual; a warning, and a debug line of a
// failure (the background tasks print theirs that way), is also reported to the parent.
void _reportFailures(QtMsgType type, const QMessageLogContext&, const QString& message) {
    std::fprintf(stderr, "%s\n", qPrintable(message));
    if (type != QtDebugMsg && type != QtInfoMsg) {
        _say("failure " + message.toUtf8().replace('\n', ' '));
    } else if (message.contains(QStringLiteral("失败"))) {
        _say("failure " + message.toUtf8().replace('\n', ' '));
    }
}

// Prints "frame" at the first frame and, `after` ms later, "rss <kB>"; then runs `next`.
void _onFirstFrame(QQuickWindow* window, std::function<void()> next) {
    auto reported = std::make_shared<bool>(false);
    QObject::connect(window, &QQuickWindow::frameSwapped, window, [reported, next = std::move(next)] {
        if (std::exchange(*reported, true)) {
            return;
        }
        _say("frame");
        _mark("first frame");
        next();
    });
}

// VARNELO_BENCH_SAMPLE_SECONDS=N: the resident set and the heap's bytes in use read every 250 ms from the
// child's `main` for N s, on a thread of its own (the UI thread is busiest when memory peaks). Prints
// "samples <peak> <mean> <last> <in use peak> <in use mean>" in kB;
// the child quits only once the sampling and the memory mark are both done. VARNELO_BENCH_SAMPLE_TRACE=1
// prints each sample on the error channel too.
int _sampleSeconds() {
    return qEnvironmentVariableIntValue("VARNELO_BENCH_SAMPLE_SECONDS");
}

std::atomic<int>& _quitVotes() {
    static std::atomic<int> votes{0};
    return votes;
}

// Votes the app's child waits for besides the mark and the sampling: the end of its start's work.
std::atomic<int>& _extraQuitVotes() {
    static std::atomic<int> extra{0};
    return extra;
}

// Quits once every measurement that is due has asked for it (the mark, the sampling when on, and in
// the app the end of its start's work).
void _voteQuit() {
    const int needed = (_sampleSeconds() > 0 ? 2 : 1) + _extraQuitVotes();
    if (++_quitVotes() == needed) {
        QMetaObject::invokeMethod(
            qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    }
}

double _heapInUseKb() {
#if defined(__GLIBC__)
    const struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd) / 1024.0;
#else
    return 0;
#endif
}

void _startSampling() {
    const int seconds = _sampleSeconds();
    if (seconds <= 0) {
        return;
    }
    std::thread([seconds, trace = qEnvironmentVariableIsSet("VARNELO_BENCH_SAMPLE_TRACE")] {
        long peak = 0;
        long last = 0;
        double sum = 0;
        int count = 0;
        // The heap's bytes in use beside the resident set: what the start holds, whenever the heap
        // gives its free blocks back.
        double usePeak = 0;
        double useSum = 0;
        for (int i = 0; i <= seconds * 4; ++i) {
            if (i > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
            }
            last = _residentKb();
            const double inUse = _heapInUseKb();
            usePeak = std::max(usePeak, inUse);
            useSum += inUse;
            if (trace) {
                std::fprintf(stderr, "sample %d ms %ld kB, heap in use %.0f kB\n", i * 250, last, inUse);
            }
            peak = std::max(peak, last);
            sum += static_cast<double>(last);
            ++count;
        }
        const QByteArray line = "samples " + QByteArray::number(static_cast<qlonglong>(peak)) + ' ' +
                                QByteArray::number(sum / count, 'f', 0) + ' ' +
                                QByteArray::number(static_cast<qlonglong>(last)) + ' ' +
                                QByteArray::number(usePeak, 'f', 0) + ' ' +
                                QByteArray::number(useSum / count, 'f', 0) + '\n';
        std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stdout);
        std::fflush(stdout);
        _voteQuit();
    }).detach();
}

void _reportMemoryAndQuit() {
    // VARNELO_BENCH_MEMORY_AFTER_MS moves the mark, for a profiler's run: it slows the start so much
    // that 5 s after its first frame the app is at an earlier step than in a plain run.
    const int after = qEnvironmentVariableIsSet("VARNELO_BENCH_MEMORY_AFTER_MS")
                          ? qEnvironmentVariableIntValue("VARNELO_BENCH_MEMORY_AFTER_MS")
                          : 5000;
    QTimer::singleShot(after, [] {
        _say("rss " + QByteArray::number(static_cast<qlonglong>(_residentKb())));
        // VARNELO_BENCH_HEAP_STATS=1: what of the resident memory is the C library's heap (each arena's
        // system bytes and bytes in use, on the error channel) and what is mapped otherwise.
        if (qEnvironmentVariableIsSet("VARNELO_BENCH_HEAP_STATS")) {
#if defined(__GLIBC__)
            malloc_stats();
#endif
            QFile rollup(QStringLiteral("/proc/self/smaps_rollup"));
            if (rollup.open(QIODevice::ReadOnly)) {
                std::fprintf(stderr, "%s", rollup.readAll().constData());
            }
        }
        // VARNELO_BENCH_EXIT_AT_MARK=1: the child ends at once, without its teardown, so a heap profiler's
        // "leaked" memory is what the app held at the mark.
        if (qEnvironmentVariableIsSet("VARNELO_BENCH_EXIT_AT_MARK")) {
            std::_Exit(0);
        }
        _voteQuit();
    });
}

int _runBare(int argc, char** argv) {
    _startSampling();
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
    _onFirstFrame(qobject_cast<QQuickWindow*>(engine.rootObjects().first()), _reportMemoryAndQuit);
    return QGuiApplication::exec();
}

// Runs the event loop for `ms`, waiting for events as the app's own loop does (no spinning).
void _runEventLoopFor(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Waits in real time until `condition` has held for `steadyMs` without a break, at most `limitMs`;
// looks every 100 ms.
bool _waitSteady(const std::function<bool()>& condition, int steadyMs, int limitMs) {
    QElapsedTimer elapsed;
    elapsed.start();
    qint64 heldSince = -1;
    while (elapsed.elapsed() < limitMs) {
        if (!condition()) {
            heldSince = -1;
        } else if (heldSince < 0) {
            heldSince = elapsed.elapsed();
        } else if (elapsed.elapsed() - heldSince >= steadyMs) {
            return true;
        }
        _runEventLoopFor(100);
    }
    return false;
}

// CPU time of the named steps (core/log/step_probe.h) that ran on the UI thread, each step's own time.
class StepTotals final : public varnelo::StepRecorder {
public:
    void stepStarted(const char* name) override {
        if (QThread::currentThread() == thread_) {
            open_.push_back({name, _threadCpuMillis(), 0});
        }
    }
    void stepEnded(const char*) override {
        if (QThread::currentThread() != thread_ || open_.empty()) {
            return;
        }
        const Open step = open_.back();
        open_.pop_back();
        const double total = _threadCpuMillis() - step.start;
        totals[step.name] += total - step.nested;
        counts[step.name] += 1;
        if (!open_.empty()) {
            open_.back().nested += total;
        }
    }
    // "name 12.3 ms x4, ..." by CPU time, the largest first.
    QByteArray text() const {
        std::vector<std::pair<double, std::string>> sorted;
        for (const auto& [name, cpu] : totals) {
            sorted.emplace_back(cpu, name);
        }
        std::sort(sorted.begin(), sorted.end(), std::greater<>());
        QByteArray out;
        for (const auto& [cpu, name] : sorted) {
            out += QByteArray(out.isEmpty() ? "" : ", ") + name.c_str() + ' ' +
                   QByteArray::number(cpu, 'f', 1) + " ms x" + QByteArray::number(counts.at(name));
        }
        return out.isEmpty() ? QByteArray("none") : out;
    }
    std::map<std::string, double> totals;
    std::map<std::string, int> counts;

private:
    struct Open {
        const char* name;
        double start;
        double nested;
    };
    static double _threadCpuMillis() {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
    }
    QThread* thread_ = QThread::currentThread();
    std::vector<Open> open_;
};

// The item named `name` in the visual tree below `root` (pages a StackView made have no QObject parent).
QQuickItem* _findItem(QQuickItem* root, const QString& name) {
    if (root->objectName() == name) {
        return root;
    }
    for (QQuickItem* child : root->childItems()) {
        if (QQuickItem* found = _findItem(child, name)) {
            return found;
        }
    }
    return nullptr;
}

// What of the start's work still runs (the signed-in state, a refresh, the source selection, the trend
// queue, the ranking page's load), "" when nothing does.
QByteArray _startWorkRunning(varnelo::AppScope& scope) {
    varnelo::VarneloController& controller = scope.controller();
    const varnelo::MarketRankingPageModel& market = *scope.market();
    const varnelo::VarneloStateModel* state = scope.state();
    QByteArray names;
    const auto add = [&names](bool busy, const char* name) {
        if (busy) {
            names += QByteArray(names.isEmpty() ? "" : ", ") + name;
        }
    };
    add(state->loading() || !state->signedIn() || state->funds()->property("count").toInt() == 0,
        "the signed-in state");
    add(controller.isScheduledRefreshRunning(), "a refresh");
    add(controller.isSourceSelectionRunning(), "the source selection");
    add(controller.isTrendDrainRunning(), "the trend queue");
    add(market.isActive() && (market.initialLoading() || market.pageLoading() || market.isRefreshing() ||
                              market.rowsBuilding()),
        "the ranking page");
    return names;
}

// Waits until nothing of the start's work has run for 3 s and prints "settled <s>", the seconds from
// the call to the work's end.
void _waitForStartToEnd(varnelo::AppScope& scope) {
    QElapsedTimer since;
    since.start();
    constexpr int kSteadyMillis = 3000;
    if (!_waitSteady([&scope] { return _startWorkRunning(scope).isEmpty(); }, kSteadyMillis, 300000)) {
        _say("failure the start's work did not settle within 300 s: " + _startWorkRunning(scope));
    }
    _say("settled " +
         QByteArray::number(
             static_cast<double>(std::max<qint64>(0, since.elapsed() - kSteadyMillis)) / 1000.0, 'f', 1));
}

// The idle measurement: frames and process CPU over 10 s, on the tab shown at start and then on each
// tab in turn, then with a detail page open. Prints "idle <view> <frames> <cpu ms>" per view.
void _measureIdle(varnelo::AppScope& scope, QQuickWindow& window) {
    int frames = 0;
    QObject::connect(&window, &QQuickWindow::frameSwapped, &window, [&frames] { ++frames; });
    varnelo::VarneloController& controller = scope.controller();
    const auto running = [&scope] { return _startWorkRunning(scope); };
    const auto settled = [&] { return running().isEmpty(); };
    // The start's refresh, the first cloud load and its refresh, the source selection, the trend
    // batches: all over (for 500 funds over the loopback fakes, a minute or two).
    _waitForStartToEnd(scope);
    struct View {
        const char* name;
        int tab;
    };
    const View views[] = {{"start", -1},
                          {"groups", varnelo::HomeShellModel::GroupsTab},
                          {"holding", varnelo::HomeShellModel::HoldingTab},
                          {"ranking", varnelo::HomeShellModel::RankingTab},
                          {"profile", varnelo::HomeShellModel::ProfileTab}};
    // Then the detail page of a fund the fund-data fake knows whole, pushed over the shell; last a
    // minute on the first tab, measured once (a tick that fetched is the finding, not a retry).
    const View detailView{"detail", -2};
    const View minuteView{"minute", -3};
    std::vector<View> shown(std::begin(views), std::end(views));
    shown.push_back(detailView);
    shown.push_back(minuteView);
    for (const View& view : shown) {
        if (view.tab >= 0) {
            scope.shell()->switchTab(view.tab);
            // What the tab loads on showing (the ranking's page) ends, and its transitions settle.
            if (!_waitSteady(settled, 3000, 60000)) {
                _say(QByteArray("failure the ") + view.name +
                     " tab did not settle within 60 s: " + running());
            }
        } else if (view.tab == -2) {
            const QString code = QStringLiteral("161725");
            scope.router()->push(varnelo::AppRouter::fundLocation(code));
            // The page has loaded (its spinner is gone) and the push's transition has ended.
            const auto detailSettled = [&] {
                QQuickItem* page = _findItem(window.contentItem(), QStringLiteral("fundDetailPage"));
                QQuickItem* loading = _findItem(window.contentItem(), QStringLiteral("detailLoading"));
                return settled() && page != nullptr && page->isVisible() && loading != nullptr &&
                       !loading->isVisible();
            };
            if (!_waitSteady(detailSettled, 3000, 60000)) {
                _say("failure the detail page of " + code.toUtf8() +
                     " did not settle within 60 s: " + running());
            }
            QQuickItem* page = _findItem(window.contentItem(), QStringLiteral("fundDetailPage"));
            _say("detail " + code.toUtf8() + ' ' +
                 (page != nullptr && page->property("showsData").toBool() ? QByteArray("shows its data")
                                                                          : QByteArray("shows no data")));
        } else if (view.tab == -3) {
            scope.router()->pop();
            scope.shell()->switchTab(varnelo::HomeShellModel::GroupsTab);
            if (!_waitSteady(settled, 3000, 60000)) {
                _say(QByteArray("failure the shell did not settle within 60 s: ") + running());
            }
        }
        const int millis = view.tab == -3 ? kIdleMinuteMillis : kIdleMillis;
        // A window in which the controller published something (a scheduled refresh found funds due)
        // is not one where nothing changes: it is reported and measured again, at most three times.
        for (int attempt = 1;; ++attempt) {
            frames = 0;
            int publications = 0;
            QByteArray lastText;
            const QMetaObject::Connection counting = QObject::connect(
                &controller, &varnelo::VarneloController::stateChanged, &controller,
                [&](const std::shared_ptr<const varnelo::VarneloDataState>& state) {
                    ++publications;
                    lastText = QByteArray::fromStdString(state ? state->lastSyncMessage.value_or("") : "")
                                   .replace('\n', ' ');
                });
            StepTotals steps;
            varnelo::setStepRecorder(&steps);
            // The parent counts the requests its fakes receive between these two lines.
            _say(QByteArray("window begin ") + view.name);
            const double cpuStart = _processCpuMillis();
            _runEventLoopFor(millis);
            const double cpu = _processCpuMillis() - cpuStart;
            _say(QByteArray("window end ") + view.name);
            varnelo::setStepRecorder(nullptr);
            QObject::disconnect(counting);
            // What ran meanwhile, for a look at where the time went.
            if (publications > 0 && attempt < 3 && view.tab != -3) {
                _say(QByteArray("busy ") + view.name + ": " + QByteArray::number(publications) +
                     " publications (\"" + lastText + "\"), " + QByteArray::number(frames) + " frames, " +
                     QByteArray::number(cpu, 'f', 1) + " ms; " + steps.text());
                continue;
            }
            _say(QByteArray("idle ") + view.name + ' ' + QByteArray::number(frames) + ' ' +
                 QByteArray::number(cpu, 'f', 1) + ' ' + QByteArray::number(millis));
            _say(QByteArray("steps ") + view.name + ": " + steps.text());
            break;
        }
    }
}

// The app as main() builds it (its heap set up as main sets it), over the folders and settings the parent
// prepared.
int _runApp(int argc, char** argv, bool idle) {
    // The heap as main sets it up: its thresholds decide how much freed memory the process keeps, so
    // without them the bench measured another process than the one users run. The bare window keeps
    // the C library's defaults: it stands for what Qt alone costs. VARNELO_BENCH_DEFAULT_HEAP=1 keeps
    // them in the app too, to tell the heap's share from the app's own.
    if (!qEnvironmentVariableIsSet("VARNELO_BENCH_DEFAULT_HEAP")) {
        varnelo::configureProcessAllocator();
    }
    // The atlas as main sizes it; the bare window keeps Qt's size, as it keeps the heap's defaults.
    varnelo::configureSceneGraph();
    qInstallMessageHandler(_reportFailures);
    _mark("main");
    _startSampling();
    static StartMarks startMarks;
    if (!idle) {
        varnelo::setStepRecorder(&startMarks);
    }
    QGuiApplication app(argc, argv);
    _mark("application");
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
    // Monday 2026-03-02 08:00 in China, running on in real time.
    varnelo::testing::ShiftedClock clock(varnelo::testing::utcInstant(2026, 3, 2, 0));
    varnelo::JsonFileKeyValueStore store(qEnvironmentVariable("VARNELO_BENCH_SETTINGS"), clock);
    // As main() does: the engine exists first and compiles the screens while the payload is parsed.
    varnelo::configureAppLook();
    QQmlApplicationEngine engine;
    varnelo::startRootViewCompile(engine);
    varnelo::BootstrapContext context = varnelo::runTask(varnelo::bootstrap(varnelo::BootstrapEnvironment{
        .clock = clock,
        .store = store,
        .database = varnelo::AppCacheDatabase::shared(),
        .backend = varnelo::backendConfigFromBuildSettings(),
        .sessionStore = [&store] { return std::make_unique<varnelo::KeyValueSecretStore>(store); },
        .readReleaseIdentity = varnelo::compiledReleaseIdentity,
        .whileRestoring = [&engine] { varnelo::compileRootView(engine); },
    }));
    _mark("bootstrap");
    varnelo::AppScope scope(varnelo::AppScopeEnvironment{.clock = clock,
                                                         .store = store,
                                                         .database = varnelo::AppCacheDatabase::shared(),
                                                         .hosts = varnelo::AppEnv::fundDataHosts()},
                            std::move(context));
    _mark("scope");
    if (!varnelo::loadRootView(engine, scope)) {
        return 1;
    }
    _mark("root view");
    scope.start();
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    if (idle) {
        _onFirstFrame(window, [&scope, window] {
            QTimer::singleShot(0, [&scope, window] {
                _measureIdle(scope, *window);
                QCoreApplication::exit(0);
            });
        });
    } else {
        _extraQuitVotes() = 1;
        _onFirstFrame(window, [window, &scope] {
            varnelo::setStepRecorder(nullptr);
            // VARNELO_BENCH_FIRST_FRAME=FILE.png keeps what the first frame showed (the scene as it
            // stands then, drawn again), for a look that it is the signed-in watch list.
            const QString picture = qEnvironmentVariable("VARNELO_BENCH_FIRST_FRAME");
            if (!picture.isEmpty()) {
                window->grabWindow().save(picture);
            }
            _reportMemoryAndQuit();
            // Rounds share the data folder: a child that ended in the middle of its start left the
            // next round that start to do again (a full refresh after an update, 250-300 MiB at the
            // mark instead of a normal start's 200), so a round ends as a user's closed app would.
            QTimer::singleShot(0, [&scope] {
                _waitForStartToEnd(scope);
                _voteQuit();
            });
        });
    }
    const int code = QGuiApplication::exec();
    // Shut down as main() does, so the saves of the start have landed for the next round; then the
    // measurement is over and the rest of the teardown is not needed.
    varnelo::releaseRootView(engine);
    varnelo::runTask(scope.shutDown());
    std::_Exit(code);
}

struct Sample {
    double frameMs = -1;
    long rssKb = -1;
    // VARNELO_BENCH_SAMPLE_SECONDS: peak, mean and last resident kB of the sampling.
    std::optional<std::array<long, 5>> samples;
    // View name -> frames, CPU ms and length in ms of its idle measurement, in the order they came.
    std::vector<std::tuple<QByteArray, int, double, int>> idle;
    // View name -> requests the fakes received in its (last) idle window.
    std::map<QByteArray, std::size_t> requests;
    std::vector<QByteArray> failures;
    // "<what> <ms> <kB>" of the app's start.
    std::vector<QByteArray> marks;
    // The named steps that ran in each idle measurement.
    std::vector<QByteArray> steps;
    // How long the start's work ran on after the first frame (idle runs).
    double settledSeconds = -1;
};

// The parent's fakes, whose request logs tell what an idle window asked for.
struct RequestLogs {
    const varnelo::testing::FakeHttpServer* backend = nullptr;
    const varnelo::testing::FakeHttpServer* market = nullptr;
};

Sample _runChild(const QString& mode, const QProcessEnvironment& environment, const RequestLogs& logs = {}) {
    QProcess child;
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    Sample sample;
    std::size_t backendAtBegin = 0;
    std::size_t marketAtBegin = 0;
    QElapsedTimer started;
    QByteArray pending;
    const auto readLines = [&] {
        pending += child.readAllStandardOutput();
        qsizetype end = 0;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QByteArray line = pending.left(end).trimmed();
            pending.remove(0, end + 1);
            if (line == "frame") {
                sample.frameMs = static_cast<double>(started.nsecsElapsed()) / 1e6;
            } else if (line.startsWith("rss ")) {
                sample.rssKb = line.mid(4).toLong();
            } else if (line.startsWith("samples ")) {
                const QList<QByteArray> parts = line.split(' ');
                if (parts.size() == 6) {
                    sample.samples = {parts[1].toLong(), parts[2].toLong(), parts[3].toLong(),
                                      parts[4].toLong(), parts[5].toLong()};
                }
            } else if (line.startsWith("idle ")) {
                const QList<QByteArray> parts = line.split(' ');
                if (parts.size() == 5) {
                    sample.idle.emplace_back(parts[1], parts[2].toInt(), parts[3].toDouble(),
                                             parts[4].toInt());
                }
            } else if (line.startsWith("window begin ") && logs.backend != nullptr) {
                backendAtBegin = logs.backend->requests().size();
                marketAtBegin = logs.market->requests().size();
            } else if (line.startsWith("window end ") && logs.backend != nullptr) {
                const QByteArray view = line.mid(11);
                std::size_t count = 0;
                for (const auto& [log, from] :
                     {std::pair(logs.backend, backendAtBegin), std::pair(logs.market, marketAtBegin)}) {
                    const auto& requests = log->requests();
                    for (std::size_t i = from; i < requests.size(); ++i) {
                        // The signed-in app reports the user's activity every 60 s by design.
                        const bool activity =
                            requests[i].path.endsWith(QStringLiteral("/record_my_activity"));
                        count += activity ? 0 : 1;
                        sample.steps.push_back("request in " + view + ": " + requests[i].method + ' ' +
                                               requests[i].path.toUtf8() +
                                               (activity ? " (the activity report, not counted)" : ""));
                    }
                }
                sample.requests[view] = count;
            } else if (line.startsWith("mark ")) {
                sample.marks.push_back(line.mid(5));
            } else if (line.startsWith("steps ") || line.startsWith("busy ") || line.startsWith("detail ")) {
                sample.steps.push_back(line);
            } else if (line.startsWith("settled ")) {
                sample.settledSeconds = line.mid(8).toDouble();
            } else if (line.startsWith("failure ")) {
                sample.failures.push_back(line.mid(8));
            }
        }
    };
    QObject::connect(&child, &QProcess::readyReadStandardOutput, readLines);
    started.start();
    // VARNELO_BENCH_WRAP runs the child under a profiler ("heaptrack", "perf record -g"), for a look
    // at where its start goes; the figures of such a run are the profiler's.
    QStringList command =
        qEnvironmentVariable("VARNELO_BENCH_WRAP").split(QLatin1Char(' '), Qt::SkipEmptyParts);
    command << QCoreApplication::applicationFilePath() << QStringLiteral("--child") << mode;
    child.start(command.takeFirst(), command);
    // The parent's fakes answer while the child runs.
    while (child.state() != QProcess::NotRunning || child.bytesAvailable() > 0) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        child.waitForFinished(5);
    }
    readLines();
    return sample;
}

// The user's data as another device left it in the cloud, and as this device stored it (payload and
// session) at its last run; the fund-data fake knows every fund, and the trend endpoint takes the
// backend's sessions.
bool _prepareWorld(varnelo::testing::SupabaseFake& backend, varnelo::testing::FundDataFake& market,
                   const QString& settingsPath) {
    varnelo::Clock& clock = varnelo::Clock::system();
    const varnelo::Json payload =
        varnelo::parseJson(varnelo::bench::heavyPayloadText(kBenchFundCount)).value();
    const std::string userId = backend.addUser(kBenchEmail);
    {
        varnelo::testing::FakeKeyValueStore otherDevice;
        varnelo::SupabaseClient client(backend.clientConfig(), clock,
                                       std::make_unique<varnelo::KeyValueSecretStore>(otherDevice));
        const varnelo::Json session = backend.issueSession(userId);
        varnelo::runTask(client.auth().setSession(session["refresh_token"], session["access_token"]));
        varnelo::UserConfigSyncService facts(clock, [&client] { return &client; });
        // The document in the form a device uploads, first saved: no version it was taken from.
        varnelo::Json document = varnelo::sanitizeUserConfigPayloadForRemote(payload, false);
        document.erase("dataVersion");
        // The app's upload always carries the plan executions, an empty list when there are none.
        if (!document.contains("dcaExecutions")) {
            document["dcaExecutions"] = varnelo::Json::array();
        }
        varnelo::runTask(facts.savePayload("bench-other-device", document, userId));
        // The app must find it whole, or the bench measures a start that falls back.
        const varnelo::AppUserConfigPayload stored = varnelo::runTask(facts.fetchCurrentPayload(userId));
        if (!stored.unavailableModules.empty()) {
            std::fprintf(stderr, "the cloud document reads back without:");
            for (const std::string& module : stored.unavailableModules) {
                std::fprintf(stderr, " %s", module.c_str());
            }
            std::fprintf(stderr, "\n");
            return false;
        }
    }
    market.setAccessTokenCheck(
        [&backend](const QString& token) { return backend.acceptsAccessToken(token.toStdString()); });
    varnelo::JsonFileKeyValueStore store(settingsPath);
    varnelo::SupabaseClient client(backend.clientConfig(), clock,
                                   std::make_unique<varnelo::KeyValueSecretStore>(store));
    const varnelo::Json session = backend.issueSession(userId);
    varnelo::runTask(client.auth().setSession(session["refresh_token"], session["access_token"]));
    varnelo::AppCacheDatabase database(clock);
    varnelo::LocalCacheService cache(store, clock, database);
    varnelo::runTask(cache.savePayload(payload, userId));
    varnelo::runTask(varnelo::LocalCacheService::payloadHistoryHandOffsIdle());
    varnelo::runTask(database.close());
    return true;
}

// The fund-data fixtures: every fund of the payload with the official NAV and the closing estimate of
// Friday 2026-02-27, the trading day before the child's clock. Funds that are not ETF feeders are
// answered by source 2 or 3, for which only an estimate stamped 16:00 to 16:10 is final: stamped 15:00
// it would rightly be fetched again on every tick until the open. 16:05 is final for every source.
varnelo::Json _fixtureFunds() {
    varnelo::Json funds = varnelo::Json::array();
    for (int i = 0; i < kBenchFundCount; ++i) {
        varnelo::Json fund = varnelo::bench::fundRecord(i);
        fund["jzrq"] = "2026-02-27";
        fund["gztime"] = "2026-02-27 16:05";
        funds.push_back(std::move(fund));
    }
    return funds;
}

void _printFailures(const char* what, const Sample& sample, int& failures) {
    for (const QByteArray& failure : sample.failures) {
        std::printf("  %s logged: %s\n", what, failure.constData());
        ++failures;
    }
}

int _benchStart(int rounds, const QProcessEnvironment& environment) {
    std::vector<double> appFrames, bareFrames, appRss, bareRss, appPeak, appMean, appUsePeak, appUseMean;
    int failures = 0;
    for (int round = 0; round < rounds; ++round) {
        const Sample bare = _runChild(QStringLiteral("bare"), environment);
        const Sample shell = _runChild(QStringLiteral("app"), environment);
        _printFailures("the bare window", bare, failures);
        _printFailures("the app", shell, failures);
        if (bare.frameMs < 0 || shell.frameMs < 0 || bare.rssKb < 0 || shell.rssKb < 0) {
            std::fprintf(stderr, "a child showed no frame or no memory figure (is there a display?)\n");
            return 1;
        }
        bareFrames.push_back(bare.frameMs);
        appFrames.push_back(shell.frameMs);
        bareRss.push_back(static_cast<double>(bare.rssKb) / 1024.0);
        appRss.push_back(static_cast<double>(shell.rssKb) / 1024.0);
        std::printf(
            "round %d: first frame app %.0f ms, bare %.0f ms; memory after 5 s app %.1f MiB, bare %.1f MiB\n",
            round + 1, shell.frameMs, bare.frameMs, appRss.back(), bareRss.back());
        for (const auto& [what, taken] : {std::pair("app", &shell), std::pair("bare", &bare)}) {
            if (taken->samples) {
                const auto& [peak, mean, last, usePeak, useMean] = *taken->samples;
                if (taken == &shell) {
                    appPeak.push_back(static_cast<double>(peak) / 1024.0);
                    appMean.push_back(static_cast<double>(mean) / 1024.0);
                    appUsePeak.push_back(static_cast<double>(usePeak) / 1024.0);
                    appUseMean.push_back(static_cast<double>(useMean) / 1024.0);
                }
                std::printf("  %s resident over its first %d s (every 250 ms): peak %.1f MiB, mean %.1f MiB, "
                            "last %.1f MiB; heap in use peak %.1f MiB, mean %.1f MiB\n",
                            what, _sampleSeconds(), static_cast<double>(peak) / 1024.0,
                            static_cast<double>(mean) / 1024.0, static_cast<double>(last) / 1024.0,
                            static_cast<double>(usePeak) / 1024.0, static_cast<double>(useMean) / 1024.0);
            }
        }
        if (shell.settledSeconds >= 0) {
            std::printf("  the app's start ended %.1f s after its first frame\n", shell.settledSeconds);
        }
        std::printf("  the app's start (ms since the process started, resident kB):");
        for (const QByteArray& mark : shell.marks) {
            std::printf(" %s;", mark.constData());
        }
        std::printf("\n");
    }
    const double frameRatio = varnelo::bench::median(appFrames) / varnelo::bench::median(bareFrames);
    const double rssRatio = varnelo::bench::median(appRss) / varnelo::bench::median(bareRss);
    std::printf("median first frame: app %.0f ms, bare %.0f ms (%.2fx)\n", varnelo::bench::median(appFrames),
                varnelo::bench::median(bareFrames), frameRatio);
    std::printf("median memory after 5 s: app %.1f MiB, bare %.1f MiB (%.2fx)\n",
                varnelo::bench::median(appRss), varnelo::bench::median(bareRss), rssRatio);
    if (!appPeak.empty()) {
        std::printf("median sampled resident of the app: peak %.1f MiB, mean %.1f MiB; heap in use peak %.1f "
                    "MiB, mean %.1f MiB\n",
                    varnelo::bench::median(appPeak), varnelo::bench::median(appMean),
                    varnelo::bench::median(appUsePeak), varnelo::bench::median(appUseMean));
    }
    const bool met = frameRatio <= 1.5 && rssRatio <= 1.5 && failures == 0;
    std::printf("window start: first frame %.2fx, memory %.2fx of the bare window, %d failures logged "
                "(goal at most 1.5x, 1.5x, none): %s\n",
                frameRatio, rssRatio, failures, met ? "met" : "not met");
    return met ? 0 : 3;
}

int _benchIdle(int runs, const QProcessEnvironment& environment, const RequestLogs& logs) {
    int failures = 0;
    int worstFrames = 0;
    double worstCpu = 0;
    std::size_t worstRequests = 0;
    std::printf("%-4s %-8s %8s %10s %10s %9s\n", "run", "view", "frames", "CPU ms", "of a core", "requests");
    for (int run = 0; run < runs; ++run) {
        const Sample sample = _runChild(QStringLiteral("idle"), environment, logs);
        _printFailures("the app", sample, failures);
        if (sample.idle.empty()) {
            std::fprintf(stderr, "the child measured nothing (is there a display?)\n");
            return 1;
        }
        std::printf("%-4d the start's work ended %.1f s after the first frame\n", run + 1,
                    sample.settledSeconds);
        for (const auto& [view, frames, cpu, millis] : sample.idle) {
            const double share = cpu / millis;
            const auto counted = sample.requests.find(view);
            const std::size_t requests = counted != sample.requests.end() ? counted->second : 0;
            std::printf("%-4d %-8s %8d %10.1f %9.2f%% %9zu%s\n", run + 1, view.constData(), frames, cpu,
                        share * 100, requests, millis != kIdleMillis ? "  (60 s)" : "");
            worstFrames = std::max(worstFrames, frames);
            worstCpu = std::max(worstCpu, share);
            worstRequests = std::max(worstRequests, requests);
        }
        for (const QByteArray& steps : sample.steps) {
            std::printf("     %s\n", steps.constData());
        }
    }
    const bool met = worstFrames == 0 && worstCpu < 0.01 && worstRequests == 0 && failures == 0;
    std::printf("idle: at most %d frames, %.2f%% of a core and %zu requests in a window on any tab or over "
                "the minute, %d failures logged (goal 0 frames, under 1%%, no request, none): %s\n",
                worstFrames, worstCpu * 100, worstRequests, failures, met ? "met" : "not met");
    return met ? 0 : 3;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string_view(argv[1]) == "--child") {
        const std::string_view mode = argv[2];
        if (mode == "bare") {
            return _runBare(argc, argv);
        }
        return _runApp(argc, argv, mode == "idle");
    }
    QGuiApplication app(argc, argv);
    bool idle = false;
    int count = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--idle") {
            idle = true;
        } else {
            count = std::max(1, std::atoi(argv[i]));
        }
    }

    QTemporaryDir sandbox;
    const QByteArray dataFolder = (sandbox.path() + QStringLiteral("/data")).toUtf8();
    qputenv("LOCALAPPDATA", dataFolder);
    const QString fixtures = sandbox.path() + QStringLiteral("/fixtures");
    if (!sandbox.isValid() ||
        !varnelo::testing::FakeServicesWorld::writeFundFixtures(fixtures, _fixtureFunds())) {
        std::fprintf(stderr, "could not prepare the bench\n");
        return 1;
    }
    varnelo::testing::SupabaseFake backend;
    varnelo::testing::FundDataFake market(varnelo::Clock::system(), fixtures);
    const QString settingsPath = sandbox.path() + QStringLiteral("/settings.json");
    if (!backend.listen() || !market.listen() || !_prepareWorld(backend, market, settingsPath)) {
        std::fprintf(stderr, "could not prepare the bench\n");
        return 1;
    }

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LOCALAPPDATA"), QString::fromUtf8(dataFolder));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), sandbox.path() + QStringLiteral("/config"));
    // A folder of the child's own (Qt warns without one).
    const QString runtime = sandbox.path() + QStringLiteral("/runtime");
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    environment.insert(QStringLiteral("VARNELO_BENCH_SETTINGS"), settingsPath);
    environment.insert(QStringLiteral("VARNELO_BENCH_BACKEND"), backend.clientConfig().url);
    environment.insert(QStringLiteral("VARNELO_BENCH_MARKET"), market.hosts().webApiBaseUrl);
    return idle ? _benchIdle(count > 0 ? count : 3, environment, RequestLogs{&backend, &market})
                : _benchStart(count > 0 ? count : 5, environment);
}
