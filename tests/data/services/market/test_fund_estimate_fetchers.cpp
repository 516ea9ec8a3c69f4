// The estimate and official-NAV fetchers against the loopback fake of every source.
#include "core/http/http_client.h"
#include "core/json/json_text.h"
#include "data/services/market/fund_fetch_fixture.h"
#include "support/json_literal.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace varnelo;
using namespace varnelo::testing;
using namespace std::chrono_literals;

namespace {

// Checks the fetch chains for estimates and official NAVs against a local fake server: a test
// scripts replies per path, runs a fetch, then looks at the payload or failure text and at the
// requests that were sent. The estimate chain asks the web API once per source and then the public
// services in list order; the NAV chain goes from the web API to the F10 rows, the script and
// Tonghuashun. A scripted reply replaces the fake's own for one request, or for as many as its
// count says, with -1 for no limit. Time comes from the fixture's clock, so a timeout is reached
// by advancing it. Later tests cover cancelling, codes with URL syntax, and a platform freed while
// a reply is due.
FakeReply webValuation(const char* gztime, double gsz = 0.69, int source = 2) {
    return FakeReply::json(Json{{"success", true},
                                {"data",
                                 {{"fundcode", "161725"},
                                  {"gsz", gsz},
                                  {"gszzl", 0.5},
                                  {"gztime", gztime},
                                  {"dataSource", source},
                                  {"valuationSource", source == 3 ? "sina_ds3" : "sina_ds2"}}}});
}

// The failure texts expected below name the HTTP code and not this body's error, so the status
// decides the message.
FakeReply status(int code) {
    return FakeReply::json(Json{{"success", false}, {"error", "fake failure"}}, code);
}

struct FetchersTest : FundFetchFixture {
    // An empty target date leaves the choice of the current day to the fetcher. A failed fetch
    // comes out of runTask() as an exception, which the table test below turns back into text.
    Json valuation(const char* code, std::vector<int> ids, std::string targetDate = "") {
        return runTask(platform().fetchFundValuationData(code, std::move(targetDate), std::move(ids), {}));
    }
};

} // namespace

TEST_F(FetchersTest, WebApiFirstOncePerSourceSkippingStaleValues) {
    fake.script(kWebValuationPath, webValuation("2026-02-26 15:00:00")); // source 2 of yesterday
    const Json payload = valuation("161725", {2, 3});
    // Source 2 did answer, but with yesterday's time, so the chain went on to source 3. That one
    // got the fake's own reply, because the scripted one was used up.
    EXPECT_EQ(payload["valuationSource"], "sina_ds3");
    EXPECT_EQ(payload["gsz"], 0.6899);
    EXPECT_EQ(targets(kWebValuationPath),
              (std::vector<std::string>{"/api/funds/161725/valuation?source=2&compact=1",
                                        "/api/funds/161725/valuation?source=3&compact=1"}));
    const FakeHttpRequest first = fake.requestsTo(kWebValuationPath).front();
    EXPECT_EQ(first.header("Cache-Control"), "no-cache");
    EXPECT_EQ(first.header("Pragma"), "no-cache");
    // One current value from the web API is enough to keep the public services out.
    EXPECT_EQ(fake.hits(kSinaPath), 0);

    // An explicit target date decides what is current: yesterday's value is fine for yesterday.
    fake.clearRequests();
    fake.script(kWebValuationPath, webValuation("2026-02-26 15:00:00"));
    EXPECT_EQ(valuation("161725", {2, 3}, "2026-02-26")["gztime"], "2026-02-26 15:00:00");
    // Source 2 is accepted at once this time, so source 3 is not asked.
    EXPECT_EQ(fake.hits(kWebValuationPath), 1);
}

