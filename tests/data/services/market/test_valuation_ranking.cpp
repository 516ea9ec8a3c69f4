// Valuation ranking rounds: the stored form, freshness on true instants, page refreshes and
// background rounds of FundApiService against the loopback fake and a real cache database.
#include "core/json/json_text.h"
#include "data/services/local/cache_database_fixture.h"
#include "data/services/local/local_cache_service.h"
#include "data/services/local/ranking_cache_service.h"
#include "data/services/market/fund_api_service.h"
#include "data/services/market/fund_fetch_fixture.h"
#include "data/services/market/valuation_ranking_round.h"
#include "fakes/fund_data_fake.h"
#include "support/china_instant.h"
#include "support/fake_key_value_store.h"
#include "support/json_literal.h"
#include "support/log_capture.h"
#include "support/pending_task.h"

#include <gtest/gtest.h>

#include <set>

using namespace varnelo;
using namespace varnelo::testing;
using namespace std::chrono_literals;

namespace {

const QString kRankingPath = QStringLiteral("/api/funds/ranking/valuation");

// The ranking table's size limit here: a few rounds of the fake's size, not 32 MiB.
constexpr std::int64_t kTestRankingLimit = 200'000;

std::string codeValuationRanking(int i) {
    return std::to_string(100000 + i);
}

// A ranking reply of `count` rows (codes 100000 up), the given total and stamp.
FakeReply rankingReply(int count, Json total, Json fetchedAt, double estimate = 1.5) {
    Json rows = Json::array();
    for (int i = 0; i < count; ++i) {
        rows.push_back(Json{{"code", codeValuationRanking(i)},
                            {"name", "基金" + std::to_string(i)},
                            {"netValue", 1.0},
                            {"navDate", "2026-02-26"},
                            {"dailyGrowth", 0.5},
                            {"estimateNav", estimate},
                            {"estimateChange", 5.0 - i * 0.01},
                            {"estimateTime", "2026-02-27 15:00:00"}});
    }
    Json data{{"rows", rows}, {"total", std::move(total)}, {"fetchedAt", std::move(fetchedAt)}};
    return FakeReply::json(Json{{"success", true}, {"data", data}});
}

std::set<int> pageNumbers(const ValuationRankingRoundResult& round) {
    std::set<int> numbers;
    for (const auto& [number, page] : round.pages) {
        numbers.insert(number);
    }
    return numbers;
}

} // namespace

TEST(ValuationRankingRound, StoredFormRoundTripsAndParsesLeniently) {
    ValuationRankingRoundResult round;
    round.pages[1].rows = {json(R"({"bzdm":"000001","gsz":1.5})")};
    round.pages[1].allRecords = 480;
    round.pages[1].fetchedAt = utcInstant(2026, 2, 27, 7, 0, 0, 250000);
    round.pages[3].rows = {json(R"({"bzdm":"000003"})")};
    round.allRecords = 480;
    round.totalPages = 5;
    round.cachedAt = utcInstant(2026, 2, 27, 7);
    round.roundStartedAt = utcInstant(2026, 2, 27, 6, 59);
    round.isComplete = true;
    const Json stored = serializeRankingRound(round);
    EXPECT_EQ(dumpJson(stored["pages"]["1"]["fetchedAt"]), R"("2026-02-27T07:00:00.250Z")");
    EXPECT_TRUE(stored["roundCompletedAt"].is_null());
    const auto back = parseRankingRoundCache(json(dumpJson(stored)));
    ASSERT_TRUE(back);
    EXPECT_EQ(serializeRankingRound(*back), stored);

    // Keys 1, 2 and x without "totalPages": pages 1 and 2, two pages; a text "true" is not complete.
    const auto lenient = parseRankingRoundCache(json(R"({"isComplete":"true","allRecords":"37",
        "pages":{"1":{"rows":[{"bzdm":"1"},5],"allRecords":"37","fetchedAt":"2026-02-27 15:00:00"},
                 "2":{"rows":[],"allRecords":36.9},"x":{"rows":[{}]},"4":{"rows":"none"}}})"));
    ASSERT_TRUE(lenient);
    EXPECT_EQ(pageNumbers(*lenient), (std::set<int>{1, 2}));
    EXPECT_EQ(lenient->totalPages, 2);
    EXPECT_FALSE(lenient->isComplete);
    EXPECT_EQ(lenient->allRecords, 37);
    EXPECT_EQ(lenient->pages.at(1).rows.size(), 1u);
    EXPECT_EQ(lenient->pages.at(2).allRecords, 36);
    // A stamp without a zone is China time.
    EXPECT_EQ(lenient->pages.at(1).fetchedAt, chinaInstant(2026, 2, 27, 15));

    EXPECT_FALSE(parseRankingRoundCache(json(R"({"pages":{"x":{"rows":[]}}})")));
    EXPECT_FALSE(parseRankingRoundCache(json(R"({"pages":[1]})")));
}

