/*
 * Tests the trend service that works out streaks on this machine from stored NAV rows and fetches
 * a fund's data when those rows are not enough. loadLocalSnapshots reads just the cache;
 * refreshMissingTails asks for the fund's script, then for the first history page, stores usable
 * rows and reports failed funds through a callback. A fake server stands in for the data sources,
 * and its latencies pass on the hand-moved clock, so the tests can hold requests open to observe
 * the limits and cancellation.
 */
#include "data/services/local/cache_database_fixture.h"

#include "data/services/local/fund_sequence_cache_service.h"
#include "data/services/market/fund_api_service.h"
#include "data/services/trends/local_consecutive_trend_service.h"
#include "fakes/fund_data_fake.h"
#include "support/china_instant.h"
#include "support/json_literal.h"
#include "support/pending_task.h"

#include <algorithm>
#include <memory>
#include <optional>

using namespace varnelo;
using namespace varnelo::testing;
using namespace std::chrono_literals;

namespace {

// Rows on consecutive days ending `dayKey(lastDay)`, oldest first, one per change (null for none).
std::vector<Json> dailyRows(const std::vector<Json>& growths, int lastDay = 100) {
    std::vector<Json> rows;
    // With three changes and lastDay 100 the rows fall on days 98, 99 and 100.
    const int first = lastDay - static_cast<int>(growths.size()) + 1;
    for (std::size_t i = 0; i < growths.size(); ++i) {
        // The NAV climbs by 0.01 a day whatever the change is, so a fall in these rows shows only
        // in "growth".
        Json row{{"date", dayKey(first + static_cast<int>(i))}, {"nav", 1.0 + 0.01 * static_cast<double>(i)}};
        if (!growths[i].is_null()) {
            row["growth"] = growths[i];
        }
        rows.push_back(row);
    }
    return rows;
}

// An unbroken rise of `count` days ending on dayKey(100), for tests where just the number of rows
// matters.
std::vector<Json> rising(int count) {
    return dailyRows(std::vector<Json>(static_cast<std::size_t>(count), Json(0.3)));
}

// A per-fund data script with the given NAV points ("x" as given).
QByteArray script(const std::vector<std::pair<std::int64_t, double>>& points) {
    // The NAV is compounded from the changes, so "y" and "equityReturn" agree: -0.5 and then 0.4
    // give 0.995 and 0.99898. The times go in untouched, which lets a caller choose seconds or
    // milliseconds.
    Json trend = Json::array();
    double nav = 1.0;
    for (const auto& [x, change] : points) {
        nav *= 1 + change / 100;
        trend.push_back(Json{{"x", x}, {"y", nav}, {"equityReturn", change}, {"unitMoney", ""}});
    }
    return QByteArray("var fS_code = \"123456\";var Data_netWorthTrend = ") +
           QByteArray::fromStdString(dumpJson(trend)) + ";var Data_ACWorthTrend = [];";
}

} // namespace

// Fixture with the chain fake server, API client, trend service. Each is built from the one
// before, so SetUp goes down the chain and TearDown comes back up.
class LocalTrendService : public CacheDatabaseTest {
protected:
    void SetUp() override {
        // The fund-data fake's day: Friday 2026-02-27 after the close.
        clock_.setNow(chinaInstant(2026, 2, 27, 15));
        CacheDatabaseTest::SetUp();
        ASSERT_TRUE(fake.listen());
        // Takes its hosts from the fake, so the server must be listening before this line.
        api = std::make_unique<FundApiService>(clock_, nullptr, fake.hosts());
        service = LocalConsecutiveTrendService::overFundApiService(clock_, database_, *api);
    }

    void TearDown() override {
        if (HasFailure()) {
            // A test stopped early may leave fetches running: end them before the service goes.
            service->cancelPendingRequests();
            processEventsUntil([] { return false; }, std::chrono::milliseconds(200));
        }
        // The service was built over *api, so it has to go before the client does.
        service.reset();
        api.reset();
        CacheDatabaseTest::TearDown();
    }

    // Puts rows straight into the history cache, as if an earlier fetch had left them. A failed
    // ASSERT here ends this helper but not the test that called it.
    void store(const std::string& code, std::vector<Json> rows) {
        ASSERT_TRUE(
            runTask(FundSequenceCacheService(database_).saveFundHistories({{code, std::move(rows)}})));
    }

