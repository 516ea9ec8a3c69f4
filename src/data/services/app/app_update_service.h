#pragma once

#include "core/http/http_client.h"
#include "core/json/json_fwd.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnelo {

class Clock;
class HostPlatform;

// The release manifest: what the newest release is and where to get it.
struct AppUpdateManifest {
    static constexpr std::string_view kMissingFieldsMessage = "版本清单缺少必要字段";
    static constexpr std::string_view kInvalidMessage = "版本清单格式无效";

    std::string latestVersion;
    std::optional<std::int64_t> versionCode;
    std::string apkUrl;
    std::vector<std::string> releaseNotes;
    bool forceUpgrade = false;

    // Fails with kMissingFieldsMessage when the version or the link is empty (or the document is
    // no map), with kInvalidMessage when the notes are not a list.
    static AppUpdateManifest fromJson(const Json& document);
    bool operator==(const AppUpdateManifest&) const = default;
};

struct AppLocalVersion {
    std::string version;
    std::int64_t buildNumber = 0;
};

// Reads the release manifest from the release host and compares versions.
class AppUpdateService {
public:
    static constexpr const char* kManifestPath = "/releases/windows/version.json";
    static constexpr std::string_view kEmptyManifestMessage = "版本清单为空";
    static constexpr std::string_view kReleaseHostMessage = "版本更新地址无效";

    // `releaseBaseUrl`: the release host's origin (https; http only to a loopback host). `clock`
    // and `host` must outlive the service.
    AppUpdateService(Clock& clock, HostPlatform& host, QString releaseBaseUrl);

    // The installed version (trimmed) and build number (0 when it is no integer); throws when the
    // host cannot tell.
    AppLocalVersion getLocalVersion() const;
    // A cancelled `token` ends the request at once (CancelledException).
    QCoro::Task<AppUpdateManifest> fetchManifest(std::optional<CancelToken> token = std::nullopt);

    static bool isRemoteVersionNewer(std::string_view localVersion, std::int64_t localBuildNumber,
                                     std::string_view remoteVersion,
                                     std::optional<std::int64_t> remoteVersionCode);

    HostPlatform& host() const { return host_; }

private:
    Clock& clock_;
    HostPlatform& host_;
    QString releaseBaseUrl_;
    HttpClient http_;
};

// A decimal integer with an optional sign, nothing else; nullopt otherwise (also on overflow).
std::optional<std::int64_t> parseDecimalInteger(std::string_view text);

} // namespace varnelo
