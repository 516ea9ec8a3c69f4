/*
 * Builds the app's object graph, wires it together and controls its start and its end. Services
 * holds the objects in dependency order: data services, the ports over them, the controller, then
 * drivers and page models. The constructor connects signals and either starts the controller's
 * load or leaves it to start(), which waits for a first frame. From then on sessions flow from the
 * auth service to the state model, the root view driver and the preference feed. shutDown() should
 * be awaited before destruction, because it lets running work and pending saves finish while the
 * services still live.
 */
#include "app/app/app_scope.h"

#include "app/app/host_window.h"
#include "app/app/screen_selection_state.h"
#include "app/config/app_env.h"
#include "app/drivers/app_foreground_state.h"
#include "app/drivers/auto_refresh_driver.h"
#include "app/drivers/notification_preference_feed.h"
#include "app/drivers/root_view_driver.h"
#include "app/drivers/shell_controller_port.h"
#include "app/models/varnelo_state_model.h"
#include "app/router/app_router.h"
#include "app/services/controller_port_adapters.h"
#include "app/services/local_state_persistence_coordinator.h"
#include "app/services/ocr_scan_service.h"
#include "app/state/app_update_controller.h"
#include "app/state/avatar_selection_controller.h"
#include "app/state/system_settings_controller.h"
#include "app/state/varnelo_controller.h"
#include "app/theme/app_palette.h"
#include "app/theme/app_theme_mode_controller.h"
#include "app/theme/palette_colors.h"
#include "app/widgets/qml_ui_port.h"
#include "app/widgets/snack_bar_service.h"
#include "core/async/clock.h"
#include "core/async/detach.h"
#include "core/async/later_turn.h"
#include "core/platform/host_platform.h"
#include "core/platform/image_picker.h"
#include "core/storage/key_value_store.h"
#include "data/services/app/app_update_service.h"
#include "data/services/app/system_settings_service.h"
#include "data/services/local/local_cache_service.h"
#include "data/services/local/notification_service.h"
#include "data/services/market/fund_api_service.h"
#include "data/services/sync/supabase_auth_service.h"
#include "data/services/sync/sync_operation_store.h"
#include "data/services/sync/user_activity_service.h"
#include "data/services/sync/user_config_sync_service.h"
#include "data/services/trends/consecutive_trend_snapshot_service.h"
#include "data/services/trends/local_consecutive_trend_service.h"
#include "features/fund_detail/fund_detail_screens.h"
#include "features/fund_detail/fund_detail_source.h"
#include "features/holding/holding_editors.h"
#include "features/home/shell/home_shell_flows.h"
#include "features/home/shell/home_shell_model.h"
#include "features/home/update/auto_update_prompt.h"
#include "features/market/presentation/market_ranking_page_model.h"
#include "features/market/presentation/market_ranking_port.h"
#include "features/profile/profile_page_model.h"
#include "features/watchlist/actions/watchlist_action_flows.h"
#include "features/watchlist/app_scope_watchlist_link.h"
#include "features/watchlist/scan_import/file_dialog_image_picker.h"
#include "features/watchlist/scan_import/scan_import_flow.h"
#include "features/watchlist/search/fund_search_model.h"
#include "features/watchlist/watchlist_page_model.h"

#include <array>
#include <tuple>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTimer>

