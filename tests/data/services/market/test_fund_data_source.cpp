/*
 * Checks how a fund's valuation sources are chosen and ordered. The fund's name decides which ids
 * are allowed, the stored choice is reduced to a valid id, and that id is then put in front of the
 * remaining allowed ones. The pure functions are covered by tables without any server. The later
 * tests let the service compare past estimates with the official change of one day, using scripted
 * replies from the loopback fake and its clock for the time limit.
 */
#include "core/json/json_text.h"
#include "data/services/market/fund_data_source.h"
#include "data/services/market/fund_fetch_fixture.h"
#include "support/json_literal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace varnelo;
using namespace varnelo::testing;
using namespace std::chrono_literals;

// Source 1 is added when the name holds "ETF" in any letter case together with 联接 or 连接 as an
// unbroken word, in either order and with other text allowed between them on the same line. A name
// that is null or a number falls back to sources 2 and 3.
TEST(FundDataSource, SourcesAllowedByName) {
    const std::pair<Json, std::vector<int>> cases[] = {
        {"华夏沪深300ETF联接A", {1, 2, 3}},
        {"某某etf连接C", {1, 2, 3}},
        {"联接基金之中证500ETF", {1, 2, 3}},
        {" 易方达ETF发起式联接 ", {1, 2, 3}},
        {"华夏沪深300ETF", {2, 3}},
        {"某某联接A", {2, 3}},
        {"招商中证白酒指数(LOF)A", {2, 3}},
        {"ETF\n联接", {2, 3}}, // the pattern does not span lines
        {"某某eTf联接", {1, 2, 3}},
        {"某某ＥＴＦ联接", {2, 3}}, // full-width letters are not "ETF"
        {"某某EF联接T", {2, 3}},
        {"某某联ETF接", {2, 3}},
        {Json(), {2, 3}},
        {12, {2, 3}},
    };
    for (const auto& [name, ids] : cases) {
        // Printed as JSON because some names in the table are not strings.
        SCOPED_TRACE(dumpJson(name));
        EXPECT_EQ(valuationSourceIdsForFund(name), ids);
    }
}

