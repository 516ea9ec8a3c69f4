/*
 * Checks how a fund's figures become what is displayed: first which source and daily change apply
 * at a given China time, then a holding's market value and profits, then the totals over several
 * rows. The records are built from JSON text through the models' own fromJson, so missing, zero
 * and textual numbers pass through the same parsing. The clock is handed in as a fixed wall time,
 * which makes the results repeatable. Today's profit is optional, and an absent one means
 * something other than 0.
 */
#include "data/services/portfolio/portfolio_calculator.h"

#include "support/json_literal.h"

#include <gtest/gtest.h>

using namespace varnelo;
using varnelo::testing::json;

namespace {

using Source = FundValuationDisplaySource;

const PortfolioCalculator calculator;

// Friday 2025-01-10 is a trading day; Saturday 2025-01-11 is not.
const ChinaWallTime kFridayAfternoon = ChinaWallTime::fromFields(2025, 1, 10, 14, 0);
// 09:20 and 08:00 lie on either side of the morning switch: given the same figures from the day
// before, the later time waits for new ones while the earlier still shows the old.
const ChinaWallTime kFriday0920 = ChinaWallTime::fromFields(2025, 1, 10, 9, 20);
const ChinaWallTime kFriday0800 = ChinaWallTime::fromFields(2025, 1, 10, 8, 0);
const ChinaWallTime kSaturday = ChinaWallTime::fromFields(2025, 1, 11, 10, 0);

FundSummary fundPortfolioCalculator(const char* text) {
    return FundSummary::fromJson(json(text));
}

HoldingEntry holding(double share, double costAmount) {
    Json map = Json::object();
    map["share"] = share;
    map["costAmount"] = costAmount;
    return HoldingEntry::fromJson(map);
}

std::vector<TransactionEntry> trades(const char* list) {
    std::vector<TransactionEntry> result;
    for (const Json& trade : json(list)) {
        result.push_back(TransactionEntry::fromJson(trade));
    }
    return result;
}

} // namespace

TEST(ValuationDisplay, ShowsTodaysFiguresOrWaitsDuringTradingHours) {
    struct Case {
        const char* name;
        ChinaWallTime now;
        const char* fund;
        Source source;
        std::optional<double> change;
    };
    // NAV and estimate are both of 2025-01-09, so the two rows that use this text differ in the
    // clock alone.
    const char* yesterdays = R"({"code":"1","dwjz":1.1,"jzrq":"2025-01-09","zzl":0.8,"gsz":1.11,"gszzl":0.9,)"
                             R"("gztime":"2025-01-09 15:00"})";
    // The rows fix an order of preference. Today's NAV goes before today's estimate; at the
    // weekend the newer date decides, so an estimate of the 10th goes before a NAV of the 9th. The
    // cached source is left for records with neither a usable NAV nor a usable estimate, and it
    // can still carry gszzl, here 2.
    const Case cases[] = {
        {"09:20 with yesterday's figures waits", kFriday0920, yesterdays, Source::waiting, std::nullopt},
        {"08:00 shows yesterday's NAV", kFriday0800, yesterdays, Source::real, 0.8},
        {"today's estimate", kFridayAfternoon,
         R"({"code":"1","dwjz":1.0,"jzrq":"2025-01-09","zzl":0.8,"gsz":1.05,"gszzl":5,"gztime":"2025-01-10 14:00"})",
         Source::valuation, 5},
        {"today's NAV beats today's estimate", kFridayAfternoon,
         R"({"code":"1","dwjz":1.2,"jzrq":"2025-01-10","zzl":1.5,"gsz":1.05,"gszzl":5,"gztime":"2025-01-10 14:00"})",
         Source::real, 1.5},
        {"weekend shows the newer estimate", kSaturday,
         R"({"code":"1","dwjz":1.0,"jzrq":"2025-01-09","zzl":0.8,"gsz":1.05,"gszzl":5,"gztime":"2025-01-10 15:00"})",
         Source::valuation, 5},
        {"an estimate without a positive value is not shown", kSaturday,
         R"({"code":"1","jzrq":"2025-01-09","zzl":"-100","gszzl":2,"gztime":"2025-01-10"})", Source::cached,
         2},
        {"nothing at all", kSaturday, R"({"code":"1"})", Source::cached, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto display = resolveFundValuationDisplay(fundPortfolioCalculator(c.fund), c.now);
        EXPECT_EQ(display.source, c.source);
        // Both sides are optional, so an empty change matches only an empty one and not 0.
        EXPECT_EQ(display.changePercent, c.change);
    }
}

TEST(PortfolioCalculator, TodaysProfitIsOnTheShareHeldAtTheStartOfTheDay) {
    const auto f =
        fundPortfolioCalculator(R"({"code":"1","dwjz":1.2,"jzrq":"2025-01-10","zzl":9.09,"lastNav":1.1})");
    // Trades count when they are dated today, carry a share and are not history-only: 200 bought -
    // 50 sold = 150 net, so 1000 - 150 = 850 were held at the start. The 300, the trade without a
    // share, yesterday's 400 and the dividend's 5 change nothing.
    const auto todays = trades(R"([
        {"type":"buy","share":200,"date":"2025-01-10"},
        {"type":"sell","share":50,"date":"2025-01-10"},
        {"type":"buy","share":300,"date":"2025-01-10","isHistoryOnly":true},
        {"type":"buy","date":"2025-01-10"},
        {"type":"buy","share":400,"date":"2025-01-09"},
        {"type":"dividend","share":5,"date":"2025-01-10"}])");
    const auto metrics = calculator.calculate(f, holding(1000, 1000), todays, kFridayAfternoon);
    ASSERT_TRUE(metrics);
    // Value and holding profit use the present share, 1000 × 1.2 = 1200 and 1200 - 1000 = 200;
    // today's figures use the 850.
    EXPECT_DOUBLE_EQ(metrics->marketValue, 1200);
    ASSERT_TRUE(metrics->todayProfit);
    // 850 × (1.2 - 1.1) = 85 rests on lastNav. Working back from the rounded zzl of 9.09 would
    // give about 84.99 and miss the tolerance.
    EXPECT_NEAR(*metrics->todayProfit, 85, 1e-9);
    // The base is the start share at its cost of 1000 / 1000 = 1 each, not at the previous NAV,
    // which would make 850 × 1.1 = 935.
    EXPECT_DOUBLE_EQ(metrics->todayCostBase, 850);
    EXPECT_NEAR(metrics->holdingProfit, 200, 1e-9);

    // Buying today more than is held now leaves nothing held at the start of the day.
    const auto oversold =
        calculator.calculate(f, holding(100, 100),
                             trades(R"([{"type":"buy","share":500,"date":"2025-01-10"}])"), kFridayAfternoon);
    ASSERT_TRUE(oversold);
    // 100 - 500 would be -400 shares; the start share stops at 0, and the profit is then present
    // as 0 rather than absent.
    EXPECT_DOUBLE_EQ(*oversold->todayProfit, 0);
    EXPECT_DOUBLE_EQ(oversold->todayCostBase, 0);
}