TEST(ValuationRankingRound, FreshnessComparesTrueInstants) {
    const Instant now = utcInstant(2026, 2, 27, 7);
    ValuationRankingRoundResult round;
    round.cachedAt = now - 10s;
    round.pages[1].rows = {json(R"({"bzdm":"1"})")};
    round.pages[2].rows = {json(R"({"bzdm":"2"})")};
    round.pages[3] = {};
    struct Case {
        const char* name;
        std::optional<Instant> fetchedAt;
        bool fresh;
    };
    const Case cases[] = {
        {"now", now, true},
        {"299 s ago", now - 299s, true},
        {"300 s ago", now - 300s, false},
        {"in the future", now + 1s, false},
        // China wall time read as if it were UTC: eight hours ahead, never fresh.
        {"shifted by eight hours", now + 8h - 10s, false},
        {"the round's stamp", std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        round.pages[1].fetchedAt = c.fetchedAt;
        EXPECT_EQ(isRankingRoundFresh(round, 1, now), c.fresh);
    }
    EXPECT_FALSE(isRankingRoundFresh(round, 3, now)); // no rows
    EXPECT_FALSE(isRankingRoundFresh(round, 4, now)); // no page
    EXPECT_FALSE(isRankingRoundFresh(std::nullopt, 1, now));
    round.cachedAt.reset();
    EXPECT_FALSE(isRankingRoundFresh(round, 2, now)); // no stamp at all
}

TEST(ValuationRankingRound, ReplyRowsTotalsAndPages) {
    const auto reply = [](int count, Json total) {
        return json(rankingReply(count, std::move(total), "2026-02-27T07:00:00.000Z").body.toStdString());
    };
    struct Case {
        int rows;
        Json total;
        std::int64_t allRecords;
        int totalPages;
    };
    for (const Case& c :
         {Case{100, nullptr, 100, 5}, Case{37, 37, 37, 2}, Case{37, 0, 0, 5}, Case{100, "9871", 9871, 5}}) {
        SCOPED_TRACE(c.rows);
        const ValuationRankingResult result = readValuationRankingReply(reply(c.rows, c.total));
        EXPECT_EQ(result.allRecords, c.allRecords);
        EXPECT_EQ(rankingTotalPages(result.allRecords), c.totalPages);
        EXPECT_EQ(result.fetchedAt, utcInstant(2026, 2, 27, 7));
    }
    const ValuationRankingResult result = readValuationRankingReply(reply(37, 37));
    EXPECT_EQ(
        dumpJson(result.rows[0]),
        R"({"bzdm":"100000","jjjc":"基金0","dwjz":1.0,"jzrq":"2026-02-26","zzl":0.5,"gsz":1.5,"gszzl":5.0,)"
        R"("gztime":"2026-02-27 15:00:00","valuationSource":"sina_ds2"})");
    const auto pages = cutRankingPages(result, 37);
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages.at(1).rows.size(), 20u);
    EXPECT_EQ(pages.at(2).rows.size(), 17u);
    EXPECT_EQ(pages.at(2).rows.front()["bzdm"], codeValuationRanking(20));
    // More rows than a round holds still give five pages.
    EXPECT_EQ(cutRankingPages(readValuationRankingReply(reply(130, 130)), 130).size(), 5u);

    struct Failure {
        const char* reply;
        const char* text;
    };
    for (const Failure& f :
         {Failure{R"({"success":"true","data":{"rows":[{"code":"1"}]}})", "网页版排行接口响应无效"},
          Failure{R"({"success":true,"data":{"rows":{}}})", "网页版排行接口响应无效"},
          Failure{R"({"success":true,"data":{"rows":[1,"x"]}})", "网页版排行接口未返回有效数据"}}) {
        SCOPED_TRACE(f.reply);
        try {
            readValuationRankingReply(json(f.reply));
            ADD_FAILURE() << "no failure";
        } catch (const AppException& e) {
            EXPECT_STREQ(e.what(), f.text);
        }
    }
}

