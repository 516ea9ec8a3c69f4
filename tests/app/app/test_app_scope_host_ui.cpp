// The app scope over the scripted host, offscreen: the machine's settings reach the host, the
// auto-refresh and the ranking tab, and the hotkey brings the window back.

#include "app/app/app_scope.h"
#include "app/drivers/auto_refresh_driver.h"
#include "app/state/app_update_controller.h"
#include "app/state/system_settings_controller.h"
#include "app/state/varnelo_controller.h"
#include "app/theme/app_theme_mode_controller.h"
#include "core/async/run_task.h"
#include "data/services/app/system_settings_service.h"
#include "data/services/local/app_cache_database.h"
#include "data/services/local/app_database.h"
#include "data/services/local/local_cache_service.h"
#include "data/services/portfolio/payload_codec.h"
#include "fakes/release_manifest_fake.h"
#include "features/market/presentation/market_ranking_page_model.h"
#include "features/watchlist/watchlist_fund_list_model.h"
#include "features/watchlist/watchlist_page_model.h"
#include "support/fake_clock.h"
#include "support/fake_key_value_store.h"
#include "support/pending_task.h"
#include "support/scoped_env.h"
#include "uikit/fake_services_world.h"
#include "uikit/ui_test_kit.h"

#include <QQuickWindow>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThreadPool>
#include <gtest/gtest.h>

#include <algorithm>

namespace varnelo::testing {
namespace {

class AppScopeHostUiTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.isValid());
        dataFolder_.emplace("LOCALAPPDATA", folder_.path().toUtf8());
        resetAppDatabasePathsForTests();
        ASSERT_TRUE(world_.start());
    }
    void TearDown() override {
        if (app_) {
            EXPECT_TRUE(
                app_->waitUntil([this] { return !app_->scope().controller().isScheduledRefreshRunning(); }));
        }
        app_.reset();
        resetAppDatabasePathsForTests();
    }

    void startApp() {
        app_.emplace(UiApp::Environment{clock_, store_, world_.market().hosts(), &clock_});
        ASSERT_TRUE(app_->start());
        ASSERT_TRUE(app_->waitUntil([this] { return app_->scope().systemSettings().settings() != nullptr; }));
    }
    // The controller's refresh, source selection, trend drain and save hand-off are over.
    bool startWorkEnded() const {
        const VarneloController& controller = app_->scope().controller();
        return !controller.isScheduledRefreshRunning() && !controller.isSourceSelectionRunning() &&
               !controller.isTrendDrainRunning() && !controller.isSaveHandOffPending();
    }
    // Signed in with the fixture account: a first start that pulls and stores its funds, ended.
    void runFirstStartOfTheFixtureAccount() {
        world_.storeSession(store_, world_.seedFixtureAccount());
        startApp();
        ASSERT_TRUE(app_->waitUntil([this] {
            return app_->scope().controller().state() != nullptr &&
                   !app_->scope().controller().state()->watchCodes->empty() && startWorkEnded();
        }));
        app_.reset();
    }
    int callsOf(const std::string& method) const {
        int count = 0;
        for (const FakeHostPlatform::Call& call : app_->host().calls()) {
            count += call.method == method ? 1 : 0;
        }
        return count;
    }

    FakeClock clock_{utcInstant(2026, 2, 27, 6, 30)};
    QTemporaryDir folder_;
    std::optional<ScopedEnv> dataFolder_;
    FakeServicesWorld world_{clock_};
    FakeKeyValueStore store_;
    std::optional<UiApp> app_;
};

TEST_F(AppScopeHostUiTest, StoredSettingsReachTheHostAndTheAutoRefreshAtStart) {
    store_.setString(std::string(AppSystemSettingsService::kHotkeyKey), "Ctrl + Shift + F9");
    store_.setDouble(std::string(AppSystemSettingsService::kRefreshIntervalKey), 2.0);
    startApp();

    EXPECT_EQ(app_->scope().autoRefresh().settings(),
              (AutoRefreshSettings{.autoRefresh = true, .refreshIntervalMinutes = 2.0}));
    ASSERT_TRUE(app_->waitUntil(
        [this] { return callsOf("registerHotkey") == 1 && callsOf("setTitleBarTheme") == 1; }));
    for (const FakeHostPlatform::Call& call : app_->host().calls()) {
        if (call.method == "registerHotkey") {
            EXPECT_EQ(call.text, "Ctrl + Shift + F9");
        }
        if (call.method == "setTitleBarTheme") {
            // No stored mode: the app starts dark, and so does its title bar.
            EXPECT_EQ(call.theme.backgroundColor, 0xFF0D0D0DU);
            EXPECT_EQ(call.theme.foregroundColor, 0xFFE8E8E8U);
            EXPECT_TRUE(call.theme.dark);
        }
    }
    EXPECT_EQ(app_->host().mainWindow(), static_cast<quintptr>(app_->window()->winId()));
}

