/*
 * Tests sign-in, registration, token renewal and the activity report against a fake backend that
 * records requests and can be scripted to give a chosen reply. A test arranges accounts or replies
 * in the fake, runs a service coroutine to its end, and then checks the result or error, the
 * session the service reports and the body that was sent. The service is built without a client
 * and works on the process-wide one, so a test calls sharedClient() before it uses the service;
 * the first test shows what happens when there is no such client.
 */
#include "core/http/http_error.h"
#include "core/supabase/supabase_errors.h"
#include "core/supabase/supabase_fixture.h"
#include "data/services/sync/supabase_auth_service.h"
#include "data/services/sync/user_activity_service.h"
#include "support/log_capture.h"

using namespace varnelo;
using namespace varnelo::testing;
using namespace std::chrono_literals;

namespace {

struct AuthServiceTest : SupabaseFixture {
    // Optional because the constructor needs the fake's base URL, which is read after the base
    // fixture's SetUp has run.
    std::optional<SupabaseAuthService> service;

    void SetUp() override {
        SupabaseFixture::SetUp();
        service.emplace(clock, fake.baseUrl());
    }

    // The body of the last request to `path`.
    Json lastBody(const QString& path) const {
        // Walks backwards so that the first match is the newest request; one test may call the
        // same path several times.
        for (auto it = fake.requests().rbegin(); it != fake.requests().rend(); ++it) {
            if (it->path == path) {
                // A body that does not parse counts as a null Json, like a path that was not
                // requested, so it is the comparison in the test that fails and not this helper.
                return parseJson(it->body.toStdString()).value_or(Json());
            }
        }
        return Json();
    }
};

std::string messageOf(const std::exception_ptr& error) {
    return describeError(error);
}

} // namespace

TEST(AuthServiceWithoutBackend, EverythingDegradesToSignedOut) {
    FakeClock clock{utcInstant(2026, 2, 27, 7)};
    SupabaseClientConfig incomplete;
    incomplete.url = "https://example.supabase.co";
    // The config carries a URL and nothing else. Initialising with it is not an error; it leaves
    // no shared client behind, and that is the state the rest of this test runs in.
    EXPECT_EQ(runTask(SupabaseClient::initializeShared(incomplete, clock)), nullptr);
    ASSERT_EQ(SupabaseClient::shared(), nullptr);

    SupabaseAuthService service(clock, "https://example.com");
    EXPECT_EQ(service.getCurrentSession(), AppSessionState::signedOut());
    std::vector<AppSessionState> values;
    ListenerHandle stream =
        service.authStateChanges([&](const AppSessionState& value) { values.push_back(value); });
    // The listener is called during authStateChanges itself, so one signed-out value is there
    // before anything else runs.
    EXPECT_EQ(values, std::vector<AppSessionState>{AppSessionState::signedOut()});
    EXPECT_EQ(service.currentAccessToken(), "");
    EXPECT_FALSE(runTask(service.renewAccessToken(10s)));

    // Held as functions that return tasks, not as tasks, so that an operation starts when the loop
    // below calls it and its failure is reported under its own name.
    const std::vector<std::pair<const char*, std::function<QCoro::Task<>()>>> operations = {
        {"sendOtp", [&]() -> QCoro::Task<> { co_await service.sendOtp("a@b.c"); }},
        {"verifyOtp",
         [&]() -> QCoro::Task<> { co_await service.verifyOtp("a@b.c", "123456", OtpType::email); }},
        {"signInWithUsername",
         [&]() -> QCoro::Task<> { co_await service.signInWithUsername("name", "password"); }},
        {"startRegistration",
         [&]() -> QCoro::Task<> { co_await service.startRegistration("a@b.c", "password", "name"); }},
        {"finalizeRegistration",
         [&]() -> QCoro::Task<> { co_await service.finalizeRegistration("password", "name"); }},
    };
    for (const auto& [name, operation] : operations) {
        SCOPED_TRACE(name);
        // These five cannot do their work without a backend and fail with one common text, while
        // the reads above and the sign-out and activity report below answer quietly.
        EXPECT_EQ(messageOf(failureOf(operation())), "Supabase 未初始化");
    }
    // runTask passes a failure on as an exception, so this line also checks that signing out
    // without a backend does not fail.
    runTask(service.signOut());
    EXPECT_FALSE(runTask(UserActivityService().record("1.0.0")));
}

