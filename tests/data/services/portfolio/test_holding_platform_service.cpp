/*
 * Checks how holdings are keyed by platform and fund code, and which records count as live.
 * Platform names are normalised first, keys are built from and split into the normalised parts,
 * and migration and selection rest on both. The tests move from single names and keys to whole
 * maps, built from JSON by a helper that leaves the keys as written. Key lists are compared in map
 * order, so a change of order fails a test just as a missing key does.
 */
#include "data/services/portfolio/holding_platform_service.h"

#include "core/json/json_text.h"
#include "support/json_literal.h"

#include <gtest/gtest.h>

using namespace varnelo;
using varnelo::testing::json;

namespace {

// Keys go in exactly as the JSON has them, bare or with a platform alias, so the tests can hand
// unmigrated maps to the code under test.
HoldingMap holdingsOf(const char* text) {
    HoldingMap holdings;
    const Json map = json(text);
    for (auto it = map.begin(); it != map.end(); ++it) {
        holdings.insertOrAssign(it.key(), HoldingEntry::fromJson(it.value()));
    }
    return holdings;
}

// Returns the keys in the map's own iteration order, unsorted, so that comparisons also cover
// order.
std::vector<std::string> keysOfHoldingPlatform(const HoldingMap& holdings) {
    std::vector<std::string> keys;
    for (const auto& entry : holdings) {
        keys.push_back(entry.first);
    }
    return keys;
}

using Keys = std::vector<std::string>;

} // namespace

TEST(HoldingPlatform, NormalisesPlatformsAndLabels) {
    struct Case {
        const char* input;
        const char* platform;
        const char* label;
    };
    // Case and surrounding blanks do not matter, aliases map to one canonical name, and an empty
    // name falls back to tiantian.
    const Case cases[] = {
        {" ZhiFuBao ", "alipay", "支付宝"},   {"Alipay", "alipay", "支付宝"},
        {"", "tiantian", "天天基金"},         {"ttfund", "tiantian", "天天基金"},
        {"TIANTIAN", "tiantian", "天天基金"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(normalizeHoldingPlatform(c.input), c.platform);
        EXPECT_EQ(holdingPlatformLabel(c.input), c.label);
    }
}

TEST(HoldingPlatform, BuildsAndTakesApartHoldingKeys) {
    EXPECT_EQ(holdingKeyFor(" 000001 ", "ALIPAY"), "holding:alipay:000001");
    struct Case {
        const char* key;
        bool isHoldingKey;
        const char* platform;
        const char* code;
    };
    // A holding key needs the lower-case "holding:" prefix and a second colon. Everything after
    // that second colon is the code, so "holding:alipay:a:b" gives "a:b", and an empty code is
    // accepted. An unknown platform such as foo reads as tiantian. Any other text is taken as a
    // bare code: it is trimmed and belongs to tiantian.
    const Case cases[] = {
        {"holding:tiantian:000001", true, "tiantian", "000001"},
        {"holding:zhifubao: 000001 ", true, "alipay", "000001"},
        {"holding:foo:000001", true, "tiantian", "000001"},
        {"holding:alipay:a:b", true, "alipay", "a:b"},
        {"holding:tiantian:", true, "tiantian", ""},
        {"holding:000001", false, "tiantian", "holding:000001"},
        {" 000001 ", false, "tiantian", "000001"},
        {"Holding:alipay:1", false, "tiantian", "Holding:alipay:1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(isPlatformHoldingKey(c.key), c.isHoldingKey);
        EXPECT_EQ(holdingPlatformFromKey(c.key), c.platform);
        EXPECT_EQ(holdingCodeFromKey(c.key), c.code);
    }
}

TEST(HoldingPlatform, LiveHoldingTest) {
    struct Case {
        const char* map;
        bool counts;
    };
    // Zero is a valid share and cost, and a record with neither field counts as well. A negative
    // share or a number that is not finite rules the record out.
    const Case cases[] = {
        {R"({"share":0,"costAmount":0})", true},
        {R"({"share":-1,"costAmount":0})", false},
        {R"({"share":"NaN","costAmount":1})", false},
        {R"({"share":1,"costAmount":"Infinity"})", false},
        {R"({})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.map);
        const auto entry = HoldingEntry::fromJson(json(c.map));
        EXPECT_EQ(isPlatformHoldingRecord(&entry), c.counts);
    }
    EXPECT_FALSE(isPlatformHoldingRecord(nullptr));
}

TEST(HoldingPlatform, MigratesRecordsAndRawMapsToCanonicalKeys) {
    const char* text =
        R"({"A":{"share":100,"costAmount":120},"holding:zhifubao:B":{"share":10,"costAmount":11},)"
        R"("C":{"share":-1,"costAmount":0},"D":5})";
    // The typed migration drops C, because a share of -1 is not a live holding.
    EXPECT_EQ(keysOfHoldingPlatform(migrateHoldingsToPlatformKeys(
                  holdingsOf(R"({"A":{"share":100,"costAmount":120},)"
                             R"("holding:zhifubao:B":{"share":10,"costAmount":11},)"
                             R"("C":{"share":-1,"costAmount":0}})"))),
              (Keys{"holding:tiantian:A", "holding:alipay:B"}));

    // The raw migration does not judge the numbers, so C stays with its share of -1. Only D goes,
    // since its value is not a map.
    const Json raw = migrateRawHoldingsToPlatformKeys(json(text));
    EXPECT_EQ(dumpJson(raw), R"({"holding:tiantian:A":{"share":100,"costAmount":120},)"
                             R"("holding:alipay:B":{"share":10,"costAmount":11},)"
                             R"("holding:tiantian:C":{"share":-1,"costAmount":0}})");
}

TEST(HoldingPlatform, TwoKeysOfOneHoldingKeepTheLaterRecord) {
    // A bare code means tiantian, so both keys migrate to holding:tiantian:000001 and the second
    // record, with share 2, overwrites the first.
    const auto migrated = migrateHoldingsToPlatformKeys(holdingsOf(
        R"({"000001":{"share":1,"costAmount":1},"holding:tiantian:000001":{"share":2,"costAmount":2}})"));
    ASSERT_EQ(migrated.size(), 1u);
    EXPECT_EQ(migrated.find("holding:tiantian:000001")->share(), 2);
}

TEST(HoldingPlatform, SelectsThePlatformsLiveHoldings) {
    const auto holdings = holdingsOf(R"({"000001":{"share":1,"costAmount":1},"holding:alipay:2":{"share":1,)"
                                     R"("costAmount":1},"holding:tiantian:3":{"share":-1,"costAmount":1}})");
    // Selection matches on the normalised platform but returns the keys as they were stored: the
    // bare "000001" is not rewritten. Key 3 is missing because its share is negative.
    EXPECT_EQ(keysOfHoldingPlatform(platformHoldings(holdings, "tiantian")), (Keys{"000001"}));
    EXPECT_EQ(keysOfHoldingPlatform(platformHoldings(holdings, "zhifubao")), (Keys{"holding:alipay:2"}));
    // The code is trimmed before the lookup, and a holding on any platform is enough.
    EXPECT_TRUE(hasAnyPlatformHolding(holdings, " 2 "));
    EXPECT_TRUE(hasAnyPlatformHolding(holdings, "000001"));
    // A record for 3 exists but is not live, so it does not count. A blank code matches nothing.
    EXPECT_FALSE(hasAnyPlatformHolding(holdings, "3"));
    EXPECT_FALSE(hasAnyPlatformHolding(holdings, " "));
}
