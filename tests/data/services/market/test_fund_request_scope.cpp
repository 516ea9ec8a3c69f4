/*
 * Runs actions under request scopes and groups against a loopback fake server and checks how the
 * end of a run reaches the requests started under it. A run takes a clock, a cancel token and a
 * time limit, and hands its action a scope; the action passes that scope along with each request,
 * which is how a cancelled token gets to an open connection. Client and server share one fake
 * clock, so limits run out only when a test advances it. To hit an open request, a test first
 * waits until the server holds it, then cancels or moves the clock, and then waits for the
 * outcome.
 */
#include "core/async/detach.h"
#include "core/async/run_task.h"
#include "data/services/market/fund_api_service_platform.h"
#include "data/services/market/fund_request_scope.h"
#include "fakes/fake_http_server.h"
#include "support/fake_clock.h"
#include "support/pending_task.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace varnelo;
using namespace std::chrono_literals;
using varnelo::testing::cancelReasonOf;
using varnelo::testing::FakeClock;
using varnelo::testing::FakeFault;
using varnelo::testing::FakeHttpServer;
using varnelo::testing::FakeReply;
using varnelo::testing::PendingTask;
using varnelo::testing::processEventsUntil;
using varnelo::testing::utcInstant;

namespace {

// The order of the members matters: server and client are built on the clock, and the platform on
// the client, so each must be declared after what it uses and is destroyed before it.
struct ScopeFixture : ::testing::Test {
    FakeClock clock{utcInstant(2026, 2, 27, 7)};
    FakeHttpServer fake{clock};
    HttpClient client{clock};
    std::unique_ptr<IoFundApiServicePlatform> platform =
        createPlatformFundApiService(client, FundDataHosts{});

    void SetUp() override {
        ASSERT_TRUE(fake.listen());
        fake.route("GET", "/ok", [](const auto&) { return FakeReply::json(Json{{"value", 7}}); });
        fake.route("GET", "/never", [](const auto&) { return FakeReply::failure(FakeFault::noReply); });
    }

    QCoro::Task<HttpResponse> send(const QString& path, const FundRequestScope& scope) {
        return platform->send(HttpRequest::get(fake.baseUrl() + path), scope);
    }

    // An action that waits for one request of its scope and yields the reply's "value".
    std::function<QCoro::Task<int>(FundRequestScope)> fetching(const QString& path) {
        // The path is captured by value because the action runs after fetching() has returned. The
        // scope is a parameter by value too, so it lives in the coroutine for as long as the
        // request.
        return [this, path](FundRequestScope scope) -> QCoro::Task<int> {
            const HttpResponse reply = co_await send(path, scope);
            co_return reply.json.value()["value"].get<int>();
        };
    }

    // Both counts must be equal, so requests of an earlier block have to be cleared and their
    // connections closed before this can succeed again.
    bool requestOpen(std::size_t count) {
        return processEventsUntil([&] {
            return fake.requests().size() == count && fake.openConnections() == static_cast<int>(count);
        });
    }
    bool connectionsClosed() {
        return processEventsUntil([&] { return fake.openConnections() == 0; });
    }
};

} // namespace

