// The detail screen's series caches extracted from the per-fund script. The date tests put the
// machine in America/Los_Angeles, sixteen hours behind China: a date taken in the machine's zone
// would be the day before.
#include "core/json/json_text.h"
#include "data/services/market/fund_detail_series.h"
#include "data/services/market/pingzhong_script.h"
#include "support/china_instant.h"
#include "support/json_literal.h"
#include "support/real_fixture.h"
#include "support/scoped_env.h"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>

using namespace varnelo;
using namespace varnelo::testing;

namespace {

// Checks how the series extractors turn the variables of a per-fund script, already parsed to
// JSON, into documents of dated rows, raw objects or groups. One test pins the date normalizer,
// the next runs the extractors over a captured script, the third over hand-made variables full of
// edge cases, and the last covers the month-on-month percentage. The day below is passed into the
// date and extractor calls, so the limit on future dates gives the same answer whenever the tests
// run. Tests that depend on the machine's zone hold a zone guard for their whole body.
constexpr std::chrono::sys_days kSeriesToday{std::chrono::year(2026) / 2 / 27};

// Epoch milliseconds of midnight in China of the given day.
std::int64_t chinaMidnightMs(int year, int month, int day) {
    // The script's own time values are epoch milliseconds, so the count can go into a test row as
    // it is; 2024-03-01 gives 1709222400000.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               chinaInstant(year, month, day).time_since_epoch())
        .count();
}

// An extract without "rows" gives an empty list, so callers that take front() or back() rely on
// the extractor having built rows.
std::vector<std::string> datesOf(const Json& extract) {
    std::vector<std::string> dates;
    for (const Json& row : extract.value("rows", Json::array())) {
        dates.push_back(row["date"].get<std::string>());
    }
    return dates;
}

// The machine's zone far from China while it lives.
class FarFromChinaZone {
public:
    FarFromChinaZone()
        : env_(std::in_place, "TZ", QByteArray("America/Los_Angeles")) {
        // The C library caches the zone, and localtime_r() need not look at TZ again by itself, so
        // the change has to be announced.
        tzset();
    }
    ~FarFromChinaZone() {
        // The override ends before tzset() runs, so that the library reads the zone that was in
        // force earlier. In the other order Los Angeles would stay cached for the tests that
        // follow.
        env_.reset();
        tzset();
    }
    // A copy would end the override a second time, at its own end, so the guard has one owner.
    FarFromChinaZone(const FarFromChinaZone&) = delete;
    FarFromChinaZone& operator=(const FarFromChinaZone&) = delete;

    // The day of the month the machine's zone shows at `epochMs`.
    static int localDay(std::int64_t epochMs) {
        const std::time_t seconds = static_cast<std::time_t>(epochMs / 1000);
        std::tm fields{};
        localtime_r(&seconds, &fields);
        return fields.tm_mday;
    }

private:
    // Optional only so that the destructor can end the override in the middle of its body; a plain
    // member would live until after it.
    std::optional<ScopedEnv> env_;
};

const Json& realScript() {
    // Parsed on the first call and kept for the rest of the run; callers share it by const
    // reference and cannot alter it for each other.
    static const Json variables = parsePingzhongScript(realFixture("eastmoney-pingzhongdata-161725.js"));
    return variables;
}

} // namespace

