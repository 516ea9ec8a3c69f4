/*
 * Checks when AppUpdateController asks for the release manifest, what it publishes and when it
 * wants the user prompted. Each start builds a new service and controller over the same store, so
 * the remembered check time and prompted version carry over as in a real restart. The manifest
 * fake counts its hits, which shows whether a check made a request, and the fake clock sets the
 * age of the last check. Other tests make the store, the version lookup or the reply fail, or stop
 * a check halfway.
 */
#include "app/state/app_update_controller.h"

#include "core/async/run_task.h"
#include "core/json/json.h"
#include "data/services/app/system_settings_service.h"
#include "data/services/local/app_cache_database.h"
#include "data/services/local/local_cache_service.h"
#include "fakes/release_manifest_fake.h"
#include "shared/china_time.h"
#include "support/fake_clock.h"
#include "support/fake_host_platform.h"
#include "support/fake_key_value_store.h"
#include "support/log_capture.h"
#include "support/pending_task.h"

#include <gtest/gtest.h>

using namespace varnelo;
using namespace varnelo::testing;

namespace {

constexpr const char* kUpdateManifestPath = "/releases/windows/version.json";

// The defaults give an ordinary, unforced release with an https link; a test overrides just what
// it is about.
Json updateManifest(const char* version, bool force = false,
                    std::string link = "https://downloads.example.com/v.exe") {
    return Json{{"latestVersion", version},
                {"apkUrl", link},
                {"releaseNotes", Json::array()},
                {"forceUpgrade", force}};
}

class AppUpdateControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fake_.listen());
        // The installed release, older than the 1.3.0 the fake offers at first. The build number
        // is text here and reaches the state as the number 15.
        host_.setVersion({"1.2.0", "15"});
    }

    // A controller as the app makes it at start (a restart makes a new one over the same store).
    AppUpdateController& startUpdateController() {
        // The old controller was made from the old service, so it has to go before that service is
        // replaced in the next line.
        controller_.reset();
        service_ = std::make_unique<AppUpdateService>(clock_, host_, fake_.baseUrl());
        controller_ = std::make_unique<AppUpdateController>(cache_, *service_, settings_, clock_);
        runTask(controller_->initialize());
        return *controller_;
    }

    // Valid after a successful start only: when the version cannot be read, state() is null and
    // this would dereference it.
    const AppUpdateState& updateState() const { return *controller_->state(); }

    // The order matters: later members are built from earlier ones, and the controller, being
    // last, is destroyed before the service, settings, cache and store it was given.
    FakeClock clock_{utcInstant(2026, 3, 2, 2)};
    ReleaseManifestFake fake_{clock_};
    FakeKeyValueStore store_;
    FakeHostPlatform host_;
    AppCacheDatabase database_{clock_};
    LocalCacheService cache_{store_, clock_, database_};
    AppSystemSettingsService settings_{store_, host_};
    std::unique_ptr<AppUpdateService> service_;
    std::unique_ptr<AppUpdateController> controller_;
};

} // namespace

TEST_F(AppUpdateControllerTest, FirstStartChecksAndAPromptIsRememberedUntilAnotherVersion) {
    AppUpdateController& controller = startUpdateController();
    EXPECT_EQ(fake_.manifestHits(), 1);
    EXPECT_EQ(updateState().currentVersion, "1.2.0");
    EXPECT_EQ(updateState().currentBuildNumber, 15);
    EXPECT_TRUE(updateState().hasUpdate);
    EXPECT_EQ(updateState().latestVersion, "1.3.0");
    EXPECT_EQ(updateState().lastCheckedAt, clock_.now());
    // The check time is stored as UTC text, which is how a later start can tell the age of the
    // last check.
    EXPECT_EQ(store_.getString("varnelo_update_check_at"), toIsoUtc(clock_.now()));
    EXPECT_TRUE(updateState().shouldPromptAutomatically());

    runTask(controller.markPrompted("1.3.0"));
    EXPECT_FALSE(updateState().shouldPromptAutomatically());
    EXPECT_EQ(store_.getString("varnelo_update_reminded_version"), "1.3.0");
    runTask(controller.checkForUpdates());
    // Finding the same version again does not bring the prompt back, as 1.3.0 is the version
    // already marked.
    EXPECT_FALSE(updateState().shouldPromptAutomatically());

    fake_.setManifest(updateManifest("1.4.0"));
    runTask(controller.checkForUpdates());
    EXPECT_TRUE(updateState().shouldPromptAutomatically());
    // A newer version asks for a prompt by differing from the remembered one. The remembered value
    // itself stays until markPrompted is called again.
    EXPECT_EQ(updateState().remindedVersion, "1.3.0");
}