    // Reads the table itself, not through a service. The order is oldest first, so back() is the
    // newest date.
    std::vector<std::string> storedDates(const std::string& code) {
        return names(
            query("SELECT row_date FROM fund_history_rows WHERE fund_code = ? ORDER BY row_date", {code}));
    }

    // Runs refreshMissingTails to its end; `failed` gets what onFailed reported (none when not called).
    TrendSnapshotsByCode refresh(std::vector<std::string> codes, LatestOfficialNavs latest,
                                 std::optional<std::vector<std::string>>& failed,
                                 std::vector<std::string> priority = {}) {
        // The optional keeps two outcomes apart: a callback with an empty list, and no callback at
        // all.
        auto onFailed = [&failed](std::vector<std::string> codes) { failed = std::move(codes); };
        return runTask(
            service->refreshMissingTails(std::move(codes), std::move(latest), onFailed, std::move(priority)));
    }

    FundDataFake fake{clock_};
    std::unique_ptr<FundApiService> api;
    std::unique_ptr<LocalConsecutiveTrendService> service;
};

TEST_F(LocalTrendService, StoredRowsSettleWhatTheyCan) {
    // Nine and ten rows of the same rise, to test both sides of the limit at which stored rows
    // count as the whole history.
    store("000001", rising(9));
    store("000002", rising(10));
    store("000003", dailyRows({0.2, -0.4, 0.5}));
    store("000005", dailyRows({0.2, -0.4, 0}));
    store("000006", dailyRows({0.2, 0, 0.4}));
    store("000007", dailyRows({0.2, 0, 0}));
    // The rows end on day 99 while the NAV date below is day 100.
    store("000008", dailyRows({0.2, 0.4, 0.5}, 99));
    const std::string navDate = dayKey(100);
    const LatestOfficialNavs latest{{"000001", {navDate, 0.3}}, {"000002", {navDate, 0.3}},
                                    {"000003", {navDate, 0.5}}, {"000005", {navDate, 0}},
                                    {"000006", {navDate, 0.4}}, {"000007", {navDate, 0}},
                                    {"000008", {navDate, 0.5}}};
    // " 000001" and its repeat are one fund, "12345" is not a code and nothing is stored for
    // 000004.
    const TrendSnapshotsByCode snapshots = runTask(service->loadLocalSnapshots(
        {" 000001", "000001", "12345", "000002", "000003", "000004", "000005", "000006", "000007", "000008"},
        latest));

    // Nine rows are the whole history: the walk may reach the oldest row (which never counts).
    ASSERT_TRUE(snapshots.contains("000001"));
    // Nine rising rows give a streak of 8, because the oldest has no earlier row to confirm where
    // the rise began.
    const ConsecutiveTrendSnapshot& confirmed = snapshots.at("000001");
    EXPECT_EQ(confirmed.toJson(), (Json{{"code", "000001"},
                                        {"direction", "up"},
                                        {"days", 8},
                                        {"navDate", navDate},
                                        {"status", "confirmed"},
                                        {"source", "eastmoney"},
                                        {"version", "7:" + navDate + ":up:8:confirmed"},
                                        {"calculatedAt", navDate + "T15:30:00.000Z"}}));
    // Ten rows may stop short of the streak's start: nothing is known yet.
    EXPECT_FALSE(snapshots.contains("000002"));
    // The day before the NAV date went the other way: no streak can end on it.
    ASSERT_TRUE(snapshots.contains("000003"));
    // The last changes are -0.4 and 0.5, so the rise is one day old. That is a definite answer,
    // stored as "incomplete" with no direction and 0 days.
    EXPECT_EQ(snapshots.at("000003").toJson(), (Json{{"code", "000003"},
                                                     {"direction", nullptr},
                                                     {"days", 0},
                                                     {"navDate", navDate},
                                                     {"status", "incomplete"},
                                                     {"source", "eastmoney"},
                                                     {"version", "7:" + navDate + ":none:0:incomplete"},
                                                     {"calculatedAt", navDate + "T15:30:00.000Z"}}));
    // A flat NAV day after a moving one is a break too; a flat day before never is.
    ASSERT_TRUE(snapshots.contains("000005"));
    // Here -0.4 is followed by 0 on the NAV date.
    EXPECT_EQ(snapshots.at("000005").status, "incomplete");
    // A rise of 0.4 after a flat day stays open: the flat day does not show that the direction
    // changed.
    EXPECT_FALSE(snapshots.contains("000006"));
    EXPECT_FALSE(snapshots.contains("000007"));
    // Rows that end before the NAV date settle nothing.
    EXPECT_FALSE(snapshots.contains("000008"));
    // Leaves 000001, 000003 and 000005, so the repeated, invalid and unstored codes added nothing.
    EXPECT_EQ(snapshots.size(), 3u);
    for (const auto& [code, snapshot] : snapshots) {
        EXPECT_TRUE(ConsecutiveTrendSnapshotService::isValid(snapshot)) << code;
    }
    EXPECT_TRUE(runTask(service->loadLocalSnapshots({}, latest)).empty());
    // The local pass must work without the network, even for funds it cannot settle.
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(LocalTrendService, FetchesTheScriptForFundsTheCacheCannotSettle) {
    store("000051", rising(10)); // cannot settle: the fund is fetched
    std::optional<std::vector<std::string>> failed;
    // 000051 and 161725 have scripts that reach this NAV date; 000004 has one that ends years
    // before it.
    const LatestOfficialNavs latest{
        {"000051", {"2026-02-26", 0.18}}, {"161725", {"2026-02-26", -1.48}}, {"000004", {"2026-02-26", 0.4}}};
    const TrendSnapshotsByCode snapshots = refresh({"000051", "161725", "000004"}, latest, failed);

    // 000051 rose on 02-24, 02-25 and 02-26 after a fall on 02-13 (the captured script).
    ASSERT_TRUE(snapshots.contains("000051"));
    EXPECT_EQ(snapshots.at("000051").version, "7:2026-02-26:up:3:confirmed");
    // Derived from the NAV date and not from the clock, which stands at 2026-02-27.
    EXPECT_EQ(snapshots.at("000051").calculatedAt, "2026-02-26T15:30:00.000Z");
    // 161725 rose on 02-25 and fell on 02-26.
    ASSERT_TRUE(snapshots.contains("161725"));
    EXPECT_EQ(snapshots.at("161725").version, "7:2026-02-26:none:0:incomplete");
    // The script of 000004 ends in 2020: its rows settle nothing and are not stored.
    EXPECT_FALSE(snapshots.contains("000004"));
    // The callback ran with an empty list. 000004 got no snapshot, but its script was fetched, so
    // it does not count as failed.
    EXPECT_EQ(failed, std::vector<std::string>{});

    // One script each; no history page was needed.
    EXPECT_EQ(fake.hits(QStringLiteral("/pingzhongdata/{code}.js")), 3);
    EXPECT_EQ(fake.hits(QStringLiteral("/f10/lsjz")), 0);
    // Rows reaching the NAV date are stored (the newest 60), so the next local pass has them.
    const std::vector<std::string> dates = storedDates("000051");
    // ISO dates compare correctly as text. Counting from 2025 on keeps rows put in by store() from
    // being mistaken for fetched ones if they are older.
    EXPECT_EQ(
        std::count_if(dates.begin(), dates.end(), [](const std::string& date) { return date >= "2025"; }),
        60);
    EXPECT_EQ(dates.back(), "2026-02-26");
    EXPECT_EQ(storedDates("161725").back(), "2026-02-26");
    EXPECT_TRUE(storedDates("000004").empty());
}

TEST_F(LocalTrendService, WithoutAUsableScriptTheFirstHistoryPageServes) {
    // 519674 has no script (404); its F10 rows fell on 02-26, 02-27 and 02-28 2020 after a rise.
    std::optional<std::vector<std::string>> failed;
    const TrendSnapshotsByCode snapshots =
        refresh({"519674"}, LatestOfficialNavs{{"519674", {"2020-02-28", -4.72}}}, failed);
    ASSERT_TRUE(snapshots.contains("519674"));
    EXPECT_EQ(snapshots.at("519674").version, "7:2020-02-28:down:3:confirmed");
    const auto pages = fake.requestsTo(QStringLiteral("/f10/lsjz"));
    // A single page is requested, even though the fund's history may be longer.
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].queryValue("pageIndex"), "1");
    EXPECT_EQ(pages[0].queryValue("pageSize"), "10");
    // The whole page of ten is stored, not just the three days of the streak.
    EXPECT_EQ(storedDates("519674").size(), 10u);

    // A script without usable points falls back the same way.
    exec("DELETE FROM fund_history_rows");
    // The rows were deleted first because the local pass could otherwise settle the fund from them
    // and make no request.
    fake.clearRequests();
    // The script arrives with status 200, but its one point has no time and so yields no row.
    fake.script(
        QStringLiteral("/pingzhongdata/{code}.js"),
        FakeReply::text("var Data_netWorthTrend = [{\"x\":null,\"y\":1}];", "application/javascript"));
    EXPECT_EQ(refresh({"519674"}, LatestOfficialNavs{{"519674", {"2020-02-28", -4.72}}}, failed).size(), 1u);
    EXPECT_EQ(fake.hits(QStringLiteral("/f10/lsjz")), 1);
}