TEST_F(ScopeFixture, ScopeRunsEndTheirRequests) {
    // Pre-cancelled: the action never starts and nothing is sent.
    {
        SCOPED_TRACE("pre-cancelled");
        CancelToken token;
        token.cancel("user_changed");
        bool started = false;
        PendingTask<int> run(
            FundRequestScope::run<int>(clock, token, 12s, [&](FundRequestScope) -> QCoro::Task<int> {
                started = true;
                co_return 1;
            }));
        // Checked without running any events: a token that is already cancelled settles the run at
        // the call itself.
        ASSERT_TRUE(run.isDone());
        EXPECT_EQ(cancelReasonOf(run.error()), "user_changed");
        EXPECT_FALSE(started);
    }
    // Time-out: fails with "基金刷新超时", cancels with "refresh_timeout" and drops the connection;
    // the abandoned action sees its request cancelled and its late result goes nowhere.
    {
        SCOPED_TRACE("time-out");
        CancelToken token;
        std::exception_ptr actionError;
        PendingTask<int> run(
            FundRequestScope::run<int>(clock, token, 3s, [&](FundRequestScope scope) -> QCoro::Task<int> {
                try {
                    co_await send("/never", scope);
                } catch (...) {
                    actionError = std::current_exception();
                }
                // The action swallows its failure and returns a value, which must not replace the
                // time-out already reported to the caller.
                co_return 99;
            }));
        ASSERT_TRUE(requestOpen(1));
        // One microsecond short of the limit, so that the two steps pin the time-out to exactly 3
        // s.
        clock.advance(3s - 1us);
        EXPECT_FALSE(run.isDone());
        clock.advance(1us);
        ASSERT_TRUE(run.wait());
        try {
            run.get();
            ADD_FAILURE() << "no time-out";
        } catch (const TimeoutException& e) {
            EXPECT_STREQ(e.what(), "基金刷新超时");
            EXPECT_EQ(e.limit(), Duration(3s));
        }
        EXPECT_EQ(token.reason(), kRefreshTimeoutReason);
        EXPECT_TRUE(connectionsClosed());
        // The run can fail before its abandoned action has resumed. The action still writes to
        // actionError, a local of this block, so the block must not end before that has happened.
        ASSERT_TRUE(processEventsUntil([&] { return actionError != nullptr; }));
        EXPECT_EQ(cancelReasonOf(actionError), kRefreshTimeoutReason);
    }
    // Finished: the value comes back, and a background request the action did not wait for is
    // aborted with "refresh_finished"; a request it starts later is refused before sending.
    {
        SCOPED_TRACE("refresh_finished");
        fake.clearRequests();
        CancelToken token;
        FundRequestScope kept;
        // Holds the action open until the background request has reached the server. Otherwise the
        // run might finish first and the request would be refused instead of aborted.
        SharedResult<> actionMayEnd;
        std::optional<PendingTask<HttpResponse>> background;
        PendingTask<int> run(
            FundRequestScope::run<int>(clock, token, 12s, [&](FundRequestScope scope) -> QCoro::Task<int> {
                kept = scope;
                background.emplace(send("/never", scope));
                co_await actionMayEnd.wait();
                co_return 7;
            }));
        ASSERT_TRUE(requestOpen(1));
        actionMayEnd.setValue();
        ASSERT_TRUE(run.wait());
        EXPECT_EQ(run.get(), 7);
        EXPECT_EQ(token.reason(), kRefreshFinishedReason);
        ASSERT_TRUE(background->wait());
        EXPECT_EQ(cancelReasonOf(background->error()), kRefreshFinishedReason);
        EXPECT_TRUE(connectionsClosed());
        const std::size_t sent = fake.requests().size();
        PendingTask<HttpResponse> late(send("/ok", kept));
        ASSERT_TRUE(late.wait());
        // The reason differs from the one above: a request open at the end of the run gets the
        // run's own reason, while one started afterwards gets the general one.
        EXPECT_EQ(cancelReasonOf(late.error()), kRefreshCancelledReason);
        processEventsUntil([] { return false; }, 50ms);
        EXPECT_EQ(fake.requests().size(), sent);
    }
    // Group cancel: both runs fail with "refresh_interrupted", the group is empty, a later run works.
    {
        SCOPED_TRACE("group cancel");
        fake.clearRequests();
        FundRequestGroup group(clock);
        PendingTask<int> first(group.run<int>(20s, fetching("/never")));
        PendingTask<int> second(group.run<int>(20s, fetching("/never")));
        ASSERT_TRUE(requestOpen(2));
        EXPECT_EQ(group.pendingCount(), 2u);
        group.cancelPending();
        // The group is empty at once, before either run has been waited for, so its count does not
        // depend on the cancelled runs winding down.
        EXPECT_EQ(group.pendingCount(), 0u);
        ASSERT_TRUE(first.wait());
        ASSERT_TRUE(second.wait());
        EXPECT_EQ(cancelReasonOf(first.error()), kRefreshInterruptedReason);
        EXPECT_EQ(cancelReasonOf(second.error()), kRefreshInterruptedReason);
        EXPECT_TRUE(connectionsClosed());
        EXPECT_EQ(runTask(group.run<int>(20s, fetching("/ok"))), 7);
        EXPECT_EQ(group.pendingCount(), 0u);
    }
}

TEST_F(ScopeFixture, FailuresOfTheActionPassUnchanged) {
    // The lambda is called on the spot to build the reply. Its body is valid JSON, so the 503
    // status alone makes the request fail.
    fake.script("/ok", [] {
        FakeReply reply = FakeReply::json(Json::object());
        reply.status = 503;
        return reply;
    }());
    CancelToken token;
    PendingTask<int> run(FundRequestScope::run<int>(clock, token, 12s, fetching("/ok")));
    ASSERT_TRUE(run.wait());
    try {
        run.get();
        ADD_FAILURE() << "no failure";
    } catch (const HttpException& e) {
        EXPECT_EQ(e.statusCode(), 503);
    }
    // A run that ends by an exception also counts as finished: its token is cancelled with the
    // same reason as after a success, which ends whatever requests it left open.
    EXPECT_EQ(token.reason(), kRefreshFinishedReason);
}

TEST_F(ScopeFixture, OutsideAnyScopeNothingIsRefusedOrCancelled) {
    EXPECT_EQ(runTask(send("/ok", FundRequestScope())).statusCode, 200);
    FundRequestScope::attach(client);
    FundRequestScope::attach(client);
    // Attaching a second time adds nothing. A second interceptor would handle each request of this
    // client twice.
    EXPECT_EQ(client.interceptors().size(), 1u);
}

TEST_F(ScopeFixture, ShortRefreshSourceGetsAThreeSecondConnectLimit) {
    for (const bool shortSource : {true, false}) {
        SCOPED_TRACE(shortSource);
        HttpRequest request = HttpRequest::get(fake.stalledConnectBaseUrl() + "/api/funds/161725/real-nav");
        if (shortSource) {
            request.extra["shortRefreshSource"] = true;
        }
        // The address accepts no connection, so only the connect limit can end the request: after
        // 3 s with the flag, and by 3 + 7 = 10 s without it.
        PendingTask<HttpResponse> task(platform->send(request, FundRequestScope()));
        clock.advance(3s);
        // Returns early if the task ends, and otherwise runs events for 50 ms of real time, long
        // enough for a limit that wrongly fired at 3 s to show in the next check.
        processEventsUntil([&] { return task.isDone(); }, 50ms);
        EXPECT_EQ(task.isDone(), shortSource);
        clock.advance(7s);
        ASSERT_TRUE(task.wait());
        try {
            task.get();
        } catch (const HttpException& e) {
            EXPECT_EQ(e.kind(), HttpErrorKind::connectTimeout);
        }
    }
}