namespace {

// A fund data service on the fake, with its ranking rounds in a real cache database.
class RankingService : public CacheDatabaseTest {
protected:
    void SetUp() override {
        CacheDatabaseTest::SetUp();
        clock_.setNow(chinaInstant(2026, 2, 27, 15));
        ASSERT_TRUE(fake_.listen());
        cache_ = std::make_unique<LocalCacheService>(store_, clock_, database_, kTestRankingLimit);
        service_ = std::make_unique<FundApiService>(clock_, cache_.get(), fake_.hosts());
    }

    void TearDown() override {
        EXPECT_TRUE(processEventsUntil([&] { return !service_ || !service_->isRankingRoundRunning(); }));
        service_.reset();
        CacheDatabaseTest::TearDown();
    }

    std::optional<ValuationRankingRoundResult> page(int number) {
        return runTask(service_->refreshRankingPage(number));
    }
    std::optional<ValuationRankingRoundResult> stored() { return runTask(service_->getCachedRankingRound()); }

    // Starts a background round and records every round it hands over.
    void startRound(int focusPage, std::function<bool()> shouldContinue = {}) {
        service_->refreshRankingRoundBackground(
            [this](const ValuationRankingRoundResult& round) { updates_.push_back(round); }, focusPage,
            std::move(shouldContinue));
    }
    bool roundEnded() {
        return processEventsUntil([&] { return !service_->isRankingRoundRunning(); });
    }

    FundDataFake fake_{clock_};
    FakeKeyValueStore store_;
    std::unique_ptr<LocalCacheService> cache_;
    std::unique_ptr<FundApiService> service_;
    std::vector<ValuationRankingRoundResult> updates_;
};

} // namespace

TEST_F(RankingService, APageStaysFreshForFiveMinutesOfRealTime) {
    // The fake stamps its reply 15:00 in China, as an instant with a zone.
    const auto first = page(3);
    ASSERT_TRUE(first);
    EXPECT_EQ(pageNumbers(*first), (std::set<int>{3}));
    EXPECT_EQ(first->pages.at(3).rows.size(), 20u);
    const Json fixtureRows = fake_.fixtureJson(QStringLiteral("web_api/ranking_valuation.json"))["rows"];
    EXPECT_EQ(first->pages.at(3).rows.front()["bzdm"], fixtureRows[40]["code"]);
    EXPECT_EQ(first->allRecords, 9871);
    EXPECT_EQ(first->totalPages, 5);
    EXPECT_EQ(first->cachedAt, chinaInstant(2026, 2, 27, 15));
    EXPECT_EQ(first->roundStartedAt, chinaInstant(2026, 2, 27, 15));
    const std::string request = fake_.requestsTo(kRankingPath).front().target.toStdString();
    EXPECT_EQ(request,
              "/api/funds/ranking/valuation?type=all&sortKey=estimateChange&sortOrder=desc&page=1&count=100");

    clock_.advance(299s);
    EXPECT_EQ(pageNumbers(*page(3)), (std::set<int>{3}));
    EXPECT_EQ(fake_.hits(kRankingPath), 1);
    // Another page is not fresh just because the round is.
    EXPECT_EQ(pageNumbers(*page(1)), (std::set<int>{1, 3}));
    EXPECT_EQ(fake_.hits(kRankingPath), 2);
    clock_.advance(1s);
    page(3);
    EXPECT_EQ(fake_.hits(kRankingPath), 3);
}

