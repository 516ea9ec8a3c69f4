/*
 * Drives ConsecutiveTrendSnapshotService against a fake HTTP server, a token source under test
 * control, a cache database and a clock that moves by hand. A typical test scripts a reply, starts
 * a batch, lets the event loop run and then compares both the result and the requests the server
 * recorded. The fake answers from built-in fund data unless a reply is scripted for the route, and
 * a script serves one request unless told otherwise. Tests that depend on time wait until a
 * request is in flight before they advance the clock. Later tests cover single checks and the
 * cached rows.
 */
#include "data/services/local/cache_database_fixture.h"

#include "core/http/http_error.h"
#include "core/log/log.h"
#include "data/models/fund_models.h"
#include "data/services/local/trend_snapshot_table.h"
#include "data/services/trends/consecutive_trend_contract.h"
#include "data/services/trends/consecutive_trend_snapshot_service.h"
#include "fakes/fund_data_fake.h"
#include "support/china_instant.h"
#include "support/fixed_access_token_source.h"
#include "support/json_literal.h"
#include "support/log_capture.h"
#include "support/pending_task.h"

#include <memory>
#include <optional>

using namespace varnelo;
using namespace varnelo::testing;
using namespace std::chrono_literals;

namespace {

// Routes are named by pattern: {code} stands for one path segment, which tests read back with
// param("code"). Scripts and hit counts therefore cover the route for all funds together.
const QString kTrendsPath = QStringLiteral("/api/funds/consecutive-trends");
const QString kPeriodPath = QStringLiteral("/api/funds/{code}/period-returns");

// Builds a snapshot that agrees with itself, because the version is derived from the same fields:
// "000001", "2026-02-26", "up" and 4 give "7:2026-02-26:up:4:confirmed". Changing a field
// afterwards without rebuilding the version is how tests make an invalid snapshot. A missing
// direction becomes JSON null, not an absent key.
Json snapshotJson(const std::string& code, const std::string& navDate,
                  const std::optional<std::string>& direction, int days,
                  const std::string& status = "confirmed") {
    return Json{{"code", code},
                {"direction", direction ? Json(*direction) : Json()},
                {"days", days},
                {"navDate", navDate},
                {"status", status},
                {"source", "eastmoney"},
                {"version", buildConsecutiveTrendVersion(days, direction, navDate, status)},
                {"calculatedAt", "2026-02-26T14:05:12.000Z"}};
}

// The version is a Json, not an int, so that a test can send it as text or as a floating-point
// number. The lists take arbitrary elements for the same reason, including ones of the wrong type.
Json trendReply(Json results, Json unchanged = Json::array(), Json failed = Json::array(), Json version = 7) {
    return Json{{"success", true},
                {"algorithmVersion", std::move(version)},
                {"results", std::move(results)},
                {"unchangedCodes", std::move(unchanged)},
                {"failedCodes", std::move(failed)}};
}

// Keeps the order of the snapshots, so a comparison with its result also checks the order in which
// the service returned them.
std::vector<std::string>
codesOfConsecutiveTrendSnapshot(const std::vector<ConsecutiveTrendSnapshot>& snapshots) {
    std::vector<std::string> codes;
    for (const auto& snapshot : snapshots) {
        codes.push_back(snapshot.code);
    }
    return codes;
}

// Turns the error of a failed task into one comparable line. The task must have an error, since
// rethrowing a null exception_ptr is undefined; table tests look at task.error() first. The
// specific handlers stand before AppException so that a type derived from it still gets its own
// prefix. An HTTP failure without a status reads as "http 0".
template <typename T>
std::string failureOfConsecutiveTrendSnapshot(const PendingTask<T>& task) {
    try {
        std::rethrow_exception(task.error());
    } catch (const ConsecutiveTrendCompatibilityException& e) {
        return std::string("incompatible: ") + e.what();
    } catch (const HttpException& e) {
        return "http " + std::to_string(e.statusCode().value_or(0));
    } catch (const CancelledException& e) {
        return "cancelled: " + e.reason();
    } catch (const AppException& e) {
        return e.what();
    } catch (...) {
        return "no failure";
    }
}

} // namespace

// Fixture that owns the fake server, the tokens and the service, on top of the clock and database
// of CacheDatabaseTest. The service is built from the other members and is declared last, so it
// would also be destroyed first.
class TrendSnapshotClient : public CacheDatabaseTest {
protected:
    void SetUp() override {
        // 15:00 in China is 07:00 UTC on the same day, one day after the NAV date 2026-02-26 that
        // the tests use. It is set before the base set-up so that whatever reads the clock there
        // sees this day.
        clock_.setNow(chinaInstant(2026, 2, 27, 15));
        CacheDatabaseTest::SetUp();
        // The server has to be listening before its baseUrl() is handed to the service below.
        ASSERT_TRUE(fake.listen());
        service =
            std::make_unique<ConsecutiveTrendSnapshotService>(clock_, fake.baseUrl(), database_, tokens);
    }

