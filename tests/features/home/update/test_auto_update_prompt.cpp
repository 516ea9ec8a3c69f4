// The shell's automatic update prompt and the shared update dialog's rules, over the real update
// controller on the release manifest fake and the scripted UI port.
#include "app/app/screen_selection_state.h"
#include "app/state/app_update_controller.h"
#include "app/state/system_settings_controller.h"
#include "core/async/run_task.h"
#include "core/json/json.h"
#include "data/services/app/system_settings_service.h"
#include "data/services/local/app_cache_database.h"
#include "data/services/local/local_cache_service.h"
#include "fakes/release_manifest_fake.h"
#include "features/home/shell/home_shell_model.h"
#include "features/home/update/auto_update_prompt.h"
#include "features/home/update/update_dialog_model.h"
#include "support/fake_clock.h"
#include "support/fake_host_platform.h"
#include "support/fake_key_value_store.h"
#include "support/pending_task.h"
#include "support/scripted_ui_port.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace varnelo::testing {
namespace {

// The link and the two notes are fixed because the tests compare them literally; version and force
// flag are what decide whether and how the prompt appears.
Json promptManifest(const char* version, bool forced) {
    return Json{{"latestVersion", version},
                {"apkUrl", "https://downloads.example.com/varnelo.exe"},
                {"releaseNotes", Json::array({"修复若干问题", "优化排行"})},
                {"forceUpgrade", forced}};
}

// Holds the update stack of one app run, which start() builds and stop() takes down. Set the
// manifest and any stored settings before start(), because it may check for updates at once.
class AutoUpdatePromptTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fake_.listen());
        // The installed version that manifests are measured against: 1.3.0 is an update, 1.2.0 is
        // not.
        host_.setVersion({"1.2.0", "15"});
    }
    void TearDown() override { stop(); }

    // Takes down what start() built, dependants first: the prompt refers to the shell, the update
    // controller and the settings. It also works before any start(), when the pointers are null,
    // so the table test can call it at the top of each round and TearDown can call it again.
    void stop() {
        // Open dialogs are answered first, so that a prompt waiting for its answer resumes while
        // the objects it uses still exist.
        while (port_.waitingCount() > 0) {
            port_.answerNext(UiResult::dismissed());
        }
        settle();
        prompt_.reset();
        shell_.reset();
        if (updates_) {
            updates_->dispose();
            // A check can still be under way after dispose(), so the controller is kept until that
            // check has ended.
            ASSERT_TRUE(processEventsUntil([this] { return !updates_->isChecking(); }));
        }
        updates_.reset();
        settings_.reset();
    }
    // Lets detached steps (a prompt, a flow resuming) run.
    static void settle() {
        // The condition never holds, so events are processed for the whole 50 ms. Tests expecting
        // no prompt depend on this time: without it they would look before a late prompt could
        // appear.
        processEventsUntil([] { return false; }, std::chrono::milliseconds(50));
    }

    // The scope's wiring: settings, the update controller and the prompt over a shell; then the
    // start's initialisation (which checks once when automatic checks are on).
    void start() {
        // Call stop() before a second start(): replacing service_ would otherwise pull it from
        // under an update controller still using it.
        settings_ = std::make_unique<AppSystemSettingsController>(settingsService_);
        // The settings are loaded before anything is built on them, so the prompt does not see
        // unloaded values.
        runTask(settings_->loaded());
        service_ = std::make_unique<AppUpdateService>(clock_, host_, fake_.baseUrl());
        updates_ = std::make_unique<AppUpdateController>(cache_, *service_, settingsService_, clock_);
        shell_ = std::make_unique<HomeShellModel>(selection_);
        prompt_ = std::make_unique<AutoUpdatePrompt>(*shell_, *updates_, *settings_, port_);
        // Comes last, so that the prompt is already in place when the result of the first check
        // arrives.
        runTask(updates_->initialize());
    }
    // The dialog's model in a request.
    static UpdateDialogModel* dialogOf(const UiRequest& request) {
        // The model travels as a QObject pointer inside a QVariant. A missing entry or an object
        // of another type gives null, so callers assert on the result before using it. The pointer
        // is borrowed.
        return qobject_cast<UpdateDialogModel*>(
            request.arguments.value(QStringLiteral("update")).value<QObject*>());
    }
    bool waitForDialog() {
        return processEventsUntil([this] { return port_.waitingCount() == 1; });
    }

    FakeClock clock_{utcInstant(2026, 3, 2, 2)};
    ReleaseManifestFake fake_{clock_};
    // Shared by the cache and the settings service, so emptying it clears the reminded version and
    // the automatic check setting alike.
    FakeKeyValueStore store_;
    FakeHostPlatform host_;
    AppCacheDatabase database_{clock_};
    LocalCacheService cache_{store_, clock_, database_};
    AppSystemSettingsService settingsService_{store_, host_};
    ScreenSelectionState selection_;
    ScriptedUiPort port_;
    // Declared after the fakes and services they refer to, so that they are destroyed before them
    // even if stop() gave up early.
    std::unique_ptr<AppSystemSettingsController> settings_;
    std::unique_ptr<AppUpdateService> service_;
    std::unique_ptr<AppUpdateController> updates_;
    std::unique_ptr<HomeShellModel> shell_;
    std::unique_ptr<AutoUpdatePrompt> prompt_;
};

