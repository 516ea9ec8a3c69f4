/*
 * Tests the fund data service's in-memory state and the way simultaneous requests share one run.
 * The first fixture sends no requests; its tests work directly on summary caches, failure counts
 * and headers. The second sends HTTP requests to a local fake through a single-flight map, with
 * replies held back on a fake clock so that several callers can be pending at once. Order matters
 * there: start the calls, wait until their requests have arrived, and only then advance the clock.
 */
#include "app/config/app_env.h"
#include "core/async/run_task.h"
#include "core/async/single_flight.h"
#include "data/services/local/local_cache_service.h"
#include "data/services/market/fund_api_service.h"
#include "data/services/market/fund_api_service_platform.h"
#include "fakes/fund_data_fake.h"
#include "support/fake_clock.h"
#include "support/fake_key_value_store.h"
#include "support/pending_task.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace varnelo;
using namespace std::chrono_literals;
using varnelo::testing::FakeClock;
using varnelo::testing::FakeReply;
using varnelo::testing::FundDataFake;
using varnelo::testing::PendingTask;
using varnelo::testing::processEventsUntil;
using varnelo::testing::utcInstant;

namespace {

FundSummary summaryOf(const char* code, double gsz) {
    return FundSummary::fromJson(Json{{"code", code}, {"name", "招商中证白酒指数(LOF)A"}, {"gsz", gsz}});
}

struct ServiceFixture : ::testing::Test {
    FakeClock clock{utcInstant(2026, 2, 27, 6, 30)};
    FundApiService service{clock, nullptr, FundDataHosts{}};
};

} // namespace

TEST_F(ServiceFixture, SummaryCacheServesUntilItsExpiryInstantInclusive) {
    FundSummaryCache& cache = service.realtimeSummaryCache();
    const std::string key = FundApiService::sourceCacheKey("161725", {2, 3});
    service.writeFundSummaryCache(cache, key, summaryOf("161725", 0.6905));
    // An entry lives 30 s and is still served at exactly that instant; one microsecond more and it
    // has expired.
    clock.advance(30s);
    ASSERT_TRUE(service.readFundSummaryCache(cache, key).has_value());
    EXPECT_EQ(service.readFundSummaryCache(cache, key)->gsz(), 0.6905);
    clock.advance(1us);
    EXPECT_FALSE(service.readFundSummaryCache(cache, key).has_value());
    EXPECT_TRUE(cache.empty()); // removed on the read that found it expired

    // A new write replaces the entry whole and starts its 30 s again.
    service.writeFundSummaryCache(cache, key, summaryOf("161725", 0.69));
    clock.advance(20s);
    service.writeFundSummaryCache(cache, key, summaryOf("161725", 0.70));
    clock.advance(20s);
    // This is 40 s after the first write but 20 s after the second: had the old expiry been kept,
    // the read would find nothing.
    EXPECT_EQ(service.readFundSummaryCache(cache, key)->gsz(), 0.70);
}

TEST_F(ServiceFixture, SummaryCacheLivesItsThirtySecondsWhereverTheWallClockIsSet) {
    // A wall clock set back would keep a stale estimate for the hour; set forward, it would drop a
    // fresh one at once.
    for (const Duration step : {Duration(-1h), Duration(1h), Duration(24h)}) {
        SCOPED_TRACE(std::chrono::duration_cast<std::chrono::minutes>(step).count());
        FundSummaryCache& cache = service.realtimeSummaryCache();
        const std::string key = FundApiService::sourceCacheKey("161725", {2, 3});
        service.writeFundSummaryCache(cache, key, summaryOf("161725", 0.6905));
        // Only the wall clock jumps here. The expiry is counted on monotonic time, so the entry
        // still ends 30 s of advance() after the write, whether the step was back or forward.
        clock.setNow(clock.now() + step);
        clock.advance(30s);
        EXPECT_TRUE(service.readFundSummaryCache(cache, key).has_value());
        clock.advance(1us);
        EXPECT_FALSE(service.readFundSummaryCache(cache, key).has_value());
    }
}

TEST_F(ServiceFixture, MakesItsOwnLocalCacheUnlessGivenOne) {
    // Made without one (the fixture): its own, over the process-wide store.
    EXPECT_EQ(&service.localCacheService().store(), &KeyValueStore::shared());

    // The service keeps the pointer it is given and does not copy the cache, so the store,
    // database and cache are declared first and outlive it.
    varnelo::testing::FakeKeyValueStore store;
    AppCacheDatabase database(clock);
    LocalCacheService given(store, clock, database);
    const FundApiService withGiven(clock, &given, FundDataHosts{});
    EXPECT_EQ(&withGiven.localCacheService(), &given);
}