    void TearDown() override {
        if (HasFailure()) {
            // A test stopped early may leave requests running: end them before the service goes.
            service->cancelPendingRequests();
            // The condition is never true, so this simply runs the event loop for 200 ms and lets
            // the cancelled tasks unwind.
            processEventsUntil([] { return false; }, std::chrono::milliseconds(200));
        }
        // The service works on the database of the base class, so it goes before the base tears
        // that down.
        service.reset();
        CacheDatabaseTest::TearDown();
    }

    // Starts a batch and returns without waiting, which leaves the test free to advance the clock
    // or cancel while it runs. The defaults mean no force, no known versions and no latest NAVs.
    PendingTask<ConsecutiveTrendBatchResult> batch(std::vector<std::string> codes, bool force = false,
                                                   KnownTrendVersions known = {},
                                                   LatestOfficialNavs latest = {}) {
        return PendingTask<ConsecutiveTrendBatchResult>(
            service->fetchBatch(std::move(codes), force, std::move(known), std::move(latest)));
    }

    // Runs a batch to its end, for tests that expect success. It uses EXPECT because the ASSERT
    // macros return without a value and cannot stand in a function that returns one.
    ConsecutiveTrendBatchResult batchResult(std::vector<std::string> codes, bool force = false,
                                            KnownTrendVersions known = {}, LatestOfficialNavs latest = {}) {
        auto task = batch(std::move(codes), force, std::move(known), std::move(latest));
        EXPECT_TRUE(task.wait());
        return task.get();
    }

    // Shares the clock of the fixture, so a scripted latency passes when a test advances clock_,
    // not in real time.
    FundDataFake fake{clock_};
    // Starts with the token the fake accepts; a test that wants a refusal changes one side or the
    // other.
    FixedAccessTokenSource tokens{FundDataFake::kDefaultAccessToken};
    std::unique_ptr<ConsecutiveTrendSnapshotService> service;
};

TEST_F(TrendSnapshotClient, SendsTheBatchWithTheBearerTokenAndSortsTheReply) {
    // Five entries become three codes: " 000051" is trimmed, its repeat is dropped and "abc" is
    // not a code. 999999 has an empty known version and 888888 has a NAV but is not in the batch,
    // so neither of these two entries may reach the body.
    const ConsecutiveTrendBatchResult result =
        batchResult({" 000051", "000051", "abc", "161725", "999999"}, false,
                    KnownTrendVersions{{"161725", "7:2026-02-26:none:0:insufficient"}, {"999999", ""}},
                    LatestOfficialNavs{{"000051", {"2026-02-26", 0.18}}, {"888888", {"2026-02-26", 1}}});

    const auto posts = fake.requestsTo(kTrendsPath);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].method, "POST");
    EXPECT_EQ(posts[0].header("Authorization"), "Bearer fake-access-token");
    EXPECT_EQ(posts[0].header("Content-Type"), "application/json");
    // Keys in the order of the protocol; an empty known version and codes outside the batch stay out.
    EXPECT_EQ(
        posts[0].body.toStdString(),
        R"({"codes":["000051","161725","999999"],"knownVersions":{"161725":"7:2026-02-26:none:0:insufficient"},)"
        R"("latestRealNav":{"000051":{"navDate":"2026-02-26","growth":0.18}},"forceRefresh":false})");

    // The three codes end in three different places: 000051 comes back with a snapshot, 161725 is
    // unchanged against the version that was sent, and 999999 is a fund the fake does not know.
    EXPECT_EQ(codesOfConsecutiveTrendSnapshot(result.snapshots), std::vector<std::string>{"000051"});
    EXPECT_EQ(result.snapshots[0].version, "7:2026-02-26:up:3:confirmed");
    EXPECT_EQ(result.unchangedCodes, OrderedStringSet{"161725"});
    EXPECT_EQ(result.failedCodes, OrderedStringSet{"999999"});
    // Without force nothing is checked again.
    EXPECT_EQ(fake.hits(kPeriodPath), 0);
    // A finished batch must leave no request registered, or a later cancel would act on stale
    // ones.
    EXPECT_EQ(service->liveRequestCount(), 0u);
}

TEST_F(TrendSnapshotClient, BatchBoundsAreCheckedBeforeAnythingIsSent) {
    std::vector<std::string> tooMany;
    // Gives 100000 to 100200, which is 201 distinct valid codes and so one more than a batch may
    // hold.
    for (int i = 0; i < 201; ++i) {
        tooMany.push_back(std::to_string(100000 + i));
    }
    auto refused = batch(tooMany);
    ASSERT_TRUE(refused.wait());
    EXPECT_EQ(failureOfConsecutiveTrendSnapshot(refused), "单批趋势请求最多 200 只基金");
    // 200 valid codes (repeats and invalid ones do not count) are one batch.
    tooMany.back() = "100000";
    // The last code, 100200, has just become a repeat of 100000, and 12345 has five digits. The
    // list now has 202 entries but 200 distinct valid codes, so the limit must be applied after
    // cleaning.
    tooMany.push_back("12345");
    // An empty reply leaves each requested code missing, so the number of failed codes below tells
    // how many codes the batch really had.
    fake.script(kTrendsPath, FakeReply::json(trendReply(Json::array())));
    EXPECT_EQ(batchResult(tooMany).failedCodes.size(), 200u);
    // One hit in total also shows that the refused batch of 201 sent nothing.
    EXPECT_EQ(fake.hits(kTrendsPath), 1);

    // No entry survives the cleaning, as "1234567" has seven digits. The batch then succeeds with
    // empty lists and makes no request, so the hit count stays at 1.
    const auto empty = batchResult({"abc", " ", "1234567"});
    EXPECT_TRUE(empty.snapshots.empty() && empty.unchangedCodes.empty() && empty.failedCodes.empty());
    EXPECT_EQ(fake.hits(kTrendsPath), 1);
}

