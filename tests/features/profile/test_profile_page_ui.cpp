// The real profile page in the app over the backend and fund-data fakes: sign in with a username
// and the Enter key, a refused start-with-the-system switch snapping back, and the manual sync
// flows (through a scripted UI port) against the backend fake's document.

#include "app/app/app_scope.h"
#include "app/models/varnelo_state_model.h"
#include "app/state/app_update_controller.h"
#include "app/state/system_settings_controller.h"
#include "app/state/varnelo_controller.h"
#include "app/widgets/snack_bar_service.h"
#include "core/async/run_task.h"
#include "core/json/json.h"
#include "core/json/json_text.h"
#include "core/supabase/session_secret_store.h"
#include "core/supabase/supabase_client.h"
#include "data/models/fund_models.h"
#include "data/models/varnelo_data_state.h"
#include "data/services/local/app_database.h"
#include "data/services/local/notification_service.h"
#include "data/services/sync/user_config_sync_service.h"
#include "features/home/shell/home_shell_model.h"
#include "features/profile/profile_page_model.h"
#include "support/fake_clock.h"
#include "support/fake_key_value_store.h"
#include "support/pending_task.h"
#include "support/scoped_env.h"
#include "support/scripted_ui_port.h"
#include "uikit/fake_services_world.h"
#include "uikit/ui_test_kit.h"

#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