TEST_F(RankingService, PageRefreshesMergeClampAndKeepTheRestOfTheRound) {
    fake_.script(kRankingPath, rankingReply(37, 37, nullptr), -1);
    const auto first = page(0); // page 1
    ASSERT_TRUE(first);
    // Without a stamp in the reply the page carries the local clock, and counts as fresh.
    EXPECT_EQ(first->pages.at(1).fetchedAt, clock_.now());
    EXPECT_EQ(first->totalPages, 2);
    clock_.advance(1s);
    page(1);
    EXPECT_EQ(fake_.hits(kRankingPath), 1);

    const auto second = page(2);
    EXPECT_EQ(pageNumbers(*second), (std::set<int>{1, 2}));
    EXPECT_EQ(second->pages.at(2).rows.size(), 17u);
    EXPECT_EQ(second->roundStartedAt, first->roundStartedAt);
    // A page beyond the fetched rows answers with the stored round, unchanged.
    const auto third = page(9);
    EXPECT_EQ(fake_.hits(kRankingPath), 3);
    EXPECT_EQ(pageNumbers(*third), (std::set<int>{1, 2}));

    // A new reply without estimates keeps the values of the stored page.
    clock_.advance(400s);
    fake_.script(kRankingPath, rankingReply(37, 37, nullptr, 0), 1);
    Json noEstimate = json(rankingReply(37, 37, nullptr).body.toStdString());
    for (Json& row : noEstimate["data"]["rows"]) {
        row["estimateNav"] = "";
    }
    fake_.script(kRankingPath, FakeReply::json(noEstimate), 1);
    const auto merged = page(1);
    EXPECT_EQ(merged->pages.at(1).rows.front()["gsz"], 1.5);
    EXPECT_EQ(stored()->pages.at(1).rows.front()["gsz"], 1.5);
}

TEST_F(RankingService, AFailedFetchAnswersWithTheStoredRound) {
    LogCapture logs;
    fake_.script(kRankingPath, FakeReply::json(Json{{"success", false}}), -1);
    EXPECT_FALSE(page(1));
    EXPECT_TRUE(logs.contains(QStringLiteral("估值排行页面抓取失败: type=1, sort=3, order=desc, page=1")));
    EXPECT_EQ(count("ranking_cache"), 0);
}

TEST_F(RankingService, ARoundTheStoreRefusesIsAFailureNotASave) {
    // A stored round just under the store's size limit: any page more is too much.
    Json big = Json::object();
    big["pages"]["5"]["rows"] =
        Json::array({Json{{"bzdm", "000005"}, {"note", std::string(kTestRankingLimit - 200, 'x')}}});
    ASSERT_TRUE(runTask(cache_->saveRankingCacheEntry(std::string(kRankingRoundKey), big)));
    try {
        page(1);
        ADD_FAILURE() << "no failure";
    } catch (const AppException& e) {
        EXPECT_STREQ(e.what(), "估值排行缓存过大，未能保存");
    }
    // The stored round is the one from before: no page 1 on disk.
    EXPECT_EQ(query("SELECT json_extract(payload_json, '$.pages.1') IS NULL, json_extract(payload_json, "
                    "'$.pages.5.rows[0].bzdm') FROM ranking_cache")
                  .front(),
              (std::vector<SqliteValue>{SqliteValue(std::int64_t{1}), SqliteValue(std::string("000005"))}));

    // A background round stops at the refused save, reports nothing and may run again at once.
    LogCapture logs;
    startRound(1);
    ASSERT_TRUE(roundEnded());
    EXPECT_TRUE(updates_.empty());
    EXPECT_TRUE(logs.contains(QStringLiteral("排行后台预热失败: key=type=1&sort=3&order=desc&pageSize=20")));
    runTask(cache_->clearRankingCache());
    startRound(1);
    EXPECT_TRUE(service_->isRankingRoundRunning());
    ASSERT_TRUE(roundEnded());
    EXPECT_EQ(updates_.size(), 6u);
}

