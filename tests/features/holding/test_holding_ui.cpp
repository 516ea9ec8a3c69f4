/*
 * Drives the holding editor page and the holding dialog through the real QML view, finding items
 * by object name, and checks the results in the controller's state. Startup has a fixed order: the
 * data folder override comes first, then the fake services, the stored session and the app itself.
 * Because QML and the controller work asynchronously, a step is followed by a wait on its visible
 * or stored effect before the next one begins. Teardown lets background work finish before it
 * destroys the app.
 */
#include "app/app/app_scope.h"
#include "app/models/varnelo_state_model.h"
#include "app/router/app_router.h"
#include "app/state/varnelo_controller.h"
#include "app/widgets/qml_ui_port.h"
#include "data/models/varnelo_data_state.h"
#include "data/services/local/app_database.h"
#include "features/holding/holding_editors.h"
#include "features/home/shell/home_shell_model.h"
#include "support/fake_clock.h"
#include "support/fake_key_value_store.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "uikit/fake_services_world.h"
#include "uikit/ui_test_kit.h"

#include <QQuickItem>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace varnelo::testing {
namespace {

// The holding editor page and the holding dialog in the real root view, signed in to the fixture
// account over the fakes.
class HoldingUiTest : public ::testing::Test {
protected:
    void SetUp() override {
        startApp(true);
        // The helpers below dereference the controller's state without a null check, so a test
        // body may start only once the state and its holdings are there.
        ASSERT_TRUE(app_->waitUntil([this] {
            const auto state = controller().state();
            return controller().isSignedIn() && state && state->holdings->size() > 0;
        }));
    }
    // The app over the fakes, with the fixture account's session stored when `signedIn`.
    void startApp(bool signedIn) {
        ASSERT_TRUE(folder_.isValid());
        // The override is set before the path reset and the app start, so a path looked up
        // afterwards can resolve inside the temporary folder.
        dataFolder_.emplace("LOCALAPPDATA", folder_.path().toUtf8());
        resetAppDatabasePathsForTests();
        ASSERT_TRUE(world_.start());
        if (signedIn) {
            world_.storeSession(store_, world_.seedFixtureAccount());
        }
        app_.emplace(UiApp::Environment{clock_, store_, world_.market().hosts(), &clock_});
        ASSERT_TRUE(app_->start());
    }
    void TearDown() override {
        // A failed assertion in startApp returns before app_ is filled, and TearDown still runs
        // then.
        if (app_) {
            app_->scope().uiPort()->dismissAll();
            EXPECT_TRUE(app_->waitUntil([this] { return quiet(); }));
        }
        app_.reset();
        resetAppDatabasePathsForTests();
    }

    VarneloController& controller() const { return app_->scope().controller(); }
    // Covers three separate kinds of background work; one of them still running is enough to make
    // this false.
    bool quiet() const {
        return !controller().isScheduledRefreshRunning() && !controller().isSourceSelectionRunning() &&
               !controller().isTrendDrainRunning();
    }
    // False both for an item QML has not created, or has already destroyed, and for one that
    // exists but is hidden.
    bool shown(const char* objectName) const {
        QQuickItem* item = app_->item(QString::fromLatin1(objectName));
        return item != nullptr && item->isVisible();
    }
    // A missing entry gives -1, so a wait for a share above 0 holds out through both "no entry
    // yet" and "entry without shares".
    double shareOf(const char* key) const {
        const HoldingEntry* entry = controller().state()->holdings->find(key);
        return entry ? entry->share() : -1;
    }
    std::size_t tradesOf(const char* code) const {
        const auto* list = controller().state()->transactions->find(code);
        return list ? list->size() : 0;
    }
    // Waits for the page or dialog to settle before clicking.
    bool clickWhenShown(const char* objectName) {
        return app_->waitUntil([&] { return shown(objectName); }) &&
               app_->click(QString::fromLatin1(objectName));
    }