TEST_F(FetchersTest, PublicServicesInListOrderWhenTheWebApiHasNothing) {
    struct Case {
        const char* what;
        const char* code;
        std::vector<int> ids;
        int sinaFailures; // scripted failures of the Sina endpoint
        int tiantianFailures;
        const char* source; // the source name of the result, or the failure text
        int sinaHits;
        int tiantianHits;
    };
    // Sina serves series 2 and 3 from one reply, so a good or empty answer is not asked for twice,
    // but a failed request is not remembered: with {2, 3} and one failure, series 3 asks again and
    // there are two hits. The list order rules which service comes first and also the order of the
    // joined failure texts, so {2, 1, 3} reads Sina, Tiantian, Sina.
    const Case cases[] = {
        {"one Sina request serves both series", "161725", {3, 2}, 0, 0, "sina_ds3", 1, 0},
        {"Tiantian for source 1", "000051", {1, 2, 3}, 0, 0, "fundgz", 0, 1},
        {"on to Sina when Tiantian fails", "000051", {1, 3, 2}, 0, 1, "sina_ds3", 1, 1},
        {"a failed Sina request is asked again for the next series",
         "161725",
         {2, 3},
         1,
         0,
         "sina_ds3",
         2,
         0},
        {"every source failed",
         "000051",
         {2, 1, 3},
         2,
         1,
         "估值源全部获取失败: 服务器暂时不可用（HTTP 503） | 服务器暂时不可用（HTTP 503） | "
         "服务器暂时不可用（HTTP 503）",
         2,
         1},
        {"no source knows the fund",
         "999999",
         {1, 2},
         0,
         0,
         "估值源全部获取失败: 东财非主动基金估值无有效数据 | 新浪估值无有效数据",
         1,
         1},
    };
    // Scripts and requests are cleared first, since a leftover scripted failure or an old request
    // would falsify the next case's counts.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake.clearRequests();
        fake.clearScripts();
        // Without a limit, because the web API is asked once for each id and must have nothing for
        // any of them.
        fake.script(kWebValuationPath, status(404), -1);
        if (c.sinaFailures > 0) {
            fake.script(kSinaPath, status(503), c.sinaFailures);
        }
        if (c.tiantianFailures > 0) {
            fake.script(kTiantianPath, status(503), c.tiantianFailures);
        }
        // Holds the source name on success and the message on failure, so one expected column
        // serves both kinds of case.
        std::string outcome;
        try {
            outcome = valuation(c.code, c.ids)["valuationSource"].get<std::string>();
        } catch (const AppException& e) {
            outcome = e.what();
        }
        EXPECT_EQ(outcome, c.source);
        // The web API is tried for the full list before a public service is asked, and a refusal
        // is not retried.
        EXPECT_EQ(fake.hits(kWebValuationPath), static_cast<int>(c.ids.size()));
        EXPECT_EQ(fake.hits(kSinaPath), c.sinaHits);
        EXPECT_EQ(fake.hits(kTiantianPath), c.tiantianHits);
    }
    // The Sina request: its JSONP callback carries the time, with the Eastmoney headers.
    const FakeHttpRequest sina = fake.requestsTo(kSinaPath).front();
    // The requests still held are those of the last case, hence the code 999999.
    EXPECT_EQ(sina.queryValue("symbol"), "999999");
    // The number is the fixture clock in epoch milliseconds, 15:00 on 2026-02-27 in China, so it
    // is the same in each run.
    EXPECT_EQ(sina.queryValue("callback"), "varneloSina1772175600000");
    EXPECT_EQ(sina.header("Referer"), fake.baseUrl().toUtf8() + "/");
    const FakeHttpRequest tiantian = fake.requestsTo(kTiantianPath).front();
    // The raw query is compared because the commas must go out percent-encoded, and a decoded
    // value would hide that.
    EXPECT_EQ(tiantian.rawQuery, "FCODES=999999&FIELDS=FCODE%2CSHORTNAME%2CGSZZL%2CGZTIME%2CGSZ");
}

TEST_F(FetchersTest, StaleOrInvalidPublicEstimatesAreCollectedAsFailures) {
    fake.script(kWebValuationPath, status(500), -1);
    // Sina's estimates are of 2026-02-27; asking for Monday's leaves nothing current.
    EXPECT_EQ(failureText(platform().fetchFundValuationData("161725", "2026-03-02", {2, 3}, {})),
              "估值源全部获取失败: 估值源 2 返回无效数据 | 估值源 3 返回无效数据");
    // The reply was good but of the wrong day, so both series are judged from it and Sina is not
    // asked again, unlike after a failed request.
    EXPECT_EQ(fake.hits(kSinaPath), 1);
    // A blank code counts as missing, and the fetch ends with this text instead of asking a
    // source.
    EXPECT_EQ(failureText(platform().fetchFundValuationData(" ", "", {2}, {})), "Fund code is required");
    EXPECT_EQ(failureText(platform().fetchFundRealNavData("", {})), "Fund code is required");
}

