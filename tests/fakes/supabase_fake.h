#pragma once

#include "app/config/app_env.h"
#include "core/supabase/supabase_client.h"
#include "fakes/fake_http_server.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QWebSocket;
class QWebSocketServer;

namespace varnelo::testing {

// A loopback fake of the hosted backend on one port: the authentication API (one-time codes,
// sessions with rotating refresh tokens, sign-out), the database API (the business-facts
// procedures, the preference event table limited to the caller's rows, activity reports,
// registration switch), the two server functions, the realtime WebSocket (Phoenix 1.0.0 frames)
// that pushes inserted preference events, and the product web API's registration endpoint.
// Expiry and send windows run on the given clock. Tests read one-time codes and server state
// and can make the feed refuse joins or drop its sockets.
class SupabaseFake : public FakeHttpServer {
public:
    static constexpr const char* kAnonKey = "fake-anon-key";

    explicit SupabaseFake(Clock& clock = Clock::system());
    ~SupabaseFake() override;

    // Settings with the backend and the web API pointing at this fake (listen first).
    AppEnvSettings settings() const;
    SupabaseClientConfig clientConfig() const;

    // ---- users
    // A user with this e-mail (lower-cased); gives the user id. Confirmed users get login codes.
    std::string addUser(const std::string& email, bool confirmed = true);
    void setCredentials(const std::string& email, const std::string& username, const std::string& password,
                        bool passwordChangeRequired = false);
    std::optional<std::string> userId(const std::string& email) const;
    // The last one-time code sent to the address.
    std::optional<std::string> lastCode(const std::string& email) const;
    // Called with (e-mail, code) for every code sent (the standalone program prints them).
    void setCodeListener(std::function<void(const std::string&, const std::string&)> listener) {
        codeListener_ = std::move(listener);
    }
    // A session issued directly, as a completed sign-in would: the session reply's JSON.
    Json issueSession(const std::string& userId);

    // Whether a bearer token is one this fake issued and still honours (for other fakes that trust it).
    bool acceptsAccessToken(const std::string& token) const;

    // ---- kept data
    // Keeps users, sessions, refresh tokens, documents and events in the JSON file `path`, so a
    // restarted fake serves the same accounts: reads it now when it exists (false when it cannot be
    // read), then writes it whole (a new file renamed over the old) after every call that changes
    // them and after every request a route answered, before the reply goes out.
    bool keepStateIn(const QString& path);

    // ---- behaviour
    void setAccessTokenLifetime(Duration lifetime) { accessTokenLifetime_ = lifetime; }
    void setRegistrationEnabled(bool enabled) { registrationEnabled_ = enabled; }
    // Registration creates accounts that must confirm their e-mail with a signup code.
    void setRegistrationNeedsEmailVerification(bool needs) { registrationNeedsVerification_ = needs; }
    // Ends every session of the user on the server (their refresh tokens stop working).
    void revokeSessions(const std::string& userId);
    // How many refresh-token grants were asked for.
    int refreshRequests() const;

    // ---- data
    Json document(const std::string& userId) const;
    // Event rows (id, user_id, payload, created_at) in insertion order.
    const std::vector<Json>& eventRows() const { return eventRows_; }
    // Inserts an event row (as the publish procedure does) and pushes it to the feed.
    std::int64_t insertEvent(const std::string& userId, const Json& payload);
    // Activity reports received: {"user_id", "p_platform", "p_app_version"}.
    const std::vector<Json>& activityReports() const { return activityReports_; }

    // ---- realtime
    // The next `count` joins get an error reply with `reason`.
    void refuseJoins(int count, std::string reason = "RealtimeDisabledForTenant: Realtime disabled");
    // Aborts every realtime socket (as a network drop would).
    void dropRealtimeSockets();
    // Pushes an INSERT of `record` to every channel joined on `topic`, listed for all its bindings,
    // whatever their filters say (to check that clients filter for themselves).
    void pushRawInsert(const std::string& topic, const std::string& table, const Json& record);
    int joinCount() const { return joinCount_; }
    int realtimeSocketCount() const;
    // Topics joined right now, over all sockets.
    std::vector<std::string> joinedTopics() const;
    // Text frames received from clients.
    const std::vector<Json>& realtimeFrames() const { return realtimeFrames_; }

private:
    struct User;
    struct Session;
    struct RefreshToken;
    struct Code;
    struct Caller;
    struct Socket;

    void _addAuthRoutes();
    void _addRestRoutes();
    void _addFunctionRoutes();
    void _addWebApiRoutes();
    void _onSocket(QWebSocket* socket);
    void _onFrame(Socket& socket, const QString& text);
    void _sendFrame(Socket& socket, const Json& frame);

    FakeReply _authError(const FakeHttpRequest& request, int status, const std::string& code,
                         const std::string& message) const;
    std::optional<FakeReply> _checkApiKey(const FakeHttpRequest& request) const;
    Json _sessionReply(const std::string& sessionId);
    std::string _newRefreshToken(const std::string& sessionId);
    std::string _accessToken(const std::string& sessionId) const;
    // The caller of a request from its bearer token, or the error reply.
    std::optional<Caller> _caller(const std::string& token, std::string* failure) const;
    std::optional<Caller> _bearerCaller(const FakeHttpRequest& request, std::string* failure) const;
    // The caller of an authentication API request, or its refusal in that API's shape.
    std::optional<Caller> _authCaller(const FakeHttpRequest& request,
                                      std::optional<FakeReply>* refused) const;
    std::string _sendCode(User& user, const std::string& type);
    Json& _documentOf(const std::string& userId);
    void _touch(Json& document);
    FakeReply _rpc(const std::string& name, const Json& args, const std::optional<Caller>& caller);
    User* _findUser(const std::string& emailOrName);
    std::int64_t _nowSeconds() const;
    void afterRoute(const FakeHttpRequest& request) override;
    Json _stateJson() const;
    void _loadState(const Json& state);
    void _saveState() const;

    std::map<std::string, User> users_; // by id
    std::map<std::string, Session> sessions_;
    std::map<std::string, RefreshToken> refreshTokens_;
    std::map<std::string, Code> codes_; // by e-mail
    std::map<std::string, Json> documents_;
    std::vector<Json> eventRows_;
    std::vector<Json> activityReports_;
    std::vector<Json> realtimeFrames_;
    std::function<void(const std::string&, const std::string&)> codeListener_;
    Duration accessTokenLifetime_ = std::chrono::hours(1);
    Duration sendWindow_ = std::chrono::seconds(60);
    Duration reuseInterval_ = std::chrono::seconds(10);
    bool registrationEnabled_ = true;
    bool registrationNeedsVerification_ = false;
    std::uint64_t sequence_ = 0;
    std::int64_t nextEventId_ = 1;
    std::int64_t nextBindingId_ = 31339675;
    int refuseJoins_ = 0;
    std::string refuseReason_;
    int joinCount_ = 0;
    QString stateFile_;
    std::unique_ptr<QWebSocketServer> socketServer_;
    std::vector<std::unique_ptr<Socket>> sockets_;
};

} // namespace varnelo::testing
