/*
 * Drives the HTTP client against a fake server on loopback sockets, with time limits and delayed
 * replies running on a fake clock. A test gives the fake a route or a scripted reply, sends a
 * request as a PendingTask and lets the event loop run until the exchange has reached the wanted
 * stage; then it advances the clock, cancels or waits for the end. That order matters, because
 * time moved too early would count against another stage's limit. Many tests also look at what the
 * fake received, which shows whether a refused request stayed off the wire.
 */
#include "core/async/run_task.h"
#include "core/http/http_client.h"
#include "fakes/fake_http_server.h"
#include "support/fake_clock.h"
#include "support/pending_task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#ifdef __linux__
#include <unistd.h>

#include <fstream>
#endif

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

// Three different lengths, so that the time left on the armed timer tells which stage the exchange
// is in.
constexpr Duration kConnect = 5s;
constexpr Duration kSend = 7s;
constexpr Duration kReceive = 9s;

HttpClientOptions distinctLimits() {
    HttpClientOptions options;
    options.connectTimeout = kConnect;
    options.sendTimeout = kSend;
    options.receiveTimeout = kReceive;
    return options;
}

struct ClientFixture : ::testing::Test {
    // The server and the client are both built from the clock, so it is declared first; that also
    // makes it the last to be destroyed.
    FakeClock clock{utcInstant(2026, 2, 27, 7)};
    FakeHttpServer fake{clock};
    HttpClient client{clock, distinctLimits()};

    // A failed listen is fatal here, and gtest then skips the test body instead of running it
    // without a server.
    void SetUp() override { ASSERT_TRUE(fake.listen()); }

    HttpRequest get(const QString& path) const { return HttpRequest::get(fake.baseUrl() + path); }

    // Waits until the one armed limit is `limit` from now (the exchange has reached that stage).
    ::testing::AssertionResult armed(Duration limit) {
        // The clock stands still while events are processed, so the due time can be compared
        // exactly: for the receive stage it has to be 9 s from now. Asking for a single timer
        // rules out that another one, left from an earlier stage, is pending beside it.
        if (processEventsUntil(
                [&] { return clock.nextDue() == clock.now() + limit && clock.pendingTimers() == 1; })) {
            return ::testing::AssertionSuccess();
        }
        const auto due = clock.nextDue();
        // A -1 in the message means that no timer was due at all.
        return ::testing::AssertionFailure() << clock.pendingTimers() << " timers, next in "
                                             << (due ? (*due - clock.now()).count() : -1) << " us";
    }
};

// Gets the failure out of a finished task by catching what get() throws. If there is none, or one
// of another type, the test is marked as failed and a plain connection failure is returned, so
// that the caller can go on with its checks. A case that expects a connection failure still fails
// then, through ADD_FAILURE.
template <typename T>
HttpException httpError(const PendingTask<T>& task) {
    try {
        task.get();
    } catch (const HttpException& e) {
        return e;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not an HTTP failure: " << e.what();
    }
    ADD_FAILURE() << "no failure";
    return HttpException(HttpErrorKind::connection);
}

// Resident memory of this process; 0 where it cannot be read.
qint64 residentBytes() {
#ifdef __linux__
    std::ifstream statm("/proc/self/statm");
    // The first two numbers in statm are the total and the resident size, both in pages. The total
    // is read just to get past it, and the resident count is multiplied by the page size: 1000
    // pages of 4096 bytes make 4,096,000 bytes.
    qint64 total = 0;
    qint64 resident = 0;
    if (statm >> total >> resident) {
        return resident * sysconf(_SC_PAGESIZE);
    }
#endif
    return 0;
}

class RecordingInterceptor final : public HttpInterceptor {
public:
    explicit RecordingInterceptor(std::function<void(HttpRequest&)> action)
        : action_(std::move(action)) {}
    // The action works on the request itself and not on a copy, so its changes stay in it, and an
    // exception it throws passes through to whoever called onRequest.
    void onRequest(HttpRequest& request) override { action_(request); }

private:
    std::function<void(HttpRequest&)> action_;
};

} // namespace

TEST_F(ClientFixture, QueryValuesAreEncodedOneByOne) {
    fake.route("GET", "/echo", [](const auto&) { return FakeReply::json(Json{{"ok", true}}); });
    HttpRequest request = get("/echo");
    request.addQuery("key", "白酒 ETF&m=1")
        .addQuery("plus", "1+1=2")
        .addQuery("slash", "a/b?c#d")
        .addQuery("empty", "")
        .addQuery("safe", "Az09-._~");
    runTask(client.send(request));
    ASSERT_EQ(fake.requests().size(), 1u);
    const auto& received = fake.requests().front();
    // 白酒 is six bytes in UTF-8 and so becomes six escapes. A space is sent as %20 and a plus sign
    // as %2B, because many servers read a bare + in a query as a space: 1+1=2 would arrive as "1
    // 1=2".
    EXPECT_EQ(received.rawQuery,
              "key=%E7%99%BD%E9%85%92%20ETF%26m%3D1&plus=1%2B1%3D2&slash=a%2Fb%3Fc%23d&empty=&safe=Az09-._~");
    EXPECT_EQ(received.queryValue("key"), QStringLiteral("白酒 ETF&m=1"));
    // Five parameters went in and five came out: the & inside the first value did not split off a
    // sixth one named m.
    EXPECT_EQ(received.query.size(), 5u);
}