TEST_F(AppUpdateControllerTest, TwoChecksAtOnceMakeOneRequestAndKeepAPromptMadeMeanwhile) {
    AppUpdateController& controller = startUpdateController();
    ASSERT_EQ(fake_.manifestHits(), 1);
    fake_.script(kUpdateManifestPath,
                 FakeReply::json(updateManifest("1.3.0")).after(std::chrono::seconds(1)));

    PendingTask<void> first(controller.checkForUpdates());
    PendingTask<void> second(controller.checkForUpdates());
    // Waits until the fake holds the delayed reply, so the prompt below is certain to be marked
    // while the check is under way.
    ASSERT_TRUE(processEventsUntil([&] { return fake_.repliesInFlight() == 1; }));
    runTask(controller.markPrompted("1.3.0"));
    clock_.advance(std::chrono::seconds(1));
    ASSERT_TRUE(first.wait());
    ASSERT_TRUE(second.wait());
    // One hit from the start and one shared by both checks. The prompt marked in between must
    // survive the shared result, which was requested before it.
    EXPECT_EQ(fake_.manifestHits(), 2);
    EXPECT_EQ(updateState().remindedVersion, "1.3.0");
    EXPECT_FALSE(updateState().shouldPromptAutomatically());

    // Sharing ends with the check in flight: a later call makes a request of its own.
    runTask(controller.checkForUpdates());
    EXPECT_EQ(fake_.manifestHits(), 3);
}

TEST_F(AppUpdateControllerTest, DailyWindowCountsFailedChecksToo) {
    AppUpdateController& controller = startUpdateController();
    ASSERT_EQ(fake_.manifestHits(), 1);
    const Instant checked = clock_.now();
    struct Step {
        Duration after;
        int hits;
    };
    // The window is measured on the wall clock from the last check, here 23 of 24 hours, so
    // nothing is requested.
    clock_.setNow(checked + std::chrono::hours(23));
    runTask(controller.checkIfStale());
    EXPECT_EQ(fake_.manifestHits(), 1);
    // A restart inside the window does not check either.
    startUpdateController();
    EXPECT_EQ(fake_.manifestHits(), 1);

    clock_.setNow(checked + std::chrono::hours(24));
    fake_.script(kUpdateManifestPath, FakeReply::json(Json{{"error", "down"}}, 503));
    // The restart destroyed the object that controller refers to, so from here on the member is
    // used. Exactly 24 hours already count as stale.
    runTask(controller_->checkIfStale());
    EXPECT_EQ(fake_.manifestHits(), 2);
    EXPECT_EQ(updateState().message, "版本检查失败，请检查网络后重试");
    // A failed check stores its time as well, so the next automatic one waits a full day instead
    // of trying again at once.
    EXPECT_EQ(store_.getString("varnelo_update_check_at"), toIsoUtc(clock_.now()));

    // 47 hours after the first check but just 23 after the failed one, so no request. At 48 hours
    // the window has passed again.
    clock_.setNow(checked + std::chrono::hours(24 + 23));
    runTask(controller_->checkIfStale());
    EXPECT_EQ(fake_.manifestHits(), 2);
    clock_.setNow(checked + std::chrono::hours(48));
    runTask(controller_->checkIfStale());
    EXPECT_EQ(fake_.manifestHits(), 3);
    EXPECT_FALSE(updateState().checkFailed());

    // A last check in the future (the clock was set back) does not hold checks off.
    clock_.setNow(checked);
    runTask(controller_->checkIfStale());
    EXPECT_EQ(fake_.manifestHits(), 4);
}

