/*
 * Checks which NAV values a holding at a given moment, and how share, cost and profit turn into an
 * amount and back. The NAV cases run fund JSON through FundSummary::fromJson against a fixed
 * clock, so the outcome does not depend on the day the test runs. The two conversion tests use one
 * position in both directions, so their numbers can be checked against each other. An input that
 * cannot give a usable value yields an empty optional rather than zero or NaN.
 */
#include "data/services/portfolio/holding_conversion_service.h"

#include "support/json_literal.h"

#include <gtest/gtest.h>

#include <limits>

using namespace varnelo;
using varnelo::testing::json;

TEST(HoldingConversion, ChoosesTheNavThatValuesAHoldingNow) {
    // Monday 2025-01-13, 14:00 in China.
    const auto now = ChinaWallTime::fromFields(2025, 1, 13, 14, 0);
    struct Case {
        const char* name;
        const char* fund;
        std::optional<double> nav;
    };
    // The later date wins, and on equal dates the NAV does: a NAV of 2025-01-10 beats an estimate
    // of 2025-01-09 but loses to one of 2025-01-13. A fund marked noValuation never uses its
    // estimate, even one from today, so it falls back to the NAV or to nothing.
    const Case cases[] = {
        {"today's NAV beats today's estimate",
         R"({"code":"1","dwjz":1.2,"jzrq":"2025-01-13","gsz":1.25,"gztime":"2025-01-13 14:00"})", 1.2},
        {"today's estimate beats an older NAV",
         R"({"code":"1","dwjz":1.2,"jzrq":"2025-01-10","gsz":1.25,"gztime":"2025-01-13 14:00"})", 1.25},
        {"Friday's NAV beats Thursday's estimate",
         R"({"code":"1","dwjz":1.2,"jzrq":"2025-01-10","gsz":1.25,"gztime":"2025-01-09 15:00"})", 1.2},
        {"newer estimate of an older day",
         R"({"code":"1","dwjz":1.2,"jzrq":"2025-01-09","gsz":1.25,"gztime":"2025-01-10 15:00"})", 1.25},
        {"tie goes to the NAV",
         R"({"code":"1","dwjz":1.2,"jzrq":"2025-01-10","gsz":1.25,"gztime":"2025-01-10 15:00"})", 1.2},
        {"estimate when the NAV is 0", R"({"code":"1","dwjz":0,"gsz":1.25})", 1.25},
        {"NAV without estimate", R"({"code":"1","dwjz":1.2,"jzrq":"2025-01-03"})", 1.2},
        {"no valuation and no NAV", R"({"code":"1","noValuation":true,"gsz":1.25,"gztime":"2025-01-13"})",
         std::nullopt},
        {"no valuation values at the NAV",
         R"({"code":"1","noValuation":true,"dwjz":1.1,"jzrq":"2025-01-02","gsz":1.25,"gztime":"2025-01-13"})",
         1.1},
        {"nothing", R"({"code":"1"})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto fund = FundSummary::fromJson(json(c.fund));
        EXPECT_EQ(resolveCurrentHoldingNav(&fund, now), c.nav);
    }
    EXPECT_FALSE(resolveCurrentHoldingNav(nullptr, now));
}

TEST(HoldingConversion, AmountFromShare) {
    const double inf = std::numeric_limits<double>::infinity();
    // The amount is 100 * 1.5 = 150 and the profit (1.5 - 1.2) * 100 = 30. The profit gets a
    // tolerance because 1.2 has no exact binary form.
    const auto full = holdingAmountFromShare({.share = 100, .nav = 1.5, .cost = 1.2});
    ASSERT_TRUE(full);
    EXPECT_DOUBLE_EQ(full->amount, 150);
    ASSERT_TRUE(full->profit);
    EXPECT_NEAR(*full->profit, 30, 1e-9);

    // A missing or infinite cost takes away only the profit; the amount is still returned.
    const auto withoutCost = holdingAmountFromShare({.share = 100, .nav = 1.5});
    ASSERT_TRUE(withoutCost);
    EXPECT_FALSE(withoutCost->profit);
    EXPECT_FALSE(holdingAmountFromShare({.share = 100, .nav = 1.5, .cost = inf})->profit);

    // No shares, a negative NAV and a product beyond the range of double (1e300 * 1e300) each
    // leave no result at all.
    EXPECT_FALSE(holdingAmountFromShare({.share = 0, .nav = 1.5, .cost = 1}));
    EXPECT_FALSE(holdingAmountFromShare({.share = 10, .nav = -1}));
    EXPECT_FALSE(holdingAmountFromShare({.share = 1e300, .nav = 1e300}));
}

TEST(HoldingConversion, ShareFromAmount) {
    // The inverse of the case above: 150 / 1.5 = 100 shares, and (150 - 30) / 100 = 1.2 cost per
    // share.
    const auto fields = holdingShareFromAmount({.amount = 150, .nav = 1.5, .profit = 30});
    ASSERT_TRUE(fields);
    EXPECT_DOUBLE_EQ(fields->share, 100);
    EXPECT_DOUBLE_EQ(fields->cost, 1.2);
    EXPECT_FALSE(holdingShareFromAmount({.amount = 0, .nav = 1.5, .profit = 0}));
    EXPECT_FALSE(holdingShareFromAmount({.amount = 10, .nav = 0, .profit = 0}));
    // NaN is false in every ordering comparison, so a check such as "profit < limit" does not
    // reliably catch it.
    EXPECT_FALSE(
        holdingShareFromAmount({.amount = 10, .nav = 1, .profit = std::numeric_limits<double>::quiet_NaN()}));
    // The share underflows to 0.
    EXPECT_FALSE(holdingShareFromAmount({.amount = 1e-300, .nav = 1e300, .profit = 0}));
}
