/*
 * Carries requests to the hosted backend's REST, function and realtime endpoints under the current
 * session. A REST call goes from rpc or select through the time limit to _restWithRenewal, which
 * picks the token, and then to _rest, which sends it; function calls go through _invoke and are
 * not sent again after a refusal. Both paths get their token from _requestBearer, so an ageing
 * session is renewed before sending. The auth object is shared by requests and the realtime
 * connection, which is why construction and teardown follow a fixed order. Coroutines that use
 * members after a wait take a life watch first.
 */
#include "core/supabase/supabase_client.h"

#include "core/async/race.h"
#include "core/json/json_text.h"
#include "core/storage/key_value_store.h"
#include "core/supabase/session_secret_store.h"
#include "core/supabase/supabase_errors.h"
#include "core/text/plain_text.h"

#include <QUrl>

namespace varnelo {

struct SupabaseClient::RestCall {
    HttpMethod method = HttpMethod::get;
    QString path;
    std::vector<std::pair<QString, QString>> query;
    std::optional<Json> body;
    // The user the call is made for; empty: whoever is signed in when it is sent.
    std::string userId;
};

namespace {

// Null until initializeShared builds the client, and null again after resetShared. It is filled
// before the stored session is loaded, so shared() can return a client that is still restoring.
std::unique_ptr<SupabaseClient> g_shared;

QString _trimmedUrl(const QString& url) {
    return withoutTrailingSlash(url);
}

QString _socketUrl(const QString& baseUrl) {
    QUrl url(baseUrl + QStringLiteral("/realtime/v1/websocket"));
    url.setScheme(url.scheme() == QLatin1String("https") ? QStringLiteral("wss") : QStringLiteral("ws"));
    return url.toString();
}

// A field holding a number, an object or null counts as absent, so an odd error body cannot raise
// a type error while an exception is being built.
std::optional<std::string> _clientOptionalText(const Json& map, std::string_view key) {
    const Json& value = jsonField(map, key);
    if (value.is_string()) {
        return value.get<std::string>();
    }
    return std::nullopt;
}

// A body that is not JSON is treated as an empty object: the exception then carries the status
// with an empty code and message, and no details or hint.
PostgrestException _postgrestError(const HttpResponse& response) {
    const Json body = response.decodedJson().value_or(Json::object());
    return PostgrestException(response.statusCode, _clientOptionalText(body, "code").value_or(""),
                              _clientOptionalText(body, "message").value_or(""),
                              _clientOptionalText(body, "details"), _clientOptionalText(body, "hint"));
}

// Runs `run` within `timeout` (when given); on expiry its request is cancelled and the call
// fails with TimeoutException.
template <typename T>
QCoro::Task<T> _limited(Clock& clock, std::optional<Duration> timeout,
                        std::function<QCoro::Task<T>(std::optional<CancelToken>)> run) {
    if (!timeout) {
        QCoro::Task<T> unlimited = run(std::nullopt);
        co_return co_await std::move(unlimited);
    }
    // One token is shared by the request and the expiry handler, so cancelling through the
    // handler's copy reaches the request in flight.
    const CancelToken token;
    std::function<QCoro::Task<T>()> start = [run, token]() { return run(token); };
    const Duration limit = *timeout;
    std::function<T()> onExpiry = [token, limit]() -> T {
        // Cancelling comes before the throw, because nothing after the throw would run and the
        // request would go on past its limit.
        CancelToken(token).cancel("操作超时");
        throw TimeoutException("操作超时", limit);
    };
    QCoro::Task<T> limited = withTimeLimit<T>(std::move(start), clock, limit, std::move(onExpiry));
    co_return co_await std::move(limited);
}

} // namespace

// The initialisers read config_ rather than the parameter, which has been moved from. This relies
// on config_ being declared before baseUrl_ and http_.
SupabaseClient::SupabaseClient(SupabaseClientConfig config, Clock& clock,
                               std::unique_ptr<SessionSecretStore> store)
    : config_(std::move(config))
    , baseUrl_(_trimmedUrl(config_.url))
    , clock_(clock)
    , http_(clock, config_.http) {
    const QString key = config_.anonKey.trimmed();
    auth_ = std::make_unique<SupabaseAuth>(http_, clock_, baseUrl_, key, std::move(store),
                                           storageKeyFor(baseUrl_), config_.auth);
    // The callback reads the bearer whenever the realtime client asks for it, so auth_ has to
    // exist before realtime_ and outlive it.
    realtime_ = std::make_unique<RealtimeClient>(
        clock_, _socketUrl(baseUrl_), key, [this] { return auth_->bearerToken().toStdString(); },
        config_.realtime);
    tokenListener_ = auth_->onAuthStateChange(
        [this](AuthChangeEvent event, const std::optional<SupabaseSession>& session) {
            // Open channels are handed the new access token on sign-in and on renewal; other
            // events push nothing from here.
            if (session && (event == AuthChangeEvent::tokenRefreshed || event == AuthChangeEvent::signedIn)) {
                realtime_->setAuth(session->accessToken);
            }
        });
}

SupabaseClient::~SupabaseClient() {
    // Ending the life flag first makes waiting calls throw at their next check instead of touching
    // freed members. The listener goes next because it uses realtime_, and realtime_ goes before
    // auth_ because its token callback reads auth_.
    life_.end();
    tokenListener_.reset();
    realtime_.reset();
    auth_.reset();
}

std::string SupabaseClient::storageKeyFor(const QString& url) {
    const QString host = QUrl(_trimmedUrl(url)).host();
    return "sb-" + host.section(QLatin1Char('.'), 0, 0).toStdString() + "-auth-token";
}

SupabaseClient* SupabaseClient::shared() {
    return g_shared.get();
}

QCoro::Task<SupabaseClient*> SupabaseClient::initializeShared(SupabaseClientConfig config, Clock& clock,
                                                              std::unique_ptr<SessionSecretStore> store) {
    // A later call gets the existing client and its own config and store are ignored, even if they
    // differ.
    if (g_shared) {
        co_return g_shared.get();
    }
    if (!config.isComplete()) {
        co_return nullptr;
    }
    if (!store) {
        store = makeDefaultSessionSecretStore(KeyValueStore::shared(), clock);
    }
    // Stored before the first wait, so a second call arriving during the restore finds this client
    // instead of building another.
    g_shared = std::make_unique<SupabaseClient>(std::move(config), clock, std::move(store));
    SupabaseClient* client = g_shared.get();
    co_await client->auth().restoreSession();
    client->auth().startAutoRefresh();
    co_return client;
}

void SupabaseClient::resetShared() {
    g_shared.reset();
}

QCoro::Task<QString> SupabaseClient::_requestBearer() {
    // Taken before the wait, since the client may be destroyed while the session is being renewed.
    const auto life = life_.watch();
    try {
        co_await auth_->getSession();
    } catch (...) {
        // A renewal that failed leaves the current token; the server's answer decides.
    }
    // Stands outside the try block, whose catch-all would swallow the exception and let the next
    // line use a dead client.
    life.throwIfGone();
    co_return auth_->bearerToken();
}

// The call is taken by reference, so the caller must keep it alive until the task ends;
// _restWithRenewal holds it in its own frame.
QCoro::Task<Json> SupabaseClient::_rest(const RestCall& call, QString bearer,
                                        std::optional<CancelToken> token) {
    HttpRequest request;
    request.method = call.method;
    request.url = baseUrl_ + call.path;
    request.query = call.query;
    request.headers.set(QStringLiteral("apikey"), auth_->apiKey());
    if (!bearer.isEmpty()) {
        request.headers.set(QStringLiteral("Authorization"), QStringLiteral("Bearer ") + bearer);
    }
    // PostgREST takes the schema from Accept-Profile on reads and from Content-Profile on requests
    // that write or call a function.
    if (call.method == HttpMethod::get) {
        request.headers.set(QStringLiteral("Accept-Profile"), QStringLiteral("public"));
    } else {
        request.headers.set(QStringLiteral("Content-Profile"), QStringLiteral("public"));
    }
    if (call.body) {
        request.headers.set(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
        request.body = QByteArray::fromStdString(dumpJson(*call.body));
    }
    // Lets error replies come back as responses, so their JSON body can be turned into a
    // PostgrestException below.
    request.acceptAnyStatus = true;
    request.cancelToken = token;
    const HttpResponse response = co_await http_.send(std::move(request));
    if (response.statusCode < 200 || response.statusCode > 299) {
        throw _postgrestError(response);
    }
    // An empty success body, as from a void function, becomes a null Json instead of failing to
    // parse.
    if (response.text.empty()) {
        co_return Json();
    }
    auto json = response.decodedJson();
    if (!json) {
        throw PostgrestException(response.statusCode, "", "reply is not JSON");
    }
    co_return std::move(*json);
}

// Empty means nobody is signed in; the callers' comparisons depend on that.
std::string SupabaseClient::_sessionUserId() const {
    const auto& session = auth_->currentSession();
    return session ? session->user.id : std::string();
}

QCoro::Task<Json> SupabaseClient::_restWithRenewal(RestCall call, std::optional<CancelToken> token) {
    const auto life = life_.watch();
    QCoro::Task<QString> readBearer = _requestBearer();
    const QString bearer = co_await std::move(readBearer);
    // The call belongs to the user whose token it carries: a session of another user signed in
    // meanwhile never sends it, first time or again.
    const std::string sender = _sessionUserId();
    // A call bound to user "a" while "b" or nobody is signed in stops here, before anything is
    // sent. An empty userId skips the check.
    if (!call.userId.empty() && sender != call.userId) {
        throw AuthSessionMissingException();
    }
    std::exception_ptr refused;
    try {
        QCoro::Task<Json> first = _rest(call, bearer, token);
        co_return co_await std::move(first);
    } catch (const PostgrestException& e) {
        // Errors other than a token refusal go straight to the caller; sending again would not
        // cure them.
        if (!e.isJwtError()) {
            throw;
        }
        life.throwIfGone();
        if (!auth_->currentSession()) {
            throw;
        }
        // The refusal is kept and handled after the handler ends, because C++ does not allow
        // co_await inside a catch block.
        refused = std::current_exception();
    }
    // With no sender there was no user session to renew, and after a change of user a second send
    // would carry the wrong identity. Both cases report the first refusal.
    if (sender.empty() || _sessionUserId() != sender) {
        std::rethrow_exception(refused);
    }
    // The token was refused as expired: renew it (unless another call already has) and send once more.
    if (auth_->bearerToken() == bearer) {
        // Reached when the refused token is still the current one. If T1 was refused but another
        // call has already brought in T2, the renewal is skipped and T2 is used directly.
        std::exception_ptr renewal;
        try {
            co_await auth_->refreshSession();
        } catch (...) {
            renewal = std::current_exception();
        }
        life.throwIfGone();
        // A failed renewal is reported as the original refusal, not as the refresh error. The user
        // is compared again because the session may have changed during the wait.
        if (renewal || _sessionUserId() != sender) {
            std::rethrow_exception(refused);
        }
    }
    // Runs outside the try block, so a second refusal reaches the caller and a call is sent at
    // most twice.
    QCoro::Task<Json> again = _rest(call, auth_->bearerToken(), token);
    co_return co_await std::move(again);
}

// Null params are sent as an empty JSON object, and the name is encoded as a single path segment.
QCoro::Task<Json> SupabaseClient::rpc(std::string name, Json params, std::optional<Duration> timeout,
                                      std::string userId) {
    RestCall call{HttpMethod::post,
                  QStringLiteral("/rest/v1/rpc/") + encodePathSegment(QString::fromStdString(name)),
                  {},
                  params.is_null() ? Json::object() : std::move(params),
                  std::move(userId)};
    // The time limit wraps the whole sequence: reading the token, a possible renewal and both
    // sends share one allowance. The call is copied into the task, so the task does not depend on
    // this lambda's captures.
    std::function<QCoro::Task<Json>(std::optional<CancelToken>)> run =
        [this, call](std::optional<CancelToken> token) { return _restWithRenewal(call, token); };
    QCoro::Task<Json> limited = _limited<Json>(clock_, timeout, std::move(run));
    co_return co_await std::move(limited);
}

QCoro::Task<Json> SupabaseClient::select(TableQuery query, std::optional<Duration> timeout,
                                         std::string userId) {
    RestCall call{HttpMethod::get,
                  QStringLiteral("/rest/v1/") + encodePathSegment(QString::fromStdString(query.table)),
                  {},
                  std::nullopt,
                  std::move(userId)};
    // Table "t" with equals {"room", "7"}, orderBy "created", ascending false, nullsLast true and
    // limit 20 gives select=*, room=eq.7, order=created.desc.nullslast and limit=20. nullsLast has
    // no effect without orderBy.
    call.query.emplace_back(QStringLiteral("select"), QString::fromStdString(query.columns));
    for (const auto& [column, value] : query.equals) {
        call.query.emplace_back(QString::fromStdString(column),
                                QStringLiteral("eq.") + QString::fromStdString(value));
    }
    if (query.orderBy) {
        QString order = QString::fromStdString(*query.orderBy) +
                        (query.ascending ? QStringLiteral(".asc") : QStringLiteral(".desc"));
        if (query.nullsLast) {
            order += QStringLiteral(".nullslast");
        }
        call.query.emplace_back(QStringLiteral("order"), order);
    }
    if (query.limit) {
        call.query.emplace_back(QStringLiteral("limit"), QString::number(*query.limit));
    }
    std::function<QCoro::Task<Json>(std::optional<CancelToken>)> run =
        [this, call](std::optional<CancelToken> token) { return _restWithRenewal(call, token); };
    QCoro::Task<Json> limited = _limited<Json>(clock_, timeout, std::move(run));
    co_return co_await std::move(limited);
}

QCoro::Task<FunctionResponse> SupabaseClient::_invoke(std::string name, Json body,
                                                      std::optional<CancelToken> token) {
    QCoro::Task<QString> readBearer = _requestBearer();
    const QString bearer = co_await std::move(readBearer);
    HttpRequest request;
    request.method = HttpMethod::post;
    request.url =
        baseUrl_ + QStringLiteral("/functions/v1/") + encodePathSegment(QString::fromStdString(name));
    request.headers.set(QStringLiteral("apikey"), auth_->apiKey());
    if (!bearer.isEmpty()) {
        request.headers.set(QStringLiteral("Authorization"), QStringLiteral("Bearer ") + bearer);
    }
    request.headers.set(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
    request.body = QByteArray::fromStdString(dumpJson(body));
    request.acceptAnyStatus = true;
    request.cancelToken = token;
    std::optional<HttpResponse> response;
    try {
        response = co_await http_.send(std::move(request));
    } catch (const HttpException& e) {
        // These two kinds keep their own exception type; other HttpExceptions are reported as a
        // function that could not be reached.
        if (e.kind() == HttpErrorKind::invalidRequest || e.kind() == HttpErrorKind::insecureCredentials) {
            throw;
        }
        throw FunctionsFetchException();
    }
    // Checked before the status, so a relay failure is reported as such whatever status came with
    // it. Case and surrounding spaces in the header value do not matter.
    if (response->headers.value(QStringLiteral("x-relay-error"))
            .trimmed()
            .compare(QLatin1String("true"), Qt::CaseInsensitive) == 0) {
        throw FunctionsRelayException(response->statusCode);
    }
    if (response->statusCode < 200 || response->statusCode > 299) {
        throw FunctionsHttpException(response->statusCode, response->text);
    }
    // A success body that is not JSON is no error here: json stays empty and text still holds the
    // reply.
    co_return FunctionResponse{response->statusCode, response->decodedJson(), response->text};
}

QCoro::Task<FunctionResponse> SupabaseClient::invokeFunction(std::string name, Json body,
                                                             std::optional<Duration> timeout) {
    // name and body are captured by value, so the work owns its data independently of the caller's
    // arguments.
    std::function<QCoro::Task<FunctionResponse>(std::optional<CancelToken>)> run =
        [this, name, body](std::optional<CancelToken> token) { return _invoke(name, body, token); };
    QCoro::Task<FunctionResponse> limited = _limited<FunctionResponse>(clock_, timeout, std::move(run));
    co_return co_await std::move(limited);
}

std::shared_ptr<RealtimeChannel> SupabaseClient::channel(const std::string& name) {
    return realtime_->channel(name);
}

QCoro::Task<> SupabaseClient::removeChannel(std::shared_ptr<RealtimeChannel> channel) {
    QCoro::Task<> remove = realtime_->removeChannel(std::move(channel));
    co_await std::move(remove);
}

} // namespace varnelo