TEST_F(AuthServiceTest, CodeSignInStreamsTheSessionAndSignOutEndsIt) {
    SupabaseClient& client = sharedClient();
    const std::string id = fake.addUser("uma@example.com");
    std::vector<AppSessionState> values;
    // Subscribed before the sign-in: the list starts with the signed-out state and then takes one
    // entry per change, three by the end of the test.
    ListenerHandle stream =
        service->authStateChanges([&](const AppSessionState& value) { values.push_back(value); });

    runTask(service->sendOtp("  uma@example.com "));
    EXPECT_EQ(lastBody("/auth/v1/otp")["email"], "uma@example.com");
    // Padded on both sides: the service trims what the user typed.
    const std::string code = fake.lastCode("uma@example.com").value();
    runTask(
        service->verifyOtp(" uma@example.com", std::string(" ").append(code).append(" "), OtpType::email));
    EXPECT_EQ(service->getCurrentSession(), (AppSessionState{id, "uma@example.com", true}));
    // The token handed out must be the shared client's current one, not a copy kept from some
    // earlier moment.
    EXPECT_EQ(service->currentAccessToken(), client.auth().currentSession()->accessToken);

    runTask(service->signOut());
    // Compared as a whole list, so a repeated or missing notification fails the test as much as a
    // wrong one.
    EXPECT_EQ(values, (std::vector<AppSessionState>{AppSessionState::signedOut(),
                                                    AppSessionState{id, "uma@example.com", true},
                                                    AppSessionState::signedOut()}));
    EXPECT_EQ(service->currentAccessToken(), "");
}

TEST_F(AuthServiceTest, CodeForAnUnknownAddressAsksWhetherRegistrationIsOpen) {
    sharedClient();
    struct Case {
        const char* name;
        std::optional<bool> enabled; // none: the reply is not a bool
        const char* message;
    };
    // The address is unknown in each case; what differs is the answer to the follow-up question
    // whether registration is open. An unreadable answer gets its own text and is taken neither as
    // open nor as closed.
    const Case cases[] = {
        {"open", true, "REGISTRATION_REQUIRED"},
        {"closed", false, "REGISTRATION_DISABLED"},
        {"garbled", std::nullopt, "注册状态读取失败"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.enabled) {
            fake.setRegistrationEnabled(*c.enabled);
        } else {
            fake.script("/rest/v1/rpc/get_registration_enabled", FakeReply::json(Json("yes")));
        }
        const auto error = failureOf(service->sendOtp("new@example.com"));
        EXPECT_EQ(messageOf(error), c.message);
        // An optional compared with true gives false for "closed" and for the empty value alike,
        // so the special exception type is expected for "open" alone.
        EXPECT_EQ(isFailureOf<RegistrationRequiredException>(error), c.enabled == true);
        // Asking for a code must not create the account as a side effect, whatever the
        // registration switch says.
        EXPECT_FALSE(fake.userId("new@example.com").has_value());
    }
}

TEST_F(AuthServiceTest, UsernameSignInTrimsAndLowerCasesTheNameButNotThePassword) {
    sharedClient();
    const std::string id = fake.addUser("vic@example.com");
    // The last argument marks the password as due for a change, which must come back as
    // passwordChangeRequired.
    fake.setCredentials("vic@example.com", "victor01", "  pass word  ", true);
    const UsernameLoginResult result = runTask(service->signInWithUsername("  Victor01 ", "  pass word  "));
    EXPECT_TRUE(result.passwordChangeRequired);
    // Blanks inside and around a password belong to it. Trimming it like the name would lock out a
    // user whose password starts or ends with one.
    EXPECT_EQ(lastBody("/functions/v1/username-login"),
              Json::parse(R"({"identifier":"victor01","password":"  pass word  "})"));
    EXPECT_EQ(service->getCurrentSession().userId, id);
}