namespace varnelo {

// The null host makes _scopeHost() create the system's own, and the image picker left unset makes
// Services build the one that works through the UI port.
AppScopeEnvironment AppScopeEnvironment::forApp() {
    return AppScopeEnvironment{
        .clock = Clock::system(),
        .store = KeyValueStore::shared(),
        .database = AppCacheDatabase::shared(),
        .hosts = AppEnv::fundDataHosts(),
        .releaseBaseUrl = AppEnv::releaseManifestBaseUrl(),
        .host = nullptr,
    };
}

namespace {

// How long the start waits for the window's first frame before it starts its work anyway.
constexpr Duration kFirstFrameWait = std::chrono::seconds(5);

// The choice goes by Qt's platform name, which is known only once the QGuiApplication exists, so
// the scope must be built after it.
std::shared_ptr<HostPlatform> _scopeHost(std::shared_ptr<HostPlatform> given) {
    if (given) {
        return given;
    }
    return HostPlatform::createForSystem(QGuiApplication::platformName());
}

AutoRefreshSettings _autoRefreshSettingsOf(const AppSystemSettings& settings) {
    return AutoRefreshSettings{
        .autoRefresh = settings.autoRefresh,
        .refreshIntervalMinutes = settings.refreshIntervalMinutes,
    };
}

} // namespace

// Members in the order they are built; destroyed the other way round.
struct AppScope::Services {
    // Members are initialised in the order of their declarations, whatever the order of this list,
    // so an initialiser may use only members declared above its own. The host, the image picker,
    // the release identity and the initial state are moved out of the arguments; environment.hosts
    // is only read, because several members need it down to the last. The lambdas capture this and
    // look their members up when called.
    Services(AppScopeEnvironment environment, BootstrapContext context)
        : clock(environment.clock)
        , store(environment.store)
        , database(environment.database)
        , releaseIdentity(std::move(context.releaseIdentity))
        , cache(store, clock, database)
        , coordinator(cache)
        , queue(clock)
        , facts(clock)
        , auth(clock, environment.hosts.webApiBaseUrl)
        , fundApi(clock, &cache, environment.hosts)
        , remoteTrends(clock, environment.hosts.webApiBaseUrl, database, auth)
        , localTrends(LocalConsecutiveTrendService::overFundApiService(clock, database, fundApi))
        , notifications(store)
        , host(_scopeHost(std::move(environment.host)))
        , systemSettingsService(store, *host)
        , updateService(clock, *host, environment.releaseBaseUrl)
        , updates(cache, updateService, systemSettingsService, clock)
        , systemSettings(systemSettingsService)
        , accountPort(auth)
        , cachePort(cache)
        , persistencePort(coordinator)
        , queuePort(queue)
        , cloudPort(facts)
        , marketPort(fundApi)
        , reminderPort(notifications)
        , trendPort(remoteTrends, *localTrends)
        , controller(VarneloControllerDependencies{
              .clock = clock,
              .account = accountPort,
              .localCache = cachePort,
              .persistence = persistencePort,
              .syncQueue = queuePort,
              .cloudFacts = cloudPort,
              .marketData = marketPort,
              .reminderSettings = reminderPort,
              .trends = trendPort,
              .releaseIdentity = releaseIdentity,
              .initialState = std::move(context.initialState),
          })
        , shellPort(controller)
        , events(facts, auth)
        , autoRefresh(clock, shellPort, foreground)
        , feed(clock, shellPort, events, foreground)
        , rootView(
              clock, shellPort, foreground,
              [this](std::string identity) { return activity.record(std::move(identity)); }, releaseIdentity)
        , state(controller, selection)
        , theme(store)
        , palette(clock)
        , snackBars(clock)
        , shell(selection)
        , shellFlows(shell, controller, uiPort, snackBars, clock)
        , updatePrompt(shell, updates, systemSettings, uiPort)
        , holdings(controller, clock, snackBars, uiPort)
        , detailSource(fundApi)
        , fundDetail(FundDetailScreens::Dependencies{
              .controller = controller,
              .source = detailSource,
              .clock = clock,
              .port = uiPort,
              .snackBars = snackBars,
              .holdings = holdings,
              .router = router,
              .sessionUserId = [this]() -> std::optional<std::string> {
                  // Read at each call, so the screens follow a change of user. An empty id means
                  // nobody is signed in and becomes nullopt.
                  const QString user = state.userId();
                  return user.isEmpty() ? std::nullopt : std::optional<std::string>(user.toStdString());
              },
          })
        , webApiBaseUrl(environment.hosts.webApiBaseUrl)
        , imagePickerHost(uiPort)
        , imagePicker(environment.imagePicker ? std::move(environment.imagePicker)
                                              : std::make_shared<HostImagePicker>(imagePickerHost))
        , rankingPort(fundApi, schedule)
        , market(clock, rankingPort)
        , sortPreference(store)
        , avatars(cache)
        , watchlistLink(state, selection)
        , favoritesPage(controller, watchlistLink, clock,
                        {.scope = shell.rememberedScope().toStdString(),
                         .groupId = shell.rememberedGroupId().toStdString(),
                         .active = shell.currentIndex() == HomeShellModel::GroupsTab})
        , holdingPage(controller, watchlistLink, clock,
                      {.scope = shell.holdingScope().toStdString(),
                       .groupId = {},
                       .active = shell.currentIndex() == HomeShellModel::HoldingTab})
        , favoritesSearch(controller, uiPort, snackBars, clock)
        , holdingSearch(controller, uiPort, snackBars, clock)
        , favoritesActions(favoritesPage, watchlistLink, controller, uiPort, snackBars)
        , holdingActions(holdingPage, watchlistLink, controller, uiPort, snackBars)
        , profileAccount(controller, cache)
        , profileReminderCloud(facts)
        , profile(ProfilePageModel::Dependencies{
              .controller = controller,
              .session = state,
              .settings = systemSettings,
              .updates = updates,
              .port = uiPort,
              .snackBars = snackBars,
              .host = *host,
              .clock = clock,
              .account = profileAccount,
              .reminderLocal = notifications,
              .reminderCloud = profileReminderCloud,
              .webBaseUrl = environment.hosts.webApiBaseUrl,
              .avatarFor =
                  [this](const std::string& userId, const std::string& email) {
                      // The controller belongs to the registry. avatars is declared above profile
                      // and so outlives it.
                      return &avatars.controllerFor(AvatarSelectionKey{userId, email});
                  },
          }) {
        // The link and both pages are already built at this point. The preference is initialised
        // first, so the link is never given one that is not ready.
        sortPreference.initialize();
        // Both watch-list pages order their rows by the one shared preference.
        watchlistLink.setSortPreference(&sortPreference);
    }

