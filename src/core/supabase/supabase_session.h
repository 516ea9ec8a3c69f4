#pragma once

#include "core/async/instant.h"

#include "core/json/json_fwd.h"

#include <cstdint>
#include <optional>
#include <string>

namespace varnelo {

// The signed-in user as the authentication API describes it.
struct SupabaseUser {
    std::string id;
    // Empty when the account has none.
    std::string email;

    bool operator==(const SupabaseUser&) const = default;
};

// A login session: the short-lived access token (a JWT), the refresh token that renews it, and
// the user. `expiresAt` is Unix seconds.
struct SupabaseSession {
    std::string accessToken;
    std::string refreshToken;
    std::string tokenType = "bearer";
    std::int64_t expiresIn = 0;
    std::int64_t expiresAt = 0;
    SupabaseUser user;

    // True when the access token expires within `margin` of `now`.
    bool expiresWithin(Instant now, Duration margin) const;

    bool operator==(const SupabaseSession&) const = default;
};

// Reads a session reply (or a stored session). `now` fills "expires_at" from "expires_in" when
// the reply has none. Nullopt when a token or the user id is missing.
std::optional<SupabaseSession> sessionFromJson(const Json& json, Instant now);
// The stored form: the reply's shape.
Json sessionToJson(const SupabaseSession& session);
std::optional<SupabaseUser> userFromJson(const Json& json);

// The claims of a JWT (its middle part), without checking the signature; nullopt when the text
// is not a JWT whose claims are a JSON map.
std::optional<Json> jwtClaims(const std::string& token);

} // namespace varnelo
