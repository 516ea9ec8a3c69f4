/*
 * Checks how the app learns of a newer release: comparing versions, parsing the manifest, reading
 * the local version from the host and fetching the manifest over HTTP. Comparison and parsing are
 * tested alone with tables, while the fetch runs against a fake server whose requests can be
 * inspected and whose replies can be scripted. Service and server share one fake clock, so the
 * timeout test passes through eight seconds without waiting for them. Failures arrive as
 * AppException with a fixed text, or as HttpException for a bad status or a timeout.
 */
#include "data/services/app/app_update_service.h"

#include "core/async/run_task.h"
#include "core/errors/app_exception.h"
#include "core/http/http_error.h"
#include "core/json/json.h"
#include "fakes/release_manifest_fake.h"
#include "support/fake_clock.h"
#include "support/fake_host_platform.h"
#include "support/pending_task.h"

#include <QHostAddress>
#include <QNetworkInterface>

#include <gtest/gtest.h>

using namespace varnelo;
using namespace varnelo::testing;

namespace {

// Turns the outcome of a parse into text so that a table can compare messages. "parsed" matches
// none of the expected messages, so a document that is accepted by mistake fails its row. Other
// exception types are not caught and fail the test by themselves.
std::string manifestFailureText(const Json& document) {
    try {
        AppUpdateManifest::fromJson(document);
    } catch (const AppException& error) {
        return error.what();
    }
    return "parsed";
}

} // namespace

TEST(AppUpdateVersionCompare, PartsCompareAsNumbersAndEqualVersionsByBuildNumber) {
    struct Case {
        const char* local;
        std::int64_t build;
        const char* remote;
        std::optional<std::int64_t> code;
        bool newer;
    };
    // Parts are compared as numbers from the left, so 1.10.0 beats 1.2.0 although it sorts lower
    // as text. Missing parts count as 0, which makes 1.2 equal to 1.2.0. Only for equal versions
    // does the build number decide: 16 against 15 is newer, while 15 or no number is not. When the
    // versions differ it is ignored, so 1.1.9 with build 99 stays older than 1.2.0. A leading v
    // does not matter.
    const Case cases[] = {
        {"1.2.0", 15, "1.10.0", std::nullopt, true},
        {"1.10.0", 15, "1.2.0", 99, false},
        {"1.2.0", 15, "1.1.9", 99, false},
        {"1.2.0", 15, "1.2", 16, true},
        {"1.2.0", 15, "1.2", 15, false},
        {"1.2.0", 15, "1.2", std::nullopt, false},
        {"1.2.0", 15, "1.2.0.1", std::nullopt, true},
        {"1.2.0", 0, "v2", std::nullopt, true},
        {"v2", 0, "2.0.0", 1, true},
        {"1.10.0", 3, "1.10.0-beta", std::nullopt, false},
        {"1.10.0-beta", 3, "1.10.1", std::nullopt, true},
        {" 1.2.0 ", 15, " 1.2.1 ", std::nullopt, true},
        {"1.2.x", 15, "1.2.0", 16, true},
        {"", 0, "0.0.1", std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.local) + " vs " + c.remote);
        EXPECT_EQ(AppUpdateService::isRemoteVersionNewer(c.local, c.build, c.remote, c.code), c.newer);
    }
}

