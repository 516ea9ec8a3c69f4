/*
 * Emulates in one process the authentication, table, RPC, server-function, registration and
 * realtime endpoints that a Supabase client talks to. The constructor registers the HTTP routes;
 * apart from registration they check the apikey header first, and those that need a user then
 * resolve the bearer token through _caller before touching the in-memory maps. Access tokens carry
 * a real signature and name a session, which is looked up again at use, so a revocation takes
 * effect at once. insertEvent joins the two halves: it stores a row for table reads and pushes it
 * to joined realtime channels. Once keepStateIn has named a file, users, sessions, refresh tokens,
 * documents and event rows outlive the process, while pending codes and sockets do not.
 */
#include "fakes/supabase_fake.h"

#include "core/json/json_text.h"
#include "shared/china_time.h"

#include <QFile>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSaveFile>
#include <QUrlQuery>
#include <QWebSocket>
#include <QWebSocketServer>

namespace varnelo::testing {
namespace {

// Being constant, it lets a token signed before a restart still verify afterwards, provided its
// session was kept in the state file.
const QByteArray kJwtSecret = "fake-jwt-secret";
constexpr const char* kEventTable = "user_notification_preference_events";

// A value of another type, such as a number or null, reads as empty, so callers test for an empty
// string instead of checking types.
std::string _text(const Json& map, std::string_view key) {
    const Json& value = jsonField(map, key);
    return value.is_string() ? value.get<std::string>() : std::string();
}

std::string _lower(std::string text) {
    return QString::fromStdString(text).trimmed().toLower().toStdString();
}

// JWT segments use the URL alphabet without "=" padding; padded text would not compare equal to
// the third segment of a token.
QByteArray _base64Url(const QByteArray& bytes) {
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

QByteArray _sign(const QByteArray& input) {
    return _base64Url(QMessageAuthenticationCode::hash(input, kJwtSecret, QCryptographicHash::Sha256));
}

// A body that does not parse becomes null JSON, leaving the handler's own field checks to answer
// it.
Json _body(const FakeHttpRequest& request) {
    return parseJson(request.body.toStdString()).value_or(Json());
}

// Matches the scheme without regard to case and cuts its 7 characters, "bearer " with the space. A
// missing header or another scheme gives an empty string, which callers treat as no token.
std::string _bearer(const FakeHttpRequest& request) {
    const QByteArray value = request.header("Authorization").trimmed();
    if (!value.toLower().startsWith("bearer ")) {
        return {};
    }
    return value.mid(7).trimmed().toStdString();
}

// A 204 reply has no body, so the content type is cleared as well.
FakeReply _noContent() {
    FakeReply reply;
    reply.status = 204;
    reply.contentType.clear();
    return reply;
}

// Follows the PostgREST error shape: the four keys are present in the body even when details and
// hint are null.
FakeReply _postgrestError(int status, const std::string& code, const std::string& message,
                          const Json& details = Json(), const Json& hint = Json()) {
    return FakeReply::json(Json{{"code", code}, {"message", message}, {"details", details}, {"hint", hint}},
                           status);
}

// One "column=eq.value" style query member of a table read.
bool _rowMatches(const Json& row, const QString& column, const QString& condition) {
    // Equality is the one operator evaluated here. A condition with another operator counts as a
    // match and so leaves the rows unfiltered.
    if (!condition.startsWith(QStringLiteral("eq."))) {
        return true;
    }
    const Json& value = jsonField(row, column.toStdString());
    // Query values are text, so other JSON types are compared by their serialized form: a row with
    // id 7 matches "eq.7". Null compares as an empty string.
    const std::string text =
        value.is_string() ? value.get<std::string>() : (value.is_null() ? "" : dumpJson(value));
    return text == condition.mid(3).toStdString();
}

} // namespace

// Keyed by id in users_. Email and username are held in _lower form, which the lookups rely on. An
// empty username or password means no credentials were set, and password login is refused.
// _loadState and addUser fill this struct by position, so a reordered field must be reordered
// there too.
struct SupabaseFake::User {
    std::string id;
    std::string email;
    bool confirmed = true;
    std::string username;
    std::string password;
    // Reported by username-login and cleared once the user sets credentials through
    // username-set-credentials.
    bool passwordChangeRequired = false;
    std::string createdAt;
};

// A revoked session stays in the map, because refresh tokens still refer to it and the token route
// looks it up with at(), which throws on a missing key.
struct SupabaseFake::Session {
    std::string userId;
    bool revoked = false;
};

// One link in a session's chain of rotated tokens. An empty successor marks the active token;
// rotatedAt has meaning once a successor is set.
struct SupabaseFake::RefreshToken {
    std::string sessionId;
    std::string successor;
    Instant rotatedAt{};
};

// Stored in codes_ under the email, so an address has at most one pending code and a new one
// replaces the old.
struct SupabaseFake::Code {
    std::string code;
    // "signup" for an unconfirmed account, "magiclink" for a confirmed one.
    std::string type;
    Instant sentAt{};
};

// The identity behind an accepted access token, taken from the session store.
struct SupabaseFake::Caller {
    std::string userId;
    std::string sessionId;
};

// One accepted realtime connection with the channels joined on it, keyed by topic. The web socket
// is a plain pointer, so whoever drops a Socket must also dispose of webSocket.
struct SupabaseFake::Socket {
    QWebSocket* webSocket = nullptr;
    struct Binding {
        // Echoed in the join reply and repeated in pushed frames, so that a client can tell which
        // of its subscriptions a change belongs to.
        std::int64_t id;
        std::string event;
        std::string schema;
        std::string table;
        std::string filter;
    };
    struct Joined {
        // Sent back as the ref of phx_close, which ties the closing to the join that opened the
        // channel.
        std::string joinRef;
        // Fixed at join time from the access token; insertEvent delivers by this user, whatever
        // the filter says.
        std::string userId;
        std::vector<Binding> bindings;
    };
    std::map<std::string, Joined> joined;
};

SupabaseFake::SupabaseFake(Clock& clock)
    : FakeHttpServer(clock)
    , socketServer_(std::make_unique<QWebSocketServer>(QStringLiteral("supabase-fake"),
                                                       QWebSocketServer::NonSecureMode)) {
    // The inner loop drains the queue, since more than one connection can be pending when the
    // signal is handled. nextPendingConnection returns null once none is left.
    QObject::connect(socketServer_.get(), &QWebSocketServer::newConnection, socketServer_.get(), [this] {
        while (QWebSocket* socket = socketServer_->nextPendingConnection()) {
            _onSocket(socket);
        }
    });
    // The web socket server is not told to listen; it receives upgraded TCP sockets from the HTTP
    // server. Realtime and HTTP therefore share one port and one base URL.
    setUpgradeHandler([this](QTcpSocket* socket) { socketServer_->handleConnection(socket); });
    _addAuthRoutes();
    _addRestRoutes();
    _addFunctionRoutes();
    _addWebApiRoutes();
}

SupabaseFake::~SupabaseFake() {
    // The signals are cut before abort() because abort can emit disconnected, and that handler
    // erases from sockets_, which would break this loop. Deletion is direct, while socketServer_,
    // the sockets' QObject parent, is still alive.
    for (auto& socket : sockets_) {
        QObject::disconnect(socket->webSocket, nullptr, nullptr, nullptr);
        socket->webSocket->abort();
        delete socket->webSocket;
    }
    sockets_.clear();
}

AppEnvSettings SupabaseFake::settings() const {
    AppEnvSettings settings;
    settings.supabaseUrl = baseUrl();
    settings.supabaseAnonKey = QString::fromLatin1(kAnonKey);
    // Registration is served by _addWebApiRoutes on this same server, so both base URLs are equal.
    settings.webApiBaseUrl = baseUrl();
    return settings;
}

SupabaseClientConfig SupabaseFake::clientConfig() const {
    SupabaseClientConfig config;
    config.url = baseUrl();
    config.anonKey = QString::fromLatin1(kAnonKey);
    return config;
}

// Taken from the injected clock, so moving that clock moves token expiry with it. Whole seconds
// match the exp and iat claims.
std::int64_t SupabaseFake::_nowSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock().now().time_since_epoch()).count();
}

