// Times the check that follows every upload of the heavy business payload: sanitise, dump, parse,
// normalise (with module validation) and compare, against a plain nlohmann parse + dump of the same
// JSON text. Run: build/dev/bench/bench_canonical [rounds]
#include "../common/heavy_business_payload.h"
#include "data/services/sync/business_facts_comparison.h"
#include "data/services/sync/business_facts_document.h"
#include "data/services/sync/cloud_document_normalization.h"

#include <array>
#include <cstdio>
#include <cstdlib>

using namespace varnelo;
using namespace varnelo::bench;

int main(int argc, char** argv) {
    // Text that is not a number makes atoi return 0, so "abc", "0" and "-3" all run one round. At
    // least one round is needed because median reads an element of the list without checking for
    // an empty one.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const std::string text = heavyPayloadText();
    const Json payload = Json::parse(text);

    constexpr std::array<const char*, 6> kStages = {"sanitise",  "dump",     "parse",
                                                    "normalise", "validate", "compare"};
    // One list of samples for each stage, in the order of kStages. The labels and the lists are
    // matched by index alone.
    std::array<std::vector<double>, kStages.size()> stageTimes;
    std::vector<double> plainTimes;
    std::vector<double> checkTimes;
    std::size_t sink = 0;
    for (int round = 0; round < rounds; ++round) {
        plainTimes.push_back(plainParseAndDumpMilliseconds(text, sink));

        const auto checkStart = SteadyClock::now();
        auto start = checkStart;
        std::size_t stage = 0;
        // Books the time since the last lap under the next stage, then restarts the clock, so
        // storing the sample is not charged to the stage that follows. It must run exactly six
        // times a round, in the order of kStages: a seventh call would index past stageTimes, and
        // a missing one would shift the later labels.
        const auto lap = [&] {
            stageTimes[stage++].push_back(millisecondsSince(start));
            start = SteadyClock::now();
        };
        const Json sent = sanitizeUserConfigPayloadForRemote(payload, false);
        lap();
        const std::string wire = dumpJson(sent);
        lap();
        const auto reply = parseJson(wire);
        lap();
        if (!reply) {
            std::fprintf(stderr, "the dumped document does not parse\n");
            return 1;
        }
        const Json normalized = normalizeUserConfigPayloadFromCloud(*reply);
        lap();
        const OrderedStringSet invalid = invalidUserConfigModulesFromCloud(*reply, normalized);
        const OrderedStringSet missing = missingCloudBusinessModules(*reply);
        lap();
        // The second comparison runs when the first finds nothing, so the "compare" time covers
        // both on each round that passes.
        auto mismatch = platformHoldingFactsMismatch(sent, normalized, invalid);
        if (!mismatch) {
            mismatch = businessPayloadFactsMismatch(sent, normalized, invalid);
        }
        lap();
        checkTimes.push_back(millisecondsSince(checkStart));
        // The first disagreement ends the run with code 1, so the medians printed below come from
        // rounds that agreed in full.
        if (mismatch || !invalid.empty()) {
            std::fprintf(stderr, "round trip disagrees: %s\n",
                         mismatch ? mismatch->c_str() : "invalid modules");
            return 1;
        }
        // Feeds the results into the exit code, which keeps the measured work observable.
        sink += wire.size() + missing.size();
    }

    const double plain = median(plainTimes);
    const double check = median(checkTimes);
    printPayloadSummary(text);
    std::printf("nlohmann parse + dump: %.1f ms (median of %d)\n", plain, rounds);
    std::printf("upload check: %.1f ms (median of %d):", check, rounds);
    for (std::size_t i = 0; i < kStages.size(); ++i) {
        std::printf(" %s %.1f", kStages[i], median(stageTimes[i]));
    }
    std::printf("\nratio: %.2fx (goal: within 3x)\n", check / plain);
    return sink == 0 ? 1 : 0;
}
