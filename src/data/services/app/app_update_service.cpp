/*
 * Fetches the release manifest over HTTP, checks it, and decides whether the release it names is
 * newer than the installed one. fetchManifest validates the configured address, sends the request
 * and hands the decoded body to AppUpdateManifest::fromJson, which throws AppException for an
 * unusable document. The comparison is a separate static step: the caller passes it the values
 * from getLocalVersion and from the manifest. Number parsing is strict for build numbers and
 * lenient for version texts.
 */
#include "data/services/app/app_update_service.h"

#include "core/errors/app_exception.h"
#include "core/json/json.h"
#include "core/json/json_text.h"
#include "core/platform/host_platform.h"
#include "core/text/unicode_text.h"
#include "data/models/fund_models.h"

#include <QUrl>

#include <algorithm>
#include <charconv>
#include <chrono>

namespace varnelo {
namespace {

std::string _manifestText(const Json& document, std::string_view key) {
    return asString(jsonField(document, key), "");
}

std::optional<std::int64_t> _manifestVersionCode(const Json& value) {
    // A float reads as "16.0", which is no integer; true reads as "true".
    if (value.is_number_float() || value.is_boolean()) {
        return std::nullopt;
    }
    // The empty fallback text has no digits, so a value that yields no text ends as nullopt
    // instead of 0.
    return parseDecimalInteger(asString(value, ""));
}

// The parts of a version text: each the value of its first run of digits, 0 without one.
std::vector<std::int64_t> _versionParts(std::string_view version) {
    // Splits at dots and keeps empty parts, so positions stay aligned: "v1.10-beta.3" gives 1, 10,
    // 3 and "2..1" gives 2, 0, 1. An empty text still gives one part, 0.
    std::vector<std::int64_t> parts;
    const std::string_view trimmed = trimText(version);
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = trimmed.find('.', start);
        const std::string_view part =
            trimmed.substr(start, dot == std::string_view::npos ? dot : dot - start);
        const auto digit =
            std::find_if(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
        std::int64_t value = 0;
        if (digit != part.end()) {
            const auto end = std::find_if(digit, part.end(), [](char c) { return c < '0' || c > '9'; });
            const std::string_view digits(&*digit, static_cast<std::size_t>(end - digit));
            if (std::from_chars(digits.data(), digits.data() + digits.size(), value).ec != std::errc()) {
                // from_chars leaves value untouched when the number does not fit, which would make
                // a huge part count as 0. The largest integer keeps it sorted above ordinary
                // parts.
                value = std::numeric_limits<std::int64_t>::max();
            }
        }
        parts.push_back(value);
        if (dot == std::string_view::npos) {
            break;
        }
        start = dot + 1;
    }
    return parts;
}

} // namespace

// The sign is taken off by hand because from_chars does not accept a leading plus. What remains
// must be digits throughout, so " +12 " gives 12, while "+-5", "1.0" and a lone "-" give nullopt.
std::optional<std::int64_t> parseDecimalInteger(std::string_view text) {
    std::string_view digits = trimText(text);
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    if (std::from_chars(digits.data(), digits.data() + digits.size(), value).ec != std::errc()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

// The notes are checked before the required texts, so a document with both a malformed notes value
// and an empty version fails with kInvalidMessage. A missing version code is no error; it stays
// nullopt and merely takes no part in the comparison.
AppUpdateManifest AppUpdateManifest::fromJson(const Json& document) {
    if (!document.is_object()) {
        throw AppException(std::string(kMissingFieldsMessage));
    }
    AppUpdateManifest manifest;
    manifest.latestVersion = _manifestText(document, "latestVersion");
    manifest.versionCode = _manifestVersionCode(jsonField(document, "versionCode"));
    manifest.apkUrl = _manifestText(document, "apkUrl");
    const Json& notes = jsonField(document, "releaseNotes");
    if (!notes.is_null()) {
        if (!notes.is_array()) {
            throw AppException(std::string(kInvalidMessage));
        }
        for (const Json& note : notes) {
            std::string text = asString(note, "");
            if (!text.empty()) {
                manifest.releaseNotes.push_back(std::move(text));
            }
        }
    }
    const Json& force = jsonField(document, "forceUpgrade");
    // Just a JSON true forces the upgrade; a text "true" or the number 1 counts as false.
    manifest.forceUpgrade = force.is_boolean() && force.get<bool>();
    if (manifest.latestVersion.empty() || manifest.apkUrl.empty()) {
        throw AppException(std::string(kMissingFieldsMessage));
    }
    return manifest;
}

AppUpdateService::AppUpdateService(Clock& clock, HostPlatform& host, QString releaseBaseUrl)
    : clock_(clock)
    , host_(host)
    , releaseBaseUrl_(std::move(releaseBaseUrl))
    , http_(clock) {}

AppLocalVersion AppUpdateService::getLocalVersion() const {
    const HostVersionInfo info = host_.versionInfo();
    AppLocalVersion local;
    local.version = std::string(trimText(info.version));
    local.buildNumber = parseDecimalInteger(info.buildNumber).value_or(0);
    return local;
}

QCoro::Task<AppUpdateManifest> AppUpdateService::fetchManifest(std::optional<CancelToken> token) {
    QString base = releaseBaseUrl_.trimmed();
    while (base.endsWith(QLatin1Char('/'))) {
        base.chop(1);
    }
    const QUrl origin(base);
    const QString scheme = origin.scheme().toLower();
    // The manifest decides which link the user is sent to: only over https, like the other hosts.
    const bool secure = scheme == QLatin1String("https") ||
                        (scheme == QLatin1String("http") && isLoopbackHost(origin.host()));
    if (base.isEmpty() || !origin.isValid() || origin.host().isEmpty() || !secure) {
        throw AppException(std::string(kReleaseHostMessage));
    }
    HttpRequest request = HttpRequest::get(base + QLatin1String(kManifestPath));
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now().time_since_epoch()).count();
    // The current time in milliseconds makes the address differ from one request to the next, so a
    // cache that ignores the headers below is still unlikely to answer with an old manifest.
    request.addQuery(QStringLiteral("t"), QString::number(millis));
    request.headers.set(QStringLiteral("Cache-Control"), QStringLiteral("no-cache, no-store"));
    request.headers.set(QStringLiteral("Pragma"), QStringLiteral("no-cache"));
    request.sendTimeout = std::chrono::seconds(8);
    request.receiveTimeout = std::chrono::seconds(8);
    request.cancelToken = std::move(token);
    auto sending = http_.send(std::move(request));
    const HttpResponse response = co_await std::move(sending);
    const std::optional<Json> body = response.decodedJson();
    // A body that does not decode and a literal JSON null are both reported as an empty manifest,
    // before fromJson could report missing fields.
    if (!body || body->is_null()) {
        throw AppException(std::string(kEmptyManifestMessage));
    }
    co_return AppUpdateManifest::fromJson(*body);
}

// The first differing part decides, compared as numbers: 1.10 is newer than 1.9. The shorter
// version is padded with zeros, so 1.2 equals 1.2.0. The build number is a tie-breaker for equal
// versions: 1.2.0 with build 7 against 1.2.0 with code 8 gives true, and without a remote code the
// answer is false. A lower remote version stays older whatever its code.
bool AppUpdateService::isRemoteVersionNewer(std::string_view localVersion, std::int64_t localBuildNumber,
                                            std::string_view remoteVersion,
                                            std::optional<std::int64_t> remoteVersionCode) {
    const std::vector<std::int64_t> local = _versionParts(localVersion);
    const std::vector<std::int64_t> remote = _versionParts(remoteVersion);
    const std::size_t count = std::max(local.size(), remote.size());
    for (std::size_t i = 0; i < count; ++i) {
        const std::int64_t l = i < local.size() ? local[i] : 0;
        const std::int64_t r = i < remote.size() ? remote[i] : 0;
        if (l != r) {
            return r > l;
        }
    }
    return remoteVersionCode && *remoteVersionCode > localBuildNumber;
}

} // namespace varnelo