TEST_F(TrendSnapshotClient, SortsResultsIntoReturnedUnchangedFailedAndMissing) {
    // A second, equally valid snapshot for 000001, with 5 days against 4, to show which of the two
    // counts.
    Json later = snapshotJson("000001", "2026-02-26", "up", 5);
    Json invalid = snapshotJson("000002", "2026-02-26", "up", 4);
    // The value is still 4 but its JSON type is now floating point. That alone makes the snapshot
    // unusable, so 000002 has to end among the missing codes.
    invalid["days"] = 4.0;
    // The lists overlap on purpose: 000003 is in all three, 000004 is a bare string among the
    // results and also appears as unchanged and failed, and 000009, "x" and the number 6 match no
    // requested code.
    fake.script(
        kTrendsPath,
        FakeReply::json(trendReply(
            Json{snapshotJson("000001", "2026-02-26", "up", 4), later, invalid,
                 snapshotJson("000009", "2026-02-26", "down", 3),
                 snapshotJson("000003", "2026-02-26", std::nullopt, 0, "insufficient"), "000004"},
            Json{"000004", "000005", "000003", "000009", "x"}, Json{"000006", " 000004", "000003", 6})));
    const auto result = batchResult({"000001", "000002", "000003", "000004", "000005", "000006", "000007"},
                                    false, KnownTrendVersions{{"000004", "v"}, {"000007", ""}});
    // The first valid snapshot of a requested code counts; one for a code not asked for is dropped.
    EXPECT_EQ(codesOfConsecutiveTrendSnapshot(result.snapshots),
              (std::vector<std::string>{"000001", "000003"}));
    // Four days, not five: the later duplicate does not replace the first.
    EXPECT_EQ(result.snapshots[0].days, 4);
    // Unchanged only where a version was known; a returned code is never unchanged nor failed.
    EXPECT_EQ(result.unchangedCodes, OrderedStringSet{"000004"});
    // The server's failures first, then the missing codes in batch order.
    EXPECT_EQ(result.failedCodes, (OrderedStringSet{"000006", "000002", "000005", "000007"}));
}

// One scripted reply and the text that failureOfConsecutiveTrendSnapshot should give for it.
struct ReplyCase {
    const char* name;
    FakeReply reply;
    std::string failure; // empty: accepted
};

TEST_F(TrendSnapshotClient, RefusesFailedOrIncompatibleReplies) {
    // A discarded Json serves as the mark for "leave the key out", since null would itself be a
    // value the key could hold.
    const auto withVersion = [](Json version) {
        Json reply = trendReply(Json::array());
        if (version.is_discarded()) {
            reply.erase("algorithmVersion");
        } else {
            reply["algorithmVersion"] = std::move(version);
        }
        return FakeReply::json(reply);
    };
    const std::string incompatible = "incompatible: 连涨连跌算法版本不兼容，请更新应用";
    // The integer 7 and the text "7" are accepted, while the floating-point 7.0 is not, so the
    // check looks at the JSON type as well as the value. For success:false the server's reason is
    // shown unless it is blank. A 500 is reported by its status and the body plays no part.
    const ReplyCase cases[] = {
        {"version 7", withVersion(7), ""},
        {"version \"7\"", withVersion("7"), ""},
        {"version 7.0", withVersion(7.0), incompatible},
        {"version 8", withVersion(8), incompatible},
        {"no version", withVersion(Json(Json::value_t::discarded)), incompatible},
        {"success false", FakeReply::json(Json{{"success", false}}), "连涨连跌服务暂时不可用"},
        {"success false with a reason",
         FakeReply::json(Json{{"success", false}, {"error", "趋势服务维护中"}}), "趋势服务维护中"},
        {"a blank reason says nothing", FakeReply::json(Json{{"success", false}, {"error", " "}}),
         "连涨连跌服务暂时不可用"},
        {"success as text", FakeReply::json(Json{{"success", "true"}, {"algorithmVersion", 7}}),
         "连涨连跌服务暂时不可用"},
        {"not JSON", FakeReply::text("<html>502</html>", "text/html"), "连涨连跌服务暂时不可用"},
        {"a server error", FakeReply::json(Json{{"success", false}}, 500), "http 500"},
    };
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The script is used up by the one request of this case, so the next case starts without
        // it.
        fake.script(kTrendsPath, c.reply);
        auto task = batch({"000051"});
        ASSERT_TRUE(task.wait());
        // An accepted reply leaves no error to rethrow, so it is compared as an empty text.
        EXPECT_EQ(task.error() ? failureOfConsecutiveTrendSnapshot(task) : std::string(), c.failure);
    }
    // None of these failures, not even the 500, may be taken for a refused token.
    EXPECT_EQ(tokens.renewals(), 0);
    EXPECT_EQ(service->liveRequestCount(), 0u);
}

