/*
 * Checks that the fund detail charts turn raw data into the right chart configuration. A test
 * hands a builder a script object, a fund carrying cached modules, or both, then compares the
 * returned categories, series, colours and axis limits with literal expectations. Where a cached
 * module and the script could both supply data, the tests also fix which one wins and when the
 * other is read. The remaining cases cover malformed dates, values and series, which must not
 * shift or break the data around them.
 */
#include "core/json/json.h"
#include "data/models/fund_models.h"
#include "features/fund_detail/insight_chart_data.h"
#include "support/json_literal.h"

#include <gtest/gtest.h>

#include <cmath>

namespace varnelo::testing {
namespace {

using std::chrono::sys_days;
// A fixed day stands in for the current date, so the builders that take one give the same result
// whenever the tests run.
const sys_days kInsightToday = sys_days(std::chrono::year(2026) / 3 / 2);

// Modules are merged over a minimal code and name, so a module key equal to one of those two would
// replace it. The fund then goes through fromJson, so the builders see cached data as it comes out
// of parsing.
FundSummary insightFund(Json modules) {
    Json map = Json{{"code", "161725"}, {"name", "白酒"}};
    for (auto& [key, value] : modules.items()) {
        map[key] = value;
    }
    return FundSummary::fromJson(map);
}

QStringList insightCategories(const InsightChartConfig& config) {
    return config.categories;
}

TEST(InsightChartData, PositionPairsOfTheScriptAreSampledToAboutFour) {
    // The expected lists fit a step of count / 4 rounded up, with the last index added when the
    // step misses it. For 10 the step is 3, giving 0, 3, 6, 9; for 100 it is 25, giving 0, 25, 50,
    // 75 and then 99, so five points rather than four.
    const struct {
        std::size_t count;
        std::vector<std::size_t> taken;
    } cases[] = {
        {10, {0, 3, 6, 9}}, {5, {0, 2, 4}}, {4, {0, 1, 2, 3}}, {100, {0, 25, 50, 75, 99}}, {1, {0}}, {0, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(samplePositionIndexes(c.count), c.taken) << c.count;
    }
    // Through the builder: 10 daily pairs (and an element that is no pair) show days 0, 3, 6, 9.
    Json pairs = Json::array({"不是一对"});
    const long long firstDay = 1767225600000LL; // 2026-01-01 00:00 UTC
    for (int i = 0; i < 10; ++i) {
        // 86400000 is one day in milliseconds, and the value 80 + i carries the day's index, so a
        // value paired with the wrong date would show. The leading text element has to go before
        // sampling: counted in, it would make 11 entries and shift which days are picked.
        pairs.push_back(Json::array({firstDay + i * 86400000LL, 80 + i}));
    }
    const InsightChartConfig config =
        buildPositionChangeChartConfig(nullptr, Json{{"Data_fundSharesPositions", pairs}}, kInsightToday);
    EXPECT_EQ(insightCategories(config),
              (QStringList{"2026-01-01", "2026-01-04", "2026-01-07", "2026-01-10"}));
    // The fatal assertion ends the test here if there is no line, because the next lines
    // dereference the optional.
    ASSERT_TRUE(config.lineSeries);
    EXPECT_EQ(config.lineSeries->values, (std::vector<double>{80, 83, 86, 89}));
    // The top byte 22 is the alpha, so the area under the line is a faint tint of 5470D8.
    EXPECT_EQ(config.lineSeries->fillColor, 0x225470D8U);
    EXPECT_EQ(config.leftAxisMax, 100);
}

TEST(InsightChartData, CachedPositionRowsShowTheFourNewestAndNonMapRowsFallBackToTheScript) {
    Json rows = Json::array();
    // The months are shuffled and each value equals its month, so the expected result needs
    // sorting by date and not input order.
    for (int month : {5, 1, 9, 3, 7, 2, 8, 4, 6, 10}) {
        rows.push_back(
            Json{{"date", "2025-" + std::string(month < 10 ? "0" : "") + std::to_string(month) + "-01"},
                 {"value", month}});
    }
    const FundSummary cached = insightFund(Json{{"positionSeries", Json{{"rows", rows}}}});
    const InsightChartConfig fromCache =
        buildPositionChangeChartConfig(&cached, Json::object(), kInsightToday);
    // Cached rows are not sampled across their range as script pairs are: the latest four are kept
    // and shown oldest first.
    EXPECT_EQ(insightCategories(fromCache),
              (QStringList{"2025-07-01", "2025-08-01", "2025-09-01", "2025-10-01"}));
    EXPECT_EQ(fromCache.lineSeries->values, (std::vector<double>{7, 8, 9, 10}));

    // The rows array is not empty, but neither element is a map, so no row is usable and the
    // script's single pair is shown instead.
    const FundSummary junk = insightFund(Json{{"positionSeries", Json{{"rows", Json::array({1, "a"})}}}});
    const Json script =
        Json{{"Data_fundSharesPositions", Json::array({Json::array({1767225600000LL, 91.5})})}};
    const InsightChartConfig fallback = buildPositionChangeChartConfig(&junk, script, kInsightToday);
    EXPECT_EQ(insightCategories(fallback), QStringList{"2026-01-01"});
    EXPECT_EQ(fallback.lineSeries->values, std::vector<double>{91.5});
}

TEST(InsightChartData, SeriesDatesAreChinaDatesAndAStrayStampReadsAsDashes) {
    // 1719765000000 ms is 2024-06-30 16:30 UTC, which is 00:30 on 1 July at UTC+8. The same moment
    // in seconds must give the same date, so the unit has to be told from the size of the number.
    // 315532800000 ms is 1980-01-01, below the 1990 limit.
    const struct {
        const char* name;
        Json stamp;
        const char* category;
    } cases[] = {
        {"16:30 UTC is the next China day", 1719765000000LL, "2024-07-01"},
        {"seconds", 1719765000LL, "2024-07-01"},
        {"far future", 10000000000000000LL, "--"},
        {"before 1990", 315532800000LL, "--"},
        {"text", "不是日期", "--"},
        {"negative", -5, "--"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json script = Json{{"Data_fundSharesPositions", Json::array({Json::array({c.stamp, 50})})}};
        const InsightChartConfig config = buildPositionChangeChartConfig(nullptr, script, kInsightToday);
        EXPECT_EQ(insightCategories(config), QStringList{QString::fromUtf8(c.category)});
        // A point whose stamp cannot be read stays in the chart under the dashes; only its label
        // is lost.
        EXPECT_TRUE(config.hasData());
    }
    // A cached row's date-time with a zone is read in China too.
    const FundSummary fund = insightFund(
        Json{{"scaleSeries",
              Json{{"rows", Json::array({Json{{"date", "2024-06-30T16:30:00Z"}, {"value", 3}}})}}}});
    EXPECT_EQ(insightCategories(buildScaleChangeChartConfig(&fund, Json::object(), kInsightToday)),
              QStringList{"2024-07-01"});
}

TEST(InsightChartData, HolderSeriesStackInternalInstitutionalIndividualThenTheRestInTheirOrder) {
    // The source order differs from the expected stacking order. The bare text element is dropped,
    // while the series without a name is kept, shown as dashes in the same grey as the other
    // unrecognised name.
    const Json script =
        json(R"({"Data_holderStructure": {"categories": ["2025-06-30", "2025-12-31"], "series": [
        {"name": "机构持有比例", "data": [30.1, 31]}, {"name": "其他甲", "data": [0, 0]},
        {"name": "个人持有比例", "data": [69.8, 68]}, "不是序列", {"data": [0, 0]},
        {"name": "内部持有比例", "data": [0.1, "NaN"]}]}})");
    const InsightChartConfig config = buildHolderStructureChartConfig(nullptr, script);
    std::vector<std::pair<QString, QRgb>> series;
    for (const InsightBarSeries& bar : config.barSeries) {
        series.emplace_back(bar.name, bar.color);
    }
    const std::vector<std::pair<QString, QRgb>> expected = {{"内部持有比例", 0xFFB68AF7},
                                                            {"机构持有比例", 0xFF5470D8},
                                                            {"个人持有比例", 0xFF7CC576},
                                                            {"其他甲", 0xFF9AA2B1},
                                                            {"--", 0xFF9AA2B1}};
    EXPECT_EQ(series, expected);
    EXPECT_EQ(config.barSeries[0].values, (std::vector<double>{0.1, 0})); // "NaN" counts 0
    // The stacked area chart carries its data in barSeries too, not in a separate field.
    EXPECT_EQ(config.type, InsightChartType::StackedArea);
}

TEST(InsightChartData, AnAllocationSeriesOfTypeLineOrOnTheSecondAxisIsTheLineAndTheLaterWins) {
    // The type is matched without regard to case or surrounding spaces, and the axis may be the
    // number 1 or the text "1". A "NaN" axis does not count as the second one, so that series
    // stays a bar.
    const struct {
        const char* name;
        Json series;
        bool line;
    } cases[] = {
        {"line", json(R"({"name": "净资产", "type": "line"})"), true},
        {"Line", json(R"({"name": "净资产", "type": " Line "})"), true},
        {"yAxis text 1", json(R"({"name": "净资产", "yAxis": "1"})"), true},
        {"yAxis 1", json(R"({"name": "净资产", "yAxis": 1})"), true},
        {"bar", json(R"({"name": "净资产", "type": "bar", "yAxis": 0})"), false},
        {"yAxis NaN", json(R"({"name": "净资产", "yAxis": "NaN"})"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json series = c.series;
        series["data"] = Json::array({12.5});
        Json source =
            Json{{"categories", Json::array({"2025-12-31"})},
                 {"series", Json::array({json(R"({"name": "股票占净比", "data": [90]})"), series})}};
        const InsightChartConfig config =
            buildAssetAllocationChartConfig(nullptr, Json{{"Data_assetAllocation", source}});
        EXPECT_EQ(config.lineSeries.has_value(), c.line);
        // The line series is taken out of the bars, leaving only the first series there.
        EXPECT_EQ(config.barSeries.size(), c.line ? 1U : 2U);
        if (c.line) {
            EXPECT_EQ(config.lineSeries->color, 0xFFFF8A34U);
            EXPECT_FALSE(config.lineSeries->fillColor);
        } else {
            EXPECT_EQ(config.barSeries[1].color, 0xFFB8D93BU);
        }
    }
    // Both series qualify as the line. The later one replaces the earlier, which does not return
    // as a bar, so the chart has data with no bars at all.
    const Json two = json(R"({"Data_assetAllocation": {"categories": ["a"], "series": [
        {"name": "甲", "type": "line", "data": [1]}, {"name": "乙", "yAxis": 1, "data": [2]}]}})");
    const InsightChartConfig config = buildAssetAllocationChartConfig(nullptr, two);
    ASSERT_TRUE(config.lineSeries);
    EXPECT_EQ(config.lineSeries->name, QStringLiteral("乙"));
    EXPECT_TRUE(config.barSeries.empty());
    EXPECT_TRUE(config.hasData());
}

