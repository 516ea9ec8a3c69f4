/*
 * Checks which holdings and funds the display builder lists for a scope, and the totals it forms
 * from them. One decoded state serves most tests; it mixes complete funds with incomplete ones so
 * that each scope has something to leave out or fill in. Holding rows need a fund record, fund
 * lists do not, and totals have to agree with the rows exactly. The last test uses a state of its
 * own, with amounts chosen to expose the order of summation.
 */
#include "app/services/fund_display_builder.h"

#include "data/models/varnelo_data_state.h"
#include "data/services/portfolio/payload_codec.h"
#include "support/fake_clock.h"
#include "support/json_literal.h"

#include <gtest/gtest.h>

using namespace varnelo;
using varnelo::testing::FakeClock;
using varnelo::testing::json;
using varnelo::testing::utcInstant;

namespace {

using Strings = std::vector<std::string>;

// Monday 2026-03-02 10:00 in China; the funds' newest NAV is Friday's.
class FundDisplayBuilderTest : public ::testing::Test {
protected:
    FakeClock clock_{utcInstant(2026, 3, 2, 2)};
    PortfolioCalculator calculator_;
    // Has to stay below the calculator and the clock: members are initialised in declaration
    // order, and the builder is constructed from both.
    FundDisplayBuilder builder_{calculator_, clock_};

    // The gaps are deliberate inputs: 000003 has no NAV and its holding no shares, just an amount
    // and a gain; 000004 is held at zero cost; 000008 is held and 000009 watched without a fund
    // record. The group lists 000004 before 000001, so a result in the group's own order would
    // show.
    std::shared_ptr<const VarneloDataState> state_ = PayloadCodec().decode(json(R"({
        "funds": [
            {"code": "000001", "name": "甲", "dwjz": 2.0, "jzrq": "2026-02-27"},
            {"code": "000002", "name": "乙", "dwjz": 1.0, "jzrq": "2026-02-27"},
            {"code": "000003", "name": "丙"},
            {"code": "000004", "name": "丁", "dwjz": 1.0, "jzrq": "2026-02-27"}
        ],
        "watchCodes": ["000002", "000009"],
        "groups": [{"id": "g1", "name": "白酒", "codes": ["000004", "000001"]}],
        "platformHoldings": {
            "holding:tiantian:000001": {"share": 100, "costAmount": 150},
            "holding:alipay:000001": {"share": 500, "costAmount": 800},
            "holding:alipay:000003": {"share": 0, "costAmount": 0, "holdAmount": 1000, "holdGain": 100},
            "holding:tiantian:000004": {"share": 10, "costAmount": 0},
            "holding:tiantian:000008": {"share": 10, "costAmount": 10}
        }
    })"));