TEST_F(AppUpdateControllerTest, FailedCheckKeepsTheRemoteValuesItKnew) {
    AppUpdateController& controller = startUpdateController();
    // The manifest lacks its link, which makes the check fail although the server answered and the
    // version is readable. The 1.5.0 must not mix with the values known from before.
    fake_.setManifest(Json{{"latestVersion", "1.5.0"}});
    runTask(controller.checkForUpdates());
    EXPECT_EQ(updateState().message, "版本检查失败，请检查网络后重试");
    EXPECT_TRUE(updateState().hasUpdate);
    EXPECT_EQ(updateState().latestVersion, "1.3.0");
    EXPECT_EQ(updateState().apkUrl, "https://downloads.example.com/varnelo-1.3.0.exe");
    // 1.3.0 was not marked as prompted in this test, so the quiet comes from the failed check.
    EXPECT_FALSE(updateState().shouldPromptAutomatically());
}

TEST_F(AppUpdateControllerTest, ForcedUpdatePromptsAgainAfterARestart) {
    fake_.setManifest(updateManifest("1.3.0", true));
    startUpdateController();
    ASSERT_TRUE(updateState().shouldPromptAutomatically());
    // The shell marks the prompt before it shows the dialog; the user then quits.
    runTask(controller_->markPrompted("1.3.0"));
    // For a forced release the remembered version does not silence the prompt, unlike in the
    // unforced case.
    EXPECT_TRUE(updateState().shouldPromptAutomatically());

    clock_.advance(std::chrono::hours(1));
    startUpdateController();
    // One hour is well inside the daily window, yet the start checks again because the known
    // release is forced and not installed.
    EXPECT_EQ(fake_.manifestHits(), 2);
    EXPECT_TRUE(updateState().forceUpgrade);
    EXPECT_TRUE(updateState().shouldPromptAutomatically());

    // Once the forced release is installed, starts inside the window make no request.
    host_.setVersion({"1.3.0", "20"});
    clock_.advance(std::chrono::hours(1));
    startUpdateController();
    EXPECT_EQ(fake_.manifestHits(), 2);
    EXPECT_FALSE(updateState().shouldPromptAutomatically());
}

// The counterpart of the forced case: the same restart one hour later makes no request, and the
// stored version keeps the prompt away.
TEST_F(AppUpdateControllerTest, UnforcedPromptStaysQuietAfterARestart) {
    startUpdateController();
    runTask(controller_->markPrompted("1.3.0"));
    clock_.advance(std::chrono::hours(1));
    startUpdateController();
    EXPECT_EQ(fake_.manifestHits(), 1);
    EXPECT_FALSE(updateState().shouldPromptAutomatically());
    EXPECT_EQ(updateState().remindedVersion, "1.3.0");
}

TEST_F(AppUpdateControllerTest, AutomaticChecksOffMeansNoRequestAtStart) {
    // Written before the start, because the setting is read while the controller initializes. The
    // installed version is published even so.
    store_.setBool("varnelo_system_auto_check_updates", false);
    startUpdateController();
    EXPECT_EQ(fake_.manifestHits(), 0);
    EXPECT_EQ(updateState().currentVersion, "1.2.0");
    EXPECT_FALSE(updateState().hasUpdate);
}

TEST_F(AppUpdateControllerTest, DownloadLinkOpensOnlyOverHttps) {
    struct Case {
        std::string link;
        bool opens;
    };
    // The second link lies under the base address the service was built with and opens although
    // the fake is a local server. The plain http link to another host, the local file, the custom
    // schemes and the network share are refused.
    const Case cases[] = {
        {"https://downloads.example.com/varnelo-1.3.0.exe", true},
        {fake_.baseUrl().toStdString() + "/downloads/varnelo.exe", true},
        {"http://downloads.example.com/varnelo.exe", false},
        {"file:///C:/Windows/System32/cmd.exe", false},
        {"ms-msdt:/id PCWDiagnostic /skip force /param \"IT_BrowseForFile=x\"", false},
        {"search-ms:query=invoice&crumb=location:\\\\203.0.113.7@80\\share", false},
        {"\\\\203.0.113.7\\share\\setup.exe", false},
    };
    startUpdateController();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        fake_.setManifest(updateManifest("1.3.0", false, c.link));
        runTask(controller_->checkForUpdates());
        // The link is published just as the manifest gives it. The decision is made on opening, so
        // a refused link does not fail the check.
        ASSERT_EQ(updateState().apkUrl, c.link);
        const std::size_t before = host_.openedUrls().size();
        EXPECT_EQ(controller_->openDownloadLink(), c.opens);
        // The return value and the host have to agree: a refused link must not reach the host at
        // all.
        EXPECT_EQ(host_.openedUrls().size(), before + (c.opens ? 1 : 0));
    }
}

