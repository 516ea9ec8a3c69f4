/*
 * Sorts a failed cloud call into "try again", "sign in again" or neither, going first by the
 * exception's type and then by fragments of its text. Both public functions rethrow the stored
 * exception just to reach its real type, and catch it again on the spot. The session test starts
 * with the retry test, so one error cannot be both retryable and an expired session. No state is
 * kept between calls.
 */
#include "data/services/sync/cloud_auth_error.h"

#include "core/async/race.h"
#include "core/http/http_error.h"
#include "core/supabase/supabase_errors.h"

#include <QString>

#include <optional>
#include <string>
#include <string_view>

namespace varnelo {
namespace {

// The fragment lists in this file must be written in lower case, since they are searched for in
// this lowered text.
std::string _lowerText(const std::exception_ptr& error) {
    return QString::fromStdString(errorFullText(error)).toLower().toStdString();
}

bool _containsAny(const std::string& text, std::initializer_list<std::string_view> fragments) {
    for (const auto fragment : fragments) {
        if (text.find(fragment) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The status of an authentication error of the backend client; none when it has no number.
std::optional<int> _authStatus(const std::exception_ptr& error, bool* isAuthError) {
    *isAuthError = true;
    try {
        std::rethrow_exception(error);
    } catch (const AuthApiException& e) {
        return e.status();
    } catch (const AuthUnknownException& e) {
        // A status of zero or below becomes "no number", which the session test treats more
        // leniently than a wrong number.
        return e.status() > 0 ? std::optional<int>(e.status()) : std::nullopt;
    } catch (const AuthSessionMissingException&) {
        return 400;
    } catch (const AuthInvalidTokenException&) {
        return std::nullopt;
    } catch (const AuthRetryableFetchException& e) {
        return e.status();
    } catch (...) {
        *isAuthError = false;
    }
    return std::nullopt;
}

} // namespace

bool isRetryableCloudAuthError(const std::exception_ptr& error) {
    if (!error) {
        return false;
    }
    try {
        std::rethrow_exception(error);
    } catch (const AuthRetryableFetchException&) {
        return true;
    } catch (const FunctionsFetchException&) {
        return true;
    } catch (const TimeoutException&) {
        return true;
    } catch (const HttpException& e) {
        switch (e.kind()) {
        case HttpErrorKind::connection:
        case HttpErrorKind::connectTimeout:
        case HttpErrorKind::sendTimeout:
        case HttpErrorKind::receiveTimeout:
            return true;
        // Other HTTP kinds are not final: they still go through the text search below.
        default:
            break;
        }
    } catch (const AuthUnknownException& e) {
        // A retryable inner error settles the answer. If the inner one is not retryable, the text
        // of the wrapper is still searched.
        if (e.original() && isRetryableCloudAuthError(e.original())) {
            return true;
        }
    } catch (...) {
    }
    return _containsAny(_lowerText(error),
                        {"handshake", "connection terminated", "connection reset", "connection closed",
                         "connection refused", "connection timed out", "failed to connect", "failed to fetch",
                         "network", "socket", "timed out", "timeout"});
}

bool isCloudSessionExpiredError(const std::exception_ptr& error) {
    // A message holding both "session expired" and "timeout" stops here as retryable, so a bad
    // connection does not force a new sign-in.
    if (!error || isRetryableCloudAuthError(error)) {
        return false;
    }
    const std::string text = _lowerText(error);
    bool isAuthError = false;
    const std::optional<int> status = _authStatus(error, &isAuthError);
    try {
        std::rethrow_exception(error);
    } catch (const AuthApiException& e) {
        const QString code = QString::fromStdString(e.code()).toLower();
        // Returns before the text search: a 503 that mentions "session expired" is a server
        // failure and leaves the login alone.
        if (e.status() >= 500) {
            return false;
        }
        if (e.status() == 400 || e.status() == 401) {
            // These codes must match exactly. A 400 with another code falls through to the text
            // search.
            for (const char* expired : {"invalid_refresh_token", "refresh_token_not_found", "session_expired",
                                        "session_missing", "invalid_jwt"}) {
                if (code == QLatin1String(expired)) {
                    return true;
                }
            }
        }
    } catch (const AuthInvalidTokenException&) {
        return true;
    } catch (const AuthSessionMissingException&) {
        return true;
    } catch (...) {
    }
    if (_containsAny(text, {"session expired", "session_expired", "session missing", "session_missing",
                            "auth session missing", "invalid refresh token", "refresh token not found",
                            "refresh_token_not_found", "invalid_jwt", "invalid jwt"})) {
        // For an authentication error the phrase needs a fitting status: 401 or no number passes,
        // 403 does not.
        if (isAuthError) {
            return !status || *status == 400 || *status == 401;
        }
        try {
            std::rethrow_exception(error);
        } catch (const PostgrestException& e) {
            // Here the code decides, whatever the phrase says. Errors of other types are taken at
            // their word below.
            return e.code() == "401" || e.code() == "PGRST301";
        } catch (...) {
        }
        return true;
    }
    // "token" or "jwt" alone is too vague, so it counts only with a known 401; an empty status
    // compares unequal.
    return isAuthError && status == 401 && _containsAny(text, {"not authenticated", "jwt", "token"});
}

} // namespace varnelo