namespace varnelo::testing {
namespace {

// Completes each call at once with an empty or default result. The tests that build their own page
// model need an account port to construct it, but do not sign in through it.
class NoAccountPort final : public ProfileAccountPort {
public:
    QCoro::Task<> sendOtp(std::string) override { co_return; }
    QCoro::Task<> verifyOtp(std::string, std::string, OtpType) override { co_return; }
    QCoro::Task<UsernameLoginResult> signInWithUsername(std::string, std::string) override { co_return {}; }
    QCoro::Task<RegistrationStartResult> startRegistration(std::string, std::string, std::string) override {
        co_return {};
    }
    QCoro::Task<> finalizeRegistration(std::string, std::string) override { co_return; }
    RememberedLoginFields loadRememberedLoginFields() override { return {}; }
    void saveRememberedEmail(std::string_view) override {}
    void saveRememberedUsername(std::string_view) override {}
};

// Fills the reminder slot of the page model's dependencies: it hands out a default payload and
// drops the settings it is asked to save.
class NoReminderCloud final : public ProfileReminderCloudPort {
public:
    QCoro::Task<AppUserConfigPayload> fetchCurrentPayload(std::string) override {
        co_return AppUserConfigPayload{};
    }
    QCoro::Task<> saveNotificationSettings(bool, std::string, std::string) override { co_return; }
};

class ProfilePageUiTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.isValid());
        // The variable is redirected to the temporary folder and the database paths are reset
        // before the app starts, so that its local files go there and not into the real user
        // folder.
        dataFolder_.emplace("LOCALAPPDATA", folder_.path().toUtf8());
        resetAppDatabasePathsForTests();
        ASSERT_TRUE(world_.start());
        userId_ = world_.seedFixtureAccount();
        email_ = jsonField(FakeServicesWorld::fixtureAccount(), "email").get<std::string>();
        // The account is seeded with a username and password as well, so the same user can sign in
        // through the form or, in signInWithCode, with an e-mail code.
        world_.backend().setCredentials(email_, "fixture_user", "Fixture#Pass1");
        app_.emplace(UiApp::Environment{clock_, store_, world_.market().hosts(), &clock_});
        ASSERT_TRUE(app_->start());
        ASSERT_TRUE(app_->waitUntil([this] { return !app_->scope().state()->loading(); }));
    }
    void TearDown() override {
        // googletest runs TearDown even when an ASSERT in SetUp has failed, so the app may not
        // exist yet.
        if (app_) {
            EXPECT_TRUE(app_->waitUntil([this] { return quiet(); }));
        }
        // The page model holds parts of the app's scope, such as its controller and settings, so
        // it has to go before the app does.
        page_.reset();
        app_.reset();
        resetAppDatabasePathsForTests();
    }

    // True when none of the controller's three background jobs is running. Tests wait for it
    // before they compare data or take the app down, so that a late refresh cannot change the
    // state in between.
    bool quiet() const {
        const VarneloController& controller = app_->scope().controller();
        return !controller.isScheduledRefreshRunning() && !controller.isSourceSelectionRunning() &&
               !controller.isTrendDrainRunning();
    }
    QString text(const char* objectName) const { return app_->property(objectName, "text").toString(); }

    // An ASSERT that fails in a helper leaves just the helper, not the test that called it; the
    // failure is still recorded.
    void openProfileTab() {
        ASSERT_TRUE(app_->click("navTab3"));
        ASSERT_TRUE(app_->waitUntil([this] { return app_->scope().shell()->currentIndex() == 3; }));
    }
    // Signs in through the controller and not through the form. It then waits until the session is
    // on, the funds have arrived and background work has stopped, so the tests start from settled
    // data.
    void signInWithCode() {
        VarneloController& controller = app_->scope().controller();
        runTask(controller.sendOtp(email_));
        runTask(controller.verifyOtp(email_, world_.backend().lastCode(email_).value_or("")));
        ASSERT_TRUE(app_->waitUntil([this] {
            const auto state = app_->scope().controller().state();
            return app_->scope().state()->signedIn() && state && state->fundsByCode->size() > 0 && quiet();
        }));
    }
    // A page model over the app's controller and settings whose dialogs a script answers.
    ProfilePageModel& scriptedPage() {
        AppScope& scope = app_->scope();
        // Dialogs go to port_, while messages go to the app's own snack bar, which is where the
        // tests read them. Another call replaces the earlier page. The web address stays empty,
        // which the account-security check relies on.
        page_ = std::make_unique<ProfilePageModel>(ProfilePageModel::Dependencies{
            .controller = scope.controller(),
            .session = *scope.state(),
            .settings = scope.systemSettings(),
            .updates = scope.updates(),
            .port = port_,
            .snackBars = *scope.snackBars(),
            .host = scope.host(),
            .clock = clock_,
            .account = account_,
            .reminderLocal = reminders_,
            .reminderCloud = reminderCloud_,
            .webBaseUrl = {},
            .avatarFor = {},
        });
        return *page_;
    }
    std::vector<QString> snacks() { return snacks_; }
    // The document another device saves to the cloud.
    void saveFromOtherDevice(const Json& document) {
        // A store and client of its own keep this session apart from the app's, although both
        // belong to the same user. The client is local to this function, so the save is run to its
        // end before returning.
        FakeKeyValueStore otherDevice;
        SupabaseClient client(world_.backend().clientConfig(), clock_,
                              std::make_unique<KeyValueSecretStore>(otherDevice));
        const Json session = world_.backend().issueSession(userId_);
        runTask(client.auth().setSession(session["refresh_token"], session["access_token"]));
        UserConfigSyncService facts(clock_, [&client] { return &client; });
        runTask(facts.savePayload("other-device", document, userId_, true));
    }
    // Counts the funds whose gsz() holds a value. The pull test compares the number before and
    // after to see that market data was not wiped.
    int fundsWithEstimates() const {
        const auto state = app_->scope().controller().state();
        int count = 0;
        for (const auto& entry : *state->fundsByCode) {
            count += entry.second.gsz().has_value() ? 1 : 0;
        }
        return count;
    }

    // Friday 2026-02-27 14:30 in China, the fixtures' trading day.
    FakeClock clock_{utcInstant(2026, 2, 27, 6, 30)};
    // Declared ahead of the app and the environment override, so the folder is removed after both
    // are gone.
    QTemporaryDir folder_;
    std::optional<ScopedEnv> dataFolder_;
    FakeServicesWorld world_{clock_};
    FakeKeyValueStore store_;
    std::optional<UiApp> app_;
    std::string userId_;
    std::string email_;
    ScriptedUiPort port_;
    NoAccountPort account_;
    FakeKeyValueStore reminderStore_;
    AppNotificationService reminders_{reminderStore_};
    NoReminderCloud reminderCloud_;
    std::unique_ptr<ProfilePageModel> page_;
    std::vector<QString> snacks_;
};

