// The points of the compare tab's rank and percentile charts: the cached series before the script,
// the 120-day window, the epoch rule of the script's times, the rank scale and the axis labels.
// ctest runs far from China (America/Los_Angeles), where a date read in the machine's zone would be
// the day before.
#include "core/json/json.h"
#include "data/models/fund_models.h"
#include "features/fund_detail/rank_points.h"
#include "shared/china_time.h"
#include "support/json_literal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnelo {
namespace {

using std::chrono::days;
using std::chrono::sys_days;
using testing::json;

const sys_days kToday = *parseDateKey("2024-06-30");

std::int64_t chinaMidnightMs(int year, int month, int day) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               ChinaWallTime::fromFields(year, month, day).toInstant().time_since_epoch())
        .count();
}

std::vector<std::string> labelsOf(const std::vector<PercentRankPoint>& points) {
    std::vector<std::string> labels;
    for (const PercentRankPoint& point : points) {
        labels.push_back(point.label + "=" + std::to_string(static_cast<int>(point.percent)));
    }
    return labels;
}

// `count` points a day apart from 2024-01-01 (day keys), share = index.
std::vector<PercentRankPoint> dailyPoints(int count) {
    std::vector<PercentRankPoint> points;
    const sys_days first = *parseDateKey("2024-01-01");
    for (int i = 0; i < count; ++i) {
        const std::string key = dateKeyOf(first + days(i));
        points.push_back({key.substr(5), static_cast<double>(i), key});
    }
    return points;
}

TEST(RankPoints, TheStatesCachedSeriesComesBeforeTheScript) {
    const Json script = json(R"({"Data_rateInSimilarPersent": [["2024-05-01", 40], ["2024-05-02", "41%"]]})");
    struct Case {
        const char* name;
        const char* fund; // null: the state lacks the fund
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"the percent series",
         R"({"code": "1", "percentRankSeries": {"rows": [{"date": "2024-05-03", "value": 70}]},
                                   "sameRankSeries": {"rows": [{"date": "2024-05-04", "value": 80}]}})",
         {"05-03=70"}},
        {"the same-rank series when the percent one is absent",
         R"({"code": "1", "sameRankSeries": {"rows": [{"date": "2024-05-04", "value": "80%"}]}})",
         {"05-04=80"}},
        {"an empty percent map is present: no cached points, then the script",
         R"({"code": "1", "percentRankSeries": {}, "sameRankSeries": {"rows": [{"date": "2024-05-04", "value": 80}]}})",
         {"05-01=40", "05-02=41"}},
        {"unusable rows are skipped, one by one",
         R"({"code": "1", "percentRankSeries": {"rows": [{"date": "2024-05-05", "value": "NaN"}, {"date": "bad", "value": 1},
            {"value": 2}, {"date": " 2024-05-06 ", "value": "Infinity"}, "x", {"date": "2024-05-07", "value": " 12.5% "}]}})",
         {"05-07=12"}},
        {"the state lacks the fund", nullptr, {"05-01=40", "05-02=41"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<FundSummary> fund =
            c.fund ? std::optional(FundSummary::fromJson(json(c.fund))) : std::nullopt;
        EXPECT_EQ(labelsOf(buildPercentRankPoints(fund ? &*fund : nullptr, script, kToday)), c.expected);
    }
    // A cached row keeps its date text as stored; a script point gets a time of day.
    const FundSummary cached = FundSummary::fromJson(
        json(R"({"code": "1", "percentRankSeries": {"rows": [{"date": " 2024-05-07 ", "value": 1}]}})"));
    EXPECT_EQ(buildPercentRankPoints(&cached, script, kToday).front().dateText, "2024-05-07");
    EXPECT_EQ(buildPercentRankPoints(nullptr, script, kToday).front().dateText, "2024-05-01 00:00:00");
}

TEST(RankPoints, ScriptTimesFollowTheEpochRuleAsChinaDates) {
    const std::int64_t may1 = chinaMidnightMs(2024, 5, 1);
    // 2001-09-09 01:46:40 UTC: 10^12 milliseconds, or year 33,658 read as seconds.
    const Json script{
        {"data_rate_in_similar_persent",
         Json::array({Json::array({may1 / 1000, 10}), Json::array({may1, 20}),
                      Json::array({std::to_string(may1), 30}), Json::array({1000000000000LL, 40}),
                      Json::array({"bad", 50}), Json::array({may1}), "x"})}};
    const auto points = rankPointsFromScript(script, kToday);
    ASSERT_EQ(points.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(points[static_cast<std::size_t>(i)].dateText, "2024-05-01 00:00:00") << i;
    }
    EXPECT_EQ(points[3].dateText, "2001-09-09 00:00:00");
    // The upper-case name wins when present, even when it holds nothing usable.
    EXPECT_TRUE(
        rankPointsFromScript(
            json(R"({"Data_rateInSimilarPersent": [], "data_rate_in_similar_persent": [[1, 2]]})"), kToday)
            .empty());
}

