/*
 * Drives the home shell in its real window with clicks, typing and dragging, then checks the
 * result in the shell model, the shared selection, the page models and the controller. The fixture
 * starts fake services, stores a signed-in session, boots the app on them and waits for the
 * account's groups to arrive. Input takes effect over later event loop turns, so tests wait for a
 * condition with waitUntil before checking what depends on it. Teardown closes open dialogs and
 * lets background work finish before the app is destroyed.
 */
#include "app/app/app_scope.h"
#include "app/app/screen_selection_state.h"
#include "app/state/varnelo_controller.h"
#include "app/widgets/qml_ui_port.h"
#include "core/json/json_text.h"
#include "data/models/fund_models.h"
#include "data/services/local/app_database.h"
#include "features/home/shell/home_shell_model.h"
#include "features/watchlist/watchlist_page_model.h"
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

// The real shell in the real root view, signed in to the fixture account over the fakes.
class HomeShellUiTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.isValid());
        // The variable has to point at the temporary folder before the path reset and the app
        // start below, so that both see the test's folder and not the user's data.
        dataFolder_.emplace("LOCALAPPDATA", folder_.path().toUtf8());
        resetAppDatabasePathsForTests();
        ASSERT_TRUE(world_.start());
        // Stored before the app exists, so that it comes up signed in and no test has to pass a
        // login screen.
        world_.storeSession(store_, world_.seedFixtureAccount());
        app_.emplace(UiApp::Environment{clock_, store_, world_.market().hosts(), &clock_});
        ASSERT_TRUE(app_->start());
        // A successful start() is not enough: the groups arrive later, and the helpers below read
        // them without checking.
        ASSERT_TRUE(app_->waitUntil([this] { return shellReady(); }));
    }
    void TearDown() override {
        // TearDown also runs when SetUp failed early, in which case there is no app to close.
        if (app_) {
            app_->scope().uiPort()->dismissAll();
            // EXPECT and not ASSERT, so that the app is still destroyed and the paths are still
            // reset after a timeout.
            EXPECT_TRUE(app_->waitUntil([this] { return quiet(); }));
        }
        app_.reset();
        resetAppDatabasePathsForTests();
    }

    // The state pointer may still be empty, so it is tested before the groups are read. The
    // fixture account has three groups, which is where the 4 in the create test comes from.
    bool shellReady() const {
        const auto state = app_->scope().controller().state();
        return app_->scope().controller().isSignedIn() && state && state->groups->size() == 3;
    }
    // True once none of these three background jobs is running. Teardown waits for it so that the
    // app is not destroyed in the middle of one.
    bool quiet() const {
        const VarneloController& controller = app_->scope().controller();
        return !controller.isScheduledRefreshRunning() && !controller.isSourceSelectionRunning() &&
               !controller.isTrendDrainRunning();
    }
    HomeShellModel& shell() const { return *app_->scope().shell(); }
    ScreenSelectionState& selection() const { return *app_->scope().selection(); }
    // False both for an item that does not exist and for one that exists but is hidden, so it can
    // wait for a dialog to appear or to go.
    bool shown(const char* objectName) const {
        QQuickItem* item = app_->item(QString::fromLatin1(objectName));
        return item != nullptr && item->isVisible();
    }
    // Names in the controller's order, which the reorder test relies on. Call it only after
    // shellReady() has held, as it dereferences the state.
    std::vector<std::string> groupNames() const {
        std::vector<std::string> names;
        for (const Json& group : *app_->scope().controller().state()->groups) {
            names.push_back(asString(jsonField(group, "name")));
        }
        return names;
    }
    // Opens the group menu by tapping 分组 while it is current. The shell starts on 分组, where a
    // first tap already opens the menu and a second one would land on the menu's scrim.
    void openGroupMenu() {
        // A failed ASSERT in this helper returns from the helper alone; the calling test carries
        // on.
        if (shell().currentIndex() != 0) {
            ASSERT_TRUE(app_->click("navTab0"));
            ASSERT_TRUE(app_->waitUntil([this] { return shell().currentIndex() == 0; }));
        }
        ASSERT_TRUE(app_->click("navTab0"));
        ASSERT_TRUE(app_->waitUntil([this] { return shown("shellMenuDoneButton"); }));
    }

    // Order matters in these members: the world is built on the clock, and the environment
    // override is released before the folder it points to. The two optionals stay empty until
    // SetUp fills them.
    FakeClock clock_{utcInstant(2026, 2, 27, 6, 30)};
    QTemporaryDir folder_;
    std::optional<ScopedEnv> dataFolder_;
    FakeServicesWorld world_{clock_};
    FakeKeyValueStore store_;
    std::optional<UiApp> app_;
};