TEST(InsightChartData, TheScaleAxisMaximumRoundsUpToThirties) {
    // An exact multiple stays as it is (90), and anything above it moves to the next (91 gives
    // 120). Size counts without its sign: in {-50, 10} the 50 leads to 60, where 10 alone would
    // give 30. NaN is ignored, and empty or all-zero input still gets one step of 30.
    const struct {
        std::vector<double> values;
        double max;
    } cases[] = {
        {{45}, 60}, {{90}, 90}, {{91}, 120}, {{0, 0}, 30}, {{-50, 10}, 60}, {{}, 30}, {{NAN, 12}, 30},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(niceAxisMaxByStep(c.values), c.max);
    }
}

TEST(InsightChartData, AModuleRawThatIsNoMapGivesNoDataWithoutFallingBackToTheScript) {
    const Json script =
        json(R"({"Data_holderStructure": {"categories": ["a"], "series": [{"name": "x", "data": [1]}]},
        "Data_assetAllocation": {"categories": ["a"], "series": [{"name": "x", "data": [1]}]}})");
    // The first module has a "raw" that is text, the second has no "raw" at all. Only the second
    // lets its builder read the script, although the script holds usable data for both charts.
    const FundSummary fund =
        insightFund(Json{{"holderStructureSeries", Json{{"raw", "文本"}}},
                         {"assetAllocationSeries", Json{{"lastUpdatedDay", "2026-03-01"}}}});
    const InsightChartConfig holders = buildHolderStructureChartConfig(&fund, script);
    EXPECT_FALSE(holders.hasData());
    EXPECT_EQ(holders, insightNoDataConfig(InsightChartKind::HolderStructure));
    EXPECT_EQ(holders.emptyText, QStringLiteral("暂无持有人结构数据"));
    // Without a "raw" the script is read.
    EXPECT_TRUE(buildAssetAllocationChartConfig(&fund, script).hasData());
}