TEST_F(ProfilePageUiTest, UsernameSignInWithEnterShowsTheAccountAndEmptiesThePassword) {
    openProfileTab();
    EXPECT_EQ(text("homeUserText"), QStringLiteral("未登录"));
    EXPECT_EQ(text("loginModeHint"), QStringLiteral("用户名密码或邮箱验证码登录"));
    // The account was created as "fixture_user"; the mixed case typed here must still sign in.
    ASSERT_TRUE(app_->type("identifierField", QStringLiteral("Fixture_User")));
    ASSERT_TRUE(app_->type("passwordField", QStringLiteral("Fixture#Pass1")));
    // The key goes to the window and so to the item with focus, the password field typed into
    // last. This covers submitting without the button.
    QTest::keyClick(app_->window(), Qt::Key_Return);
    ASSERT_TRUE(app_->waitUntil([this] { return text("homeUserText") == QString::fromStdString(email_); }))
        << text("usernameErrorBoxText").toStdString();
    EXPECT_FALSE(app_->property("signInForm", "visible").toBool());
    EXPECT_TRUE(app_->property("signOutButton", "visible").toBool());
    // Once the sign-in call has returned, the form holds no password (a later expiry shows it).
    ASSERT_TRUE(app_->waitUntil([this] { return !app_->scope().profile()->account()->submitting(); }));
    // Both the field on screen and the model's property are checked, since one could be emptied
    // while the other still held the password.
    EXPECT_EQ(text("passwordField"), QString());
    EXPECT_EQ(app_->scope().profile()->account()->password(), QString());

    // Sign-out through its dialog: the identifier typed stays for the next sign-in.
    ASSERT_TRUE(app_->waitUntil([this] { return quiet(); }));
    // The button sits below the fold of the offscreen window: press it as its click does.
    app_->scope().profile()->signOut();
    // signOut returns while its confirmation is still open, so the test waits for the dialog
    // before pressing its button.
    ASSERT_TRUE(app_->waitUntil([this] { return app_->property("confirmMessage", "visible").toBool(); }));
    ASSERT_TRUE(app_->click("dialogConfirmButton"));
    ASSERT_TRUE(app_->waitUntil([this] { return text("homeUserText") == QStringLiteral("未登录"); }));
    EXPECT_EQ(text("identifierField"), QStringLiteral("Fixture_User"));
    EXPECT_EQ(text("passwordField"), QString());
}

TEST_F(ProfilePageUiTest, TheHotkeyDialogSavesWithItsSaveButton) {
    openProfileTab();
    app_->scope().profile()->editHotkey();
    ASSERT_TRUE(app_->waitUntil([this] { return app_->property("textInputField", "visible").toBool(); }));
    EXPECT_EQ(text("dialogTitle"), QStringLiteral("设置快捷键"));
    EXPECT_EQ(text("dialogConfirmButton"), QStringLiteral("保存"));
    EXPECT_EQ(text("dialogCancelButton"), QStringLiteral("取消"));
    app_->item(QStringLiteral("textInputField"))->setProperty("text", QStringLiteral("Ctrl + Alt + K"));
    ASSERT_TRUE(app_->click("dialogConfirmButton"));
    ASSERT_TRUE(app_->waitUntil(
        [this] { return app_->scope().snackBars()->text() == QStringLiteral("快捷键已更新"); }));
    // The text is stored just as entered, spaces around the plus signs included.
    EXPECT_EQ(app_->scope().systemSettings().effectiveSettings().hotkey, "Ctrl + Alt + K");
}

TEST_F(ProfilePageUiTest, ARefusedStartWithTheSystemSnapsTheSwitchBack) {
    openProfileTab();
    // The host's answer is set before the click, so the request meets a refusal.
    app_->host().answerAutoStart(false);
    ASSERT_FALSE(app_->property("autoStartRowSwitch", "checked").toBool());
    ASSERT_TRUE(app_->click("autoStartRowSwitch"));
    // The failure message marks the end of the refused attempt. Reading the switch earlier could
    // catch it before it has settled.
    ASSERT_TRUE(app_->waitUntil([this] {
        return app_->scope().snackBars()->text() == QStringLiteral("开机自启设置失败");
    })) << app_->scope().snackBars()->text().toStdString();
    EXPECT_FALSE(app_->property("autoStartRowSwitch", "checked").toBool());
    EXPECT_FALSE(app_->scope().systemSettings().effectiveSettings().autoStart);

    // Accepted: the switch follows the stored value.
    app_->host().answerAutoStart(true);
    ASSERT_TRUE(app_->click("autoStartRowSwitch"));
    ASSERT_TRUE(app_->waitUntil([this] { return app_->property("autoStartRowSwitch", "checked").toBool(); }));
    EXPECT_TRUE(app_->scope().systemSettings().effectiveSettings().autoStart);
}

