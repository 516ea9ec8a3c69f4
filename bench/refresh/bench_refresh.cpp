// A scheduled refresh of N due funds (N = 30, 100, 300, 1,000) from VarneloController to the loopback
// fake of the fund-data hosts, whose valuation endpoint answers every request after 100 ms, through
// the real FundApiService (the funds hold their recent history, so a fetch is that one request).
// Each run gets a new service whose connections are opened first. Prints per N: wall time / (ceil(N / 30) x
// latency) (goal <= 1.15), the peak of fund fetches in flight (never above the chunk size, 30), and
// publications per second with the gaps under 16 ms (the throttle allows only the start text and the final
// save to follow closely), and the longest event-loop gap (the worst interval of a 1 ms timer during the
// run). Then the same N with 10% of the valuation replies stalled (no answer: the 3 s receive limit ends
// them) and 10% reset: every gap of the UI thread's event loop over 16 ms, with its UI-thread CPU time and
// the named steps that ran in it (publication, merges, the save and ledger hand-offs: see core/log/
// step_probe.h; a step's wall time is shown where it waited, and the UI thread's context switches in the
// gap tell a blocking wait from a thread that lost its core), and the longest gap of the same timer on an
// idle event loop in the same process right afterwards, for as long as the refresh was measured (the
// machine's own jitter). The run ends once its outcome is shown and its final save queued; the gaps are
// measured until that save has landed and the heap's give-back after it has ended (the idle loop starts
// then). Goal: no gap over 16 ms holding more than 4 ms of UI-thread CPU, and the longest gap within 1.5x of
// the idle loop's. It also counts the turns that resumed HTTP callers with more than 2 and 4 ms of UI
// CPU. The fake hosts run on a thread of their own, as a remote server would. Then the UI-thread
// time per fetch outcome at N = 500 with answers given in process at once, so that the figure is the
// controller's own work (goal < 2 ms). The clock is the system clock moved to Monday 2026-03-02 10:00 China
// time (a valuation session). The local records go through the app's own stores (LocalCacheService, and
// LocalStatePersistenceCoordinator for saves) into a cache database and a key-value file in a temporary
// folder. On a shared machine pin it to two cores of your own (taskset -c A,B) and compare only runs on the
// same cores. Run: build/dev/bench/bench_refresh
// [--normal | --hostile] [N ...] (only the runs with normal replies, or only those with stalled and reset
// replies; only these N).

#include "../../tests/support/controller_fakes.h"
#include "app/services/controller_port_adapters.h"
#include "app/services/local_state_persistence_coordinator.h"
#include "app/state/varnelo_controller.h"
#include "core/async/clock.h"
#include "core/async/run_task.h"
#include "core/json/json.h"
#include "core/log/step_probe.h"
#include "core/platform/heap_release.h"
#include "core/storage/key_value_store.h"
#include "data/services/local/app_cache_database.h"
#include "data/services/local/local_cache_service.h"
#include "data/services/market/fund_api_service.h"
#include "data/services/portfolio/payload_codec.h"
#include "fakes/fund_data_fake.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <vector>

using namespace varnelo;
using namespace varnelo::testing;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr auto kLatency = std::chrono::milliseconds(100);
// Goals: a refresh's wall time against ceil(N / 30) latencies; the UI-thread CPU a gap over 16 ms may
// hold; the longest gap against the idle loop's in the same run.
constexpr double kIdealGoal = 1.15;
constexpr double kGapCpuGoalMillis = 4.0;
constexpr double kJitterGoal = 1.5;
constexpr const char* kUser = "bench-user";

// The system clock shifted to a fixed China time, with real timers.
class ShiftedClock final : public Clock {
public:
    explicit ShiftedClock(Instant target)
        : offset_(target - Clock::system().now()) {}
    Instant now() const override { return Clock::system().now() + offset_; }
    Duration monotonicNow() const override { return Clock::system().monotonicNow(); }
    TimerHandle schedule(Duration delay, std::function<void()> callback) override {
        return Clock::system().schedule(delay, std::move(callback));
    }

private:
    Duration offset_;
};

// Counts the fund fetches in flight on their way to the real service.
class CountingMarketData final : public MarketDataPort {
public:
    explicit CountingMarketData(MarketDataPort& inner)
        : inner_(inner) {}
    int peak = 0;

