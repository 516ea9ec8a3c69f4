// The per-fund data script reader on its worst shape, a reply of "var name = 1 " repeated (every
// assignment left open), at 2,500 and 20,000 assignments; then a real-shaped script of some 3 MiB.
// A linear reader takes about 8 times as long for 8 times the text. Median of five runs each.
// Run: build/dev/bench/bench_script_reader

#include "core/json/json.h"
#include "data/services/market/pingzhong_script.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using SteadyClock = std::chrono::steady_clock;

double medianMillis(const std::string& text) {
    std::vector<double> runs;
    for (int round = 0; round < 5; ++round) {
        const auto start = SteadyClock::now();
        const varnelo::Json variables = varnelo::parsePingzhongScript(text);
        runs.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count());
        if (variables.size() > 28) {
            std::printf("unexpected\n");
        }
    }
    std::sort(runs.begin(), runs.end());
    return runs[runs.size() / 2];
}

std::string openAssignments(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += "var name = 1 ";
    }
    return text;
}

} // namespace

int main() {
    const double small = medianMillis(openAssignments(2500));
    const double large = medianMillis(openAssignments(20000));
    std::printf("open assignments: 2,500 in %.3f ms, 20,000 in %.3f ms, ratio %.1f (linear: about 8)\n",
                small, large, large / small);
    std::string script = "var fS_name = \"x\";var Data_netWorthTrend = [";
    for (int i = 0; i < 50000; ++i) {
        script += (i > 0 ? "," : "");
        script += R"({"x":)" + std::to_string(946684800000LL + i * 86400000LL) +
                  R"(,"y":1.2345,"equityReturn":0.12,"unitMoney":""})";
    }
    script += "];";
    std::printf("real-shaped script of %.1f MiB: %.1f ms (read on a worker thread)\n",
                double(script.size()) / (1024.0 * 1024.0), medianMillis(script));
    return 0;
}
