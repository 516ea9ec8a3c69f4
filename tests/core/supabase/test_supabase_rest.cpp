/*
 * Runs the Supabase client against a fake server and a clock moved by hand, checking both what is
 * sent and what the caller gets back. A test signs in, starts a table read, procedure or server
 * function call, then looks at the request the fake recorded or the exception the task ended with.
 * Scripted replies play refusals, resets and silence, so token renewal, time limits and teardown
 * happen at a chosen moment. A script has to be in place before the call it is meant for.
 */
#include "core/async/race.h"
#include "core/supabase/supabase_errors.h"
#include "core/supabase/supabase_fixture.h"
#include "support/pending_task.h"

using namespace varnelo;
using namespace varnelo::testing;
using namespace std::chrono_literals;

namespace {

using RestTest = SupabaseFixture;

// Selects the id of the user's newest event by sorting ids downwards and keeping one row.
// PostgreSQL puts nulls first in a descending sort, so nullsLast keeps a null id from taking that
// single place.
TableQuery latestEventOf(const std::string& userId) {
    TableQuery query;
    query.table = "user_notification_preference_events";
    query.columns = "id";
    query.equals = {{"user_id", userId}};
    query.orderBy = "id";
    query.ascending = false;
    query.nullsLast = true;
    query.limit = 1;
    return query;
}

} // namespace

// The fake numbers events across users in insertion order: the caller's rows get ids 1 and 3, the
// other user's 2 and 4. The expected answer is therefore 3; a 4 would mean that the user filter
// was lost.
TEST_F(RestTest, TableReadSendsTheQueryAndSeesOnlyTheCallersRows) {
    auto client = newClient();
    const std::string me = signIn(*client, "ivy@example.com").user.id;
    const std::string other = fake.addUser("jon@example.com");
    fake.insertEvent(me, Json{{"kind", "notification_settings"}});
    fake.insertEvent(other, Json{{"kind", "notification_settings"}});
    fake.insertEvent(me, Json{{"kind", "fund_preferences"}});
    fake.insertEvent(other, Json{{"kind", "fund_preferences"}});

    const Json mine = runTask(client->select(latestEventOf(me), 6s));
    EXPECT_EQ(mine, Json::parse(R"([{"id":3}])"));
    // Examined before the second select below, whose request would then be the last one recorded.
    const FakeHttpRequest& sent = fake.requests().back();
    EXPECT_EQ(sent.rawQuery,
              "select=id&user_id=eq." + QByteArray::fromStdString(me) + "&order=id.desc.nullslast&limit=1");
    EXPECT_EQ(sent.header("Accept-Profile"), "public");
    EXPECT_EQ(sent.header("Authorization"),
              "Bearer " + QByteArray::fromStdString(client->auth().currentSession()->accessToken));

    // Asking for another user's rows finds none.
    EXPECT_EQ(runTask(client->select(latestEventOf(other))), Json::array());
}

TEST_F(RestTest, ProcedureErrorsCarryTheServersCodeMessageDetailsAndHint) {
    auto client = newClient();
    signIn(*client, "kim@example.com");
    const auto error = failureOf(client->rpc("no_such_function", Json::object()));
    try {
        // Rethrowing gives access to the typed fields. An exception of another type is not caught
        // here and so fails the test.
        std::rethrow_exception(error);
    } catch (const PostgrestException& e) {
        EXPECT_EQ(e.status(), 404);
        EXPECT_EQ(e.code(), "PGRST202");
        EXPECT_NE(e.serverMessage().find("Could not find the function public.no_such_function"),
                  std::string::npos);
        EXPECT_TRUE(e.details().has_value());
        EXPECT_FALSE(e.hint().has_value());
        // The text of what() holds the server's code but not its message, which callers read from
        // serverMessage().
        EXPECT_STREQ(e.what(), "云端数据请求失败（PGRST202）");
    }

    // A void procedure answers 204: a null result.
    EXPECT_TRUE(runTask(client->rpc("record_my_activity",
                                    Json{{"p_platform", "windows_app"}, {"p_app_version", "1.0"}}))
                    .is_null());
    const Json sent = parseJson(fake.requests().back().body.toStdString()).value();
    EXPECT_EQ(sent, Json::parse(R"({"p_platform":"windows_app","p_app_version":"1.0"})"));
    EXPECT_EQ(fake.requests().back().header("Content-Profile"), "public");
}