    // Friday 2026-02-27 14:30 in China, the fixtures' trading day.
    FakeClock clock_{utcInstant(2026, 2, 27, 6, 30)};
    // Members are destroyed in reverse order: the app, the store and the services go first, then
    // the environment override, and the folder they used goes last.
    QTemporaryDir folder_;
    std::optional<ScopedEnv> dataFolder_;
    FakeServicesWorld world_{clock_};
    FakeKeyValueStore store_;
    std::optional<UiApp> app_;
};

TEST_F(HoldingUiTest, RoutePageSavesAmountAndProfit) {
    app_->scope().router()->push(QStringLiteral("/fund/000051/edit-holding?platform=alipay"));
    ASSERT_TRUE(app_->waitUntil([this] { return shown("holdingAmountInput"); }));
    // The page is already visible while the stack is still moving it in; typing starts after that
    // transition.
    ASSERT_TRUE(app_->waitUntil([this] { return !app_->property("pageStack", "busy").toBool(); }));
    EXPECT_EQ(app_->property("holdingEditFundName", "text").toString(), "华夏沪深300ETF联接A");
    ASSERT_TRUE(app_->type("holdingAmountInput", QStringLiteral("1000")));
    ASSERT_TRUE(app_->type("holdingProfitInput", QStringLiteral("100")));
    // The button is enabled only in response to the typed values, and a click on a disabled button
    // would save nothing.
    ASSERT_TRUE(app_->waitUntil([this] { return app_->property("holdingEditSave", "enabled").toBool(); }));
    ASSERT_TRUE(app_->click("holdingEditSave"));
    // The platform in the route's query becomes the middle part of the key. The share is worked
    // out from the amount and profit, so the test asks only that it is positive.
    ASSERT_TRUE(app_->waitUntil([this] { return shareOf("holding:alipay:000051") > 0; }));
    // Depth 1 means the page has left the stack by itself after the save.
    ASSERT_TRUE(app_->waitUntil([this] { return app_->scope().router()->depth() == 1; }));
}

TEST_F(HoldingUiTest, DialogBuysSellsShowsTheHistoryAndSavesAPlan) {
    // The dialog keeps the NAV of its opening: open it once the refresh has brought one.
    ASSERT_TRUE(app_->waitUntil([this] {
        const FundSummary* fund = controller().state()->fundsByCode->find("161725");
        return quiet() && fund != nullptr && fund->dwjz().has_value();
    }));
    // Both baselines come from the fixture, so the checks below test changes: with 200 shares
    // held, the buy makes 300 and the sale leaves 250.
    const double held = shareOf("holding:tiantian:161725");
    const std::size_t trades = tradesOf("161725");
    app_->scope().holdings()->openHoldingDialog(QStringLiteral("161725"), QStringLiteral("tiantian"));

    ASSERT_TRUE(clickWhenShown("holdingAction_buy"));
    ASSERT_TRUE(app_->waitUntil([this] { return shown("tradeShareInput"); }));
    ASSERT_TRUE(app_->type("tradeShareInput", QStringLiteral("100")));
    ASSERT_TRUE(app_->click("holdingDialogSave"));
    ASSERT_TRUE(app_->waitUntil([&] { return shareOf("holding:tiantian:161725") == held + 100; }));

    ASSERT_TRUE(clickWhenShown("holdingAction_sell"));
    ASSERT_TRUE(app_->waitUntil([this] { return shown("tradeShareInput"); }));
    ASSERT_TRUE(app_->type("tradeShareInput", QStringLiteral("50")));
    ASSERT_TRUE(app_->click("holdingDialogSave"));
    ASSERT_TRUE(app_->waitUntil([&] { return shareOf("holding:tiantian:161725") == held + 50; }));
    // One trade for the buy and one for the sale; the share alone would not show that both were
    // recorded.
    ASSERT_EQ(tradesOf("161725"), trades + 2);

    ASSERT_TRUE(clickWhenShown("holdingAction_history"));
    ASSERT_TRUE(app_->waitUntil([this] { return shown("tradeRow0"); }));
    ASSERT_TRUE(app_->click("holdingDialogBack"));
    ASSERT_TRUE(clickWhenShown("holdingAction_dca"));
    // Nothing is typed into the plan form, so the gross amount of 1000 expected below is the one
    // the form starts with.
    ASSERT_TRUE(clickWhenShown("holdingDialogSave"));
    ASSERT_TRUE(app_->waitUntil([this] {
        const auto& plans = *controller().state()->dcaPlans;
        return std::any_of(plans.begin(), plans.end(), [](const DcaPlan& plan) {
            return plan.holdingKey() == "holding:tiantian:161725" && plan.grossAmount() == 1000;
        });
    }));
    // Saving a plan returns to the dialog's action list instead of closing the dialog.
    ASSERT_TRUE(app_->waitUntil([this] { return shown("holdingAction_buy"); }));
}

TEST_F(HoldingUiTest, ADismissedDialogLeavesNoBindingErrors) {
    // The dialog's bindings read its model until QML has destroyed the dialog.
    app_->scope().holdings()->openHoldingDialog(QStringLiteral("161725"), QStringLiteral("tiantian"));
    ASSERT_TRUE(app_->waitUntil([this] { return shown("holdingAction_buy"); }));
    // Capturing starts once the dialog is up, so only messages from its removal count.
    LogCapture logs;
    app_->scope().uiPort()->dismissAll();
    // Waits for the item to be gone, not just hidden, since a hidden item's bindings can still be
    // evaluated.
    ASSERT_TRUE(
        app_->waitUntil([this] { return app_->item(QStringLiteral("holdingAction_buy")) == nullptr; }));
    // QML logs a TypeError when a binding reads a property of a null object.
    EXPECT_FALSE(logs.contains(QStringLiteral("TypeError")))
        << logs.lines().join(QLatin1Char('\n')).toStdString();
}

// Nobody signed in: the editor's page says what is missing and leads to the sign-in, instead of
// waiting for a state that never comes.
class HoldingSignedOutUiTest : public HoldingUiTest {
protected:
    // Replaces the base SetUp without calling it, because that one stores a session and waits for
    // a sign-in.
    void SetUp() override {
        startApp(false);
        // A session still being loaded also looks signed out, so the check below means something
        // only after loading ends.
        ASSERT_TRUE(app_->waitUntil([this] { return !app_->scope().state()->loading(); }));
        ASSERT_FALSE(controller().isSignedIn());
    }
};

TEST_F(HoldingSignedOutUiTest, RoutePageAsksToSignInAndLeadsToTheProfileTab) {
    app_->scope().router()->push(QStringLiteral("/fund/000051/edit-holding"));
    ASSERT_TRUE(app_->waitUntil([this] { return shown("holdingEditPage"); }));
    ASSERT_TRUE(app_->waitUntil([this] { return !app_->property("pageStack", "busy").toBool(); }));
    ASSERT_TRUE(app_->waitUntil([this] { return shown("holdingEditSignedOut"); }, std::chrono::seconds(10)));
    EXPECT_FALSE(shown("holdingEditLoading"));
    EXPECT_EQ(app_->property("holdingEditSignedOutText", "text").toString(),
              QStringLiteral("请先登录后再新增或修改数据"));
    ASSERT_TRUE(app_->click("holdingEditSignInButton"));
    // Both parts must hold together: the editor page is off the stack and the shell beneath it
    // shows the profile tab.
    ASSERT_TRUE(app_->waitUntil([this] {
        return app_->scope().router()->depth() == 1 &&
               app_->scope().shell()->currentIndex() == HomeShellModel::ProfileTab;
    }));
}

} // namespace
} // namespace varnelo::testing
