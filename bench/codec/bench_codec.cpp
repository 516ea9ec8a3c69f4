// Times PayloadCodec decode + encode of a heavy business payload against a plain nlohmann parse +
// dump of the same JSON text. Run: build/dev/bench/bench_codec [rounds]
#include "../common/heavy_business_payload.h"
#include "data/models/varnelo_data_state.h"
#include "data/services/portfolio/payload_codec.h"

#include <cstdio>
#include <cstdlib>

using namespace varnelo;
using namespace varnelo::bench;

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const std::string text = heavyPayloadText();
    const Json payload = Json::parse(text);
    const PayloadCodec codec;

    std::vector<double> plainTimes;
    std::vector<double> codecTimes;
    std::size_t sink = 0;
    for (int round = 0; round < rounds; ++round) {
        auto start = SteadyClock::now();
        const Json parsed = Json::parse(text);
        sink += parsed.dump().size();
        plainTimes.push_back(millisecondsSince(start));

        start = SteadyClock::now();
        const auto state = codec.decode(payload);
        const Json encoded = codec.encode(*state);
        codecTimes.push_back(millisecondsSince(start));
        sink += encoded.size();
    }

    const double plain = median(plainTimes);
    const double codecTime = median(codecTimes);
    std::printf("payload: %d funds, %d holdings, %d trades, %d plans, %.1f MB of JSON text\n", kFunds,
                kFunds * 2, kFunds * kTradesPerFund, kPlans, static_cast<double>(text.size()) / 1e6);
    std::printf("nlohmann parse + dump: %.1f ms (median of %d)\n", plain, rounds);
    std::printf("codec decode + encode: %.1f ms (median of %d)\n", codecTime, rounds);
    std::printf("ratio: %.2fx (goal: within 3x)\n", codecTime / plain);
    return sink == 0 ? 1 : 0;
}
