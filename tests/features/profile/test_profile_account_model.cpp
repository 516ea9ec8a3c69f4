// The sign-in forms: validation and the calls they make (over a recording port), then real round
// trips against the backend fake (username, e-mail code, registration) through the account
// service the app uses.

#include "core/async/run_task.h"
#include "core/errors/app_exception.h"
#include "core/supabase/session_secret_store.h"
#include "core/supabase/supabase_client.h"
#include "data/services/sync/supabase_auth_service.h"
#include "fakes/supabase_fake.h"
#include "features/profile/profile_account_model.h"
#include "support/controller_fakes.h"
#include "support/fake_clock.h"
#include "support/fake_key_value_store.h"
#include "support/log_capture.h"
#include "support/pending_task.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <deque>

namespace varnelo::testing {
namespace {

// Records what the forms ask for; answers from a script of failures (none: success).
class RecordingAccountPort final : public ProfileAccountPort {
public:
    // Arguments are stored in parameter order and the tests check them by index: arguments[0] of a
    // signInWithUsername call is the identifier and arguments[1] the password. type keeps its
    // default unless verifyOtp fills it in, so a check on it means something just for that call.
    struct Call {
        std::string name;
        std::vector<std::string> arguments;
        OtpType type = OtpType::email;
    };
    // Kept in the order the calls were made. An entry is added before the gate or a scripted
    // failure can act, so failed calls and calls still suspended are counted too.
    std::vector<Call> calls;
    // Read from the front, one entry for each sign-in or registration call. A null entry lets one
    // call succeed, which makes it possible to aim a failure at a later call. The remembered-field
    // methods do not touch the queue.
    std::deque<std::exception_ptr> failures;
    // Handed back by startRegistration. The registration test runs with both values, because the
    // answer decides which code type the model later passes to verifyOtp.
    bool needsEmailVerification = true;
    std::string rememberedEmail;
    std::string rememberedUsername;

    QCoro::Task<> sendOtp(std::string email) override {
        calls.push_back({"sendOtp", {email}});
        _throwNext();
        co_return;
    }
    QCoro::Task<> verifyOtp(std::string email, std::string code, OtpType type) override {
        calls.push_back({"verifyOtp", {email, code}, type});
        _throwNext();
        co_return;
    }
    // Lets a test hold a username sign-in in mid-flight. It starts out open, so tests that leave
    // it alone sign in without waiting; the other port methods do not pass through it.
    Gate gate;

