// The history backfill of FundApiService against the loopback fake: when it asks, its cool-down
// after an answer without rows, and that it outlives a caller that stopped waiting.
#include "data/services/market/fund_fetch_fixture.h"
#include "support/json_literal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace varnelo;
using namespace varnelo::testing;
using namespace std::chrono_literals;

namespace {

// A fund whose held history has `rows` valid rows up to 2026-02-26 (its NAV date).
FundSummary heldWith(int rows) {
    Json allRows = Json::array();
    const auto newest = std::chrono::sys_days(std::chrono::year(2026) / 2 / 26);
    for (int i = 0; i < rows; ++i) {
        allRows.push_back(Json{{"date", dateKeyOf(newest - std::chrono::days(i))}, {"nav", 0.7}});
    }
    return FundSummary::fromJson(
        Json{{"code", "161725"}, {"jzrq", "2026-02-26"}, {"history", Json{{"allRows", allRows}}}});
}

struct BackfillTest : FundFetchFixture {
    HistorySnapshot backfill(std::optional<FundSummary> current = std::nullopt, FundRequestScope scope = {}) {
        return runTask(
            service->backfillRecentHistoryIfNeeded("161725", std::move(current), std::move(scope)));
    }
    // The cool-down's end, in the clock's monotonic time.
    std::optional<Duration> coolDown() const {
        const auto& table = service->emptyBackfillCooldowns();
        const auto found = table.find("161725");
        return found == table.end() ? std::nullopt : std::optional<Duration>(found->second);
    }
};

} // namespace

TEST_F(BackfillTest, OnlyForThinOrStaleHistory) {
    EXPECT_TRUE(backfill(heldWith(60)).rows.empty());
    EXPECT_EQ(fake.hits(kLsjzPath), 0);

    const HistorySnapshot fetched = backfill(heldWith(59));
    EXPECT_EQ(fake.hits(kLsjzPath), 1);
    EXPECT_EQ(fetched.rows.size(), 60u);
    EXPECT_EQ(fetched.latest->date, "2026-02-26");
    EXPECT_TRUE(fetched.hasMoreBefore);
    EXPECT_TRUE(fetched.recentWindowLoaded);

    // 80 rows, but the newest a day before the fund's NAV date.
    Json stale = heldWith(80).toJson();
    stale["jzrq"] = "2026-02-27";
    backfill(FundSummary::fromJson(stale));
    EXPECT_EQ(fake.hits(kLsjzPath), 2);
}

TEST_F(BackfillTest, CoolDownOnlyAfterAnAnswerWithoutRows) {
    const Instant start = clock.now();
    const Duration elapsedStart = clock.monotonicNow();
    // Each step at its offset from the start: what the history sources do, whether a request is
    // made, and the cool-down afterwards (its end as an offset, or none).
    struct Step {
        const char* what;
        Duration at;
        std::vector<std::pair<QString, FakeReply>> scripts;
        bool asks;
        std::optional<Duration> coolDownUntil;
    };
    const std::vector<std::pair<QString, FakeReply>> noRows{
        {kLsjzPath, kNoF10Rows},
        {kScriptPath, failedStatus(404)},
        {kTonghuashunPath, FakeReply::json(Json{{"status_code", 1}})},
    };
    const std::vector<std::pair<QString, FakeReply>> unreachable{
        {kLsjzPath, failedStatus(503)},
        {kScriptPath, failedStatus(503)},
        {kTonghuashunPath, failedStatus(503)},
    };
    const std::vector<std::pair<QString, FakeReply>> f10DownOthersEmpty{
        {kLsjzPath, failedStatus(502)},
        {kScriptPath, failedStatus(404)},
        {kTonghuashunPath, FakeReply::json(Json{{"status_code", 1}})},
    };
    const Step steps[] = {
        {"the sources answer without rows", 0s, noRows, true, 900s},
        {"held back just before the end", 899s, {}, false, 900s},
        {"asked again at the end; rows lift it", 900s, {}, true, std::nullopt},
        {"the sources cannot be reached: no cool-down", 901s, unreachable, true, std::nullopt},
        {"so the next backfill asks at once", 902s, unreachable, true, std::nullopt},
        {"the F10 history unreachable, the fallbacks empty: still no cool-down", 903s, f10DownOthersEmpty,
         true, std::nullopt},
        {"an answer without rows again", 904s, noRows, true, 1804s},
        {"an unreachable source later leaves the cool-down as it was", 1804s, unreachable, true, 1804s},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        clock.advanceTo(start + step.at);
        fake.clearScripts();
        fake.clearRequests();
        for (const auto& [path, reply] : step.scripts) {
            fake.script(path, reply);
        }
        const HistorySnapshot snapshot = backfill();
        EXPECT_EQ(fake.hits(kLsjzPath), step.asks ? 1 : 0);
        EXPECT_EQ(coolDown(), step.coolDownUntil ? std::optional<Duration>(elapsedStart + *step.coolDownUntil)
                                                 : std::nullopt);
        if (!step.asks) {
            EXPECT_EQ(snapshot, HistorySnapshot{});
        }
    }
    // clearRealtimeCaches lifts every cool-down.
    service->clearRealtimeCaches();
    EXPECT_EQ(coolDown(), std::nullopt);
}

