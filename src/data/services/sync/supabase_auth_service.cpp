/*
 * Runs the sign-in, registration and sign-out flows on the shared Supabase client and reports the
 * login as a plain session state. Flows that need the client throw when it does not exist, while
 * the state queries treat that case as signed out. Password login and the last registration step
 * call a server function, check its reply and then hand the returned tokens to the client, which
 * from then on holds the session. Starting a registration goes to a separate web address with its
 * own HTTP client.
 */
#include "data/services/sync/supabase_auth_service.h"

#include "core/async/race.h"
#include "core/json/json_text.h"
#include "core/supabase/supabase_client.h"
#include "core/supabase/supabase_errors.h"
#include "core/text/plain_text.h"
#include "core/text/unicode_text.h"
#include "data/models/fund_models.h"

#include <QUrl>

namespace varnelo {
namespace {

std::string _trim(const std::string& text) {
    return std::string(trimText(text));
}

std::string _trimLower(const std::string& text) {
    return QString::fromStdString(_trim(text)).toLower().toStdString();
}

// The reply's "error" as a trimmed text; empty when there is none.
std::string _replyError(const Json& reply) {
    // An error that is not a text is turned into its JSON text, so {"code": 1} still ends up as a
    // message and does not pass for success.
    const Json& error = jsonField(reply, "error");
    if (error.is_null()) {
        return {};
    }
    return error.is_string() ? _trim(error.get<std::string>()) : _trim(dumpJson(error));
}

std::string _tokenText(const Json& session, std::string_view key) {
    return asString(jsonField(session, key));
}

// Invokes a server function and gives its reply map: `invalidMessage` when the body is not a map,
// the reply's own "error" text when it has one.
QCoro::Task<Json> _functionReply(SupabaseClient& client, std::string name, Json body,
                                 std::string invalidMessage) {
    QCoro::Task<FunctionResponse> invoke = client.invokeFunction(name, body);
    const FunctionResponse response = co_await std::move(invoke);
    if (!response.json || !response.json->is_object()) {
        throw AppException(invalidMessage);
    }
    // A reply may arrive normally and still carry an "error", which is why this is checked before
    // the map is handed on.
    const std::string error = _replyError(*response.json);
    if (!error.empty()) {
        throw AppException(error);
    }
    co_return Json(*response.json);
}

// Signs the client in with tokens a server function handed out; `failMessage` when no session results.
QCoro::Task<> _adoptSession(SupabaseClient& client, std::string refreshToken, std::string accessToken,
                            std::string failMessage) {
    std::exception_ptr noSession;
    try {
        QCoro::Task<SupabaseSession> adopt = client.auth().setSession(refreshToken, accessToken);
        co_await std::move(adopt);
    } catch (const AuthUnknownException&) {
        // Just this type is turned into `failMessage`. Other failures, such as a lost connection,
        // leave with their own type, so callers can still tell them apart.
        noSession = std::current_exception();
    }
    if (noSession) {
        throw AppException(failMessage);
    }
}

} // namespace

// One constant shared by all callers; the reference stays valid until the program ends.
const AppSessionState& AppSessionState::signedOut() {
    static const AppSessionState value{};
    return value;
}

AppSessionState AppSessionState::signedIn(const SupabaseUser& user) {
    // An empty address becomes "no value", so readers need not test for an empty text.
    return AppSessionState{user.id,
                           user.email.empty() ? std::nullopt : std::optional<std::string>(user.email), true};
}

bool isUnknownEmailOtpError(const std::exception_ptr& error) {
    if (!error) {
        return false;
    }
    try {
        std::rethrow_exception(error);
    } catch (const AuthApiException& e) {
        // The exact code is enough. With another code the error may still match through its text
        // below.
        if (e.code() == "otp_disabled") {
            return true;
        }
    } catch (...) {
    }
    const std::string text = QString::fromStdString(errorFullText(error)).toLower().toStdString();
    for (const char* fragment :
         {"otp_disabled", "signups not allowed for otp", "user not found", "no user", "email not found"}) {
        if (text.find(fragment) != std::string::npos) {
            return true;
        }
    }
    return false;
}

SupabaseAuthService::SupabaseAuthService(Clock& clock, QString webApiBaseUrl)
    : clock_(clock)
    , webApiBaseUrl_(std::move(webApiBaseUrl))
    , http_(clock) {}

// May be null. `_requireClient` turns that into an exception; callers that can do without a client
// test the pointer themselves.
SupabaseClient* SupabaseAuthService::_client() {
    return SupabaseClient::shared();
}

SupabaseClient& SupabaseAuthService::_requireClient() {
    SupabaseClient* client = _client();
    if (!client) {
        throw AppException("Supabase 未初始化");
    }
    return *client;
}

std::optional<SupabaseUser> SupabaseAuthService::currentUser() const {
    const SupabaseClient* client = _client();
    return client ? client->auth().currentUser() : std::nullopt;
}

AppSessionState SupabaseAuthService::getCurrentSession() const {
    const auto user = currentUser();
    return user ? AppSessionState::signedIn(*user) : AppSessionState::signedOut();
}

ListenerHandle SupabaseAuthService::authStateChanges(std::function<void(const AppSessionState&)> onValue,
                                                     std::function<void(std::exception_ptr)> onError) const {
    // The current state is delivered at once, before the caller holds the handle, so `onValue`
    // must be ready to run during this call. Without a client it is the sole delivery, and the
    // handle is empty.
    onValue(getCurrentSession());
    SupabaseClient* client = _client();
    if (!client) {
        return {};
    }
    // The listener keeps this bare pointer, so the client has to live as long as the subscription.
    SupabaseAuth* auth = &client->auth();
    return auth->onAuthStateChange(
        [auth, onValue, onError](AuthChangeEvent event, const std::optional<SupabaseSession>& session) {
            // Tested first, so a session or user still at hand cannot turn a sign-out into a
            // signed-in state.
            if (event == AuthChangeEvent::signedOut) {
                onValue(AppSessionState::signedOut());
                return;
            }
            if (session) {
                onValue(AppSessionState::signedIn(session->user));
                return;
            }
            // An event without a session is no proof of a sign-out; the user the client still
            // knows is asked before anything else is concluded.
            if (const auto user = auth->currentUser()) {
                onValue(AppSessionState::signedIn(*user));
                return;
            }
            if (event == AuthChangeEvent::initialSession) {
                // A start without a stored session is a plain signed-out start, not a failure.
                onValue(AppSessionState::signedOut());
                return;
            }
            if (onError) {
                onError(std::make_exception_ptr(AppException("会话变更事件未包含可确认的用户")));
            }
        });
}

QCoro::Task<> SupabaseAuthService::sendOtp(std::string email) {
    SupabaseClient& client = _requireClient();
    const std::string address = _trim(email);
    // C++ does not allow `co_await` inside a catch block, and the registration query below has to
    // be awaited. The error is therefore stored and handled after the block.
    std::exception_ptr failure;
    try {
        QCoro::Task<> send = client.auth().signInWithOtp(address, false);
        co_await std::move(send);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        co_return;
    }
    // Any other failure keeps its type and ends the call here. The server is asked about
    // registration just for an address it does not know.
    if (!isUnknownEmailOtpError(failure)) {
        std::rethrow_exception(failure);
    }
    QCoro::Task<Json> ask = client.rpc("get_registration_enabled", Json::object(), kCallTimeout);
    const Json enabled = co_await std::move(ask);
    // Anything but a real boolean is refused, so a damaged reply counts neither as open nor as
    // closed registration.
    if (!enabled.is_boolean()) {
        throw AppException("注册状态读取失败");
    }
    // An unknown address always ends in an exception: this one tells the caller to start a
    // registration, the one below that none is possible.
    if (enabled.get<bool>()) {
        throw RegistrationRequiredException();
    }
    throw AppException("REGISTRATION_DISABLED");
}

QCoro::Task<> SupabaseAuthService::verifyOtp(std::string email, std::string code, OtpType type) {
    SupabaseClient& client = _requireClient();
    QCoro::Task<SupabaseSession> verify = client.auth().verifyOtp(_trim(email), _trim(code), type);
    co_await std::move(verify);
}

QCoro::Task<UsernameLoginResult> SupabaseAuthService::signInWithUsername(std::string identifier,
                                                                         std::string password) {
    SupabaseClient& client = _requireClient();
    // The identifier is trimmed and lowered, so " Anna " is sent as "anna". The password goes out
    // untouched, since blanks and case are part of it.
    const Json body{{"identifier", _trimLower(identifier)}, {"password", password}};
    QCoro::Task<Json> invoke = _functionReply(client, "username-login", body, "用户名密码登录响应无效");
    const Json reply = co_await std::move(invoke);
    const Json& session = jsonField(reply, "session");
    // A server error text has already been thrown by `_functionReply`; a reply with neither error
    // nor session is shown as wrong credentials.
    if (!session.is_object()) {
        throw AppException("用户名或密码错误");
    }
    const std::string accessToken = _tokenText(session, "access_token");
    const std::string refreshToken = _tokenText(session, "refresh_token");
    // Both tokens are needed to set the session, so a half-filled reply stops before the client is
    // touched.
    if (accessToken.empty() || refreshToken.empty()) {
        throw AppException("用户名密码登录响应缺少会话信息");
    }
    QCoro::Task<> adopt = _adoptSession(client, refreshToken, accessToken, "登录会话建立失败");
    co_await std::move(adopt);
    // Read after the session is in place. An absent flag or one that is not a boolean means no
    // password change is required.
    const Json& change = jsonField(reply, "passwordChangeRequired");
    co_return UsernameLoginResult{change.is_boolean() && change.get<bool>()};
}

QCoro::Task<RegistrationStartResult>
SupabaseAuthService::startRegistration(std::string email, std::string password, std::string username) {
    SupabaseClient& client = _requireClient();
    const QString base = withoutTrailingSlash(webApiBaseUrl_);
    // Checked before the path is added, because the joined address would no longer be empty.
    if (base.isEmpty()) {
        throw AppException("注册服务未配置");
    }
    const QUrl url(base + QStringLiteral("/api/auth/register"));
    // The body holds the password: never over an unencrypted connection to another machine.
    if (url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0 &&
        !isLoopbackHost(url.host())) {
        throw HttpException(HttpErrorKind::insecureCredentials);
    }
    const std::string address = _trimLower(email);
    HttpRequest request;
    request.method = HttpMethod::post;
    request.url = url.toString();
    request.headers.set(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
    request.body = QByteArray::fromStdString(
        dumpJson(Json{{"email", address}, {"username", _trimLower(username)}, {"password", password}}));
    // Lets refused registrations come back as a response, so that the error text in their body can
    // be read below.
    request.acceptAnyStatus = true;
    const HttpResponse response = co_await http_.send(std::move(request));
    const int status = response.statusCode;
    // 200 to 499 go on: a 409 is handled below with the server's own message, while a 503 ends
    // here with its status.
    if (status < 200 || status > 499) {
        throw HttpException(HttpErrorKind::badStatus, status);
    }
    // A body that is no JSON map is replaced by an empty one. A 4xx answer then gets the general
    // message, and a 2xx answer fails the check for the user id.
    Json reply = response.decodedJson().value_or(Json::object());
    if (!reply.is_object()) {
        reply = Json::object();
    }
    if (status > 299) {
        const std::string error = _replyError(reply);
        throw AppException(error.empty() ? std::string("注册失败，请稍后重试") : error);
    }
    const Json& user = jsonField(reply, "user");
    const Json& needs = jsonField(reply, "needsEmailVerification");
    // A success status alone is not enough: the reply must name the new user and say with a real
    // boolean whether the email still needs verification.
    if (!user.is_object() || asString(jsonField(user, "id")).empty() || !needs.is_boolean()) {
        throw AppException("注册服务返回异常，请稍后重试");
    }
    // With false this method requests the code itself, for the same trimmed and lowered address it
    // registered. With true it sends nothing and passes the flag on.
    if (!needs.get<bool>()) {
        QCoro::Task<> send = client.auth().signInWithOtp(address, false);
        co_await std::move(send);
    }
    co_return RegistrationStartResult{needs.get<bool>()};
}

QCoro::Task<> SupabaseAuthService::finalizeRegistration(std::string password, std::string username) {
    SupabaseClient& client = _requireClient();
    const Json body{{"username", _trimLower(username)}, {"password", password}};
    QCoro::Task<Json> invoke =
        _functionReply(client, "username-set-credentials", body, "用户名密码设置失败，请稍后重试");
    const Json reply = co_await std::move(invoke);
    const Json& session = jsonField(reply, "session");
    const std::string accessToken = session.is_object() ? _tokenText(session, "access_token") : std::string();
    const std::string refreshToken =
        session.is_object() ? _tokenText(session, "refresh_token") : std::string();
    // Unlike in `signInWithUsername`, missing tokens are no failure here: the credentials were
    // accepted, and the client's session is left as it is.
    if (accessToken.empty() || refreshToken.empty()) {
        co_return;
    }
    QCoro::Task<> adopt = _adoptSession(client, refreshToken, accessToken, "注册会话建立失败，请重新登录");
    co_await std::move(adopt);
}

QCoro::Task<> SupabaseAuthService::signOut() {
    // Without a client there is no session to end, and the call completes normally.
    if (SupabaseClient* client = _client()) {
        QCoro::Task<> signOut = client->auth().signOut();
        co_await std::move(signOut);
    }
}

std::string SupabaseAuthService::currentAccessToken() const {
    const SupabaseClient* client = _client();
    // An empty text stands for "no token", whether the client or just its session is absent.
    if (!client || !client->auth().currentSession()) {
        return {};
    }
    return client->auth().currentSession()->accessToken;
}

QCoro::Task<bool> SupabaseAuthService::renewAccessToken(Duration limit) {
    SupabaseClient* client = _client();
    if (!client) {
        co_return false;
    }
    SupabaseAuth* auth = &client->auth();
    // Passed as a function, so that `withTimeLimit` starts the request itself.
    std::function<QCoro::Task<std::optional<SupabaseSession>>()> start = [auth]() {
        return auth->getSession();
    };
    try {
        QCoro::Task<std::optional<SupabaseSession>> limited =
            withTimeLimit<std::optional<SupabaseSession>>(std::move(start), clock_, limit);
        const auto session = co_await std::move(limited);
        // True means that a session with a non-blank token is there. The token itself is not
        // returned; `currentAccessToken` reads it from the client.
        co_return session && !_trim(session->accessToken).empty();
    } catch (...) {
        co_return false;
    }
}

} // namespace varnelo