// ---- kept data

bool SupabaseFake::keepStateIn(const QString& path) {
    // Turns persistence on. A missing file is created at once from the present state; an existing
    // one is loaded on top of what is in memory. The result is false when the file cannot be
    // opened or does not hold a JSON object.
    stateFile_ = path;
    QFile file(path);
    if (!file.exists()) {
        _saveState();
        return true;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        return false;
    }
    const std::optional<Json> state = parseJson(file.readAll().toStdString());
    if (!state || !state->is_object()) {
        return false;
    }
    _loadState(*state);
    return true;
}

// Catches what route handlers change without saving themselves, such as sessions revoked by
// logout, a rotated refresh token or a patched document.
void SupabaseFake::afterRoute(const FakeHttpRequest&) {
    _saveState();
}

// The counters are kept along with the data, so that ids and tokens made after a reload continue
// the old numbering and do not collide with loaded ones. Field names here must match those read in
// _loadState.
Json SupabaseFake::_stateJson() const {
    Json users = Json::object();
    for (const auto& [id, user] : users_) {
        users[id] = Json{{"email", user.email},
                         {"confirmed", user.confirmed},
                         {"username", user.username},
                         {"password", user.password},
                         {"passwordChangeRequired", user.passwordChangeRequired},
                         {"createdAt", user.createdAt}};
    }
    Json sessions = Json::object();
    for (const auto& [id, session] : sessions_) {
        sessions[id] = Json{{"userId", session.userId}, {"revoked", session.revoked}};
    }
    Json tokens = Json::object();
    for (const auto& [token, record] : refreshTokens_) {
        // Writes the raw tick count, while _loadState reads it back as microseconds; the two agree
        // as long as Instant counts in microseconds.
        tokens[token] = Json{{"sessionId", record.sessionId},
                             {"successor", record.successor},
                             {"rotatedAtMicros", record.rotatedAt.time_since_epoch().count()}};
    }
    Json documents = Json::object();
    for (const auto& [id, document] : documents_) {
        documents[id] = document;
    }
    return Json{{"users", users},
                {"sessions", sessions},
                {"refreshTokens", tokens},
                {"documents", documents},
                {"eventRows", eventRows_},
                {"sequence", sequence_},
                {"nextEventId", nextEventId_}};
}

// Entries are added to the maps and replace those with the same key; event rows are appended. A
// field of the wrong type falls back to empty, false or zero instead of failing the load.
void SupabaseFake::_loadState(const Json& state) {
    for (const auto& [id, user] : jsonField(state, "users").items()) {
        // The is_boolean test has to come first: operator[] on a const object requires the key to
        // exist, and get<bool>() throws on another type.
        users_[id] = User{id,
                          _text(user, "email"),
                          jsonField(user, "confirmed").is_boolean() && user["confirmed"].get<bool>(),
                          _text(user, "username"),
                          _text(user, "password"),
                          jsonField(user, "passwordChangeRequired").is_boolean() &&
                              user["passwordChangeRequired"].get<bool>(),
                          _text(user, "createdAt")};
    }
    for (const auto& [id, session] : jsonField(state, "sessions").items()) {
        sessions_[id] = Session{_text(session, "userId"),
                                jsonField(session, "revoked").is_boolean() && session["revoked"].get<bool>()};
    }
    for (const auto& [token, record] : jsonField(state, "refreshTokens").items()) {
        // Without an integer here the rotation time becomes the clock's epoch, which makes a
        // repeated token look long past the reuse interval.
        const Json& micros = jsonField(record, "rotatedAtMicros");
        refreshTokens_[token] = RefreshToken{
            _text(record, "sessionId"), _text(record, "successor"),
            Instant(std::chrono::microseconds(micros.is_number_integer() ? micros.get<std::int64_t>() : 0))};
    }
    for (const auto& [id, document] : jsonField(state, "documents").items()) {
        documents_[id] = document;
    }
    for (const Json& row : jsonField(state, "eventRows")) {
        eventRows_.push_back(row);
    }
    const Json& sequence = jsonField(state, "sequence");
    // A missing or non-integer counter leaves the current value in place instead of resetting it.
    sequence_ = sequence.is_number_integer() ? sequence.get<std::uint64_t>() : sequence_;
    const Json& nextEvent = jsonField(state, "nextEventId");
    nextEventId_ = nextEvent.is_number_integer() ? nextEvent.get<std::int64_t>() : nextEventId_;
}

void SupabaseFake::_saveState() const {
    // An empty path means that no state file was chosen, so the calls spread over the other
    // methods cost nothing in a purely in-memory run.
    if (stateFile_.isEmpty()) {
        return;
    }
    // A whole new file renamed over the old: a kill at any moment leaves one or the other.
    QSaveFile file(stateFile_);
    const std::string text = dumpJson(_stateJson());
    // A failed open, a short write and a failed commit all end in the warning. Without a
    // successful commit QSaveFile leaves the earlier file as it was.
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size()) ||
        !file.commit()) {
        qWarning("supabase fake: could not keep its data in %s", qPrintable(stateFile_));
    }
}

// ---- users and sessions

std::string SupabaseFake::addUser(const std::string& email, bool confirmed) {
    // Adding a known email returns its id and ignores the confirmed argument. setCredentials and
    // the register route depend on this to keep an account's confirmation state.
    if (const auto existing = userId(email)) {
        return *existing;
    }
    // This counter also feeds session ids and refresh tokens, so user ids have gaps but do not
    // repeat.
    ++sequence_;
    char id[40];
    // Puts the counter into the last group of a UUID-shaped id: sequence 7 gives
    // 00000000-0000-4000-8000-000000000007. Those 36 characters and the terminator fit the 40-byte
    // buffer.
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012llu",
                  static_cast<unsigned long long>(sequence_));
    User user{id, _lower(email), confirmed, {}, {}, false, toIsoUtc(clock().now())};
    users_[user.id] = user;
    _saveState();
    return user.id;
}

// Creates a confirmed user when the email is unknown. For an existing user it replaces name,
// password and flag but leaves the confirmation state alone. It does not check whether another
// user holds the name; the HTTP routes do that before they assign one.
void SupabaseFake::setCredentials(const std::string& email, const std::string& username,
                                  const std::string& password, bool passwordChangeRequired) {
    const std::string id = addUser(email);
    User& user = users_[id];
    user.username = _lower(username);
    user.password = password;
    user.passwordChangeRequired = passwordChangeRequired;
    _saveState();
}

std::optional<std::string> SupabaseFake::userId(const std::string& email) const {
    const std::string wanted = _lower(email);
    for (const auto& [id, user] : users_) {
        if (user.email == wanted) {
            return id;
        }
    }
    return std::nullopt;
}