    std::string valuationPolicyKey(const FundSummary* fund) const override {
        return inner_.valuationPolicyKey(fund);
    }
    QCoro::Task<FundFetchResult> fetchFundValuationResult(std::string code, bool force,
                                                          std::optional<FundSummary> current,
                                                          FundRequestScope scope) override {
        peak = std::max(peak, ++inFlight_);
        auto fetching =
            capture<FundFetchResult>(inner_.fetchFundValuationResult(code, force, current, scope));
        Captured<FundFetchResult> outcome = co_await std::move(fetching);
        --inFlight_;
        co_return std::move(outcome).get();
    }
    QCoro::Task<FundFetchResult> fetchFundRealNavResult(std::string code, bool force,
                                                        FundRequestScope scope) override {
        peak = std::max(peak, ++inFlight_);
        auto fetching = capture<FundFetchResult>(inner_.fetchFundRealNavResult(code, force, scope));
        Captured<FundFetchResult> outcome = co_await std::move(fetching);
        --inFlight_;
        co_return std::move(outcome).get();
    }
    QCoro::Task<std::vector<FundSummary>>
    fetchFundRefreshSnapshots(std::vector<std::string> codes, SharedValue<FundMap> funds,
                              std::function<QCoro::Task<>(const std::vector<FundSummary>&)> onBatch,
                              FundRequestScope scope) override {
        auto fetching =
            inner_.fetchFundRefreshSnapshots(std::move(codes), std::move(funds), std::move(onBatch), scope);
        co_return co_await std::move(fetching);
    }
    QCoro::Task<FundSummary> fetchFundRealtimeSummary(std::string code,
                                                      std::optional<FundSummary> current) override {
        auto fetching = inner_.fetchFundRealtimeSummary(std::move(code), std::move(current));
        co_return co_await std::move(fetching);
    }
    QCoro::Task<std::vector<Json>> searchFunds(std::string query) override {
        auto searching = inner_.searchFunds(std::move(query));
        co_return co_await std::move(searching);
    }
    QCoro::Task<std::optional<int>> selectBestValuationSource(FundSummary fund,
                                                              FundRequestScope scope) override {
        auto selecting = inner_.selectBestValuationSource(std::move(fund), scope);
        co_return co_await std::move(selecting);
    }
    void clearRealtimeCaches() override { inner_.clearRealtimeCaches(); }

private:
    MarketDataPort& inner_;
    int inFlight_ = 0;
};

Json payloadOf(int count) {
    Json payload = Json{{"funds", Json::array()}, {"watchCodes", Json::array()}};
    for (int i = 0; i < count; ++i) {
        const std::string code = std::to_string(100001 + i);
        // The recent history is held, as after the first refresh of a fund: no backfill requests.
        payload["funds"].push_back(
            Json{{"code", code}, {"name", "基金" + code}, {"history", {{"recentWindowLoaded", true}}}});
        payload["watchCodes"].push_back(code);
    }
    return payload;
}

double threadCpuMillis() {
    timespec spec{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &spec);
    return double(spec.tv_sec) * 1e3 + double(spec.tv_nsec) / 1e6;
}

// The UI thread's context switches so far: the times it waited (blocked in a call, or slept in the
// event loop) and the times it was taken off its core for another thread; and its page faults: those
// that read the disk (a wait outside any step may be one), and the minor ones (memory touched for the
// first time: fresh heap).
struct ThreadSwitches {
    long waits = 0;
    long preempted = 0;
    long diskFaults = 0;
    long minorFaults = 0;
};

ThreadSwitches threadSwitches() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return {usage.ru_nvcsw, usage.ru_nivcsw, usage.ru_majflt, usage.ru_minflt};
}

// Step names as keys: found by their text without making a string.
using StepTimes = std::map<std::string, double, std::less<>>;

void addStepTime(StepTimes& times, std::string_view name, double millis) {
    const auto found = times.find(name);
    if (found != times.end()) {
        found->second += millis;
    } else {
        times.emplace(std::string(name), millis);
    }
}

// One interval between two ticks of a 1 ms timer on the UI thread (a turn of its event loop): when it
// ended (from the start of the measurement), how long it was, the UI thread's CPU time in it, the
// CPU and wall time of each named step that ran in it (each step's own time, the steps it held
// excluded; a wall time well above the CPU time is a step that waited or lost its core), and the
// thread's context switches in it.
struct LoopGap {
    double endMillis = 0;
    double wallMillis = 0;
    double cpuMillis = 0;
    StepTimes steps;
    StepTimes stepWalls;
    ThreadSwitches switches;
};

// Gaps the probe keeps one by one: longer than this, or holding a millisecond of UI CPU or more (every
// gap the readouts print or count), those that started a chunk's fetches, and the longest so far. The
// others only add to the run's total.
constexpr double kKeptGapMillis = 2.0;
constexpr double kKeptGapCpuMillis = 1.0;
constexpr std::string_view kFetchStartStep = "chunk fetch start";

// The event loop's gaps while it runs: a precise 1 ms timer, and the steps of core/log/step_probe.h
// recorded on this thread. A tick allocates nothing unless its gap is kept: a record per tick (a
// thousand a second for as long as a hostile run's stalls last) grew the UI thread's heap by 0.75 MB
// per chunk, so the run's own allocations met fresh pages (page faults) instead of the memory its
// last chunk freed.
class LoopGapProbe final : public StepRecorder {
public:
    LoopGapProbe() {
        ticker_.setTimerType(Qt::PreciseTimer);
        ticker_.setInterval(1);
        QObject::connect(&ticker_, &QTimer::timeout, [this] { _tick(); });
        current_.reserve(64);
        open_.reserve(64);
    }
    ~LoopGapProbe() override { stop(); }

    void start() {
        gaps.clear();
        spans.clear();
        total = {};
        longestKept_ = 0;
        current_.clear();
        open_.clear();
        start_ = lastTick_ = SteadyClock::now();
        lastCpu_ = threadCpuMillis();
        lastSwitches_ = threadSwitches();
        setStepRecorder(this);
        ticker_.start();
    }
    void stop() {
        if (stepRecorder() == this) {
            setStepRecorder(nullptr);
        }
        ticker_.stop();
    }

