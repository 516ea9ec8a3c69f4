// History pages and their three sources against the loopback fake.
#include "core/json/json_text.h"
#include "data/services/market/fund_fetch_fixture.h"
#include "support/json_literal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace varnelo;
using namespace varnelo::testing;
using namespace std::chrono_literals;

namespace {

// Runs a page request to its end on the test's own thread, so a test reads the parsed page as a
// plain value. The default scope is a new one for each call, so two calls that leave it out do not
// share a request through it.
struct HistoryPagesTest : FundFetchFixture {
    FundHistoryPage page(const char* code, int index, int size, FundRequestScope scope = {}) {
        return runTask(service->fetchFundHistoryPage(code, index, size, std::move(scope)));
    }
};

} // namespace

TEST_F(HistoryPagesTest, F10PageAsTheSourceGivesIt) {
    // The blanks around the code must be gone before the request is built: the query checked below
    // carries fundCode=161725.
    const FundHistoryPage second = page(" 161725 ", 2, 20);
    ASSERT_EQ(second.rows.size(), 20u);
    EXPECT_EQ(second.rows.front().date, "2026-01-21");
    // The page count follows from the records: 130 full pages of 20 hold 2600 of the 2616, and the
    // last 16 need page 131.
    EXPECT_EQ(second.records, 2616);
    EXPECT_EQ(second.pages, 131);
    EXPECT_EQ(second.page, 2);
    const FakeHttpRequest request = fake.requestsTo(kLsjzPath).front();
    // The whole query is compared as text, so the order of the parameters and the presence of the
    // two empty dates are part of the expectation.
    EXPECT_EQ(request.rawQuery,
              "fundCode=161725&pageIndex=2&pageSize=20&startDate=&endDate=&_=1772175600000");
    EXPECT_EQ(request.header("User-Agent").left(11), "Mozilla/5.0");

    // The captured real rows of 519674.
    const FundHistoryPage real = page("519674", 1, 20);
    EXPECT_EQ(real.rows.front(), (FundHistoryRow{"2020-02-28", 5.699, -4.72}));
    // Hit counts cannot be negative, so a sum of 0 means that neither fallback source was asked
    // while F10 had rows.
    EXPECT_EQ(fake.hits(kScriptPath) + fake.hits(kTonghuashunPath), 0);
}