TEST_F(AutoUpdatePromptTest, PromptsOncePerShellAndRecordsThePromptBeforeTheDialog) {
    fake_.setManifest(promptManifest("1.3.0", false));
    start();
    ASSERT_TRUE(waitForDialog());
    // Recorded in the store before the user answered.
    EXPECT_EQ(store_.getString("varnelo_update_reminded_version"), "1.3.0");
    EXPECT_EQ(updates_->state()->remindedVersion, "1.3.0");
    const UiRequest& request = port_.waitingRequest();
    EXPECT_EQ(request.kind, UpdateDialogModel::kDialogKind);
    // An ordinary prompt leaves this argument out, while a forced one sets it to false.
    EXPECT_FALSE(request.arguments.contains(QStringLiteral("dismissible")));
    UpdateDialogModel* dialog = dialogOf(request);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->title(), "发现新版本 1.3.0");
    EXPECT_EQ(dialog->currentVersionText(), "当前版本 1.2.0");
    EXPECT_EQ(dialog->noteLines(), (QStringList{"- 修复若干问题", "- 优化排行"}));
    EXPECT_FALSE(dialog->isForced());
    // "立即升级" opens the link and closes the dialog.
    EXPECT_TRUE(dialog->upgrade());
    EXPECT_EQ(host_.openedUrls(), (std::vector<QString>{"https://downloads.example.com/varnelo.exe"}));
    // The request and the dialog pointer taken from it are not used past this point, as the answer
    // ends that request.
    port_.answerNext(UiResult::accept());

    // A newer release later in the same run prompts no more.
    fake_.setManifest(promptManifest("1.4.0", false));
    runTask(updates_->checkForUpdates());
    // The state itself still asks for a prompt, since 1.4.0 is not the reminded 1.3.0. What holds
    // the second dialog back is therefore the limit of one prompt per shell.
    ASSERT_TRUE(updates_->state()->shouldPromptAutomatically());
    settle();
    // Counts answered requests too, so 1 means the first dialog and no other.
    EXPECT_EQ(port_.requests().size(), 1u);
}

TEST_F(AutoUpdatePromptTest, ForcedDialogHasOneButtonAndStaysAfterTheLinkOpened) {
    fake_.setManifest(promptManifest("2.0.0", true));
    start();
    ASSERT_TRUE(waitForDialog());
    const UiRequest& request = port_.waitingRequest();
    EXPECT_EQ(request.arguments.value(QStringLiteral("dismissible")), QVariant(false));
    EXPECT_EQ(request.arguments.value(QStringLiteral("showCancel")), QVariant(false));
    UpdateDialogModel* dialog = dialogOf(request);
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isForced());
    // False means the dialog stays although the link was opened. Pressing twice opens the link
    // twice, hence the two URLs below.
    EXPECT_FALSE(dialog->upgrade());
    EXPECT_FALSE(dialog->upgrade());
    EXPECT_EQ(host_.openedUrls().size(), 2u);
    // Still unanswered at the end of the test; stop() dismisses it during teardown.
    EXPECT_EQ(port_.waitingCount(), 1u);
}