TEST_F(LocalTrendService, PageRowsWithoutANavAreNeverStored) {
    // The F10 source leaves a NAV empty now and then; such a row reads as NAV 0.
    const Json page = json(R"({"Data":{"LSJZList":[
        {"FSRQ":"2020-02-28","DWJZ":"5.6990","JZZZL":"-4.72"},
        {"FSRQ":"2020-02-27","DWJZ":"","JZZZL":"-3.15"},
        {"FSRQ":"2020-02-26","DWJZ":"6.1757","JZZZL":"-7.44"}]},
        "TotalCount":3,"PageIndex":1,"PageSize":10})");
    fake.script(QStringLiteral("/f10/lsjz"), FakeReply::json(page));
    std::optional<std::vector<std::string>> failed;
    // The result is of no interest here; what counts is which rows reach the table.
    refresh({"519674"}, LatestOfficialNavs{{"519674", {"2020-02-28", -4.72}}}, failed);
    // 2020-02-27 has a change but no NAV. Storing it would leave a NAV of 0 in the history.
    EXPECT_EQ(storedDates("519674"), (std::vector<std::string>{"2020-02-26", "2020-02-28"}));
}

TEST_F(LocalTrendService, ScriptTimesInSecondsReadLikeMilliseconds) {
    // 2026-02-23 .. 2026-02-26 at 00:00 in China.
    const std::int64_t first = 1771776000;
    const std::int64_t day = 86400;
    for (const std::int64_t scale : {std::int64_t{1}, std::int64_t{1000}}) {
        SCOPED_TRACE(scale);
        // Rows stored with the first scale would settle the fund from the cache, and the second
        // scale would go untested.
        exec("DELETE FROM fund_history_rows");
        fake.clearRequests();
        // One fall followed by three rises: the fall marks the start of the streak, so the result
        // is up for 3 days.
        fake.script(QStringLiteral("/pingzhongdata/{code}.js"),
                    FakeReply::text(script({{first * scale, -0.5},
                                            {(first + day) * scale, 0.4},
                                            {(first + 2 * day) * scale, 0.3},
                                            {(first + 3 * day) * scale, 0.2}}),
                                    "application/javascript"));
        std::optional<std::vector<std::string>> failed;
        const auto snapshots =
            refresh({"123456"}, LatestOfficialNavs{{"123456", {"2026-02-26", 0.2}}}, failed);
        ASSERT_TRUE(snapshots.contains("123456"));
        EXPECT_EQ(snapshots.at("123456").version, "7:2026-02-26:up:3:confirmed");
        EXPECT_EQ(fake.hits(QStringLiteral("/pingzhongdata/{code}.js")), 1);
    }
}