TEST(PortfolioCalculator, TodaysEstimate) {
    const auto f = fundPortfolioCalculator(
        R"({"code":"1","dwjz":1.0,"jzrq":"2025-01-09","gsz":1.05,"gszzl":5,"gztime":"2025-01-10 14:00"})");
    // Today's estimate is used in place of the older NAV: 100 × 1.05 = 105, of which 105 - 105 /
    // 1.05 = 5 was gained today and 105 - 90 = 15 over the cost.
    const auto metrics = calculator.calculate(f, holding(100, 90), {}, kFridayAfternoon);
    ASSERT_TRUE(metrics);
    EXPECT_DOUBLE_EQ(metrics->marketValue, 105);
    EXPECT_NEAR(*metrics->todayProfit, 5, 1e-9);
    EXPECT_NEAR(metrics->holdingProfit, 15, 1e-9);
}

TEST(PortfolioCalculator, WaitingAt0920AndYesterdaysChangeAt0800) {
    const auto f =
        fundPortfolioCalculator(R"({"code":"1","dwjz":1.1,"jzrq":"2025-01-09","zzl":0.8,"lastNav":1.0,)"
                                R"("gsz":1.12,"gszzl":1.8,"gztime":"2025-01-09 15:00"})");
    // Waiting withholds only today's profit. The holding is still valued at the NAV, 100 × 1.1 =
    // 110, not at 112 from yesterday's estimate.
    const auto waiting = calculator.calculate(f, holding(100, 100), {}, kFriday0920);
    ASSERT_TRUE(waiting);
    EXPECT_FALSE(waiting->todayProfit);
    EXPECT_DOUBLE_EQ(waiting->marketValue, 110);

    const auto morning = calculator.calculate(f, holding(100, 100), {}, kFriday0800);
    ASSERT_TRUE(morning);
    ASSERT_TRUE(morning->todayProfit);
    // lastNav goes before zzl: 100 × (1.1 - 1.0) = 10, where a change of 0.8 percent would give
    // about 0.87.
    EXPECT_NEAR(*morning->todayProfit, 10, 1e-9);
}

