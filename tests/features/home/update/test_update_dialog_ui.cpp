// The automatic update prompt in the real root view, the update check going to the release
// manifest fake.
#include "app/app/app_scope.h"
#include "app/state/app_update_controller.h"
#include "app/widgets/qml_ui_port.h"
#include "data/services/local/app_database.h"
#include "fakes/release_manifest_fake.h"
#include "support/fake_clock.h"
#include "support/fake_key_value_store.h"
#include "support/scoped_env.h"
#include "uikit/fake_services_world.h"
#include "uikit/ui_test_kit.h"

#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

namespace varnelo::testing {
namespace {

// Runs the whole app against in-process fakes and drives its update prompt with real key presses
// and clicks. startWithRelease publishes a manifest for 9.0.0, forced or not, starts the app and
// waits until the prompt is visible, so the tests act on an open dialog. The app is built last,
// from the clock, store, market and release fakes, and TearDown destroys it while they still
// exist. Each test gets its own data folder and fakes.
class UpdateDialogUiTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.isValid());
        // The variable must point at the temporary folder before the database paths are reset, so
        // that paths worked out from here on lead into this folder.
        dataFolder_.emplace("LOCALAPPDATA", folder_.path().toUtf8());
        resetAppDatabasePathsForTests();
        ASSERT_TRUE(world_.start());
        ASSERT_TRUE(releases_.listen());
    }
    void TearDown() override {
        // GoogleTest runs TearDown after a failed SetUp too, and then there is no app to close.
        if (app_) {
            app_->scope().uiPort()->dismissAll();
            // A check that is still running is waited out, so the app is not destroyed in the
            // middle of it.
            EXPECT_TRUE(app_->waitUntil([this] { return !app_->scope().updates().isChecking(); }));
        }
        app_.reset();
        resetAppDatabasePathsForTests();
    }

    void startWithRelease(bool forced) {
        releases_.setManifest(Json{{"latestVersion", "9.0.0"},
                                   {"apkUrl", "https://downloads.example.com/varnelo-9.0.0.exe"},
                                   {"releaseNotes", Json::array({"<b>新</b>排行"})},
                                   {"forceUpgrade", forced}});
        app_.emplace(
            UiApp::Environment{clock_, store_, world_.market().hosts(), &clock_, releases_.baseUrl()});
        ASSERT_TRUE(app_->start());
        ASSERT_TRUE(app_->waitUntil([this] { return shown("updateCurrentVersion"); }));
    }
    // The dialog is a popup: its content items carry the object names.
    bool shown(const char* objectName) const {
        // A missing item and a hidden one both count as not shown.
        QQuickItem* item = app_->item(QString::fromLatin1(objectName));
        return item != nullptr && item->isVisible();
    }
    // A few turns of the event loop for a close that would follow a key or a click.
    void settleUi() {
        // The condition never holds, so the loop turns for the full 300 ms; running out of time is
        // the normal end here.
        app_->waitUntil([] { return false; }, std::chrono::milliseconds(300));
    }

    // 06:30 UTC is 14:30 in China.
    FakeClock clock_{utcInstant(2026, 2, 27, 6, 30)};
    QTemporaryDir folder_;
    std::optional<ScopedEnv> dataFolder_;
    FakeServicesWorld world_{clock_};
    ReleaseManifestFake releases_{clock_};
    FakeKeyValueStore store_;
    std::optional<UiApp> app_;
};

TEST_F(UpdateDialogUiTest, ForcedDialogHasOneButtonAndSurvivesEscapeAndAnOutsideClick) {
    startWithRelease(true);
    EXPECT_EQ(app_->property("dialogTitle", "text").toString(), "发现新版本 9.0.0");
    // Release notes show as plain text.
    EXPECT_EQ(app_->property("updateNote0", "text").toString(), "- <b>新</b>排行");
    EXPECT_EQ(app_->property("updateNote0", "textFormat").toInt(), Qt::PlainText);
    EXPECT_FALSE(shown("dialogCancelButton"));
    ASSERT_TRUE(shown("dialogConfirmButton"));

    QTest::keyClick(app_->window(), Qt::Key_Escape);
    settleUi();
    EXPECT_TRUE(shown("updateCurrentVersion"));
    QTest::mouseClick(app_->window(), Qt::LeftButton, Qt::NoModifier, QPoint(4, 4));
    settleUi();
    EXPECT_TRUE(shown("updateCurrentVersion"));

    // Confirming opens the download but leaves a forced prompt up, so after the link is seen the
    // UI gets time to settle before the dialog is checked again.
    ASSERT_TRUE(app_->click("dialogConfirmButton"));
    ASSERT_TRUE(app_->waitUntil([this] { return app_->host().openedUrls().size() == 1; }));
    EXPECT_EQ(app_->host().openedUrls().front(), "https://downloads.example.com/varnelo-9.0.0.exe");
    settleUi();
    EXPECT_TRUE(shown("updateCurrentVersion"));
}

TEST_F(UpdateDialogUiTest, UpgradeOpensTheLinkAndClosesADialogThatIsNotForced) {
    startWithRelease(false);
    EXPECT_EQ(app_->property("dialogCancelButton", "text").toString(), "稍后再说");
    ASSERT_TRUE(shown("dialogCancelButton"));
    ASSERT_TRUE(app_->click("dialogConfirmButton"));
    ASSERT_TRUE(app_->waitUntil([this] { return !shown("updateCurrentVersion"); }));
    // The whole list is compared, so opening the link twice would fail as well.
    EXPECT_EQ(app_->host().openedUrls(),
              (std::vector<QString>{"https://downloads.example.com/varnelo-9.0.0.exe"}));
    // Recorded, so the next start does not prompt about 9.0.0 again.
    EXPECT_EQ(app_->scope().updates().state()->remindedVersion, "9.0.0");
}

} // namespace
} // namespace varnelo::testing