    QCoro::Task<UsernameLoginResult> signInWithUsername(std::string identifier,
                                                        std::string password) override {
        calls.push_back({"signInWithUsername", {identifier, password}});
        // The call is already recorded at this point, while the failure script is read after the
        // gate. A held call therefore takes its entry from failures when it resumes, not when it
        // starts.
        co_await gate.pass();
        _throwNext();
        co_return UsernameLoginResult{};
    }
    QCoro::Task<RegistrationStartResult> startRegistration(std::string email, std::string password,
                                                           std::string username) override {
        calls.push_back({"startRegistration", {email, password, username}});
        _throwNext();
        co_return RegistrationStartResult{needsEmailVerification};
    }
    QCoro::Task<> finalizeRegistration(std::string password, std::string username) override {
        calls.push_back({"finalizeRegistration", {password, username}});
        _throwNext();
        co_return;
    }
    RememberedLoginFields loadRememberedLoginFields() override {
        return RememberedLoginFields{rememberedUsername, rememberedEmail};
    }
    void saveRememberedEmail(std::string_view email) override { rememberedEmail = email; }
    void saveRememberedUsername(std::string_view username) override { rememberedUsername = username; }

private:
    // The entry is popped before it is thrown, so a failure is used up by one call and the next
    // call moves on through the script. Rethrowing the stored pointer keeps the exception's real
    // type, which the form needs to tell RegistrationRequiredException from a general error.
    void _throwNext() {
        if (!failures.empty()) {
            std::exception_ptr next = failures.front();
            failures.pop_front();
            if (next) {
                std::rethrow_exception(next);
            }
        }
    }
};

class ProfileAccountFormsTest : public ::testing::Test {
protected:
    RecordingAccountPort port_;
    QStringList snacks_;
    // Declared last because it is built over port_ and its callback appends to snacks_. Members
    // are constructed in this order and destroyed in reverse, so both are alive for as long as the
    // model is.
    ProfileAccountModel model_{port_, [this](const QString& text) { snacks_.append(text); }};
};

// A refused row must stop before the port is called and before anything is remembered. An accepted
// row must make exactly one call, with the identifier normalised and the password unchanged.
TEST_F(ProfileAccountFormsTest, UsernameFormValidatesThenRemembersAndSignsIn) {
    struct Row {
        QString identifier;
        QString password;
        const char* error; // none: the call goes out
        std::string sentIdentifier;
        bool rememberedAsEmail;
    };
    // The password lengths sit on the edges: 8 and 128 pass, 7 and 129 fail. "  Trader88  " goes
    // out trimmed and in lower case as "trader88". The refused identifiers, "abc" for its length
    // and "trader-88" for its hyphen, come with a valid 8-character password, so the error can
    // come from the identifier alone.
    const Row rows[] = {
        {QStringLiteral("  Trader88  "), QString(8, QLatin1Char('p')), nullptr, "trader88", false},
        {QStringLiteral("Me@Example.COM"), QString(128, QLatin1Char('p')), nullptr, "me@example.com", true},
        {QStringLiteral("abc"), QString(8, QLatin1Char('p')), "请输入有效的用户名或绑定邮箱", "", false},
        {QStringLiteral("trader-88"), QString(8, QLatin1Char('p')), "请输入有效的用户名或绑定邮箱", "",
         false},
        {QStringLiteral("trader88"), QString(7, QLatin1Char('p')), "密码必须为 8 至 128 位", "", false},
        {QStringLiteral("trader88"), QString(129, QLatin1Char('p')), "密码必须为 8 至 128 位", "", false},
    };
    for (const Row& row : rows) {
        // One port serves all the rows, so it is emptied first; otherwise the call count and the
        // checks for empty remembered fields would see what an earlier row left.
        port_.calls.clear();
        port_.rememberedEmail.clear();
        port_.rememberedUsername.clear();
        model_.setIdentifier(row.identifier);
        model_.setPassword(row.password);
        runTask(model_.usernameLoginFlow());
        SCOPED_TRACE(row.identifier.toStdString());
        EXPECT_FALSE(model_.submitting());
        if (row.error) {
            EXPECT_EQ(model_.loginError(), QString::fromUtf8(row.error));
            EXPECT_TRUE(port_.calls.empty());
            EXPECT_TRUE(port_.rememberedEmail.empty() && port_.rememberedUsername.empty());
            continue;
        }
        // An ASSERT, because the lines below index calls[0] and must not run on an empty list.
        ASSERT_EQ(port_.calls.size(), 1u);
        EXPECT_EQ(port_.calls[0].arguments[0], row.sentIdentifier);
        EXPECT_EQ(port_.calls[0].arguments[1], row.password.toStdString());
        EXPECT_EQ(row.rememberedAsEmail ? port_.rememberedEmail : port_.rememberedUsername,
                  row.sentIdentifier);
        EXPECT_TRUE((row.rememberedAsEmail ? port_.rememberedUsername : port_.rememberedEmail).empty());
        EXPECT_TRUE(model_.loginError().isEmpty());
        // Signed in: the password is gone from the form.
        EXPECT_TRUE(model_.password().isEmpty());
        EXPECT_EQ(snacks_.last(), QStringLiteral("登录成功"));
    }
}

// The scripted error is a plain std::runtime_error, so the form has no user-facing text to take
// from it. Its "socket closed" must not reach the user; the fixed message appears instead.
TEST_F(ProfileAccountFormsTest, FailedSignInKeepsTheRememberedFieldAndShowsTheFallback) {
    port_.failures.push_back(std::make_exception_ptr(std::runtime_error("socket closed")));
    model_.setIdentifier(QStringLiteral("trader88"));
    model_.setPassword(QStringLiteral("password1"));
    runTask(model_.usernameLoginFlow());
    EXPECT_EQ(model_.loginError(), QStringLiteral("用户名、邮箱或密码错误，请改用邮箱验证码重试"));
    // The identifier is remembered even though the sign-in failed. The password also stays in the
    // form for another try, whereas a successful sign-in empties it.
    EXPECT_EQ(port_.rememberedUsername, "trader88");
    EXPECT_EQ(model_.password(), QStringLiteral("password1"));
}

// The call count adds up through the test: one send, a refused code that adds nothing, a second
// send, then the verification. That makes three calls, with verifyOtp at index 2.
TEST_F(ProfileAccountFormsTest, CodeLengthAndTheSentCodeLifecycle) {
    model_.selectMode(QStringLiteral("email"));
    model_.setEmail(QStringLiteral(" Me@Example.com "));
    runTask(model_.sendEmailCodeFlow());
    ASSERT_EQ(port_.calls.size(), 1u);
    EXPECT_EQ(port_.calls[0].arguments[0], "Me@Example.com"); // case kept
    EXPECT_TRUE(model_.codeSent());
    EXPECT_EQ(model_.loginInfo(), QStringLiteral("验证码已发送，请查收邮箱并输入验证码完成登录"));

    // Three characters are refused by the form itself, so the count stays at one. Four characters,
    // further down, are enough to reach the port.
    model_.setCode(QStringLiteral("123"));
    runTask(model_.verifyEmailCodeFlow());
    EXPECT_EQ(model_.loginError(), QStringLiteral("请输入邮箱中的验证码"));
    EXPECT_EQ(port_.calls.size(), 1u);
    // A failed sign-in lets the code be requested again.
    EXPECT_FALSE(model_.codeSent());

    runTask(model_.sendEmailCodeFlow());
    model_.setCode(QStringLiteral("1234"));
    runTask(model_.verifyEmailCodeFlow());
    ASSERT_EQ(port_.calls.size(), 3u);
    EXPECT_EQ(port_.calls[2].name, "verifyOtp");
    EXPECT_EQ(port_.calls[2].arguments[1], "1234");
    EXPECT_TRUE(model_.code().isEmpty());

    // Editing the address withdraws a sent code and the messages.
    runTask(model_.sendEmailCodeFlow());
    model_.setCode(QStringLiteral("5555"));
    ASSERT_TRUE(model_.codeSent());
    model_.setEmail(QStringLiteral("other@example.com"));
    EXPECT_FALSE(model_.codeSent());
    EXPECT_TRUE(model_.code().isEmpty());
    EXPECT_TRUE(model_.loginInfo().isEmpty());
}

TEST_F(ProfileAccountFormsTest, UnregisteredAddressSwitchesToRegistrationKeepingTheTypedFields) {
    model_.selectMode(QStringLiteral("email"));
    model_.setEmail(QStringLiteral("new@example.com"));
    model_.setRegisterUsername(QStringLiteral("newbie_01"));
    // This exception type is a signal rather than a failure to report: the flow answers it by
    // moving to the registration form, with an information text and an empty error.
    port_.failures.push_back(std::make_exception_ptr(RegistrationRequiredException()));
    runTask(model_.sendEmailCodeFlow());
    EXPECT_EQ(model_.loginMode(), QStringLiteral("register"));
    EXPECT_EQ(model_.loginInfo(), QStringLiteral("该邮箱尚未注册，请填写注册信息"));
    EXPECT_TRUE(model_.loginError().isEmpty());
    EXPECT_EQ(model_.email(), QStringLiteral("new@example.com"));
    EXPECT_EQ(model_.registerUsername(), QStringLiteral("newbie_01"));

    // A tab change resets the secrets and messages, never the typed identities.
    model_.setPassword(QStringLiteral("secret123"));
    model_.selectMode(QStringLiteral("username"));
    EXPECT_TRUE(model_.password().isEmpty());
    EXPECT_TRUE(model_.loginInfo().isEmpty());
    EXPECT_EQ(model_.email(), QStringLiteral("new@example.com"));
    EXPECT_EQ(model_.registerUsername(), QStringLiteral("newbie_01"));
}

// The first half feeds bad input and expects no call at all. The second half walks a complete
// registration twice, once for each answer to whether the address needs verification.
TEST_F(ProfileAccountFormsTest, RegistrationChecksInOrderAndVerifiesWithTheRightCodeType) {
    struct Row {
        QString email, username, password, confirm;
        const char* error;
    };
    const QString good = QStringLiteral("password8");
    // Every row but the last is wrong in more than one field or check, so the message shows which
    // check comes first: address, username, password length, then confirmation. "ABCDEF" passes as
    // a six-character name although "ab-cdef" fails for its hyphen. In the last row one trailing
    // space is a mismatch, so passwords are compared untrimmed.
    const Row rows[] = {
        {QStringLiteral("bad"), QStringLiteral("-"), QStringLiteral("x"), QStringLiteral("y"),
         "请输入有效的邮箱地址"},
        {QStringLiteral("a@b.cn"), QStringLiteral("ab-cdef"), QStringLiteral("x"), QStringLiteral("y"),
         "用户名需为6-32位字母、数字或下划线"},
        {QStringLiteral("a@b.cn"), QStringLiteral("ABCDEF"), QString(7, QLatin1Char('p')), QString(),
         "密码必须为8至128位"},
        {QStringLiteral("a@b.cn"), QStringLiteral("abcdef"), QString(129, QLatin1Char('p')), QString(),
         "密码必须为8至128位"},
        {QStringLiteral("a@b.cn"), QStringLiteral("abcdef"), good, good + QLatin1Char(' '),
         "两次输入的密码不一致"},
    };
    model_.selectMode(QStringLiteral("register"));
    for (const Row& row : rows) {
        model_.setEmail(row.email);
        model_.setRegisterUsername(row.username);
        model_.setRegisterPassword(row.password);
        model_.setRegisterConfirm(row.confirm);
        runTask(model_.registrationFlow());
        EXPECT_EQ(model_.loginError(), QString::fromUtf8(row.error)) << row.error;
    }
    EXPECT_TRUE(port_.calls.empty());

    for (const bool needsVerification : {true, false}) {
        port_.calls.clear();
        port_.needsEmailVerification = needsVerification;
        // A finished registration leaves the model in username mode, so the second pass has to
        // select the form again.
        model_.selectMode(QStringLiteral("register"));
        model_.setEmail(QStringLiteral(" New@Example.com"));
        model_.setRegisterUsername(QStringLiteral("NewUser1"));
        model_.setRegisterPassword(good);
        model_.setRegisterConfirm(good);
        // The same flow serves both steps. With no code sent yet, this run calls startRegistration
        // and marks the code as sent; the run after setCode calls verifyOtp and then
        // finalizeRegistration, three calls in all.
        runTask(model_.registrationFlow());
        ASSERT_TRUE(model_.codeSent());
        EXPECT_EQ(model_.loginInfo(), QStringLiteral("验证码已发送，请查收邮箱后完成注册"));
        model_.setCode(QStringLiteral("4321"));
        runTask(model_.registrationFlow());
        ASSERT_EQ(port_.calls.size(), 3u);
        EXPECT_EQ(port_.calls[0].arguments,
                  (std::vector<std::string>{"new@example.com", "password8", "newuser1"}));
        EXPECT_EQ(port_.calls[1].type, needsVerification ? OtpType::signup : OtpType::email);
        EXPECT_EQ(port_.calls[2].name, "finalizeRegistration");
        EXPECT_EQ(model_.loginMode(), QStringLiteral("username"));
        EXPECT_EQ(snacks_.last(), QStringLiteral("注册成功"));
        EXPECT_TRUE(model_.registerPassword().isEmpty());
    }
    // Registration remembers nothing.
    EXPECT_TRUE(port_.rememberedEmail.empty());
    EXPECT_TRUE(port_.rememberedUsername.empty());
}

TEST_F(ProfileAccountFormsTest, AFlowWhoseModelWentAwayChangesNothing) {
    // Held by pointer so that the test can destroy it in the middle of a flow. The port and
    // snacks_ belong to the fixture and outlive it.
    auto model =
        std::make_unique<ProfileAccountModel>(port_, [this](const QString& text) { snacks_.append(text); });
    model->setIdentifier(QStringLiteral("trader88"));
    model->setPassword(QStringLiteral("password1"));
    // Closed before the flow starts, so the flow is suspended inside signInWithUsername while the
    // checks below run.
    port_.gate.close();
    PendingTask<void> flow(model->usernameLoginFlow());
    ASSERT_EQ(port_.gate.waiting(), 1);
    EXPECT_TRUE(model->submitting());
    // A second press while the first runs does nothing.
    runTask(model->usernameLoginFlow());
    EXPECT_EQ(port_.calls.size(), 1u);
    // The model goes before the gate opens, so the coroutine resumes with its owner already
    // destroyed. It must finish without an error and without calling back; a late success message
    // would show up in snacks_.
    model.reset();
    port_.gate.open();
    ASSERT_TRUE(flow.wait());
    EXPECT_EQ(flow.error(), nullptr);
    EXPECT_TRUE(snacks_.isEmpty());
}

// ---- Round trips against the backend fake, through the account service the app uses.

class MemoryRememberedPort final : public ProfileAccountPort {
public:
    // Keeps a reference, so the service must outlive the port. Sign-in and registration calls go
    // straight to the service, and the three remembered-field methods do nothing.
    explicit MemoryRememberedPort(SupabaseAuthService& auth)
        : auth_(auth) {}
    // A plain function, not a coroutine: it returns the service's own task and moves the strings
    // on, so no frame of the port is involved while the request runs.
    QCoro::Task<> sendOtp(std::string email) override { return auth_.sendOtp(std::move(email)); }
    QCoro::Task<> verifyOtp(std::string email, std::string code, OtpType type) override {
        return auth_.verifyOtp(std::move(email), std::move(code), type);
    }
    QCoro::Task<UsernameLoginResult> signInWithUsername(std::string identifier,
                                                        std::string password) override {
        return auth_.signInWithUsername(std::move(identifier), std::move(password));
    }
    QCoro::Task<RegistrationStartResult> startRegistration(std::string email, std::string password,
                                                           std::string username) override {
        return auth_.startRegistration(std::move(email), std::move(password), std::move(username));
    }
    QCoro::Task<> finalizeRegistration(std::string password, std::string username) override {
        return auth_.finalizeRegistration(std::move(password), std::move(username));
    }
    RememberedLoginFields loadRememberedLoginFields() override { return {}; }
    void saveRememberedEmail(std::string_view) override {}
    void saveRememberedUsername(std::string_view) override {}

private:
    SupabaseAuthService& auth_;
};

class ProfileAccountRoundTripTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The fake has to listen first, since both the client configuration and the service's base
        // URL are taken from it. Service, port and model follow in that order, each built over the
        // one before.
        ASSERT_TRUE(fake_.listen());
        client_ = runTask(SupabaseClient::initializeShared(
            fake_.clientConfig(), clock_, std::make_unique<KeyValueSecretStore>(sessionStore_)));
        ASSERT_NE(client_, nullptr);
        auth_.emplace(clock_, fake_.baseUrl());
        port_.emplace(*auth_);
        model_.emplace(*port_, [this](const QString& text) { snacks_.append(text); });
    }
    // The shared client outlives a single test unless it is dropped here, and the next test sets
    // up its own with another fake.
    void TearDown() override { SupabaseClient::resetShared(); }

