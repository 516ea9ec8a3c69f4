/*
 * Checks how exceptions from HTTP, Supabase and plain application errors are sorted into three
 * verdicts: worth retrying, session expired, and email unknown. Each error is wrapped in an
 * exception_ptr and handed to the classifiers, which have to work from its type, status, code and
 * message. The first test runs every row through two classifiers, so that an error landing in the
 * wrong class, or in both, is noticed.
 */
#include "core/async/race.h"
#include "core/http/http_error.h"
#include "core/supabase/supabase_errors.h"
#include "data/services/sync/cloud_auth_error.h"
#include "data/services/sync/supabase_auth_service.h"

#include <gtest/gtest.h>

using namespace varnelo;
using namespace std::chrono_literals;

TEST(CloudAuthError, Classifiers) {
    // No row expects both flags. Several expect neither, which means the error is to be treated as
    // an ordinary failure.
    struct Case {
        const char* name;
        std::exception_ptr error;
        bool retryable;
        bool expired;
    };
    // The parameter is generic so that the concrete exception type is captured; taking a common
    // base by value would slice off the status and code. It also allows nesting, as in the wrapped
    // network failure.
    const auto e = [](auto error) { return std::make_exception_ptr(error); };
    // Near misses matter most here. A time-out whose text says "session expired" is still
    // retryable, as the kind of failure outranks the words. A 403 never counts as expired in these
    // rows, not even with matching text, and an API error with status 503 is neither class despite
    // its session_expired code. For database errors PGRST301 and "401" count, but PGRST303 does
    // not.
    const Case cases[] = {
        {"auth fetch failure", e(AuthRetryableFetchException(0)), true, false},
        {"gateway 503", e(AuthRetryableFetchException(503)), true, false},
        {"time-out saying session expired", e(TimeoutException("session expired", 6s)), true, false},
        {"connection failure", e(HttpException(HttpErrorKind::connection)), true, false},
        {"receive time-out", e(HttpException(HttpErrorKind::receiveTimeout)), true, false},
        {"function unreachable", e(FunctionsFetchException()), true, false},
        {"wrapped network failure", e(AuthUnknownException(e(HttpException(HttpErrorKind::connection)))),
         true, false},
        {"plain text socket", e(AppException("Socket closed")), true, false},
        {"bad status", e(HttpException(HttpErrorKind::badStatus, 500)), false, false},
        {"401 invalid_jwt", e(AuthApiException(401, "invalid_jwt", "invalid JWT")), false, true},
        {"400 refresh token not found",
         e(AuthApiException(400, "refresh_token_not_found",
                            "Invalid Refresh Token: Refresh Token Not Found")),
         false, true},
        {"400 already used by text",
         e(AuthApiException(400, "refresh_token_already_used", "Invalid Refresh Token: Already Used")), false,
         true},
        {"503 with an expired code", e(AuthApiException(503, "session_expired", "x")), false, false},
        {"403 session text", e(AuthApiException(403, "bad_jwt", "session expired")), false, false},
        {"403 wrong code", e(AuthApiException(403, "otp_expired", "Token has expired or is invalid")), false,
         false},
        {"401 not authenticated", e(AuthApiException(401, "", "not authenticated")), false, true},
        {"session missing", e(AuthSessionMissingException()), false, true},
        {"invalid token", e(AuthInvalidTokenException()), false, true},
        {"database PGRST301", e(PostgrestException(401, "PGRST301", "invalid JWT")), false, true},
        {"database 401", e(PostgrestException(401, "401", "Invalid JWT")), false, true},
        {"database other code", e(PostgrestException(401, "PGRST303", "invalid jwt")), false, false},
        {"plain expired text", e(AppException("Auth session missing!")), false, true},
        {"plain other text", e(AppException("用户名或密码错误")), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isRetryableCloudAuthError(c.error), c.retryable);
        EXPECT_EQ(isCloudSessionExpiredError(c.error), c.expired);
    }
}

// The verdict can come from the code, as with otp_disabled, or from the message alone, as with the
// plain exception and the 400 without a code.
TEST(CloudAuthError, UnknownEmail) {
    const auto e = [](auto error) { return std::make_exception_ptr(error); };
    EXPECT_TRUE(
        isUnknownEmailOtpError(e(AuthApiException(422, "otp_disabled", "Signups not allowed for otp"))));
    EXPECT_TRUE(isUnknownEmailOtpError(e(AppException("Email not found"))));
    EXPECT_TRUE(isUnknownEmailOtpError(e(AuthApiException(400, "", "No user with this address"))));
    // A rate limit or a network failure says nothing about whether the address exists, so neither
    // may be reported as an unknown email.
    EXPECT_FALSE(
        isUnknownEmailOtpError(e(AuthApiException(429, "over_email_send_rate_limit", "rate limit"))));
    EXPECT_FALSE(isUnknownEmailOtpError(e(AuthRetryableFetchException(0))));
}
