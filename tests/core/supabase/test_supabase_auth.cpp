/*
 * Takes the auth client through sign-in by code, restore, renewal and sign-out against the fake
 * backend. Outcomes are checked in up to four places: the session the client holds, the text in
 * the key-value store, the requests the fake counted and the auth events reported. Client and fake
 * share one fake clock, so expiry and the send window depend on how far a test advances it. A new
 * client on the same store plays the next run of the program.
 */
#include "core/supabase/supabase_errors.h"
#include "core/supabase/supabase_fixture.h"
#include "support/log_capture.h"
#include "support/pending_task.h"

#include <QRegularExpression>

using namespace varnelo;
using namespace varnelo::testing;
using namespace std::chrono_literals;

namespace {

using AuthTest = SupabaseFixture;

// The listener captures this, so a log must stay where it was built. Members initialise in
// declaration order: events exists before the listener is registered, and handle is destroyed
// before events.
struct EventLog {
    std::vector<std::pair<AuthChangeEvent, std::string>> events; // event, user id ("" for none)
    ListenerHandle handle;

    explicit EventLog(SupabaseAuth& auth)
        : handle(auth.onAuthStateChange(
              [this](AuthChangeEvent event, const std::optional<SupabaseSession>& session) {
                  events.emplace_back(event, session ? session->user.id : std::string());
              })) {}
};

} // namespace

TEST_F(AuthTest, CodeSignInIsKeptAndANewClientRestoresIt) {
    auto client = newClient();
    // Registered in mixed case but signed in with lower case, so the two spellings have to reach
    // the same account. The restored session below carries the lower-case form.
    const std::string userId = fake.addUser("Ada@Example.com");
    runTask(client->auth().signInWithOtp("ada@example.com"));

    // The code request is a PKCE request that never creates an account.
    const Json otp = parseJson(fake.requests().back().body.toStdString()).value();
    EXPECT_EQ(otp["create_user"], false);
    EXPECT_EQ(otp["code_challenge_method"], "s256");
    // An S256 challenge is a SHA-256 hash in unpadded base64url: 32 bytes are 256 bits, and at 6
    // bits a character that takes 43 characters.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[A-Za-z0-9_-]{43}$"))
                    .match(QString::fromStdString(otp["code_challenge"].get<std::string>()))
                    .hasMatch());
    EXPECT_EQ(fake.requests().back().header("apikey"), SupabaseFake::kAnonKey);

    const std::string code = fake.lastCode("ada@example.com").value();
    const SupabaseSession session =
        runTask(client->auth().verifyOtp("ada@example.com", code, OtpType::email));
    EXPECT_EQ(session.user.id, userId);
    ASSERT_TRUE(storedSession().has_value());
    EXPECT_NE(storedSession()->find(session.refreshToken), std::string::npos);
    // With the first client gone, the next one can know the session from the store alone.
    client.reset();

    // Next run: the stored session is back, and its token is accepted by the server.
    auto next = newClient();
    // The log is attached before the restore, which is what emits initialSession; attached later,
    // it would miss the event.
    EventLog log(next->auth());
    runTask(next->auth().restoreSession());
    ASSERT_TRUE(next->auth().currentSession().has_value());
    EXPECT_EQ(next->auth().currentUser()->id, userId);
    EXPECT_EQ(next->auth().currentUser()->email, "ada@example.com");
    ASSERT_EQ(log.events.size(), 1u);
    EXPECT_EQ(log.events[0], std::make_pair(AuthChangeEvent::initialSession, userId));
    const Json document = runTask(next->rpc("get_user_business_facts_v2", Json::object()));
    EXPECT_EQ(document["dataVersion"], 1);
    // The clock has not moved since the token was issued, so neither the restore nor the call had
    // a reason to renew it.
    EXPECT_EQ(fake.refreshRequests(), 0);
}

TEST_F(AuthTest, UnreadableStoredSessionIsDroppedAtStart) {
    // The JSON breaks off after a key. The restore has to finish without throwing and also delete
    // the entry, so that the next start does not meet it again.
    sessionStore.setString(SupabaseClient::storageKeyFor(fake.baseUrl()), "{\"access_token\":");
    auto client = newClient();
    runTask(client->auth().restoreSession());
    EXPECT_FALSE(client->auth().currentSession().has_value());
    EXPECT_FALSE(storedSession().has_value());
}

