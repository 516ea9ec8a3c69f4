/*
 * Checks how a fund's history preview turns loosely typed JSON into display text: period returns
 * with their tones, table rows with weekdays, and a short first page from the cache. Each fund is
 * parsed from a literal with a fixed code and name, then handed to the builders by pointer or
 * reference. The current day is passed in rather than read from the clock, so the expected texts
 * hold on whatever day the tests run.
 */
#include "features/fund_detail/history_preview.h"

#include "core/json/json.h"
#include "data/models/fund_models.h"
#include "shared/china_time.h"
#include "support/json_literal.h"

#include <gtest/gtest.h>

namespace varnelo {
namespace {

const std::chrono::sys_days kPreviewToday = *parseDateKey("2024-06-14");

// The literal must be a JSON object, because code and name are written into it as keys after
// parsing and replace any that it already holds.
FundSummary previewFund(const std::string& raw) {
    Json map = testing::json(raw);
    map["code"] = "110011";
    map["name"] = "预览基金";
    return FundSummary::fromJson(map);
}

// Index 0 is the one-month item. Its value is turned into a string of its own before the local
// fund, which the builder was given by address, goes out of scope.
std::string monthReturnText(const std::string& raw) {
    const FundSummary fund = previewFund(raw);
    return buildHistoryPerformanceItems(&fund, kPreviewToday)[0].value.toStdString();
}

// The first row fills two sources and the period module wins. In the second, "n/a" is no number,
// so the search moves on to month1. A return given as text counts, with or without a percent sign,
// and a zero is a real value shown as +0.00 %, not as missing.
TEST(HistoryPerformance, EachReturnTakesTheFirstSourceWithANumber) {
    // A fragment without outer braces, which the row using it adds. The last point is 31 March and
    // the base is the January point, so the return is 1.05 / 1.0 - 1 = 5 %.
    const char* trend = R"("pingzhongdata": {"Data_netWorthTrend": [{"x": "2024-01-31", "y": 1.0},
        {"x": "2024-03-31", "y": 1.05}]})";
    const struct {
        const char* name;
        std::string raw;
        const char* month;
    } cases[] = {
        {"period module before the summary", R"({"periodReturns": {"month": 1.5}, "month1": 2.0})",
         "+1.50 %"},
        {"summary", R"({"periodReturns": {"month": "n/a"}, "month1": 2.0})", "+2.00 %"},
        {"raw syl text with a percent sign", R"({"raw": {"syl_1y": "-3.5%"}})", "-3.50 %"},
        {"the script's syl", R"({"pingzhongdata": {"syl_1y": "0"}})", "+0.00 %"},
        {"computed from the script's trend", std::string("{") + trend + "}", "+5.00 %"},
        {"computed from the trend module",
         R"({"trendSeries": {"rows": [{"date": "2024-01-31", "nav": 2}, {"date": "2024-03-31", "nav": 1.9}]}})",
         "-5.00 %"},
        {"one point computes nothing", R"({"trendSeries": {"rows": [{"date": "2024-03-31", "nav": 2}]}})",
         "--"},
        {"nothing", "{}", "--"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(monthReturnText(c.raw), c.month);
    }
    // The nines sit in the sources of lower rank, so a 9 in a result would mean that the order was
    // broken. The month6 value is text and still has to be read as 2.
    const FundSummary fund = previewFund(R"({"periodReturns": {"month3": 1, "month6": "2", "year1": 3},
        "raw": {"month3": 9, "syl_6y": 9}, "year1": 9})");
    const HistoryPerformanceRates rates = resolveHistoryPerformanceRates(fund, kPreviewToday);
    EXPECT_EQ(rates.month3, 1);
    EXPECT_EQ(rates.month6, 2);
    EXPECT_EQ(rates.year1, 3);
}

// Going back a month keeps the day number, and days the shorter month lacks run over into the
// next. 31 March 2024 becomes 31 February, two days past the 29th, hence 2 March; in 2023 February
// ends on the 28th, hence 3 March. 29 February less a year becomes 1 March.
TEST(HistoryPerformance, TheTargetDayCarriesLikeACalendar) {
    const struct {
        const char* from;
        int months;
        int years;
        const char* target;
    } cases[] = {
        {"2024-03-31", 1, 0, "2024-03-02"}, {"2023-03-31", 1, 0, "2023-03-03"},
        {"2024-01-15", 3, 0, "2023-10-15"}, {"2024-02-29", 0, 1, "2023-03-01"},
        {"2024-08-31", 6, 0, "2024-03-02"}, {"2024-12-31", 12, 0, "2023-12-31"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from);
        EXPECT_EQ(dateKeyOf(calendarDayBefore(*parseDateKey(c.from), c.months, c.years)), c.target);
    }
    // A point on 3 March: after the target in 2024 (2 March), the base in 2023 (3 March).
    const auto returnOf = [](const char* raw) {
        return monthReturnText(std::string(R"({"trendSeries": {"rows": )") + raw + "}}");
    };
    // The target is counted from the newest point, not from today. Here it is 2 March, and the
    // base is the newest point not after it: 31 January, so 1.05 / 1.0 gives 5 %.
    EXPECT_EQ(returnOf(R"([{"date": "2024-01-31", "nav": 1.0}, {"date": "2024-03-03", "nav": 1.02},
                         {"date": "2024-03-31", "nav": 1.05}])"),
              "+5.00 %");
    // The target is 3 March itself, and a point on the target day counts as the base: 1.05 / 1.02
    // - 1 = 2.94 %.
    EXPECT_EQ(returnOf(R"([{"date": "2023-01-31", "nav": 1.0}, {"date": "2023-03-03", "nav": 1.02},
                         {"date": "2023-03-31", "nav": 1.05}])"),
              "+2.94 %");
}