TEST_F(HomeShellUiTest, TabsMoveThePagerAndTheScopes) {
    QQuickItem* pager = app_->item(QStringLiteral("homePager"));
    ASSERT_NE(pager, nullptr);
    // The shell starts on page 0, so 0 comes last. Clicking it first would be a re-tap, which
    // opens the group menu and covers the bar.
    const int pages[] = {1, 2, 3, 0};
    for (int page : pages) {
        SCOPED_TRACE(page);
        ASSERT_TRUE(app_->click(QStringLiteral("navTab%1").arg(page)));
        // Waits on the QML pager's own index, then checks the model, so the two are shown to
        // agree.
        ASSERT_TRUE(app_->waitUntil([&] { return pager->property("currentIndex").toInt() == page; }));
        EXPECT_EQ(shell().currentIndex(), page);
    }
    // The loop ended on page 0, so this is a real change of tab and not a re-tap.
    ASSERT_TRUE(app_->click("navTab1"));
    ASSERT_TRUE(app_->waitUntil([this] { return selection().groupScope() == "holding"; }));
    EXPECT_EQ(app_->scope().holdingPage()->scope(), "holding");
    EXPECT_TRUE(app_->scope().holdingPage()->isActive());
    EXPECT_FALSE(app_->scope().favoritesPage()->isActive());
    // The settings button of the header shows 我的.
    ASSERT_TRUE(app_->click("headerSettingsButton"));
    ASSERT_TRUE(app_->waitUntil([this] { return shell().currentIndex() == 3; }));
}

TEST_F(HomeShellUiTest, GroupMenuPicksAGroup) {
    openGroupMenu();
    // 全部, then the fixture's two groups.
    ASSERT_TRUE(app_->click("shellMenuOption2"));
    ASSERT_TRUE(app_->waitUntil([this] { return selection().groupSelection() == "g-watch"; }));
    EXPECT_EQ(selection().groupScope(), "group");
    // The selection and the page's own field are waited for separately, since the page follows the
    // selection.
    ASSERT_TRUE(app_->waitUntil([this] { return app_->scope().favoritesPage()->groupId() == "g-watch"; }));
    EXPECT_EQ(app_->scope().favoritesPage()->scope(), "group");
}

TEST_F(HomeShellUiTest, AScopePickedOnAWatchlistPageReachesTheShellAndComesBackAsThePagesFields) {
    WatchlistPageModel* groupPage = app_->scope().favoritesPage();
    WatchlistPageModel* holdingPage = app_->scope().holdingPage();
    // A holding scope picked on the group page shows the holding page with that scope.
    groupPage->pickScope("alipay", "");
    // Both conditions are needed: the page could be active already while it still has its earlier
    // scope.
    ASSERT_TRUE(app_->waitUntil([&] { return holdingPage->isActive() && holdingPage->scope() == "alipay"; }));
    EXPECT_EQ(shell().currentIndex(), HomeShellModel::HoldingTab);
    EXPECT_FALSE(groupPage->isActive());

    holdingPage->pickScope("group", "g-watch");
    ASSERT_TRUE(app_->waitUntil([&] { return groupPage->isActive() && groupPage->groupId() == "g-watch"; }));
    EXPECT_EQ(groupPage->scope(), "group");
    EXPECT_EQ(shell().currentIndex(), HomeShellModel::GroupsTab);
    // The group was picked on the holding page but belongs to the group page, so the holding page
    // must not keep its id.
    EXPECT_EQ(holdingPage->groupId(), "");
}