TEST_F(AppUpdateControllerTest, UnreadableVersionPublishesTheErrorAndLogs) {
    host_.failVersion();
    // Created before the start, since the message is logged during initialize().
    LogCapture log;
    startUpdateController();
    EXPECT_EQ(controller_->state(), nullptr);
    EXPECT_NE(controller_->error(), nullptr);
    EXPECT_FALSE(controller_->isLoading());
    EXPECT_TRUE(log.contains(QStringLiteral("初始化更新检查失败，可手动重试")));
    EXPECT_EQ(fake_.manifestHits(), 0);
}

TEST_F(AppUpdateControllerTest, MetadataStoreFailuresAreLoggedAndTheResultPublished) {
    startUpdateController();
    // Moves the time on, so that lastCheckedAt equal to now proves a new result was published and
    // not the one from the start.
    clock_.advance(std::chrono::hours(25));
    fake_.setManifest(updateManifest("1.4.0"));
    store_.failWrites();
    LogCapture log;
    runTask(controller_->checkForUpdates());
    EXPECT_EQ(updateState().latestVersion, "1.4.0");
    EXPECT_EQ(updateState().lastCheckedAt, clock_.now());
    EXPECT_TRUE(log.contains(QStringLiteral("更新检查元数据保存失败，保留本次检查结果")));

    // Takes back the write failure, so the message expected next can come from the failing reads
    // alone.
    store_.heal();
    store_.failReads();
    runTask(controller_->checkForUpdates());
    EXPECT_TRUE(log.contains(QStringLiteral("更新检查元数据读取失败，继续检查远端清单")));
    EXPECT_FALSE(updateState().checkFailed());
}

TEST_F(AppUpdateControllerTest, DisposeEndsTheCheckInFlightAtOnceWhetherTheControllerStaysOrGoes) {
    // The shut-down waits for the check: ended at dispose, it never waits for the request's 8 s.
    for (const bool destroyed : {false, true}) {
        SCOPED_TRACE(destroyed ? "controller destroyed" : "controller disposed");
        startUpdateController();
        // Keeps the published object itself. Comparing pointers later shows that no new state was
        // published, not even one with equal content.
        const std::shared_ptr<const AppUpdateState> before = controller_->state();
        // Taken afresh in each round: the second start falls inside the daily window and makes no
        // request, so the count goes on from the first round.
        const int hits = fake_.manifestHits();
        // Scripted after the start, so the first round's own check at start gets a normal manifest
        // and does not hang.
        fake_.script(kUpdateManifestPath, FakeReply::failure(FakeFault::noReply));
        PendingTask<void> check(controller_->checkForUpdates());
        ASSERT_TRUE(processEventsUntil([&] { return fake_.manifestHits() == hits + 1; }));
        ASSERT_TRUE(controller_->isChecking());
        const Instant armed = clock_.now();
        const int open = fake_.openConnections();

        if (destroyed) {
            controller_.reset();
        } else {
            controller_->dispose();
        }
        ASSERT_TRUE(check.wait());
        // The clock has not moved since the request was seen, so the check was ended by the stop
        // and not by a time-out.
        EXPECT_EQ(clock_.now(), armed);
        // The request itself is gone, not merely ignored.
        EXPECT_TRUE(processEventsUntil([&] { return fake_.openConnections() < open; }));
        if (!destroyed) {
            EXPECT_FALSE(controller_->isChecking());
            // Nothing published: a stop is no failed check.
            EXPECT_EQ(controller_->state(), before);
            runTask(controller_->checkForUpdates());
            // A disposed controller accepts the call and ends it without a request.
            EXPECT_EQ(fake_.manifestHits(), hits + 1);
        }
        // The request's time-outs are gone with it.
        clock_.advance(std::chrono::seconds(9));
        fake_.clearScripts();
    }
}