// Accepts an email or a username. The check for an empty username keeps a blank identifier from
// matching accounts that have no name. Returns null when nobody matches.
SupabaseFake::User* SupabaseFake::_findUser(const std::string& emailOrName) {
    const std::string wanted = _lower(emailOrName);
    for (auto& [id, user] : users_) {
        if (user.email == wanted || (!user.username.empty() && user.username == wanted)) {
            return &user;
        }
    }
    return nullptr;
}

// The code disappears once /auth/v1/verify has accepted it, after which this returns nullopt until
// another is sent.
std::optional<std::string> SupabaseFake::lastCode(const std::string& email) const {
    const auto found = codes_.find(_lower(email));
    if (found == codes_.end()) {
        return std::nullopt;
    }
    return found->second.code;
}

std::string SupabaseFake::_sendCode(User& user, const std::string& type) {
    char code[8];
    // bounded() excludes its upper limit, so the number has at most six digits, and the padding
    // keeps leading zeros: 42 becomes "000042". Six digits and the terminator fit the 8 bytes.
    std::snprintf(code, sizeof code, "%06u", QRandomGenerator::global()->bounded(1000000u));
    // Overwriting the entry invalidates the earlier code and restarts the send window, which the
    // otp route measures from sentAt.
    codes_[user.email] = Code{code, type, clock().now()};
    // Called after the code is stored, so a listener that asks lastCode sees the same value.
    if (codeListener_) {
        codeListener_(user.email, code);
    }
    return code;
}

// Builds a signed token for an existing session; at() throws for an unknown session or user. The
// lifetime is read now, so changing it affects later tokens and not those already handed out.
std::string SupabaseFake::_accessToken(const std::string& sessionId) const {
    const Session& session = sessions_.at(sessionId);
    const User& user = users_.at(session.userId);
    const auto now = _nowSeconds();
    const auto lifetime = std::chrono::duration_cast<std::chrono::seconds>(accessTokenLifetime_).count();
    const Json header{{"alg", "HS256"}, {"typ", "JWT"}};
    const Json claims{{"aud", "authenticated"}, {"exp", now + lifetime},   {"iat", now},
                      {"sub", user.id},         {"email", user.email},     {"role", "authenticated"},
                      {"aal", "aal1"},          {"session_id", sessionId}, {"is_anonymous", false}};
    // The signature covers the two encoded segments joined by a dot, the same bytes that _caller
    // signs again when it checks a token.
    const QByteArray input = _base64Url(QByteArray::fromStdString(dumpJson(header))) + '.' +
                             _base64Url(QByteArray::fromStdString(dumpJson(claims)));
    return (input + '.' + _sign(input)).toStdString();
}

std::string SupabaseFake::_newRefreshToken(const std::string& sessionId) {
    // The counter at the end keeps two tokens apart even if the random parts were equal.
    const QByteArray random = QByteArray::number(QRandomGenerator::global()->generate64(), 36) +
                              QByteArray::number(++sequence_, 36);
    const std::string token = random.toStdString();
    // The empty successor makes this the session's active token. When rotating, the caller must
    // link the previous token to it, or _sessionReply would find two active ones.
    refreshTokens_[token] = RefreshToken{sessionId, {}, {}};
    return token;
}

// Creates no refresh token; it looks up the one in the session without a successor. That lets the
// token route use it both after a rotation and for a repeated request, which then gets the same
// active token.
Json SupabaseFake::_sessionReply(const std::string& sessionId) {
    std::string refresh;
    for (const auto& [token, record] : refreshTokens_) {
        if (record.sessionId == sessionId && record.successor.empty()) {
            refresh = token;
        }
    }
    const User& user = users_.at(sessions_.at(sessionId).userId);
    const auto lifetime = std::chrono::duration_cast<std::chrono::seconds>(accessTokenLifetime_).count();
    return Json{{"access_token", _accessToken(sessionId)},
                {"token_type", "bearer"},
                {"expires_in", lifetime},
                {"expires_at", _nowSeconds() + lifetime},
                {"refresh_token", refresh},
                {"user",
                 {{"id", user.id},
                  {"aud", "authenticated"},
                  {"role", "authenticated"},
                  {"email", user.email},
                  {"app_metadata", {{"provider", "email"}, {"providers", Json::array({"email"})}}},
                  {"user_metadata", Json::object()},
                  {"created_at", user.createdAt},
                  {"is_anonymous", false}}}};
}

// Opens an additional session and leaves the user's others valid. The user must exist, because the
// reply reads it with at(). The refresh token has to be created before the reply is built, since
// _sessionReply searches for it.
Json SupabaseFake::issueSession(const std::string& userId) {
    const std::string sessionId = "session-" + std::to_string(++sequence_);
    sessions_[sessionId] = Session{userId, false};
    _newRefreshToken(sessionId);
    _saveState();
    return _sessionReply(sessionId);
}

// Marks the sessions instead of erasing them. From then on _caller refuses their access tokens,
// even unexpired ones, and the token route refuses their refresh tokens.
void SupabaseFake::revokeSessions(const std::string& userId) {
    for (auto& [id, session] : sessions_) {
        if (session.userId == userId) {
            session.revoked = true;
        }
    }
    _saveState();
}

// Counts by path and grant type alone, so refresh requests that were refused are included.
int SupabaseFake::refreshRequests() const {
    return static_cast<int>(std::count_if(requests().begin(), requests().end(), [](const FakeHttpRequest& r) {
        return r.path == QStringLiteral("/auth/v1/token") &&
               r.queryValue(QStringLiteral("grant_type")) == "refresh_token";
    }));
}

std::optional<SupabaseFake::Caller> SupabaseFake::_caller(const std::string& token,
                                                          std::string* failure) const {
    // The order of checks decides which failure is reported: signature, then expiry, then session.
    // Claims are not decoded until the signature matches, so they come from a token signed with
    // this key. The failure text is written only on refusal.
    const QList<QByteArray> parts = QByteArray::fromStdString(token).split('.');
    if (parts.size() != 3 || _sign(parts[0] + '.' + parts[1]) != parts[2]) {
        *failure = "bad_jwt";
        return std::nullopt;
    }
    const auto decoded = QByteArray::fromBase64Encoding(parts[1], QByteArray::Base64UrlEncoding);
    const Json claims = parseJson(decoded.decoded.toStdString()).value_or(Json::object());
    const Json& exp = jsonField(claims, "exp");
    // A token ends at the very second in exp: issued at 1000 with a lifetime of 3600 it has exp
    // 4600, passes at 4599 and is expired at 4600. A missing or non-integer exp counts as expired.
    if (!exp.is_number_integer() || exp.get<std::int64_t>() <= _nowSeconds()) {
        *failure = "expired";
        return std::nullopt;
    }
    const auto session = sessions_.find(_text(claims, "session_id"));
    if (session == sessions_.end() || session->second.revoked) {
        *failure = "session_not_found";
        return std::nullopt;
    }
    // The user comes from the stored session and not from the sub claim.
    return Caller{session->second.userId, session->first};
}

std::optional<SupabaseFake::Caller> SupabaseFake::_bearerCaller(const FakeHttpRequest& request,
                                                                std::string* failure) const {
    const std::string token = _bearer(request);
    // A missing token gets its own failure name because _authCaller answers it with 401, while a
    // token that was presented but refused gets 403.
    if (token.empty()) {
        *failure = "no_authorization";
        return std::nullopt;
    }
    return _caller(token, failure);
}

bool SupabaseFake::acceptsAccessToken(const std::string& token) const {
    std::string failure;
    return !token.empty() && _caller(token, &failure).has_value();
}

