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
    // The floor of one round keeps both lists filled, which median needs. An argument that is not
    // a number also gives one round.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const std::string text = heavyPayloadText();
    const Json payload = Json::parse(text);
    const PayloadCodec codec;

    std::vector<double> plainTimes;
    std::vector<double> codecTimes;
    std::size_t sink = 0;
    for (int round = 0; round < rounds; ++round) {
        plainTimes.push_back(plainParseAndDumpMilliseconds(text, sink));

        const auto start = SteadyClock::now();
        // Decoding starts from the JSON parsed before the loop, so the codec time includes no text
        // parsing, while the plain time includes both parsing and dumping.
        const auto state = codec.decode(payload);
        const Json encoded = codec.encode(*state);
        codecTimes.push_back(millisecondsSince(start));
        // Adds the number of top-level members, not bytes. It ties the encoded result to the exit
        // code, so the work stays observable.
        sink += encoded.size();
    }

    const double plain = median(plainTimes);
    const double codecTime = median(codecTimes);
    printPayloadSummary(text);
    std::printf("nlohmann parse + dump: %.1f ms (median of %d)\n", plain, rounds);
    std::printf("codec decode + encode: %.1f ms (median of %d)\n", codecTime, rounds);
    std::printf("ratio: %.2fx (goal: within 3x)\n", codecTime / plain);
    return sink == 0 ? 1 : 0;
}
