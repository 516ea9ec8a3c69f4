// The stored payload's parse as the app's start runs it: the 500-fund payload (10,000 trades) parsed
// by parseJson on a thread of its own, whose heap starts empty as a pool thread's does at the start.
// Each parse runs in a process of its own (a second parse in the same process reuses the grown heap);
// `--dom` parses with nlohmann's own DOM parser instead, for comparison.
// Run: taskset -c A,B build/dev/bench/bench_payload_parse [--dom] [rounds]

#include "../common/heavy_business_payload.h"
#include "core/json/json_text.h"

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <thread>
#include <vector>

namespace {

double _millis(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

} // namespace

int main(int argc, char** argv) {
    // The heap's thresholds as the app's main sets them (configureProcessAllocator).
    mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 32 * 1024 * 1024);
    bool dom = false;
    int rounds = 7;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--dom") {
            dom = true;
        } else {
            rounds = std::max(1, std::atoi(argv[i]));
        }
    }
    const std::string text = varnelo::bench::heavyPayloadText(500);
    std::vector<double> walls;
    std::vector<double> cpus;
    for (int round = 0; round < rounds; ++round) {
        int channel[2];
        if (pipe(channel) != 0) {
            return 1;
        }
        const pid_t child = fork();
        if (child == 0) {
            double times[2] = {0, 0};
            std::thread([&] {
                const double wall = _millis(CLOCK_MONOTONIC);
                const double cpu = _millis(CLOCK_THREAD_CPUTIME_ID);
                const bool parsed =
                    dom ? !varnelo::Json::parse(text.begin(), text.end(), nullptr, false).is_discarded()
                        : varnelo::parseJson(text).has_value();
                times[0] = _millis(CLOCK_MONOTONIC) - wall;
                times[1] = _millis(CLOCK_THREAD_CPUTIME_ID) - cpu;
                if (!parsed) {
                    std::_Exit(2);
                }
            }).join();
            const bool written = write(channel[1], times, sizeof times) == sizeof times;
            std::_Exit(written ? 0 : 1);
        }
        double times[2] = {0, 0};
        const bool read_ = read(channel[0], times, sizeof times) == sizeof times;
        close(channel[0]);
        close(channel[1]);
        int status = 0;
        waitpid(child, &status, 0);
        if (!read_ || status != 0) {
            std::fprintf(stderr, "the parse failed\n");
            return 1;
        }
        walls.push_back(times[0]);
        cpus.push_back(times[1]);
        std::printf("round %d: %.1f ms wall, %.1f ms thread CPU\n", round + 1, times[0], times[1]);
    }
    std::printf("%s parse of %zu bytes: median %.1f ms wall, %.1f ms thread CPU\n",
                dom ? "nlohmann DOM" : "parseJson", text.size(), varnelo::bench::median(walls),
                varnelo::bench::median(cpus));
    return 0;
}