    void stepStarted(const char* name) override {
        if (QThread::currentThread() == thread_) {
            const double at = std::chrono::duration<double, std::milli>(SteadyClock::now() - start_).count();
            open_.push_back({name, threadCpuMillis(), 0, at, 0});
            const auto found = spans.find(std::string_view(name));
            if (found != spans.end()) {
                found->second.second = at;
            } else {
                spans.emplace(name, std::pair(at, at));
            }
        }
    }
    void stepEnded(const char*) override {
        if (QThread::currentThread() != thread_ || open_.empty()) {
            return;
        }
        const OpenStep step = open_.back();
        open_.pop_back();
        const double cpu = threadCpuMillis() - step.cpuAtStart;
        const double wall =
            std::chrono::duration<double, std::milli>(SteadyClock::now() - start_).count() - step.wallAtStart;
        _addCurrent(step.name, cpu - step.nestedCpu, wall - step.nestedWall);
        if (!open_.empty()) {
            open_.back().nestedCpu += cpu;
            open_.back().nestedWall += wall;
        }
    }

    // The gaps kept one by one (see kKeptGapMillis). A deque: a vector's reallocation stalled the loop
    // it measures.
    std::deque<LoopGap> gaps;
    // Every gap summed: wall, CPU, each step's time and the switches.
    LoopGap total;
    // Each step's first and last start, ms from the start of the measurement.
    std::map<std::string, std::pair<double, double>, std::less<>> spans;

private:
    struct OpenStep {
        const char* name;
        double cpuAtStart;
        double nestedCpu;
        double wallAtStart;
        double nestedWall;
    };
    // A step's own time in the current gap.
    struct CurrentStep {
        const char* name;
        double cpu;
        double wall;
    };

    void _addCurrent(const char* name, double cpu, double wall) {
        for (CurrentStep& step : current_) {
            if (step.name == name || std::strcmp(step.name, name) == 0) {
                step.cpu += cpu;
                step.wall += wall;
                return;
            }
        }
        current_.push_back({name, cpu, wall});
    }

    void _tick() {
        const auto now = SteadyClock::now();
        const double cpu = threadCpuMillis();
        const ThreadSwitches switches = threadSwitches();
        LoopGap gap{
            .endMillis = std::chrono::duration<double, std::milli>(now - start_).count(),
            .wallMillis = std::chrono::duration<double, std::milli>(now - lastTick_).count(),
            .cpuMillis = cpu - lastCpu_,
            .steps = {},
            .stepWalls = {},
            .switches = {switches.waits - lastSwitches_.waits, switches.preempted - lastSwitches_.preempted,
                         switches.diskFaults - lastSwitches_.diskFaults,
                         switches.minorFaults - lastSwitches_.minorFaults},
        };
        total.wallMillis += gap.wallMillis;
        total.cpuMillis += gap.cpuMillis;
        total.switches.waits += gap.switches.waits;
        total.switches.preempted += gap.switches.preempted;
        total.switches.diskFaults += gap.switches.diskFaults;
        total.switches.minorFaults += gap.switches.minorFaults;
        for (const CurrentStep& step : current_) {
            addStepTime(total.steps, step.name, step.cpu);
            addStepTime(total.stepWalls, step.name, step.wall);
        }
        const bool startedFetches =
            std::any_of(current_.begin(), current_.end(), [](const CurrentStep& step) {
                return std::string_view(step.name) == kFetchStartStep;
            });
        if (gap.wallMillis > kKeptGapMillis || gap.cpuMillis >= kKeptGapCpuMillis || startedFetches ||
            gap.wallMillis > longestKept_) {
            for (const CurrentStep& step : current_) {
                addStepTime(gap.steps, step.name, step.cpu);
                addStepTime(gap.stepWalls, step.name, step.wall);
            }
            longestKept_ = std::max(longestKept_, gap.wallMillis);
            gaps.push_back(std::move(gap));
        }
        current_.clear();
        lastTick_ = now;
        lastCpu_ = cpu;
        lastSwitches_ = switches;
    }

    QThread* thread_ = QThread::currentThread();
    QTimer ticker_;
    SteadyClock::time_point start_;
    SteadyClock::time_point lastTick_;
    double lastCpu_ = 0;
    double longestKept_ = 0;
    ThreadSwitches lastSwitches_;
    std::vector<CurrentStep> current_;
    std::vector<OpenStep> open_;
};

const LoopGap& longestGap(const std::deque<LoopGap>& gaps) {
    static const LoopGap kNone;
    const auto found = std::max_element(gaps.begin(), gaps.end(), [](const LoopGap& a, const LoopGap& b) {
        return a.wallMillis < b.wallMillis;
    });
    return found == gaps.end() ? kNone : *found;
}

// How many gaps exceed `millis`, and how many of them held more than half their length in UI CPU
// (work rather than waiting for a core): "12 (3 busy)".
std::string gapsOver(const std::deque<LoopGap>& gaps, double millis) {
    int over = 0;
    int busy = 0;
    for (const LoopGap& gap : gaps) {
        if (gap.wallMillis > millis) {
            ++over;
            busy += gap.cpuMillis > gap.wallMillis / 2 ? 1 : 0;
        }
    }
    return std::to_string(over) + " (" + std::to_string(busy) + " busy)";
}