TEST_F(ServiceFixture, KeysJoinCodeAndSourceIds) {
    // A cache key names the whole list of sources, so a summary fetched with sources 2 and 3 is
    // not served to a request for source 2 alone; a failure key names one source.
    EXPECT_EQ(FundApiService::sourceCacheKey("161725", {2, 3}), "161725:2,3");
    EXPECT_EQ(FundApiService::sourceCacheKey("161725", {2}), "161725:2");
    EXPECT_EQ(FundApiService::sourceCacheKey("000051", {1, 2, 3}), "000051:1,2,3");
    EXPECT_EQ(FundApiService::valuationSourceFailureKey("161725", 3), "161725:3");
}

TEST_F(ServiceFixture, FailureCountsRotateTheAttemptSource) {
    // Each step: failures recorded (source id, or 0 for a success of the fund), then the source
    // the next attempt uses for sources [2, 3].
    struct Step {
        const char* what;
        std::vector<int> failures;
        int attempt;
    };
    const Step steps[] = {
        {"clean", {}, 2},
        {"two failures of 2", {2, 2}, 2},
        {"the third", {2}, 3},
        {"a fourth of 2 still counts 3", {2}, 3},
        {"two failures of 3", {3, 3}, 3},
        {"the third of 3: all exhausted, counts cleared", {3}, 2},
        {"a failure of 2 after the reset", {2}, 2},
        {"a success clears every source", {3, 3, 0}, 2},
    };
    const std::vector<int> sources{2, 3};
    // Counts carry over from step to step. A source is passed over once it has three failures, and
    // its count stops there. When source 3 is used up as well, no source is left, so resolving
    // clears both counts and starts again with source 2; the one failure in the next step then
    // leaves source 2 in use.
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        for (const int failure : step.failures) {
            if (failure == 0) {
                service.clearValuationSourceFailures("161725");
            } else {
                service.recordValuationSourceFailure("161725", failure);
            }
        }
        EXPECT_EQ(service.resolveValuationAttemptSource("161725", sources), step.attempt);
    }
    EXPECT_EQ(service.valuationSourceFailureCount("161725", 3), 0);

    // Clearing one fund leaves the others alone, also a code that begins with the same digits.
    for (const char* code : {"161725", "16172", "1617250"}) {
        for (int i = 0; i < 3; ++i) {
            service.recordValuationSourceFailure(code, 2);
        }
    }
    // "16172" is a prefix of both other codes, so the clear must match the code as a whole, up to
    // the colon of the key.
    service.clearValuationSourceFailures("16172");
    EXPECT_EQ(service.valuationSourceFailureCount("16172", 2), 0);
    EXPECT_EQ(service.valuationSourceFailureCount("161725", 2), 3);
    EXPECT_EQ(service.valuationSourceFailureCount("1617250", 2), 3);
    // Source 2 has used up its three failures, so the next in the caller's order is taken, which
    // is 1 and not 3.
    EXPECT_EQ(service.resolveValuationAttemptSource("1617250", {2, 1, 3}), 1);
}

TEST_F(ServiceFixture, ClearRealtimeCachesEmptiesCachesCountsAndCoolDowns) {
    const FundSummary summary = summaryOf("161725", 0.69);
    service.writeFundSummaryCache(service.realtimeSummaryCache(), "161725:2,3", summary);
    service.writeFundSummaryCache(service.valuationSummaryCache(), "161725:2", summary);
    service.writeFundSummaryCache(service.realNavSummaryCache(), "161725", summary);
    service.recordValuationSourceFailure("161725", 2);
    // A cool-down holds its end time on the monotonic clock; this one lies 15 minutes ahead, so it
    // goes because of the clear and not by running out.
    service.emptyBackfillCooldowns()["161725"] = clock.monotonicNow() + 900s;
    service.clearRealtimeCaches();
    EXPECT_TRUE(service.realtimeSummaryCache().empty());
    EXPECT_TRUE(service.valuationSummaryCache().empty());
    EXPECT_TRUE(service.realNavSummaryCache().empty());
    EXPECT_EQ(service.valuationSourceFailureCount("161725", 2), 0);
    EXPECT_TRUE(service.emptyBackfillCooldowns().empty());
}