TEST(FundDetailSeries, SeriesDatesAreChinaDates) {
    const FarFromChinaZone zone;
    // This instant is 16:00 UTC and 08:00 in Los Angeles, both on February 29, so a date read in
    // either zone is a day short.
    const std::int64_t march1 = chinaMidnightMs(2024, 3, 1);
    ASSERT_EQ(FarFromChinaZone::localDay(march1), 29); // the premise: still February 29 here
    struct Case {
        const char* what;
        Json value;
        const char* date;
    };
    // Numbers and numeric texts go through the same reading: a compact date if the digits form
    // one, otherwise an epoch. 20241301 has month 13, so it counts as seconds, lands in 1970 and
    // is refused as too old. Date-times with a zone are moved to China first: 00:30 at +09:00 is
    // 23:30 of the day before there. With today as 2026-02-27, 2026-03-01 is the last day
    // accepted. A refused value gives the empty text.
    const Case cases[] = {
        {"epoch milliseconds of China midnight", march1, "2024-03-01"},
        {"the same instant in seconds", march1 / 1000, "2024-03-01"},
        {"milliseconds as a text", std::to_string(march1), "2024-03-01"},
        {"seconds as a text", std::to_string(march1 / 1000), "2024-03-01"},
        {"a floating number", static_cast<double>(march1), "2024-03-01"},
        {"one millisecond before: still the day before in China", march1 - 1, "2024-02-29"},
        {"compact date text", "20240301", "2024-03-01"},
        {"compact date number", 20240301, "2024-03-01"},
        {"date text", " 2024-03-01 ", "2024-03-01"},
        {"date-time text without zone (China time)", "2024-03-01 23:30:00", "2024-03-01"},
        {"date-time text in UTC", "2024-02-29T16:00:00Z", "2024-03-01"},
        {"date-time text in another zone", "2024-03-01T00:30:00+09:00", "2024-02-29"},
        {"compact text that is no date: an epoch of 1970", "20241301", ""},
        {"before 1990", chinaMidnightMs(1989, 12, 31), ""},
        {"two days ahead", chinaMidnightMs(2026, 3, 1), "2026-03-01"},
        {"three days ahead", chinaMidnightMs(2026, 3, 2), ""},
        {"an unreadable text", "yesterday", ""},
        {"an empty text", "  ", ""},
        {"null", Json(), ""},
        {"a boolean", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(normalizeHistorySeriesDate(c.value, kSeriesToday), c.date);
    }
}

TEST(FundDetailSeries, RealScriptSeriesOnChinaDates) {
    const FarFromChinaZone zone;
    const Json& script = realScript();
    // The script is const, and looking up an absent key in a const JSON object is not allowed, so
    // presence is settled before the lookups below.
    ASSERT_TRUE(script.contains("Data_netWorthTrend"));

    const Json trend = extractTrendSeriesCache(script, kSeriesToday);
    // This is the day passed in, not the date of the newest row, which is one day earlier.
    EXPECT_EQ(trend["lastUpdatedDay"], "2026-02-27");
    const std::vector<std::string> trendDates = datesOf(trend);
    // Equal sizes show that no point of the captured trend was dropped.
    EXPECT_EQ(trendDates.size(), script["Data_netWorthTrend"].size());
    // 1432656000000 is midnight of 2015-05-27 in China (16:00 the day before in UTC).
    EXPECT_EQ(trendDates.front(), "2015-05-27");
    EXPECT_EQ(trendDates.back(), "2026-02-26");
    // Comparing the dumped text also pins the member order and that the NAV stays a floating
    // number. "peer" and "market" are left out here, not written as null.
    EXPECT_EQ(dumpJson(trend["rows"][0]), R"({"date":"2015-05-27","nav":1.0})");

    const Json positions = extractPositionSeriesCache(script, kSeriesToday);
    EXPECT_EQ(datesOf(positions).back(), "2026-02-26");
    EXPECT_EQ(positions["rows"].back()["value"], 93.41);

    const Json rank = extractRankSeriesCache(script, kSeriesToday);
    EXPECT_EQ(datesOf(rank).size(), script["Data_rateInSimilarPersent"].size());
    // This series starts three months after the trend, so rows of the two can be matched by date
    // but not by index.
    EXPECT_EQ(datesOf(rank).front(), "2015-08-27");

    const Json scale = extractScaleSeriesCache(script, kSeriesToday);
    EXPECT_EQ(dumpJson(scale["rows"][0]), R"({"date":"2024-12-31","value":354.17,"mom":-15.38})");
    EXPECT_EQ(scale["rows"].size(), 5u);

    // These three extracts carry an object under "raw" instead of building rows.
    for (const auto& extract : {extractAssetAllocationSeriesCache(script, kSeriesToday),
                                extractHolderStructureSeriesCache(script, kSeriesToday),
                                extractPerformanceEvaluationSnapshot(script, kSeriesToday)}) {
        ASSERT_TRUE(extract.contains("raw"));
        EXPECT_TRUE(extract["raw"].is_object());
    }
    EXPECT_FALSE(extractManagerSnapshot(script, kSeriesToday)["rows"].empty());
    // The captured "swithSameType" is written with apostrophes: read as data, it still gives groups,
    // so the stored module counts as present and is not fetched again on every visit.
    ASSERT_TRUE(script["swithSameType"].is_string());
    const Json sameType = extractSameTypeSnapshot(script, kSeriesToday);
    ASSERT_TRUE(sameType["groups"].is_array());
    // The lines below index groups 0 and 1, so a shorter list must stop the test here.
    ASSERT_GE(sameType["groups"].size(), 2u);
    EXPECT_EQ(sameType["groups"][0][0], "017192_天弘中证工业有色金属_126.86");
    EXPECT_EQ(sameType["groups"][1][0], "008326_东财通信A_225.87");
    for (const Json& group : sameType["groups"]) {
        for (const Json& entry : group) {
            EXPECT_EQ(entry.get<std::string>().find('\''), std::string::npos) << entry;
        }
    }
}

TEST(FundDetailSeries, ExtractShapesAndEdges) {
    const std::int64_t march1 = chinaMidnightMs(2024, 3, 1);
    // Each variable mixes usable entries with ones to pass over. The trend takes its date from
    // "x", "date" or "jzrq"; the points without a NAV or a date and the plain text drop, so six
    // entries give three rows. The rank list keeps two of four, and since both fall on 2024-03-01,
    // it also shows that equal dates are not merged.
    const Json variables{
        {"Data_netWorthTrend", Json::array({Json{{"x", march1}, {"y", "1.5"}, {"syl", "2.5%"}, {"hs300", 1}},
                                            Json{{"date", "2024-03-04"}, {"y", 1.6}, {"syl", "x"}},
                                            Json{{"jzrq", "20240305"}, {"y", 1.7}}, Json{{"x", march1}},
                                            Json{{"y", 1.8}}, "not an object"})},
        {"data_rate_in_similar_persent",
         Json::array({Json::array({march1 / 1000, 10}), Json::array({march1, "20"}), Json::array({march1}),
                      Json::array({"bad", 3})})},
        {"Data_fluctuationScale",
         Json{{"categories",
               Json::array({"2024-03-31", "2024-06-30", "2024-09-30", "2024-12-31", "2025-03-31"})},
              {"series", Json::array({Json{{"y", 1}, {"mom", "-3.2%"}}, Json{{"y", 2}, {"mom", 1.5}},
                                      Json{{"y", 3}, {"mom", "abc%"}}, Json{{"y", 4}}})}}},
        {"Data_currentFundManager", Json::array({"张三", "李四"})},
        {"swithSameType", Json::array({Json::array({" 000001_华夏成长 ", 2}), "skipped", Json::array()})},
        {"Data_holderStructure", Json::array({1})},
    };
    // "2.5%" becomes the number 2.5, while the unreadable "x" only costs the second row its
    // "peer", not the row itself.
    EXPECT_EQ(
        dumpJson(extractTrendSeriesCache(variables, kSeriesToday)),
        R"({"lastUpdatedDay":"2026-02-27","rows":[{"date":"2024-03-01","nav":1.5,"peer":2.5,"market":1.0},)"
        R"({"date":"2024-03-04","nav":1.6},{"date":"2024-03-05","nav":1.7}]})");
    // The lower-case variable stands in for the missing one; seconds and milliseconds agree.
    EXPECT_EQ(dumpJson(extractRankSeriesCache(variables, kSeriesToday)),
              R"({"lastUpdatedDay":"2026-02-27","rows":[{"date":"2024-03-01","value":10.0},)"
              R"({"date":"2024-03-01","value":20.0}]})");
    // Five categories, four series points: four rows at most.
    EXPECT_EQ(dumpJson(extractScaleSeriesCache(variables, kSeriesToday)["rows"]),
              R"([{"date":"2024-03-31","value":1.0,"mom":-3.2},{"date":"2024-06-30","value":2.0,"mom":1.5},)"
              R"({"date":"2024-09-30","value":3.0,"mom":0.0},{"date":"2024-12-31","value":4.0,"mom":0.0}])");
    // The list has entries but none is an object, so the document stays, with empty rows. An empty
    // list, further down, gives an empty object instead.
    EXPECT_EQ(dumpJson(extractManagerSnapshot(variables, kSeriesToday)),
              R"({"lastUpdatedDay":"2026-02-27","rows":[]})");
    // Entries are trimmed and turned to text, so the number 2 becomes "2". A group that is not an
    // array is dropped, yet an empty group stays.
    EXPECT_EQ(dumpJson(extractSameTypeSnapshot(variables, kSeriesToday)),
              R"({"lastUpdatedDay":"2026-02-27","groups":[["000001_华夏成长","2"],[]]})");
    EXPECT_EQ(extractHolderStructureSeriesCache(variables, kSeriesToday), Json::object()); // not an object
    EXPECT_EQ(extractPositionSeriesCache(variables, kSeriesToday), Json::object());        // missing

    // Row-building extracts without a row are empty; so is everything for empty variables.
    const Json noRows{{"Data_fundSharesPositions", Json::array({Json::array({"x", 1})})},
                      {"Data_fluctuationScale", Json{{"categories", "x"}, {"series", Json::array()}}}};
    EXPECT_EQ(extractPositionSeriesCache(noRows, kSeriesToday), Json::object());
    EXPECT_EQ(extractScaleSeriesCache(noRows, kSeriesToday), Json::object());
    for (const auto& extract :
         {extractTrendSeriesCache(Json::object(), kSeriesToday),
          extractRankSeriesCache(Json::object(), kSeriesToday),
          extractManagerSnapshot(json(R"({"Data_currentFundManager":[]})"), kSeriesToday),
          extractSameTypeSnapshot(Json::object(), kSeriesToday),
          extractPerformanceEvaluationSnapshot(Json::object(), kSeriesToday)}) {
        EXPECT_EQ(extract, Json::object());
    }
}

TEST(FundDetailSeries, ScaleMonthOnMonth) {
    // Whatever cannot be read as a finite number gives 0 and not a missing value, which is why
    // scale rows without a usable change still have "mom" 0.0. A boolean is not taken as 1.
    const std::pair<Json, double> cases[] = {
        {"-3.2%", -3.2}, {" 9.27% ", 9.27}, {1.5, 1.5},  {"2.5", 2.5}, {"abc%", 0},
        {"%", 0},        {"", 0},           {Json(), 0}, {"NaN", 0},   {true, 0},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(dumpJson(value));
        EXPECT_DOUBLE_EQ(parseScaleMomPercent(value), expected);
    }
}