// "publication 8.1, settings file write 0.2 (wall 31.0), progress merge 5.2, (other) 3.0; switches:
// 1 wait, 0 preempted": the gap's steps by CPU time (with their wall time where it is a millisecond or
// more above it), then what no step names, then the thread's context switches in the gap.
std::string stepsText(const LoopGap& gap) {
    std::vector<std::pair<double, std::string>> steps;
    double named = 0;
    for (const auto& [name, cpu] : gap.steps) {
        steps.emplace_back(cpu, name);
        named += cpu;
    }
    std::sort(steps.begin(), steps.end(), std::greater<>());
    std::string text;
    char figure[128];
    for (const auto& [cpu, name] : steps) {
        const auto wall = gap.stepWalls.find(name);
        const double wallMillis = wall == gap.stepWalls.end() ? cpu : wall->second;
        if (cpu < 0.05 && wallMillis < 1.0) {
            continue;
        }
        if (wallMillis - cpu >= 1.0) {
            std::snprintf(figure, sizeof figure, " %.1f (wall %.1f)", cpu, wallMillis);
        } else {
            std::snprintf(figure, sizeof figure, " %.1f", cpu);
        }
        text += (text.empty() ? "" : ", ") + name + figure;
    }
    std::snprintf(figure, sizeof figure,
                  "(other) %.1f; switches: %ld waits, %ld preempted; %ld disk faults, %ld minor faults",
                  std::max(0.0, gap.cpuMillis - named), gap.switches.waits, gap.switches.preempted,
                  gap.switches.diskFaults, gap.switches.minorFaults);
    return text + (text.empty() ? "" : ", ") + figure;
}

// The turns that started a chunk's fetches (kFetchStartsPerTurn each): how many, and the medians and
// highest of their UI CPU, of the two steps they are made of, and of their minor page faults.
std::string fetchStartTurnsText(const std::deque<LoopGap>& gaps) {
    std::vector<double> cpu;
    std::vector<double> starts;
    std::vector<double> sends;
    std::vector<double> faults;
    const auto stepOf = [](const LoopGap& gap, std::string_view name) {
        const auto found = gap.steps.find(name);
        return found == gap.steps.end() ? 0.0 : found->second;
    };
    for (const LoopGap& gap : gaps) {
        if (gap.steps.find(kFetchStartStep) == gap.steps.end()) {
            continue;
        }
        cpu.push_back(gap.cpuMillis);
        starts.push_back(stepOf(gap, kFetchStartStep));
        sends.push_back(stepOf(gap, "http send"));
        faults.push_back(double(gap.switches.minorFaults));
    }
    if (cpu.empty()) {
        return "none";
    }
    const auto medianAndMax = [](std::vector<double>& values) {
        std::sort(values.begin(), values.end());
        char text[64];
        std::snprintf(text, sizeof text, "%.1f (max %.1f)", values[values.size() / 2], values.back());
        return std::string(text);
    };
    return std::to_string(cpu.size()) + ", UI CPU median " + medianAndMax(cpu) + " ms: chunk fetch start " +
           medianAndMax(starts) + ", http send " + medianAndMax(sends) + "; minor page faults " +
           medianAndMax(faults);
}

// The turns that resumed HTTP callers ("http resume" steps): how many held more than 2 ms and more
// than 4 ms of UI CPU (replies that ended together resume their callers in few turns).
constexpr std::string_view kHttpResumeStep = "http resume";

std::string httpResumeTurnsText(const std::deque<LoopGap>& gaps) {
    int over2 = 0;
    int over4 = 0;
    for (const LoopGap& gap : gaps) {
        if (gap.steps.find(kHttpResumeStep) == gap.steps.end()) {
            continue;
        }
        over2 += gap.cpuMillis > 2.0 ? 1 : 0;
        over4 += gap.cpuMillis > 4.0 ? 1 : 0;
    }
    return std::to_string(over2) + " over 2 ms of UI CPU, " + std::to_string(over4) + " over 4 ms";
}

struct RunFigures {
    double wallMillis = 0;
    // From the start to the last publication (the outcome on screen); the rest is the final save.
    double shownMillis = 0;
    double cpuMillis = 0;
    int publications = 0;
    int closeGaps = 0;
    double smallestGapMillis = 1e9;
    int updatedFunds = 0;
    // The gaps of the event loop kept while the refresh ran (on a busy machine the wall gap also holds
    // the time the thread waited for a core; the CPU figure does not), and all of them summed.
    std::deque<LoopGap> gaps;
    LoopGap total;
    std::map<std::string, std::pair<double, double>, std::less<>> spans;
    // When the handed-off final save had landed (the gaps are measured until then: its UI-thread work
    // is the refresh's too).
    double savedMillis = 0;
    // When the gaps stopped being measured: the save landed and the heap's give-back ended.
    double measuredMillis = 0;
    // The same timer on the idle event loop right afterwards, for as long as the gaps were measured.
    std::deque<LoopGap> idleGaps;
    LoopGap idleTotal;
};

// The app's stores in the bench's temporary folder: the cache database and the key-value file. The
// database is open and migrated before any run, as the app's start leaves it (its first open and
// migration fell in the first run's last turn).
struct RealStores {
    explicit RealStores(Clock& clock, const QString& folder)
        : keyValues(folder + QStringLiteral("/bench-settings.json"), clock)
        , database(clock)
        , cache(keyValues, clock, database) {
        runTask(database.open());
        runTask(database.migrationSettled());
    }

    JsonFileKeyValueStore keyValues;
    AppCacheDatabase database;
    LocalCacheService cache;
};