    // The clock and the store are references: whoever fills the environment must keep both alive
    // longer than the scope.
    Clock& clock;
    KeyValueStore& store;
    AppCacheDatabase database;
    // Declared above the controller and the root view driver, which are both built from it.
    std::string releaseIdentity;
    LocalCacheService cache;
    LocalStatePersistenceCoordinator coordinator;
    SyncOperationStore queue;
    UserConfigSyncService facts;
    SupabaseAuthService auth;
    FundApiService fundApi;
    ConsecutiveTrendSnapshotService remoteTrends;
    // Must be set before trendPort, whose initialiser dereferences it.
    std::unique_ptr<LocalConsecutiveTrendService> localTrends;
    AppNotificationService notifications;
    // Default-built, hence missing from the initialiser list. The root view driver's callback
    // records through it, so it stays declared above rootView.
    UserActivityService activity;
    // The next two members dereference it while they are built, so it must not be null and must
    // stay above them.
    std::shared_ptr<HostPlatform> host;
    AppSystemSettingsService systemSettingsService;
    AppUpdateService updateService;
    AppUpdateController updates;
    AppSystemSettingsController systemSettings;

    // The adapters stand between the services and the controller, which is given these ports
    // instead of the services. They belong below the services they wrap and above the controller
    // that uses them.
    AccountServiceAdapter accountPort;
    LocalCacheServiceAdapter cachePort;
    LocalStatePersistenceAdapter persistencePort;
    SyncOperationStoreAdapter queuePort;
    UserConfigSyncAdapter cloudPort;
    FundApiServiceAdapter marketPort;
    AppNotificationServiceAdapter reminderPort;
    ConsecutiveTrendServicesAdapter trendPort;