std::optional<SupabaseFake::Caller> SupabaseFake::_authCaller(const FakeHttpRequest& request,
                                                              std::optional<FakeReply>* refused) const {
    // Either a caller is returned or *refused is filled, so a route may dereference the reply
    // whenever there is no caller. An expired token and a bad signature share the bad_jwt answer;
    // a revoked or unknown session is reported separately.
    std::string failure;
    auto caller = _bearerCaller(request, &failure);
    if (caller) {
        return caller;
    }
    if (failure == "no_authorization") {
        *refused = _authError(request, 401, failure, "This endpoint requires a valid Bearer token");
    } else if (failure == "session_not_found") {
        *refused = _authError(request, 403, failure, "Session from session_id claim in JWT does not exist");
    } else {
        *refused = _authError(request, 403, "bad_jwt",
                              "invalid JWT: unable to parse or verify signature, token is expired");
    }
    return std::nullopt;
}

// An empty result means the request may go on; a value is the finished refusal, which the route
// returns as it is. A missing key and a wrong key get different messages.
std::optional<FakeReply> SupabaseFake::_checkApiKey(const FakeHttpRequest& request) const {
    const QByteArray key = request.header("apikey");
    if (key.isEmpty()) {
        return FakeReply::json(Json{{"message", "No API key found in request"},
                                    {"hint", "No `apikey` request header or url param was found."}},
                               401);
    }
    if (key != kAnonKey) {
        return FakeReply::json(Json{{"message", "Invalid API key"}}, 401);
    }
    return std::nullopt;
}

FakeReply SupabaseFake::_authError(const FakeHttpRequest& request, int status, const std::string& code,
                                   const std::string& message) const {
    // The body has two shapes, chosen by the client's version header. Without it a refused code
    // reads {"code": 403, "error_code": "otp_expired", "msg": ...}; with it {"code":
    // "otp_expired", "message": ...}, and the version is echoed. The x-sb-error-code header is set
    // in both cases.
    const QByteArray version = request.header("X-Supabase-Api-Version");
    FakeReply reply =
        version.isEmpty()
            ? FakeReply::json(Json{{"code", status}, {"error_code", code}, {"msg", message}}, status)
            : FakeReply::json(Json{{"code", code}, {"message", message}}, status);
    if (!version.isEmpty()) {
        reply.headers.emplace_back("X-Supabase-Api-Version", version);
    }
    reply.headers.emplace_back("x-sb-error-code", QByteArray::fromStdString(code));
    return reply;
}

// ---- authentication API

void SupabaseFake::_addAuthRoutes() {
    route("POST", "/auth/v1/otp", [this](const FakeHttpRequest& request) {
        if (auto refused = _checkApiKey(request)) {
            return *refused;
        }
        const Json body = _body(request);
        const std::string email = _lower(_text(body, "email"));
        const Json& create = jsonField(body, "create_user");
        // Creating an account is the default: only an explicit false turns an unknown address into
        // the otp_disabled error.
        const bool createUser = !create.is_boolean() || create.get<bool>();
        const bool hasChallenge = body.contains("code_challenge");
        // The challenge and its method belong together, so a request with just one of them is
        // refused, while one with neither is a plain code request.
        if (hasChallenge != body.contains("code_challenge_method")) {
            return _authError(request, 400, "validation_failed",
                              "PKCE flow requires code_challenge_method and code_challenge");
        }
        if (hasChallenge) {
            // A PKCE challenge has 43 to 128 unreserved characters; the method may be s256 or
            // plain in either letter case.
            static const QRegularExpression allowed(QStringLiteral("^[A-Za-z0-9._~-]{43,128}$"));
            const QString method = QString::fromStdString(_text(body, "code_challenge_method")).toLower();
            if (!allowed.match(QString::fromStdString(_text(body, "code_challenge"))).hasMatch() ||
                (method != QLatin1String("s256") && method != QLatin1String("plain"))) {
                return _authError(request, 400, "validation_failed", "Code challenge has invalid format");
            }
        }
        if (email.find('@') == std::string::npos) {
            return _authError(request, 422, "validation_failed", "Invalid email format");
        }
        User* user = _findUser(email);
        if (!user && !createUser) {
            return _authError(request, 422, "otp_disabled", "Signups not allowed for otp");
        }
        if (!user) {
            // The account exists from this moment but unconfirmed, which makes the code below a
            // "signup" one. Verifying the code confirms it.
            user = &users_[addUser(email, false)];
        }
        const auto previous = codes_.find(user->email);
        // The limit applies per address and is measured from the last code sent. With a window of
        // 60 seconds and a code sent 15 seconds ago the reply says 45 seconds; fractions are cut
        // off. Once the whole window has passed, a new code goes out.
        if (previous != codes_.end() && clock().now() - previous->second.sentAt < sendWindow_) {
            const auto left = std::chrono::duration_cast<std::chrono::seconds>(
                                  sendWindow_ - (clock().now() - previous->second.sentAt))
                                  .count();
            return _authError(request, 429, "over_email_send_rate_limit",
                              "For security purposes, you can only request this after " +
                                  std::to_string(left) + " seconds.");
        }
        _sendCode(*user, user->confirmed ? "magiclink" : "signup");
        // The code itself is not in the reply; a test gets it from lastCode or the code listener.
        return FakeReply::json(Json::object());
    });

    route("POST", "/auth/v1/verify", [this](const FakeHttpRequest& request) {
        if (auto refused = _checkApiKey(request)) {
            return *refused;
        }
        const Json body = _body(request);
        const std::string email = _lower(_text(body, "email"));
        const std::string type = _text(body, "type");
        if (email.find('@') == std::string::npos) {
            return _authError(request, 422, "validation_failed", "Invalid email format");
        }
        const auto found = codes_.find(email);
        // The type "email" fits either kind of stored code, whereas "signup" and "magiclink" must
        // equal the kind that was sent. Without a stored code nothing fits, and this flag also
        // guards the uses of found below.
        const bool typeFits = found != codes_.end() &&
                              (type == "email" || (type == "signup" && found->second.type == "signup") ||
                               (type == "magiclink" && found->second.type == "magiclink"));
        // No code, wrong type, wrong digits and old age all give the same answer. A code aged
        // exactly 24 hours still passes.
        if (!typeFits || found->second.code != _text(body, "token") ||
            clock().now() - found->second.sentAt > std::chrono::hours(24)) {
            return _authError(request, 403, "otp_expired", "Token has expired or is invalid");
        }
        // Erasing makes the code single-use. found is invalid after this, so the user is looked up
        // again by email.
        codes_.erase(found);
        User* user = _findUser(email);
        // Entering a mailed code proves access to the mailbox, so a new account becomes confirmed
        // here; for a confirmed one nothing changes.
        user->confirmed = true;
        return FakeReply::json(issueSession(user->id));
    });

    route("POST", "/auth/v1/token", [this](const FakeHttpRequest& request) {
        if (auto refused = _checkApiKey(request)) {
            return *refused;
        }
        if (request.queryValue(QStringLiteral("grant_type")) != QLatin1String("refresh_token")) {
            return _authError(request, 400, "validation_failed", "Unsupported grant type");
        }
        // An absent or non-string token reads as empty and ends in the not-found reply below.
        const std::string token = _text(_body(request), "refresh_token");
        const auto found = refreshTokens_.find(token);
        if (found == refreshTokens_.end()) {
            return _authError(request, 400, "refresh_token_not_found",
                              "Invalid Refresh Token: Refresh Token Not Found");
        }
        RefreshToken& record = found->second;
        Session& session = sessions_.at(record.sessionId);
        // Checked before rotation, so even the active token of a revoked session gives no new
        // session.
        if (session.revoked) {
            return _authError(request, 400, "session_not_found", "Invalid Refresh Token: Session Not Found");
        }
        // First use of the active token: it gets a successor, and the reply carries that one. The
        // successor must be set before _sessionReply runs, because the reply picks the token that
        // has none.
        if (record.successor.empty()) {
            record.successor = _newRefreshToken(record.sessionId);
            record.rotatedAt = clock().now();
            return FakeReply::json(_sessionReply(record.sessionId));
        }
        // A token that was already rotated. Say A was exchanged for B: A again within
        // reuseInterval_ returns B. Once B has itself been exchanged for C, A is refused even
        // inside the interval, because B in use shows that the earlier reply arrived.
        const auto& successor = refreshTokens_.at(record.successor);
        if (successor.successor.empty() && clock().now() - record.rotatedAt <= reuseInterval_) {
            // The previous token again, soon after: the reply was lost; hand out the active one.
            return FakeReply::json(_sessionReply(record.sessionId));
        }
        // Reuse outside that allowance revokes the entire session, so the newest token in the
        // chain stops working too.
        session.revoked = true;
        return _authError(request, 400, "refresh_token_already_used", "Invalid Refresh Token: Already Used");
    });

    route("GET", "/auth/v1/user", [this](const FakeHttpRequest& request) {
        if (auto refused = _checkApiKey(request)) {
            return *refused;
        }
        std::optional<FakeReply> refused;
        const auto caller = _authCaller(request, &refused);
        if (!caller) {
            return *refused;
        }
        // Takes the user part of a full session reply, so this route and the sign-in replies
        // describe a user identically.
        return FakeReply::json(_sessionReply(caller->sessionId)["user"]);
    });

    route("POST", "/auth/v1/logout", [this](const FakeHttpRequest& request) {
        if (auto refused = _checkApiKey(request)) {
            return *refused;
        }
        std::optional<FakeReply> refused;
        const auto caller = _authCaller(request, &refused);
        if (!caller) {
            return *refused;
        }
        // Logout without a scope signs the user out everywhere.
        const QString scope = request.hasQuery(QStringLiteral("scope"))
                                  ? request.queryValue(QStringLiteral("scope"))
                                  : QStringLiteral("global");
        if (scope != QLatin1String("global") && scope != QLatin1String("local") &&
            scope != QLatin1String("others")) {
            return _authError(request, 400, "validation_failed",
                              "Unsupported logout scope \"" + scope.toStdString() + "\"");
        }
        for (auto& [id, session] : sessions_) {
            const bool same = id == caller->sessionId;
            // For "local" the comparison holds for the caller's own session, for "others" it holds
            // for the rest. With sessions S1 (the caller's) and S2, local revokes S1, others
            // revokes S2 and global both. Sessions of other users are left alone.
            if (session.userId == caller->userId &&
                (scope == QLatin1String("global") || (scope == QLatin1String("local")) == same)) {
                session.revoked = true;
            }
        }
        return _noContent();
    });
}

