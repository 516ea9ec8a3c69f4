// The one builder of fund summaries from a valuation or official-NAV document and its extras.
#include "core/json/json_text.h"
#include "data/models/fund_models.h"
#include "data/services/market/fund_detail_summary.h"
#include "data/services/market/pingzhong_script.h"
#include "support/json_literal.h"
#include "support/real_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace varnelo;
using namespace varnelo::testing;

namespace {

// Checks how one builder merges a fund document with its extras (history, period returns, script
// variables, rating, category) into a summary. The tests take one group of members at a time: the
// official NAV with its date and change, the estimate, the period returns, and at last the whole
// layout with the source modules kept under "raw". Small helpers make the inputs: history
// snapshots of one or two rows, and a daily trend whose return over a span can be worked out by
// hand. The day below goes into each build, so the results do not follow the real clock.
constexpr std::chrono::sys_days kSummaryToday{std::chrono::year(2026) / 2 / 27};
// A double because it is multiplied into the trend's time values, which are doubles too; whole
// milliseconds of this size are still exact in one.
constexpr double kDayMs = 86'400'000.0;

// The code is passed with blanks around it on purpose, so a summary code of "161725" also proves
// the trimming.
FundSummary build(const Json& detail, const FundDetailExtras& extras = {}) {
    return buildFundSummaryFromDetailJson(" 161725 ", detail, extras, kSummaryToday);
}

// Keys come in the map's own order, so comparing the list checks the order of members as well as
// their presence.
std::vector<std::string> keysOf(const Json& map) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : map.items()) {
        keys.push_back(key);
    }
    return keys;
}

// The rows repeat the same items, newest first, so the snapshot's latest, previous and rows agree
// with each other.
HistorySnapshot snapshotDetailSummary(HistoryItem latest,
                                      std::optional<HistoryItem> previous = std::nullopt) {
    HistorySnapshot history;
    history.latest = latest;
    history.previous = previous;
    history.rows.push_back(latest);
    if (previous) {
        history.rows.push_back(*previous);
    }
    history.recentWindowLoaded = true;
    return history;
}

// A daily NAV trend of `count` points ending on 2026-02-26, NAV 1 + i / 1000.
Json dailyTrend(int count) {
    // Midnight in China of the last day, which is 16:00 UTC of the day before.
    const double end = 1772035200000.0;
    Json trend = Json::array();
    for (int i = 0; i < count; ++i) {
        // The last point gets offset 0 and NAV 1 + (count - 1) / 1000. With 400 points the first
        // lies 399 days back at 1.0 and the last stands at 1.399.
        trend.push_back(Json{{"x", end - (count - 1 - i) * kDayMs}, {"y", 1 + i / 1000.0}});
    }
    return trend;
}

} // namespace