// The title bar takes the page background and the main text of the mode shown, and the dark flag,
// on the first build and on every change of the mode; the same mode again sends nothing.
TEST_F(AppScopeHostUiTest, TheTitleBarFollowsTheTheme) {
    store_.setString(AppThemeModeController::kModeKey, "coral-ivory");
    startApp();
    ASSERT_TRUE(app_->waitUntil([this] { return callsOf("setTitleBarTheme") == 1; }));
    AppScope& scope = app_->scope();
    scope.theme()->setMode(QStringLiteral("coral-ivory"));
    scope.theme()->cycle();
    scope.theme()->setMode(QStringLiteral("almond-warm"));
    scope.theme()->setMode(QStringLiteral("steel-blue"));

    struct Sent {
        std::uint32_t background;
        std::uint32_t foreground;
        bool dark;
        bool operator==(const Sent&) const = default;
    };
    std::vector<Sent> sent;
    for (const FakeHostPlatform::Call& call : app_->host().calls()) {
        if (call.method == "setTitleBarTheme") {
            sent.push_back({call.theme.backgroundColor, call.theme.foregroundColor, call.theme.dark});
        }
    }
    const std::vector<Sent> expected = {
        {0xFFFFF8F8U, 0xFF3A2528U, false}, // coral-ivory at the start
        {0xFF0D0D0DU, 0xFFE8E8E8U, true},  // the theme button: dark
        {0xFFFFFBF6U, 0xFF3B2A1CU, false}, // almond-warm
        {0xFFF9FAFFU, 0xFF202A44U, false}, // steel-blue
    };
    EXPECT_EQ(sent, expected);
}

TEST_F(AppScopeHostUiTest, ASettingsChangeRebuildsTheAutoRefresh) {
    startApp();
    AppScope& scope = app_->scope();
    ASSERT_TRUE(scope.autoRefresh().isTicking());

    runTask(scope.systemSettings().updateRefreshInterval(5.0));
    EXPECT_EQ(scope.autoRefresh().settings().refreshIntervalMinutes, 5.0);
    // The rebuild hands the new interval to the controller's valuation refresh.
    EXPECT_EQ(scope.controller().userValuationInterval(), std::chrono::seconds(300));

    runTask(scope.systemSettings().updateAutoRefresh(false));
    EXPECT_FALSE(scope.autoRefresh().isTicking());
    runTask(scope.systemSettings().updateAutoRefresh(true));
    EXPECT_TRUE(scope.autoRefresh().isTicking());
}

TEST_F(AppScopeHostUiTest, RefreshSettingsReachTheRankingTab) {
    // Stored off: the ranking tab arms no refresh of its own, though it is shown and signed in.
    store_.setBool(std::string(AppSystemSettingsService::kAutoRefreshKey), false);
    world_.storeSession(store_, world_.seedFixtureAccount());
    startApp();
    AppScope& scope = app_->scope();
    MarketRankingPageModel& market = *scope.market();
    ASSERT_TRUE(app_->waitUntil([&] { return scope.controller().isSignedIn() && market.isSignedIn(); }));
    market.setActive(true);
    ASSERT_TRUE(app_->waitUntil([&] { return market.round().has_value() && !market.isRefreshing(); }));
    EXPECT_FALSE(market.autoRefreshArmed());

    runTask(scope.systemSettings().updateAutoRefresh(true));
    EXPECT_TRUE(market.autoRefreshArmed());
    runTask(scope.systemSettings().updateAutoRefresh(false));
    EXPECT_FALSE(market.autoRefreshArmed());
    market.setActive(false);
}