// The fixture document has three groups. The other device removes the one at index 1 and saves
// two, so a pull that really ran is visible as a change from 3 to 2.
TEST_F(ProfilePageUiTest, PullReplacesLocalBusinessDataAndKeepsMarketData) {
    signInWithCode();
    ASSERT_TRUE(app_->waitUntil([this] { return fundsWithEstimates() > 0; }));
    const int withEstimates = fundsWithEstimates();
    // Another device drops a group.
    Json document = jsonField(FakeServicesWorld::fixtureAccount(), "document");
    ASSERT_EQ(document["groups"].size(), 3u);
    document["groups"].erase(1);
    saveFromOtherDevice(document);

    ProfilePageModel& page = scriptedPage();
    // Declined: nothing happens.
    port_.script(ProfilePageModel::kSyncConfirmKind, UiResult::dismissed());
    runTask(page.syncFlow(ProfilePageModel::SyncDirection::remoteToLocal));
    EXPECT_EQ(app_->scope().controller().state()->groups->size(), 3u);
    EXPECT_FALSE(page.syncRunning());

    port_.script(ProfilePageModel::kSyncConfirmKind, UiResult::accept(true));
    runTask(page.syncFlow(ProfilePageModel::SyncDirection::remoteToLocal));
    EXPECT_EQ(port_.requests().back().arguments.value(QStringLiteral("direction")).toString(),
              QStringLiteral("remoteToLocal"));
    ASSERT_TRUE(app_->waitUntil([this] { return quiet(); }));
    EXPECT_EQ(app_->scope().controller().state()->groups->size(), 2u);
    // The pull swapped the groups but must leave the estimates, which come from the market side
    // and are not part of what the other device changed.
    EXPECT_EQ(fundsWithEstimates(), withEstimates);
    EXPECT_FALSE(page.syncRunning());
}

TEST_F(ProfilePageUiTest, PushReplacesTheCloudDocumentAndOneSyncRunsAtATime) {
    signInWithCode();
    ProfilePageModel& page = scriptedPage();
    // While the first flow waits for its dialog, a second press does nothing.
    PendingTask<void> first(page.syncFlow(ProfilePageModel::SyncDirection::localToRemote));
    ASSERT_EQ(port_.waitingCount(), 1u);
    EXPECT_TRUE(page.syncRunning());
    EXPECT_FALSE(page.syncButtonsEnabled());
    runTask(page.syncFlow(ProfilePageModel::SyncDirection::remoteToLocal));
    // Still one request: the second flow ended without opening a dialog of its own, although it
    // asked for the other direction.
    EXPECT_EQ(port_.requests().size(), 1u);

    // The cloud changed meanwhile; the push puts the local groups back.
    Json document = jsonField(FakeServicesWorld::fixtureAccount(), "document");
    // The cloud now has two groups and the app still three. After the push the stored document
    // must have three again, so the local side wins over the newer save.
    document["groups"].erase(1);
    saveFromOtherDevice(document);
    port_.answerNext(UiResult::accept(true));
    ASSERT_TRUE(first.wait());
    EXPECT_EQ(first.error(), nullptr);
    EXPECT_EQ(port_.requests().size(), 1u); // business data present: no clear dialog
    EXPECT_EQ(jsonField(world_.backend().document(userId_), "groups").size(), 3u);
    EXPECT_FALSE(page.syncRunning());
    ASSERT_TRUE(app_->waitUntil([this] { return quiet(); }));

    // Without a web address the account-security link opens nothing (no bare path) and says so.
    app_->scope().snackBars()->clear();
    page.openAccountSecurity();
    EXPECT_TRUE(app_->host().openedUrls().empty());
    EXPECT_EQ(app_->scope().snackBars()->text(), QStringLiteral("未配置网页地址，无法打开账号安全页面"));
}

} // namespace
} // namespace varnelo::testing