// ---- database API

Json& SupabaseFake::_documentOf(const std::string& userId) {
    // The first access creates the document with dataVersion 1, so a client's first replace must
    // expect version 1. The returned reference is to the stored document, and changes through it
    // are kept.
    auto found = documents_.find(userId);
    if (found == documents_.end()) {
        found = documents_.emplace(userId, Json{{"dataVersion", 1}, {"updatedAt", toIsoUtc(clock().now())}})
                    .first;
    }
    return found->second;
}

// Unlike _documentOf this creates nothing: a user whose document was not yet touched gives null.
Json SupabaseFake::document(const std::string& userId) const {
    const auto found = documents_.find(userId);
    return found == documents_.end() ? Json() : found->second;
}

// To be called once per accepted change, after the content is in place. It raises the version by
// one, counting a missing or non-integer version as 0, so such a document ends at 1.
void SupabaseFake::_touch(Json& document) {
    const Json& version = jsonField(document, "dataVersion");
    document["dataVersion"] = (version.is_number_integer() ? version.get<std::int64_t>() : 0) + 1;
    document["updatedAt"] = toIsoUtc(clock().now());
}

std::int64_t SupabaseFake::insertEvent(const std::string& userId, const Json& payload) {
    const std::int64_t id = nextEventId_++;
    const Json row{
        {"id", id}, {"user_id", userId}, {"payload", payload}, {"created_at", toIsoUtc(clock().now())}};
    // The row is stored before the push, so a client that reads the table on receiving the frame
    // finds it there.
    eventRows_.push_back(row);
    _saveState();
    // The feed delivers to channels of that user whose filter the row satisfies.
    for (auto& socket : sockets_) {
        for (auto& [topic, joined] : socket->joined) {
            // The user check comes ahead of the bindings: a channel without any filter still
            // receives just its own user's rows.
            if (joined.userId != userId) {
                continue;
            }
            Json ids = Json::array();
            for (const auto& binding : joined.bindings) {
                const bool eventFits = binding.event == "INSERT" || binding.event == "*";
                // Splits "user_id=eq.42" at position 7 into the column "user_id" and the condition
                // "eq.42", which _rowMatches expects with its operator. A filter with another
                // operator has no "=eq." and gets nothing, whereas in a table read such a
                // condition would let rows through.
                const auto equals = binding.filter.find("=eq.");
                const bool filterFits =
                    binding.filter.empty() ||
                    (equals != std::string::npos &&
                     _rowMatches(row, QString::fromStdString(binding.filter.substr(0, equals)),
                                 QString::fromStdString(binding.filter.substr(equals + 1))));
                if (eventFits && binding.table == kEventTable && binding.schema == "public" && filterFits) {
                    ids.push_back(binding.id);
                }
            }
            // A channel gets one frame that lists all its matching bindings, not one frame per
            // binding, and no frame when none matched.
            if (ids.empty()) {
                continue;
            }
            _sendFrame(*socket, Json{{"topic", topic},
                                     {"event", "postgres_changes"},
                                     {"payload",
                                      {{"ids", ids},
                                       {"data",
                                        {{"schema", "public"},
                                         {"table", kEventTable},
                                         {"type", "INSERT"},
                                         {"commit_timestamp", toIsoUtc(clock().now())},
                                         {"errors", nullptr},
                                         {"record", row}}}}},
                                     {"ref", nullptr}});
        }
    }
    return id;
}