TEST_F(AuthTest, WrongCodeFailsWithTheServersCodeAndSignsNobodyIn) {
    auto client = newClient();
    fake.addUser("bob@example.com");
    runTask(client->auth().signInWithOtp("bob@example.com"));
    const std::string code = fake.lastCode("bob@example.com").value();
    // The issued code could itself be 000000, so the wrong one switches to 111111 in that case.
    const std::string wrong = code == "000000" ? "111111" : "000000";
    const auto error = failureOf(client->auth().verifyOtp("bob@example.com", wrong, OtpType::email));
    try {
        // Rethrowing gives access to the fields of the concrete type. An error of another type is
        // not caught here and fails the test.
        std::rethrow_exception(error);
    } catch (const AuthApiException& e) {
        EXPECT_EQ(e.status(), 403);
        EXPECT_EQ(e.code(), "otp_expired");
        EXPECT_STREQ(e.what(), "验证码已过期或无效，请重新获取验证码");
        EXPECT_NE(e.detailText().find("statusCode: 403"), std::string::npos);
        // The code the user typed must not turn up in the detail text.
        EXPECT_EQ(e.detailText().find(wrong), std::string::npos);
    }
    EXPECT_FALSE(client->auth().currentSession().has_value());

    // A second code inside the send window is refused with the seconds left.
    const auto tooSoon = failureOf(client->auth().signInWithOtp("bob@example.com"));
    EXPECT_NE(errorFullText(tooSoon).find("over_email_send_rate_limit"), std::string::npos);
    // No time has passed on the fake clock since the first code, so the whole 60 s window is still
    // left.
    EXPECT_NE(errorFullText(tooSoon).find("after 60 seconds"), std::string::npos);
}

TEST_F(AuthTest, ConcurrentRefreshesShareOneRequest) {
    auto client = newClient();
    const SupabaseSession first = signIn(*client, "carl@example.com");
    EventLog log(client->auth());
    // The token has expired: a request, an explicit refresh and a session read all need a renewal.
    clock.advance(1h);
    // The three tasks are created before any is waited for, so the later ones find a renewal under
    // way and have to join it. Awaiting them one by one would hide a missing share.
    PendingTask<Json> call(client->rpc("get_user_business_facts_v2", Json::object()));
    PendingTask<SupabaseSession> a(client->auth().refreshSession());
    PendingTask<std::optional<SupabaseSession>> c(client->auth().getSession());
    ASSERT_TRUE(a.wait() && c.wait() && call.wait());
    EXPECT_EQ(fake.refreshRequests(), 1);
    EXPECT_EQ(c.get(), a.get());
    EXPECT_EQ(call.get()["dataVersion"], 1);
    // The last request is the rpc call, and it carries the renewed token: the call was held back
    // until the renewal finished instead of going out with the expired one.
    EXPECT_EQ(fake.requests().back().header("Authorization"),
              "Bearer " + QByteArray::fromStdString(a.get().accessToken));
    EXPECT_NE(a.get().refreshToken, first.refreshToken);
    EXPECT_NE(storedSession()->find(a.get().refreshToken), std::string::npos);
    // Three callers waited, but the renewal is announced once.
    ASSERT_EQ(log.events.size(), 1u);
    EXPECT_EQ(log.events[0].first, AuthChangeEvent::tokenRefreshed);

    // The rotated token is spent: the server would not renew with it again.
    clock.advance(20s);
    auto stale = newClient();
    // Overwrites the renewed session in the store with the first one. This must come before
    // restoreSession, which reads the store.
    sessionStore.setString(SupabaseClient::storageKeyFor(fake.baseUrl()), dumpJson(sessionToJson(first)));
    runTask(stale->auth().restoreSession());
    EXPECT_NE(errorFullText(failureOf(stale->auth().refreshSession())).find("refresh_token_already_used"),
              std::string::npos);
}

TEST_F(AuthTest, RefusedRefreshSignsOutAndForgetsTheSession) {
    auto client = newClient();
    const SupabaseSession session = signIn(*client, "dora@example.com");
    EventLog log(client->auth());
    // The session ends on the server while the client still holds it, so the refusal comes as a
    // surprise to the next renewal. The caller gets the error, and both copies of the session are
    // dropped.
    fake.revokeSessions(session.user.id);
    const auto error = failureOf(client->auth().refreshSession());
    EXPECT_NE(errorFullText(error).find("session_not_found"), std::string::npos);
    EXPECT_FALSE(client->auth().currentSession().has_value());
    EXPECT_FALSE(storedSession().has_value());
    ASSERT_EQ(log.events.size(), 1u);
    EXPECT_EQ(log.events[0].first, AuthChangeEvent::signedOut);
}

