// The realtime summary and the refresh fetch results of FundApiService against the loopback fake:
// sharing, the 30 s caches on the fake clock, the source a valuation result names, and which
// failures count against a source.
#include "core/json/json_text.h"
#include "data/services/market/fund_data_source.h"
#include "data/services/market/fund_fetch_fixture.h"
#include "data/services/refresh/fund_refresh_metadata.h"
#include "support/json_literal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace varnelo;
using namespace varnelo::testing;
using namespace std::chrono_literals;

namespace {

// The body reports the failure as well as the HTTP status, so the reply is a failure whichever of
// the two the client reads.
FakeReply statusRealtimeSummary(int code) {
    return FakeReply::json(Json{{"success", false}, {"error", "fake failure"}}, code);
}

// The estimate 0.6901 differs from the 0.6905 the fake serves when nothing is scripted. A test can
// therefore tell from gsz alone whether the scripted reply or the default one was used.
FakeReply webValuationRealtimeSummary(int source) {
    return FakeReply::json(Json{{"success", true},
                                {"data",
                                 {{"fundcode", "161725"},
                                  {"gsz", 0.6901},
                                  {"gszzl", 0.5},
                                  {"gztime", "2026-02-27 15:00:00"},
                                  {"dataSource", source},
                                  {"valuationSource", valuationSourceName(source)}}}});
}

// Code and name are written last, so they replace whatever the caller put under those keys. The
// caller supplies only what a test varies, such as the source members.
FundSummary fundRealtimeSummary(Json map) {
    map["code"] = "161725";
    map["name"] = "招商中证白酒指数(LOF)A";
    return FundSummary::fromJson(map);
}

struct RealtimeTest : FundFetchFixture {
    std::string cacheKey = FundApiService::sourceCacheKey("161725", {2, 3});

    // The default scope is one outside any refresh run. Sharing in flight depends on the scope, so
    // a test that wants two calls to join has to pass the same one to both.
    QCoro::Task<FundSummary> summary(FundRequestScope scope = {}) {
        return service->fetchFundRealtimeSummary("161725", std::nullopt, std::move(scope));
    }
};

} // namespace

TEST_F(RealtimeTest, SummaryJoinsEstimateNavAndRecentHistory) {
    const FundSummary result = runTask(summary());
    EXPECT_EQ(result.name(), "招商中证白酒指数(LOF)A");
    EXPECT_EQ(result.gsz(), 0.6905);
    EXPECT_EQ(result.gztime(), "2026-02-27 15:00");
    EXPECT_EQ(result.dwjz(), 0.6867);
    EXPECT_EQ(result.jzrq(), "2026-02-26");
    EXPECT_EQ(result.zzl(), -1.48);
    EXPECT_EQ(result.lastNav(), 0.697);
    // The newest page of 60 rows came along as the history module.
    const Json& history = result.raw()["raw"]["history"];
    EXPECT_EQ(history["allRows"].size(), 60u);
    EXPECT_EQ(history["latest"]["date"], "2026-02-26");
    EXPECT_EQ(history["recentWindowLoaded"], true);
    EXPECT_EQ(targets(kLsjzPath).size(), 1u);
    EXPECT_NE(targets(kLsjzPath).front().find("pageIndex=1&pageSize=60"), std::string::npos);
    EXPECT_TRUE(hasRecentHistory(&result));
}