TEST_F(ClientFixture, SendsHeadersAndBodyAndHandsOverTheReply) {
    fake.route("POST", "/submit", [](const auto& request) {
        // The reply echoes the body it was sent, so reading "got" afterwards shows what really
        // went over the wire.
        FakeReply reply = FakeReply::json(Json{{"got", request.body.toStdString()}});
        reply.headers.emplace_back("X-Reply", "yes");
        return reply;
    });
    fake.route("GET", "/plain", [](const auto&) { return FakeReply::text(R"({"looks":"like json"})"); });
    HttpRequest request = get("/submit");
    request.method = HttpMethod::post;
    request.headers.set("Referer", "http://127.0.0.1/");
    request.headers.set("content-type", "application/json");
    request.body = R"({"codes":["161725"]})";
    const HttpResponse reply = runTask(client.send(request));
    // Set as Referer and looked up as referer: header names compare without regard to case, here
    // in the fake and below in the client's reply.
    EXPECT_EQ(fake.requests().front().header("referer"), "http://127.0.0.1/");
    EXPECT_EQ(reply.statusCode, 200);
    EXPECT_EQ(reply.headers.value("x-reply"), QStringLiteral("yes"));
    ASSERT_TRUE(reply.json.has_value());
    EXPECT_EQ((*reply.json)["got"], R"({"codes":["161725"]})");

    // JSON is decoded only when asked for and declared; the text is always there.
    HttpRequest asText = get("/submit");
    asText.method = HttpMethod::post;
    asText.responseType = HttpResponseType::text;
    const HttpResponse text = runTask(client.send(asText));
    EXPECT_FALSE(text.json.has_value());
    // This request was given no body, so the echo is empty.
    EXPECT_EQ(text.text, R"({"got":""})");
    const HttpResponse plain = runTask(client.send(get("/plain")));
    EXPECT_FALSE(plain.json.has_value());
    // The text was declared as plain text and therefore left alone; decodedJson() parses it
    // because the caller now asks for it.
    EXPECT_EQ(plain.decodedJson().value()["looks"], "like json");
}

