// The trend chart's lines and drawdown from the cached "trendSeries" module and the per-fund
// script. Script times are epoch milliseconds of China midnight, as the real script has them; the
// tests run with the machine far from China (ctest sets America/Los_Angeles), where a date taken in
// the machine's zone would be the day before.
#include "core/json/json.h"
#include "data/services/market/fund_detail_series.h"
#include "data/services/market/pingzhong_script.h"
#include "features/fund_detail/trend_lines.h"
#include "shared/china_time.h"
#include "support/json_literal.h"
#include "support/real_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace varnelo {
namespace {

using std::chrono::days;
using std::chrono::sys_days;
using testing::json;

// For literal keys that parse; the result is dereferenced without a check.
sys_days trendDay(const char* key) {
    return *parseDateKey(key);
}

std::string trendKey(sys_days day) {
    return dateKeyOf(day);
}

// Epoch milliseconds of midnight in China on `day`.
std::int64_t trendChinaMs(sys_days day) {
    // Midnight at UTC+8 is 8 hours before midnight UTC: 2024-06-17 becomes 2024-06-16 16:00 UTC,
    // which is still the morning of the 16th in Los Angeles.
    return std::chrono::duration_cast<std::chrono::milliseconds>(day.time_since_epoch() -
                                                                 std::chrono::hours(8))
        .count();
}

// One day of the script's NAV list. An empty `peer` or `index` leaves its key out of the item,
// which is not the same as a value of 0.
struct TrendNav {
    sys_days day;
    double nav = 1;
    std::optional<double> peer;
    std::optional<double> index;
};

Json trendNavItem(const TrendNav& nav) {
    Json item = Json::object();
    item["x"] = trendChinaMs(nav.day);
    item["y"] = nav.nav;
    if (nav.peer) {
        item["syl"] = *nav.peer;
    }
    if (nav.index) {
        item["hs300"] = *nav.index;
    }
    return item;
}

// A null `grandTotal` leaves the key out, so the script then has a NAV list and no companion
// series.
Json trendScript(const std::vector<TrendNav>& navs, Json grandTotal = Json()) {
    Json script = Json::object();
    Json trend = Json::array();
    for (const TrendNav& nav : navs) {
        trend.push_back(trendNavItem(nav));
    }
    script["Data_netWorthTrend"] = std::move(trend);
    if (!grandTotal.is_null()) {
        script["Data_grandTotal"] = std::move(grandTotal);
    }
    return script;
}

// NAVs on the weekdays from `first` to `last`.
std::vector<TrendNav> trendWeekdays(sys_days first, sys_days last) {
    std::vector<TrendNav> navs;
    for (sys_days day = first; day <= last; day += days(1)) {
        // The ISO encoding counts Monday as 1 and Sunday as 7, so up to 5 are the weekdays.
        if (std::chrono::weekday(day).iso_encoding() <= 5) {
            // The NAV rises by 0.01 with each kept day, so no two days share a value and a wrong
            // base shows up in the result.
            navs.push_back({day, 1 + static_cast<double>(navs.size()) / 100});
        }
    }
    return navs;
}

// NAVs on `count` calendar days from `first`.
std::vector<TrendNav> trendDays(sys_days first, int count) {
    std::vector<TrendNav> navs;
    for (int i = 0; i < count; ++i) {
        // Rises by 0.01 a day from 1, so the list has no fall in it.
        navs.push_back({first + days(i), 1 + i / 100.0});
    }
    return navs;
}

// Covers the days `from` to `to` - 1, counted from `first`, as pairs of time and value. The value
// counts on from day 0 even where the series starts later: from 2 to 10 with 50 gives 52 to 59. A
// null name leaves the key out.
Json trendSeries(const char* name, sys_days first, int from, int to, double valueOfDay0) {
    Json data = Json::array();
    for (int i = from; i < to; ++i) {
        data.push_back(Json::array({trendChinaMs(first + days(i)), valueOfDay0 + i}));
    }
    Json series = Json::object();
    if (name) {
        series["name"] = name;
    }
    series["data"] = std::move(data);
    return series;
}

// Points into `lines`, so the result is valid only as long as that vector lives unchanged; null if
// the label is missing.
const TrendLine* trendLineNamed(const std::vector<TrendLine>& lines, std::string_view label) {
    for (const TrendLine& line : lines) {
        if (line.label == label) {
            return &line;
        }
    }
    return nullptr;
}

std::vector<std::string> trendLabels(const std::vector<TrendLine>& lines) {
    std::vector<std::string> labels;
    for (const TrendLine& line : lines) {
        labels.push_back(line.label);
    }
    return labels;
}

// A Monday, so ranges that end here have a weekend just before their last day.
const sys_days kTrendToday = trendDay("2024-06-17");

TEST(TrendWindow, BeginsOnTheRangeStartOrTheLastNavDayBeforeIt) {
    struct Case {
        const char* name;
        Json list;
        int rangeIndex;
        std::size_t items;
        const char* start; // "" for none
        const char* end;
    };
    const auto weekdays = trendWeekdays(trendDay("2024-01-02"), trendDay("2024-06-17"));
    // Ends three days before kTrendToday, which shows that the range is counted back from the last
    // NAV and not from today.
    const auto toFriday = trendWeekdays(trendDay("2024-01-02"), trendDay("2024-06-14"));
    // Items without a time give no dates, so the window falls back to a number of items: 132 for
    // range 2, the whole list if it is shorter, and no limit for range 5.
    Json unreadable = Json::array();
    for (int i = 0; i < 200; ++i) {
        unreadable.push_back(json(R"({"y": 1.5})"));
    }
    Json shortUnreadable = Json::array();
    for (int i = 0; i < 100; ++i) {
        shortUnreadable.push_back(json(R"({"y": 1.5})"));
    }
    // Elements that do not read are left out as soon as one element does.
    Json mixed = trendScript(trendDays(trendDay("2024-06-10"), 3))["Data_netWorthTrend"];
    // Three ways not to read: a time some 300,000 years ahead, a value that is no number on the
    // otherwise good day 2024-06-14, and an array where an object belongs. The window has to end
    // on 2024-06-12, so the second must not lend its date either.
    mixed.push_back(json(R"({"x": 1e16, "y": 1})"));
    mixed.push_back(json(R"({"x": 1718294400000, "y": "NaN"})"));
    mixed.push_back(json("[1, 2]"));
    const Case cases[] = {
        // 2024-06-17 - 30 days is Saturday 05-18: the window begins on Friday 05-17.
        {"weekend start", trendScript(weekdays)["Data_netWorthTrend"], 0, 22, "2024-05-17", "2024-06-17"},
        // 2024-06-14 - 30 days is Wednesday 05-15, a NAV day.
        {"start with a NAV", trendScript(toFriday)["Data_netWorthTrend"], 0, 23, "2024-05-15", "2024-06-14"},
        {"since launch", trendScript(weekdays)["Data_netWorthTrend"], 5, weekdays.size(), "2024-01-02",
         "2024-06-17"},
        {"none reads, 6 months", unreadable, 2, 132, "", ""},
        {"none reads, fewer than the count", shortUnreadable, 2, 100, "", ""},
        {"none reads, since launch", unreadable, 5, 200, "", ""},
        {"unreadable elements skipped", mixed, 5, 3, "2024-06-10", "2024-06-12"},
        {"not a list", json(R"({"y": 1})"), 2, 0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TrendWindow window = buildTrendWindow(c.list, c.rangeIndex, kTrendToday);
        EXPECT_EQ(window.items.size(), c.items);
        EXPECT_EQ(window.start ? trendKey(*window.start) : "", c.start);
        EXPECT_EQ(window.end ? trendKey(*window.end) : "", c.end);
    }
}

TEST(TrendLines, TheWindowsFirstNavIsTheBaseAndDatesAreChinaDays) {
    const auto navs = trendWeekdays(trendDay("2024-01-02"), trendDay("2024-06-17"));
    // The key has to be a day in the list, because the found element is read without a check.
    const auto navOn = [&](const char* key) {
        return std::find_if(navs.begin(), navs.end(),
                            [&](const TrendNav& nav) { return nav.day == trendDay(key); })
            ->nav;
    };
    const Json script = trendScript(navs);
    // An empty cache object has no rows, so the lines come from the script.
    const auto lines = buildTrendLines("白酒指数", Json::object(), script, 0, kTrendToday);
    ASSERT_EQ(lines.size(), 1U);
    const TrendLine& fund = lines[0];
    EXPECT_EQ(fund.label, "白酒指数");
    EXPECT_EQ(fund.color, 0xFF5E7FF1U);
    ASSERT_EQ(fund.points.size(), 22U);
    EXPECT_EQ(trendKey(fund.points.front().date), "2024-05-17");
    // The base is the window's own first day, so the line begins at 0 %.
    EXPECT_EQ(fund.points.front().value, 0);
    EXPECT_EQ(trendKey(fund.points.back().date), "2024-06-17");
    // x is the position in the window, not a count of calendar days: 22 weekdays give 0 to 21
    // although 31 days lie between the ends.
    EXPECT_EQ(fund.points.back().x, 21);
    const double base = navOn("2024-05-17");
    // In numbers: the NAV of 05-17 is 1.98 and that of 06-17 is 2.19, a rise of about 10.6 %.
    EXPECT_NEAR(fund.points.back().value, (navOn("2024-06-17") - base) / base * 100, 1e-9);
}

TEST(TrendLines, TheCacheWinsWithTwoRowsInRangeAndFallsBackOtherwise) {
    // The labels show which source was used: only the script has this index series, and only the
    // first cache case has peer values.
    const Json grandTotal = Json::array({trendSeries("沪深300", trendDay("2024-06-10"), 0, 8, 0)});
    const Json script = trendScript(trendDays(trendDay("2024-06-10"), 8), grandTotal);
    struct Case {
        const char* name;
        const char* cache;
        std::vector<std::string> labels;
        std::size_t fundPoints;
    };
    // The cache is used when at least two of its rows fall in the range and the first of them has
    // a usable NAV, since that NAV is the divisor for the whole line. In the other cases the
    // script's 8 days are drawn, and nothing of the cache is mixed in.
    const Case cases[] = {
        {"two rows in range",
         R"({"rows": [
            {"date": "2024-06-17", "nav": 1.2, "peer": 3.5},
            {"date": "2024-06-14", "nav": 1.0, "peer": 1.5}]})",
         {"基金", "同类平均"},
         2},
        {"one row in range",
         R"({"rows": [
            {"date": "2024-01-02", "nav": 1.0}, {"date": "2024-06-17", "nav": 1.2}]})",
         {"基金", "沪深300"},
         8},
        {"first row in range with NAV 0",
         R"({"rows": [
            {"date": "2024-06-14", "nav": 0}, {"date": "2024-06-17", "nav": 1.2}]})",
         {"基金", "沪深300"},
         8},
        {"first row in range without NAV",
         R"({"rows": [
            {"date": "2024-06-14"}, {"date": "2024-06-17", "nav": 1.2}]})",
         {"基金", "沪深300"},
         8},
        {"no cache", "{}", {"基金", "沪深300"}, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto lines = buildTrendLines("基金", json(c.cache), script, 0, kTrendToday);
        EXPECT_EQ(trendLabels(lines), c.labels);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0].points.size(), c.fundPoints);
    }
    // The cached rows sort by date; the peer values are drawn as they are.
    const auto cached = buildTrendLines("基金", json(cases[0].cache), script, 0, kTrendToday);
    // The rows are given newest first. Sorted, 1.0 on the 14th is the base and 1.2 on the 17th is
    // 20 %.
    EXPECT_NEAR(cached[0].points[1].value, 20, 1e-9);
    // The fund line is rebased, but a cached peer value is already a percentage and stays 1.5
    // instead of becoming 0.
    EXPECT_EQ(cached[1].points[0].value, 1.5);
    EXPECT_EQ(trendKey(cached[1].points[1].date), "2024-06-17");
}