// One way a token can be refused and renewed, with the number of POSTs and the outcome expected.
struct RenewalCase {
    const char* name;
    // Runs after the loop has put back the valid token, so each case changes just what it needs.
    std::function<void(FundDataFake&, FixedAccessTokenSource&)> arrange;
    int posts;
    std::string failure; // empty: success
};

TEST_F(TrendSnapshotClient, RenewsTheTokenOnceAfterARefusal) {
    const RenewalCase cases[] = {
        {"401, renewed",
         [](FundDataFake&, FixedAccessTokenSource& t) {
             // The fake refuses this token with 401. The renewal then puts the valid one in place,
             // so the second POST succeeds.
             t.setToken("expired-token");
             t.setRenewal(FundDataFake::kDefaultAccessToken, true);
         },
         2, ""},
        {"403, renewed",
         [](FundDataFake& f, FixedAccessTokenSource& t) {
             // The scripted 403 serves the first POST only. The renewal succeeds without a new
             // token, and the resend with the same token gets the normal reply.
             f.script(kTrendsPath, FakeReply::json(Json{{"success", false}}, 403));
             t.setRenewal(std::nullopt, true);
         },
         2, ""},
        {"401 again after the renewal",
         [](FundDataFake&, FixedAccessTokenSource& t) {
             t.setToken("expired-token");
             // The renewed token is refused as well. The second 401 is final: two POSTs, no second
             // renewal.
             t.setRenewal("still-expired", true);
         },
         2, "http 401"},
        {"the renewal gives nothing",
         [](FundDataFake&, FixedAccessTokenSource& t) {
             t.setToken("expired-token");
             // A renewal that reports failure leaves nothing to resend with, so the first 401
             // becomes the result after one POST.
             t.setRenewal(std::nullopt, false);
         },
         1, "http 401"},
    };
    for (const RenewalCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the requests of the case before, because the POSTs are counted per case.
        fake.clearRequests();
        tokens.setToken(FundDataFake::kDefaultAccessToken);
        // The renewal count runs on through the cases, so the difference is what matters.
        const int renewalsBefore = tokens.renewals();
        c.arrange(fake, tokens);
        auto task = batch({"000051"});
        ASSERT_TRUE(task.wait());
        EXPECT_EQ(task.error() ? failureOfConsecutiveTrendSnapshot(task) : std::string(), c.failure);
        EXPECT_EQ(tokens.renewals() - renewalsBefore, 1);
        // The service passes its time limit on to the token source.
        EXPECT_EQ(tokens.lastLimit(), 10s);
        const auto posts = fake.requestsTo(kTrendsPath);
        ASSERT_EQ(static_cast<int>(posts.size()), c.posts);
        // The resend reads the token anew.
        EXPECT_EQ(posts.back().header("Authorization"),
                  "Bearer " + QByteArray::fromStdString(tokens.currentAccessToken()));
    }
}

TEST_F(TrendSnapshotClient, ARenewalThatNeverAnswersEndsAfterTenSeconds) {
    tokens.setToken("expired-token");
    tokens.holdRenewals();
    auto task = batch({"000051"});
    // Waits until the renewal has begun, so that its ten seconds start before the clock moves.
    ASSERT_TRUE(processEventsUntil([&] { return tokens.renewals() == 1; }));
    clock_.advance(9s);
    // At 9 s the batch must still be waiting. The 50 ms are real time, to give a premature end the
    // chance to show.
    EXPECT_FALSE(task.wait(50ms));
    clock_.advance(1s);
    ASSERT_TRUE(task.wait());
    // When the limit passes, the caller gets the 401 that led to the renewal, not a timeout of its
    // own, and the batch is not sent again.
    EXPECT_EQ(failureOfConsecutiveTrendSnapshot(task), "http 401");
    EXPECT_EQ(fake.hits(kTrendsPath), 1);

    // Cancelling while a renewal waits ends the batch at once.
    auto waiting = batch({"000051"});
    // The second renewal of this test, since the count includes the one that timed out.
    ASSERT_TRUE(processEventsUntil([&] { return tokens.renewals() == 2; }));
    service->cancelPendingRequests();
    ASSERT_TRUE(waiting.wait());
    EXPECT_EQ(failureOfConsecutiveTrendSnapshot(waiting), "cancelled: 趋势请求已取消");
    EXPECT_EQ(service->liveRequestCount(), 0u);
}