TEST(FundDataSource, StoredSourceAndSourceList) {
    // Whole numbers 1 to 3 count, also as text with blanks or a plus sign around them. Anything
    // else becomes 2, including 3.0 and "3.0", which equal 3 but are not written as integers.
    const std::pair<Json, int> normalized[] = {
        {3, 3},   {"3", 3},    {" 1 ", 1}, {"+2", 2},  {0, 2},    {4, 2},
        {"x", 2}, {Json(), 2}, {3.0, 2},   {"3.0", 2}, {true, 2},
    };
    for (const auto& [value, id] : normalized) {
        SCOPED_TRACE(dumpJson(value));
        EXPECT_EQ(normalizeActiveValuationSourceId(value), id);
    }

    struct Case {
        Json dataSource;
        const char* name;
        Json valuationSource;
        std::vector<int> sources;
    };
    // The active id moves to the front and the others stay in ascending order: with 1, 2 and 3
    // allowed and 3 active the result is 3, 1, 2. An active id that is not allowed or not valid
    // gives way to 2.
    const Case cases[] = {
        {3, "招商中证白酒指数(LOF)A", Json(), {3, 2}},
        {1, "招商中证白酒指数(LOF)A", "fundgz", {2, 3}}, // 1 is not allowed for it
        {1, "华夏沪深300ETF联接A", "fundgz", {1, 2, 3}},
        {1, "华夏沪深300ETF联接A", "sina_ds2", {2, 1, 3}}, // 1 without its name counts as 2
        {1, "华夏沪深300ETF联接A", Json(), {2, 1, 3}},
        {3, "华夏沪深300ETF联接A", "sina_ds3", {3, 1, 2}},
        {"9", "华夏沪深300ETF联接A", Json(), {2, 1, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + dumpJson(c.dataSource));
        EXPECT_EQ(resolveFundValuationSourceIds(c.dataSource, c.name, c.valuationSource), c.sources);
    }

    // From records: their dataSource, name and raw "valuationSource"; no record gives [2, 3].
    EXPECT_EQ(FundApiService::resolveSourceIds(std::nullopt), (std::vector<int>{2, 3}));
    // The key keeps the order of the ids, so two funds with the same sources but a different first
    // choice have different keys.
    EXPECT_EQ(FundApiService::valuationPolicyKey(std::nullopt), "2,3");
    const FundSummary feeder = FundSummary::fromJson(json(
        R"({"code":"000051","name":"华夏沪深300ETF联接A","dataSource":3,"valuationSource":"sina_ds3"})"));
    EXPECT_EQ(FundApiService::valuationPolicyKey(feeder), "3,1,2");
    const FundSummary neverChosen =
        FundSummary::fromJson(json(R"({"code":"000051","name":"华夏沪深300ETF联接A"})"));
    EXPECT_EQ(FundApiService::valuationPolicyKey(neverChosen), "2,1,3");

    EXPECT_EQ(valuationSourceName(1), "fundgz");
    EXPECT_EQ(valuationSourceName(3), "sina_ds3");
    // An unknown id gets the name of source 2, in line with the default id above.
    EXPECT_EQ(valuationSourceName(7), "sina_ds2");
}

namespace {

// Takes the record as JSON text so that a test can leave out or spoil single members; a failed
// request leaves best() as an exception.
struct BestSourceTest : FundFetchFixture {
    std::optional<int> best(const char* record) {
        return runTask(service->selectBestValuationSource(FundSummary::fromJson(json(record)), {}));
    }
};

// Wraps the rows in the success envelope of the web API, so the tables below need to state just
// the rows.
FakeReply historyRowsDataSource(const char* rows) {
    return FakeReply::json(Json{{"success", true}, {"data", json(rows)}});
}

} // namespace

// The distances are |-1.6 + 1.48| = 0.12 for source 2 and |-1.42 + 1.48| = 0.06 for source 3, so 3
// wins.
TEST_F(BestSourceTest, ClosestEstimateOfTheNavDate) {
    // 2026-02-26 in the fixture: sina_ds2 -1.6, sina_ds3 -1.42 against the official -1.48.
    EXPECT_EQ(best(R"({"code":"161725","name":"招商中证白酒指数(LOF)A","jzrq":"2026-02-26","zzl":-1.48})"),
              3);
    // One request is enough for all sources, and it starts at the NAV date itself.
    EXPECT_EQ(targets(kWebValuationHistoryPath),
              std::vector<std::string>{"/api/funds/161725/valuation-history?start=2026-02-26"});

    struct Case {
        const char* what;
        const char* name;
        const char* rows;
        std::optional<int> source;
    };
    // In the second case fundgz matches exactly but is not allowed for that name, so source 2 wins
    // with a distance of 0.02. In the last one no row is left, which gives no choice instead of
    // the stored source.
    const Case cases[] = {
        {"a tie keeps the earlier row", "招商中证白酒指数(LOF)A",
         R"([{"trade_date":"2026-02-26","source":"sina_ds3","estimate_change_pct":-1.48},
             {"trade_date":"2026-02-26","source":"sina_ds2","estimate_change_pct":"-1.48"}])",
         3},
        {"fundgz only for a feeder fund", "招商中证白酒指数(LOF)A",
         R"([{"trade_date":"2026-02-26","source":"fundgz","estimate_change_pct":-1.48},
             {"trade_date":"2026-02-26","source":"sina_ds2","estimate_change_pct":-1.5}])",
         2},
        {"fundgz for a feeder fund, whatever it stored", "华夏沪深300ETF联接A",
         R"([{"trade_date":"2026-02-26","source":"fundgz","estimate_change_pct":-1.48},
             {"trade_date":"2026-02-26","source":"sina_ds2","estimate_change_pct":-1.5}])",
         1},
        {"other dates, sources and unreadable changes do not count", "华夏沪深300ETF联接A",
         R"([{"trade_date":"2026-02-25","source":"sina_ds2","estimate_change_pct":-1.48},
             {"trade_date":" 2026-02-26 ","source":"tiantian","estimate_change_pct":-1.48},
             {"trade_date":"2026-02-26","source":"sina_ds3","estimate_change_pct":"n/a"}, 5])",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake.script(kWebValuationHistoryPath, historyRowsDataSource(c.rows));
        // Each record stores source 3, so the answers 2 and 1 show that the stored choice has no
        // pull on the comparison.
        EXPECT_EQ(
            best((std::string(R"({"code":"161725","dataSource":3,"valuationSource":"sina_ds3","name":")") +
                  c.name + R"(","jzrq":"2026-02-26","zzl":-1.48})")
                     .c_str()),
            c.source);
    }
    // "data" is a map here where a list is expected; that counts as no rows and not as a failure.
    fake.script(kWebValuationHistoryPath, FakeReply::json(Json{{"success", true}, {"data", {{"rows", 1}}}}));
    EXPECT_EQ(best(R"({"code":"161725","jzrq":"2026-02-26","zzl":-1.48})"), std::nullopt);
}