TEST_F(LocalTrendService, AtMostThreeFundsAreFetchedAtOnceAndPriorityCodesGoFirst) {
    // Unknown funds: every source comes back empty, so each is a failed fund after four requests.
    fake.setDefaultLatency(1s);
    const std::vector<std::string> codes{"100001", "100002", "100003", "100004",
                                         "100005", "100006", "100007"};
    std::optional<std::vector<std::string>> failed;
    auto onFailed = [&failed](std::vector<std::string> codes) { failed = std::move(codes); };
    // 100007 is last in the list but has priority. 999999 has priority but is not in the list, and
    // must not be fetched for that.
    PendingTask<TrendSnapshotsByCode> task(
        service->refreshMissingTails(codes, LatestOfficialNavs{}, onFailed, {"100007", "999999"}));
    // Each running fund has one request open at a time, so three replies in flight mean three
    // funds.
    ASSERT_TRUE(processEventsUntil([&] { return fake.repliesInFlight() == 3; }));
    std::vector<std::string> firstScripts;
    for (const auto& request : fake.requestsTo(QStringLiteral("/pingzhongdata/{code}.js"))) {
        firstScripts.push_back(request.param("code").toStdString());
    }
    EXPECT_NE(std::find(firstScripts.begin(), firstScripts.end(), "100007"), firstScripts.end());
    while (!task.isDone()) {
        // Moves the clock only once something is in flight, since a reply falls due a second after
        // its request arrives.
        ASSERT_TRUE(processEventsUntil([&] { return task.isDone() || fake.repliesInFlight() > 0; }));
        clock_.advance(1s);
    }
    EXPECT_TRUE(task.get().empty());
    EXPECT_EQ(fake.peakRepliesInFlight(), 3);
    ASSERT_TRUE(failed);
    std::vector<std::string> reported = *failed;
    // Funds may finish in varying order, so the report is sorted before it is compared.
    std::sort(reported.begin(), reported.end());
    // Each code is reported once, and 999999 does not appear.
    EXPECT_EQ(reported, codes);
    EXPECT_EQ(service->pendingFetches(), 0u);
}

