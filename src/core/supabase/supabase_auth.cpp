/*
 * Keeps one login session in memory, mirrors it to a secret store and renews it against the auth
 * server. Requests go through _call, which turns transport failures and HTTP statuses into typed
 * exceptions. Sign-in, renewal and sign-out then end in _adopt or _drop, which change session_
 * first, store it next and notify listeners last. Coroutines here can outlive the object, so they
 * take a life watch before suspending and check it before touching members again. Any await may
 * also let another call replace session_, which is why _refresh compares tokens afterwards.
 */
#include "core/supabase/supabase_auth.h"

#include "core/async/detach.h"
#include "core/http/http_client.h"
#include "core/json/json_text.h"
#include "core/log/log.h"
#include "core/supabase/session_secret_store.h"
#include "core/supabase/supabase_errors.h"
#include "core/text/enum_names.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

namespace varnelo {
namespace {

constexpr EnumNameTable<AuthChangeEvent, 5> kEventNames{{
    {AuthChangeEvent::initialSession, "initialSession"},
    {AuthChangeEvent::signedIn, "signedIn"},
    {AuthChangeEvent::signedOut, "signedOut"},
    {AuthChangeEvent::tokenRefreshed, "tokenRefreshed"},
    {AuthChangeEvent::userUpdated, "userUpdated"},
}};

// These names go out unchanged as the "type" member of the /verify request, so changing one
// changes what the server receives.
constexpr EnumNameTable<OtpType, 3> kOtpTypeNames{{
    {OtpType::email, "email"},
    {OtpType::signup, "signup"},
    {OtpType::magiclink, "magiclink"},
}};

// Sent with each request by _call. _apiError reads "code" from the body only when the response
// carries the same header.
const QString kApiVersion = QStringLiteral("2024-01-01");

// A member that is not a string reads as empty, so a numeric "code" such as 400 counts as absent
// and the caller's next source is tried.
std::string _authText(const Json& map, std::string_view key) {
    const Json& value = jsonField(map, key);
    return value.is_string() ? value.get<std::string>() : std::string();
}

std::string _base64Url(const QByteArray& bytes) {
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals).toStdString();
}

// The error of a refused request, read the way the official clients read it.
AuthApiException _apiError(const HttpResponse& response) {
    // A body that is not JSON becomes an empty object, which leaves the code to the response
    // header and the message empty.
    const Json body = response.decodedJson().value_or(Json::object());
    std::string code;
    if (response.headers.contains(QStringLiteral("X-Supabase-Api-Version"))) {
        code = _authText(body, "code");
    }
    if (code.empty()) {
        code = _authText(body, "error_code");
    }
    if (code.empty()) {
        code = response.headers.value(QStringLiteral("x-sb-error-code")).toStdString();
    }
    std::string message;
    // The first non-empty text wins, so the order matters: with both "error_description" and
    // "error" present, the description is taken and the shorter "error" is ignored.
    for (const char* key : {"msg", "message", "error_description", "error"}) {
        message = _authText(body, key);
        if (!message.empty()) {
            break;
        }
    }
    return AuthApiException(response.statusCode, code, message);
}

} // namespace

std::string_view enumValueName(AuthChangeEvent value) {
    return enumNameIn(kEventNames, value);
}

std::string enumText(AuthChangeEvent value) {
    return qualifiedEnumText("AuthChangeEvent", enumValueName(value));
}

std::string_view enumValueName(OtpType value) {
    return enumNameIn(kOtpTypeNames, value);
}

std::optional<OtpType> otpTypeFromName(std::string_view name) {
    return enumValueIn(kOtpTypeNames, name);
}