TEST_F(TrendSnapshotClient, NeedsAnAddressAndASignedInUser) {
    // A token of blanks counts as signed out, and the batch fails before a request is made.
    tokens.setToken("  ");
    auto signedOut = batch({"000051"});
    ASSERT_TRUE(signedOut.wait());
    EXPECT_EQ(failureOfConsecutiveTrendSnapshot(signedOut), "登录状态已失效，请重新登录");

    tokens.setToken(FundDataFake::kDefaultAccessToken);
    // An address of blanks counts as not configured. The token is valid here, so this failure can
    // come only from the address.
    ConsecutiveTrendSnapshotService unconfigured(clock_, " ", database_, tokens);
    PendingTask<ConsecutiveTrendBatchResult> noAddress(unconfigured.fetchBatch({"000051"}, false, {}, {}));
    ASSERT_TRUE(noAddress.wait());
    EXPECT_EQ(failureOfConsecutiveTrendSnapshot(noAddress), "网页服务地址未配置，请重新安装正式版本");
    // Covers both failures above: neither reached the server.
    EXPECT_EQ(fake.requests().size(), 0u);

    // Trailing slashes of the address are dropped.
    ConsecutiveTrendSnapshotService slashes(clock_, " " + fake.baseUrl() + "//", database_, tokens);
    // The address has a blank in front and two slashes behind; the request must still arrive with
    // a single slash before "api".
    PendingTask<ConsecutiveTrendBatchResult> sent(slashes.fetchBatch({"000051"}, false, {}, {}));
    ASSERT_TRUE(sent.wait());
    EXPECT_EQ(sent.get().snapshots.size(), 1u);
    EXPECT_EQ(fake.requests().at(0).target, "/api/funds/consecutive-trends");
}

TEST_F(TrendSnapshotClient, TheTokenGoesOnlyToTheServiceAndIntoNoLog) {
    // A text that occurs nowhere else, so finding it in a log line or an error can mean only that
    // the token got there.
    const std::string secret = "secret-trend-token-7f3a";
    tokens.setToken(secret);
    fake.setAccessToken(QString::fromStdString(secret));
    LogCapture logs;
    std::vector<std::exception_ptr> failures;
    // Runs one batch to its end and keeps its error, if it has one, so that the texts of the
    // failures can be searched below.
    const auto run = [&](ConsecutiveTrendSnapshotService& client, bool force,
                         LatestOfficialNavs latest = {}) {
        PendingTask<ConsecutiveTrendBatchResult> task(
            client.fetchBatch({"000051", "999999"}, force, {}, latest));
        EXPECT_TRUE(task.wait());
        if (task.error()) {
            // As the controller does with a failed batch.
            logFailure(LogName::app, "连涨连跌批次失败", task.error());
            failures.push_back(task.error());
        }
    };

    // Plain http to another machine: refused before anything leaves.
    ConsecutiveTrendSnapshotService plain(clock_, "http://trends.example.invalid", database_, tokens);
    run(plain, false);
    // A redirect to another origin: the other server never sees the request.
    FakeHttpServer elsewhere{clock_};
    // Another loopback address makes another origin while the test stays on this machine.
    ASSERT_TRUE(elsewhere.listen(0, QHostAddress(QStringLiteral("127.0.0.2"))));
    FakeReply redirect = FakeReply::text("");
    // A 307 tells the client to repeat the same method and body at the new address, so following
    // it would carry the whole POST across.
    redirect.status = 307;
    redirect.headers.emplace_back("Location", (elsewhere.baseUrl() + kTrendsPath).toUtf8());
    fake.script(kTrendsPath, redirect);
    run(*service, false);
    EXPECT_TRUE(elsewhere.requests().empty());
    // Refused twice, and a server failure.
    fake.setAccessToken("another-token");
    // The source holds the old token and the renewal brings no new one, so the resend is refused
    // too and the batch fails with it.
    tokens.setRenewal(std::nullopt, true);
    run(*service, false);
    fake.setAccessToken(QString::fromStdString(secret));
    fake.script(kTrendsPath, FakeReply::json(Json{{"success", false}, {"error", "内部错误"}}, 500));
    run(*service, false);
    // Failed checks of a forced batch are dropped, not logged with their request.
    fake.script(kPeriodPath, FakeReply::json(Json{{"success", false}}, 500), -1);
    run(*service, true, LatestOfficialNavs{{"999999", {"2026-02-26", 0.3}}});

    // Five runs but four failures: the forced batch succeeds even though its check gets a 500.
    ASSERT_EQ(failures.size(), 4u);
    for (const std::exception_ptr& failure : failures) {
        EXPECT_EQ(describeError(failure).find(secret), std::string::npos);
        EXPECT_EQ(errorFullText(failure).find(secret), std::string::npos);
    }
    // Without a captured line the loop below would pass without checking anything.
    EXPECT_FALSE(logs.lines().isEmpty());
    for (const QString& line : logs.lines()) {
        EXPECT_FALSE(line.contains(QString::fromStdString(secret))) << line.toStdString();
    }
    // Where it did go: only over loopback to the service, in the header.
    for (const auto& request : fake.requests()) {
        EXPECT_FALSE(request.target.contains(secret.c_str()));
        EXPECT_FALSE(request.body.contains(secret.c_str()));
    }
    // The check of a single fund is authorised in the same way as the batch.
    EXPECT_EQ(fake.requestsTo(kPeriodPath).at(0).header("Authorization"),
              "Bearer " + QByteArray(secret.c_str()));
}