TEST_F(FetchersTest, WebEstimatesGiveUpAfterThreeSeconds) {
    // A web API that never accepts the connection costs each source 3 s, then the public services answer.
    FundDataHosts hosts = fake.hosts();
    // Only the web API's address changes; the other hosts still lead to the fake, which is how the
    // public services can answer later.
    hosts.webApiBaseUrl = fake.stalledConnectBaseUrl();
    // A service of its own, since the fixture's is built on the normal hosts. It shares the
    // fixture's clock, so advancing that clock drives its timeouts.
    FundApiService stalled(clock, nullptr, hosts);
    // Started without waiting for its end, so that the loop can move the clock while the fetch is
    // pending.
    PendingTask<Json> fetch(stalled.platform().fetchFundValuationData("161725", "", {2, 3}, {}));
    // The sources are tried one after the other, so the second deadline is set only after the
    // first has passed.
    for (int source = 2; source <= 3; ++source) {
        SCOPED_TRACE(source);
        // The deadline must be in place before the clock moves; a clock advanced too early would
        // leave the timer counting from a later start.
        ASSERT_TRUE(processEventsUntil([&] { return clock.nextDue() == clock.now() + 3s; }));
        // Stopping one microsecond short shows that the deadline is still pending, so the wait is
        // exactly three seconds and not merely at most that.
        clock.advance(3s - 1us);
        EXPECT_EQ(clock.nextDue(), clock.now() + 1us);
        clock.advance(1us);
    }
    ASSERT_TRUE(fetch.wait());
    EXPECT_EQ(fetch.get()["valuationSource"], "sina_ds2");
    EXPECT_EQ(fake.hits(kSinaPath), 1);
}

TEST_F(FetchersTest, CompleteWebNavMakesNoDirectRequests) {
    const Json payload = runTask(platform().fetchFundRealNavData("161725", {}));
    EXPECT_EQ(payload, json(R"({"fundcode":"161725","name":"招商中证白酒指数(LOF)A","dwjz":0.6867,)"
                            R"("jzrq":"2026-02-26","zzl":-1.48,"lastNav":0.697})"));
    EXPECT_EQ(targets(kWebRealNavPath), std::vector<std::string>{"/api/funds/161725/real-nav"});
    // Counts cannot be negative, so a sum of 0 means none of the three was asked.
    EXPECT_EQ(fake.hits(kLsjzPath) + fake.hits(kScriptPath) + fake.hits(kTonghuashunPath), 0);
}