PkcePair makePkcePair() {
    // 48 bytes encode to 64 Base64 characters without padding, within the 43 to 128 that PKCE
    // allows for a verifier.
    QByteArray random(48, Qt::Uninitialized);
    // fillRange counts 32-bit words, here 48 / 4 = 12. The buffer starts uninitialized, so its
    // size must stay a multiple of 4 or the last bytes would not be random.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(random.data()), random.size() / 4);
    PkcePair pair;
    pair.verifier = _base64Url(random);
    // The hash covers the encoded verifier text, not the 48 raw bytes, because PKCE's SHA-256
    // method derives the challenge from the text. The 32-byte digest encodes to 43 characters.
    pair.challenge = _base64Url(
        QCryptographicHash::hash(QByteArray::fromStdString(pair.verifier), QCryptographicHash::Sha256));
    return pair;
}

SupabaseAuth::SupabaseAuth(HttpClient& http, Clock& clock, QString baseUrl, QString apiKey,
                           std::unique_ptr<SessionSecretStore> store, std::string storageKey,
                           SupabaseAuthOptions options)
    : http_(http)
    , clock_(clock)
    , baseUrl_(std::move(baseUrl))
    , apiKey_(std::move(apiKey))
    , store_(std::move(store))
    , storageKey_(std::move(storageKey))
    , options_(options) {}

SupabaseAuth::~SupabaseAuth() {
    // Marks the object as gone before anything else, so suspended coroutines and queued callbacks
    // that hold a watch stop instead of using its members.
    life_.end();
    tickTimer_.cancel();
}

std::optional<SupabaseUser> SupabaseAuth::currentUser() const {
    if (!session_) {
        return std::nullopt;
    }
    return session_->user;
}

// The signed-in user's access token, or else the project key if it parses as a JWT. An empty
// result makes _call leave out the Authorization header.
QString SupabaseAuth::bearerToken() const {
    if (session_) {
        return QString::fromStdString(session_->accessToken);
    }
    // New-format project keys are not tokens and never travel as one.
    return jwtClaims(apiKey_.toStdString()) ? apiKey_ : QString();
}

ListenerHandle SupabaseAuth::onAuthStateChange(Listener listener) {
    return listeners_.add(std::move(listener));
}