FakeReply SupabaseFake::_rpc(const std::string& name, const Json& args, const std::optional<Caller>& caller) {
    // PostgREST finds a function by the names of its arguments, so the given set must equal the
    // listed one. One missing or one extra name gives the same 404 as an unknown function.
    // Arguments that are not an object count as no names at all.
    static const std::map<std::string, std::set<std::string>> parameters = {
        {"get_registration_enabled", {}},
        {"record_my_activity", {"p_platform", "p_app_version"}},
        {"get_user_business_facts_v2", {}},
        {"replace_user_business_facts_v2",
         {"payload", "p_last_device_id", "p_force_takeover", "p_expected_version", "p_received_updated_at"}},
        {"patch_user_fund_preferences", {"p_patches"}},
        {"patch_user_custom_settings", {"p_payload"}},
        {"publish_user_notification_preference_event", {"p_payload"}},
    };
    const auto known = parameters.find(name);
    std::set<std::string> given;
    if (args.is_object()) {
        for (const auto& [key, value] : args.items()) {
            given.insert(key);
        }
    }
    if (known == parameters.end() || known->second != given) {
        return _postgrestError(
            404, "PGRST202", "Could not find the function public." + name + " in the schema cache",
            "Searched for the function public." + name +
                " with the given parameters, but no matches were found in the schema cache.");
    }
    // Answered before the caller check, because the anonymous role may ask this; the functions
    // below it need a signed-in user.
    if (name == "get_registration_enabled") {
        return FakeReply::json(Json(registrationEnabled_));
    }
    if (!caller) {
        return _postgrestError(401, "42501", "permission denied for function " + name);
    }
    const std::string& user = caller->userId;
    if (name == "record_my_activity") {
        // The name check above guarantees that both keys exist, which operator[] on a const object
        // requires. The same holds for the args[...] reads further down. Reports are held in
        // memory and are not part of the saved state.
        activityReports_.push_back(Json{
            {"user_id", user}, {"p_platform", args["p_platform"]}, {"p_app_version", args["p_app_version"]}});
        return _noContent();
    }
    if (name == "get_user_business_facts_v2") {
        return FakeReply::json(_documentOf(user));
    }
    if (name == "replace_user_business_facts_v2") {
        Json& current = _documentOf(user);
        const std::int64_t version = jsonField(current, "dataVersion").get<std::int64_t>();
        const Json& expected = args["p_expected_version"];
        if (!args["payload"].is_object()) {
            return _postgrestError(400, "P0001", "payload must be a JSON object");
        }
        // Optimistic locking: the write succeeds only if the client saw the current version. With
        // version 3 stored, expecting 2 returns a conflict that names 3 and changes nothing. The
        // conflict is a normal JSON result, not a PostgREST error.
        if (!expected.is_number_integer() || expected.get<std::int64_t>() != version) {
            return FakeReply::json(Json{
                {"status", "conflict"}, {"errorCode", "SYNC_VERSION_CONFLICT"}, {"dataVersion", version}});
        }
        // The payload replaces the whole document, and fields it lacks are gone. Its own
        // dataVersion is overwritten with the stored one before _touch adds one, so the client
        // cannot choose the version: from 3 it becomes 4.
        Json replaced = args["payload"];
        replaced["dataVersion"] = version;
        _touch(replaced);
        current = replaced;
        return FakeReply::json(Json{
            {"status", "ok"}, {"dataVersion", current["dataVersion"]}, {"updatedAt", current["updatedAt"]}});
    }
    if (name == "patch_user_fund_preferences") {
        const Json& patches = args["p_patches"];
        if (!patches.is_array()) {
            return _postgrestError(400, "P0001", "p_patches must be a list");
        }
        Json& current = _documentOf(user);
        // The lists are merged by code, so a missing or wrongly typed funds field is first made an
        // empty array.
        if (!current["funds"].is_array()) {
            current["funds"] = Json::array();
        }
        for (const Json& patch : patches) {
            const std::string code = _text(patch, "code");
            // A patch without a code cannot be assigned to a fund and is skipped; the others still
            // apply.
            if (code.empty()) {
                continue;
            }
            Json* fund = nullptr;
            for (Json& existing : current["funds"]) {
                if (_text(existing, "code") == code) {
                    fund = &existing;
                }
            }
            // An unknown code appends a new fund. The pointer is taken after push_back, because
            // growing the array may move its elements.
            if (!fund) {
                current["funds"].push_back(Json{{"code", code}});
                fund = &current["funds"].back();
            }
            // Merges key by key: {"code": "A", "x": 1} patched with {"code": "A", "y": 2} holds
            // both x and y afterwards. An existing key takes the new value.
            for (const auto& [key, value] : patch.items()) {
                (*fund)[key] = value;
            }
        }
        // One call raises the version once, however many patches it had.
        _touch(current);
        return _noContent();
    }
    if (name == "patch_user_custom_settings") {
        const Json& payload = args["p_payload"];
        if (!payload.is_object()) {
            return _postgrestError(400, "P0001", "p_payload must be a JSON object");
        }
        Json& current = _documentOf(user);
        if (!current["customSettings"].is_object()) {
            current["customSettings"] = Json::object();
        }
        // The merge is shallow: a nested object in the payload replaces the stored one as a whole,
        // and null is stored as a value instead of removing the key.
        for (const auto& [key, value] : payload.items()) {
            current["customSettings"][key] = value;
        }
        _touch(current);
        return _noContent();
    }
    // publish_user_notification_preference_event
    if (!args["p_payload"].is_object()) {
        return _postgrestError(400, "P0001", "p_payload must be a JSON object");
    }
    // Goes the same way as a test's own insertEvent, so the user's joined channels are sent the
    // event before this call returns its reply.
    insertEvent(user, args["p_payload"]);
    return _noContent();
}

void SupabaseFake::_addRestRoutes() {
    // The caller from the bearer token: none without one (the anonymous role); an error reply for
    // a token that is expired or unreadable.
    const auto callerOf = [this](const FakeHttpRequest& request, std::optional<FakeReply>* refused) {
        std::optional<Caller> caller;
        const std::string token = _bearer(request);
        // Clients send the anonymous key as bearer when nobody is signed in. It is not one of the
        // signed tokens, so it must be recognised before _caller would refuse it.
        if (token.empty() || token == kAnonKey) {
            return caller;
        }
        std::string failure;
        caller = _caller(token, &failure);
        if (!caller) {
            // Expiry has its own code, apart from the one for a bad signature or a revoked
            // session, so a client can tell that a refresh may help.
            FakeReply reply = failure == "expired"
                                  ? _postgrestError(401, "PGRST303", "JWT expired")
                                  : _postgrestError(401, "PGRST301", "JWT could not be decoded");
            reply.headers.emplace_back("WWW-Authenticate",
                                       R"(Bearer error="invalid_token", error_description="JWT expired")");
            *refused = reply;
        }
        return caller;
    };

    route("POST", "/rest/v1/rpc/{name}", [this, callerOf](const FakeHttpRequest& request) {
        if (auto refused = _checkApiKey(request)) {
            return *refused;
        }
        std::optional<FakeReply> refused;
        const auto caller = callerOf(request, &refused);
        // No caller alone is not an error here, since the anonymous role is allowed; only a filled
        // refusal ends the request.
        if (refused) {
            return *refused;
        }
        // An empty body stands for no arguments, which lets parameterless functions be called
        // without sending "{}".
        const Json args = request.body.isEmpty() ? Json::object() : _body(request);
        return _rpc(request.param(QStringLiteral("name")).toStdString(), args, caller);
    });

    route("GET", "/rest/v1/{table}", [this, callerOf](const FakeHttpRequest& request) {
        if (auto refused = _checkApiKey(request)) {
            return *refused;
        }
        std::optional<FakeReply> refused;
        const auto caller = callerOf(request, &refused);
        if (refused) {
            return *refused;
        }
        const std::string table = request.param(QStringLiteral("table")).toStdString();
        if (table != kEventTable) {
            return _postgrestError(404, "PGRST205",
                                   "Could not find the table 'public." + table + "' in the schema cache");
        }
        // Row-level security: a caller sees only its own rows; the anonymous role sees none.
        std::vector<Json> rows;
        // Runs before the query is read, so no filter in the request can widen the set to another
        // user's rows.
        for (const Json& row : eventRows_) {
            if (caller && _text(row, "user_id") == caller->userId) {
                rows.push_back(row);
            }
        }
        QStringList columns = {QStringLiteral("*")};
        // Members are applied in the order of the query. A key other than select, order and limit
        // is taken as a column filter.
        for (const auto& [key, value] : request.query) {
            if (key == QLatin1String("select")) {
                columns = value.split(QLatin1Char(','));
            } else if (key == QLatin1String("order")) {
                // "created_at.desc" gives the column "created_at" in descending order. The sort is
                // stable, so rows with equal values keep the order in which they were inserted.
                const QStringList parts = value.split(QLatin1Char('.'));
                const std::string column = parts.value(0).toStdString();
                const bool descending = parts.contains(QStringLiteral("desc"));
                std::stable_sort(rows.begin(), rows.end(), [&](const Json& a, const Json& b) {
                    const Json& left = jsonField(a, column);
                    const Json& right = jsonField(b, column);
                    return descending ? right < left : left < right;
                });
            } else if (key != QLatin1String("limit")) {
                std::erase_if(rows, [&](const Json& row) { return !_rowMatches(row, key, value); });
            }
        }
        // Cut after the loop, so filters and sorting apply to the whole set even if limit stands
        // first in the URL. Cutting earlier could drop rows that belong in the result.
        const QString limit = request.queryValue(QStringLiteral("limit"));
        if (!limit.isEmpty() && rows.size() > static_cast<std::size_t>(limit.toInt())) {
            rows.resize(static_cast<std::size_t>(limit.toInt()));
        }
        Json reply = Json::array();
        for (const Json& row : rows) {
            // A "*" among the columns returns whole rows and makes the other names irrelevant.
            if (columns.contains(QStringLiteral("*"))) {
                reply.push_back(row);
                continue;
            }
            Json picked = Json::object();
            for (const QString& column : columns) {
                picked[column.trimmed().toStdString()] = jsonField(row, column.trimmed().toStdString());
            }
            reply.push_back(picked);
        }
        return FakeReply::json(reply);
    });
}

