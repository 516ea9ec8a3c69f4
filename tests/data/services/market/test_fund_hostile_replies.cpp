/*
 * Feeds the fund service replies with impossible dates, unreadable NAVs and a very long script,
 * and checks what reaches the caller. The data tests script the fake's replies first, failing the
 * sources that would answer earlier or instead, then run a service call and read the resulting
 * summary or page. The replies must be in place before the call, and a second call needs them
 * scripted again. The last test uses its own client and a worker pool it can block, to show on
 * which thread the long script is read.
 */
#include "core/async/run_task.h"
#include "core/http/http_client.h"
#include "core/json/json.h"
#include "core/json/json_text.h"
#include "data/services/market/fund_api_service_platform.h"
#include "data/services/market/fund_fetch_fixture.h"

#include <QThreadPool>

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <utility>
#include <vector>

using varnelo::testing::failedStatus;
using varnelo::testing::FakeReply;
using varnelo::testing::FundFetchFixture;
using varnelo::testing::kLsjzPath;
using varnelo::testing::kNoF10Rows;
using varnelo::testing::kScriptPath;
using varnelo::testing::kSinaPath;
using varnelo::testing::kTiantianPath;
using varnelo::testing::kTonghuashunPath;
using varnelo::testing::kWebRealNavPath;
using varnelo::testing::kWebValuationPath;
using varnelo::testing::PendingTask;
using varnelo::testing::processEventsUntil;