// States and settings that show no prompt.
TEST_F(AutoUpdatePromptTest, NoPromptWithoutAnUpdateOrWithAutomaticChecksOff) {
    struct Case {
        const char* name;
        std::optional<Json> manifest; // none: the check fails
        bool autoChecks;
    };
    // The last two rows show that the setting wins over the manifest: the check by hand does find
    // 1.3.0, yet no prompt follows, not even when the release is forced.
    const Case cases[] = {
        {"same version", promptManifest("1.2.0", false), true},
        {"failed check", std::nullopt, true},
        {"automatic checks off", promptManifest("1.3.0", false), false},
        {"automatic checks off, forced", promptManifest("1.3.0", true), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous round is taken down before the store is emptied, so none of its objects can
        // write into the store of the new one.
        stop();
        for (const std::string& key : store_.keys()) {
            store_.remove(key);
        }
        // Written before start(), which is when the settings are loaded.
        store_.setBool(std::string(AppSystemSettingsService::kAutoCheckUpdatesKey), c.autoChecks);
        if (c.manifest) {
            fake_.setManifest(*c.manifest);
        } else {
            // The start's check and the one by hand.
            fake_.script(ReleaseManifestFake::kManifestPath, FakeReply::json(Json::object(), 500), 2);
        }
        start();
        // With automatic checks off only the profile page's button checks.
        runTask(updates_->checkForUpdates());
        settle();
        // The port lives through all rows and keeps its requests, so a prompt in one row would
        // also fail the rows after it.
        EXPECT_EQ(port_.requests().size(), 0u);
        EXPECT_FALSE(prompt_->hasPrompted());
        // The reminder is recorded along with a prompt, so without a prompt the key emptied above
        // must stay absent.
        EXPECT_EQ(store_.getString("varnelo_update_reminded_version"), std::nullopt);
    }
}

TEST_F(AutoUpdatePromptTest, NoPromptOnceTheShellIsGone) {
    fake_.setManifest(promptManifest("1.3.0", false));
    store_.setBool(std::string(AppSystemSettingsService::kAutoCheckUpdatesKey), false);
    start();
    // The prompt outlives the shell here, the reverse of the order in stop(), and must cope with a
    // check that ends afterwards.
    shell_.reset();
    runTask(updates_->checkForUpdates());
    settle();
    EXPECT_TRUE(port_.requests().empty());
}

// Needs no fixture: the model gets a hand-made state and a callback standing in for the browser.
TEST(UpdateDialogModel, TextsAndTheUpgradeButton) {
    struct Case {
        const char* name;
        std::optional<std::string> latest;
        std::vector<std::string> notes;
        std::optional<std::string> link;
        bool forced;
        bool opens; // what the browser answers
        QString title;
        QStringList lines;
        // Zero for an empty or missing link, where the callback must not be reached at all.
        int openCalls;
        // The expected result of upgrade(): true when the link was opened and the update is not
        // forced. With "forced" the link opens but the dialog stays, so openCalls is 1 and this is
        // false.
        bool closes;
    };
    // Shown in place of the notes when the release has none.
    const QStringList fallback{"- 本次版本包含若干体验优化与问题修复"};
    const Case cases[] = {
        {"notes",
         "1.3.0",
         {"修复若干问题"},
         "https://x.example/a",
         false,
         true,
         "发现新版本 1.3.0",
         {"- 修复若干问题"},
         1,
         true},
        {"no notes", "1.3.0", {}, "https://x.example/a", false, true, "发现新版本 1.3.0", fallback, 1, true},
        {"no version", std::nullopt, {}, "https://x.example/a", false, true, "发现新版本", fallback, 1, true},
        {"forced", "2.0.0", {}, "https://x.example/a", true, true, "发现新版本 2.0.0", fallback, 1, false},
        {"empty link does nothing", "1.3.0", {}, "", false, true, "发现新版本 1.3.0", fallback, 0, false},
        {"no link does nothing",
         "1.3.0",
         {},
         std::nullopt,
         false,
         true,
         "发现新版本 1.3.0",
         fallback,
         0,
         false},
        {"link not opened: stays",
         "1.3.0",
         {},
         "https://x.example/a",
         false,
         false,
         "发现新版本 1.3.0",
         fallback,
         1,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppUpdateState state = AppUpdateState::initial("1.2.0", 15, std::nullopt);
        state.hasUpdate = true;
        state.latestVersion = c.latest;
        state.releaseNotes = c.notes;
        state.apkUrl = c.link;
        state.forceUpgrade = c.forced;
        // The link check inside the callback runs only if the callback does, so the calls are
        // counted to notice one that is missing or too many.
        int calls = 0;
        UpdateDialogModel model(state, [&](std::string_view link) {
            ++calls;
            EXPECT_EQ(link, "https://x.example/a");
            return c.opens;
        });
        EXPECT_EQ(model.title(), c.title);
        EXPECT_EQ(model.currentVersionText(), "当前版本 1.2.0");
        EXPECT_EQ(model.noteLines(), c.lines);
        // Has to come before the count is compared, since this call is what invokes the callback.
        EXPECT_EQ(model.upgrade(), c.closes);
        EXPECT_EQ(calls, c.openCalls);
    }
}

} // namespace
} // namespace varnelo::testing