    // Everything the controller depends on is declared above it and everything that works with it
    // below. Destruction in reverse therefore ends the pages and drivers first, then the
    // controller, then its ports and services.
    VarneloController controller;
    ShellControllerAdapter shellPort;
    // One foreground state is shared by the auto-refresh, the preference feed and the root view
    // driver, so all three are declared after it.
    AppForegroundState foreground;
    ScreenSelectionState selection;
    AppRouter router;
    UserConfigPreferenceEventSource events;
    AutoRefreshDriver autoRefresh;
    NotificationPreferenceFeed feed;
    RootViewDriver rootView;
    VarneloStateModel state;
    AppThemeModeController theme;
    AppPalette palette;
    QmlUiPort uiPort;
    SnackBarService snackBars;
    // Must stay above the two watch-list pages: their initialisers read the remembered scope, the
    // group and the current tab from it.
    HomeShellModel shell;
    HomeShellFlows shellFlows;
    // Follows the update check from the start; shows its prompt once per run.
    AutoUpdatePrompt updatePrompt;
    HoldingEditors holdings;
    FundApiDetailSource detailSource;
    FundDetailScreens fundDetail;
    QString webApiBaseUrl;
    // Used only by the default picker. It is declared above imagePicker so that the picker can be
    // built on it.
    FileDialogImagePickerHost imagePickerHost;
    std::shared_ptr<ImagePicker> imagePicker;
    RefreshScheduleService schedule;
    FundApiRankingPort rankingPort;
    MarketRankingPageModel market;
    FundSortPreferenceController sortPreference;
    AvatarSelectionRegistry avatars;
    AppScopeWatchlistLink watchlistLink;
    WatchlistPageModel favoritesPage;
    WatchlistPageModel holdingPage;
    // Each page's search bar and its fund, batch, note and reminder actions.
    FundSearchModel favoritesSearch;
    FundSearchModel holdingSearch;
    WatchlistActionFlows favoritesActions;
    WatchlistActionFlows holdingActions;
    ControllerProfileAccountPort profileAccount;
    UserConfigReminderCloudPort profileReminderCloud;
    ProfilePageModel profile;
};

AppScope::AppScope(AppScopeEnvironment environment, BootstrapContext context, QObject* parent)
    : QObject(parent)
    , services_(std::make_unique<Services>(std::move(environment), std::move(context))) {
    // QML reads these through the scope's properties; they stay the scope's.
    for (QObject* object :
         std::initializer_list<QObject*>{&services_->state,          &services_->selection,
                                         &services_->router,         &services_->foreground,
                                         &services_->theme,          &services_->palette,
                                         &services_->uiPort,         &services_->snackBars,
                                         &services_->shell,          &services_->market,
                                         &services_->sortPreference, &services_->favoritesPage,
                                         &services_->holdingPage,    &services_->favoritesSearch,
                                         &services_->holdingSearch,  &services_->favoritesActions,
                                         &services_->holdingActions, &services_->holdings,
                                         &services_->fundDetail,     &services_->profile}) {
        // QML may otherwise take ownership of a parentless QObject that a method returns and
        // delete it when collecting garbage. These objects are members inside Services, not
        // separate heap objects, so such a delete would be fatal. A new member handed to QML
        // belongs in this list.
        QQmlEngine::setObjectOwnership(object, QQmlEngine::CppOwnership);
    }
    Services& s = *services_;
    // The theme is initialised before the palette is tied to it, so the palette does not start
    // from a mode that has yet to be set.
    s.theme.initialize();
    followThemeMode(s.palette, s.theme);
    // A re-tap of the current tab opens its menu.
    connect(&s.shell, &HomeShellModel::groupMenuRequested, this,
            [&s] { detach(s.shellFlows.openGroupMenu(), "分组菜单打开失败"); });
    connect(&s.shell, &HomeShellModel::holdingMenuRequested, this,
            [&s] { detach(s.shellFlows.openHoldingMenu(), "持仓菜单打开失败"); });
    // A holding editor with nobody signed in leads to the sign-in of the 我的 tab.
    connect(&s.holdings, &HoldingEditors::signInRequested, this, [&s] {
        // Both steps are needed: the router drops the screens above the root, and the shell
        // selects the tab there.
        s.router.popToRoot();
        s.shell.selectBottomDestination(HomeShellModel::ProfileTab);
    });
    _wireMarket();
    _wireWatchlists();
    connect(&s.state, &VarneloStateModel::sessionChanged, &s.fundDetail, &FundDetailScreens::sessionChanged);
    // The machine's refresh settings drive the auto-refresh and the ranking tab's own refresh; a
    // change rebuilds both.
    const auto followSettings = [this](const std::shared_ptr<const AppSystemSettings>& settings) {
        // Null settings change nothing, so both receivers keep what they had.
        if (settings) {
            services_->autoRefresh.setSettings(_autoRefreshSettingsOf(*settings));
            services_->market.setSystemSettings(MarketAutoRefreshSettings{
                .autoRefresh = settings->autoRefresh,
                .refreshIntervalMinutes = settings->refreshIntervalMinutes,
            });
        }
    };
    // The signal reports later changes only. The settings that are already there need the direct
    // call, which runs the same function so that both paths behave alike.
    connect(&services_->systemSettings, &AppSystemSettingsController::settingsChanged, this, followSettings);
    followSettings(services_->systemSettings.settings());
    // The controller exists before any screen reads it. Its load starts at once, unless bootstrap's
    // start-up state can be shown meanwhile: then it waits for the window's first frame (start()).
    loadAfterFirstFrame_ = s.controller.state() != nullptr;
    // Without a start-up state there is nothing to show, so waiting for a frame would gain
    // nothing. _startWork() tests the same flag, so the load is started by one of the two places
    // and not by both.
    if (!loadAfterFirstFrame_) {
        // A constructor cannot co_await, so the load runs detached with a message for its failure.
        detach(s.controller.initialize(), "控制器初始化失败");
    } else {
        // The watch-list page that is not shown builds after the first frame, with the rest.
        s.favoritesPage.setBuildHeld(true);
        s.holdingPage.setBuildHeld(true);
    }
}

// The signed-in state and the foreground are each set once directly and then followed by signal.
// Without the direct call the page would keep its defaults until the first change.
void AppScope::_wireMarket() {
    Services& s = *services_;
    MarketRankingPageModel& market = s.market;
    // The page never writes business data: it reads the signed-in state, the foreground and the
    // user's tags, and opens funds through the controller and the router.
    market.setSignedIn(s.state.signedIn());
    market.setForeground(s.foreground.isForeground());
    // The page is the context object of these connections, so they end when it is destroyed.
    connect(&s.state, &VarneloStateModel::sessionChanged, &market,
            [&s] { s.market.setSignedIn(s.state.signedIn()); });
    connect(&s.foreground, &AppForegroundState::foregroundChanged, &market,
            [&s](bool foreground) { s.market.setForeground(foreground); });
    connect(&s.controller, &VarneloController::stateChanged, &market,
            [&s](const std::shared_ptr<const VarneloDataState>& state) {
                // A null state leaves the tags as they are.
                if (state) {
                    s.market.setTags(state->tags);
                }
            });
    // The summary travels with the location as a std::any. Whoever reads it must ask for exactly
    // FundSummary, since an any_cast to another type fails.
    market.setFundOpener([&s](const FundSummary& fund) {
        s.controller.markFundTouched(Json(fund.code()));
        s.router.push(AppRouter::fundLocation(QString::fromStdString(fund.code())), std::any(fund));
    });
}

void AppScope::_wireWatchlists() {
    Services& s = *services_;
    // Each row ties a page to its own search bar and its own actions. A mixed-up row would import
    // screenshots into the wrong page's scope or edit a holding under the wrong platform.
    const std::array<std::tuple<WatchlistPageModel*, FundSearchModel*, WatchlistActionFlows*>, 2> pages{{
        {&s.favoritesPage, &s.favoritesSearch, &s.favoritesActions},
        {&s.holdingPage, &s.holdingSearch, &s.holdingActions},
    }};
    // The lambdas below take page by value, a plain pointer to a member of Services. A capture by
    // reference would dangle, because the array ends with this function.
    for (const auto& [page, search, actions] : pages) {
        // The camera button of the page's search bar imports screenshots into the page's scope.
        connect(search, &FundSearchModel::scanImportRequested, page,
                [this, page] { startScanImport(page, page->scope()); });
        // "编辑持仓" of the fund menu: on a platform's page that platform, else where the fund is held.
        connect(actions, &WatchlistActionFlows::holdingEditRequested, page,
                [&s, page](const QString& code, const QString&) {
                    // Read when the menu entry is used, not when it is wired, because the page's
                    // scope can change. On "alipay" the editor receives "alipay"; on a scope that
                    // is neither of the two platforms it receives an empty string.
                    const QString scope = page->scope();
                    const bool platform =
                        scope == QStringLiteral("tiantian") || scope == QStringLiteral("alipay");
                    s.holdings.openEditDialog(code, platform ? scope : QString());
                });
    }
    for (WatchlistPageModel* page : {&s.favoritesPage, &s.holdingPage}) {
        connect(page, &WatchlistPageModel::scopePicked, &s.shell, &HomeShellModel::handlePageScopeChanged);
        connect(page, &WatchlistPageModel::detailRequested, this,
                [&s](const QString& code, const QString& groupId) {
                    // Opens the same kind of location as the market page's opener, but with the
                    // group id and without a fund summary.
                    s.controller.markFundTouched(Json(code.toStdString()));
                    s.router.push(AppRouter::fundLocation(code, groupId));
                });
    }
}

// The frame wait and the session listener go first, so neither can start work or deliver a session
// while the rest is being taken down. The drivers are disposed before the controller they act on.
// This also runs after shutDown(), so each of these dispose() calls has to tolerate a second one.
// The feed is absent because its dispose() is a coroutine, which a destructor cannot await.
AppScope::~AppScope() {
    firstFrameWait_.cancel();
    sessionListener_.reset();
    if (services_) {
        services_->autoRefresh.dispose();
        services_->rootView.dispose();
        services_->updates.dispose();
        services_->controller.dispose();
    }
}

// Only the first call has an effect. To wait for a frame the window must have been attached
// before; without one the work starts at once. The lifecycle source is kept as a plain pointer
// until the work begins, so it must live at least that long.
void AppScope::start(AppLifecycleSource* lifecycle) {
    if (started_) {
        return;
    }
    started_ = true;
    // Null when no window is attached and also when it is not a QQuickWindow, as only that class
    // reports swapped frames.
    auto* window = qobject_cast<QQuickWindow*>(window_);
    if (!loadAfterFirstFrame_ || window == nullptr) {
        _startWork(lifecycle);
        return;
    }
    // The screens show the signed-in start-up state in the first frame; the load (which reads and
    // decodes the stored payload again) and the drivers come one turn after that frame. A window
    // that never draws (started hidden) starts them after a while all the same.
    services_->state.setSession(services_->auth.getCurrentSession());
    // The zero timer below has no context object, so it can fire after the scope is gone. The
    // guarded pointer turns such a call into nothing.
    const QPointer<AppScope> self(this);
    // Both the first frame and the time limit end here. Whichever comes second is stopped by the
    // workStarted_ check in _startWork().
    const auto begin = [self, lifecycle] {
        if (self) {
            self->_startWork(lifecycle);
        }
    };
    // The lambda needs the handle that connect() returns, which does not exist until the lambda
    // has been passed in. The shared pointer lets it be filled in afterwards.
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = connect(
        window, &QQuickWindow::frameSwapped, this,
        [connection, begin] {
            // Makes this a one-time reaction. The connection is queued because with Qt's threaded
            // render loop frameSwapped comes from the render thread, while the work belongs on the
            // scope's thread.
            QObject::disconnect(*connection);
            QTimer::singleShot(0, begin);
        },
        Qt::QueuedConnection);
    // The fallback for a window without a frame: after five seconds the work starts anyway. If the
    // frame comes first, _startWork() cancels this.
    firstFrameWait_ = services_->clock.schedule(kFirstFrameWait, begin);
}

// Reached from start() directly, after the first frame or after the time limit. It does its work
// once at most, and not at all when shutDown() has already begun.
void AppScope::_startWork(AppLifecycleSource* lifecycle) {
    if (workStarted_ || shutDown_) {
        return;
    }
    workStarted_ = true;
    firstFrameWait_.cancel();
    Services& s = *services_;
    // Also runs when the constructor did not hold the pages.
    s.favoritesPage.setBuildHeld(false);
    s.holdingPage.setBuildHeld(false);
    if (loadAfterFirstFrame_) {
        detach(s.controller.initialize(), "控制器初始化失败");
    }
    // The lifecycle source is optional; without one the root view driver still starts but follows
    // no lifecycle.
    if (lifecycle != nullptr) {
        s.rootView.follow(*lifecycle);
    }
    s.rootView.start();
    s.autoRefresh.start();
    detach(s.updates.initialize(), "版本检查失败");
    // Subscribed last, so the root view driver and the auto-refresh are already started when a
    // session is delivered, however soon that happens.
    sessionListener_ = s.auth.authStateChanges(
        [this](const AppSessionState& session) {
            // The state model takes the session before the driver and the feed do. The market page
            // and the fund detail screens learn of it through that model's sessionChanged signal.
            Services& services = *services_;
            services.state.setSession(session);
            services.rootView.handleSession(session);
            services.feed.setSession(session);
        },
        [](std::exception_ptr error) { debugPrintFailure("会话状态读取失败", error); });
}

// Works from the outside in: stop what creates work, hand over pending edits, dispose the
// controller, wait for running requests, then let storage finish. A second call returns at once
// and does not wait for the first. The scope must stay alive until the first one completes,
// because its services are used after each await.
QCoro::Task<> AppScope::shutDown() {
    if (shutDown_) {
        co_return;
    }
    // Set before the first await, so a call arriving in between returns early and a late frame or
    // time limit can no longer start the work.
    shutDown_ = true;
    sessionListener_.reset();
    Services& s = *services_;
    s.autoRefresh.dispose();
    s.rootView.dispose();
    s.updates.dispose();
    // Awaited while the controller is still working, because the feed reaches it through the shell
    // port.
    auto leaving = s.feed.dispose();
    co_await std::move(leaving);
    // An edit saved while a large save's payload was encoding on the pool waits behind it; the
    // dispose would drop both before they reach the writer.
    QElapsedTimer toWriter;
    toWriter.start();
    // Each pass gives the event loop a turn, which the hand-off needs to make progress; a blocking
    // wait would hold it up. After five seconds the shutdown continues even if a save is still
    // pending.
    while (s.controller.isSaveHandOffPending() && toWriter.elapsed() < 5000) {
        co_await laterTurn();
    }
    s.controller.dispose();
    // The ranking page stops its timer and lets its fetches and background round end.
    s.market.setActive(false);
    // Signing the page out here goes directly to the page; the user's session itself is not
    // touched.
    s.market.setSignedIn(false);
    // The watch-list pages start no first activation or visible report after this.
    s.favoritesPage.setActive(false);
    s.holdingPage.setActive(false);
    // Work the controller had started ends on its own after the dispose (its requests are
    // cancelled); the services it uses must outlive it. A fund-data reply (a detail page's rating,
    // a real NAV) resumes its caller inside the fund API service: it must come while that lives. The update
    // check's dispose ended its request, so the check is over a turn later.
    QElapsedTimer waited;
    waited.start();
    // Has its own five-second limit, so the two loops together take about ten seconds at most. A
    // new kind of work that uses these services after the dispose needs its own condition here, or
    // the services could be destroyed under it.
    while ((s.controller.isScheduledRefreshRunning() || s.controller.isSourceSelectionRunning() ||
            s.controller.isTrendDrainRunning() || s.fundApi.rankingPagesInFlight() > 0 ||
            s.fundApi.isRankingRoundRunning() || s.fundApi.fundDetailsInFlight() > 0 ||
            s.fundApi.httpClient().requestsInFlight() > 0 || s.updates.isChecking()) &&
           waited.elapsed() < 5000) {
        co_await laterTurn();
    }
    // Drained only now, since work ending in the loop above could still add saves. Unlike the
    // loops, the awaits from here on have no time limit in this function.
    auto draining = s.coordinator.drainFuture();
    co_await std::move(draining);
    // This wait and the next are static calls on the class, not on this scope's cache object.
    auto handingOff = LocalCacheService::payloadHistoryHandOffsIdle();
    co_await std::move(handingOff);
    auto savingLedgers = LocalCacheService::ledgerSavesIdle();
    co_await std::move(savingLedgers);
    // The queue closes last, after the awaits for the saves.
    auto closingQueue = s.queue.close();
    co_await std::move(closingQueue);
}

// Call it before start(), which otherwise finds no window and does not wait for a frame. The
// window is not owned here.
void AppScope::attachWindow(QWindow& window) {
    window_ = &window;
    attachHostToWindow(*services_->host, window);
    // The title bar takes the shown theme's page background and main text now and on every change
    // of the mode.
    titleBarMode_.clear();
    // The remembered mode was just cleared, so a newly attached window gets its colours even if
    // the mode is the one sent last.
    _sendTitleBarTheme();
    // A second attach would otherwise add a second connection. Qt can detect the duplicate only
    // for a member function, not for a lambda, so the slot has to stay a method.
    connect(&services_->theme, &AppThemeModeController::modeChanged, this, &AppScope::_sendTitleBarTheme,
            Qt::UniqueConnection);
}

void AppScope::_sendTitleBarTheme() {
    const QString mode = services_->theme.mode();
    // Skips the send when the mode is the one last passed on, so a repeated signal costs no
    // further call to the host.
    if (mode == titleBarMode_) {
        return;
    }
    titleBarMode_ = mode;
    const PaletteColors& colors = paletteColorsForMode(mode);
    detach(services_->systemSettingsService.setTitleBarTheme(colors.pageBackground, services_->theme.isDark(),
                                                             colors.textPrimary),
           "标题栏主题同步失败");
}

VarneloStateModel* AppScope::state() const {
    return &services_->state;
}

ScreenSelectionState* AppScope::selection() const {
    return &services_->selection;
}

AppRouter* AppScope::router() const {
    return &services_->router;
}

AppForegroundState* AppScope::foreground() const {
    return &services_->foreground;
}

// Empty when bootstrap could not read the identity.
QString AppScope::releaseIdentity() const {
    return QString::fromStdString(services_->releaseIdentity);
}

FundSortPreferenceController* AppScope::sortPreference() const {
    return &services_->sortPreference;
}

// These controllers are looked up by user and email at call time, so the constructor's ownership
// loop cannot cover them. Each one is marked here before QML can receive it; marking it again
// changes nothing.
AvatarSelectionController* AppScope::avatarFor(const QString& userId, const QString& email) const {
    AvatarSelectionController* controller =
        &services_->avatars.controllerFor({userId.toStdString(), email.toStdString()});
    QQmlEngine::setObjectOwnership(controller, QQmlEngine::CppOwnership);
    return controller;
}

AvatarSelectionRegistry& AppScope::avatars() const {
    return services_->avatars;
}

// Valid as long as the scope, but disposed once shutDown() has passed its first wait loop.
VarneloController& AppScope::controller() const {
    return services_->controller;
}

AppThemeModeController* AppScope::theme() const {
    return &services_->theme;
}

AppPalette& AppScope::palette() const {
    return services_->palette;
}

QmlUiPort* AppScope::uiPort() const {
    return &services_->uiPort;
}

SnackBarService* AppScope::snackBars() const {
    return &services_->snackBars;
}

// A null page is ignored. The page serves both as the key for finding its flow and as the flow's
// owner.
void AppScope::startScanImport(QObject* page, const QString& scope) {
    if (page == nullptr) {
        return;
    }
    Services& s = *services_;
    // One flow (with its own OCR client) per page, made on the page's first import.
    auto* flow = page->findChild<ScanImportFlow*>(QString(), Qt::FindDirectChildrenOnly);
    // The empty name matches a direct child of this type, whatever it is called. Passing page as
    // the parent is what lets the next call find the flow and what deletes it with the page;
    // without it each import would create another one.
    if (flow == nullptr) {
        flow = new ScanImportFlow(s.controller, s.uiPort, s.snackBars, s.imagePicker,
                                  std::make_shared<OcrScanService>(s.clock, s.webApiBaseUrl, s.auth), page);
    }
    // The scope is given at each start, so a reused flow follows the page to the scope it shows
    // now.
    flow->start(scope);
}

HomeShellModel* AppScope::shell() const {
    return &services_->shell;
}

FundDetailScreens* AppScope::fundDetail() const {
    return &services_->fundDetail;
}

HoldingEditors* AppScope::holdings() const {
    return &services_->holdings;
}

ProfilePageModel* AppScope::profile() const {
    return &services_->profile;
}

MarketRankingPageModel* AppScope::market() const {
    return &services_->market;
}

WatchlistPageModel* AppScope::favoritesPage() const {
    return &services_->favoritesPage;
}

WatchlistPageModel* AppScope::holdingPage() const {
    return &services_->holdingPage;
}

FundSearchModel* AppScope::favoritesSearch() const {
    return &services_->favoritesSearch;
}

FundSearchModel* AppScope::holdingSearch() const {
    return &services_->holdingSearch;
}

WatchlistActionFlows* AppScope::favoritesActions() const {
    return &services_->favoritesActions;
}

WatchlistActionFlows* AppScope::holdingActions() const {
    return &services_->holdingActions;
}

// This accessor and those below it return references for C++ callers. Their objects are not in the
// constructor's ownership list, so add one there before handing it to QML.
AutoRefreshDriver& AppScope::autoRefresh() const {
    return services_->autoRefresh;
}

// Receives its sessions from the listener set up in _startWork(), so none reach it from the scope
// before the work has started.
NotificationPreferenceFeed& AppScope::preferenceFeed() const {
    return services_->feed;
}

// Started by _startWork(), so with a start-up state on screen it stays idle until the first frame
// or the time limit.
RootViewDriver& AppScope::rootView() const {
    return services_->rootView;
}

HostPlatform& AppScope::host() const {
    return *services_->host;
}

// A change made through this controller reaches the auto-refresh and the market page by its
// settingsChanged signal, so callers need not update either themselves.
AppSystemSettingsController& AppScope::systemSettings() const {
    return services_->systemSettings;
}

// Its check starts with _startWork(), and shutDown() waits for a running one to end.
AppUpdateController& AppScope::updates() const {
    return services_->updates;
}

} // namespace varnelo