TEST_F(RankingService, BackgroundRoundSavesTheFocusPageFirst) {
    // A stored round of 480 funds with an old page 5 and a page 6 the fetch does not produce.
    ValuationRankingRoundResult old;
    old.allRecords = 480;
    old.totalPages = 4;
    old.roundStartedAt = chinaInstant(2026, 2, 27, 9, 30);
    old.pages[6].rows = {json(R"({"bzdm":"999999"})")};
    ASSERT_TRUE(
        runTask(cache_->saveRankingCacheEntry(std::string(kRankingRoundKey), serializeRankingRound(old))));

    startRound(4);
    EXPECT_TRUE(service_->isRankingRoundRunning());
    startRound(2); // refused: one is running
    ASSERT_TRUE(roundEnded());
    ASSERT_EQ(updates_.size(), 6u);
    const std::vector<std::set<int>> expected{{4, 6},          {1, 4, 6},          {1, 2, 4, 6},
                                              {1, 2, 3, 4, 6}, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}};
    for (std::size_t i = 0; i < updates_.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(pageNumbers(updates_[i]), expected[i]);
        // The stored allRecords and page count stay, whatever the reply reports.
        EXPECT_EQ(updates_[i].allRecords, 480);
        EXPECT_EQ(updates_[i].totalPages, 4);
        EXPECT_EQ(updates_[i].roundStartedAt, old.roundStartedAt);
        EXPECT_EQ(updates_[i].isComplete, i == 5);
        EXPECT_EQ(updates_[i].roundCompletedAt.has_value(), i == 5);
    }
    const auto saved = stored();
    EXPECT_TRUE(saved->isComplete);
    EXPECT_EQ(saved->roundCompletedAt, clock_.now());
    EXPECT_EQ(saved->pages.at(4).rows.front()["bzdm"], updates_.back().pages.at(4).rows.front()["bzdm"]);
    EXPECT_EQ(fake_.hits(kRankingPath), 1);
}

TEST_F(RankingService, BackgroundRoundRetriesThenGivesUpWithoutSaving) {
    fake_.script(kRankingPath, rankingReply(0, 0, nullptr), -1);
    std::uint64_t armedBeforeTry = clock_.scheduledCount();
    startRound(1);
    int expectedHits = 1;
    for (const auto wait : {1s, 2s, 3s}) {
        ASSERT_TRUE(processEventsUntil([&] { return fake_.hits(kRankingPath) == expectedHits; }));
        // The pause after a failed try is the only timer left. The try's own 3 s connect limit is
        // armed first and can still be the only timer while its reply is on the way, so the pause
        // is known by being armed after it.
        ASSERT_TRUE(processEventsUntil([&] {
            return clock_.scheduledCount() >= armedBeforeTry + 2 && clock_.pendingTimers() == 1 &&
                   clock_.nextDue() == clock_.now() + wait;
        }));
        const int before = fake_.hits(kRankingPath);
        clock_.advance(wait - 1ms);
        EXPECT_EQ(fake_.hits(kRankingPath), before);
        armedBeforeTry = clock_.scheduledCount();
        clock_.advance(1ms);
        ++expectedHits;
    }
    ASSERT_TRUE(roundEnded());
    EXPECT_EQ(fake_.hits(kRankingPath), 4);
    EXPECT_TRUE(updates_.empty());
    EXPECT_EQ(count("ranking_cache"), 0);
    // A round that gave up allows the next one at once.
    fake_.clearScripts();
    startRound(1);
    ASSERT_TRUE(roundEnded());
    EXPECT_EQ(updates_.size(), 6u);
}