TEST_F(TrendSnapshotClient, AForcedBatchChecksDoubtfulFailedAndMissingFundsAgain) {
    // 888888 is left out of this map on purpose, so that the batch has one fund without a NAV to
    // check against.
    const LatestOfficialNavs latest{
        {"000051", {"2026-02-26", 0.18}}, {"161725", {"2026-02-26", -1.48}}, {"999999", {"2026-02-26", 0.3}}};
    // 000051: a streak of 3 (could have ended) is checked again and confirmed; 161725: the server's
    // "insufficient" contradicts the latest NAV and the check finds no streak; 999999: unknown;
    // 888888: no latest NAV, so it cannot be checked.
    const auto result = batchResult({"000051", "161725", "999999", "888888"}, true, {}, latest);
    EXPECT_TRUE(fake.requestsTo(kTrendsPath).at(0).body.endsWith(R"("forceRefresh":true})"));
    std::vector<std::string> checked;
    for (const auto& request : fake.requestsTo(kPeriodPath)) {
        checked.push_back(request.param("code").toStdString());
        EXPECT_EQ(request.header("Authorization"), "Bearer fake-access-token");
    }
    // The checks run side by side, so their order of arrival is not fixed; sorting makes the
    // comparison stable.
    std::sort(checked.begin(), checked.end());
    EXPECT_EQ(checked, (std::vector<std::string>{"000051", "161725", "999999"}));

    ASSERT_EQ(codesOfConsecutiveTrendSnapshot(result.snapshots),
              (std::vector<std::string>{"000051", "161725"}));
    // The check's own snapshot, computed now.
    EXPECT_EQ(result.snapshots[0].version, "7:2026-02-26:up:3:confirmed");
    // The time of the test clock, which tells this snapshot from one passed on from the batch
    // reply.
    EXPECT_EQ(result.snapshots[0].calculatedAt, toIsoUtc(clock_.now()));
    EXPECT_EQ(result.snapshots[1].toJson(), (Json{{"code", "161725"},
                                                  {"direction", nullptr},
                                                  {"days", 0},
                                                  {"navDate", "2026-02-26"},
                                                  {"status", "incomplete"},
                                                  {"source", "eastmoney"},
                                                  {"version", "7:2026-02-26:none:0:incomplete"},
                                                  {"calculatedAt", toIsoUtc(clock_.now())}}));
    // 999999 was checked but the check gave no snapshot, so it stays failed, as does 888888, which
    // was not checked.
    EXPECT_EQ(result.failedCodes, (OrderedStringSet{"999999", "888888"}));
}

// The latest NAV is the same for all cases: 2026-02-26 with a rise of 0.18. What varies is the
// returned snapshot and the answer to its check.
TEST_F(TrendSnapshotClient, WhichReturnedSnapshotsAreCheckedAgain) {
    struct Case {
        const char* name;
        Json returned;
        Json periodReturns; // null: the fixture
        bool checked;
        std::string resultVersion;
    };
    // Four days on the NAV date stand unchecked, while three are doubtful. An older streak gives
    // way to the check, and if that is not official it becomes "none:0:incomplete" on the new
    // date. A streak already on the NAV date survives a check that finds just 2 days.
    const Case cases[] = {
        {"a longer streak on the NAV date stands", snapshotJson("000051", "2026-02-26", "up", 4), nullptr,
         false, "7:2026-02-26:up:4:confirmed"},
        {"a streak of an older NAV date, confirmed by the check",
         snapshotJson("000051", "2026-02-25", "up", 3), nullptr, true, "7:2026-02-26:up:3:confirmed"},
        {"a streak of an older NAV date the check cannot confirm",
         snapshotJson("000051", "2026-02-25", "up", 5),
         json(R"({"success":true,"data":{"consecutiveTrend":{"days":3,"type":"up"},
                 "consecutiveTrendOfficialAvailable":false,"asOfDate":"2026-02-26"}})"),
         true, "7:2026-02-26:none:0:incomplete"},
        {"a streak of 3 the check contradicts stays as returned",
         snapshotJson("000051", "2026-02-26", "up", 3),
         json(R"({"success":true,"data":{"consecutiveTrend":{"days":2,"type":"up"},
                 "consecutiveTrendOfficialAvailable":true,"asOfDate":"2026-02-26"}})"),
         true, "7:2026-02-26:up:3:confirmed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake.clearRequests();
        // The array is spelled out because a Json brace-initialised from a single Json may be a
        // copy of it instead of a list of one, depending on the compiler.
        fake.script(kTrendsPath, FakeReply::json(trendReply(Json::array({c.returned}))));
        if (!c.periodReturns.is_null()) {
            fake.script(kPeriodPath, FakeReply::json(c.periodReturns));
        }
        const auto result =
            batchResult({"000051"}, true, {}, LatestOfficialNavs{{"000051", {"2026-02-26", 0.18}}});
        EXPECT_EQ(fake.hits(kPeriodPath), c.checked ? 1 : 0);
        ASSERT_EQ(result.snapshots.size(), 1u);
        EXPECT_EQ(result.snapshots[0].version, c.resultVersion);
        EXPECT_TRUE(result.failedCodes.empty());
        // Removes a reply the case may have left unused, so that it cannot answer a request of the
        // next one.
        fake.clearScripts();
    }
}