TEST_F(AppScopeHostUiTest, HotkeyBringsTheHiddenWindowBack) {
    startApp();
    QQuickWindow* window = app_->window();
    window->hide();
    ASSERT_FALSE(window->isVisible());

    app_->host().pressHotkey();
    EXPECT_TRUE(window->isVisible());
}

TEST_F(AppScopeHostUiTest, ShutDownEndsAnUpdateCheckStillWaitingForTheManifest) {
    // The release host takes the request and never answers: the shut-down ends the check instead
    // of waiting for the request's time limit, which would outlast its own wait.
    ReleaseManifestFake releases(clock_);
    ASSERT_TRUE(releases.listen());
    releases.script(QString::fromLatin1(ReleaseManifestFake::kManifestPath),
                    FakeReply::failure(FakeFault::noReply));
    app_.emplace(UiApp::Environment{clock_, store_, world_.market().hosts(), &clock_, releases.baseUrl()});
    ASSERT_TRUE(app_->start());
    AppScope& scope = app_->scope();
    ASSERT_TRUE(app_->waitUntil([&] { return releases.manifestHits() == 1; }));
    ASSERT_TRUE(scope.updates().isChecking());

    runTask(scope.shutDown());
    EXPECT_FALSE(scope.updates().isChecking());
    EXPECT_EQ(releases.manifestHits(), 1);
}

TEST_F(AppScopeHostUiTest, AReturningUsersWindowShowsTheStoredFundsAtItsStart) {
    // The second start restores the first one's stored payload and compiles the screens meanwhile:
    // the root view's load takes the compiled types and is the whole shell with the user's funds.
    ASSERT_NO_FATAL_FAILURE(runFirstStartOfTheFixtureAccount());

    app_.emplace(UiApp::Environment{clock_, store_, world_.market().hosts(), &clock_});
    ASSERT_TRUE(app_->start());
    // Restored by bootstrap, before anything was fetched: the compile ran beside the restore.
    ASSERT_NE(app_->scope().controller().state(), nullptr);
    EXPECT_NE(app_->item(QStringLiteral("homeShellPage")), nullptr);
    // The first fund of the shown page has its row.
    const WatchlistFundListModel* funds = app_->scope().favoritesPage()->fundList();
    EXPECT_TRUE(app_->waitUntil([&] {
        return funds->count() > 0 &&
               app_->item(QStringLiteral("watchlistFundRow_") +
                          funds->data(funds->index(0), WatchlistFundListModel::CodeRole).toString()) !=
                   nullptr;
    }));
    // The start's work ends before the test does: the test kit turns the event loop after the
    // services are gone, and a trend batch still waiting for its reply would resume into them.
    EXPECT_TRUE(app_->waitUntil([this] { return startWorkEnded(); }));
}

TEST_F(AppScopeHostUiTest, AReturningUsersWorkStartsAfterTheFirstFrameOrWithoutOneAfterFiveSeconds) {
    // The stored funds are shown at once; the controller's load and the drivers wait for the first
    // frame, or for 5 s of the scope's clock when the window never draws.
    ASSERT_NO_FATAL_FAILURE(runFirstStartOfTheFixtureAccount());

    for (const bool hidden : {false, true}) {
        SCOPED_TRACE(hidden ? "a window started hidden" : "a shown window");
        // At the first frame: whether the drivers had started.
        struct AtFirstFrame {
            bool seen = false;
            bool ticking = true;
        };
        auto first = std::make_shared<AtFirstFrame>();
        const QString pull = QStringLiteral("/rest/v1/rpc/get_user_business_facts_v2");
        UiApp::Environment environment{clock_, store_, world_.market().hosts(), &clock_};
        environment.beforeStart = [this, hidden, first](QQuickWindow& window) {
            if (hidden) {
                window.hide();
                return;
            }
            // Queued like the scope's own hook and connected before it, so it runs first.
            QObject::connect(
                &window, &QQuickWindow::frameSwapped, &window,
                [this, first] {
                    if (!std::exchange(first->seen, true)) {
                        first->ticking = app_->scope().autoRefresh().isTicking();
                    }
                },
                Qt::QueuedConnection);
        };
        const int pullsBefore = world_.backend().hits(pull);
        app_.emplace(std::move(environment));
        ASSERT_TRUE(app_->start());
        const VarneloController& controller = app_->scope().controller();
        ASSERT_NE(controller.state(), nullptr);
        if (hidden) {
            processEventsUntil([] { return false; }, std::chrono::milliseconds(300));
            EXPECT_FALSE(app_->window()->isExposed());
            EXPECT_FALSE(app_->scope().autoRefresh().isTicking());
            clock_.advance(std::chrono::seconds(5));
        } else {
            ASSERT_TRUE(app_->waitUntil([&] { return first->seen; }));
            EXPECT_FALSE(first->ticking);
        }
        EXPECT_TRUE(app_->waitUntil([&] { return app_->scope().autoRefresh().isTicking(); }));
        // The controller's load pulls the cloud document (the reminder card pulls it too).
        EXPECT_TRUE(app_->waitUntil([&] { return world_.backend().hits(pull) >= pullsBefore + 2; }));
        EXPECT_TRUE(app_->waitUntil([this] { return startWorkEnded(); }));
        app_.reset();
    }
}