TEST_F(AuthServiceTest, FailedSignInNeverShowsThePassword) {
    sharedClient();
    fake.setCredentials("wes@example.com", "wesley01", "right-password");
    // Created before the first attempt, so that the lines of both failed sign-ins are searched at
    // the end.
    LogCapture logs;
    const std::string password = "wrong-Password-123";
    const auto error = failureOf(service->signInWithUsername("wesley01", password));
    ASSERT_TRUE(isFailureOf<FunctionsHttpException>(error));
    EXPECT_NE(errorFullText(error).find("status: 401"), std::string::npos);
    EXPECT_NE(errorFullText(error).find("Invalid credentials"), std::string::npos);
    // The full text repeats the server's reply and so has more chances to carry the password
    // along; both forms are searched.
    for (const std::string& text : {messageOf(error), errorFullText(error)}) {
        EXPECT_EQ(text.find(password), std::string::npos) << text;
    }
    // The same for a failed code sign-in (the code is the secret there) and for what was logged.
    fake.addUser("wes@example.com");
    runTask(service->sendOtp("wes@example.com"));
    const auto codeError = failureOf(service->verifyOtp("wes@example.com", "999999x", OtpType::email));
    EXPECT_EQ(errorFullText(codeError).find("999999x"), std::string::npos);
    for (const QString& line : logs.lines()) {
        EXPECT_FALSE(line.contains(QString::fromStdString(password))) << line.toStdString();
        EXPECT_FALSE(line.contains(QStringLiteral("999999x"))) << line.toStdString();
    }
    EXPECT_EQ(service->getCurrentSession(), AppSessionState::signedOut());
}