// Runs the event loop until the heap's give-back asked for at the run's end (after its saves) has
// ended, or none was asked for.
void waitForHeapRelease() {
    QEventLoop loop;
    QTimer check;
    int turns = 0;
    QObject::connect(&check, &QTimer::timeout, &loop, [&loop, &turns] {
        // A few turns first: the give-back is asked for on a turn after the save landed.
        if (++turns > 3 && !isReleasingFreedHeapMemory()) {
            loop.quit();
        }
    });
    check.start(1);
    loop.exec();
}

// One refresh of `count` due funds by a new controller over `market`; saves go to `stores`. With
// `measureIdle`, the same probe then measures the idle event loop for as long again.
RunFigures refreshOnce(Clock& clock, MarketDataPort& market, int count, RealStores& stores,
                       bool measureIdle = false) {
    FakeCollaborators fakes;
    fakes.account.signIn(kUser);
    LocalCacheServiceAdapter localCache(stores.cache);
    LocalStatePersistenceCoordinator coordinator(stores.cache);
    LocalStatePersistenceAdapter persistence(coordinator);
    VarneloController controller(VarneloControllerDependencies{
        .clock = clock,
        .account = fakes.account,
        .localCache = localCache,
        .persistence = persistence,
        .syncQueue = fakes.queue,
        .cloudFacts = fakes.cloud,
        .marketData = market,
        .reminderSettings = fakes.reminderSettings,
        .trends = fakes.trends,
        .releaseIdentity = "1.0.0+1",
        .initialState = PayloadCodec().decode(payloadOf(count)),
    });
    RunFigures figures;
    std::vector<SteadyClock::time_point> published;
    QObject::connect(&controller, &VarneloController::stateChanged, &controller,
                     [&published] { published.push_back(SteadyClock::now()); });
    LoopGapProbe probe;
    const double cpuStart = threadCpuMillis();
    const auto start = SteadyClock::now();
    probe.start();
    runTask(controller.runScheduledRefresh(ScheduledRefreshTrigger::periodic));
    figures.wallMillis = std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
    runTask(persistence.drainFuture());
    runTask(LocalCacheService::payloadHistoryHandOffsIdle());
    figures.savedMillis = std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
    // The heap's give-back after the run (on the pool, the UI thread waiting only for the arena it
    // trims) is the run's too; the idle loop below starts once it has ended.
    waitForHeapRelease();
    probe.stop();
    figures.measuredMillis = std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
    figures.cpuMillis = threadCpuMillis() - cpuStart;
    figures.gaps = std::move(probe.gaps);
    figures.total = std::move(probe.total);
    figures.spans = std::move(probe.spans);
    if (measureIdle) {
        // The machine's own jitter: the same timer, in the same process, for the same time, on an
        // event loop with nothing to do.
        probe.start();
        QEventLoop idleLoop;
        QTimer::singleShot(static_cast<int>(std::lround(figures.measuredMillis)), Qt::PreciseTimer, &idleLoop,
                           &QEventLoop::quit);
        idleLoop.exec();
        probe.stop();
        figures.idleGaps = std::move(probe.gaps);
        figures.idleTotal = std::move(probe.total);
    }
    figures.publications = static_cast<int>(published.size());
    if (!published.empty()) {
        figures.shownMillis = std::chrono::duration<double, std::milli>(published.back() - start).count();
    }
    for (std::size_t i = 1; i < published.size(); ++i) {
        const double gap = std::chrono::duration<double, std::milli>(published[i] - published[i - 1]).count();
        if (gap < 16.0) {
            ++figures.closeGaps;
            // The start text comes right after the window, the first progress state right after the
            // start text, and the final save right after the last progress state.
            if (i > 3 && i + 1 < published.size()) {
                figures.smallestGapMillis = std::min(figures.smallestGapMillis, gap);
            }
        }
    }
    for (const auto& [code, fund] : *controller.state()->fundsByCode) {
        figures.updatedFunds += fund.gsz() ? 1 : 0;
    }
    return figures;
}

// Opens the client's connections with 30 requests at once (an official NAV of other codes), as a
// running app has them open; the 30 s caches of the measured fetches stay empty.
void warmUp(FundApiService& service) {
    std::vector<QCoro::Task<Captured<FundFetchResult>>> running;
    for (int i = 0; i < 30; ++i) {
        running.push_back(
            capture<FundFetchResult>(service.fetchFundRealNavResult(std::to_string(900001 + i), true, {})));
    }
    for (auto& task : running) {
        runTask(std::move(task));
    }
}

// The fund-data fake on a thread of its own; `run` calls a function on that thread and waits for it.
class FakeHostThread {
public:
    explicit FakeHostThread(Clock& clock) {
        thread_.start();
        home_.moveToThread(&thread_);
        onThread([this, &clock](FundDataFake*& fake) {
            fake = new FundDataFake(clock);
            listening_ = fake->listen();
            if (listening_) {
                urls_ = fake->hosts();
            }
        });
    }
    ~FakeHostThread() {
        onThread([](FundDataFake*& fake) {
            delete fake;
            fake = nullptr;
        });
        thread_.quit();
        thread_.wait();
    }
    FakeHostThread(const FakeHostThread&) = delete;
    FakeHostThread& operator=(const FakeHostThread&) = delete;