TEST(FundDetailSummary, OfficialNavIsOneUnitOfTheLaterDate) {
    // The two documents, like the two histories below, are one day apart, and the newer one's
    // previous NAV is the older one's NAV. A value taken from the wrong day would look plausible
    // alone, so the cases compare all four members.
    const Json detail26 = json(R"({"dwjz":1.1,"jzrq":"2026-02-26","zzl":2.0,"lastNav":1.078})");
    const Json detail25 = json(R"({"dwjz":1.078,"jzrq":"2026-02-25","zzl":-0.5,"lastNav":1.083})");
    const HistorySnapshot history25 =
        snapshotDetailSummary({"2026-02-25", 1.078, -0.5}, HistoryItem{"2026-02-24", 1.083, 0.1});
    const HistorySnapshot history26 =
        snapshotDetailSummary({"2026-02-26", 1.1, 2.0}, HistoryItem{"2026-02-25", 1.078, -0.5});
    struct Case {
        const char* what;
        Json detail;
        HistorySnapshot history;
        std::optional<double> dwjz;
        std::optional<std::string> jzrq;
        std::optional<double> zzl;
        std::optional<double> lastNav;
    };
    // The later date wins as a whole. On equal dates the sources are mixed by a fixed rule: the
    // history gives the NAV (1.5, not 1.4), the detail gives the change and the previous NAV (0.7
    // and 1.39, not 2.0 and 1.46), and the history fills whichever of those two is missing. A
    // change of 9 without a NAV date belongs to no known day, so it is ignored in favour of the
    // history.
    const Case cases[] = {
        {"the detail is newer: all four from it", detail26, history25, 1.1, "2026-02-26", 2.0, 1.078},
        {"the history is newer: all four from it", detail25, history26, 1.1, "2026-02-26", 2.0, 1.078},
        {"the newer history's missing change is not the detail's of another day", detail25,
         snapshotDetailSummary({"2026-02-26", 1.1, std::nullopt}), 1.1, "2026-02-26", std::nullopt,
         std::nullopt},
        {"same date: the history's NAV, the detail's change and previous NAV",
         json(R"({"dwjz":1.4,"jzrq":"2026-02-26","zzl":0.7,"lastNav":1.39})"),
         snapshotDetailSummary({"2026-02-26", 1.5, 2.0}, HistoryItem{"2026-02-25", 1.46, std::nullopt}), 1.5,
         "2026-02-26", 0.7, 1.39},
        {"same date: missing ones filled from the history", json(R"({"dwjz":1.4,"jzrq":"2026-02-26"})"),
         history26, 1.1, "2026-02-26", 2.0, 1.078},
        {"no history", detail25, HistorySnapshot{}, 1.078, "2026-02-25", -0.5, 1.083},
        {"a valuation document without a NAV date", json(R"({"gsz":1.2,"gszzl":0.5,"zzl":9})"), history26,
         1.1, "2026-02-26", 2.0, 1.078},
        {"neither", json("{}"), HistorySnapshot{}, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Made anew for each case, so only the history can differ from the defaults.
        FundDetailExtras extras;
        extras.history = c.history;
        const FundSummary summary = build(c.detail, extras);
        EXPECT_EQ(summary.dwjz(), c.dwjz);
        EXPECT_EQ(summary.jzrq(), c.jzrq);
        EXPECT_EQ(summary.zzl(), c.zzl);
        EXPECT_EQ(summary.lastNav(), c.lastNav);
    }
    // Without a NAV date anywhere "jzrq" is the empty text.
    EXPECT_EQ(build(json("{}")).raw()["jzrq"], "");
}

TEST(FundDetailSummary, EstimateFields) {
    // Without an estimate of its own the document gets one from the NAV and the estimated change:
    // 1.2 * (1 + 2.5 / 100) = 1.23.
    const FundSummary derived = build(json(R"({"dwjz":1.2,"gszzl":2.5,"name":" 白酒 "})"));
    ASSERT_TRUE(derived.gsz());
    EXPECT_DOUBLE_EQ(*derived.gsz(), 1.23);
    EXPECT_EQ(derived.code(), "161725");
    EXPECT_EQ(derived.name(), "白酒");
    // A given estimate, even as text, wins over the derived one, which would be 1.23 here.
    EXPECT_EQ(build(json(R"({"dwjz":1.2,"gsz":"1.3","gszzl":2.5})")).gsz(), 1.3);
    // The change alone has no NAV to start from, so nothing is derived.
    EXPECT_EQ(build(json(R"({"gszzl":2.5})")).gsz(), std::nullopt);

    // Seconds are cut only when they have two digits; "14:35:1" is no complete time, so that text
    // passes unchanged. Empty and null give no value.
    const std::pair<Json, std::optional<std::string>> times[] = {
        {"2024-03-01 14:35:12", "2024-03-01 14:35"},
        {" 2024-03-01 14:35 ", "2024-03-01 14:35"},
        {"14:35", "14:35"},
        {"14:35:12", "14:35"},
        {"2024-03-01 14:35:1", "2024-03-01 14:35:1"},
        {"", std::nullopt},
        {Json(), std::nullopt},
    };
    for (const auto& [value, expected] : times) {
        SCOPED_TRACE(dumpJson(value));
        EXPECT_EQ(normalizeTime(value), expected);
    }
}

TEST(FundDetailSummary, PeriodPrecedence) {
    // Per member, its sources in order: period returns, two detail members, the script, computed.
    struct Row {
        const char* member;
        const char* periodReturn;
        const char* detailFirst;
        const char* detailSecond;
        const char* script;
        int days;
    };
    // The members come in pairs that share period return, script variable and day count, but each
    // looks in the detail for its own name before its twin's. Mind the names: "syl_1y" is the span
    // of 30 days and "syl_1n" the one of 365.
    const Row rows[] = {
        {"week1", "week", "week1", "week", "syl_1z", 7},
        {"week", "week", "week", "week1", "syl_1z", 7},
        {"month1", "month", "month1", "syl_1y", "syl_1y", 30},
        {"syl_1y", "month", "syl_1y", "month1", "syl_1y", 30},
        {"month3", "month3", "month3", "syl_3y", "syl_3y", 90},
        {"syl_3y", "month3", "syl_3y", "month3", "syl_3y", 90},
        {"month6", "month6", "month6", "syl_6y", "syl_6y", 180},
        {"syl_6y", "month6", "syl_6y", "month6", "syl_6y", 180},
        {"year1", "year1", "year1", "syl_1n", "syl_1n", 365},
        {"syl_1n", "year1", "syl_1n", "year1", "syl_1n", 365},
    };
    // 400 points reach 399 days back, so even the 365-day span finds its base inside the trend.
    const Json trend = dailyTrend(400);
    for (const Row& row : rows) {
        // Level 0 has every source; each next level drops the best one left.
        for (int level = 0; level <= 4; ++level) {
            SCOPED_TRACE(std::string(row.member) + " level " + std::to_string(level));
            FundDetailExtras extras;
            Json detail = Json::object();
            if (level <= 0) {
                extras.periodReturns[row.periodReturn] = 0; // 0 is a number and wins
            }
            if (level <= 1) {
                detail[row.detailFirst] = "1.5%";
            }
            if (level <= 2) {
                detail[row.detailSecond] = 2.5;
            }
            // The trend is there at every level, so the computed value is always available and
            // still must give way to each better source.
            extras.pingzhong["Data_netWorthTrend"] = trend;
            if (level <= 3) {
                extras.pingzhong[row.script] = "3.5";
            }
            // Indexed by level: entry n is the value of the best source still present at that
            // level.
            const std::optional<double> expected[] = {0.0, 1.5, 2.5, 3.5,
                                                      computePeriodReturn(trend, row.days)};
            // Taken by value, because the summary it comes from is a temporary that ends with this
            // statement.
            const Json raw = build(detail, extras).raw();
            ASSERT_TRUE(raw[row.member].is_number());
            EXPECT_DOUBLE_EQ(raw[row.member].get<double>(), *expected[level]);
        }
    }
    // A text that is no number gives the next source its turn; no source at all leaves it absent.
    FundDetailExtras extras;
    extras.periodReturns = json(R"({"week":"NaN"})");
    // Both "NaN" and "--" are passed over, in the period returns and in the first detail member,
    // before the 4 of the second one is used.
    EXPECT_EQ(build(json(R"({"week1":"--","week":4})"), extras).raw()["week1"], 4.0);
    // The key is still written, with null as its value; the layout test below sees it in the list
    // too.
    EXPECT_TRUE(build(json("{}")).raw()["year1"].is_null());
    EXPECT_EQ(build(json("{}")).year1(), std::nullopt);
}

TEST(FundDetailSummary, ComputedPeriodReturn) {
    const Json trend = dailyTrend(400);
    // The base is the last point at or before the end minus the period: 30 points back.
    EXPECT_DOUBLE_EQ(*computePeriodReturn(trend, 30), (1.399 - 1.369) / 1.369 * 100);
    // A trend that starts 10 days before its end takes its first point for the longer periods.
    const Json shortTrend = dailyTrend(11);
    // The NAV goes from 1.000 to 1.010 over the whole trend, so each of these spans gives 1%
    // instead of no value.
    for (const int days : {30, 90, 180, 365}) {
        SCOPED_TRACE(days);
        EXPECT_DOUBLE_EQ(*computePeriodReturn(shortTrend, days), (1.010 - 1.0) / 1.0 * 100);
    }
    // Order does not matter; points lacking a coordinate, or with one that is no finite number, drop.
    const Json shuffled =
        json(R"([{"x":1772035200000,"y":"1.2"},{"x":"1771430400000","y":1.0},{"x":1771948800000},)"
             R"({"x":"Infinity","y":2},{"y":1},7])");
    // The two usable points lie exactly 7 days apart, so this also shows that a point right at the
    // limit counts as the base: (1.2 - 1.0) / 1.0 is 20%. Were the infinite time kept, it would
    // sort as the end of the trend.
    EXPECT_DOUBLE_EQ(*computePeriodReturn(shuffled, 7), 20.0);
    // The points are 10 days apart, so the first one is the base, and its NAV of 0 cannot be
    // divided by.
    EXPECT_EQ(computePeriodReturn(json(R"([{"x":1,"y":0},{"x":864000001,"y":1}])"), 7),
              std::nullopt); // base 0
    // A lone point would have to be its own base, which gives no return, not 0%.
    EXPECT_EQ(computePeriodReturn(json(R"([{"x":1,"y":1}])"), 7), std::nullopt);
    EXPECT_EQ(computePeriodReturn(json("[]"), 7), std::nullopt);
    EXPECT_EQ(computePeriodReturn(json("{}"), 7), std::nullopt);
}

TEST(FundDetailSummary, MembersAndModules) {
    // The detail lacks "zzl" and "lastNav", gives "dataSource" as text and the chart flag as a
    // number, and carries one member the builder does not know.
    const Json detail =
        json(R"({"name":"招商中证白酒指数(LOF)A","dwjz":0.6867,"jzrq":"2026-02-26","gsz":0.6905,)"
             R"("gszzl":0.55,"gztime":"2026-02-27 15:00:00","dataSource":"3","showImageChart":0,)"
             R"("extra":"kept"})");
    // What the realtime, valuation and official-NAV fetches pass: the modules are the detail and the
    // history alone.
    FundDetailExtras realtime;
    realtime.history = snapshotDetailSummary({"2026-02-26", 0.6867, -1.48});
    realtime.categoryDesc = "指数型-股票";
    const Json raw = build(detail, realtime).raw();
    // The NAV, estimate and period members are listed even where no source has a value, as with
    // "lastNav" here: the detail lacks it and the history has a single row.
    EXPECT_EQ(keysOf(raw),
              (std::vector<std::string>{"code",           "name",         "dwjz",   "gsz",     "gszzl",
                                        "gztime",         "jzrq",         "zzl",    "lastNav", "dataSource",
                                        "showImageChart", "week1",        "week",   "month1",  "syl_1y",
                                        "month3",         "syl_3y",       "month6", "syl_6y",  "year1",
                                        "syl_1n",         "categoryDesc", "raw"}));
    // The text "3" has become a number and the 0 below a boolean, so readers of the summary need
    // not handle both forms.
    EXPECT_EQ(raw["dataSource"], 3);
    EXPECT_EQ(raw["showImageChart"], false);
    EXPECT_EQ(raw["gztime"], "2026-02-27 15:00");
    EXPECT_EQ(keysOf(raw["raw"]), (std::vector<std::string>{"detail", "history"}));
    // The detail module keeps members the summary itself has no place for.
    EXPECT_EQ(raw["raw"]["detail"]["extra"], "kept");
    // The category is added to the detail module under both spellings, though the detail passed in
    // had neither.
    EXPECT_EQ(raw["raw"]["detail"]["CATEGORYDESC"], "指数型-股票");
    EXPECT_EQ(raw["raw"]["detail"]["categoryDesc"], "指数型-股票");
    EXPECT_EQ(raw["raw"]["history"], realtime.history.toJson());

    // No history content, no category: the detail alone, and no flags the detail does not have.
    const Json bare = build(json(R"({"gsz":1})")).raw();
    EXPECT_EQ(keysOf(bare["raw"]), std::vector<std::string>{"detail"});
    // These members appear only when the source has them; unlike the period members they get no
    // null.
    EXPECT_FALSE(bare.contains("dataSource"));
    EXPECT_FALSE(bare.contains("noValuation"));
    EXPECT_FALSE(bare.contains("categoryDesc"));
    EXPECT_FALSE(bare["raw"]["detail"].contains("categoryDesc"));

    // Everything at hand, as the detail fetch has it: every module, in order.
    FundDetailExtras all = realtime;
    // Only the week is given here, so the longer periods fall through to the script, as the year
    // check at the end shows.
    all.periodReturns = json(R"({"week":1.2})");
    all.pingzhong = parsePingzhongScript(realFixture("eastmoney-pingzhongdata-161725.js"));
    all.rating = json(R"({"rank":5})");
    const FundSummary full = build(detail, all);
    EXPECT_EQ(keysOf(full.raw()["raw"]),
              (std::vector<std::string>{"detail", "history", "periodReturns", "trendSeries", "sameRankSeries",
                                        "percentRankSeries", "positionSeries", "scaleSeries",
                                        "assetAllocationSeries", "holderStructureSeries",
                                        "performanceEvaluationSnapshot", "managerSnapshot",
                                        "sameTypeSnapshot", "pingzhongdata", "rating"}));
    const Json& modules = full.raw()["raw"];
    // One rank series is stored under two names, so a change to one module has to reach the other.
    EXPECT_EQ(modules["sameRankSeries"], modules["percentRankSeries"]);
    EXPECT_EQ(modules["trendSeries"]["lastUpdatedDay"], "2026-02-27");
    // The script's variables are kept whole beside the series extracted from them.
    EXPECT_EQ(modules["pingzhongdata"], all.pingzhong);
    EXPECT_EQ(full.week1(), 1.2);
    ASSERT_TRUE(full.year1());
    EXPECT_DOUBLE_EQ(*full.year1(), -13.69); // the script's "syl_1n"
}
