#pragma once

#include "core/json/json.h"
#include "fakes/fake_http_server.h"

namespace varnelo::testing {

// The release host on a loopback port: GET "/releases/windows/version.json" answers the manifest
// set by the test (a newer release with a download link by default). Unhappy replies are scripted
// per test with script("/releases/windows/version.json", ...).
class ReleaseManifestFake : public FakeHttpServer {
public:
    static constexpr const char* kManifestPath = "/releases/windows/version.json";

    explicit ReleaseManifestFake(Clock& clock = Clock::system());

    void setManifest(Json manifest) { manifest_ = std::move(manifest); }
    const Json& manifest() const { return manifest_; }
    int manifestHits() const { return hits(QString::fromLatin1(kManifestPath)); }

private:
    Json manifest_;
};

} // namespace varnelo::testing