    static Strings keysOf(const std::vector<PortfolioRowModel>& rows) {
        Strings keys;
        for (const PortfolioRowModel& row : rows) {
            keys.push_back(row.holdingKey);
        }
        return keys;
    }
    // Joins code and name so that the fallback for a missing record is visible: 000009 appears as
    // 000009:000009.
    static Strings codesOf(const std::vector<FundSummary>& funds) {
        Strings codes;
        for (const FundSummary& fund : funds) {
            codes.push_back(fund.code() + ":" + fund.name());
        }
        return codes;
    }
};

// The market values are 500 x 2.0 = 1000, the stated 1000, 100 x 2.0 = 200 and 10 x 1.0 = 10. The
// first two tie, and the expected list fixes their order as well. Scopes that are not about
// holdings, such as all or a group, give no rows.
TEST_F(FundDisplayBuilderTest, HoldingRowsPerScope) {
    // One row per platform holding, largest market value first; a holding without a fund record gives none.
    EXPECT_EQ(keysOf(builder_.portfolioRowsForScope(*state_, "holding", "")),
              (Strings{"holding:alipay:000001", "holding:alipay:000003", "holding:tiantian:000001",
                       "holding:tiantian:000004"}));
    EXPECT_EQ(keysOf(builder_.portfolioRowsForScope(*state_, "tiantian", "")),
              (Strings{"holding:tiantian:000001", "holding:tiantian:000004"}));
    EXPECT_EQ(keysOf(builder_.portfolioRowsForScope(*state_, "alipay", "")),
              (Strings{"holding:alipay:000001", "holding:alipay:000003"}));
    EXPECT_TRUE(builder_.portfolioRowsForScope(*state_, "all", "").empty());
    EXPECT_TRUE(builder_.portfolioRowsForScope(*state_, "group", "g1").empty());
    EXPECT_TRUE(builder_.portfolioRows(*state_, "g1", std::nullopt).empty());
    EXPECT_EQ(builder_.portfolioRows(*state_, "", std::string_view("alipay")).size(), 2U);
}

// Without shares or a NAV the row falls back on the stated amount, and the cost is derived from
// it: 1000 - 100 = 900, which makes the rate about 11.11 percent. The other row is worked out from
// shares: (1000 - 800) / 800 gives 25.
TEST_F(FundDisplayBuilderTest, AScreenshotRowIsShownFromItsAmountAndGain) {
    const auto rows = builder_.portfolioRowsForScope(*state_, "alipay", "");
    const PortfolioRowModel& row = rows.at(1);
    ASSERT_EQ(row.holdingKey, "holding:alipay:000003");
    EXPECT_EQ(row.platform, "alipay");
    EXPECT_EQ(row.metrics.marketValue, 1000);
    EXPECT_EQ(row.metrics.todayProfit, 0.0);
    EXPECT_EQ(row.metrics.holdingProfit, 100);
    EXPECT_EQ(row.costAmount, 900);
    ASSERT_TRUE(row.profitRate);
    EXPECT_DOUBLE_EQ(*row.profitRate, 100.0 / 900.0 * 100.0);

    const PortfolioRowModel& held = rows.at(0);
    EXPECT_EQ(held.metrics.marketValue, 1000);
    EXPECT_EQ(held.costAmount, 800);
    EXPECT_DOUBLE_EQ(*held.profitRate, 25);
}

TEST_F(FundDisplayBuilderTest, ACostOfZeroGivesNoProfitRate) {
    const auto rows = builder_.portfolioRowsForScope(*state_, "tiantian", "");
    ASSERT_EQ(rows.at(1).holdingKey, "holding:tiantian:000004");
    EXPECT_EQ(rows.at(1).costAmount, 0);
    // The rate would divide by the cost, so a cost of 0 leaves it unset rather than zero or
    // infinite.
    EXPECT_FALSE(rows.at(1).profitRate);
}

// The scope all joins the watched codes with those of the groups. 000003 has a record and is held,
// yet is missing there because neither names it. Lists come in code order, so g1 gives 000001
// before 000004.
TEST_F(FundDisplayBuilderTest, FundsOfAScope) {
    EXPECT_EQ(codesOf(builder_.fundRowsForScope(*state_, "", "all")),
              (Strings{"000001:甲", "000002:乙", "000004:丁", "000009:000009"}));
    EXPECT_EQ(codesOf(builder_.fundRowsForScope(*state_, "g1", "group")),
              (Strings{"000001:甲", "000004:丁"}));
    EXPECT_TRUE(builder_.fundRowsForScope(*state_, "", "group").empty());
    EXPECT_TRUE(builder_.fundRowsForScope(*state_, "gone", "group").empty());
    // A held fund without a record is listed by its code.
    EXPECT_EQ(codesOf(builder_.fundRowsForScope(*state_, "", "holding")),
              (Strings{"000001:甲", "000003:丙", "000004:丁", "000008:000008"}));
    EXPECT_EQ(codesOf(builder_.fundRowsForScope(*state_, "", "alipay")), (Strings{"000001:甲", "000003:丙"}));
    // Counts holdings, not rows: 000008 is included here although it has no fund record and so
    // gives no row.
    EXPECT_EQ(builder_.holdingsForScope(*state_, "", "tiantian").size(), 3U);
    EXPECT_EQ(builder_.holdingsForScope(*state_, "", "holding").size(), 5U);
    EXPECT_TRUE(builder_.holdingsForScope(*state_, "g1", "group").empty());
}

TEST_F(FundDisplayBuilderTest, Totals) {
    const PortfolioSummary all = builder_.summarize(*state_, "", std::nullopt);
    EXPECT_DOUBLE_EQ(all.marketValue, 200 + 1000 + 1000 + 10);
    EXPECT_DOUBLE_EQ(all.cost, 150 + 800 + 900 + 0);
    EXPECT_TRUE(all.hasTodayProfit);

    // A group has no holdings of its own, so its totals are zero and hasTodayProfit is false, the
    // same as for an empty state.
    const PortfolioSummary group = builder_.summarize(*state_, "g1", std::nullopt);
    EXPECT_EQ(group.marketValue, 0);
    EXPECT_EQ(group.cost, 0);
    EXPECT_FALSE(group.hasTodayProfit);
    const PortfolioSummary empty = builder_.summarize(*VarneloDataState::empty(), "", std::nullopt);
    EXPECT_EQ(empty.marketValue, 0);
    EXPECT_FALSE(empty.hasTodayProfit);
}

} // namespace