TEST(TrendLines, GrandTotalSeriesAreLabelledColouredAndRebasedOnTheWindow) {
    const sys_days first = trendDay("2024-06-01");
    auto withPeerRows = trendDays(first, 10);
    for (auto& nav : withPeerRows) {
        // The same value on each day, so the window has peer values for the case where no peer
        // series is given.
        nav.peer = 7;
    }
    struct Case {
        const char* name;
        Json grandTotal;
        std::vector<TrendNav> navs;
        std::vector<std::string> labels; // after the fund line
        std::vector<std::uint32_t> colors;
    };
    // The fund's own series is dropped, as the fund line already comes from the NAVs. Without
    // names the place decides: the first series counts as the fund's own, the second as 同类平均 and
    // the third as 沪深300. Where the script has only the index, the peer line is built from the row
    // values and comes after it.
    const Case cases[] = {
        {"the usual three",
         Json::array({trendSeries("本基金", first, 0, 10, 5), trendSeries("同类平均", first, 2, 10, 50),
                      trendSeries("沪深300", first, 0, 10, 80)}),
         trendDays(first, 10),
         {"同类平均", "沪深300"},
         {0xFFB2D62E, 0xFF5A6187}},
        {"only the index, with peer rows",
         Json::array({trendSeries("沪深300", first, 0, 10, 80)}),
         withPeerRows,
         {"沪深300", "同类平均"},
         {0xFFB2D62E, 0xFFB2D62E}},
        {"three unnamed series",
         Json::array({trendSeries(nullptr, first, 0, 10, 1), trendSeries(nullptr, first, 0, 10, 2),
                      trendSeries(nullptr, first, 0, 10, 3)}),
         trendDays(first, 10),
         {"同类平均", "沪深300"},
         {0xFFB2D62E, 0xFF5A6187}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto lines =
            buildTrendLines("基金", Json::object(), trendScript(c.navs, c.grandTotal), 5, kTrendToday);
        // The fund line comes first, so companion i is line i + 1, and the loop needs the count to
        // be right.
        ASSERT_EQ(lines.size(), c.labels.size() + 1);
        for (std::size_t i = 0; i < c.labels.size(); ++i) {
            EXPECT_EQ(lines[i + 1].label, c.labels[i]);
            EXPECT_EQ(lines[i + 1].color, c.colors[i]);
        }
    }
    // Each series starts at 0 on the first window day it covers, at that day's position.
    const auto usual = buildTrendLines("基金", Json::object(),
                                       trendScript(cases[0].navs, cases[0].grandTotal), 5, kTrendToday);
    // The peer series covers days 2 to 9 with 52 to 59. Its first point stays at x = 2 rather than
    // moving to 0, and less its first value it runs from 0 to 7.
    EXPECT_EQ(usual[1].points.front().x, 2);
    EXPECT_EQ(usual[1].points.front().value, 0);
    EXPECT_EQ(usual[1].points.back().value, 7);
    EXPECT_EQ(usual[2].points.front().x, 0);
    EXPECT_EQ(usual[2].points.front().value, 0);
}

TEST(TrendLines, TheScriptNamesTheFundsOwnSeriesByTheFundsShortenedName) {
    // The captured script of 161725: "招商中证白酒指数(LO", "同类平均", "沪深300".
    const Json script = parsePingzhongScript(testing::realFixture("eastmoney-pingzhongdata-161725.js"));
    const auto lines =
        buildTrendLines("招商中证白酒指数(LOF)A", Json::object(), script, 2, trendDay("2026-02-28"));
    EXPECT_EQ(trendLabels(lines),
              (std::vector<std::string>{"招商中证白酒指数(LOF)A", "同类平均", "沪深300"}));
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_EQ(lines[1].color, 0xFFB2D62EU);
    EXPECT_EQ(lines[2].color, 0xFF5A6187U);
    EXPECT_EQ(lines[1].points.front().value, 0);
    EXPECT_EQ(lines[2].points.front().value, 0);

    const Json series = json(R"({"name": "招商中证白酒指数(LO"})");
    // The script's name is the beginning of the fund's name, cut off, and that is enough to mark
    // the series as the fund's own.
    EXPECT_EQ(normalizeGrandTotalLabel("招商中证白酒指数(LO", 0, series, "招商中证白酒指数(LOF)A"), "本基金");
    // An index name is not taken for the fund's own series although the fund's name begins with
    // it; an index fund would otherwise lose its comparison line.
    EXPECT_EQ(normalizeGrandTotalLabel("沪深300", 0, series, "沪深300指数增强A"), "沪深300");
    EXPECT_EQ(normalizeGrandTotalLabel("招商中证白酒指数(LO", 0, series, ""), "招商中证白酒指数(LO");
}

TEST(TrendLines, TheRealScriptsCachedSeriesServesAloneWithoutItsCompanions) {
    // The real "Data_netWorthTrend" rows carry no "syl" or "hs300", so the cached module made of
    // them has no "peer" or "market": once it is stored, the chart shows the fund line alone, and
    // the script's "同类平均" and "沪深300" series are not laid onto the cache's days.
    const sys_days today = trendDay("2026-02-28");
    const Json script = parsePingzhongScript(testing::realFixture("eastmoney-pingzhongdata-161725.js"));
    const Json cache = extractTrendSeriesCache(script, today);
    const std::string name = "招商中证白酒指数(LOF)A";
    // With fewer than two rows the cache would not be used, and the second half of the loop would
    // test the script twice.
    ASSERT_GE(jsonField(cache, "rows").size(), 2U);
    // Runs from the shortest range to the one since launch, because each range cuts the rows at
    // another day.
    for (int range = 0; range <= 5; ++range) {
        SCOPED_TRACE(range);
        const auto fromScript = buildTrendLines(name, Json::object(), script, range, today);
        EXPECT_EQ(trendLabels(fromScript), (std::vector<std::string>{name, "同类平均", "沪深300"}));
        const auto fromCache = buildTrendLines(name, cache, script, range, today);
        ASSERT_EQ(trendLabels(fromCache), std::vector<std::string>{name});
        // Both paths start the fund at 0 % on the range's first day; the cache takes no base from
        // before the range, so its first day is never earlier than the script's.
        EXPECT_EQ(fromCache[0].points.front().value, 0);
        EXPECT_GE(fromCache[0].points.front().date, fromScript[0].points.front().date);
        // Both paths end on the same day; only the start may differ.
        EXPECT_EQ(fromCache[0].points.back().date, fromScript[0].points.back().date);
    }
}

TEST(TrendLines, AnAlignedSeriesReplacesRowValuesOnlyWhereItCoversEnoughOfTheWindow) {
    // 100 window days; row peer values are 100 + day, the series' rebased values day - its first day.
    struct Case {
        const char* name;
        int rowsFrom; // -1: no row values
        int seriesFrom;
        std::size_t points;
        bool seriesDrawn;
    };
    // In the first case the rows reach from day 0 to the end, so the series replaces the last 50
    // values and the rows keep the first 50. In the second and third the series is left out and
    // the rows stay alone, with 30 and 60 points. Without row values there is nothing to fall back
    // on, so even 10 days of 100 are drawn.
    const Case cases[] = {
        {"rows everywhere, series on the last 50", 0, 50, 100, true},
        {"rows on the last 30, series on the last 50", 70, 50, 30, false}, // 50 of 100 is below 55 %
        {"rows and series on the last 60", 40, 40, 60, false},             // starts after 18 %
        {"no rows, series on the last 10", -1, 90, 10, true},
    };
    const sys_days first = trendDay("2024-01-01");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto navs = trendDays(first, 100);
        // A `rowsFrom` of -1 skips the loop, so no day gets a row value.
        for (int i = 0; c.rowsFrom >= 0 && i < 100; ++i) {
            if (i >= c.rowsFrom) {
                navs[static_cast<std::size_t>(i)].peer = 100 + i;
            }
        }
        // The raw values start at 1000 and are rebased on the series' first day. With a start on
        // day 50, day 60 gives 1060 - 1050 = 10, where the row value would be 160, so each point
        // shows its source.
        const Json grandTotal = Json::array({trendSeries("同类平均", first, c.seriesFrom, 100, 1000)});
        const auto lines =
            buildTrendLines("基金", Json::object(), trendScript(navs, grandTotal), 5, kTrendToday);
        const TrendLine* peer = trendLineNamed(lines, "同类平均");
        ASSERT_NE(peer, nullptr);
        ASSERT_EQ(peer->points.size(), c.points);
        for (const TrendPoint& point : peer->points) {
            // The source is judged point by point, because one line can hold row values up to the
            // series' first day and series values from there on.
            const bool fromSeries = point.x >= c.seriesFrom && c.seriesDrawn;
            EXPECT_EQ(point.value, fromSeries ? point.x - c.seriesFrom : 100 + point.x) << "x " << point.x;
        }
    }
}

TEST(TrendLines, DrawdownIsTheLargestFallFromAPeakInTheRange) {
    const sys_days first = trendDay("2024-06-10");
    auto navs = trendDays(first, 4);
    const double values[] = {1.0, 1.2, 0.9, 1.1};
    for (std::size_t i = 0; i < 4; ++i) {
        navs[i].nav = values[i];
    }
    // The peak is 1.2 and the low after it 0.9: 0.3 / 1.2 = 25 %. The later rise to 1.1 does not
    // lessen it, and the first value, 1.0, is not the base.
    EXPECT_EQ(maxDrawdownText(trendScript(navs), 2, kTrendToday), "25.00%");
    // These NAVs only rise, which is a drawdown of zero; a script without NAVs has none to measure
    // and gives dashes.
    EXPECT_EQ(maxDrawdownText(trendScript(trendDays(first, 4)), 2, kTrendToday), "0.00%");
    EXPECT_EQ(maxDrawdownText(Json::object(), 2, kTrendToday), "--");
    EXPECT_EQ(trendCaption(2, "25.00%"), "6月最大回撤: 25.00%");
    // An index past the last range is captioned like the range since launch.
    EXPECT_EQ(trendCaption(9, "--"), "成立以来最大回撤: --");
}

TEST(TrendLines, MissingCompanionsComeFromRowValuesAndLinesWithoutPointsAreDropped) {
    auto navs = trendDays(trendDay("2024-06-01"), 5);
    // Index values exist on the last two of five days only, and there is no peer value at all.
    navs[3].index = 2.5;
    navs[4].index = 3.5;
    const auto lines = buildTrendLines("基金", Json::object(), trendScript(navs), 5, kTrendToday);
    // No row has a peer value, so that line is left out instead of being returned empty.
    EXPECT_EQ(trendLabels(lines), (std::vector<std::string>{"基金", "沪深300"}));
    EXPECT_EQ(lines[1].color, 0xFF5A6187U);
    // The line starts at the first day with a value and keeps that day's position. Row values are
    // drawn as they are, 2.5 and not rebased to 0.
    EXPECT_EQ(lines[1].points.front().x, 3);
    EXPECT_EQ(lines[1].points.front().value, 2.5);

    // A base of 0 gives the fund no line at all.
    navs[0].nav = 0;
    // The NAV of the first day is the divisor. With 0 there is no percentage to compute, and the
    // index line, which does not depend on it, remains.
    EXPECT_EQ(trendLabels(buildTrendLines("基金", Json::object(), trendScript(navs), 5, kTrendToday)),
              (std::vector<std::string>{"沪深300"}));
}

} // namespace
} // namespace varnelo