TEST_F(RestTest, ExpiredTokenRefusedByTheServerIsRenewedAndSentOnce) {
    auto client = newClient();
    const SupabaseSession first = signIn(*client, "lea@example.com");
    clock.advance(1s); // a token issued a second later differs
    // A single refusal is scripted, so the second send gets the fake's normal reply. That gives
    // two hits on the procedure, one renewal between them, and a document for a caller who never
    // sees the refusal.
    fake.script(
        "/rest/v1/rpc/get_user_business_facts_v2",
        FakeReply::json(
            Json{{"code", "PGRST303"}, {"message", "JWT expired"}, {"details", nullptr}, {"hint", nullptr}},
            401));
    const Json document = runTask(client->rpc("get_user_business_facts_v2", Json::object()));
    EXPECT_EQ(document["dataVersion"], 1);
    EXPECT_EQ(fake.refreshRequests(), 1);
    EXPECT_EQ(fake.hits("/rest/v1/rpc/get_user_business_facts_v2"), 2);
    EXPECT_EQ(fake.requests().back().header("Authorization"),
              "Bearer " + QByteArray::fromStdString(client->auth().currentSession()->accessToken));
    // The header check above would also pass with the old token still in the session; this shows
    // that the session's token really changed.
    EXPECT_NE(client->auth().currentSession()->accessToken, first.accessToken);

    // Another refusal of any other kind is not retried.
    fake.script("/rest/v1/rpc/get_user_business_facts_v2",
                FakeReply::json(Json{{"code", "P0001"}, {"message", "DEVICE_CONFLICT"}}, 400));
    EXPECT_TRUE(isFailureOf<PostgrestException>(
        failureOf(client->rpc("get_user_business_facts_v2", Json::object()))));
    // The count runs on from the first half, so 1 means that this refusal started no renewal.
    EXPECT_EQ(fake.refreshRequests(), 1);
}

TEST_F(RestTest, CallPastItsTimeLimitFailsAndAbandonsTheRequest) {
    auto client = newClient();
    signIn(*client, "max@example.com");
    fake.script("/rest/v1/rpc/get_user_business_facts_v2", FakeReply::failure(FakeFault::noReply));
    PendingTask<Json> call(client->rpc("get_user_business_facts_v2", Json::object(), 6s));
    // The request must have reached the server before the clock moves, otherwise the test would
    // not cover a call that is already waiting for its reply.
    ASSERT_TRUE(
        processEventsUntil([&] { return fake.hits("/rest/v1/rpc/get_user_business_facts_v2") == 1; }));
    // At 5s the call is still inside its 6s limit and stays open. One more second reaches the
    // limit exactly, and that is already enough to fail it.
    clock.advance(5s);
    EXPECT_FALSE(call.isDone());
    clock.advance(1s);
    ASSERT_TRUE(call.wait());
    EXPECT_TRUE(isFailureOf<TimeoutException>(call.error()));
    // The abandoned request's connection is closed rather than left waiting.
    EXPECT_TRUE(processEventsUntil([&] { return fake.openConnections() == 0; }));
}