TEST(InsightChartData, ABlankCategoryDropsTheValuesAtItsPlaceSoEveryValueKeepsItsDate) {
    // The blank and the null category both sit at index 1, so 20 and 81 must disappear with them.
    // "Infinity" has a valid date and therefore keeps its place as 0, and the text "45.5" is read
    // as a number.
    const Json script = json(R"({
        "Data_fluctuationScale": {"categories": ["2025-03-31", " ", "2025-09-30", "2025-12-31"],
                                  "series": [{"y": 10}, {"y": 20}, {"y": "Infinity"}, {"y": "45.5"}]},
        "Data_assetAllocation": {"categories": ["2025-03-31", null, "2025-09-30"],
                                 "series": [{"name": "股票", "data": [80, 81, 82]}]}})");
    const InsightChartConfig scale = buildScaleChangeChartConfig(nullptr, script, kInsightToday);
    EXPECT_EQ(insightCategories(scale), (QStringList{"2025-03-31", "2025-09-30", "2025-12-31"}));
    EXPECT_EQ(scale.barSeries.at(0).values, (std::vector<double>{10, 0, 45.5}));
    // The largest remaining value, 45.5, rounds up to the next multiple of 30.
    EXPECT_EQ(scale.leftAxisMax, 60);
    const InsightChartConfig allocation = buildAssetAllocationChartConfig(nullptr, script);
    EXPECT_EQ(allocation.barSeries.at(0).values, (std::vector<double>{80, 82}));
}

TEST(InsightChartData, EachChartWithoutASourceShowsOnlyItsEmptyText) {
    const Json nothing = Json::object();
    const struct {
        InsightChartKind kind;
        const char* title;
        const char* empty;
    } cases[] = {
        {InsightChartKind::AssetAllocation, "资产配置", "暂无资产配置数据"},
        {InsightChartKind::HolderStructure, "持有人结构", "暂无持有人结构数据"},
        {InsightChartKind::PositionChange, "仓位变动", "暂无仓位变动数据"},
        {InsightChartKind::ScaleChange, "规模变动", "暂无规模变动数据"},
    };
    for (const auto& c : cases) {
        // Goes through the entry point that picks a builder by kind, so the titles and empty texts
        // also show that each kind reaches its own chart.
        const InsightChartConfig config = buildInsightChartConfig(c.kind, nullptr, nothing, kInsightToday);
        EXPECT_FALSE(config.hasData());
        EXPECT_EQ(config.title, QString::fromUtf8(c.title));
        EXPECT_EQ(config.emptyText, QString::fromUtf8(c.empty));
        EXPECT_TRUE(config.showLegend);
    }
}

} // namespace
} // namespace varnelo::testing