TEST_F(ServiceFixture, ClientDefaultsAndEastmoneyHeaders) {
    const HttpClientOptions& options = service.httpClient().options();
    EXPECT_EQ(options.connectTimeout, Duration(10s));
    EXPECT_EQ(options.sendTimeout, Duration(10s));
    EXPECT_EQ(options.receiveTimeout, Duration(20s));
    ASSERT_EQ(service.httpClient().interceptors().size(), 1u);
    EXPECT_NE(dynamic_cast<FundRequestInterceptor*>(service.httpClient().interceptors().front().get()),
              nullptr);

    FundDataHosts hosts;
    hosts.eastmoneyFundBaseUrl = "http://127.0.0.1:5000";
    const IoFundApiServicePlatform platform(service.httpClient(), hosts);
    // The Referer is the configured host with a slash added. Comparing the entries as a list also
    // fixes the order of the headers.
    HttpHeaders headers = platform.eastMoneyHeaders();
    const std::vector<std::pair<QString, QString>> expected{
        {"Referer", "http://127.0.0.1:5000/"},
        {"User-Agent", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                       "Chrome/136.0.0.0 Safari/537.36"},
        {"Accept",
         "text/html,application/xhtml+xml,application/xml;q=0.9,application/json,text/plain,*/*;q=0.8"},
        {"Accept-Language", "zh-CN,zh;q=0.9,en;q=0.8"},
        {"Cache-Control", "no-cache"},
        {"Pragma", "no-cache"},
    };
    EXPECT_EQ(headers.entries(), expected);
    headers.set("Referer", "http://127.0.0.1:5000/archive/"); // a caller's copy
    EXPECT_EQ(platform.eastMoneyHeaders().value("Referer"), "http://127.0.0.1:5000/");
}

TEST(FundCodePathSegment, OnlySixDigitCodesPassUnchanged) {
    struct Case {
        const char* code;
        const char* segment;
    };
    const Case cases[] = {
        {"161725", "161725"},
        {"16172", "16172"},
        {"../real-nav", "%2E%2E%2Freal-nav"},
        {"161725?source=1", "161725%3Fsource%3D1"},
        {"161725#x", "161725%23x"},
        {" 161725", "%20161725"},
        {"白酒", "%E7%99%BD%E9%85%92"},
        {"１６１７２５", "%EF%BC%91%EF%BC%96%EF%BC%91%EF%BC%97%EF%BC%92%EF%BC%95"},
    };
    // Characters that could end or split the path segment ('/', '?', '#') are percent-encoded, and
    // so are dots; non-ASCII text is encoded as its UTF-8 bytes. Full-width digits are not ASCII
    // digits, so each becomes three encoded bytes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(fundCodePathSegment(c.code), QString::fromUtf8(c.segment));
    }
    // These cannot be turned into a plain segment: an empty one changes the path, and URL parsers
    // may treat %2E%2E as ".." as well, so the function throws instead of returning.
    for (const char* code : {"..", ".", ""}) {
        SCOPED_TRACE(code);
        EXPECT_THROW(fundCodePathSegment(code), HttpException);
    }
}

// The sharing pattern of the fund-data tables: a SingleFlightMap keyed by text and scope token,
// over real requests to the fake.
struct SharingFixture : ::testing::Test {
    FakeClock clock{utcInstant(2026, 2, 27, 6, 30)};
    FundDataFake fake{clock};
    std::unique_ptr<FundApiService> service;
    SingleFlightMap<FundFlightKey, int> inFlight;

    void SetUp() override {
        ASSERT_TRUE(fake.listen());
        service = std::make_unique<FundApiService>(clock, nullptr, fake.hosts());
    }

    // The official NAV date's day of month, fetched once per key and scope.
    QCoro::Task<int> fetchShared(const FundRequestScope& scope) {
        // A call whose key and scope match a run in progress gets that run's result, and its own
        // lambda sends nothing. The lambda is a coroutine whose captures live in the lambda
        // object, so that object must be kept until the run ends; the scope is captured by value
        // because the caller's reference need not last that long.
        return inFlight.run(scope.flightKey("161725|real-nav"), [this, scope]() -> QCoro::Task<int> {
            const HttpRequest request = HttpRequest::get(service->hosts().webApiBaseUrl + "/api/funds/" +
                                                         fundCodePathSegment("161725") + "/real-nav");
            const HttpResponse reply = co_await service->platform().send(request, scope);
            // From position 8 on, "2026-02-26" reads "26", so the result is 26; the tests tell
            // replies apart by this day.
            co_return std::stoi(reply.json.value()["data"]["jzrq"].get<std::string>().substr(8));
        });
    }
};

