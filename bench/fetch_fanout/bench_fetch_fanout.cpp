// Starts 30 and then 200 estimate fetches at once, each for another fund, against the loopback fake
// of the fund-data hosts answering every request after 100 ms, and prints the wall time of each
// batch in latencies next to its goal: 30 within 1.5 latencies, 200 within 1.5 x ceil(200 / 30).
// Each round runs a batch on a new client ("cold": network threads and connections made within the
// batch) and once more on the same client ("warm": connections kept alive); the median of the rounds
// is the figure to quote. For comparison the same batches run with Qt's own limit of six
// connections per host.

#include "core/async/clock.h"
#include "core/async/run_task.h"
#include "core/json/json.h"
#include "data/services/market/fund_api_service.h"
#include "data/services/market/fund_api_service_platform.h"
#include "fakes/fund_data_fake.h"

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

using namespace varnelo;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr auto kLatency = std::chrono::milliseconds(100);
constexpr int kConnectionsPerHost = 30;

QCoro::Task<int> fetchAll(IoFundApiServicePlatform& platform, int count) {
    std::vector<QCoro::Task<Json>> running;
    running.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        running.push_back(
            platform.fetchFundValuationData(std::to_string(100001 + i), "2026-02-27", {2, 3}, {}));
    }
    int valid = 0;
    for (auto& task : running) {
        const Json payload = co_await std::move(task);
        valid += payload.contains("gsz") ? 1 : 0;
    }
    co_return valid;
}

// One batch on `platform`: wall time in latencies.
double batch(IoFundApiServicePlatform& platform, int count) {
    const auto start = SteadyClock::now();
    const int valid = runTask(fetchAll(platform, count));
    const double latencies =
        std::chrono::duration<double>(SteadyClock::now() - start) / std::chrono::duration<double>(kLatency);
    if (valid != count) {
        std::printf("  only %d of %d fetches gave an estimate\n", valid, count);
    }
    return latencies;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void report(const char* label, int connections, int count, const std::vector<double>& rounds) {
    const double goal = 1.5 * std::ceil(count / 30.0);
    const double middle = median(rounds);
    std::printf(
        "%-4s %2d conn/host %3d fetches: median %5.2f latencies (%6.1f ms), goal <= %5.2f %-6s rounds:",
        label, connections, count, middle, middle * double(kLatency.count()), goal,
        middle <= goal ? "met" : "MISSED");
    for (const double latencies : rounds) {
        std::printf(" %.2f", latencies);
    }
    std::printf("\n");
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    testing::FundDataFake fake(Clock::system());
    if (!fake.listen()) {
        std::fprintf(stderr, "the fake did not listen\n");
        return 1;
    }
    // Every fund has a current estimate at the web API, one request per fetch.
    fake.script(QStringLiteral("/api/funds/{code}/valuation"),
                testing::FakeReply::json(Json{{"success", true},
                                              {"data",
                                               {{"gsz", 1.2345},
                                                {"gszzl", 0.56},
                                                {"gztime", "2026-02-27 15:00:00"},
                                                {"dataSource", 2},
                                                {"valuationSource", "sina_ds2"}}}})
                    .after(kLatency),
                -1);
    std::printf("latency %lld ms per request\n", static_cast<long long>(kLatency.count()));
    for (const int connections : {kConnectionsPerHost, 6}) {
        const int rounds = connections == kConnectionsPerHost ? 5 : 2;
        for (const int count : {30, 200}) {
            std::vector<double> cold;
            std::vector<double> warm;
            for (int round = 0; round < rounds; ++round) {
                HttpClientOptions options = FundApiService::clientOptions();
                options.maxConnectionsPerHost = connections;
                HttpClient client(Clock::system(), options);
                const auto platform = createPlatformFundApiService(client, fake.hosts());
                cold.push_back(batch(*platform, count));
                warm.push_back(batch(*platform, count));
            }
            report("cold", connections, count, cold);
            report("warm", connections, count, warm);
        }
    }
    return 0;
}