// Calls the platform layer for the raw document and then feeds that same text to
// parseFundHistoryPage, so the writer and the reader of the fallback document are held to the same
// totals. A path without a script keeps the fixture's own reply: the first case scripts F10 alone
// and still gets 2616 rows from the fund script.
TEST_F(HistoryPagesTest, FallbackChainWithItsPagingAndTexts) {
    struct Case {
        const char* what;
        std::vector<std::pair<QString, FakeReply>> scripts;
        int page;
        int size;
        // The document's source, first date, row count, "TotalCount" and "TotalPage"; or the failure text.
        const char* source;
        // Left empty where no first row exists; it is compared just for cases with rows.
        const char* firstDate;
        std::size_t rows;
        // Counts all rows of the source, not those of the page: 22 Tonghuashun rows at 20 a page
        // give 2 pages, with 2 rows on the second.
        int total;
        int pages;
    };
    // A page past the end is an empty success that keeps its totals, while no rows from any source
    // is a failure. The failure text names the F10 reason first, either a failed fetch or empty
    // rows, and then the fallback's.
    const Case cases[] = {
        {"no F10 rows: the script's, paged here",
         {{kLsjzPath, kNoF10Rows}},
         2,
         20,
         "eastmoney_pingzhongdata",
         "2026-01-21",
         20,
         2616,
         131},
        {"page 0 and size 0 are page 1 of 20",
         {{kLsjzPath, kNoF10Rows}},
         0,
         0,
         "eastmoney_pingzhongdata",
         "2026-02-26",
         20,
         2616,
         131},
        {"F10 and script failed: Tonghuashun's",
         {{kLsjzPath, failedStatus(500)}, {kScriptPath, failedStatus(404)}},
         2,
         20,
         "tonghuashun_nav",
         "2026-01-21",
         2,
         22,
         2},
        {"past the last page",
         {{kLsjzPath, failedStatus(500)}, {kScriptPath, failedStatus(404)}},
         3,
         20,
         "tonghuashun_nav",
         "",
         0,
         22,
         2},
        {"nothing anywhere after a failed F10 request",
         {{kLsjzPath, failedStatus(500)},
          {kScriptPath, failedStatus(404)},
          {kTonghuashunPath, failedStatus(502)}},
         1,
         20,
         "EastMoney fund history json payload fetch failed: EastMoney fund history json payload fetch "
         "failed; "
         "fallback failed: fund history fallback rows empty",
         "",
         0,
         0,
         0},
        {"nothing anywhere after empty F10 rows",
         {{kLsjzPath, kNoF10Rows},
          {kScriptPath, FakeReply::text("var syl_1y=\"1\";")},
          {kTonghuashunPath, FakeReply::json(Json{{"status_code", 1}, {"data", {{"unit", Json::array()}}}})}},
         1,
         20,
         "EastMoney fund history json payload fetch failed: EastMoney fund history json rows empty; "
         "fallback failed: fund history fallback rows empty",
         "",
         0,
         0,
         0},
        {"an F10 reply of another shape",
         {{kLsjzPath, FakeReply::json(Json{{"Data", "none"}})}, {kScriptPath, failedStatus(404)}},
         1,
         20,
         "tonghuashun_nav",
         "2026-02-26",
         20,
         22,
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Replies that an earlier case did not use up would otherwise answer this one.
        fake.clearScripts();
        for (const auto& [path, reply] : c.scripts) {
            fake.script(path, reply);
        }
        std::string raw;
        // Successes and failures share one loop. A failure that was not expected does not match
        // the source name, and a success that was not expected does not match the failure text, so
        // either mix-up is reported.
        try {
            raw = runTask(platform().fetchFundHistoryRaw("161725", c.page, c.size, {}));
        } catch (const AppException& e) {
            EXPECT_EQ(e.what(), std::string(c.source));
            continue;
        }
        const Json document = json(raw);
        EXPECT_EQ(document["DataSource"], c.source);
        EXPECT_EQ(document["IsFallback"], true);
        const Json& rows = document["Data"]["LSJZList"];
        // Stops the test on a wrong count, because the first row is read next and may not exist.
        ASSERT_EQ(rows.size(), c.rows);
        if (c.rows > 0) {
            EXPECT_EQ(rows[0]["FSRQ"], c.firstDate);
        }
        EXPECT_EQ(document["TotalCount"], c.total);
        EXPECT_EQ(document["Data"]["TotalPage"], c.pages);
        // The same document read as a page.
        const FundHistoryPage parsed = parseFundHistoryPage(raw, c.page, c.size);
        EXPECT_EQ(parsed.records, c.total);
        EXPECT_EQ(parsed.pages, c.pages);
        // Page 0 reads back as 1, but a page past the end is not pulled back: page 3 of 2 stays 3.
        EXPECT_EQ(parsed.page, std::max(c.page, 1));
    }
}

TEST_F(HistoryPagesTest, ScriptRowsCarryAccumulatedNavAndChange) {
    fake.script(kLsjzPath, kNoF10Rows);
    const Json document = json(runTask(platform().fetchFundHistoryRaw("161725", 1, 2, {})));
    // Compares whole rows, so an additional or missing field fails too. The change agrees with the
    // two NAVs: (0.6867 - 0.697) / 0.697 is about -1.48 percent.
    EXPECT_EQ(document["Data"]["LSJZList"],
              json(R"([{"FSRQ":"2026-02-26","DWJZ":0.6867,"LJJZ":2.4028,"JZZZL":-1.48},)"
                   R"({"FSRQ":"2026-02-25","DWJZ":0.697,"LJJZ":2.4131,"JZZZL":0.52}])"));
    const FundHistoryPage parsed = page("161725", 1, 2);
    EXPECT_EQ(parsed.rows.front(), (FundHistoryRow{"2026-02-26", 0.6867, -1.48}));
}

TEST_F(HistoryPagesTest, IdenticalPagesInFlightAreSharedWithinOneScope) {
    // The delay runs on the test clock, so the requests stay open until the clock is advanced, and
    // the count of -1 lets this one reply serve all three of them.
    fake.script(
        kLsjzPath,
        FakeReply::json(
            Json{{"Data", {{"LSJZList", Json::array({Json{{"FSRQ", "2026-02-26"}, {"DWJZ", 1.2}}})}}}})
            .after(1s),
        -1);
    CancelToken token;
    const FundRequestScope scope(token);
    PendingTask<FundHistoryPage> first(service->fetchFundHistoryPage("161725", 1, 5, scope));
    // The trailing blank must not make another key: this call joins the first one.
    PendingTask<FundHistoryPage> same(service->fetchFundHistoryPage("161725 ", 1, 5, scope));
    PendingTask<FundHistoryPage> otherSize(service->fetchFundHistoryPage("161725", 1, 6, scope));
    PendingTask<FundHistoryPage> otherScope(
        service->fetchFundHistoryPage("161725", 1, 5, FundRequestScope()));
    // Four calls lead to three requests, since just the first two agree in trimmed code, page,
    // size and scope. The count is checked again after the replies, which catches a fourth request
    // sent late.
    ASSERT_TRUE(processEventsUntil([&] { return fake.hits(kLsjzPath) == 3; }));
    EXPECT_EQ(service->historyPagesInFlight(), 3u);
    clock.advance(1s);
    for (const auto* task : {&first, &same, &otherSize, &otherScope}) {
        ASSERT_TRUE(task->wait());
        EXPECT_EQ(task->get().rows.size(), 1u);
    }
    EXPECT_EQ(fake.hits(kLsjzPath), 3);
    EXPECT_EQ(service->historyPagesInFlight(), 0u);

    // Once ended, the next call asks again; a failure is not kept either.
    fake.clearScripts();
    fake.script(kLsjzPath, failedStatus(500));
    fake.script(kScriptPath, failedStatus(404));
    fake.script(kTonghuashunPath, failedStatus(500));
    // All three sources fail here, so the call itself must fail; the next one has the same key and
    // must not be handed that failure.
    EXPECT_NE(failureText(service->fetchFundHistoryPage("161725", 1, 5, scope)), "no failure");
    EXPECT_EQ(page("161725", 1, 5, scope).rows.size(), 5u);
    // Three requests from the first part, the failed one and the fresh one; clearing the scripts
    // does not reset the count.
    EXPECT_EQ(fake.hits(kLsjzPath), 5);
}