TEST_F(SharingFixture, OneRequestPerKeyAndScope) {
    // A scope made without a token stands for calls outside any scope, while each CancelToken{}
    // gives a scope of its own, although the next two lines look alike.
    const FundRequestScope outside;
    const FundRequestScope first(CancelToken{});
    const FundRequestScope second(CancelToken{});
    struct Case {
        const char* name;
        const FundRequestScope* a;
        const FundRequestScope* b;
        int hits;
    };
    const Case cases[] = {
        {"same scope", &first, &first, 1},
        {"both outside any scope", &outside, &outside, 1},
        {"two scopes", &first, &second, 2},
        {"a scope and outside", &first, &outside, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.clearRequests();
        fake.script("/api/funds/{code}/real-nav",
                    FakeReply::json(Json{{"success", true}, {"data", {{"jzrq", "2026-02-26"}}}}).after(1s),
                    2);
        PendingTask<int> a(fetchShared(*c.a));
        PendingTask<int> b(fetchShared(*c.b));
        // Both calls must be pending together: the reply is held for 1 s of the fake clock, so
        // nothing completes until the requests have arrived and the clock is advanced.
        ASSERT_TRUE(processEventsUntil([&] { return static_cast<int>(fake.requests().size()) == c.hits; }));
        clock.advance(1s);
        ASSERT_TRUE(a.wait());
        ASSERT_TRUE(b.wait());
        EXPECT_EQ(a.get(), 26);
        EXPECT_EQ(b.get(), 26);
        EXPECT_EQ(fake.hits("/api/funds/161725/real-nav"), c.hits);
        EXPECT_EQ(inFlight.size(), 0u);
        // A scripted reply left unused by this case must not answer the next one.
        fake.clearScripts();
    }
}

TEST_F(SharingFixture, AFailureReachesEverySharerAndTheNextCallStartsAfresh) {
    FakeReply unavailable = FakeReply::json(Json{{"success", false}}).after(1s);
    unavailable.status = 503;
    fake.script("/api/funds/{code}/real-nav", unavailable);
    const FundRequestScope scope(CancelToken{});
    PendingTask<int> a(fetchShared(scope));
    PendingTask<int> b(fetchShared(scope));
    ASSERT_TRUE(processEventsUntil([&] { return fake.requests().size() == 1; }));
    clock.advance(1s);
    ASSERT_TRUE(a.wait());
    ASSERT_TRUE(b.wait());
    // Each sharer gets the 503 thrown to it, though only one request was sent.
    for (const auto* task : {&a, &b}) {
        try {
            task->get();
            ADD_FAILURE() << "no failure";
        } catch (const HttpException& e) {
            EXPECT_EQ(e.statusCode(), 503);
        }
    }
    EXPECT_EQ(runTask(fetchShared(scope)), 26); // the real-nav fixture's date
    EXPECT_EQ(fake.hits("/api/funds/161725/real-nav"), 2);
}

// Two runs under one key, told apart by their dates. Clearing the map forgets the first run but
// does not stop it, so it ends after the second has put in its own entry. That entry must stay: if
// the older run erased it by key, the third call would send a request of its own.
TEST_F(SharingFixture, AnEndingRunLeavesANewerEntryInPlace) {
    fake.script("/api/funds/{code}/real-nav",
                FakeReply::json(Json{{"success", true}, {"data", {{"jzrq", "2026-02-25"}}}}).after(1s));
    fake.script("/api/funds/{code}/real-nav",
                FakeReply::json(Json{{"success", true}, {"data", {{"jzrq", "2026-02-26"}}}}).after(5s));
    const FundRequestScope scope;
    PendingTask<int> older(fetchShared(scope));
    // The first request must have arrived before the second starts, so that the replies are handed
    // out in the scripted order.
    ASSERT_TRUE(processEventsUntil([&] { return fake.requests().size() == 1; }));
    inFlight.clear(); // as a cache reset would
    PendingTask<int> newer(fetchShared(scope));
    ASSERT_TRUE(processEventsUntil([&] { return fake.requests().size() == 2; }));
    clock.advance(1s);
    ASSERT_TRUE(older.wait());
    EXPECT_EQ(older.get(), 25);
    EXPECT_TRUE(inFlight.contains(scope.flightKey("161725|real-nav")));
    PendingTask<int> joining(fetchShared(scope)); // joins the newer run, no third request
    // With the 1 s before, this reaches the newer reply's 5 s delay, and both waiting calls
    // complete from it.
    clock.advance(4s);
    ASSERT_TRUE(joining.wait());
    EXPECT_EQ(newer.get(), 26);
    EXPECT_EQ(joining.get(), 26);
    EXPECT_EQ(fake.requests().size(), 2u);
}