TEST_F(RealtimeTest, SharedInFlightAndCachedThirtySeconds) {
    // One reply is scripted, held back for a second of fake time so that the second call starts
    // while the first is still open. Later requests get the default reply with 0.6905.
    fake.script(kWebValuationPath, webValuationRealtimeSummary(2).after(1s));
    const FundRequestScope scope(CancelToken{});
    PendingTask<FundSummary> first(summary(scope));
    PendingTask<FundSummary> second(summary(scope));
    // The clock may move only once the request has reached the fake, because the reply's delay
    // runs on that clock.
    ASSERT_TRUE(processEventsUntil([&] { return fake.hits(kWebValuationPath) == 1; }));
    EXPECT_EQ(service->realtimeSummariesInFlight(), 1u);
    clock.advance(1s);
    ASSERT_TRUE(first.wait());
    ASSERT_TRUE(second.wait());
    EXPECT_EQ(first.get().toJson(), second.get().toJson());
    EXPECT_EQ(first.get().gsz(), 0.6901);
    EXPECT_EQ(fake.hits(kWebValuationPath), 1);
    EXPECT_EQ(service->realtimeSummariesInFlight(), 0u);

    clock.advance(10s); // cached, whatever the scope
    EXPECT_EQ(runTask(summary()).gsz(), 0.6901);
    EXPECT_EQ(fake.hits(kWebValuationPath), 1);
    clock.advance(21s); // 31 s after it was written
    // The read at 10 s did not renew the entry. Had it done so, the entry would now be 21 s old
    // and still valid; counted from the write it is 10 + 21 = 31 s old, past the 30 s limit, so
    // the default 0.6905 is fetched.
    EXPECT_EQ(runTask(summary()).gsz(), 0.6905);
    EXPECT_EQ(fake.hits(kWebValuationPath), 2);

    // Two scopes never share a request in flight.
    service->clearRealtimeCaches();
    fake.clearRequests();
    // The last argument is the number of times the reply is played. Two are needed here, since
    // each of the two calls is expected to send its own request.
    fake.script(kWebValuationPath, webValuationRealtimeSummary(2).after(1s), 2);
    PendingTask<FundSummary> a(summary(FundRequestScope(CancelToken{})));
    PendingTask<FundSummary> b(summary(FundRequestScope(CancelToken{})));
    ASSERT_TRUE(processEventsUntil([&] { return fake.hits(kWebValuationPath) == 2; }));
    clock.advance(1s);
    ASSERT_TRUE(a.wait());
    ASSERT_TRUE(b.wait());
    EXPECT_EQ(fake.hits(kWebValuationPath), 2);
}

TEST_F(RealtimeTest, AFailedSummaryReachesEverySharerAndIsNotCached) {
    // A count of -1 keeps a script in force until clearScripts(). The other paths have to fail
    // too, because a summary is joined from an estimate, a NAV and history, and a single good
    // answer could turn the failure into a partial success.
    fake.script(kWebValuationPath, statusRealtimeSummary(503).after(1s), -1);
    fake.script(kSinaPath, statusRealtimeSummary(503), -1);
    fake.script(kWebRealNavPath, statusRealtimeSummary(503), -1);
    fake.script(kLsjzPath, statusRealtimeSummary(503), -1);
    fake.script(kScriptPath, statusRealtimeSummary(503), -1);
    fake.script(kTonghuashunPath, statusRealtimeSummary(503), -1);
    PendingTask<FundSummary> first(summary());
    PendingTask<FundSummary> second(summary());
    ASSERT_TRUE(processEventsUntil([&] { return fake.hits(kWebValuationPath) == 1; }));
    clock.advance(1s);
    // The web API is asked twice in the course of the failure, and each of its replies takes a
    // second of fake time. So the clock is moved twice, each time after the matching request has
    // arrived.
    ASSERT_TRUE(processEventsUntil([&] { return fake.hits(kWebValuationPath) == 2; }));
    clock.advance(1s);
    ASSERT_TRUE(first.wait());
    ASSERT_TRUE(second.wait());
    EXPECT_THROW(first.get(), AppException);
    EXPECT_THROW(second.get(), AppException);
    EXPECT_TRUE(service->realtimeSummaryCache().empty());
    // With the scripts gone the same call succeeds at once, which shows that the failure itself is
    // not remembered for the length of the cache.
    fake.clearScripts();
    EXPECT_EQ(runTask(summary()).gsz(), 0.6905);
}