// Neither record has dwjz, so the estimate values the holding in both rows, 100 × 1.01 = 101. Its
// gain of 101 - 101 / 1.01 = 1 counts as today's profit when gztime falls on the day of jzrq;
// otherwise the profit stays absent.
TEST(PortfolioCalculator, RealSourceWithoutOfficialNavUsesTheEstimateOfThatDay) {
    struct Case {
        const char* name;
        const char* fund;
        std::optional<double> todayProfit;
    };
    const Case cases[] = {
        {"estimate of the NAV's day",
         R"({"code":"1","jzrq":"2025-01-10","zzl":1,"gsz":1.01,"gszzl":1,)"
         R"("gztime":"2025-01-10 15:00"})",
         1},
        {"estimate of another day",
         R"({"code":"1","jzrq":"2025-01-10","zzl":1,"gsz":1.01,"gszzl":1,)"
         R"("gztime":"2025-01-09 15:00"})",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto f = fundPortfolioCalculator(c.fund);
        ASSERT_EQ(resolveFundValuationDisplay(f, kSaturday).source, Source::real);
        const auto metrics = calculator.calculate(f, holding(100, 100), {}, kSaturday);
        ASSERT_TRUE(metrics);
        EXPECT_DOUBLE_EQ(metrics->marketValue, 101);
        ASSERT_EQ(metrics->todayProfit.has_value(), c.todayProfit.has_value());
        if (c.todayProfit) {
            EXPECT_NEAR(*metrics->todayProfit, *c.todayProfit, 1e-9);
        }
    }
}

TEST(PortfolioCalculator, NoMetricsWithoutShareOrNav) {
    const auto priced = fundPortfolioCalculator(R"({"code":"1","dwjz":1.2,"jzrq":"2025-01-10"})");
    EXPECT_FALSE(calculator.calculate(priced, holding(0, 0), {}, kFridayAfternoon));
    EXPECT_FALSE(calculator.calculate(priced, holding(-1, 0), {}, kFridayAfternoon));
    // An estimate without its daily change does not value a holding.
    const auto unpriced =
        fundPortfolioCalculator(R"({"code":"1","dwjz":0,"gsz":1.2,"gztime":"2025-01-10 14:00"})");
    // A dwjz of 0 counts as no NAV, so there is nothing to fall back on.
    EXPECT_FALSE(calculator.calculate(unpriced, holding(10, 10), {}, kFridayAfternoon));
}

TEST(PortfolioCalculator, SummarizeCountsTodayOnlyWhereThereIsOne) {
    const PortfolioSummary empty = calculator.summarize({});
    EXPECT_EQ(empty.marketValue, 0);
    EXPECT_EQ(empty.cost, 0);
    EXPECT_FALSE(empty.hasTodayProfit);
    // With no cost there is nothing to divide by, so the rate is absent rather than 0.
    EXPECT_FALSE(empty.holdingProfitRate());

    const auto f = fundPortfolioCalculator(R"({"code":"1"})");
    const auto h = holding(1, 1);
    std::vector<PortfolioRowModel> rows;
    rows.push_back({f,
                    h,
                    "holding:tiantian:1",
                    "tiantian",
                    {.marketValue = 110, .todayProfit = 5, .holdingProfit = 10, .todayCostBase = 100},
                    10,
                    100});
    rows.push_back(
        {f,
         h,
         "holding:alipay:1",
         "alipay",
         {.marketValue = 40, .todayProfit = std::nullopt, .holdingProfit = -10, .todayCostBase = 50},
         std::nullopt,
         50});
    const PortfolioSummary summary = calculator.summarize(rows);
    EXPECT_EQ(summary.marketValue, 150);
    EXPECT_EQ(summary.holdingProfit, 0);
    EXPECT_EQ(summary.cost, 150);
    EXPECT_EQ(summary.todayProfit, 5);
    // The second row has no profit for today, so its base of 50 is left out and the 5 is set
    // against 100, not 150. Value, cost and holding profit still count both rows.
    EXPECT_EQ(summary.todayCostBase, 100);
    EXPECT_TRUE(summary.hasTodayProfit);
    EXPECT_EQ(summary.holdingProfitRate(), 0);
}

TEST(PortfolioCalculator, UpdatedRealChange) {
    struct Case {
        const char* fund;
        bool updated;
    };
    // Without confirmDays the NAV must be dated today. With 2, one from the 6th, four calendar
    // days back, still counts and one from the 5th does not; a value of 1 gives no such allowance,
    // and a date after today is refused. The last row passes the largest signed 64-bit number as
    // text: arithmetic on it must not overflow and turn the answer to false.
    const Case cases[] = {
        {R"({"zzl":1,"jzrq":"2025-01-10"})", true},
        {R"({"zzl":1,"jzrq":"2025-01-09"})", false},
        {R"({"zzl":1,"jzrq":"2025-01-06","confirmDays":2})", true},
        {R"({"zzl":1,"jzrq":"2025-01-05","confirmDays":2})", false},
        {R"({"zzl":1,"jzrq":"2025-01-09","confirmDays":1})", false},
        {R"({"zzl":1,"jzrq":"2025-01-11","confirmDays":2})", false},
        {R"({"zzl":"-100","jzrq":"2025-01-10"})", false},
        {R"({"zzl":1})", false},
        {R"({"zzl":1,"jzrq":"2025-01-09","confirmDays":"9223372036854775807"})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fund);
        EXPECT_EQ(hasUpdatedRealChange(fundPortfolioCalculator(c.fund), kFridayAfternoon), c.updated);
    }
}