TEST_F(FundDisplayBuilderTest, TotalsAreTheRowsTotalsToTheLastBit) {
    // In the holdings' order 1 + 1 + 1e16 sums to 1e16 + 2; in the rows' order (largest first) to 1e16.
    const auto state = PayloadCodec().decode(json(R"({
        "funds": [
            {"code": "000001", "name": "甲", "dwjz": 1.0, "jzrq": "2026-02-27"},
            {"code": "000002", "name": "乙", "dwjz": 1.0, "jzrq": "2026-02-27"},
            {"code": "000003", "name": "丙", "dwjz": 1.0, "jzrq": "2026-02-27"}
        ],
        "platformHoldings": {
            "holding:alipay:000001": {"share": 1, "costAmount": 1},
            "holding:alipay:000002": {"share": 1, "costAmount": 1},
            "holding:tiantian:000003": {"share": 1e16, "costAmount": 1e16},
            "holding:tiantian:000001": {"share": 1, "costAmount": 1}
        }
    })"));
    // Doubles near 1e16 lie 2 apart, so 1e16 + 1 falls halfway between two of them and rounds back
    // to 1e16. Starting with the largest value therefore loses each later 1, while adding the ones
    // first would keep some of them.
    for (const std::optional<std::string_view> platform :
         {std::optional<std::string_view>(), std::optional<std::string_view>("alipay"),
          std::optional<std::string_view>("tiantian")}) {
        SCOPED_TRACE(std::string(platform.value_or("all")));
        const PortfolioSummary totals = builder_.summarize(*state, "", platform);
        const PortfolioSummary rows = calculator_.summarize(builder_.portfolioRows(*state, "", platform));
        // EXPECT_EQ is needed because EXPECT_DOUBLE_EQ tolerates a few units in the last place and
        // would accept 1e16 + 2 for 1e16.
        EXPECT_EQ(totals.marketValue, rows.marketValue);
        EXPECT_EQ(totals.cost, rows.cost);
        EXPECT_EQ(totals.holdingProfit, rows.holdingProfit);
        EXPECT_EQ(totals.todayProfit, rows.todayProfit);
        EXPECT_EQ(totals.todayCostBase, rows.todayCostBase);
        EXPECT_EQ(totals.hasTodayProfit, rows.hasTodayProfit);
    }
    EXPECT_EQ(builder_.summarize(*state, "", std::nullopt).marketValue, 1e16);
    EXPECT_EQ(builder_.summarize(*state, "", std::string_view("alipay")).marketValue, 2);
}