    bool listening() const { return listening_; }
    const FundDataHosts& urls() const { return urls_; }
    void run(const std::function<void(FundDataFake&)>& work) {
        onThread([&work](FundDataFake*& fake) { work(*fake); });
    }

private:
    void onThread(const std::function<void(FundDataFake*&)>& work) {
        QMetaObject::invokeMethod(
            &home_, [this, &work] { work(fake_); }, Qt::BlockingQueuedConnection);
    }

    QThread thread_;
    QObject home_;
    FundDataFake* fake_ = nullptr;
    bool listening_ = false;
    FundDataHosts urls_;
};

// Names the events the UI thread's event loop delivers, so that Qt's own work in a gap (a request
// started on a later turn, a socket read, a timer) is told apart from what no step names; the app's
// steps inside an event are counted as theirs. What runs after an event until the next one or the
// loop's sleep ("after Qt queued call to QObject") is mostly the event's teardown: a posted call's
// captures are freed there.
class ProbedApplication final : public QCoreApplication {
public:
    ProbedApplication(int& argc, char** argv)
        : QCoreApplication(argc, argv) {
        QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
        QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this,
                         [this] { _endAfterEvent(); });
        QObject::connect(dispatcher, &QAbstractEventDispatcher::awake, this, [this] { _endAfterEvent(); });
    }

    bool notify(QObject* receiver, QEvent* event) override {
        if (QThread::currentThread() != thread()) {
            return QCoreApplication::notify(receiver, event);
        }
        _endAfterEvent();
        ++depth_;
        const char* name = _eventName(receiver, event);
        bool handled = false;
        {
            const ScopedStep step(name);
            handled = QCoreApplication::notify(receiver, event);
        }
        if (--depth_ == 0) {
            afterRecorder_ = stepRecorder();
            if (afterRecorder_ != nullptr) {
                afterName_ = _afterName(name);
                afterRecorder_->stepStarted(afterName_);
            }
        }
        return handled;
    }

private:
    void _endAfterEvent() {
        if (afterRecorder_ != nullptr && afterRecorder_ == stepRecorder()) {
            afterRecorder_->stepEnded(afterName_);
        }
        afterRecorder_ = nullptr;
    }

    static const char* _afterName(const char* name) {
        static std::map<const char*, std::string> names;
        auto [found, added] = names.try_emplace(name);
        if (added) {
            found->second = std::string("after ") + name;
        }
        return found->second.c_str();
    }

    static const char* _eventName(QObject* receiver, QEvent* event) {
        const char* name = "Qt other event";
        switch (event->type()) {
        case QEvent::MetaCall:
            name = _queuedCallName(receiver);
            break;
        case QEvent::Timer:
            name = "Qt timer";
            break;
        case QEvent::SockAct:
            name = "Qt socket";
            break;
        case QEvent::DeferredDelete:
            name = "Qt deferred delete";
            break;
        default:
            name = _otherName(event->type());
            break;
        }
        return name;
    }

    // "Qt queued call to QNetworkAccessManager": the receiver's class (a posted lambda's context
    // object), which tells a pool's completion from Qt's own network calls.
    static const char* _queuedCallName(QObject* receiver) {
        static std::map<const QMetaObject*, std::string> names;
        const QMetaObject* meta = receiver == nullptr ? nullptr : receiver->metaObject();
        auto [found, added] = names.try_emplace(meta);
        if (added) {
            found->second =
                std::string("Qt queued call to ") + (meta == nullptr ? "nothing" : meta->className());
        }
        return found->second.c_str();
    }

    // "Qt event 43": a name that lives as long as the process, as a step's name must.
    static const char* _otherName(QEvent::Type type) {
        static std::map<int, std::string> names;
        auto [found, added] = names.try_emplace(int(type));
        if (added) {
            found->second = "Qt event " + std::to_string(int(type));
        }
        return found->second.c_str();
    }

    int depth_ = 0;
    StepRecorder* afterRecorder_ = nullptr;
    const char* afterName_ = nullptr;
};

} // namespace