// ---- server functions

void SupabaseFake::_addFunctionRoutes() {
    route("POST", "/functions/v1/username-login", [this](const FakeHttpRequest& request) {
        if (auto refused = _checkApiKey(request)) {
            return *refused;
        }
        const Json body = _body(request);
        // The identifier may be an email or a username, since _findUser matches both.
        User* user = _findUser(_text(body, "identifier"));
        // Accounts made by a mailed code have no password; the empty check keeps an empty password
        // from opening them. An unknown user and a wrong password get the same reply.
        if (!user || user->password.empty() || user->password != _text(body, "password")) {
            return FakeReply::json(Json{{"error", "Invalid credentials"}}, 401);
        }
        // The session is issued even when a password change is due; the flag leaves it to the
        // client to ask for one.
        Json reply{{"session", issueSession(user->id)},
                   {"passwordChangeRequired", user->passwordChangeRequired}};
        return FakeReply::json(reply);
    });

    route("POST", "/functions/v1/username-set-credentials", [this](const FakeHttpRequest& request) {
        if (auto refused = _checkApiKey(request)) {
            return *refused;
        }
        std::string failure;
        const auto caller = _bearerCaller(request, &failure);
        // This function answers every token problem alike, so the failure name is not used.
        if (!caller) {
            return FakeReply::json(Json{{"code", 401}, {"message", "Invalid JWT"}}, 401);
        }
        const Json body = _body(request);
        const std::string username = _lower(_text(body, "username"));
        const std::string password = _text(body, "password");
        // size() counts UTF-8 bytes, not characters: a name of two Chinese characters has 6 bytes
        // and passes the minimum of 4. The name is measured after trimming.
        if (username.size() < 4 || password.size() < 8) {
            return FakeReply::json(Json{{"error", "用户名或密码不符合要求"}}, 400);
        }
        User* holder = _findUser(username);
        // The caller may keep its own name and change just the password; a name held by somebody
        // else is a conflict.
        if (holder && holder->id != caller->userId) {
            return FakeReply::json(Json{{"error", "用户名已被占用"}}, 409);
        }
        User& user = users_.at(caller->userId);
        user.username = username;
        user.password = password;
        user.passwordChangeRequired = false;
        // Adds a new session for the reply; sessions the user had before stay valid.
        return FakeReply::json(Json{{"success", true}, {"session", issueSession(user.id)}});
    });
}

// ---- product web API: registration

void SupabaseFake::_addWebApiRoutes() {
    route("POST", "/api/auth/register", [this](const FakeHttpRequest& request) {
        const Json body = _body(request);
        const std::string email = _lower(_text(body, "email"));
        const std::string username = _lower(_text(body, "username"));
        const std::string password = _text(body, "password");
        // This route belongs to the product's web API and so checks no apikey. The switch is
        // tested ahead of the input, so with registration off even malformed data gets
        // REGISTRATION_DISABLED.
        if (!registrationEnabled_) {
            return FakeReply::json(Json{{"error", "REGISTRATION_DISABLED"}}, 403);
        }
        if (email.find('@') == std::string::npos || username.size() < 4 || password.size() < 8) {
            return FakeReply::json(Json{{"error", "注册信息不完整"}}, 400);
        }
        // Both lookups must precede addUser, which would quietly return the existing account for a
        // known email.
        if (userId(email)) {
            return FakeReply::json(Json{{"error", "该邮箱已注册"}}, 409);
        }
        // _findUser compares emails too, so a username equal to somebody's email is also refused.
        if (_findUser(username)) {
            return FakeReply::json(Json{{"error", "用户名已被占用"}}, 409);
        }
        // The order matters: addUser fixes the confirmation state first, and setCredentials then
        // finds the account and leaves that state alone. The other way round setCredentials would
        // create it as confirmed.
        const std::string id = addUser(email, !registrationNeedsVerification_);
        setCredentials(email, username, password);
        if (registrationNeedsVerification_) {
            // Sent with the type "signup", so /auth/v1/verify accepts it as "signup" or "email".
            // The reply contains no session; the client signs in or verifies afterwards.
            _sendCode(users_.at(id), "signup");
        }
        return FakeReply::json(Json{{"user", {{"id", id}, {"email", email}}},
                                    {"needsEmailVerification", registrationNeedsVerification_}});
    });
}

// ---- realtime

void SupabaseFake::refuseJoins(int count, std::string reason) {
    // The next count joins fail with this reason, whichever socket or topic they come from;
    // _onFrame counts the number down.
    refuseJoins_ = count;
    refuseReason_ = std::move(reason);
}

int SupabaseFake::realtimeSocketCount() const {
    return static_cast<int>(sockets_.size());
}

// A topic joined on two sockets is listed twice.
std::vector<std::string> SupabaseFake::joinedTopics() const {
    std::vector<std::string> topics;
    for (const auto& socket : sockets_) {
        for (const auto& [topic, joined] : socket->joined) {
            topics.push_back(topic);
        }
    }
    return topics;
}

void SupabaseFake::dropRealtimeSockets() {
    // Takes the list out first, so the fake holds no sockets while they are torn down. Signals are
    // cut before the Socket structs are freed at the end, because the handlers keep raw pointers
    // to them. deleteLater leaves the web socket alive until control is back in the event loop.
    // New connections remain possible.
    auto dropped = std::move(sockets_);
    sockets_.clear();
    for (auto& socket : dropped) {
        QObject::disconnect(socket->webSocket, nullptr, nullptr, nullptr);
        socket->webSocket->abort();
        socket->webSocket->deleteLater();
    }
}

