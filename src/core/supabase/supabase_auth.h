#pragma once

#include "core/async/clock.h"
#include "core/async/life_flag.h"
#include "core/async/listener_list.h"
#include "core/async/serial_chain.h"
#include "core/async/single_flight.h"
#include "core/json/json.h"
#include "core/supabase/supabase_session.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace varnelo {

class HttpClient;
struct HttpResponse;
class SessionSecretStore;

enum class AuthChangeEvent { initialSession, signedIn, signedOut, tokenRefreshed, userUpdated };

std::string_view enumValueName(AuthChangeEvent value);
std::string enumText(AuthChangeEvent value);

// The kind of a one-time code: "email" for a login code (accepts a sign-up code too), "signup"
// for the code of a new registration.
enum class OtpType { email, signup, magiclink };

std::string_view enumValueName(OtpType value);
std::optional<OtpType> otpTypeFromName(std::string_view name);

struct SupabaseAuthOptions {
    // The automatic refresh looks every `refreshTick` and renews a token that expires within
    // `refreshTick * refreshTicks`; a request about to be sent does the same.
    Duration refreshTick = std::chrono::seconds(30);
    int refreshTicks = 3;
};

// The authentication part of the backend client: e-mail one-time codes (PKCE flow), the current
// session kept in a secret store across runs, one refresh at a time (refresh tokens rotate: two
// refreshes in parallel would revoke the session), automatic refresh on the clock, sign-out, and
// a stream of authentication events.
class SupabaseAuth {
public:
    using Listener =
        std::function<void(AuthChangeEvent event, const std::optional<SupabaseSession>& session)>;

    // `baseUrl` is the backend's address without a trailing "/"; `storageKey` names the stored session.
    SupabaseAuth(HttpClient& http, Clock& clock, QString baseUrl, QString apiKey,
                 std::unique_ptr<SessionSecretStore> store, std::string storageKey,
                 SupabaseAuthOptions options = {});
    ~SupabaseAuth();
    SupabaseAuth(const SupabaseAuth&) = delete;
    SupabaseAuth& operator=(const SupabaseAuth&) = delete;

    // Loads the stored session (start of the run), then announces initialSession. A stored session
    // close to expiry is refreshed in the background; one that cannot be read is dropped.
    QCoro::Task<> restoreSession();
    // Starts the periodic refresh check (once).
    void startAutoRefresh();

    // The session as held now (its access token may have expired); cheap, never fails.
    const std::optional<SupabaseSession>& currentSession() const { return session_; }
    std::optional<SupabaseUser> currentUser() const;
    // The current session, refreshed first when its token expires within the refresh margin.
    // Nullopt when signed out. Fails when the refresh fails (a refused refresh also signs out).
    QCoro::Task<std::optional<SupabaseSession>> getSession();

    // Sends a one-time code to the address.
    QCoro::Task<> signInWithOtp(std::string email, bool createUser = false);
    // Signs in with a code sent to the address.
    QCoro::Task<SupabaseSession> verifyOtp(std::string email, std::string token, OtpType type);
    // Renews the session now; callers in flight share one request.
    QCoro::Task<SupabaseSession> refreshSession();
    // Signs in with tokens handed out elsewhere (a server function): an expired access token is
    // renewed with the refresh token, a live one is checked by reading its user.
    QCoro::Task<SupabaseSession> setSession(std::string refreshToken, std::string accessToken);
    // Ends the session on the server (errors ignored) and here.
    QCoro::Task<> signOut();

    // Every event from now on, with the session it leaves (none after signedOut).
    [[nodiscard]] ListenerHandle onAuthStateChange(Listener listener);

    // Headers of a request made for the signed-in user: the key and the user's token (or the key
    // itself when it is a token and nobody is signed in).
    QString bearerToken() const;
    const QString& apiKey() const { return apiKey_; }
    Duration refreshMargin() const { return options_.refreshTick * options_.refreshTicks; }

private:
    struct Reply;
    QCoro::Task<Json> _call(QByteArray method, QString path, std::optional<Json> body, QString bearer);
    QCoro::Task<SupabaseSession> _refresh();
    QCoro::Task<> _adopt(SupabaseSession session, AuthChangeEvent event);
    QCoro::Task<> _drop();
    QCoro::Task<> _persist();
    void _tick();

    HttpClient& http_;
    Clock& clock_;
    QString baseUrl_;
    QString apiKey_;
    std::unique_ptr<SessionSecretStore> store_;
    std::string storageKey_;
    SupabaseAuthOptions options_;
    std::optional<SupabaseSession> session_;
    // The PKCE verifier of the last code request; a typed code is verified without it.
    std::string codeVerifier_;
    SingleFlight<SupabaseSession> refreshFlight_;
    SerialChain storeChain_;
    ListenerList<AuthChangeEvent, std::optional<SupabaseSession>> listeners_;
    TimerHandle tickTimer_;
    LifeFlag life_;
};

// The PKCE pair of a code request: a random verifier and its S256 challenge (base64url, no padding).
struct PkcePair {
    std::string verifier;
    std::string challenge;
};
PkcePair makePkcePair();

} // namespace varnelo