// Both the date and the change are needed for a comparison, and the date must be in full
// YYYY-MM-DD form: 2026-2-26 is refused for its one-digit month.
TEST_F(BestSourceTest, NoRequestWithoutNavDateOrChange) {
    for (const char* record :
         {R"({"code":"161725","zzl":-1.48})", R"({"code":"161725","jzrq":"2026-2-26","zzl":1})",
          R"({"code":"161725","jzrq":"2026-02-26"})",
          R"({"code":"161725","jzrq":"2026-02-26","zzl":"NaN"})"}) {
        SCOPED_TRACE(record);
        EXPECT_EQ(best(record), std::nullopt);
    }
    // Called one level lower, to show that the platform class checks the date and a blank code
    // itself.
    EXPECT_EQ(runTask(platform().selectBestValuationSource("161725", {2, 3}, "2026-02-2", -1.48, {})),
              std::nullopt);
    EXPECT_EQ(runTask(platform().selectBestValuationSource(" ", {2, 3}, "2026-02-26", -1.48, {})),
              std::nullopt);
    // Counted once at the end, so it covers all the calls above.
    EXPECT_EQ(fake.hits(kWebValuationHistoryPath), 0);
}

TEST_F(BestSourceTest, RequestFailuresPassThrough) {
    // An error status is thrown on, so a caller can tell a failed request from a history without a
    // usable row.
    fake.script(kWebValuationHistoryPath, FakeReply::json(Json{{"success", false}}, 500));
    EXPECT_EQ(failureText(platform().selectBestValuationSource("161725", {2, 3}, "2026-02-26", -1.48, {})),
              "服务器暂时不可用（HTTP 500）");

    // The history may take 6 s to answer, no longer.
    fake.script(kWebValuationHistoryPath, FakeReply::failure(FakeFault::noReply));
    PendingTask<std::optional<int>> slow(
        platform().selectBestValuationSource("161725", {2, 3}, "2026-02-26", -1.48, {}));
    // The timer must be set before the clock moves; otherwise the advance would pass before the 6
    // s start to count.
    ASSERT_TRUE(processEventsUntil([&] { return clock.nextDue() == clock.now() + 6s; }));
    // One microsecond short of the limit the task must still wait, and the last microsecond ends
    // it. This pins the limit from both sides.
    clock.advance(6s - 1us);
    EXPECT_FALSE(slow.isDone());
    clock.advance(1us);
    ASSERT_TRUE(slow.wait());
    try {
        slow.get();
        ADD_FAILURE() << "no time-out";
    } catch (const HttpException& e) {
        EXPECT_EQ(e.kind(), HttpErrorKind::receiveTimeout);
    }
}