void SupabaseFake::pushRawInsert(const std::string& topic, const std::string& table, const Json& record) {
    // Bypasses the checks in insertEvent: nothing is stored, and user, table and filter are not
    // compared. The frame lists all bindings of the channel, so a test can deliver a record that
    // the normal feed would hold back. Without a channel on that topic nothing is sent.
    for (auto& socket : sockets_) {
        const auto joined = socket->joined.find(topic);
        if (joined == socket->joined.end()) {
            continue;
        }
        Json ids = Json::array();
        for (const auto& binding : joined->second.bindings) {
            ids.push_back(binding.id);
        }
        _sendFrame(*socket, Json{{"topic", topic},
                                 {"event", "postgres_changes"},
                                 {"payload",
                                  {{"ids", ids},
                                   {"data",
                                    {{"schema", "public"},
                                     {"table", table},
                                     {"type", "INSERT"},
                                     {"commit_timestamp", toIsoUtc(clock().now())},
                                     {"errors", nullptr},
                                     {"record", record}}}}},
                                 {"ref", nullptr}});
    }
}

void SupabaseFake::_sendFrame(Socket& socket, const Json& frame) {
    socket.webSocket->sendTextMessage(QString::fromStdString(dumpJson(frame)));
}

void SupabaseFake::_onSocket(QWebSocket* webSocket) {
    const QUrlQuery query(webSocket->requestUrl());
    // Both values come from the connection URL. Version 1.0.0 of the Phoenix protocol sends frames
    // as JSON objects, the form that _onFrame reads; another version is turned away. A refused
    // connection is not entered in sockets_.
    if (query.queryItemValue(QStringLiteral("apikey")) != QLatin1String(kAnonKey) ||
        query.queryItemValue(QStringLiteral("vsn")) != QLatin1String("1.0.0")) {
        webSocket->close(QWebSocketProtocol::CloseCodePolicyViolated);
        webSocket->deleteLater();
        return;
    }
    auto socket = std::make_unique<Socket>();
    socket->webSocket = webSocket;
    // The pointer stays good when sockets_ grows, because the vector moves the unique_ptr and not
    // the Socket it owns.
    Socket* raw = socket.get();
    sockets_.push_back(std::move(socket));
    QObject::connect(webSocket, &QWebSocket::textMessageReceived, webSocket,
                     [this, raw](const QString& text) { _onFrame(*raw, text); });
    QObject::connect(webSocket, &QWebSocket::disconnected, webSocket, [this, raw] {
        // Searched by pointer, since positions shift as other sockets leave. The web socket is
        // released with deleteLater because this code runs inside one of its own signals. Erasing
        // then frees the Socket, so raw must not be used afterwards.
        const auto found =
            std::find_if(sockets_.begin(), sockets_.end(), [raw](const auto& s) { return s.get() == raw; });
        if (found != sockets_.end()) {
            (*found)->webSocket->deleteLater();
            sockets_.erase(found);
        }
    });
}

void SupabaseFake::_onFrame(Socket& socket, const QString& text) {
    const Json frame = parseJson(text.toStdString()).value_or(Json());
    // Recorded before any checks, so tests also see frames that are ignored or refused; text that
    // does not parse is recorded as null.
    realtimeFrames_.push_back(frame);
    const std::string topic = _text(frame, "topic");
    const std::string event = _text(frame, "event");
    const Json ref = jsonField(frame, "ref");
    const Json& payload = jsonField(frame, "payload");
    // Repeats the client's ref, by which it matches the reply to its request.
    const auto reply = [&](const std::string& status, const Json& response) {
        _sendFrame(socket, Json{{"topic", topic},
                                {"event", "phx_reply"},
                                {"payload", {{"status", status}, {"response", response}}},
                                {"ref", ref}});
    };
    if (event == "heartbeat") {
        reply("ok", Json::object());
        return;
    }
    if (event == "phx_join") {
        // Counts attempts, including those refused below.
        ++joinCount_;
        // A scripted refusal comes before the token check and so hits joins with a good token too.
        if (refuseJoins_ > 0) {
            --refuseJoins_;
            reply("error", Json{{"reason", refuseReason_}});
            return;
        }
        std::string failure;
        // A channel is authorised by the token in the join payload, not by anything sent when the
        // socket was opened.
        const auto caller = _caller(_text(payload, "access_token"), &failure);
        if (!caller) {
            reply("error", Json{{"reason", "InvalidJWTToken: " + failure}});
            return;
        }
        Socket::Joined joined{_text(frame, "join_ref"), caller->userId, {}};
        Json echoed = Json::array();
        for (const Json& wanted : jsonField(jsonField(payload, "config"), "postgres_changes")) {
            // Ids come from one counter for all channels, so they do not repeat across sockets.
            // The echo keeps the order of the request, which lets the client pair its
            // subscriptions with the ids.
            Socket::Binding binding{nextBindingId_++, _text(wanted, "event"), _text(wanted, "schema"),
                                    _text(wanted, "table"), _text(wanted, "filter")};
            Json item{{"id", binding.id},
                      {"event", binding.event},
                      {"schema", binding.schema},
                      {"table", binding.table}};
            // The filter is echoed only if the client sent one, so the item mirrors the request.
            if (!binding.filter.empty()) {
                item["filter"] = binding.filter;
            }
            echoed.push_back(item);
            joined.bindings.push_back(binding);
        }
        // Joining a topic again replaces its earlier bindings and user. The channel is registered
        // before the reply goes out.
        socket.joined[topic] = joined;
        reply("ok", Json{{"postgres_changes", echoed}});
        // The reply confirms the join; this second message reports that database changes are being
        // delivered. The channel name is the topic after its first colon, so "realtime:abc" gives
        // "abc". Without a colon find returns npos, npos + 1 wraps to 0, and the whole topic is
        // used.
        _sendFrame(socket, Json{{"topic", topic},
                                {"event", "system"},
                                {"payload",
                                 {{"extension", "postgres_changes"},
                                  {"status", "ok"},
                                  {"message", "Subscribed to PostgreSQL"},
                                  {"channel", topic.substr(topic.find(':') + 1)}}},
                                {"ref", nullptr}});
        return;
    }
    if (event == "access_token") {
        const auto joined = socket.joined.find(topic);
        std::string failure;
        // A renewed token that passes changes nothing and gets no answer. One that is refused ends
        // the channel: a system error with the failure name, then phx_close. An unknown topic is
        // ignored.
        if (joined != socket.joined.end() && !_caller(_text(payload, "access_token"), &failure)) {
            // Copied out because erase destroys the entry that holds it.
            const std::string joinRef = joined->second.joinRef;
            socket.joined.erase(joined);
            _sendFrame(socket,
                       Json{{"topic", topic},
                            {"event", "system"},
                            {"payload", {{"extension", "system"}, {"status", "error"}, {"message", failure}}},
                            {"ref", nullptr}});
            _sendFrame(socket, Json{{"topic", topic},
                                    {"event", "phx_close"},
                                    {"payload", Json::object()},
                                    {"ref", joinRef}});
        }
        return;
    }
    if (event == "phx_leave") {
        const auto joined = socket.joined.find(topic);
        // Read before the entry is erased. Leaving a topic that was not joined is still answered
        // with ok and a close, with an empty ref in the close.
        const std::string joinRef = joined != socket.joined.end() ? joined->second.joinRef : std::string();
        if (joined != socket.joined.end()) {
            socket.joined.erase(joined);
        }
        // The reply answers the leave request by its own ref; the phx_close after it carries the
        // ref of the join.
        reply("ok", Json::object());
        _sendFrame(
            socket,
            Json{{"topic", topic}, {"event", "phx_close"}, {"payload", Json::object()}, {"ref", joinRef}});
    }
}

} // namespace varnelo::testing