TEST_F(BackfillTest, CoolDownLastsFifteenMinutesOfElapsedTimeWhenTheClockIsSetBack) {
    fake.script(kLsjzPath, kNoF10Rows);
    fake.script(kScriptPath, failedStatus(404));
    fake.script(kTonghuashunPath, FakeReply::json(Json{{"status_code", 1}}));
    backfill();
    ASSERT_EQ(fake.hits(kLsjzPath), 1);

    // An hour back on the wall clock: on wall time the cool-down would last an hour and a quarter.
    clock.setNow(clock.now() - 1h);
    clock.advance(900s - 1us);
    backfill();
    EXPECT_EQ(fake.hits(kLsjzPath), 1);
    clock.advance(1us);
    backfill();
    EXPECT_EQ(fake.hits(kLsjzPath), 2);
}

TEST_F(BackfillTest, ACancelledScopeLeavesTheCoolDownAlone) {
    const auto cancelledBackfill = [&] {
        fake.clearScripts();
        fake.clearRequests();
        fake.script(kLsjzPath, FakeReply(kNoF10Rows).after(1s));
        fake.script(kScriptPath, failedStatus(404));
        fake.script(kTonghuashunPath, FakeReply::json(Json{{"status_code", 1}}));
        CancelToken token;
        PendingTask<HistorySnapshot> running(
            service->backfillRecentHistoryIfNeeded("161725", std::nullopt, FundRequestScope(token)));
        ASSERT_TRUE(processEventsUntil([&] { return fake.hits(kLsjzPath) == 1; }));
        token.cancel(kRefreshInterruptedReason);
        ASSERT_TRUE(running.wait());
        EXPECT_EQ(running.get(), HistorySnapshot{});
        EXPECT_EQ(service->historyBackfillsInFlight(), 0u);
    };
    // Not armed by a cancelled backfill ...
    cancelledBackfill();
    EXPECT_EQ(coolDown(), std::nullopt);

    // ... nor renewed or lifted once it has passed.
    fake.clearScripts();
    fake.script(kLsjzPath, kNoF10Rows);
    fake.script(kScriptPath, failedStatus(404));
    fake.script(kTonghuashunPath, FakeReply::json(Json{{"status_code", 1}}));
    backfill();
    const std::optional<Duration> armed = coolDown();
    ASSERT_TRUE(armed);
    clock.advance(*armed - clock.monotonicNow());
    cancelledBackfill();
    EXPECT_EQ(coolDown(), armed);
}

TEST_F(BackfillTest, SharedPerScopeAndOutlivesTheThreeSecondWait) {
    // Two callers of one scope share a backfill; another scope runs its own.
    fake.script(
        kLsjzPath,
        FakeReply::json(json(R"({"Data":{"LSJZList":[{"FSRQ":"2026-02-26","DWJZ":0.6867}]}})")).after(1s), 3);
    const FundRequestScope scope(CancelToken{});
    PendingTask<HistorySnapshot> a(service->backfillRecentHistoryIfNeeded("161725", std::nullopt, scope));
    PendingTask<HistorySnapshot> b(service->backfillRecentHistoryIfNeeded(" 161725", std::nullopt, scope));
    PendingTask<HistorySnapshot> c(
        service->backfillRecentHistoryIfNeeded("161725", std::nullopt, FundRequestScope(CancelToken{})));
    ASSERT_TRUE(processEventsUntil([&] { return fake.hits(kLsjzPath) == 2; }));
    EXPECT_EQ(service->historyBackfillsInFlight(), 2u);
    clock.advance(1s);
    ASSERT_TRUE(a.wait() && b.wait() && c.wait());
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(a.get().rows.size(), 1u);
    EXPECT_EQ(fake.hits(kLsjzPath), 2);

    // A valuation fetch waits 3 s for a backfill of 5 s: it is built from the held rows alone, and
    // the backfill still ends and keeps the cool-down table current.
    service->emptyBackfillCooldowns()["161725"] = clock.monotonicNow() - 1s; // an old, spent entry
    fake.clearRequests();
    fake.clearScripts();
    fake.script(
        kLsjzPath,
        FakeReply::json(json(R"({"Data":{"LSJZList":[{"FSRQ":"2026-02-26","DWJZ":0.6867}]}})")).after(5s));
    PendingTask<FundFetchResult> valuation(
        service->fetchFundValuationResult("161725", true, heldWith(10), {}));
    ASSERT_TRUE(processEventsUntil([&] { return fake.hits(kLsjzPath) == 1; }));
    clock.advance(3s);
    ASSERT_TRUE(valuation.wait());
    const FundFetchResult result = valuation.get();
    const Json& history = result.summary.raw()["raw"]["history"];
    EXPECT_EQ(history["allRows"].size(), 10u); // the held rows, not the late page
    EXPECT_FALSE(history.contains("recentWindowLoaded"));
    EXPECT_EQ(service->historyBackfillsInFlight(), 1u);
    clock.advance(2s);
    ASSERT_TRUE(processEventsUntil([&] { return service->historyBackfillsInFlight() == 0; }));
    EXPECT_EQ(service->emptyBackfillCooldowns().count("161725"), 0u); // rows lifted the old entry
}