TEST(RankPoints, TheWindowKeepsTheLast120Days) {
    const std::vector<PercentRankPoint> year = dailyPoints(366);
    const auto kept = limitRankPointsToRecentWindow(year);
    // 2024-12-31 is the last: 2024-09-02 is 120 days before it and stays.
    ASSERT_EQ(kept.size(), 121u);
    EXPECT_EQ(kept.front().dateText, "2024-09-02");

    std::vector<PercentRankPoint> unreadableLast = dailyPoints(200);
    unreadableLast.back().dateText = "昨天";
    EXPECT_EQ(limitRankPointsToRecentWindow(unreadableLast).size(), 200u);

    // A blank date text is passed over when finding the last one, and dropped by the cut.
    std::vector<PercentRankPoint> blankLast = dailyPoints(200);
    blankLast.back().dateText.clear();
    EXPECT_EQ(limitRankPointsToRecentWindow(blankLast).size(), 121u);

    // Dates and date-times compare on one scale: 2024-01-02 is 120 days before 2024-05-01.
    std::vector<PercentRankPoint> mixed = {
        {"01-01", 1, "2024-01-01"}, {"01-02", 2, "2024-01-02"}, {"05-01", 3, "2024-05-01 00:00:00"}};
    EXPECT_EQ(labelsOf(limitRankPointsToRecentWindow(mixed)),
              (std::vector<std::string>{"01-02=2", "05-01=3"}));
    mixed.push_back({"05-01", 4, "2024-05-01 00:00:01"});
    EXPECT_EQ(labelsOf(limitRankPointsToRecentWindow(mixed)),
              (std::vector<std::string>{"05-01=3", "05-01=4"}));
    EXPECT_TRUE(limitRankPointsToRecentWindow({}).empty());
}

TEST(RankPoints, RankScaleAndTooltipTexts) {
    struct Case {
        double percent;
        double rank;
        std::string rankText;
        std::string percentText;
    };
    for (const Case& c : std::vector<Case>{{87.5, 750, "750", "87.50"},
                                           {100, 0, "0", "100.00"},
                                           {0, 6000, "6000", "0.00"},
                                           {120, 0, "0", "120.00"},
                                           {-3, 6000, "6000", "-3.00"},
                                           {99.99, 0.6, "1", "99.99"}}) {
        SCOPED_TRACE(c.percent);
        EXPECT_NEAR(estimatedPeerRank(c.percent), c.rank, 1e-9);
        EXPECT_EQ(peerRankText(c.percent), c.rankText);
        EXPECT_EQ(percentShareText(c.percent), c.percentText);
    }
}

TEST(RankPoints, SparseLabels) {
    const auto byIndex = [](const std::map<int, std::string>& labels) {
        std::vector<int> indexes;
        for (const auto& [index, text] : labels) {
            indexes.push_back(index);
        }
        return indexes;
    };
    // 120 points over several months: the rank chart at most one label per month.
    std::vector<PercentRankPoint> points(120);
    for (int i = 0; i < 120; ++i) {
        points[static_cast<std::size_t>(i)].label = std::to_string(10 + i) + "-15"; // a month per point
    }
    EXPECT_EQ(byIndex(rankSparseLabels(points)), (std::vector<int>{0, 40, 80, 119}));
    EXPECT_EQ(byIndex(percentSparseLabels(points)), (std::vector<int>{0, 24, 48, 72, 96, 119}));
    // A month seen again takes the later index.
    const std::vector<PercentRankPoint> oneMonth = dailyPoints(20);
    EXPECT_EQ(rankSparseLabels(oneMonth), (std::map<int, std::string>{{19, "1月"}}));
    // One point: labelled once.
    EXPECT_EQ(rankSparseLabels(dailyPoints(1)), (std::map<int, std::string>{{0, "1月"}}));
    EXPECT_EQ(percentSparseLabels(dailyPoints(1)), (std::map<int, std::string>{{0, "1月"}}));

    EXPECT_EQ(rankMonthLabel("02-29"), "2月");
    EXPECT_EQ(rankMonthLabel("12-01"), "12月");
    EXPECT_EQ(rankMonthLabel("二月"), "二月");
    EXPECT_EQ(percentCompactLabel("05-02"), "5月");
    EXPECT_EQ(percentCompactLabel("05-03"), "5月");
    EXPECT_EQ(percentCompactLabel("05-04"), "4");
    EXPECT_EQ(percentCompactLabel("05-15"), "15");
    EXPECT_EQ(percentCompactLabel("5-x"), "5-x");
}

} // namespace
} // namespace varnelo
