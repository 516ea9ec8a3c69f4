/*
 * Converts login sessions between JSON and SupabaseSession and reads the claims of a JWT.
 * sessionFromJson accepts a server reply as well as the map sessionToJson writes, because both use
 * the same keys. Single fields are read leniently, a wrong type counting as missing, but at the
 * end a session without both tokens and a user id is refused as a whole.
 */
#include "core/supabase/supabase_session.h"

#include "core/json/json_text.h"

#include <QByteArray>

namespace varnelo {
namespace {

std::string _sessionText(const Json& map, std::string_view key) {
    const Json& value = jsonField(map, key);
    return value.is_string() ? value.get<std::string>() : std::string();
}

// A fraction is cut off, so 3600.9 gives 3600; a number written as text gives nullopt.
std::optional<std::int64_t> _integer(const Json& map, std::string_view key) {
    const Json& value = jsonField(map, key);
    if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        return static_cast<std::int64_t>(value.get<double>());
    }
    return std::nullopt;
}

} // namespace

bool SupabaseSession::expiresWithin(Instant now, Duration margin) const {
    const auto expiry = Instant(std::chrono::seconds(expiresAt));
    // An expiry in the past makes the difference negative, so an expired token also counts as
    // within a margin of zero or more.
    return expiry - now <= margin;
}

std::optional<SupabaseUser> userFromJson(const Json& json) {
    if (!json.is_object()) {
        return std::nullopt;
    }
    SupabaseUser user{_sessionText(json, "id"), _sessionText(json, "email")};
    if (user.id.empty()) {
        return std::nullopt;
    }
    return user;
}

std::optional<SupabaseSession> sessionFromJson(const Json& json, Instant now) {
    if (!json.is_object()) {
        return std::nullopt;
    }
    SupabaseSession session;
    session.accessToken = _sessionText(json, "access_token");
    session.refreshToken = _sessionText(json, "refresh_token");
    const std::string type = _sessionText(json, "token_type");
    // Without a type in the reply the struct's default "bearer" stays.
    if (!type.empty()) {
        session.tokenType = type;
    }
    // Read before "expires_at", whose fallback adds it to `now`: 1000 and 3600 give 4600. With
    // neither key the session expires at `now`.
    session.expiresIn = _integer(json, "expires_in").value_or(0);
    const auto nowSeconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    session.expiresAt = _integer(json, "expires_at").value_or(nowSeconds + session.expiresIn);
    const auto user = userFromJson(jsonField(json, "user"));
    if (session.accessToken.empty() || session.refreshToken.empty() || !user) {
        return std::nullopt;
    }
    session.user = *user;
    return session;
}

Json sessionToJson(const SupabaseSession& session) {
    return Json{
        {"access_token", session.accessToken},
        {"token_type", session.tokenType},
        {"expires_in", session.expiresIn},
        {"expires_at", session.expiresAt},
        {"refresh_token", session.refreshToken},
        {"user", Json{{"id", session.user.id}, {"email", session.user.email}}},
    };
}

std::optional<Json> jwtClaims(const std::string& token) {
    const QByteArray raw = QByteArray::fromStdString(token);
    const QList<QByteArray> parts = raw.split('.');
    // Empty parts count too, so "a.b." passes: the signature is not looked at.
    if (parts.size() != 3 || parts[1].isEmpty()) {
        return std::nullopt;
    }
    // Without the abort flag Qt skips foreign characters and would decode what is left.
    const auto decoded = QByteArray::fromBase64Encoding(
        parts[1], QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) {
        return std::nullopt;
    }
    const QByteArray& bytes = decoded.decoded;
    auto claims = parseJson(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    if (!claims || !claims->is_object()) {
        return std::nullopt;
    }
    return claims;
}

} // namespace varnelo