TEST_F(TrendSnapshotClient, ForcedChecksRunAtMostSixAtATime) {
    std::vector<std::string> codes;
    LatestOfficialNavs latest;
    for (int i = 0; i < 10; ++i) {
        // Codes 300000 to 300009 are unknown to the fake, so each needs a check, and each has a
        // NAV that permits one.
        codes.push_back(std::to_string(300000 + i));
        latest[codes.back()] = {"2026-02-26", 0.5};
    }
    fake.setDefaultLatency(1s);
    auto task = batch(codes, true, {}, latest);
    ASSERT_TRUE(processEventsUntil([&] { return fake.repliesInFlight() == 1; })); // the batch itself
    // Lets the batch reply out. The checks can start only now, because they depend on what the
    // batch returned.
    clock_.advance(1s);
    ASSERT_TRUE(processEventsUntil([&] { return fake.repliesInFlight() == 6; }));
    while (!task.isDone()) {
        // Advancing before a request has arrived would not bring its reply any closer, so the loop
        // waits for one in flight or for the end.
        ASSERT_TRUE(processEventsUntil([&] { return task.isDone() || fake.repliesInFlight() > 0; }));
        clock_.advance(1s);
    }
    // The peak over the whole run, which also covers the moments when finished checks make room
    // for waiting ones.
    EXPECT_EQ(fake.peakRepliesInFlight(), 6);
    EXPECT_EQ(fake.hits(kPeriodPath), 10);
    EXPECT_EQ(task.get().failedCodes.size(), 10u);
    EXPECT_EQ(service->liveRequestCount(), 0u);
}

TEST_F(TrendSnapshotClient, CancellingEndsEveryRequestAndEveryBatch) {
    fake.setDefaultLatency(1s);
    // During the batch request.
    auto posting = batch({"000051"});
    // Makes sure the request has reached the server, so that the cancel hits a running request and
    // not one still to be sent.
    ASSERT_TRUE(processEventsUntil([&] { return fake.repliesInFlight() == 1; }));
    EXPECT_EQ(service->liveRequestCount(), 1u);
    service->cancelPendingRequests();
    ASSERT_TRUE(posting.wait());
    EXPECT_EQ(failureOfConsecutiveTrendSnapshot(posting), "cancelled: 趋势请求已取消");

    // During the checks of a forced batch.
    clock_.advance(1s);
    const LatestOfficialNavs latest{{"999999", {"2026-02-26", 0.3}}, {"999998", {"2026-02-26", 0.3}}};
    auto checking = batch({"999999", "999998"}, true, {}, latest);
    // The advance above makes the reply of the cancelled request fall due, so the one now in
    // flight belongs to the new batch.
    ASSERT_TRUE(processEventsUntil([&] { return fake.repliesInFlight() == 1; }));
    clock_.advance(1s);
    ASSERT_TRUE(
        processEventsUntil([&] { return fake.repliesInFlight() == 2 && fake.hits(kPeriodPath) == 2; }));
    // The POST has finished and is no longer counted; the two are the checks.
    EXPECT_EQ(service->liveRequestCount(), 2u);
    service->cancelPendingRequests();
    ASSERT_TRUE(checking.wait());
    EXPECT_EQ(failureOfConsecutiveTrendSnapshot(checking), "cancelled: 趋势请求已取消");
    EXPECT_EQ(service->liveRequestCount(), 0u);
    const std::size_t sent = fake.requests().size();
    // Goes well past the latency of 1 s, so that a late reply or a leftover step would show as a
    // further request.
    clock_.advance(5s);
    processEventsUntil([] { return false; }, 50ms);
    EXPECT_EQ(fake.requests().size(), sent);

    // The service goes on working for new batches.
    fake.setDefaultLatency(0s);
    EXPECT_EQ(batchResult({"000051"}).snapshots.size(), 1u);
}