TEST_F(HomeShellUiTest, CreateGroupFromTheMenu) {
    openGroupMenu();
    ASSERT_TRUE(app_->click("groupMenuCreateButton"));
    ASSERT_TRUE(app_->waitUntil([this] { return shown("textInputField"); }));
    ASSERT_TRUE(app_->type("textInputField", QStringLiteral("短线")));
    QTest::keyClick(app_->window(), Qt::Key_Return);
    ASSERT_TRUE(app_->waitUntil([this] { return groupNames().size() == 4; }));
    // A new group goes to the end of the list, so back() finds it both here and for the id below.
    EXPECT_EQ(groupNames().back(), "短线");
    ASSERT_TRUE(app_->waitUntil([this] { return selection().groupScope() == "group"; }));
    const std::string id = asString(jsonField(app_->scope().controller().state()->groups->back(), "id"));
    // The id is not known beforehand, so it is read from the controller and compared with what the
    // selection received.
    EXPECT_EQ(selection().groupSelection(), QString::fromStdString(id));
}

TEST_F(HomeShellUiTest, ManageDialogLimitsNamesAndReordersByTheHandle) {
    openGroupMenu();
    ASSERT_TRUE(app_->click("groupMenuManageButton"));
    ASSERT_TRUE(app_->waitUntil([this] { return shown("manageGroupName1"); }));

    // Clicks land once the dialog has faded in.
    QTest::qWait(400);
    QQuickItem* field = app_->item(QStringLiteral("manageGroupName1"));
    field->setProperty("text", QString());
    field->setProperty("lastText", QString());
    // Nine characters are typed and eight stay. The limit counts characters and not bytes: the
    // eight that remain take 24 bytes in UTF-8.
    ASSERT_TRUE(app_->type("manageGroupName1", QStringLiteral("一二三四五六七八九")));
    EXPECT_EQ(field->property("text").toString(), "一二三四五六七八");

    // Dragging the body of a row does nothing; its handle moves it below the next row.
    QQuickItem* handle = app_->item(QStringLiteral("manageGroupHandle0"));
    ASSERT_NE(handle, nullptr);
    QQuickWindow* window = app_->window();
    // The mouse functions take window coordinates, so the middle of the handle is mapped from the
    // item to the scene.
    const QPointF start = handle->mapToScene(QPointF(handle->width() / 2, handle->height() / 2));
    QTest::mousePress(window, Qt::LeftButton, {}, start.toPoint());
    // Six moves of 10 pixels bring the pointer 60 pixels down, and the release repeats that last
    // position.
    for (int step = 1; step <= 6; ++step) {
        QTest::mouseMove(window, (start + QPointF(0, 10.0 * step)).toPoint());
    }
    QTest::mouseRelease(window, Qt::LeftButton, {}, (start + QPointF(0, 60)).toPoint());
    // Row 0 went below row 1, so the renamed group now stands first: the order A, B, C has become
    // B, A, C.
    ASSERT_TRUE(app_->waitUntil(
        [this] { return app_->property("manageGroupName0", "text").toString() == "一二三四五六七八"; }));

    // So far the new order was checked in the dialog's fields. Return submits it, and the
    // controller's list must then show the rename and the move together.
    QTest::keyClick(window, Qt::Key_Return);
    ASSERT_TRUE(app_->waitUntil([this] { return groupNames().front() == "一二三四五六七八"; }));
    EXPECT_EQ(groupNames(), (std::vector<std::string>{"一二三四五六七八", "核心持仓", "红利低波"}));
    ASSERT_TRUE(app_->waitUntil([this] { return !shown("manageGroupsDialog"); }));
}

} // namespace
} // namespace varnelo::testing