TEST_F(FetchersTest, DirectNavSourcesInTurn) {
    // What makes it incomplete is the missing "lastNav"; NAV, date and change are there, so it can
    // still serve as a last resort.
    const FakeReply incompleteWeb = FakeReply::json(
        Json{{"success", true}, {"data", {{"dwjz", 0.6867}, {"jzrq", "2026-02-26"}, {"zzl", -1.48}}}});
    // A successful reply with an empty list, to set having no rows apart from a failed request.
    const FakeReply noRows = FakeReply::json(Json{{"Data", {{"LSJZList", Json::array()}}}});
    struct Case {
        const char* what;
        std::vector<std::pair<QString, FakeReply>> scripts;
        const char* lastNavFrom; // whose "lastNav" the result has: "web" (none) or a direct stage
        std::vector<int> hits;   // F10, script, Tonghuashun
    };
    // Each case takes away one more source. The counts follow the chain: it stops at the first
    // source that completes the NAV, so a later one is at 0 until those before it have failed.
    const Case cases[] = {
        {"an incomplete web NAV: the F10 rows complete it",
         {{kWebRealNavPath, incompleteWeb}},
         "direct",
         {1, 0, 0}},
        {"no F10 rows: the script",
         {{kWebRealNavPath, status(404)}, {kLsjzPath, noRows}},
         "direct",
         {1, 1, 0}},
        {"no F10 and no script: Tonghuashun",
         {{kWebRealNavPath, status(404)}, {kLsjzPath, status(500)}, {kScriptPath, status(404)}},
         "direct",
         {1, 1, 1}},
        {"no direct source: the incomplete web NAV still serves",
         {{kWebRealNavPath, incompleteWeb},
          {kLsjzPath, status(500)},
          {kScriptPath, status(404)},
          {kTonghuashunPath, status(500)}},
         "web",
         {1, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake.clearRequests();
        fake.clearScripts();
        for (const auto& [path, reply] : c.scripts) {
            fake.script(path, reply);
        }
        const Json payload = runTask(platform().fetchFundRealNavData("161725", {}));
        EXPECT_EQ(payload["jzrq"], "2026-02-26");
        EXPECT_EQ(payload["dwjz"], 0.6867);
        // From 0.697 to 0.6867 the computed change is about -1.478, which is not the published
        // -1.48 to the last digit.
        EXPECT_NEAR(payload["zzl"].get<double>(), -1.48, 0.01); // Tonghuashun's is computed
        // Made a string because comparing two character pointers would compare addresses, not
        // texts.
        if (std::string(c.lastNavFrom) == "web") {
            EXPECT_FALSE(payload.contains("lastNav"));
        } else {
            EXPECT_EQ(payload["lastNav"], 0.697);
        }
        EXPECT_EQ(
            (std::vector<int>{fake.hits(kLsjzPath), fake.hits(kScriptPath), fake.hits(kTonghuashunPath)}),
            c.hits);
    }
    // Three rows of page 1 are enough for the newest NAV and the one before.
    const FakeHttpRequest f10 = fake.requestsTo(kLsjzPath).front();
    // These are the requests of the last case, the one in which all three direct sources were
    // asked.
    EXPECT_EQ(f10.queryValue("pageIndex"), "1");
    EXPECT_EQ(f10.queryValue("pageSize"), "3");
    const FakeHttpRequest tonghuashun = fake.requestsTo(kTonghuashunPath).front();
    EXPECT_EQ(tonghuashun.rawQuery, "fundCode=161725&range=month&type=unit%2Cadj&scale=10");
    EXPECT_EQ(tonghuashun.header("Referer"), fake.baseUrl().toUtf8() + "/161725/index.html");
}

TEST_F(FetchersTest, NavOlderThanExpectedAsksEveryDirectSource) {
    // After 18:00 today's NAV is expected; every source still has yesterday's, so the web one serves.
    clock.setNow(chinaInstant(2026, 2, 27, 19));
    const Json payload = runTask(platform().fetchFundRealNavData("161725", {}));
    EXPECT_EQ(payload["jzrq"], "2026-02-26");
    EXPECT_EQ(payload["name"], "招商中证白酒指数(LOF)A"); // the web payload, first on a tie
    // Each source is asked once; an old date is a reason to go on, not to ask the same source
    // again.
    EXPECT_EQ((std::vector<int>{fake.hits(kLsjzPath), fake.hits(kScriptPath), fake.hits(kTonghuashunPath)}),
              (std::vector<int>{1, 1, 1}));
}

TEST_F(FetchersTest, NavFailureTexts) {
    // Besides "lastNav" this one lacks the change, and without that it cannot serve even as a last
    // resort.
    const FakeReply unusableWeb =
        FakeReply::json(Json{{"success", true}, {"data", {{"dwjz", 0.6867}, {"jzrq", "2026-02-26"}}}});
    struct Case {
        const char* what;
        FakeReply web;
        const char* text;
    };
    // For 999999 the direct sources have nothing either, so the text joins both halves. With a
    // failed request the first half is its error; when the reply arrived but was unusable there is
    // no error to quote, and a fixed text takes its place.
    const Case cases[] = {
        {"both failed", status(404),
         "请求的内容不存在（HTTP 404）；EastMoney fund real nav payload fetch failed"},
        {"the web reply was unusable", unusableWeb,
         "网页版真实净值接口失败；EastMoney fund real nav payload fetch failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake.clearScripts();
        fake.script(kWebRealNavPath, c.web);
        EXPECT_EQ(failureText(platform().fetchFundRealNavData("999999", {})), c.text);
    }
}

TEST_F(FetchersTest, RealtimeDataJoinsEstimateAndNav) {
    // The estimate and the NAV come back merged into one payload, with members of both side by
    // side.
    const Json both = runTask(platform().fetchFundRealtimeData("161725", "", {3, 2}, {}));
    EXPECT_EQ(both["gsz"], 0.6899);
    EXPECT_EQ(both["valuationSource"], "sina_ds3");
    EXPECT_EQ(both["dwjz"], 0.6867);
    EXPECT_EQ(both["lastNav"], 0.697);

    // An estimate that fails leaves the official NAV alone, without a failure.
    fake.script(kWebValuationPath, status(404), -1);
    fake.script(kSinaPath, status(503), -1);
    const Json navOnly = runTask(platform().fetchFundRealtimeData("161725", "", {2}, {}));
    EXPECT_FALSE(navOnly.contains("gsz"));
    EXPECT_EQ(navOnly["jzrq"], "2026-02-26");

    // The scripts without limit above are still in force, so the estimate fails again, and this
    // code has no NAV. Only when both halves fail does the whole fetch fail, with the estimate's
    // text first and the NAV's two parts after it.
    EXPECT_EQ(failureText(platform().fetchFundRealtimeData("999999", "", {2}, {})),
              "估值源全部获取失败: 服务器暂时不可用（HTTP 503）；请求的内容不存在（HTTP 404）；"
              "EastMoney fund real nav payload fetch failed");
}

TEST_F(FetchersTest, CancellingTheScopeStopsTheChain) {
    // Each chain's first requests never answer; the scope is cancelled while they wait.
    struct Case {
        const char* what;
        // The paths that must have one request waiting before the cancel. The joined fetch has
        // two, which shows that it starts the estimate and the NAV side by side.
        std::vector<QString> stalled;
        std::function<QCoro::Task<Json>(FundRequestScope)> start;
    };
    const Case cases[] = {
        {"estimate",
         {kWebValuationPath},
         [this](FundRequestScope scope) {
             return platform().fetchFundValuationData("161725", "", {2, 3}, scope);
         }},
        {"official NAV",
         {kWebRealNavPath},
         [this](FundRequestScope scope) { return platform().fetchFundRealNavData("161725", scope); }},
        {"both",
         {kWebValuationPath, kWebRealNavPath},
         [this](FundRequestScope scope) {
             return platform().fetchFundRealtimeData("161725", "", {2, 3}, scope);
         }},
        {"history page",
         {kLsjzPath},
         [this](FundRequestScope scope) -> QCoro::Task<Json> {
             // This lambda is itself a coroutine, and its captures live in the lambda object, not
             // in the coroutine's frame. The table keeps that object alive until the fetch has
             // ended. The page is wrapped in JSON only to fit the common task type.
             QCoro::Task<FundHistoryPage> fetching = service->fetchFundHistoryPage("161725", 1, 20, scope);
             const FundHistoryPage page = co_await std::move(fetching);
             co_return Json(page.records);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake.clearRequests();
        fake.clearScripts();
        // All the first paths are silenced in every case, without a limit, so no chain can move on
        // by itself before the cancel.
        fake.script(kWebValuationPath, FakeReply::failure(FakeFault::noReply), -1);
        fake.script(kWebRealNavPath, FakeReply::failure(FakeFault::noReply), -1);
        fake.script(kLsjzPath, FakeReply::failure(FakeFault::noReply), -1);
        CancelToken token;
        PendingTask<Json> fetch(c.start(FundRequestScope(token)));
        // Cancelling earlier would end the fetch before its requests were out and would not test
        // the waiting state.
        ASSERT_TRUE(processEventsUntil([&] {
            return std::all_of(c.stalled.begin(), c.stalled.end(),
                               [&](const QString& path) { return fake.hits(path) == 1; });
        }));
        const std::size_t sent = fake.requests().size();
        token.cancel(kRefreshInterruptedReason);
        ASSERT_TRUE(fetch.wait());
        // The caller gets the reason it cancelled with, not one of the sources' failure texts.
        EXPECT_EQ(cancelReasonOf(fetch.error()), kRefreshInterruptedReason);
        // Nothing more is asked: no later source, and no refused attempts either.
        processEventsUntil([] { return false; }, 50ms);
        // The total is compared, not the hits of one path, so a request to whichever later source
        // would show.
        EXPECT_EQ(fake.requests().size(), sent);
    }
}

TEST_F(FetchersTest, CodesStayOneSegmentOnTheWire) {
    // A code from outside that holds URL syntax never changes which path or query is asked for.
    EXPECT_NE(failureText(platform().fetchFundRealtimeData("16/17?x=1#y", "", {2}, {})), "no failure");
    std::vector<std::string> sent;
    for (const FakeHttpRequest& request : fake.requests()) {
        sent.push_back(request.target.toStdString());
    }
    // Prefixes are enough, and needed for the script, whose address goes on with a version value
    // after "?v=".
    const auto wasSent = [&](const std::string& prefix) {
        return std::any_of(sent.begin(), sent.end(),
                           [&](const std::string& target) { return target.starts_with(prefix); });
    };
    // Slash, question mark, equals sign and hash are all percent-encoded, so the code stays
    // between its two slashes and the real query starts after it.
    for (const char* target :
         {"/api/funds/16%2F17%3Fx%3D1%23y/valuation?source=2&compact=1",
          "/api/funds/16%2F17%3Fx%3D1%23y/real-nav", "/pingzhongdata/16%2F17%3Fx%3D1%23y.js?v="}) {
        EXPECT_TRUE(wasSent(target)) << target;
    }
    // In a query the code travels as a value, and decoding it must give back the whole code, with
    // nothing split off at its own "?" or "#".
    EXPECT_EQ(fake.requestsTo(kSinaPath).front().queryValue("symbol"), "16/17?x=1#y");
    EXPECT_EQ(fake.requestsTo(kLsjzPath).front().queryValue("fundCode"), "16/17?x=1#y");
    EXPECT_EQ(fake.requestsTo(kTonghuashunPath).front().header("Referer"),
              fake.baseUrl().toUtf8() + "/16%2F17%3Fx%3D1%23y/index.html");

    // A code of only dots cannot stay one segment ("/api/funds/../valuation" would reach another
    // path): the steps that need it in a path fail before sending, the others are still asked.
    fake.clearRequests();
    // The fetch still fails as a whole, but by the same path as for an unknown code: the steps
    // without a path segment have been tried.
    EXPECT_NE(failureText(platform().fetchFundRealtimeData("..", "", {2}, {})), "no failure");
    for (const FakeHttpRequest& request : fake.requests()) {
        EXPECT_FALSE(request.target.startsWith("/api/") || request.target.startsWith("/pingzhongdata/"))
            << request.target.toStdString();
    }
    EXPECT_EQ(fake.requestsTo(kSinaPath).front().queryValue("symbol"), "..");
    EXPECT_EQ(fake.requestsTo(kLsjzPath).front().queryValue("fundCode"), "..");
}

// The fund API service may go while a fetch waits for a source (the shut-down waits only so long):
// the late reply ends the fetch there. No further source is asked through the freed platform (the
// sanitized build sees any touch of it); a fetcher that never fails gives its empty value.
TEST_F(FetchersTest, AReplyAfterThePlatformIsGoneEndsTheFetch) {
    struct Case {
        const char* name;
        // The path whose reply is held back while the platform goes; the next field names the
        // source a living chain would turn to after it.
        QString waitsOn;
        QString nextSource;
        // The platform comes in as a parameter because each case makes its own and frees it
        // halfway.
        std::function<QCoro::Task<Json>(IoFundApiServicePlatform&)> fetch;
        bool endsCancelled; // else the empty map
    };
    const Case cases[] = {
        {"estimate", kWebValuationPath, kSinaPath,
         [](IoFundApiServicePlatform& p) { return p.fetchFundValuationData("161725", "", {2}, {}); }, true},
        {"official NAV", kWebRealNavPath, kLsjzPath,
         [](IoFundApiServicePlatform& p) { return p.fetchFundRealNavData("161725", {}); }, true},
        {"holdings", QStringLiteral("/FundArchivesDatas.aspx"), kScriptPath,
         [](IoFundApiServicePlatform& p) { return p.fetchFundHoldingsData("161725", {}); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake.clearRequests();
        // The client is made separately and outlives the platform, so the delayed reply can still
        // come in after the platform is gone.
        HttpClient client(clock, FundApiService::clientOptions());
        auto platform = createPlatformFundApiService(client, fake.hosts());
        // A failure is scripted because that is what would normally send the chain on to its next
        // source.
        fake.script(c.waitsOn, status(500).after(1s));
        PendingTask<Json> fetch(c.fetch(*platform));
        // The request has to be under way first; the platform is then freed with the fetch
        // suspended on the reply, and only after that does the clock let the reply through.
        ASSERT_TRUE(processEventsUntil([&] { return fake.hits(c.waitsOn) == 1; }));
        platform.reset();
        clock.advance(1s);
        ASSERT_TRUE(fetch.wait());
        if (c.endsCancelled) {
            EXPECT_EQ(cancelReasonOf(fetch.error()), "对象已销毁");
        } else {
            // Checked first, so that a failed fetch is reported here and its result is not read.
            ASSERT_EQ(fetch.error(), nullptr);
            EXPECT_EQ(fetch.get(), Json::object());
        }
        // Gives a wrongly sent request real time to reach the fake before the hits are counted.
        processEventsUntil([] { return false; }, 20ms);
        EXPECT_EQ(fake.hits(c.nextSource), 0);
    }
}
