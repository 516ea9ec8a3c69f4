/*
 * Checks how recognised text is read as an amount and how a fund, an amount and a gain become a
 * holding. Shares are the amount divided by the NAV, and the cost is the amount less the gain.
 * Without a NAV or estimate the holding is still created, but marked as waiting for one.
 */
#include "app/services/ocr_holding_parser.h"

#include "core/json/json_text.h"
#include "support/json_literal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

using namespace varnelo;
using varnelo::testing::json;

namespace {

const OcrHoldingParser parser;

TEST(OcrHoldingParserTest, ReadsTheFirstAmountOfARecognisedText) {
    struct Case {
        Json value;
        std::optional<double> expected;
    };
    // A number followed by a percent sign, half or full width, is a rate and yields no amount.
    // Reading stops where the number ends, so "1.2.3" gives 1.2, and a JSON number is accepted as
    // it is.
    const Case cases[] = {
        {"1,234.5", 1234.5},
        {"12%", std::nullopt},
        {"12.5％", std::nullopt},
        {"约800元", 800.0},
        {"  +66.6 ", 66.6},
        {"-50", -50.0},
        // OCR reads the minus sign of a loss as U+2212 or a full-width hyphen: still a loss, never +50.
        {"\u221250", -50.0},
        {"\uFF0D7.5", -7.5},
        {"持有收益 \u2212123.45 元", -123.45},
        {"1.2.3", 1.2},
        {"金额", std::nullopt},
        {"", std::nullopt},
        {nullptr, std::nullopt},
        {2500, 2500.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(dumpJson(c.value));
        EXPECT_EQ(parser.parseAmount(c.value), c.expected);
    }
}

FundSummary fundWith(const char* navFields) {
    Json fund = json(navFields);
    fund["code"] = "161725";
    fund["name"] = "招商中证白酒";
    return FundSummary::fromJson(fund);
}

TEST(OcrHoldingParserTest, BuildsAHoldingFromAmountGainAndNav) {
    // 1500 / 1.5 gives 1000 shares, 1500 - 300 a cost of 1200, and 1200 / 1000 a unit cost of 1.2.
    // The NAV takes precedence: the estimate of 1.6 would give 937.5 shares.
    const auto holding = parser.buildHolding(fundWith(R"({"dwjz": 1.5, "gsz": 1.6})"), "1,500.00", "300");
    ASSERT_TRUE(holding);
    const Json written = holding->toJson();
    EXPECT_DOUBLE_EQ(holding->share(), 1000);
    EXPECT_DOUBLE_EQ(holding->costAmount(), 1200);
    EXPECT_DOUBLE_EQ(holding->cost(), 1.2);
    EXPECT_EQ(written["holdAmount"], 1500.0);
    EXPECT_EQ(written["holdGain"], 300.0);
    EXPECT_EQ(written["importSource"], "ocr");
    EXPECT_FALSE(written.contains("pendingNav"));

    // The estimate stands in for a missing NAV; shares to 6 decimals, unit cost to 4.
    const auto estimated = parser.buildHolding(fundWith(R"({"gsz": 3})"), "1000", "");
    ASSERT_TRUE(estimated);
    EXPECT_DOUBLE_EQ(estimated->share(), 333.333333);
    EXPECT_DOUBLE_EQ(estimated->costAmount(), 1000);
    EXPECT_FALSE(estimated->toJson().contains("holdGain"));
}

// The cost, 1000 - 100 = 900, needs no price and is kept, while share and unit cost stay 0.
TEST(OcrHoldingParserTest, WithoutANavTheHoldingWaitsForOne) {
    const auto holding = parser.buildHolding(fundWith("{}"), "1000", "100");
    ASSERT_TRUE(holding);
    const Json written = holding->toJson();
    EXPECT_EQ(holding->share(), 0);
    EXPECT_EQ(holding->cost(), 0);
    EXPECT_DOUBLE_EQ(holding->costAmount(), 900);
    EXPECT_EQ(written["pendingNav"], true);
}

TEST(OcrHoldingParserTest, RefusesAnAmountThatIsNoPositiveNumber) {
    for (const char* amount : {"\u221250", "-50", "0", "12%", "", "无"}) {
        SCOPED_TRACE(amount);
        // NAV and gain are usable here, so the amount is the sole reason for the refusal.
        EXPECT_FALSE(parser.buildHolding(fundWith(R"({"dwjz": 1})"), amount, "1"));
    }
}

} // namespace