int main(int argc, char** argv) {
    ProbedApplication app(argc, argv);
    bool hostileOnly = false;
    bool normalOnly = false;
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--hostile") {
            hostileOnly = true;
        } else if (argument == "--normal") {
            normalOnly = true;
        } else if (const int count = std::atoi(argument.c_str()); count > 0) {
            counts.push_back(count);
        } else {
            std::fprintf(stderr, "usage: bench_refresh [--normal | --hostile] [N ...]\n");
            return 2;
        }
    }
    if (counts.empty()) {
        counts = {30, 100, 300, 1000};
    }
    QTemporaryDir folder;
    qputenv("LOCALAPPDATA", folder.path().toUtf8());
    // Monday 2026-03-02 10:00 in China.
    ShiftedClock clock(Instant(std::chrono::sys_days(std::chrono::year(2026) / 3 / 2)) +
                       std::chrono::hours(2));

    // The fake hosts run on a thread of their own, as a remote server does: their reply work is not
    // the controller's and must not count in its event-loop gaps. Everything that touches the fake
    // runs on that thread.
    FakeHostThread hosts(clock);
    if (!hosts.listening()) {
        std::fprintf(stderr, "the fake did not listen\n");
        return 1;
    }
    const QString valuationPath = QStringLiteral("/api/funds/{code}/valuation");
    hosts.run([&valuationPath](FundDataFake& fake) {
        fake.script(valuationPath,
                    FakeReply::json(Json{{"success", true},
                                         {"data",
                                          {{"gsz", 1.2345},
                                           {"gszzl", 0.56},
                                           {"gztime", "2026-03-02 10:00:00"},
                                           {"dataSource", 2},
                                           {"valuationSource", "sina_ds2"}}}})
                        .after(kLatency),
                    -1);
    });
    RealStores stores(clock, folder.path());
    std::printf("valuation latency %lld ms per request; chunk size 30\n",
                static_cast<long long>(kLatency.count()));
    std::printf("%6s %10s %12s %8s %10s %9s %8s %8s %9s\n", "N", "wall ms", "wall/ideal", "peak", "pubs",
                "pubs/s", "gaps<16", "updated", "loop gap");
    std::printf("(gaps<16: publications closer than 16 ms; the window, start text, first progress state and "
                "final save\n"
                " may follow closely, so 3 are expected)\n");
    double worstRatio = 0;
    for (const int count : hostileOnly ? std::vector<int>{} : counts) {
        // A new service per run: no 30 s cache carries over from the run before.
        FundApiService service(clock, nullptr, hosts.urls());
        warmUp(service);
        FundApiServiceAdapter adapter(&service);
        CountingMarketData market(adapter);
        hosts.run([](FundDataFake& fake) { fake.clearRequests(); });
        const RunFigures figures = refreshOnce(clock, market, count, stores);
        if (count == 30) {
            // What one fund's refresh asks of the hosts.
            std::map<std::string, int> byKind;
            std::vector<FakeHttpRequest> requests;
            hosts.run([&requests](FundDataFake& fake) { requests = fake.requests(); });
            for (const FakeHttpRequest& request : requests) {
                QString path = request.path;
                path.replace(QRegularExpression(QStringLiteral("[0-9]{6}")), QStringLiteral("{code}"));
                byKind[path.toStdString()]++;
            }
            for (const auto& [path, requests] : byKind) {
                std::printf("  %s: %d requests\n", path.c_str(), requests);
            }
        }
        const double ideal = std::ceil(count / 30.0) * double(kLatency.count());
        const double ratio = figures.wallMillis / ideal;
        worstRatio = std::max(worstRatio, ratio);
        const LoopGap& longest = longestGap(figures.gaps);
        std::printf("%6d %10.1f %12.2f %8d %10d %9.1f %8d %8d %9.1f %s", count, figures.wallMillis, ratio,
                    market.peak, figures.publications, figures.publications / (figures.wallMillis / 1000.0),
                    figures.closeGaps, figures.updatedFunds, longest.wallMillis,
                    ratio <= kIdealGoal ? "met" : "not met");
        if (figures.smallestGapMillis < 1e9) {
            std::printf("  (a progress gap of %.1f ms)", figures.smallestGapMillis);
        }
        std::printf("\n       outcome shown at %.1f ms (%.2fx of the ideal); its save landed at %.1f ms\n",
                    figures.shownMillis, figures.shownMillis / ideal, figures.savedMillis);
        std::printf("       longest loop gap at %.0f ms: UI CPU %.1f ms (%s)\n", longest.endMillis,
                    longest.cpuMillis, stepsText(longest).c_str());
        // Where the time beyond the latencies goes: when each step first and last started.
        std::printf("       timeline (ms):");
        std::vector<std::pair<double, std::string>> starts;
        for (const auto& [name, span] : figures.spans) {
            starts.emplace_back(span.first, name);
        }
        std::sort(starts.begin(), starts.end());
        for (const auto& [at, name] : starts) {
            const auto& span = figures.spans.at(name);
            std::printf(" %s %.0f", name.c_str(), at);
            if (span.second - span.first >= 1) {
                std::printf("-%.0f", span.second);
            }
            std::printf(";");
        }
        std::printf(" end %.0f; save landed %.0f\n", figures.wallMillis, figures.savedMillis);
        // Where the UI thread's time went over the whole run: each step's CPU, summed over its gaps.
        const LoopGap& total = figures.total;
        std::printf("       UI CPU %.1f ms in all: %s\n", total.cpuMillis, stepsText(total).c_str());
    }

    // Hostile replies: of every ten valuation requests one gets no answer and one a reset connection.
    bool gapsMet = true;
    if (!normalOnly) {
        std::printf(
            "\nwith 10%% of the valuation replies stalled and 10%% reset: every event-loop gap over 16 ms, "
            "its UI-thread CPU and the steps that ran in it (CPU ms each)\n");
    }
    for (const int count : normalOnly ? std::vector<int>{} : counts) {
        FundApiService service(clock, nullptr, hosts.urls());
        warmUp(service);
        FundApiServiceAdapter adapter(&service);
        const FakeReply answered = FakeReply::json(Json{{"success", true},
                                                        {"data",
                                                         {{"gsz", 1.2345},
                                                          {"gszzl", 0.56},
                                                          {"gztime", "2026-03-02 10:00:00"},
                                                          {"dataSource", 2},
                                                          {"valuationSource", "sina_ds2"}}}})
                                       .after(kLatency);
        hosts.run([&valuationPath, &answered, count](FundDataFake& fake) {
            fake.clearScripts();
            for (int block = 0; block < count / 10 + 1; ++block) {
                fake.script(valuationPath, FakeReply::failure(FakeFault::noReply));
                fake.script(valuationPath, FakeReply::failure(FakeFault::reset));
                fake.script(valuationPath, answered, 8);
            }
            fake.script(valuationPath, answered, -1);
        });
        const RunFigures figures = refreshOnce(clock, adapter, count, stores, true);
        const LoopGap& idleGap = longestGap(figures.idleGaps);
        const double idleLongest = idleGap.wallMillis;

        const LoopGap& longest = longestGap(figures.gaps);
        int over16 = 0;
        int busyOver16 = 0;
        std::printf("N = %d: wall %.1f ms, save landed at %.1f ms, heap given back by %.1f ms\n", count,
                    figures.wallMillis, figures.savedMillis, figures.measuredMillis);
        for (const LoopGap& gap : figures.gaps) {
            if (gap.wallMillis <= 16.0) {
                continue;
            }
            ++over16;
            busyOver16 += gap.cpuMillis > kGapCpuGoalMillis ? 1 : 0;
            std::printf("  gap %6.1f ms at %6.0f ms, UI CPU %5.1f ms: %s\n", gap.wallMillis, gap.endMillis,
                        gap.cpuMillis, stepsText(gap).c_str());
        }
        // From just before the run's end (the outcome shown, its save handed off) until the save landed: each
        // gap there with a millisecond or more of UI CPU, over 16 ms or not (the busy end showed in some runs
        // only).
        for (const LoopGap& gap : figures.gaps) {
            if (gap.endMillis >= figures.wallMillis - 20 && gap.cpuMillis >= 1.0) {
                std::printf("  after the end: gap %.1f ms at %.0f ms, UI CPU %.1f ms: %s\n", gap.wallMillis,
                            gap.endMillis, gap.cpuMillis, stepsText(gap).c_str());
            }
        }
        std::printf("  longest gap %.1f ms at %.0f ms, UI CPU %.1f ms: %s\n", longest.wallMillis,
                    longest.endMillis, longest.cpuMillis, stepsText(longest).c_str());
        std::printf(
            "  idle loop's longest gap %.1f ms at %.0f ms, UI CPU %.1f ms; gaps over 2 ms: refresh %s,"
            " idle %s\n",
            idleLongest, idleGap.endMillis, idleGap.cpuMillis, gapsOver(figures.gaps, kKeptGapMillis).c_str(),
            gapsOver(figures.idleGaps, kKeptGapMillis).c_str());
        std::printf("  UI thread's minor page faults (fresh memory): refresh %ld, idle loop %ld\n",
                    figures.total.switches.minorFaults, figures.idleTotal.switches.minorFaults);
        std::printf("  turns that started fetches: %s\n", fetchStartTurnsText(figures.gaps).c_str());
        std::printf("  turns that resumed HTTP callers: %s\n", httpResumeTurnsText(figures.gaps).c_str());
        const double jitterRatio = idleLongest > 0 ? longest.wallMillis / idleLongest : 0;
        const bool met = busyOver16 == 0 && jitterRatio <= kJitterGoal;
        gapsMet = gapsMet && met;
        std::printf(
            "  N = %d: longest gap %.1f ms, idle loop's %.1f ms (%.2fx, goal at most %.1fx); %d gaps over "
            "16 ms, %d of them with more than %.0f ms of UI CPU (goal 0): %s\n",
            count, longest.wallMillis, idleLongest, jitterRatio, kJitterGoal, over16, busyOver16,
            kGapCpuGoalMillis, met ? "met" : "not met");
    }

    if (hostileOnly || normalOnly) {
        if (!normalOnly) {
            std::printf(
                "refresh event loop with hostile replies (goal: no gap over 16 ms with more than %.0f ms "
                "of UI CPU, longest gap at most %.1fx the idle loop's): %s\n",
                kGapCpuGoalMillis, kJitterGoal, gapsMet ? "met" : "not met");
        } else {
            std::printf("refresh: wall at most %.2fx of the ideal (goal at most %.2fx): %s\n", worstRatio,
                        kIdealGoal, worstRatio <= kIdealGoal ? "met" : "not met");
        }
        return 0;
    }
    // The controller's own work per outcome: answers in process, at once.
    FakeMarketData instant;
    instant.estimateTime = "2026-03-02 10:00:00";
    constexpr int kUiFunds = 500;
    std::vector<double> perOutcome;
    for (int round = 0; round < 5; ++round) {
        const RunFigures figures = refreshOnce(clock, instant, kUiFunds, stores);
        perOutcome.push_back(figures.cpuMillis / kUiFunds);
    }
    std::sort(perOutcome.begin(), perOutcome.end());
    std::printf("UI-thread time per fetch outcome at N = %d: %.3f ms (median of %zu; goal < 2 ms)\n",
                kUiFunds, perOutcome[perOutcome.size() / 2], perOutcome.size());
    std::printf("refresh: wall at most %.2fx of the ideal (goal at most %.2fx): %s\n", worstRatio, kIdealGoal,
                worstRatio <= kIdealGoal ? "met" : "not met");
    std::printf(
        "refresh event loop with hostile replies (goal: no gap over 16 ms with more than %.0f ms of UI CPU, "
        "longest gap at most %.1fx the idle loop's): %s\n",
        kGapCpuGoalMillis, kJitterGoal, gapsMet ? "met" : "not met");
    return 0;
}