// The shut-down waits 5 s for a round while its pauses add up to 6 s: a round whose service went
// during a pause ends when the pause is over, asking nothing more and handing nothing over.
TEST_F(RankingService, ARoundWhoseServiceWentDuringAPauseEndsThere) {
    fake_.script(kRankingPath, rankingReply(0, 0, nullptr), -1);
    const std::uint64_t armedBeforeTry = clock_.scheduledCount();
    startRound(1);
    ASSERT_TRUE(processEventsUntil([&] { return fake_.hits(kRankingPath) == 1; }));
    ASSERT_TRUE(processEventsUntil([&] {
        return clock_.scheduledCount() >= armedBeforeTry + 2 && clock_.pendingTimers() == 1 &&
               clock_.nextDue() == clock_.now() + 1s;
    }));
    service_.reset();
    clock_.advance(10s);
    processEventsUntil([] { return false; }, 50ms);
    EXPECT_EQ(fake_.hits(kRankingPath), 1);
    EXPECT_TRUE(updates_.empty());
    EXPECT_EQ(count("ranking_cache"), 0);
}

TEST_F(RankingService, AStoppedRoundKeepsWhatItSavedAndSavesNoFinalRound) {
    startRound(1, [&] { return updates_.empty(); });
    ASSERT_TRUE(roundEnded());
    ASSERT_EQ(updates_.size(), 1u);
    const auto saved = stored();
    EXPECT_EQ(pageNumbers(*saved), (std::set<int>{1}));
    EXPECT_FALSE(saved->isComplete);
    EXPECT_FALSE(saved->roundCompletedAt);
}

TEST_F(RankingService, RoundsAreSpacedOnTheMonotonicClock) {
    startRound(1);
    ASSERT_TRUE(roundEnded());
    ASSERT_EQ(updates_.size(), 6u);
    clock_.advance(299s);
    startRound(1);
    EXPECT_FALSE(service_->isRankingRoundRunning());
    // The wall clock set back an hour does not hold the next round back.
    clock_.setNow(clock_.now() - 1h);
    clock_.advance(1s);
    startRound(1);
    EXPECT_TRUE(service_->isRankingRoundRunning());
    ASSERT_TRUE(roundEnded());
    EXPECT_EQ(updates_.size(), 12u);
}

TEST_F(RankingService, EnrichmentAsksSixRowsAtATime) {
    // Twenty rows without an estimate: every one is due for a fresh summary.
    ValuationRankingResult result;
    for (int i = 0; i < 20; ++i) {
        result.rows.push_back(Json{{"bzdm", codeValuationRanking(i)}, {"jjjc", "基金"}, {"gsz", nullptr}});
    }
    ValuationRankingResult fallback;
    fallback.rows = {Json{{"bzdm", codeValuationRanking(0)}, {"gsz", 1.25}, {"gszzl", "0.8%"}}};
    // Each summary asks the official NAV of the web API once: held 10 s, so a batch shows as one.
    fake_.script(kWebRealNavPath, FakeReply::json(Json{{"success", false}}, 404).after(10s), -1);
    PendingTask<ValuationRankingResult> enriching(service_->enrichRankingResult(result, fallback));
    const auto codesAsked = [&] {
        std::set<QString> codes;
        for (const FakeHttpRequest& request : fake_.requestsTo(kWebRealNavPath)) {
            codes.insert(request.path);
        }
        return codes.size();
    };
    std::vector<std::size_t> batches;
    while (!enriching.isDone()) {
        const std::size_t before = codesAsked();
        processEventsUntil([&] { return enriching.isDone() || codesAsked() > before; }, 5s);
        processEventsUntil([] { return false; }, 200ms);
        if (codesAsked() > before) {
            batches.push_back(codesAsked() - before);
        }
        clock_.advance(10s);
    }
    EXPECT_EQ(batches, (std::vector<std::size_t>{6, 6, 6, 2}));
    // Every summary failed: the rows keep their fallback-merged values.
    const ValuationRankingResult enriched = enriching.get();
    ASSERT_EQ(enriched.rows.size(), 20u);
    EXPECT_EQ(enriched.rows[0]["gsz"], 1.25);
    EXPECT_EQ(enriched.rows[0]["gszzl"], 0.8);
    EXPECT_EQ(enriched.rows[1]["bzdm"], codeValuationRanking(1));
}