// A renewal that fails for any reason but a refusal of the refresh token keeps the sign-in, here and
// in the store, and a later renewal succeeds with the same token.
TEST_F(AuthTest, AFailedRenewalThatIsNoRefusalKeepsTheSession) {
    auto client = newClient();
    const SupabaseSession session = signIn(*client, "eve@example.com");
    EventLog log(client->auth());
    struct Case {
        const char* name;
        FakeReply reply;
    };
    // Three answers from the server and one lost connection. The 429 matters as a 4xx status that
    // says nothing about the refresh token, so status class alone cannot decide whether to sign
    // out.
    const Case cases[] = {
        {"gateway", FakeReply::json(Json{{"message", "upstream"}}, 503)},
        {"server error", FakeReply::json(Json{{"code", "unexpected_failure"}, {"msg", "internal"}}, 500)},
        {"rate limited",
         FakeReply::json(Json{{"code", "over_request_rate_limit"}, {"msg", "Request rate limit reached"}},
                         429)},
        {"connection reset", FakeReply::failure(FakeFault::reset)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake.script("/auth/v1/token", c.reply, -1);
        EXPECT_TRUE(isFailureOf<AuthRetryableFetchException>(failureOf(client->auth().refreshSession())));
        // Clearing the script keeps one case's reply out of the next, and lets the final renewal
        // reach the fake's normal handling.
        fake.clearScripts();
        EXPECT_EQ(client->auth().currentSession(), session);
        EXPECT_NE(storedSession().value_or("").find(session.refreshToken), std::string::npos);
    }
    // Listeners hear nothing of the four failures, since the sign-in did not change.
    EXPECT_TRUE(log.events.empty());
    clock.advance(1s); // a token issued a second later differs
    EXPECT_NE(runTask(client->auth().refreshSession()).accessToken, session.accessToken);
}

TEST_F(AuthTest, AutomaticRefreshRunsOnTheClockBeforeExpiry) {
    // Set before the sign-in, so that the token issued there gets the 150 s lifetime.
    fake.setAccessTokenLifetime(150s);
    auto client = newClient();
    signIn(*client, "finn@example.com");
    client->auth().startAutoRefresh();
    clock.advance(30s); // 120 s left: outside the 90 s margin
    // Besides giving the event loop work, this call shows that a request with 120 s left on its
    // token does not trigger a renewal either.
    runTask(client->rpc("get_user_business_facts_v2", Json::object()));
    EXPECT_EQ(fake.refreshRequests(), 0);
    clock.advance(30s); // 90 s left
    // The fake counts the request before the client has taken in the reply, so both are awaited.
    // The old token has 90 s left and is within 100 s of expiry; a renewed one has 150 s and is
    // not.
    ASSERT_TRUE(processEventsUntil([&] {
        return fake.refreshRequests() == 1 &&
               !client->auth().currentSession()->expiresWithin(clock.now(), 100s);
    }));
    EXPECT_EQ(fake.refreshRequests(), 1);
}

TEST_F(AuthTest, SessionFromServerFunctionTokens) {
    auto client = newClient();
    const std::string userId = fake.addUser("gus@example.com");
    const Json issued = fake.issueSession(userId);
    const SupabaseSession live =
        runTask(client->auth().setSession(issued["refresh_token"], issued["access_token"]));
    EXPECT_EQ(live.user.id, userId);
    // A live access token is kept as it is: the client asks the server once whose it is and leaves
    // the refresh token unspent.
    EXPECT_EQ(fake.hits("/auth/v1/user"), 1);
    EXPECT_EQ(fake.refreshRequests(), 0);

    // Tokens whose access part has expired are renewed with the refresh token.
    const Json older = fake.issueSession(userId);
    clock.advance(2h);
    const SupabaseSession renewed =
        runTask(client->auth().setSession(older["refresh_token"], older["access_token"]));
    EXPECT_EQ(renewed.user.id, userId);
    EXPECT_EQ(fake.refreshRequests(), 1);
    EXPECT_NE(renewed.accessToken, older["access_token"].get<std::string>());

    // A malformed access token is reported as an error, even though a refresh token came with it.
    const auto garbage = failureOf(client->auth().setSession("refresh", "not-a-token"));
    EXPECT_NE(errorFullText(garbage).find("Invalid JWT"), std::string::npos);
}

TEST_F(AuthTest, SignOutEndsTheServerSessionAndForgetsItHere) {
    auto client = newClient();
    const SupabaseSession session = signIn(*client, "hana@example.com");
    EventLog log(client->auth());
    runTask(client->auth().signOut());
    ASSERT_EQ(fake.hits("/auth/v1/logout"), 1);
    // The local scope ends this session only and leaves the user's other sign-ins alone.
    EXPECT_EQ(fake.requests().back().queryValue(QStringLiteral("scope")), QStringLiteral("local"));
    EXPECT_FALSE(client->auth().currentSession().has_value());
    EXPECT_FALSE(storedSession().has_value());
    ASSERT_EQ(log.events.size(), 1u);
    EXPECT_EQ(log.events[0].first, AuthChangeEvent::signedOut);

    // Offline, the sign-in still ends on this machine.
    signIn(*client, "hana@example.com");
    // The logout request now dies on the connection. signOut must still return normally, as an
    // exception would leave runTask and fail the test, and must clear the client and the store as
    // before.
    fake.script("/auth/v1/logout", FakeReply::failure(FakeFault::reset));
    LogCapture logs;
    runTask(client->auth().signOut());
    EXPECT_FALSE(client->auth().currentSession().has_value());
    EXPECT_FALSE(storedSession().has_value());
    for (const QString& line : logs.lines()) {
        EXPECT_FALSE(line.contains(QString::fromStdString(session.accessToken)));
    }
}
