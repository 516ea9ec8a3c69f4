// The fuzzy code-list search as the user types: 20 typical queries (codes, pinyin initials, Chinese
// name fragments) ranked over the real captured 25,503-entry fund code list, each run many times on
// this thread. Prints the one-off cost of reading the list and working out its index (done once a
// day, on a worker thread), then per query the median and worst run in wall time and in this
// thread's CPU time, and over all runs the median and worst wall time against the goals (median
// < 2 ms, worst < 8 ms). On a busy machine the wall time includes time other processes took the core.
//
//   bench_search [runs per query, default 50]

#include "data/services/market/fund_search.h"

#include <QCoreApplication>
#include <QFile>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace varnelo;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr double kMedianGoalMs = 2.0;
constexpr double kWorstGoalMs = 8.0;

const char* const kQueries[] = {
    "161725", "000001",       "110011",     "519674",         "ZSBJ",      "HXCZ",         "YFDLC",
    "白酒",   "招商中证白酒", "易方达蓝筹", "沪深300ETF联接", "中证500",   "华夏成长",     "纳斯达克100",
    "半导体", "新能源车",     "医疗健康",   "科创50",         "纯债债券A", "黄金ETF联接C",
};

double millisSince(SteadyClock::time_point start) {
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

double threadCpuMillis() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double percentile(std::vector<double> values, double share) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(share * static_cast<double>(values.size() - 1))];
}

double worstOf(const std::vector<double>& values) {
    return *std::max_element(values.begin(), values.end());
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    QFile file(
        QStringLiteral(VARNELO_REAL_FIXTURES_DIR "/eastmoney-fundcode_search-2025-11-17-array-only.js"));
    if (!file.open(QIODevice::ReadOnly)) {
        std::printf("missing the captured code list\n");
        return 1;
    }
    // The capture lost its "var r = "; the service reads the reply with it.
    const std::string script = "var r = " + file.readAll().toStdString();

    const auto parseStart = SteadyClock::now();
    std::vector<FundCodeListEntry> entries = parseFundCodeSearchList(script);
    const double parseMs = millisSince(parseStart);
    const auto indexStart = SteadyClock::now();
    const FundCodeSearchList list(std::move(entries));
    const double indexMs = millisSince(indexStart);
    std::printf("code list: %zu entries, read in %.1f ms and indexed in %.1f ms (once a day, on a worker)\n",
                list.entries().size(), parseMs, indexMs);

    std::vector<double> all;
    std::vector<double> allCpu;
    std::printf("%10s %10s %10s %10s %6s   %s\n", "median", "worst", "cpu median", "cpu worst", "found",
                "query -> best");
    for (const char* query : kQueries) {
        std::vector<double> times;
        std::vector<double> cpuTimes;
        std::vector<FundCodeListEntry> found;
        for (int run = 0; run < runs; ++run) {
            const double cpuStart = threadCpuMillis();
            const auto start = SteadyClock::now();
            found = list.rank(query);
            times.push_back(millisSince(start));
            cpuTimes.push_back(threadCpuMillis() - cpuStart);
        }
        all.insert(all.end(), times.begin(), times.end());
        allCpu.insert(allCpu.end(), cpuTimes.begin(), cpuTimes.end());
        // The query goes last: printf pads bytes, not the width of Chinese characters.
        std::printf("%7.3f ms %7.3f ms %7.3f ms %7.3f ms %6zu   %s -> %s\n", percentile(times, 0.5),
                    worstOf(times), percentile(cpuTimes, 0.5), worstOf(cpuTimes), found.size(), query,
                    found.empty() ? "-" : (found.front().code + " " + found.front().name).c_str());
    }
    const double median = percentile(all, 0.5);
    const double worst = worstOf(all);
    std::printf(
        "all %zu runs, wall time: median %.3f ms (goal < %.0f ms, %s), worst %.3f ms (goal < %.0f ms, %s)\n",
        all.size(), median, kMedianGoalMs, median < kMedianGoalMs ? "met" : "MISSED", worst, kWorstGoalMs,
        worst < kWorstGoalMs ? "met" : "MISSED");
    std::printf("all %zu runs, CPU time:  median %.3f ms, worst %.3f ms\n", allCpu.size(),
                percentile(allCpu, 0.5), worstOf(allCpu));
    return 0;
}