TEST_F(RealtimeTest, ValuationResultNamesTheSourceAsked) {
    // Stored on source 3; the web API serves that estimate under source id 2.
    const FundSummary held = fundRealtimeSummary(json(R"({"dataSource":3,"valuationSource":"sina_ds3"})"));
    fake.script(kWebValuationPath, webValuationRealtimeSummary(2));
    // The spaces around the code must be gone from both the request path and the cache key checked
    // below. The held record's source 3 decides which source is asked, and the second argument,
    // false, lets a cached value answer.
    const FundFetchResult result = runTask(service->fetchFundValuationResult(" 161725 ", false, held, {}));
    EXPECT_EQ(targets(kWebValuationPath),
              std::vector<std::string>{"/api/funds/161725/valuation?source=3&compact=1"});
    // The reply said source 2 with its name, yet the result keeps 3 and "sina_ds3". If the reply's
    // id were taken over, the next refresh would read 2 from the held record and the fund would
    // drift away from its source.
    EXPECT_EQ(result.summary.dataSource(), 3);
    EXPECT_EQ(result.summary.raw()["valuationSource"], "sina_ds3");
    EXPECT_EQ(result.summary.gsz(), 0.6901);
    EXPECT_TRUE(result.fromNetwork);
    // The policy key lists the sources in the order of preference: the held one first, then the
    // other.
    EXPECT_EQ(result.policyKey, "3,2");
    EXPECT_EQ(result.requestedSourceId, 3);
    EXPECT_EQ(result.actualSourceId, 3);
    EXPECT_EQ(result.requestStartedAt, clock.now());
    EXPECT_TRUE(service->valuationSummaryCache().contains("161725:3"));

    // Within 30 s the cache serves it, unless forced or the held record waits for a valuation.
    clock.advance(10s);
    const FundFetchResult cached = runTask(service->fetchFundValuationResult("161725", false, held, {}));
    EXPECT_FALSE(cached.fromNetwork);
    EXPECT_EQ(cached.summary.toJson(), result.summary.toJson());
    // A cached answer carries the time of this call, ten seconds after the fetch, although its
    // summary is the stored one.
    EXPECT_EQ(cached.respondedAt, clock.now());
    EXPECT_EQ(fake.hits(kWebValuationPath), 1);
    Json pending = held.toJson();
    pending[std::string(FundRefreshMetadata::kValuationPendingKey)] = true;
    struct Case {
        const char* what;
        bool force;
        FundSummary current;
    };
    const Case cases[] = {{"forced", true, held},
                          {"valuation pending", false, FundSummary::fromJson(pending)}};
    // Starts at the one request sent so far. Each case must add exactly one, so the expected count
    // goes 2, then 3.
    int hits = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(runTask(service->fetchFundValuationResult("161725", c.force, c.current, {})).fromNetwork);
        EXPECT_EQ(fake.hits(kWebValuationPath), ++hits);
    }

    // A cached record whose history is thin is not served either.
    service->clearRealtimeCaches();
    // The held record has just a code, a name and its source, with no history. It is written at
    // the current time, so age cannot be the reason for the new request.
    service->writeFundSummaryCache(service->valuationSummaryCache(), "161725:3", held);
    EXPECT_TRUE(runTask(service->fetchFundValuationResult("161725", false, held, {})).fromNetwork);
}