    // Everything on disk-like stores and in the log, as one text.
    bool leaked(const std::string& secret) const {
        for (const QString& line : logs_.lines()) {
            if (line.contains(QString::fromStdString(secret))) {
                return true;
            }
        }
        // The stored values are searched by substring, so a secret buried inside a larger saved
        // text, such as a serialised session, is found as well.
        for (const std::string& key : sessionStore_.keys()) {
            if (sessionStore_.getString(key).value_or("").find(secret) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    FakeClock clock_{utcInstant(2026, 2, 27, 7)};
    SupabaseFake fake_{clock_};
    FakeKeyValueStore sessionStore_;
    SupabaseClient* client_ = nullptr;
    LogCapture logs_;
    // The optionals are filled in SetUp, once the fake can give its address. Their order matters:
    // the model is destroyed first, then the port it uses, then the service behind that port.
    std::optional<SupabaseAuthService> auth_;
    std::optional<MemoryRememberedPort> port_;
    QStringList snacks_;
    std::optional<ProfileAccountModel> model_;
};

TEST_F(ProfileAccountRoundTripTest, UsernameSignInThenAWrongPassword) {
    fake_.addUser("trader@example.com");
    // The final true goes with the message expected after the sign-in, which asks the user to
    // change a temporary password instead of giving the plain success text.
    fake_.setCredentials("trader@example.com", "trader88", "Correct#Horse1", true);

    model_->setIdentifier(QStringLiteral("Trader88"));
    model_->setPassword(QStringLiteral("wrong-password"));
    runTask(model_->usernameLoginFlow());
    EXPECT_EQ(model_->loginError(), QStringLiteral("用户名、邮箱或密码错误，请改用邮箱验证码重试"));
    EXPECT_FALSE(auth_->currentUser().has_value());

    // Just the password is typed again; the identifier from the failed attempt is still in the
    // form.
    model_->setPassword(QStringLiteral("Correct#Horse1"));
    runTask(model_->usernameLoginFlow());
    EXPECT_TRUE(model_->loginError().isEmpty()) << model_->loginError().toStdString();
    ASSERT_TRUE(auth_->currentUser().has_value());
    EXPECT_EQ(snacks_.last(), QStringLiteral("登录成功，请在账号安全中修改临时密码"));
    EXPECT_TRUE(model_->password().isEmpty());
    EXPECT_FALSE(leaked("Correct#Horse1"));
    EXPECT_FALSE(leaked("wrong-password"));
}

TEST_F(ProfileAccountRoundTripTest, EmailCodeSignInAndAnUnknownAddress) {
    fake_.addUser("coder@example.com");
    model_->selectMode(QStringLiteral("email"));
    model_->setEmail(QStringLiteral("coder@example.com"));
    runTask(model_->sendEmailCodeFlow());
    ASSERT_TRUE(model_->codeSent()) << model_->loginError().toStdString();
    // Read before the wrong attempt and used after it without a new request, so the test also
    // relies on one wrong entry leaving the issued code valid.
    const std::string code = fake_.lastCode("coder@example.com").value_or("");
    model_->setCode(QStringLiteral("000000"));
    runTask(model_->verifyEmailCodeFlow());
    EXPECT_FALSE(model_->loginError().isEmpty());
    EXPECT_FALSE(auth_->currentUser().has_value());

    model_->setCode(QString::fromStdString(code));
    runTask(model_->verifyEmailCodeFlow());
    EXPECT_TRUE(model_->loginError().isEmpty()) << model_->loginError().toStdString();
    EXPECT_TRUE(auth_->currentUser().has_value());
    EXPECT_FALSE(leaked(code));

    // Signing out first gives the unknown address a start without a session. It must lead to the
    // registration form with the address carried over.
    runTask(auth_->signOut());
    model_->selectMode(QStringLiteral("email"));
    model_->setEmail(QStringLiteral("stranger@example.com"));
    runTask(model_->sendEmailCodeFlow());
    EXPECT_EQ(model_->loginMode(), QStringLiteral("register"));
    EXPECT_EQ(model_->email(), QStringLiteral("stranger@example.com"));

    // With registration closed, the same unknown address must stay on the e-mail form and get an
    // error. The address is not set again, because changing the mode keeps it.
    fake_.setRegistrationEnabled(false);
    model_->selectMode(QStringLiteral("email"));
    runTask(model_->sendEmailCodeFlow());
    EXPECT_EQ(model_->loginMode(), QStringLiteral("email"));
    EXPECT_EQ(model_->loginError(), QStringLiteral("当前未开放新用户注册，已有账号仍可登录"));
}

TEST_F(ProfileAccountRoundTripTest, RegistrationInTwoSteps) {
    // The fake now demands a verified address, which is why registrationCodeType is expected to be
    // signup after the first step.
    fake_.setRegistrationNeedsEmailVerification(true);
    model_->selectMode(QStringLiteral("register"));
    model_->setEmail(QStringLiteral("fresh@example.com"));
    model_->setRegisterUsername(QStringLiteral("fresh_user"));
    model_->setRegisterPassword(QStringLiteral("Fresh#Pass99"));
    model_->setRegisterConfirm(QStringLiteral("Fresh#Pass99"));
    runTask(model_->registrationFlow());
    ASSERT_TRUE(model_->codeSent()) << model_->loginError().toStdString();
    EXPECT_EQ(model_->registrationCodeType(), OtpType::signup);
    model_->setCode(QString::fromStdString(fake_.lastCode("fresh@example.com").value_or("")));
    runTask(model_->registrationFlow());
    EXPECT_TRUE(model_->loginError().isEmpty()) << model_->loginError().toStdString();
    EXPECT_EQ(snacks_.last(), QStringLiteral("注册成功"));
    EXPECT_TRUE(auth_->currentUser().has_value());
    EXPECT_FALSE(leaked("Fresh#Pass99"));

    // The new credentials work for a username sign-in.
    runTask(auth_->signOut());
    model_->setIdentifier(QStringLiteral("fresh_user"));
    model_->setPassword(QStringLiteral("Fresh#Pass99"));
    runTask(model_->usernameLoginFlow());
    EXPECT_TRUE(model_->loginError().isEmpty()) << model_->loginError().toStdString();
    EXPECT_TRUE(auth_->currentUser().has_value());
}

} // namespace
} // namespace varnelo::testing