TEST_F(AppScopeHostUiTest, AnEditSavedBehindALargeSaveIsOnDiskAfterTheShutDown) {
    // A large estimate save encodes on the pool; an edit made right after it waits behind it. A quit
    // in that instant still writes both (the controller's dispose would end the encode).
    world_.storeSession(store_, world_.seedFixtureAccount());
    startApp();
    AppScope& scope = app_->scope();
    VarneloController& controller = scope.controller();
    ASSERT_TRUE(app_->waitUntil([&] { return controller.isSignedIn() && controller.state() != nullptr; }));
    // The account's cloud document has arrived and its saves are done. No refresh, source selection
    // or trend batch runs on: one merging its fetched figures later would put them over the estimate.
    ASSERT_TRUE(app_->waitUntil([&] {
        return !controller.state()->watchCodes->empty() && !controller.isScheduledRefreshRunning() &&
               !controller.isSourceSelectionRunning() && !controller.isTrendDrainRunning() &&
               !controller.isSaveHandOffPending();
    }));
    const std::string userId = *controller.currentSession().userId;

    QThreadPool pool;
    pool.setMaxThreadCount(1);
    QSemaphore release;
    pool.start([&release] { release.acquire(); });
    controller.setPayloadEncodePool(&pool, 1);

    // A new estimate of a watched fund.
    FundMap funds = *controller.state()->fundsByCode;
    const std::string code = *controller.state()->watchCodes->begin();
    ASSERT_TRUE(funds.find(code) != nullptr);
    Json record = funds.find(code)->toJson();
    record["gsz"] = 9.87;
    funds.insertOrAssign(code, FundSummary::fromJson(record));
    PendingTask<void> estimate(
        controller.persistLocalState(controller.state()->copyWith({.fundsByCode = funds}), userId));
    Json payload = PayloadCodec().encode(*controller.state());
    payload["watchCodes"].push_back("000999");
    PendingTask<void> edit(controller.persistLocalState(PayloadCodec().decode(payload), userId));
    ASSERT_TRUE(controller.isSaveHandOffPending());

    PendingTask<void> shuttingDown(scope.shutDown());
    // The encode stays held while the shut-down goes on as far as it will without it.
    app_->waitUntil([&] { return controller.isDisposed(); }, std::chrono::milliseconds(1000));
    release.release();
    ASSERT_TRUE(shuttingDown.wait());
    pool.waitForDone();
    controller.setPayloadEncodePool(nullptr);

    const AppCacheDatabase database(clock_);
    const Json stored = runTask(LocalCacheService(store_, clock_, database).loadPayload(userId));
    // The open scheduled the legacy history migration on a later turn: it must end before this
    // test's clock goes, or it resumes in the next test of the process and reads a clock that is gone.
    runTask(database.close());
    EXPECT_EQ(std::ranges::count(stored.at("watchCodes"), Json("000999")), 1) << "the edit was dropped";
    bool estimateStored = false;
    std::string storedFund = "none";
    for (const Json& fund : stored.at("funds")) {
        if (fund.value("code", "") == code) {
            storedFund = fund.dump();
            estimateStored = estimateStored || fund.value("gsz", 0.0) == 9.87;
        }
    }
    // The stored record tells a dropped save from a later answer of the fund-data fake.
    EXPECT_TRUE(estimateStored) << "the estimate save was dropped; stored: " << storedFund;
}

} // namespace
} // namespace varnelo::testing