QCoro::Task<Json> SupabaseAuth::_call(QByteArray method, QString path, std::optional<Json> body,
                                      QString bearer) {
    HttpRequest request;
    // Any method text other than "GET" is sent as a POST.
    request.method = method == "GET" ? HttpMethod::get : HttpMethod::post;
    request.url = baseUrl_ + QStringLiteral("/auth/v1") + path;
    request.headers.set(QStringLiteral("apikey"), apiKey_);
    request.headers.set(QStringLiteral("X-Supabase-Api-Version"), kApiVersion);
    if (!bearer.isEmpty()) {
        request.headers.set(QStringLiteral("Authorization"), QStringLiteral("Bearer ") + bearer);
    }
    if (request.method == HttpMethod::post) {
        request.headers.set(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
    }
    if (body) {
        request.body = QByteArray::fromStdString(dumpJson(*body));
    }
    // Error statuses have to come back as responses, because the code below sorts them and reads
    // the error body.
    request.acceptAnyStatus = true;

    std::optional<HttpResponse> response;
    try {
        response = co_await http_.send(std::move(request));
    } catch (const HttpException& e) {
        // These two kinds concern the request itself, so they pass through unchanged instead of
        // being reported as worth a retry.
        if (e.kind() == HttpErrorKind::invalidRequest || e.kind() == HttpErrorKind::insecureCredentials) {
            throw;
        }
        // Status 0 stands for no HTTP answer at all, unlike the gateway statuses below, which keep
        // their number.
        throw AuthRetryableFetchException(0);
    }
    const int status = response->statusCode;
    if (status >= 200 && status <= 299) {
        // An empty success body gives a null Json. Callers that need a session then fail when they
        // parse it, while signOut ignores the result.
        if (response->text.empty()) {
            co_return Json();
        }
        auto json = response->decodedJson();
        if (!json) {
            throw AuthUnknownException(nullptr, status);
        }
        co_return std::move(*json);
    }
    // Only these gateway statuses become retryable here. Others such as 429 or 500 leave as
    // AuthApiException, and _refresh makes its own choice about them.
    if (status == 502 || status == 503 || status == 504) {
        throw AuthRetryableFetchException(status);
    }
    throw _apiError(*response);
}

// Queues a job on storeChain_ that writes the current session, or removes the entry when there is
// none. If session A is replaced by B before A's job starts, both jobs write B. A store failure is
// logged and not thrown, so the session goes on in memory and callers can't tell that it was not
// saved.
QCoro::Task<> SupabaseAuth::_persist() {
    std::function<QCoro::Task<>()> job = [this, life = life_.watch()]() -> QCoro::Task<> {
        // What is stored follows the session as it is when the job runs, so writes never go back
        // to an older session.
        if (!life.alive()) {
            co_return;
        }
        try {
            if (session_) {
                QCoro::Task<> write = store_->write(storageKey_, dumpJson(sessionToJson(*session_)));
                co_await std::move(write);
            } else {
                QCoro::Task<> remove = store_->remove(storageKey_);
                co_await std::move(remove);
            }
        } catch (...) {
            logFailure(LogName::app, "登录会话保存失败", std::current_exception());
        }
    };
    co_await storeChain_.run<void>(std::move(job));
}

// Sets session_ before the first suspension, so bearerToken() and a renewal in flight see the new
// session at once. Listeners hear of it only after the store attempt has ended.
QCoro::Task<> SupabaseAuth::_adopt(SupabaseSession session, AuthChangeEvent event) {
    const auto life = life_.watch();
    session_ = std::move(session);
    co_await _persist();
    life.throwIfGone();
    listeners_.notify(event, session_);
}

QCoro::Task<> SupabaseAuth::_drop() {
    const auto life = life_.watch();
    // Noted before the reset, so that signedOut is announced only if someone was signed in. The
    // store is cleared either way, which also removes a leftover entry.
    const bool had = session_.has_value();
    session_.reset();
    co_await _persist();
    life.throwIfGone();
    if (had) {
        listeners_.notify(AuthChangeEvent::signedOut, std::nullopt);
    }
}

QCoro::Task<> SupabaseAuth::restoreSession() {
    const auto life = life_.watch();
    std::optional<std::string> stored;
    try {
        QCoro::Task<std::optional<std::string>> read = store_->read(storageKey_);
        stored = co_await std::move(read);
    } catch (...) {
        // A failed read counts as nothing stored: the start goes on signed out, and the stored
        // entry is not touched.
        logFailure(LogName::app, "登录会话读取失败", std::current_exception());
    }
    life.throwIfGone();
    if (stored) {
        const auto json = parseJson(*stored);
        const auto session = json ? sessionFromJson(*json, clock_.now()) : std::nullopt;
        if (session) {
            session_ = session;
        } else {
            logWarning(LogName::app, "已丢弃无法读取的登录会话");
            // With no session in memory, this removes the unreadable entry, so the next start does
            // not meet it again.
            co_await _persist();
            life.throwIfGone();
        }
    }
    // Sent even without a session, so listeners learn that restoring has finished. It comes before
    // any renewal, so the access token passed here may already have expired.
    listeners_.notify(AuthChangeEvent::initialSession, session_);
    if (session_ && session_->expiresWithin(clock_.now(), refreshMargin())) {
        // Not awaited: an offline start keeps the stored user and retries on the next tick.
        detach(refreshSession(), "登录会话刷新失败");
    }
}

// Calling this again while the timer is active does nothing. The first check comes one refreshTick
// later, not at once.
void SupabaseAuth::startAutoRefresh() {
    if (tickTimer_.isActive()) {
        return;
    }
    tickTimer_ = clock_.schedule(options_.refreshTick, [this, alive = life_.watch()] {
        if (alive.alive()) {
            _tick();
        }
    });
}

void SupabaseAuth::_tick() {
    // Re-armed before the renewal starts, so a failed or slow renewal does not stop the later
    // ticks.
    tickTimer_ = clock_.schedule(options_.refreshTick, [this, alive = life_.watch()] {
        if (alive.alive()) {
            _tick();
        }
    });
    if (session_ && !refreshFlight_.isRunning() && session_->expiresWithin(clock_.now(), refreshMargin())) {
        detach(refreshSession(), "登录会话自动刷新失败");
    }
}

// Returns the session while its token lasts beyond the margin, and otherwise waits for a renewal.
// With a margin of 60 seconds, a token with 30 seconds left would be renewed first. Errors from
// the renewal reach the caller, while having no session gives nullopt.
QCoro::Task<std::optional<SupabaseSession>> SupabaseAuth::getSession() {
    if (!session_) {
        co_return std::nullopt;
    }
    if (!session_->expiresWithin(clock_.now(), refreshMargin())) {
        co_return std::optional<SupabaseSession>(session_);
    }
    co_return co_await refreshSession();
}

// Every renewal of the current session goes through refreshFlight_, whether from a tick, a start
// or getSession. Calling _refresh directly could send the same refresh token twice, and a refusal
// of the second request as reused would end the sign-in.
QCoro::Task<SupabaseSession> SupabaseAuth::refreshSession() {
    std::function<QCoro::Task<SupabaseSession>()> start = [this]() { return _refresh(); };
    co_return co_await refreshFlight_.run(std::move(start));
}

QCoro::Task<SupabaseSession> SupabaseAuth::_refresh() {
    if (!session_) {
        throw AuthSessionMissingException();
    }
    const auto life = life_.watch();
    // Copied because session_ may change during the request. The copy also identifies the session
    // this renewal belongs to.
    const std::string token = session_->refreshToken;
    const auto stillCurrent = [this, token] { return session_ && session_->refreshToken == token; };
    Json reply;
    // C++ does not allow co_await inside a catch handler, so the refusal is kept here and _drop
    // runs after the try block.
    std::exception_ptr refused;
    try {
        QCoro::Task<Json> call = _call("POST", QStringLiteral("/token?grant_type=refresh_token"),
                                       Json{{"refresh_token", token}}, bearerToken());
        reply = co_await std::move(call);
    } catch (const AuthApiException& e) {
        // Only a refusal of the refresh token itself (revoked, reused or unknown) ends the sign-in;
        // an overloaded or failing server (429, 500, ...) keeps it for a later try.
        if (e.status() != 400 && e.status() != 401) {
            throw AuthRetryableFetchException(e.status());
        }
        refused = std::current_exception();
    }
    life.throwIfGone();
    if (refused) {
        // A refusal ends only the session it was about. If the user signed in anew meanwhile, that
        // session stays, though the caller still gets the error.
        if (stillCurrent()) {
            co_await _drop();
        }
        std::rethrow_exception(refused);
    }
    auto fresh = sessionFromJson(reply, clock_.now());
    // A success reply without a readable session raises an error but leaves the current session in
    // place.
    if (!fresh) {
        throw AuthUnknownException(nullptr, 200);
    }
    if (!stillCurrent()) {
        // Signed out, or signed in anew, while the renewal ran: it no longer applies.
        if (session_) {
            // The caller gets the session that took over, and the renewed one is discarded without
            // being stored or announced.
            co_return SupabaseSession(*session_);
        }
        throw AuthSessionMissingException();
    }
    QCoro::Task<> adopt = _adopt(std::move(*fresh), AuthChangeEvent::tokenRefreshed);
    co_await std::move(adopt);
    co_return SupabaseSession(*session_);
}

QCoro::Task<> SupabaseAuth::signInWithOtp(std::string email, bool createUser) {
    const PkcePair pkce = makePkcePair();
    // Each request replaces the previous verifier. Only the challenge derived from it is sent.
    codeVerifier_ = pkce.verifier;
    const Json body{{"email", email},
                    {"create_user", createUser},
                    {"data", Json::object()},
                    {"code_challenge", pkce.challenge},
                    {"code_challenge_method", "s256"}};
    QCoro::Task<Json> call = _call("POST", QStringLiteral("/otp"), body, bearerToken());
    co_await std::move(call);
}

QCoro::Task<SupabaseSession> SupabaseAuth::verifyOtp(std::string email, std::string token, OtpType type) {
    const auto life = life_.watch();
    const Json body{{"type", std::string(enumValueName(type))}, {"email", email}, {"token", token}};
    QCoro::Task<Json> call = _call("POST", QStringLiteral("/verify"), body, bearerToken());
    const Json reply = co_await std::move(call);
    life.throwIfGone();
    auto session = sessionFromJson(reply, clock_.now());
    if (!session) {
        throw AuthUnknownException(nullptr, 200);
    }
    // Reached only after the server returned a session, so a mistyped code leaves the verifier in
    // place for another try.
    codeVerifier_.clear();
    QCoro::Task<> adopt = _adopt(std::move(*session), AuthChangeEvent::signedIn);
    co_await std::move(adopt);
    co_return SupabaseSession(*session_);
}

// The refresh token comes first. Both parameters are strings, so swapped arguments would still
// compile.
QCoro::Task<SupabaseSession> SupabaseAuth::setSession(std::string refreshToken, std::string accessToken) {
    if (refreshToken.empty() || accessToken.empty()) {
        throw AuthSessionMissingException();
    }
    const auto claims = jwtClaims(accessToken);
    const Json& exp = claims ? jsonField(*claims, "exp") : jsonNull();
    // A token whose claims can't be read gives null here and is rejected like one without a
    // numeric expiry, before any request is sent.
    if (!exp.is_number()) {
        throw AuthInvalidTokenException();
    }
    const auto life = life_.watch();
    const auto expiresAt = exp.get<std::int64_t>();
    const auto nowSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count();
    std::optional<SupabaseSession> session;
    // JWT expiry is in Unix seconds, and no margin applies here. With an expiry of 1000, a clock
    // at 1000 leads to a renewal, while at 999 the token is kept with 1 second left.
    if (expiresAt <= nowSeconds) {
        // Calls the server directly rather than through refreshSession(), which would renew the
        // session already held instead of the token passed in.
        QCoro::Task<Json> call = _call("POST", QStringLiteral("/token?grant_type=refresh_token"),
                                       Json{{"refresh_token", refreshToken}}, bearerToken());
        const Json reply = co_await std::move(call);
        life.throwIfGone();
        session = sessionFromJson(reply, clock_.now());
    } else {
        QCoro::Task<Json> call =
            _call("GET", QStringLiteral("/user"), std::nullopt, QString::fromStdString(accessToken));
        const Json reply = co_await std::move(call);
        life.throwIfGone();
        if (const auto user = userFromJson(reply)) {
            session = SupabaseSession{accessToken, refreshToken, "bearer", expiresAt - nowSeconds,
                                      expiresAt,   *user};
        }
    }
    // Either branch ends here when its reply can't be read. The previous session is still
    // untouched at this point.
    if (!session) {
        throw AuthUnknownException(nullptr, 200);
    }
    QCoro::Task<> adopt = _adopt(std::move(*session), AuthChangeEvent::signedIn);
    co_await std::move(adopt);
    co_return SupabaseSession(*session_);
}

QCoro::Task<> SupabaseAuth::signOut() {
    const auto life = life_.watch();
    // Without a session there is no server call, but _drop still clears the store.
    if (session_) {
        const QString access = QString::fromStdString(session_->accessToken);
        try {
            QCoro::Task<Json> call =
                _call("POST", QStringLiteral("/logout?scope=local"), std::nullopt, access);
            co_await std::move(call);
        } catch (const AuthApiException& e) {
            // 401, 403 and 404 mean the server has no such session any more.
            if (e.status() != 401 && e.status() != 403 && e.status() != 404) {
                logWarning(LogName::app, "退出登录时服务端返回错误，已清除本机会话：" + e.code());
            }
        } catch (...) {
            // Offline: the sign-in still ends on this machine.
            logFailure(LogName::app, "退出登录时无法连接登录服务，已清除本机会话", std::current_exception());
        }
        life.throwIfGone();
    }
    // Runs whatever the server answered. A renewal still in flight then finds its token no longer
    // current and can't bring the session back.
    co_await _drop();
}

} // namespace varnelo