TEST(HistoryPerformance, TrendPointsReadEpochSecondsAndMillisecondsAlike) {
    // 2024-03-01 00:30 in China is still 29 February in UTC.
    const Json rows = testing::json(R"([{"x": 1709224200, "y": 1.1}, {"x": 1709224200000, "y": 1.2},
        {"x": "1709224200", "nav": 1.3}, {"date": "2024-02-01", "y": "1.0"}, {"x": "soon", "y": 1},
        {"x": "2024-02-02", "y": 0}, {"x": "2024-02-03"}, 7])");
    const std::vector<HistoryTrendPoint> points = historyPerformanceTrendRows(rows, kPreviewToday);
    // Four of the eight entries survive. The unreadable date, the zero value, the entry without a
    // value and the bare 7 are dropped.
    ASSERT_EQ(points.size(), 4U);
    // The February entry came fourth in the input, so the points are sorted by date, oldest first.
    EXPECT_EQ(dateKeyOf(points[0].date), "2024-02-01");
    for (std::size_t i = 1; i < points.size(); ++i) {
        EXPECT_EQ(dateKeyOf(points[i].date), "2024-03-01");
    }
    // Points of the same day keep their input order, which leaves the third entry, 1.3, at the
    // end.
    EXPECT_EQ(points[3].nav, 1.3);
}

TEST(HistoryPerformance, ItemsCarryTheirTones) {
    const FundSummary fund = previewFund(R"({"periodReturns": {"month": -1.234, "month3": 0}})");
    const auto items = buildHistoryPerformanceItems(&fund, kPreviewToday);
    const std::pair<const char*, const char*> expected[] = {
        {"-1.23 %", "fall"}, {"+0.00 %", "rise"}, {"--", "muted"}, {"--", "muted"}};
    const char* labels[] = {"近一月", "近三月", "近六月", "近一年"};
    // The labels and expectations are indexed by the item count, so a new period needs an entry in
    // both arrays.
    for (std::size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(items[i].label, QString::fromUtf8(labels[i]));
        EXPECT_EQ(items[i].value.toStdString(), expected[i].first);
        EXPECT_EQ(items[i].tone.toStdString(), expected[i].second);
    }
}

// A time of day is cut off before the weekday is added, while a date that can't be parsed is shown
// as it came, without one. Values are rounded to four decimals, so 1.23456 becomes 1.2346. A
// change of zero takes the rise tone, and only a missing change is muted.
TEST(HistoryValueTable, RowTexts) {
    const struct {
        FundHistoryRow row;
        HistoryValueRowTexts texts;
    } cases[] = {
        {{"2024-03-01", 1.5, 0.0}, {"2024-03-01 星期五", "1.5000", "+0.00 %", "rise"}},
        {{"2024-03-03T00:00:00", 1.23456, -0.456}, {"2024-03-03 星期日", "1.2346", "-0.46 %", "fall"}},
        {{"2024-03-04", 2, std::nullopt}, {"2024-03-04 星期一", "2.0000", "--", "muted"}},
        {{"03/04", 2, 1.0}, {"03/04", "2.0000", "+1.00 %", "rise"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row.date);
        EXPECT_EQ(historyValueRowTexts(c.row), c.texts);
    }
}

TEST(HistoryPreview, TheCachedPageHoldsTheNewestFiveRows) {
    const FundSummary fund = previewFund(R"({"history": {"records": 120, "allRows": [
        {"date": "2024-06-14", "nav": 1.6}, {"date": "2024-06-13", "nav": 1.5}, {"date": "2024-06-12", "nav": 1.4},
        {"date": "2024-06-11", "nav": 1.3}, {"date": "2024-06-10", "nav": 1.2}, {"date": "2024-06-07", "nav": 1.1}]}})");
    const FundHistoryPage page = historyPreviewFromCache(&fund);
    ASSERT_EQ(page.rows.size(), 5U);
    EXPECT_EQ(page.rows.front().date, "2024-06-14");
    EXPECT_EQ(page.rows.back().date, "2024-06-10");
    EXPECT_EQ(page.records, 120);
    EXPECT_EQ(page.pages, 3); // at most the pages the cache serves
    EXPECT_EQ(page.page, 1);

    // Without a record count the number of cached rows is used, here 1.
    const FundSummary bare = previewFund(R"({"history": {"allRows": [{"date": "2024-06-14", "nav": 1.6}]}})");
    EXPECT_EQ(historyPreviewFromCache(&bare).records, 1);
    EXPECT_EQ(historyPreviewFromCache(&bare).pages, 1);
    // A history that is text instead of an object counts as no history: no rows and zero pages,
    // not one empty page. A null fund gives no rows either.
    const FundSummary none = previewFund(R"({"history": "gone"})");
    EXPECT_TRUE(historyPreviewFromCache(&none).rows.empty());
    EXPECT_EQ(historyPreviewFromCache(&none).pages, 0);
    EXPECT_TRUE(historyPreviewFromCache(nullptr).rows.empty());
}

} // namespace
} // namespace varnelo
