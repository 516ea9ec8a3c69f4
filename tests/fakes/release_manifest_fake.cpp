/*
 * Serves one JSON release manifest from the fake HTTP server, seeded with a 1.3.0 release.
 */
#include "fakes/release_manifest_fake.h"

namespace varnelo::testing {

ReleaseManifestFake::ReleaseManifestFake(Clock& clock)
    : FakeHttpServer(clock)
    , manifest_(Json{{"latestVersion", "1.3.0"},
                     {"versionCode", 20},
                     {"apkUrl", "https://downloads.example.com/varnelo-1.3.0.exe"},
                     {"releaseNotes", Json::array({"修复若干问题"})},
                     {"forceUpgrade", false}}) {
    // The handler reads manifest_ per request, so a later setManifest changes the next reply.
    route("GET", QString::fromLatin1(kManifestPath),
          [this](const FakeHttpRequest&) { return FakeReply::json(manifest_); });
}

} // namespace varnelo::testing