TEST_F(RealtimeTest, OnlyRealFailuresOfTheSourceCount) {
    // Source 2 never answers well: the web API and Sina fail, or never answer at all.
    struct Case {
        const char* what;
        FakeReply reply;
        // Cancel the scope with this reason once Sina has been asked; none: let it end by itself.
        const char* cancelReason;
        // Moves the clock on after Sina has been asked.
        Duration wait;
        // The count expected for source 2 after a single fetch, not a running total over the
        // cases.
        int failures;
    };
    const Case cases[] = {
        {"the source fails", statusRealtimeSummary(503), nullptr, 0s, 1},
        {"the source's own time-out", FakeReply::failure(FakeFault::noReply), nullptr, 20s, 1},
        {"the scope is cancelled (app to the background)", FakeReply::failure(FakeFault::noReply),
         kRefreshInterruptedReason, 0s, 0},
        {"the scope ran out of time", FakeReply::failure(FakeFault::noReply), kRefreshTimeoutReason, 0s, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // This also resets the failure counts. Without it the second case would find 2 instead of
        // 1, and the cancelled cases would inherit failures from the earlier ones.
        service->clearRealtimeCaches();
        fake.clearScripts();
        fake.clearRequests();
        fake.script(kWebValuationPath, statusRealtimeSummary(503), -1);
        fake.script(kSinaPath, c.reply, -1);
        CancelToken token;
        PendingTask<FundFetchResult> fetch(
            service->fetchFundValuationResult("161725", true, std::nullopt, FundRequestScope(token)));
        // The cancel or the clock step must come when Sina's request is out. Earlier, the web
        // API's failure might still be on its way and the case would test another moment.
        ASSERT_TRUE(processEventsUntil([&] { return fake.hits(kSinaPath) == 1; }));
        if (c.cancelReason) {
            token.cancel(c.cancelReason);
        }
        // Only the time-out case moves the clock, by 20 s. The cancelled cases stay at 0 s, so no
        // time-out of the source can end them and be counted.
        clock.advance(c.wait);
        ASSERT_TRUE(fetch.wait());
        EXPECT_TRUE(fetch.error());
        EXPECT_EQ(service->valuationSourceFailureCount("161725", 2), c.failures);
    }

    // Three real failures in a row move the fund to its next source; a success clears the counts.
    service->clearRealtimeCaches();
    fake.clearScripts();
    // Three replies per path for three calls: each call may use up only one of each, or a later
    // call would meet the default reply and succeed. The fourth call finds both scripts spent.
    fake.script(kWebValuationPath, statusRealtimeSummary(503), 3);
    fake.script(kSinaPath, statusRealtimeSummary(503), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(failureText(service->fetchFundValuationResult("161725", true, std::nullopt, {}))
                        .starts_with("估值源全部获取失败: "));
    }
    fake.clearRequests();
    const FundFetchResult next = runTask(service->fetchFundValuationResult("161725", true, std::nullopt, {}));
    EXPECT_EQ(next.requestedSourceId, 3);
    EXPECT_EQ(next.summary.raw()["valuationSource"], "sina_ds3");
    // The success came from source 3, yet it clears the count of source 2 as well.
    EXPECT_EQ(service->valuationSourceFailureCount("161725", 2), 0);
}

TEST_F(RealtimeTest, OfficialNavCachedWhileCurrent) {
    // Ten seconds before 18:00 China time. The steps below reach 17:59:55 and then 18:00:01, so
    // the cache is read on both sides of the hour.
    clock.setNow(chinaInstant(2026, 2, 27, 17, 59, 50));
    const FundFetchResult first = runTask(service->fetchFundRealNavResult("161725", false, {}));
    EXPECT_TRUE(first.fromNetwork);
    EXPECT_EQ(first.policyKey, "realNav");
    EXPECT_EQ(first.requestedSourceId, std::nullopt);
    EXPECT_EQ(first.actualSourceId, std::nullopt);
    EXPECT_EQ(first.summary.jzrq(), "2026-02-26");
    EXPECT_FALSE(first.summary.raw()["raw"].contains("history")); // no history for an official NAV
    EXPECT_TRUE(service->isCurrentRealNavCache(first.summary));

    clock.advance(5s);
    EXPECT_FALSE(runTask(service->fetchFundRealNavResult("161725", false, {})).fromNetwork);
    EXPECT_TRUE(runTask(service->fetchFundRealNavResult("161725", true, {})).fromNetwork);
    EXPECT_EQ(fake.hits(kWebRealNavPath), 2);

    // At 18:00 today's NAV is expected: yesterday's is dropped within its 30 s and fetched again.
    clock.advance(6s);
    // The newest entry was written by the forced call at 17:59:55 and is only 6 s old. It is the
    // passing of 18:00 that makes a NAV dated 2026-02-26 out of date, not its age.
    EXPECT_FALSE(service->isCurrentRealNavCache(first.summary));
    EXPECT_TRUE(runTask(service->fetchFundRealNavResult("161725", false, {})).fromNetwork);
    EXPECT_EQ(fake.hits(kWebRealNavPath), 3);

    // A failure counts against no valuation source.
    fake.script(kWebRealNavPath, statusRealtimeSummary(503));
    // The other places a NAV can come from must fail as well, or the call would succeed through
    // one of them.
    fake.script(kLsjzPath, statusRealtimeSummary(503));
    fake.script(kScriptPath, statusRealtimeSummary(503));
    fake.script(kTonghuashunPath, statusRealtimeSummary(503));
    EXPECT_NE(failureText(service->fetchFundRealNavResult("161725", true, {})), "no failure");
    for (const int source : {1, 2, 3}) {
        EXPECT_EQ(service->valuationSourceFailureCount("161725", source), 0);
    }
}
