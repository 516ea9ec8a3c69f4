#pragma once

#include "core/async/clock.h"
#include "core/async/listener_list.h"
#include "core/errors/app_exception.h"
#include "core/http/http_client.h"
#include "core/supabase/access_token_source.h"
#include "core/supabase/supabase_auth.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <exception>
#include <functional>
#include <optional>
#include <string>

namespace varnelo {

class SupabaseClient;

// Who is signed in, as the rest of the app sees it.
struct AppSessionState {
    std::optional<std::string> userId;
    std::optional<std::string> email;
    bool isSignedIn = false;

    static const AppSessionState& signedOut();
    static AppSessionState signedIn(const SupabaseUser& user);
    bool operator==(const AppSessionState&) const = default;
};

struct RegistrationStartResult {
    // True when the new account must confirm its e-mail with a code of type signup; false when a
    // login code of type e-mail has already been sent.
    bool needsEmailVerification = false;
};

struct UsernameLoginResult {
    bool passwordChangeRequired = false;
};

// The address has no account and registration is open; the profile page switches to registration.
class RegistrationRequiredException : public AppException {
public:
    RegistrationRequiredException()
        : AppException("REGISTRATION_REQUIRED") {}
};

// The failure of a code request for an address without an account.
bool isUnknownEmailOtpError(const std::exception_ptr& error);

// The app's account operations over the process-wide backend client (read anew at every call, so
// a backend that was never set up simply counts as none): the current session, its changes,
// sign-in by e-mail code or by username and password, registration, and sign-out. Failures are
// AppException with a ready Chinese message, or the backend client's own failures.
class SupabaseAuthService : public AccessTokenSource {
public:
    // `webApiBaseUrl` is the product web API's origin (registration).
    SupabaseAuthService(Clock& clock, QString webApiBaseUrl);

    std::optional<SupabaseUser> currentUser() const;
    // Cheap and never fails: the signed-out value when there is no client or no session.
    AppSessionState getCurrentSession() const;
    // Hands `onValue` the current session at once, then one value per change of the sign-in, until
    // the handle is dropped. A change event without a user goes to `onError`.
    [[nodiscard]] ListenerHandle authStateChanges(std::function<void(const AppSessionState&)> onValue,
                                                  std::function<void(std::exception_ptr)> onError = {}) const;

    QCoro::Task<> sendOtp(std::string email);
    QCoro::Task<> verifyOtp(std::string email, std::string code, OtpType type);
    QCoro::Task<UsernameLoginResult> signInWithUsername(std::string identifier, std::string password);
    QCoro::Task<RegistrationStartResult> startRegistration(std::string email, std::string password,
                                                           std::string username);
    QCoro::Task<> finalizeRegistration(std::string password, std::string username);
    QCoro::Task<> signOut();

    std::string currentAccessToken() const override;
    QCoro::Task<bool> renewAccessToken(Duration limit) override;

    // Limit of the two procedure calls that have none of their own.
    static constexpr Duration kCallTimeout = std::chrono::seconds(10);

private:
    static SupabaseClient* _client();
    static SupabaseClient& _requireClient();

    Clock& clock_;
    QString webApiBaseUrl_;
    HttpClient http_;
};

} // namespace varnelo