TEST_F(RestTest, ServerFunctionRepliesAndFailures) {
    auto client = newClient();
    const std::string userId = signIn(*client, "noa@example.com").user.id;
    const FunctionResponse ok = runTask(client->invokeFunction(
        "username-set-credentials", Json{{"username", "noa2026"}, {"password", "secret-pass"}}));
    EXPECT_EQ(ok.status, 200);
    ASSERT_TRUE(ok.json.has_value());
    EXPECT_EQ((*ok.json)["success"], true);
    EXPECT_EQ(fake.requests().back().header("Content-Type"), "application/json");

    // Both this reply and the next are HTTP errors; the one with the relay header is expected as a
    // relay exception, the plain 429 as an HTTP exception.
    FakeReply relay = FakeReply::json(Json{{"message", "relay"}}, 502);
    relay.headers.emplace_back("x-relay-error", "true");
    FakeReply limited = FakeReply::json(Json{{"error", "登录尝试过于频繁"}}, 429);
    struct Case {
        const char* name;
        FakeReply reply;
        std::function<bool(const std::exception_ptr&)> check;
    };
    const Case cases[] = {
        {"relay", relay, [](const auto& e) { return isFailureOf<FunctionsRelayException>(e); }},
        {"status", limited,
         [](const auto& e) {
             // The full error text must keep both the status and the server's own words, so that a
             // log shows why the call was refused.
             return isFailureOf<FunctionsHttpException>(e) &&
                    errorFullText(e).find("status: 429") != std::string::npos &&
                    errorFullText(e).find("登录尝试过于频繁") != std::string::npos;
         }},
        {"reset", FakeReply::failure(FakeFault::reset),
         [](const auto& e) { return isFailureOf<FunctionsFetchException>(e); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every try: the network layer repeats a request once when a kept-alive connection resets.
        fake.script("/functions/v1/username-login", c.reply, -1);
        const auto error = failureOf(
            client->invokeFunction("username-login", Json{{"identifier", "noa2026"}, {"password", "pw"}}));
        EXPECT_TRUE(c.check(error)) << errorFullText(error);
        // A script set with -1 does not run out, so it is removed before the next case sets its
        // own reply for the same path.
        fake.clearScripts();
    }
    EXPECT_EQ(fake.userId("noa@example.com"), userId);
}

// The app can drop its client (sign-out teardown, the end of the run) while calls are still on their way;
// such a call must end, without touching the client that is gone.
TEST_F(RestTest, CallsOnTheirWayWhenTheClientIsDestroyedEnd) {
    struct Case {
        const char* name;
        // Where the call is held when the client goes.
        const char* heldAt;
        // Optional step between scripting the held path and starting the call; it brings the
        // session into the state the case needs.
        std::function<void(SupabaseClient&)> prepare;
        std::function<QCoro::Task<Json>(SupabaseClient&)> call;
    };
    const auto facts = [](SupabaseClient& client) {
        return client.rpc("get_user_business_facts_v2", Json::object());
    };
    // Only a reference to the client lives in this coroutine, and the client is gone by the time
    // the await ends. Nothing after the await may use it; the result is built from the reply
    // alone.
    const auto setCredentials = [](SupabaseClient& client) -> QCoro::Task<Json> {
        QCoro::Task<FunctionResponse> call = client.invokeFunction(
            "username-set-credentials", Json{{"username", "uma2026"}, {"password", "secret-pass"}});
        const FunctionResponse reply = co_await std::move(call);
        co_return reply.json.value_or(Json());
    };
    const Case cases[] = {
        {"procedure", "/rest/v1/rpc/get_user_business_facts_v2", {}, facts},
        {"table read",
         "/rest/v1/user_notification_preference_events",
         {},
         [](SupabaseClient& client) {
             // The user id is read while the query is built, before the client is destroyed.
             return client.select(latestEventOf(client.auth().currentSession()->user.id));
         }},
        {"server function", "/functions/v1/username-set-credentials", {}, setCredentials},
        // The token is about to expire: the call renews it first.
        {"renewal before the call", "/auth/v1/token", [this](SupabaseClient&) { clock.advance(3600s); },
         facts},
        // The server refuses the token as expired: the call renews it and would send again.
        {"renewal after a refusal", "/auth/v1/token",
         [this](SupabaseClient&) {
             fake.script("/rest/v1/rpc/get_user_business_facts_v2",
                         FakeReply::json(Json{{"code", "PGRST303"}, {"message", "JWT expired"}}, 401));
         },
         facts},
    };
    int user = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = newClient();
        // Signing in comes before the silent reply is scripted. Two cases hold the token path, and
        // a script set earlier could catch the sign-in itself.
        signIn(*client, "uma" + std::to_string(++user) + "@example.com");
        fake.script(c.heldAt, FakeReply::failure(FakeFault::noReply));
        if (c.prepare) {
            c.prepare(*client);
        }
        // Hits are compared with a count taken just before the call, because sign-ins and earlier
        // cases may already have used the same path.
        const int before = fake.hits(c.heldAt);
        PendingTask<Json> call(c.call(*client));
        ASSERT_TRUE(processEventsUntil([&] { return fake.hits(c.heldAt) == before + 1; }));
        // The request is now known to be held at the server, so the client is destroyed exactly in
        // the middle of the call.
        client.reset();
        // The server never answers, so only the client's destruction can end the task. It must end
        // with an error, whose type is left open.
        ASSERT_TRUE(call.wait());
        EXPECT_NE(call.error(), nullptr);
        fake.clearScripts();
    }
}