// A single check gives a snapshot or nothing; a server error or unusable data is not thrown to the
// caller.
TEST_F(TrendSnapshotClient, PeriodReturnsGiveAConfirmedStreakOrNothing) {
    struct Case {
        const char* name;
        std::optional<FakeReply> reply; // none: the fixture
        std::string code;
        std::optional<std::string> version;
    };
    const auto period = [](const char* data) { return FakeReply::json(json(data)); };
    // Days may come as text, the "data" envelope may be absent and the date may have blanks around
    // it. Fewer than three days, a trend that is not official, and a date that is missing or not
    // in the calendar each give nothing.
    const Case cases[] = {
        {"the fixture", std::nullopt, "000051", "7:2026-02-26:up:3:confirmed"},
        {"no streak", std::nullopt, "161725", std::nullopt},
        {"days as text, no envelope",
         period(R"({"consecutiveTrend":{"days":"4","type":"down"},"consecutiveTrendOfficialAvailable":true,
                   "asOfDate":" 2026-02-26 "})"),
         "000051", "7:2026-02-26:down:4:confirmed"},
        {"not official",
         period(
             R"({"data":{"consecutiveTrend":{"days":4,"type":"up"},"consecutiveTrendOfficialAvailable":false,
                   "asOfDate":"2026-02-26"}})"),
         "000051", std::nullopt},
        {"two days",
         period(
             R"({"data":{"consecutiveTrend":{"days":2,"type":"up"},"consecutiveTrendOfficialAvailable":true,
                   "asOfDate":"2026-02-26"}})"),
         "000051", std::nullopt},
        {"no date",
         period(
             R"({"data":{"consecutiveTrend":{"days":4,"type":"up"},"consecutiveTrendOfficialAvailable":true}})"),
         "000051", std::nullopt},
        {"an impossible date",
         period(
             R"({"data":{"consecutiveTrend":{"days":4,"type":"up"},"consecutiveTrendOfficialAvailable":true,
                   "asOfDate":"2026-02-30"}})"),
         "000051", std::nullopt},
        {"a server error", FakeReply::json(Json::object(), 500), "000051", std::nullopt},
        {"not a fund code", std::nullopt, "../x", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake.clearRequests();
        if (c.reply) {
            fake.script(kPeriodPath, *c.reply);
        }
        const auto snapshot = runTask(service->fetchPeriodReturnsSnapshot(c.code));
        EXPECT_EQ(snapshot ? std::optional<std::string>(snapshot->version) : std::nullopt, c.version);
        // The text "../x" would become part of the request path, so it must be turned away before
        // a request is made.
        EXPECT_EQ(fake.requests().size(), c.code == "../x" ? 0u : 1u);
    }
    EXPECT_EQ(service->liveRequestCount(), 0u);
}

TEST_F(TrendSnapshotClient, LoadCachedDropsUnusableRowsThatCarryAVersion) {
    // Rows as an older version of the app may have left them (the table itself stores only valid ones).
    const auto put = [&](const std::string& code, const Json& payload) {
        // The version column is filled even for a payload without a version, so that the payload
        // alone decides what loadCached does.
        const std::string version = payload.contains("version") ? asString(payload["version"]) : "old";
        exec("INSERT OR REPLACE INTO fund_consecutive_trend_snapshots VALUES (?, ?, ?, ?)",
             {code, dumpJson(payload), version, std::string("2026-02-27T07:00:00.000Z")});
    };
    put("000001", snapshotJson("000001", "2026-02-26", "up", 4));
    Json invalid = snapshotJson("000002", "2026-02-26", "up", 4);
    // Two days are too few, and the version still says 4.
    invalid["days"] = 2;
    put("000002", invalid);
    // The row is stored under 000003 but its payload names 000033.
    put("000003", snapshotJson("000033", "2026-02-26", "up", 4));
    Json unversioned = invalid;
    unversioned["code"] = "000004";
    unversioned.erase("version");
    put("000004", unversioned);

    const TrendSnapshotsByCode cached =
        runTask(service->loadCached({"000001", "000002", "000003", "000004"}));
    ASSERT_EQ(cached.size(), 1u);
    EXPECT_EQ(cached.at("000001").version, "7:2026-02-26:up:4:confirmed");
    // Loading also deletes: the two unusable rows with a version are gone from the table. 000004
    // is not returned either, but its row stays because its payload has no version.
    EXPECT_EQ(names(query("SELECT fund_code FROM fund_consecutive_trend_snapshots ORDER BY fund_code")),
              (std::vector<std::string>{"000001", "000004"}));
}

TEST_F(TrendSnapshotClient, SavesOnlyValidSnapshots) {
    ConsecutiveTrendSnapshot valid =
        ConsecutiveTrendSnapshot::fromJson(snapshotJson("000001", "2026-02-26", "up", 4));
    ConsecutiveTrendSnapshot invalid = valid;
    invalid.code = "000002";
    // The copy keeps the version of the 4-day streak, so both the day count and the version are
    // wrong for it.
    invalid.days = 2;
    EXPECT_TRUE(ConsecutiveTrendSnapshotService::isValid(valid));
    EXPECT_FALSE(ConsecutiveTrendSnapshotService::isValid(invalid));
    // The invalid snapshot is skipped and does not keep the valid one in the same call from being
    // stored.
    runTask(service->save({valid, invalid}));
    EXPECT_EQ(names(query("SELECT fund_code FROM fund_consecutive_trend_snapshots")),
              std::vector<std::string>{"000001"});
    // Full equality, so no field may be lost or changed on the way through the table.
    EXPECT_EQ(runTask(service->loadCached({"000001"})).at("000001"), valid);
}