TEST_F(ClientFixture, StatusOutsideTwoHundredsFailsWithAReadyMessage) {
    struct Case {
        int status;
        const char* message;
    };
    // 409 gets the general text with its number, while the other four have wording that says what
    // went wrong.
    const Case cases[] = {
        {401, "登录状态已失效（HTTP 401）"},           {404, "请求的内容不存在（HTTP 404）"},
        {429, "请求过于频繁，请稍后再试（HTTP 429）"}, {503, "服务器暂时不可用（HTTP 503）"},
        {409, "服务器返回错误（HTTP 409）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        FakeReply reply = FakeReply::json(Json{{"success", false}});
        reply.status = c.status;
        fake.script("/status", reply);
        // A PendingTask keeps the failure, so that httpError can take out its kind, status and
        // text; runTask would throw it straight into the test.
        PendingTask<HttpResponse> task(client.send(get("/status")));
        ASSERT_TRUE(task.wait());
        const HttpException error = httpError(task);
        EXPECT_EQ(error.kind(), HttpErrorKind::badStatus);
        EXPECT_EQ(error.statusCode(), c.status);
        EXPECT_STREQ(error.what(), c.message);
    }

    // A request that reads error replies itself gets the status, headers and decoded body.
    FakeReply conflict = FakeReply::json(Json{{"code", "otp_expired"}}, 403);
    conflict.headers.emplace_back("x-sb-error-code", "otp_expired");
    fake.script("/status", conflict);
    HttpRequest request = get("/status");
    // Without this flag the 403 would end as a badStatus failure, like the cases above, instead of
    // returning a response.
    request.acceptAnyStatus = true;
    const HttpResponse reply = runTask(client.send(request));
    EXPECT_EQ(reply.statusCode, 403);
    EXPECT_EQ(reply.headers.value("X-Sb-Error-Code"), QStringLiteral("otp_expired"));
    ASSERT_TRUE(reply.json.has_value());
    EXPECT_EQ((*reply.json)["code"], "otp_expired");
}

TEST_F(ClientFixture, InterceptorsChangeOrRefuseRequestsBeforeTheyAreSent) {
    fake.route("GET", "/data", [](const auto&) { return FakeReply::json(Json::object()); });
    client.addInterceptor(std::make_shared<RecordingInterceptor>([](HttpRequest& request) {
        request.headers.set("X-Added", "1");
        request.addQuery("added", "yes");
    }));
    client.addInterceptor(std::make_shared<RecordingInterceptor>([](HttpRequest& request) {
        // An ordinary request has no "refuse" entry, so value() falls back to false and lets it
        // pass. Throwing from the interceptor ends the send, and the caller gets that same
        // exception.
        if (request.extra.value("refuse", false)) {
            throw AppException("拒绝发送");
        }
    }));
    runTask(client.send(get("/data")));
    ASSERT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(fake.requests().front().header("X-Added"), "1");
    EXPECT_EQ(fake.requests().front().queryValue("added"), QStringLiteral("yes"));

    HttpRequest refused = get("/data");
    refused.extra["refuse"] = true;
    EXPECT_THROW(runTask(client.send(refused)), AppException);
    // The condition is never true, so this simply runs the event loop for the 50 ms: a request
    // sent in spite of the refusal would have time to reach the fake and be counted below.
    processEventsUntil([] { return false; }, 50ms);
    EXPECT_EQ(fake.requests().size(), 1u); // nothing reached the fake
}

TEST_F(ClientFixture, EachTimeOutFiresOnItsStallAndNotBefore) {
    struct Case {
        const char* name;
        HttpErrorKind kind;
        Duration limit;
    };
    const Case cases[] = {
        {"connect: the listener never accepts", HttpErrorKind::connectTimeout, kConnect},
        {"send: the fake never reads the body", HttpErrorKind::sendTimeout, kSend},
        {"receive: no reply", HttpErrorKind::receiveTimeout, kReceive},
        {"receive: the body stops half-way", HttpErrorKind::receiveTimeout, kReceive},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpRequest request = get("/stall");
        // Each kind needs its own way of getting stuck: an address where connecting stalls, a
        // server that does not read, or a reply that stays away or stops.
        switch (c.kind) {
        case HttpErrorKind::connectTimeout:
            request.url = fake.stalledConnectBaseUrl() + "/stall";
            break;
        case HttpErrorKind::sendTimeout:
            fake.setStallRequests(true);
            request.method = HttpMethod::post;
            // 48 MiB, so that the body cannot simply disappear into the socket buffers: the upload
            // has to come to a halt while the fake is not reading.
            request.body = QByteArray(48 * 1024 * 1024, 'x');
            break;
        default:
            // Both receive cases have the same kind, so the tenth character of the name tells them
            // apart: it is the n of "no reply" in one and the t of "the body" in the other.
            // Renaming a case can change which fault it tests.
            fake.script("/stall", c.name[9] == 'n' ? FakeReply::failure(FakeFault::noReply)
                                                   : FakeReply::failure(FakeFault::partialBody, 5));
            break;
        }
        PendingTask<HttpResponse> task(client.send(request));
        // The clock may move only after the stage's own limit is armed. Advancing sooner could run
        // into the limit of an earlier stage and give another kind of failure.
        ASSERT_TRUE(armed(c.limit));
        // One microsecond before the limit, at 4.999999 s for the connect case, the task must
        // still be open. The 20 ms of event processing give a time-out that came too early the
        // chance to show.
        clock.advance(c.limit - 1us);
        processEventsUntil([] { return false; }, 20ms);
        EXPECT_FALSE(task.isDone());
        clock.advance(1us);
        // A body keeps going out until the socket buffers are full, and every piece restarts the
        // send limit: it fires once the upload is stuck.
        for (int i = 0; i < 100 && !task.wait(100ms); ++i) {
            // Reached only while the task is still open: one that has timed out already ends the
            // loop at its first wait, before the clock moves again.
            clock.advance(c.limit);
        }
        ASSERT_TRUE(task.isDone());
        EXPECT_EQ(httpError(task).kind(), c.kind);
        // The fake is shared by the cases, and the receive cases need it to read requests again.
        fake.setStallRequests(false);
    }
}

TEST_F(ClientFixture, BrokenConnectionsFailInsteadOfYieldingPartialBodies) {
    const FakeReply body = FakeReply::json(Json{{"data", std::string(4000, 'x')}});
    struct Case {
        const char* name;
        FakeFault fault;
    };
    const Case cases[] = {
        {"reset before the reply", FakeFault::reset},
        {"closed half-way through the body", FakeFault::partialBodyThenClose},
        {"reset half-way through the body", FakeFault::partialBodyThenReset},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeReply reply = body;
        reply.fault = c.fault;
        // The body is over 4000 bytes long, so stopping after 100 cuts it well inside. The client
        // must report the broken connection and not hand over those 100 bytes as a reply.
        reply.partialBytes = 100;
        // Every time: Qt sends a request once more when a kept-alive connection broke under it.
        fake.script("/broken", reply, -1);
        PendingTask<HttpResponse> task(client.send(get("/broken")));
        ASSERT_TRUE(task.wait());
        EXPECT_EQ(httpError(task).kind(), HttpErrorKind::connection);
        // A script set to repeat without end does not run out by itself, so it is removed before
        // the next case sets its own.
        fake.clearScripts();
    }
}

TEST_F(ClientFixture, CancelTokenAbortsTheLiveRequestWithItsReason) {
    fake.script("/slow", FakeReply::failure(FakeFault::noReply));
    CancelToken token;
    HttpRequest request = get("/slow");
    // The request's copy shares its state with `token`, so cancelling that one further down
    // reaches the request. The same request can then serve as one cancelled beforehand.
    request.cancelToken = token;
    PendingTask<HttpResponse> task(client.send(request));
    // Waits until the fake has the request and its connection is open, so that the cancellation
    // meets a live exchange and not one still being set up.
    ASSERT_TRUE(
        processEventsUntil([&] { return fake.requests().size() == 1 && fake.openConnections() == 1; }));
    token.cancel("page_closed");
    ASSERT_TRUE(task.wait());
    EXPECT_EQ(cancelReasonOf(task.error()), "page_closed");
    EXPECT_TRUE(
        processEventsUntil([&] { return fake.openConnections() == 0; })); // the connection was dropped
    // The limits have to go with the request; a timer left behind would come due for an exchange
    // that has already ended.
    EXPECT_EQ(clock.pendingTimers(), 0u);

    // A token cancelled beforehand stops the request before it is sent.
    EXPECT_THROW(runTask(client.send(request)), CancelledException);
    processEventsUntil([] { return false; }, 50ms);
    EXPECT_EQ(fake.requests().size(), 1u);
}

TEST_F(ClientFixture, ConnectionsPerHostGoPastSixUpToTheLimit) {
    fake.route("GET", "/slow", [](const auto&) { return FakeReply::json(Json{{"ok", true}}).after(1s); });
    struct Case {
        int limit;
        std::size_t onTheWire; // of 13 requests started at once
        int managers;
    };
    // One QNetworkAccessManager opens at most six connections to a host, so going past six takes
    // more managers. With a limit of 12, two of them carry 12 requests and the thirteenth waits.
    // With 30, all 13 go out as 6 + 6 + 1, and a third manager is enough although the limit leaves
    // room for more.
    for (const Case c : {Case{6, 6, 1}, Case{12, 12, 2}, Case{30, 13, 3}}) {
        SCOPED_TRACE(c.limit);
        // The fake serves all three rounds, so its list is emptied for the counts to start from
        // zero.
        fake.clearRequests();
        HttpClientOptions options = distinctLimits();
        options.connectTimeout = std::chrono::hours(1); // not what this test is about
        options.maxConnectionsPerHost = c.limit;
        HttpClient pooled(clock, options);
        CancelToken token;
        std::vector<std::unique_ptr<PendingTask<HttpResponse>>> requests;
        for (int i = 0; i < 13; ++i) {
            HttpRequest request = get("/slow");
            // With a limit of 6 this ninth request is still waiting for a connection when it is
            // cancelled; with 12 or 30 it is on the wire. The rounds thus cover both ways of
            // ending it.
            if (i == 8) {
                request.cancelToken = token; // on the second manager when there is one
            }
            requests.push_back(std::make_unique<PendingTask<HttpResponse>>(pooled.send(request)));
        }
        ASSERT_TRUE(processEventsUntil([&] { return fake.requests().size() == c.onTheWire; }));
        // Reaching the expected number does not show that it stops there, so the loop runs for
        // another 50 ms to let a connection past the limit turn up.
        processEventsUntil([] { return false; }, std::chrono::milliseconds(50));
        EXPECT_EQ(fake.requests().size(), c.onTheWire);
        EXPECT_EQ(pooled.networkManagerCount(), c.managers);
        // On the wire and waiting alike: an owner going away waits for all of them.
        EXPECT_EQ(pooled.requestsInFlight(), 13);

        // Cancelling still ends its request at once; the others all complete in time.
        token.cancel("user_left");
        // A request on the wire tells its caller on a later turn (one waiting for a connection at
        // once), and the caller resumes inside its owner: until then the owner must still wait.
        EXPECT_EQ(pooled.requestsInFlight(), requests[8]->isDone() ? 12 : 13);
        ASSERT_TRUE(requests[8]->wait());
        EXPECT_EQ(cancelReasonOf(requests[8]->error()), "user_left");
        EXPECT_EQ(pooled.requestsInFlight(), 12);
        const auto allDone = [&] {
            return std::all_of(requests.begin(), requests.end(), [](const auto& r) { return r->isDone(); });
        };
        // Each second answers the requests on the wire; waiting ones then take the free connections.
        for (int round = 0; round < 20 && !allDone(); ++round) {
            // With a limit of 6, the first second answers six requests and the six left need at
            // least one more. The wait below ends as soon as one further request arrives, perhaps
            // before the others do, so the number of rounds is not fixed; 20 is a ceiling that
            // keeps a stuck request from looping for ever.
            const std::size_t before = fake.requests().size();
            clock.advance(1s);
            processEventsUntil([&] { return allDone() || fake.requests().size() > before; });
        }
        for (std::size_t i = 0; i < requests.size(); ++i) {
            ASSERT_TRUE(requests[i]->wait()) << i;
            if (i != 8) {
                EXPECT_EQ(requests[i]->get().statusCode, 200) << i;
            }
        }
        EXPECT_EQ(pooled.requestsInFlight(), 0);
    }
}

TEST_F(ClientFixture, RequestsPastTheLimitWaitWithoutTheirTimeOutsRunning) {
    // Replies come after 8 s, more than the 5 s connect limit: a request that waited that long for
    // a connection still gets its whole connect limit once it has one.
    fake.route("GET", "/slow", [](const auto&) { return FakeReply::json(Json{{"ok", true}}).after(8s); });
    std::vector<std::unique_ptr<PendingTask<HttpResponse>>> requests;
    for (int i = 0; i < 7; ++i) {
        requests.push_back(std::make_unique<PendingTask<HttpResponse>>(client.send(get("/slow"))));
    }
    // Each step waits until the requests on the wire are past their connect stage (no timer is due
    // before the fake's replies, 8 s on).
    const auto firstSixDone = [&] {
        // Leaves out the last request, the seventh, which finds six connections taken and has to
        // wait for one.
        return std::all_of(requests.begin(), requests.end() - 1, [](const auto& r) { return r->isDone(); });
    };
    // A connect limit of 5 s or a send limit of 7 s still pending would be due before the replies
    // at 8 s, so this due time shows that both stages are over. The receive limit of 9 s may well
    // be running, as it comes later.
    ASSERT_TRUE(processEventsUntil(
        [&] { return fake.requests().size() == 6 && clock.nextDue() == clock.now() + 8s; }));
    // Goes past 5 s in one step: if the waiting seventh request had its connect limit running
    // already, it would time out here.
    clock.advance(8s);
    ASSERT_TRUE(processEventsUntil([&] {
        return firstSixDone() && fake.requests().size() == 7 && clock.nextDue() == clock.now() + 8s;
    }));
    EXPECT_FALSE(requests.back()->isDone());
    // The seventh is answered 16 s after it was handed to the client. That is longer than any
    // single limit, and it succeeds because its own limits started only with its connection.
    clock.advance(8s);
    for (const auto& request : requests) {
        ASSERT_TRUE(request->wait());
        EXPECT_EQ(request->get().statusCode, 200);
    }
}

TEST_F(ClientFixture, RepliesOverTheSizeCapFail) {
    fake.route("GET", "/big", [](const auto&) { return FakeReply::text(QByteArray(5000, 'a')); });
    HttpRequest request = get("/big");
    // One byte less than the body fails, and exactly 5000 passes: the cap is the largest size
    // still accepted, not the first one refused.
    request.maxBodyBytes = 4999;
    PendingTask<HttpResponse> task(client.send(request));
    ASSERT_TRUE(task.wait());
    EXPECT_EQ(httpError(task).kind(), HttpErrorKind::bodyTooLarge);
    request.maxBodyBytes = 5000;
    EXPECT_EQ(runTask(client.send(request)).text.size(), 5000u);
}

TEST_F(ClientFixture, BearerTokenTravelsOnlyOverHttpsOrToLoopback) {
    fake.route("GET", "/me", [](const auto&) { return FakeReply::json(Json{{"ok", true}}); });
    struct Case {
        QString url;
        bool refused;
    };
    const Case cases[] = {
        {"http://fund.example.invalid/api", true},
        {"http://10.1.2.3/api", true},
        {fake.baseUrl() + "/me", false},
        {QStringLiteral("http://localhost:%1/me").arg(fake.port()), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url.toStdString());
        HttpRequest request = HttpRequest::get(c.url);
        request.headers.set("Authorization", "Bearer secret-token");
        PendingTask<HttpResponse> task(client.send(request));
        ASSERT_TRUE(task.wait());
        if (c.refused) {
            EXPECT_EQ(httpError(task).kind(), HttpErrorKind::insecureCredentials);
        } else {
            EXPECT_EQ(task.get().statusCode, 200);
        }
    }
    // The two loopback cases, one by address and one by name, both arrived at this server.
    EXPECT_EQ(fake.requests().size(), 2u);
    EXPECT_EQ(fake.requests().back().header("Authorization"), "Bearer secret-token");

    // Nor does a redirect carry it off to a plain-http host.
    FakeReply redirect = FakeReply::text("");
    redirect.status = 302;
    redirect.headers.emplace_back("Location", "http://fund.example.invalid/steal");
    // The script takes precedence over the route set up for /me, so this request is answered with
    // the redirect and not with the JSON.
    fake.script("/me", redirect);
    HttpRequest request = get("/me");
    request.headers.set("Authorization", "Bearer secret-token");
    PendingTask<HttpResponse> task(client.send(request));
    ASSERT_TRUE(task.wait());
    // The same kind as when the host is asked for directly. A redirect to another loopback origin
    // fails differently, as redirectRefused in the next test.
    EXPECT_EQ(httpError(task).kind(), HttpErrorKind::insecureCredentials);
}

TEST_F(ClientFixture, ABearerTokenFollowsRedirectsOnlyWithinItsOrigin) {
    FakeHttpServer otherPort{clock};
    FakeHttpServer otherAddress{clock};
    ASSERT_TRUE(otherPort.listen());
    ASSERT_TRUE(otherAddress.listen(0, QHostAddress(QStringLiteral("127.0.0.2"))));
    for (FakeHttpServer* server : {&fake, &otherPort, &otherAddress}) {
        server->route("GET", "/landing", [](const auto&) { return FakeReply::json(Json{{"ok", true}}); });
    }
    struct Case {
        const char* name;
        QString location;
        bool withToken;
        FakeHttpServer* landing;
        bool followed;
    };
    // The last row makes the same jump to another port as the third, but without a token, and is
    // followed. So it is the token that makes the client refuse, not the change of port as such.
    const Case cases[] = {
        {"same origin, relative", "/landing", true, &fake, true},
        {"same origin, absolute", fake.baseUrl() + "/landing", true, &fake, true},
        {"another port", otherPort.baseUrl() + "/landing", true, &otherPort, false},
        {"another loopback address", otherAddress.baseUrl() + "/landing", true, &otherAddress, false},
        {"another port, no token", otherPort.baseUrl() + "/landing", false, &otherPort, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied for each case, so that the single hit or the empty list checked below belongs to
        // this redirect alone.
        for (FakeHttpServer* server : {&fake, &otherPort, &otherAddress}) {
            server->clearRequests();
        }
        FakeReply redirect = FakeReply::text("");
        redirect.status = 302;
        redirect.headers.emplace_back("Location", c.location.toUtf8());
        fake.script("/start", redirect);
        HttpRequest request = get("/start");
        if (c.withToken) {
            request.headers.set("Authorization", "Bearer secret-token");
        }
        PendingTask<HttpResponse> task(client.send(request));
        ASSERT_TRUE(task.wait());
        if (c.followed) {
            EXPECT_EQ(task.get().statusCode, 200);
            // Fatal when it fails, because back() on the next line needs at least one recorded
            // request.
            ASSERT_EQ(c.landing->hits("/landing"), 1);
            EXPECT_EQ(c.landing->requests().back().header("Authorization"),
                      c.withToken ? "Bearer secret-token" : "");
        } else {
            // Refusing means failing the whole request: the client does not follow the redirect
            // with the token taken off, which would show up as a request at the landing server.
            const HttpException error = httpError(task);
            EXPECT_EQ(error.kind(), HttpErrorKind::redirectRefused);
            EXPECT_STREQ(error.what(), "服务器重定向无效");
            EXPECT_TRUE(c.landing->requests().empty()); // the other origin never saw the token
        }
    }
}

// A server that redirects a request back to itself for ever: with or without a token the request ends
// with the redirect text, not with an unrelated status or error code.
TEST_F(ClientFixture, ARedirectLoopEndsWithTheRedirectText) {
    struct Case {
        const char* name;
        bool post;
        int status;
        bool withToken;
    };
    // A 307 has the client repeat the POST together with its body at each hop, so the loop is
    // tried with requests that carry one as well as with plain GETs.
    const Case cases[] = {
        {"GET 302", false, 302, false},
        {"GET 302 with a token", false, 302, true},
        {"POST 307", true, 307, false},
        {"POST 307 with a token", true, 307, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.clearScripts();
        fake.clearRequests();
        FakeReply redirect = FakeReply::text("");
        redirect.status = c.status;
        redirect.headers.emplace_back("Location", "/loop");
        // Repeated without end, because each hop asks for /loop again. A script that ran out would
        // let the loop end with some other reply.
        fake.script("/loop", redirect, -1);
        HttpRequest request = get("/loop");
        if (c.post) {
            request.method = HttpMethod::post;
            request.body = QByteArrayLiteral("{}");
            request.headers.set("Content-Type", "application/json");
        }
        if (c.withToken) {
            request.headers.set("Authorization", "Bearer secret-token");
        }
        PendingTask<HttpResponse> task(client.send(request));
        ASSERT_TRUE(task.wait());
        const HttpException error = httpError(task);
        EXPECT_STREQ(error.what(), "服务器重定向无效");
    }
}

TEST_F(ClientFixture, APathSegmentStaysOneSegmentOnTheWire) {
    // Texts that would change the path if sent as they stand: a slash would add a segment, ? or #
    // would end the path early, and %2E%2E would be read as two dots. That last one has to have
    // its percent signs escaped, giving %252E%252E.
    const char* texts[] = {
        "161725",          "a.b",      "...x", ".x.",  "%2E%2E", "../valuation", "a/b",
        "161725?source=1", "161725#x", "a;b",  "a\\b", " 白酒 ",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        fake.clearRequests();
        const QString segment = QString::fromUtf8(text);
        HttpRequest request = get("/api/funds/" + encodePathSegment(segment) + "/valuation");
        request.addQuery("source", "1");
        PendingTask<HttpResponse> task(client.send(request)); // 404 from the fake: only the request matters
        ASSERT_TRUE(task.wait());
        ASSERT_EQ(fake.requests().size(), 1u);
        const QByteArray target = fake.requests().front().target;
        EXPECT_TRUE(target.endsWith("/valuation?source=1")) << target.toStdString();
        // The target starts with a slash, so splitting gives an empty first piece and then api,
        // funds, the segment and valuation: five in all. For "a/b" an unescaped slash would make
        // six. Cutting at the first ? relies on one inside the segment having been escaped.
        const QList<QByteArray> segments = target.left(target.indexOf('?')).split('/');
        ASSERT_EQ(segments.size(), 5) << target.toStdString();
        EXPECT_EQ(segments[1] + '/' + segments[2], "api/funds");
        // Decoding once must give back the text exactly. Escaping twice would pass the count above
        // but fail here.
        EXPECT_EQ(QUrl::fromPercentEncoding(segments[3]), segment) << target.toStdString();
    }

    // A segment of only dots (or none at all) cannot stay one segment: refused before anything is sent.
    fake.clearRequests();
    for (const char* text : {".", "..", "...", ""}) {
        SCOPED_TRACE(text);
        try {
            encodePathSegment(QString::fromUtf8(text));
            ADD_FAILURE() << "not refused";
        } catch (const HttpException& e) {
            EXPECT_EQ(e.kind(), HttpErrorKind::invalidRequest);
            EXPECT_STREQ(e.what(), "请求地址无效");
        }
    }
    // Nor does the client send an address whose dot segments would take it elsewhere.
    for (const char* path : {"/api/funds/%2E%2E/valuation", "/api/funds/../valuation", "/api/funds/./x"}) {
        SCOPED_TRACE(path);
        // Percent-encoded dots mean the same in a URL path as bare ones, so both spellings of a
        // step up have to be refused, and so does the single dot.
        PendingTask<HttpResponse> task(client.send(get(QString::fromUtf8(path))));
        ASSERT_TRUE(task.wait());
        EXPECT_EQ(httpError(task).kind(), HttpErrorKind::invalidRequest);
    }
    // Gives a request that slipped out 50 ms to arrive. The list was emptied before the first
    // refusal, so it has to be empty still.
    processEventsUntil([] { return false; }, 50ms);
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(ClientFixture, AnEndlessReplyFailsAtTheCapAndMemoryStaysBounded) {
    constexpr qint64 kCap = 8 * 1024 * 1024;
#ifdef __SANITIZE_ADDRESS__
    constexpr qint64 kGrowthLimit = 8 * kCap; // freed memory stays resident in the sanitizer's quarantine
#else
    // With the cap at 8 MiB this allows 32 MiB of growth, or 64 MiB under the address sanitizer.
    // The figure covers the whole process, which also runs the fake server, so it cannot be held
    // to the cap itself.
    constexpr qint64 kGrowthLimit = 4 * kCap;
#endif
    struct Case {
        const char* name;
        FakeFault fault;
    };
    // The first reply announces its size, while the other two give no total in advance. For those
    // the cap can take effect only by counting the bytes as they come in.
    const Case cases[] = {
        {"announced far beyond the cap", FakeFault::endlessBodyWithLength},
        {"no length, until the connection closes", FakeFault::endlessBodyUntilClose},
        {"chunked", FakeFault::endlessChunkedBody},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeReply reply = FakeReply::text({}, "text/plain");
        reply.fault = c.fault;
        fake.script("/endless", reply);
        // The fake's counter runs on from case to case, so each case works with the difference
        // from its own start.
        const qint64 streamedBefore = fake.streamedBytes();
        const qint64 residentBefore = residentBytes();
        qint64 residentPeak = residentBefore;
        HttpRequest request = get("/endless");
        request.maxBodyBytes = kCap;
        PendingTask<HttpResponse> task(client.send(request));
        ASSERT_TRUE(processEventsUntil([&] {
            // Measured each time the condition is checked, because the peak is what counts: memory
            // may have been given back by the time the task is done.
            residentPeak = std::max(residentPeak, residentBytes());
            return task.isDone();
        }));
        EXPECT_EQ(httpError(task).kind(), HttpErrorKind::bodyTooLarge);
        // The client stopped reading and closed the connection: the fake stops streaming.
        EXPECT_TRUE(processEventsUntil([&] { return fake.openConnections() == 0; }));
        const qint64 streamed = fake.streamedBytes() - streamedBefore;
        // What the fake sent beyond the cap sits in the kernel's socket buffers (up to tens of MiB).
        EXPECT_LT(streamed, 16 * kCap) << streamed;
        // Where resident memory cannot be read, both figures are 0 and this check passes without
        // having measured anything.
        EXPECT_LT(residentPeak - residentBefore, kGrowthLimit) << residentPeak - residentBefore;
    }
}

TEST_F(ClientFixture, ErrorTextsNeverHoldTokensHeadersOrBodies) {
    const std::string secret = "tok-3f9a77c1";
    FakeReply unauthorized = FakeReply::json(Json{{"error", "bad token " + secret}});
    unauthorized.status = 401;
    fake.script("/a", unauthorized);
    fake.script("/b", FakeReply::failure(FakeFault::reset));
    fake.script("/c", FakeReply::failure(FakeFault::noReply));
    // Three ways to fail, each with its own source of text: a 401 whose body repeats the secret, a
    // connection that is reset, and a reply that never comes.
    const char* paths[] = {"/a", "/b", "/c"};
    for (const char* path : paths) {
        SCOPED_TRACE(path);
        HttpRequest request = get(path);
        // The secret goes into the headers, the query and the body, so a message that quoted any
        // of these would be caught by the search below.
        request.headers.set("Authorization", QString::fromStdString("Bearer " + secret));
        request.headers.set("X-Api-Key", QString::fromStdString(secret));
        request.addQuery("access_token", QString::fromStdString(secret));
        request.body = QByteArray::fromStdString("{\"password\":\"" + secret + "\"}");
        request.headers.set("Content-Type", "application/json");
        request.method = HttpMethod::post;
        PendingTask<HttpResponse> task(client.send(request));
        // This one ends only when its limit passes, so the clock is moved once the receive stage
        // has been reached. The other two fail without any time passing.
        if (std::string(path) == "/c") {
            ASSERT_TRUE(armed(kReceive));
            clock.advance(kReceive);
        }
        ASSERT_TRUE(task.wait());
        const std::string text = httpError(task).what();
        // An empty text would pass every search that follows, so it is ruled out first.
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(text.find(secret), std::string::npos) << text;
        EXPECT_EQ(text.find("127.0.0.1"), std::string::npos) << text;
        EXPECT_EQ(text.find("Bearer"), std::string::npos) << text;
    }
}

TEST(HttpRequestUrl, OnlyAbsoluteHttpAddressesAreSent) {
    struct Case {
        const char* url;
        bool valid;
    };
    const Case cases[] = {
        {"https://fund.eastmoney.com/pingzhongdata/161725.js", true},
        {"http://127.0.0.1:8080/api/funds/161725/valuation?source=2", true},
        {"", false},
        {"/api/funds/refresh-state", false},
        {"ftp://fund.eastmoney.com/x", false},
        {"file:///etc/passwd", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        HttpRequest request = HttpRequest::get(QString::fromUtf8(c.url));
        // A parameter must not make an address out of nothing: the empty case could otherwise come
        // out as ?_=1 and no longer be empty.
        request.addQuery("_", "1");
        // fullUrl() reports an address that may not be sent by returning an empty URL, so the test
        // for emptiness is the test for validity.
        EXPECT_EQ(!request.fullUrl().isEmpty(), c.valid);
    }
    HttpRequest withQuery = HttpRequest::get("http://127.0.0.1/x?source=2&compact=1");
    withQuery.addQuery("k", "a b");
    // The query already in the address stays as it was and in front; the added parameter follows
    // after an &, with its space escaped as %20.
    EXPECT_EQ(withQuery.fullUrl().toString(QUrl::FullyEncoded),
              "http://127.0.0.1/x?source=2&compact=1&k=a%20b");
}