TEST_F(AuthServiceTest, UsernameSignInReplies) {
    sharedClient();
    const std::string id = fake.addUser("xia@example.com");
    const Json session = fake.issueSession(id);
    struct Case {
        const char* name;
        Json reply;
        const char* message; // nullptr: signs in
    };
    // A reply is judged in steps: it must be a map, a non-blank error text is shown trimmed, a
    // missing session means wrong credentials, and a session needs its refresh token too. An error
    // of blanks counts as none, so the last case signs in.
    const Case cases[] = {
        {"not a map", Json::array(), "用户名密码登录响应无效"},
        {"server error", Json{{"error", " 账号已停用 "}}, "账号已停用"},
        {"no session", Json{{"passwordChangeRequired", false}}, "用户名或密码错误"},
        {"no refresh token", Json{{"session", {{"access_token", session["access_token"]}}}},
         "用户名密码登录响应缺少会话信息"},
        {"blank error", Json{{"error", "   "}, {"session", session}}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake.script("/functions/v1/username-login", FakeReply::json(c.reply));
        // capture turns value or exception into one result object, so the same lines serve the
        // refused replies and the accepted one.
        auto outcome = capture(service->signInWithUsername("xia", "password1"));
        const auto result = runTask(std::move(outcome));
        if (c.message) {
            EXPECT_EQ(messageOf(result.error), c.message);
        } else {
            EXPECT_FALSE(result.error) << messageOf(result.error);
            EXPECT_EQ(service->getCurrentSession().userId, id);
        }
    }
}

TEST_F(AuthServiceTest, RegistrationReplies) {
    sharedClient();
    struct Case {
        const char* name;
        FakeReply reply;
        const char* message;
    };
    // The server's own text is used, trimmed, when the reply has one under "error"; a text under
    // "message" is not. A success reply is checked strictly: "false" as text is no bool, and a
    // blank user id is no id.
    const Case cases[] = {
        {"conflict with a text", FakeReply::json(Json{{"error", " 该邮箱已注册 "}}, 409), "该邮箱已注册"},
        {"conflict without", FakeReply::json(Json{{"message", "x"}}, 409), "注册失败，请稍后重试"},
        {"server failure", FakeReply::json(Json::object(), 500), "服务器暂时不可用（HTTP 500）"},
        {"flag as text", FakeReply::json(Json{{"user", {{"id", "u1"}}}, {"needsEmailVerification", "false"}}),
         "注册服务返回异常，请稍后重试"},
        {"no user id", FakeReply::json(Json{{"user", {{"id", " "}}}, {"needsEmailVerification", false}}),
         "注册服务返回异常，请稍后重试"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake.script("/api/auth/register", c.reply);
        const auto error = failureOf(service->startRegistration("yan@example.com", "password1", "yanyan01"));
        EXPECT_EQ(messageOf(error), c.message);
    }
    // The reply is scripted inside the coroutine, right before the call. The lambda object is a
    // temporary that lives until the end of this statement, so the coroutine has to finish inside
    // failureOf.
    EXPECT_TRUE(isFailureOf<HttpException>(failureOf([&]() -> QCoro::Task<> {
        fake.script("/api/auth/register", FakeReply::json(Json::object(), 500));
        co_await service->startRegistration("yan@example.com", "password1", "yanyan01");
    }())));

    // Without an address of its own: no registration service->
    SupabaseAuthService unconfigured(clock, " / ");
    // An address made of blanks and a slash counts as no address at all.
    EXPECT_EQ(messageOf(failureOf(unconfigured.startRegistration("a@b.c", "password1", "name01"))),
              "注册服务未配置");
    // A password never goes to another machine unencrypted.
    SupabaseAuthService plain(clock, "http://register.example.com");
    EXPECT_TRUE(
        isFailureOf<HttpException>(failureOf(plain.startRegistration("a@b.c", "password1", "name01"))));
}

TEST_F(AuthServiceTest, RegistrationThenCodeThenCredentials) {
    sharedClient();
    // Confirmed at once: the login code is sent right away.
    const RegistrationStartResult started =
        runTask(service->startRegistration(" Zoe@Example.com ", "password1", " ZoeZoe01 "));
    EXPECT_FALSE(started.needsEmailVerification);
    EXPECT_EQ(lastBody("/api/auth/register"),
              Json::parse(R"({"email":"zoe@example.com","username":"zoezoe01","password":"password1"})"));
    // No sendOtp stands before this line: the code was caused by startRegistration itself.
    runTask(service->verifyOtp("zoe@example.com", fake.lastCode("zoe@example.com").value(), OtpType::email));

    runTask(service->finalizeRegistration("new-password", " ZoeZoe02 "));
    EXPECT_EQ(lastBody("/functions/v1/username-set-credentials"),
              Json::parse(R"({"username":"zoezoe02","password":"new-password"})"));
    EXPECT_EQ(service->getCurrentSession().userId, fake.userId("zoe@example.com"));
    // Signing out first makes the next line a real proof that the new name and password were
    // stored, since the old session can no longer help.
    runTask(service->signOut());
    EXPECT_FALSE(runTask(service->signInWithUsername("zoezoe02", "new-password")).passwordChangeRequired);

    // An account that must confirm its address gets a signup code instead.
    fake.setRegistrationNeedsEmailVerification(true);
    // The flag tells the caller which OtpType to verify with: email after an account confirmed at
    // once, signup after this one.
    EXPECT_TRUE(runTask(service->startRegistration("amy@example.com", "password1", "amyamy01"))
                    .needsEmailVerification);
    runTask(service->verifyOtp("amy@example.com", fake.lastCode("amy@example.com").value(), OtpType::signup));
    EXPECT_EQ(service->getCurrentSession().userId, fake.userId("amy@example.com"));
}

TEST_F(AuthServiceTest, RenewedAccessTokenForTheWebApi) {
    SupabaseClient& client = sharedClient();
    // Without a session there is nothing to renew: the answer is false, not an exception.
    EXPECT_FALSE(runTask(service->renewAccessToken(10s)));
    signIn(client, "bea@example.com");
    // Time moves on without the timers firing (the app was asleep).
    clock.setNow(clock.now() + 2h);
    EXPECT_TRUE(runTask(service->renewAccessToken(10s)));
    // One renewal costs one refresh request.
    EXPECT_EQ(fake.refreshRequests(), 1);
    fake.revokeSessions(*fake.userId("bea@example.com"));
    clock.setNow(clock.now() + 2h);
    // A refused renewal ends the session as well, so the stale token is not handed out afterwards.
    EXPECT_FALSE(runTask(service->renewAccessToken(10s)));
    EXPECT_EQ(service->currentAccessToken(), "");
}

TEST_F(AuthServiceTest, ActivityReport) {
    SupabaseClient& client = sharedClient();
    UserActivityService activity;
    // Without a session the report answers false, and the count of two below shows that it did not
    // reach the backend.
    EXPECT_FALSE(runTask(activity.record("1.2.0")));
    const std::string id = signIn(client, "cai@example.com").user.id;
    // The version is trimmed but otherwise kept, including the "+7" build suffix. A blank version
    // does not stop the report; it is sent as null.
    EXPECT_TRUE(runTask(activity.record(" 1.2.0+7 ")));
    EXPECT_TRUE(runTask(activity.record("   ")));
    ASSERT_EQ(fake.activityReports().size(), 2u);
    EXPECT_EQ(fake.activityReports()[0],
              (Json{{"user_id", id}, {"p_platform", "windows_app"}, {"p_app_version", "1.2.0+7"}}));
    EXPECT_TRUE(fake.activityReports()[1]["p_app_version"].is_null());
    fake.script("/rest/v1/rpc/record_my_activity", FakeReply::failure(FakeFault::reset), -1);
    // A broken connection ends in false too, so the caller needs no error handling around a
    // report.
    EXPECT_FALSE(runTask(activity.record("1.2.0")));
}