TEST(AppUpdateManifestParse, ReadsTheFiveFieldsLeniently) {
    const AppUpdateManifest full = AppUpdateManifest::fromJson(Json::parse(R"({
        "latestVersion": " 1.3.0 ", "versionCode": "20", "apkUrl": " https://x.example/v.exe ",
        "releaseNotes": [" 修复 ", "", "  ", 3], "forceUpgrade": true, "other": 1})"));
    // The braces follow the field order of the manifest: version, code, address, notes, force
    // flag. Blank notes are gone, and the number 3 among the notes has become text.
    EXPECT_EQ(full, (AppUpdateManifest{"1.3.0", 20, "https://x.example/v.exe", {"修复", "3"}, true}));

    struct Case {
        const char* name;
        const char* document;
        std::optional<std::int64_t> versionCode;
        bool forceUpgrade;
        std::size_t notes;
    };
    // Unusable optional fields fall back instead of failing the parse. The integer 16 and the text
    // " 17 " are codes, but 16.0, "17a" and "0x10" give none. The force flag needs a real JSON
    // true, so neither the text "true" nor the number 1 can force an upgrade. Notes that are null
    // count as an empty list.
    const Case cases[] = {
        {"code as integer", R"({"latestVersion":"1","apkUrl":"https://a","versionCode":16})", 16, false, 0},
        {"code as float", R"({"latestVersion":"1","apkUrl":"https://a","versionCode":16.0})", std::nullopt,
         false, 0},
        {"code as text", R"({"latestVersion":"1","apkUrl":"https://a","versionCode":" 17 "})", 17, false, 0},
        {"code not a number", R"({"latestVersion":"1","apkUrl":"https://a","versionCode":"17a"})",
         std::nullopt, false, 0},
        {"code as hex", R"({"latestVersion":"1","apkUrl":"https://a","versionCode":"0x10"})", std::nullopt,
         false, 0},
        {"force as text", R"({"latestVersion":"1","apkUrl":"https://a","forceUpgrade":"true"})", std::nullopt,
         false, 0},
        {"force as 1", R"({"latestVersion":"1","apkUrl":"https://a","forceUpgrade":1})", std::nullopt, false,
         0},
        {"notes of blanks", R"({"latestVersion":"1","apkUrl":"https://a","releaseNotes":[" ",""]})",
         std::nullopt, false, 0},
        {"notes null", R"({"latestVersion":"1","apkUrl":"https://a","releaseNotes":null})", std::nullopt,
         false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AppUpdateManifest manifest = AppUpdateManifest::fromJson(Json::parse(c.document));
        EXPECT_EQ(manifest.versionCode, c.versionCode);
        EXPECT_EQ(manifest.forceUpgrade, c.forceUpgrade);
        EXPECT_EQ(manifest.releaseNotes.size(), c.notes);
    }

    // The version and the package address are required, and a blank text counts as missing. Notes
    // that are present but not a list make the format invalid instead. The last document is an
    // array, which has no keys, so it reports missing fields and not a bad format.
    const std::pair<const char*, const char*> failures[] = {
        {R"({"latestVersion":"1.3.0"})", "版本清单缺少必要字段"},
        {R"({"latestVersion":"  ","apkUrl":"https://a"})", "版本清单缺少必要字段"},
        {R"({"apkUrl":"https://a"})", "版本清单缺少必要字段"},
        {R"({"latestVersion":"1","apkUrl":"https://a","releaseNotes":"修复"})", "版本清单格式无效"},
        {R"({"latestVersion":"1","apkUrl":"https://a","releaseNotes":{"a":1}})", "版本清单格式无效"},
        {R"(["1.3.0"])", "版本清单缺少必要字段"},
    };
    for (const auto& [document, message] : failures) {
        SCOPED_TRACE(document);
        EXPECT_EQ(manifestFailureText(Json::parse(document)), message);
    }
}

TEST(AppUpdateService, LocalVersionIsTrimmedAndABadBuildNumberCountsZero) {
    FakeClock clock{utcInstant(2026, 3, 2, 2)};
    FakeHostPlatform host;
    AppUpdateService service(clock, host, QStringLiteral("https://releases.example.com"));
    host.setVersion({" 2.3.0 ", " 41 "});
    EXPECT_EQ(service.getLocalVersion().version, "2.3.0");
    EXPECT_EQ(service.getLocalVersion().buildNumber, 41);
    // "41b" is refused as a whole, not read as 41. With build 0, an equal remote version that
    // carries a positive code then counts as newer.
    host.setVersion({"2.3.0", "41b"});
    EXPECT_EQ(service.getLocalVersion().buildNumber, 0);
    host.failVersion();
    // A failing host is passed on to the caller, not hidden behind a default version.
    EXPECT_THROW(service.getLocalVersion(), AppException);
}

TEST(AppUpdateService, FetchAsksForTheManifestWithoutCaches) {
    FakeClock clock{utcInstant(2026, 3, 2, 2)};
    ReleaseManifestFake fake{clock};
    ASSERT_TRUE(fake.listen());
    FakeHostPlatform host;
    // The base address gets an extra slash here; the path checked below must still begin with a
    // single one.
    AppUpdateService service(clock, host, fake.baseUrl() + QStringLiteral("/"));

    const AppUpdateManifest manifest = runTask(service.fetchManifest());
    EXPECT_EQ(manifest.latestVersion, "1.3.0");
    EXPECT_EQ(manifest.versionCode, 20);
    // This has to stop the test on failure, because back() below needs at least one recorded
    // request.
    ASSERT_EQ(fake.manifestHits(), 1);
    const FakeHttpRequest& request = fake.requests().back();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, "/releases/windows/version.json");
    ASSERT_EQ(request.query.size(), 1u);
    // The query value t is the clock's time in milliseconds since the epoch. It changes the
    // address from one moment to the next, so a cache that ignores the headers has no stored
    // answer to give.
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
    EXPECT_EQ(request.queryValue("t"), QString::number(millis));
    EXPECT_EQ(request.header("Cache-Control"), "no-cache, no-store");
    EXPECT_EQ(request.header("Pragma"), "no-cache");

    // An empty body gets a message of its own instead of a parser error. The 503 reply further
    // down does carry valid JSON, yet its status alone must make the fetch fail.
    fake.script("/releases/windows/version.json", FakeReply::text("", "application/json"));
    try {
        runTask(service.fetchManifest());
        // Reached only when no exception came; without this line an accepted empty manifest would
        // pass unnoticed.
        FAIL();
    } catch (const AppException& error) {
        EXPECT_STREQ(error.what(), "版本清单为空");
    }
    fake.script("/releases/windows/version.json", FakeReply::json(Json{{"error", "x"}}, 503));
    EXPECT_THROW(runTask(service.fetchManifest()), HttpException);
}

TEST(AppUpdateService, ManifestWaitsAtMostEightSeconds) {
    FakeClock clock{utcInstant(2026, 3, 2, 2)};
    ReleaseManifestFake fake{clock};
    ASSERT_TRUE(fake.listen());
    FakeHostPlatform host;
    AppUpdateService service(clock, host, fake.baseUrl());
    // The answer is due one second after the limit, so the fetch can only end through its timeout.
    fake.script("/releases/windows/version.json",
                FakeReply::json(fake.manifest()).after(std::chrono::seconds(9)));

    // The count is taken before the task is created, because a task may arm timers as soon as it
    // starts and those have to be included in the difference.
    const std::uint64_t armedBefore = clock.scheduledCount();
    PendingTask<AppUpdateManifest> fetch(service.fetchManifest());
    // The server may hold the request before the client has heard it went out and armed the wait
    // for the answer: the clock moves only once the client's connect limit, the server's delay and
    // the wait for the answer were armed (the connect limit is gone again by then).
    ASSERT_TRUE(processEventsUntil([&] {
        // scheduledCount is a running total, while pendingTimers counts what is still waiting:
        // here the server's delay and the client's wait for the answer. Moving the clock earlier
        // could leave the client's limit starting from a later time than the test assumes.
        return fake.repliesInFlight() == 1 && clock.scheduledCount() >= armedBefore + 3 &&
               clock.pendingTimers() == 2;
    }));
    // 7900 ms is just short of the limit and must leave the fetch open; 100 ms more makes exactly
    // 8000 and must end it. Checking both sides catches a limit that is too short as well as one
    // that is too long.
    clock.advance(std::chrono::milliseconds(7900));
    EXPECT_FALSE(fetch.isDone());
    clock.advance(std::chrono::milliseconds(100));
    ASSERT_TRUE(fetch.wait());
    try {
        fetch.get();
        FAIL();
    } catch (const HttpException& error) {
        EXPECT_TRUE(error.isTimeout());
    }
    // The clock now stands at ten seconds, past the nine of the server's delay, so the late reply
    // falls due while the fake still exists and the client has already given up.
    clock.advance(std::chrono::seconds(2));
}

TEST(AppUpdateService, ReleaseHostMustBeHttpsUnlessLoopback) {
    FakeClock clock{utcInstant(2026, 3, 2, 2)};
    FakeHostPlatform host;
    for (const QString& base : {QStringLiteral(""), QStringLiteral("http://releases.example.com"),
                                QStringLiteral("ftp://releases.example.com"),
                                QStringLiteral("releases.example.com"), QStringLiteral("file:///tmp")}) {
        SCOPED_TRACE(base.toStdString());
        // The constructor accepts any of these addresses; the check belongs to the fetch. That is
        // why only the fetch stands inside the try block.
        AppUpdateService service(clock, host, base);
        try {
            runTask(service.fetchManifest());
            FAIL();
        } catch (const AppException& error) {
            EXPECT_STREQ(error.what(), "版本更新地址无效");
        }
    }

    // A release host on this machine's network address over plain http gets no request at all.
    QHostAddress networkAddress;
    // Takes the first IPv4 address that is not loopback, so that the permission for plain http on
    // loopback does not apply.
    for (const QHostAddress& address : QNetworkInterface::allAddresses()) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol && !address.isLoopback()) {
            networkAddress = address;
            break;
        }
    }
    // Some machines have no such address. The list of bad addresses above has been checked by
    // then, and only the rest is skipped.
    if (networkAddress.isNull()) {
        GTEST_SKIP() << "no network address besides loopback";
    }
    ReleaseManifestFake fake{clock};
    // Port 0 lets the system pick a free port, which baseUrl() then has to contain.
    ASSERT_TRUE(fake.listen(0, networkAddress));
    AppUpdateService plain(clock, host, fake.baseUrl());
    EXPECT_THROW(runTask(plain.fetchManifest()), AppException);
    // The exception alone does not tell when the fetch was refused. The server is really listening
    // here, so zero requests show that nothing was sent to it.
    EXPECT_EQ(fake.requests().size(), 0u);
}