namespace varnelo {
namespace {

// A script of the real shape with `points` NAV points (about 64 bytes each).
std::string hostileLongScript(int points) {
    std::string script = "/*fund*/var fS_name = \"long\";var Data_netWorthTrend = [";
    for (int i = 0; i < points; ++i) {
        script += (i > 0 ? "," : "");
        // The cast comes before the product, which leaves the 32-bit range from point 25 on: 25 *
        // 86400000 is 2160000000, above 2147483647.
        script += R"({"x":)" + std::to_string(946684800000 + std::int64_t(i) * 86400000) +
                  R"(,"y":1.2345,"equityReturn":0.12,"unitMoney":""})";
    }
    // The short variable stands after the long list, so finding it shows that the reading got past
    // the whole list.
    return script + "];var syl_1y=\"1.5\";";
}

FakeReply hostileF10(const Json& rows) {
    return FakeReply::json(Json{{"Data", {{"LSJZList", rows}}}, {"ErrCode", 0}, {"TotalCount", rows.size()}});
}

FakeReply hostileSina(const Json& points) {
    // The JSON is wrapped in a function call, so the reader has to take off the name and the
    // brackets before parsing.
    return FakeReply::text(QByteArray::fromStdString(
        "varneloSina1(" + dumpJson(Json{{"result", {{"data", {{"networth", points}}}}}}) + ")"));
}

// Date and time are separate fields here; the summary joins them without seconds, so 2026-02-27
// and 14:30:00 are expected as "2026-02-27 14:30".
Json sinaPoint(const char* date, const char* time, const char* nav) {
    return Json{{"pre_date", date}, {"min_time", time}, {"pre_nav", nav}, {"growthrate", "0.01"}};
}

// The fake's day is Friday 2026-02-27; dates after 2026-03-01 or before 1990 are broken replies.
TEST_F(FundFetchFixture, OutsideDatesPassOneWindowWhateverTheSource) {
    struct Case {
        const char* what;
        std::vector<std::pair<QString, FakeReply>> scripts;
        bool valuation;   // else the official NAV
        const char* date; // the summary's gztime / jzrq
        double value;     // its gsz / dwjz
    };
    // The broken rows carry 9.9 and 8.8, values no good row has, so a wrong pick shows in the
    // number as well as in the date. A date in the far future matters most: taken at face value it
    // would be the newest and win. The Tonghuashun case also fails the fund script, which would
    // otherwise answer before it.
    const Case cases[] = {
        {"a far-future Sina point loses to today's",
         {{kWebValuationPath, failedStatus(503)},
          {kSinaPath, hostileSina(Json::array({sinaPoint("2026-02-27", "14:30:00", "1.1"),
                                               sinaPoint("2099-12-31", "15:00:00", "9.9"),
                                               sinaPoint("1970-01-01", "15:00:00", "8.8")}))}},
         true,
         "2026-02-27 14:30",
         1.1},
        {"Tonghuashun rows of 2999 and 1970 are no official NAV",
         {{kWebRealNavPath, failedStatus(503)},
          {kLsjzPath, kNoF10Rows},
          {kScriptPath, failedStatus(503)},
          {kTonghuashunPath,
           FakeReply::json(Json{{"data",
                                 {{"unit", Json::array({Json{{"date", "29991231"}, {"value", "9.9"}},
                                                        Json{{"date", "19700101"}, {"value", "8.8"}},
                                                        Json{{"date", "20260226"}, {"value", "1.2"}},
                                                        Json{{"date", "20260225"}, {"value", "1.1"}}})}}}})}},
         false,
         "2026-02-26",
         1.2},
        {"F10 rows of 2099 and 1970 are no official NAV",
         {{kWebRealNavPath, failedStatus(503)},
          {kLsjzPath, hostileF10(Json::array({Json{{"FSRQ", "2099-12-31"}, {"DWJZ", "9.9"}},
                                              Json{{"FSRQ", "2026-02-26"}, {"DWJZ", "1.2"}},
                                              Json{{"FSRQ", "2026-02-25"}, {"DWJZ", "1.1"}},
                                              Json{{"FSRQ", "1970-01-01"}, {"DWJZ", "8.8"}}}))}},
         false,
         "2026-02-26",
         1.2},
        {"the web API's far-future estimate is passed over",
         {{kWebValuationPath, FakeReply::json(Json{{"success", true},
                                                   {"data",
                                                    {{"gsz", 9.9},
                                                     {"gszzl", 0.5},
                                                     {"gztime", "2099-12-31 15:00:00"},
                                                     {"dataSource", 2},
                                                     {"valuationSource", "sina_ds2"}}}})},
          {kWebValuationPath, failedStatus(503)},
          {kSinaPath, hostileSina(Json::array({sinaPoint("2026-02-27", "14:30:00", "1.1")}))}},
         true,
         "2026-02-27 14:30",
         1.1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake.clearScripts();
        for (const auto& [path, reply] : c.scripts) {
            // The count of -1 applies to the first case alone, the one with two scripts and a
            // valuation path: its 503 answers however often it is asked. The last case has three
            // scripts, so its two valuation replies are used once each, in order: the far-future
            // estimate, then the 503.
            fake.script(path, reply, path == kWebValuationPath && c.scripts.size() == 2 ? -1 : 1);
        }
        // A new service for each case, so nothing an earlier case left in it can stand in for a
        // reply.
        service = std::make_unique<FundApiService>(clock, nullptr, fake.hosts());
        const FundFetchResult result =
            c.valuation ? runTask(service->fetchFundValuationResult("161725", true, std::nullopt, {}))
                        : runTask(service->fetchFundRealNavResult("161725", true, {}));
        if (c.valuation) {
            EXPECT_EQ(result.summary.gztime(), c.date);
            EXPECT_EQ(result.summary.gsz(), c.value);
        } else {
            EXPECT_EQ(result.summary.jzrq(), c.date);
            EXPECT_EQ(result.summary.dwjz(), c.value);
        }
    }
}

TEST_F(FundFetchFixture, RefreshSnapshotsDropFarFutureParts) {
    // The estimate dated 2099 comes first in the list, so the summary has to pass over it and take
    // the second one, with 1.1.
    const Json item = {
        {"code", "161725"},
        {"valuations",
         Json::array(
             {Json{{"sourceId", 2}, {"gsz", 9.9}, {"gszzl", 1.0}, {"gztime", "2099-12-31 15:00:00"}},
              Json{{"sourceId", 3}, {"gsz", 1.1}, {"gszzl", 0.5}, {"gztime", "2026-02-27 14:30:00"}}})},
        {"realNav", {{"dwjz", 9.9}, {"zzl", 1.0}, {"lastNav", 9.8}, {"jzrq", "2999-12-31"}}}};
    fake.script(QStringLiteral("/api/funds/refresh-state"),
                FakeReply::json(Json{{"success", true}, {"data", Json::array({item})}}));
    const std::vector<FundSummary> summaries =
        runTask(service->fetchFundRefreshSnapshots({"161725"}, FundMap(), nullptr, {}));
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0].gztime(), "2026-02-27 14:30:00");
    EXPECT_EQ(summaries[0].gsz(), 1.1);
    // The official NAV is dropped as a whole: with its date out of range, the 9.9 must not stay
    // behind without a date.
    EXPECT_FALSE(summaries[0].jzrq());
    EXPECT_FALSE(summaries[0].dwjz());
}

// An F10 NAV of "", "NaN", "1e999" or 0 says nothing: the row is left out, never read as a NAV of 0.
TEST_F(FundFetchFixture, UnreadableNavsAreAbsentNeverZero) {
    // Four unreadable rows stand above two good ones. The text "1e999" is a well-formed number but
    // too large for a double, so a check of its form alone would let it through.
    const Json rows = Json::array(
        {Json{{"FSRQ", "2026-02-26"}, {"DWJZ", ""}}, Json{{"FSRQ", "2026-02-25"}, {"DWJZ", "NaN"}},
         Json{{"FSRQ", "2026-02-24"}, {"DWJZ", "1e999"}}, Json{{"FSRQ", "2026-02-23"}, {"DWJZ", 0}},
         Json{{"FSRQ", "2026-02-20"}, {"DWJZ", "1.05"}}, Json{{"FSRQ", "2026-02-19"}, {"DWJZ", "1.04"}}});
    fake.script(kLsjzPath, hostileF10(rows));
    const FundHistoryPage page = runTask(service->fetchFundHistoryPage("161725", 1, 20, {}));
    std::vector<std::pair<std::string, double>> kept;
    for (const FundHistoryRow& row : page.rows) {
        kept.emplace_back(row.date, row.nav);
    }
    EXPECT_EQ(kept,
              (std::vector<std::pair<std::string, double>>{{"2026-02-20", 1.05}, {"2026-02-19", 1.04}}));

    // The official NAV comes from the newest readable row, not from the unreadable one above it.
    fake.script(kWebRealNavPath, failedStatus(503));
    fake.script(kLsjzPath, hostileF10(rows));
    // With the other sources failing, the NAV below can come from nowhere but the F10 rows.
    fake.script(kScriptPath, failedStatus(503));
    fake.script(kTonghuashunPath, failedStatus(503));
    const FundFetchResult nav = runTask(service->fetchFundRealNavResult("161725", true, {}));
    EXPECT_EQ(nav.summary.jzrq(), "2026-02-20");
    EXPECT_EQ(nav.summary.dwjz(), 1.05);
    // The previous NAV follows the same rule: it is the next readable row, that of 2026-02-19.
    EXPECT_EQ(nav.summary.lastNav(), 1.04);
}

TEST_F(FundFetchFixture, TheScriptIsReadOffTheUiThread) {
    // One connection per host: a second request is sent only after the script's reply is read, and the
    // script's coroutine resumes before that second request goes out.
    HttpClient client(clock, HttpClientOptions{.maxConnectionsPerHost = 1});
    const auto direct = createPlatformFundApiService(client, fake.hosts());
    QThreadPool pool;
    pool.setMaxThreadCount(1);
    direct->setParsePool(&pool);
    // The pool's only worker is held until the gate opens (also when an assertion ends the test).
    struct Gate {
        std::promise<void> promise;
        // A shared future can be copied, which the pool's task needs because its callable is
        // stored in a copyable wrapper; a plain future can just be moved. It is made from the
        // promise, so the promise must be declared before it.
        std::shared_future<void> opened = promise.get_future().share();
        bool open = false;
        void release() {
            // Setting a promise twice throws. The exchange turns the destructor's call into a
            // no-op once the test has opened the gate itself.
            if (!std::exchange(open, true)) {
                promise.set_value();
            }
        }
        // The gate is declared after the pool and so is destroyed before it. The pool's destructor
        // waits for its running task, which would hang if the gate were still closed.
        ~Gate() { release(); }
    } gate;
    // Started before any request, so the single worker is already taken when the script's reading
    // is queued behind it.
    pool.start([opened = gate.opened] { opened.wait(); });

    const std::string script = hostileLongScript(50000); // some 3 MiB
    fake.script(kScriptPath, FakeReply::text(QByteArray::fromStdString(script)));
    // The order of the two calls matters: the script's request takes the one connection, and the
    // other has to wait for it. Once the second is done, the script's reply must have arrived.
    PendingTask<Json> reading(direct->fetchFundPingzhongData("161725", {}));
    PendingTask<Json> next(direct->fetchEastMoneyPassiveValuationData("000051", {}));
    ASSERT_TRUE(next.wait());
    ASSERT_EQ(fake.requestsTo(kTiantianPath).size(), 1u);
    // The reply is in and the UI thread keeps turning, but the reading waits for the held worker.
    int turns = 0;
    // Ends after 51 checks of the condition rather than after a time, which gives a result already
    // posted to this thread the chance to arrive.
    processEventsUntil([&] { return ++turns > 50; });
    // Reading the script on this thread would not depend on the held worker and could be finished
    // by now.
    EXPECT_FALSE(reading.isDone());

    gate.release();
    ASSERT_TRUE(reading.wait());
    const Json variables = reading.get();
    EXPECT_EQ(variables["Data_netWorthTrend"].size(), 50000u);
    EXPECT_EQ(variables["syl_1y"], "1.5");
    // Lets the worker finish before the objects of the test are destroyed.
    pool.waitForDone();
}

} // namespace
} // namespace varnelo