TEST_F(LocalTrendService, AFundThatTakesOver20SecondsFails) {
    // Each request stays under the client's own limits; together they pass the fund's 20 s.
    fake.script(QStringLiteral("/pingzhongdata/{code}.js"),
                FakeReply::json(Json::object(), 404).after(std::chrono::seconds(15)));
    fake.script(QStringLiteral("/f10/lsjz"), FakeReply::json(Json::object()).after(std::chrono::seconds(15)));
    std::optional<std::vector<std::string>> failed;
    auto onFailed = [&failed](std::vector<std::string> codes) { failed = std::move(codes); };
    PendingTask<TrendSnapshotsByCode> task(service->refreshMissingTails(
        {"519674"}, LatestOfficialNavs{{"519674", {"2020-02-28", -4.72}}}, onFailed, {}));
    ASSERT_TRUE(
        processEventsUntil([&] { return fake.hits(QStringLiteral("/pingzhongdata/{code}.js")) == 1; }));
    // At 15 s the script's 404 arrives and the service turns to the history page, whose own reply
    // would be due at 30 s.
    clock_.advance(15s);
    ASSERT_TRUE(processEventsUntil([&] { return fake.hits(QStringLiteral("/f10/lsjz")) == 1; }));
    clock_.advance(4s);
    // At 19 s the fund is still within its limit.
    EXPECT_FALSE(task.wait(50ms));
    clock_.advance(1s);
    // At 20 s the limit for the fund as a whole ends the wait, although the page request is just 5
    // s old.
    ASSERT_TRUE(task.wait());
    EXPECT_TRUE(task.get().empty());
    // A fund that ran out of time is reported like one whose sources gave nothing.
    EXPECT_EQ(failed, std::vector<std::string>{"519674"});
}

TEST_F(LocalTrendService, CancellingGivesNothingAndReportsNothing) {
    fake.setDefaultLatency(1s);
    bool reported = false;
    auto onFailed = [&reported](std::vector<std::string>) { reported = true; };
    PendingTask<TrendSnapshotsByCode> task(service->refreshMissingTails(
        {"000051", "161725", "519674", "100001"},
        LatestOfficialNavs{{"000051", {"2026-02-26", 0.18}}, {"161725", {"2026-02-26", -1.48}}}, onFailed,
        {}));
    // Three of the four funds are running and one is queued, so the cancel has to deal with both
    // kinds.
    ASSERT_TRUE(processEventsUntil([&] { return fake.repliesInFlight() == 3; }));
    service->cancelPendingRequests();
    ASSERT_TRUE(task.wait());
    // Cancelling ends the task normally with an empty map, not with an exception.
    EXPECT_TRUE(task.get().empty());
    const std::size_t sent = fake.requests().size();
    // Long enough for the held replies to fall due, so that late processing would show in the
    // checks below.
    clock_.advance(5s);
    processEventsUntil([] { return false; }, 50ms);
    EXPECT_FALSE(reported);
    // The queued fund must not start in the places the cancelled ones left free.
    EXPECT_EQ(fake.requests().size(), sent);
    EXPECT_EQ(service->pendingFetches(), 0u);
    // A reply that comes in after the cancel must not be written to the cache.
    EXPECT_TRUE(storedDates("000051").empty());

    // A local pass started before a cancel gives nothing either; a new call works again.
    fake.setDefaultLatency(0s);
    std::optional<std::vector<std::string>> failed;
    EXPECT_EQ(refresh({"000051"}, LatestOfficialNavs{{"000051", {"2026-02-26", 0.18}}}, failed).size(), 1u);
}
