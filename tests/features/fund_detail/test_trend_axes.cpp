/*
 * Checks the numbers behind a percent chart's axes as plain values, with nothing drawn. The
 * value-axis tests feed a minimum and a maximum to the scale builder and compare the bounds, the
 * ticks and the texts formatted from that same scale; a second test pins the step rounding. The
 * date-axis tests build lines of consecutive days whose x is the day's index, so expected label
 * positions read as day offsets, then check how the label text changes with the chart's span.
 */
#include "features/fund_detail/trend_axes.h"
#include "shared/china_time.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnelo {
namespace {

using std::chrono::days;
using std::chrono::sys_days;

// Takes only keys that parse: the result is dereferenced without a check.
sys_days axisDay(const char* key) {
    return *parseDateKey(key);
}

// One line of `count` daily points from `first`, x = 0, 1, ...
std::vector<TrendLine> axisLine(sys_days first, int count) {
    TrendLine line{"基金", 0xFF5E7FF1, {}};
    for (int i = 0; i < count; ++i) {
        line.points.push_back({static_cast<double>(i), 0, first + days(i)});
    }
    return {line};
}

TEST(TrendYAxis, PadsSnapsAndThinsTheTicks) {
    struct Case {
        double minValue;
        double maxValue;
        double lower;
        double upper;
        std::vector<double> ticks;
        std::vector<std::string> labels;
    };
    // The bounds lie 12 % of the span outside the values, rounded to two decimals: -3.2 to 8.7
    // spans 11.9, so 1.428 on each side gives -4.63 and 10.13. Inner ticks are multiples of the
    // step, 5 in that row, and 10 is left out for lying only 0.13 below the upper bound. Equal
    // values have no span: 5 gets 5 on each side, 0.4 gets 1.
    const Case cases[] = {
        {0,
         10,
         -1.2,
         11.2,
         {-1.2, 0, 2.5, 5, 7.5, 10, 11.2},
         {"-1.2%", "0%", "2.5%", "5%", "7.5%", "10%", "11.2%"}},
        {-3.2, 8.7, -4.63, 10.13, {-4.63, 0, 5, 10.13}, {"-4.6%", "0%", "5%", "10.1%"}},
        // Zero is within 0.45 step of the lower bound and takes its tick.
        {0, 2.4, -0.29, 2.69, {0, 1, 2, 2.69}, {"0%", "1%", "2%", "2.7%"}},
        // The padded upper bound stays; zero lies within 0.35 step below it and gets no tick.
        {-12.5, 0, -14, 1.5, {-14, -10, -5, 1.5}, {"-14%", "-10%", "-5%", "1.5%"}},
        {5, 5, 0, 10, {0, 2, 4, 6, 8, 10}, {"0%", "2%", "4%", "6%", "8%", "10%"}},
        {0.4, 0.4, -0.6, 1.4, {-0.6, 0, 0.5, 1, 1.4}, {"-0.6%", "0%", "0.5%", "1%", "1.4%"}},
        {std::nan(""), 3, -1, 1, {-1, 0, 1}, {"-1%", "0%", "1%"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.minValue) + " .. " + std::to_string(c.maxValue));
        const TrendYAxisScale scale = buildTrendYAxisScale(c.minValue, c.maxValue);
        EXPECT_DOUBLE_EQ(scale.lower, c.lower);
        EXPECT_DOUBLE_EQ(scale.upper, c.upper);
        // The loop below indexes both lists, so a wrong count has to stop the test here.
        ASSERT_EQ(scale.ticks.size(), c.ticks.size());
        std::vector<std::string> labels;
        for (std::size_t i = 0; i < c.ticks.size(); ++i) {
            EXPECT_NEAR(scale.ticks[i], c.ticks[i], 1e-9) << "tick " << i;
            labels.push_back(formatTrendYAxisTick(scale, scale.ticks[i]));
        }
        EXPECT_EQ(labels, c.labels);
    }
    // A positive series far from zero keeps its padded lower bound; one close to zero snaps to it.
    EXPECT_DOUBLE_EQ(buildTrendYAxisScale(2, 12).lower, 0);
    // The pad is 1.2 in these three calls: 20 becomes 18.8 and stays, while 2 would become 0.8 and
    // -2 would become -0.8, and both end at 0.
    EXPECT_DOUBLE_EQ(buildTrendYAxisScale(20, 30).lower, 18.8);
    EXPECT_DOUBLE_EQ(buildTrendYAxisScale(-12, -2).upper, 0);
}

TEST(TrendYAxis, NiceStepsArePowersOfTenTimesOneTwoTwoAndAHalfOrFive) {
    // The step is rounded up, never down: the padded range of 0 to 10 is 12.4, a fifth of it is
    // 2.48, and that becomes 2.5. Zero, negative and NaN inputs give 1.
    const std::pair<double, double> cases[] = {{2.48, 2.5}, {2.95, 5}, {0.595, 1}, {0.4, 0.5},       {7, 10},
                                               {1, 1},      {0, 1},    {-3, 1},    {std::nan(""), 1}};
    for (const auto& [x, step] : cases) {
        EXPECT_DOUBLE_EQ(trendNiceStep(x), step) << x;
    }
}

TEST(TrendXAxis, LabelsSitAtBothEndsAndEvenlyBetween) {
    struct Case {
        int points;
        std::vector<double> xs;
    };
    // Positions are even fractions of the last index, rounded to whole points: 29 / 4 = 7.25 gives
    // 0, 7, 15, 22 and 29. A single point has no span and gets no label.
    const Case cases[] = {
        {30, {0, 7, 15, 22, 29}},
        {40, {0, 8, 16, 23, 31, 39}},
        {2, {0, 1}},
        {1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.points);
        std::vector<double> xs;
        for (const TrendXAxisLabel& label :
             buildTrendXAxisLabels(axisLine(axisDay("2024-06-01"), c.points))) {
            xs.push_back(label.x);
        }
        EXPECT_EQ(xs, c.xs);
    }
}

TEST(TrendXAxis, DateTextsFollowTheChartsSpan) {
    // About three months from 28 March: the first month's days, then month names.
    std::vector<std::string> texts;
    // Day 92 is 28 June. The six labels fall on days 0, 18, 37, 55, 74 and 92, so May and June
    // each come twice.
    for (const TrendXAxisLabel& label : buildTrendXAxisLabels(axisLine(axisDay("2024-03-28"), 93))) {
        texts.push_back(label.text);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"28", "4月", "5月", "5月", "6月", "6月"}));

    struct Case {
        const char* date;
        int days;
        const char* text;
    };
    // The rows come in pairs on either side of a limit: up to 35 days a day number, up to 120 a
    // month name except in the chart's first month (March here), up to 400 the year in place of
    // January, and beyond that year and month.
    const Case cases[] = {
        {"2025-07-07", 35, "7"},     {"2025-07-07", 36, "7月"},  {"2025-03-09", 120, "9"},
        {"2025-01-15", 121, "2025"}, {"2025-07-15", 400, "7月"}, {"2025-07-15", 401, "2025-07"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.date + std::string(" over ") + std::to_string(c.days));
        EXPECT_EQ(formatTrendXAxisLabel(axisDay(c.date), axisDay("2025-03-01"), c.days), c.text);
    }
}

} // namespace
} // namespace varnelo
