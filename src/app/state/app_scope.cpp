/*
 * Builds the application's object graph, starts it and takes it down in order. Services holds it
 * all by value or unique pointer: the storage and network services come first, then the port
 * adapters over them, then the controller that works through those ports, and last the drivers and
 * the objects QML reads. Construction already begins the controller's load, while start sets the
 * drivers going and subscribes to the session. shutDown is the awaited way out, which also waits
 * for pending writes; the destructor only stops things.
 */
#include "app/state/app_scope.h"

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
#include "app/state/screen_selection_state.h"
#include "app/state/varnelo_controller.h"
#include "core/async/clock.h"
#include "core/async/detach.h"
#include "core/async/later_turn.h"
#include "core/storage/key_value_store.h"
#include "data/services/local/local_cache_service.h"
#include "data/services/local/notification_service.h"
#include "data/services/market/fund_api_service.h"
#include "data/services/sync/supabase_auth_service.h"
#include "data/services/sync/sync_operation_store.h"
#include "data/services/sync/user_activity_service.h"
#include "data/services/sync/user_config_sync_service.h"
#include "data/services/trends/consecutive_trend_snapshot_service.h"
#include "data/services/trends/local_consecutive_trend_service.h"

#include <QElapsedTimer>
#include <QQmlEngine>

namespace varnelo {

// Each call refers to the same process-wide clock and store, so scopes made this way share them.
AppScopeEnvironment AppScopeEnvironment::forApp() {
    return AppScopeEnvironment{
        .clock = Clock::system(),
        .store = KeyValueStore::shared(),
        .database = AppCacheDatabase::shared(),
        .hosts = AppEnv::fundDataHosts(),
    };
}

// Members in the order they are built; destroyed the other way round.
struct AppScope::Services {
    // C++ initialises members in the order they are declared below, whatever the order of this
    // list, so a new member must be declared after those it takes. The foreground, selection,
    // router, activity and uiPort members are missing from the list because they are
    // default-constructed at their place in that order.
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
        , palette(clock)
        , themeMode(store)
        , snackBars(clock)
        , sortPreference(store)
        , avatars(cache) {
        // Done here so that the theme mode and sort preference are initialised before the scope
        // hands them to QML. The palette is tied to the mode only after the mode has been
        // initialised.
        themeMode.initialize();
        followThemeMode(palette, themeMode);
        sortPreference.initialize();
    }

    // The clock and store are only referred to, so they must outlive the scope.
    Clock& clock;
    KeyValueStore& store;
    AppCacheDatabase database;
    std::string releaseIdentity;
    // The coordinator and the cache port both hold on to this one cache, so persisted states and
    // direct reads go through the same object.
    LocalCacheService cache;
    LocalStatePersistenceCoordinator coordinator;
    SyncOperationStore queue;
    UserConfigSyncService facts;
    SupabaseAuthService auth;
    FundApiService fundApi;
    ConsecutiveTrendSnapshotService remoteTrends;
    // The trend port is built on the object behind this pointer, so it must not be reset or
    // replaced while the port exists.
    std::unique_ptr<LocalConsecutiveTrendService> localTrends;
    AppNotificationService notifications;
    // The callback given to rootView reaches this through the enclosing object, which is why it
    // has to be declared ahead of rootView.
    UserActivityService activity;

    // Apart from the clock, the controller reaches the services only through these adapters. They
    // stand between the two groups so that they are built after the services and destroyed after
    // the controller.
    AccountServiceAdapter accountPort;
    LocalCacheServiceAdapter cachePort;
    LocalStatePersistenceAdapter persistencePort;
    SyncOperationStoreAdapter queuePort;
    UserConfigSyncAdapter cloudPort;
    FundApiServiceAdapter marketPort;
    AppNotificationServiceAdapter reminderPort;
    ConsecutiveTrendServicesAdapter trendPort;

    VarneloController controller;
    ShellControllerAdapter shellPort;
    // One foreground state is shared by autoRefresh, feed and rootView, so all three act on the
    // same value; it must stay above them.
    AppForegroundState foreground;
    ScreenSelectionState selection;
    AppRouter router;
    UserConfigPreferenceEventSource events;
    AutoRefreshDriver autoRefresh;
    NotificationPreferenceFeed feed;
    RootViewDriver rootView;
    VarneloStateModel state;
    AppPalette palette;
    AppThemeModeController themeMode;
    SnackBarService snackBars;
    QmlUiPort uiPort;
    FundSortPreferenceController sortPreference;
    AvatarSelectionRegistry avatars;
};

// The services are complete before the body runs, so the controller's load can use every port at
// once. The load is detached: the constructor returns without waiting for it, and a failure does
// not reach the caller.
AppScope::AppScope(AppScopeEnvironment environment, BootstrapContext context, QObject* parent)
    : QObject(parent)
    , services_(std::make_unique<Services>(std::move(environment), std::move(context))) {
    // QML reads these through the scope's properties; they stay the scope's.
    for (QObject* object : std::initializer_list<QObject*>{
             &services_->state, &services_->selection, &services_->router, &services_->foreground,
             &services_->palette, &services_->themeMode, &services_->snackBars, &services_->uiPort,
             &services_->sortPreference}) {
        QQmlEngine::setObjectOwnership(object, QQmlEngine::CppOwnership);
    }
    // The controller exists before any screen reads it, and its load starts at once.
    detach(services_->controller.initialize(), "控制器初始化失败");
}

// The session listener goes first because its callback uses services_. After a shutDown the same
// dispose calls run a second time here, so each of them has to tolerate being repeated. Unlike
// shutDown, this does not wait for running work or pending writes.
AppScope::~AppScope() {
    sessionListener_.reset();
    if (services_) {
        services_->autoRefresh.dispose();
        services_->rootView.dispose();
        services_->controller.dispose();
    }
}

// Works once; a later call returns at once, even with another lifecycle source. A null lifecycle
// means the root view follows none. The session subscription comes last, so the drivers are
// already started when a session arrives.
void AppScope::start(AppLifecycleSource* lifecycle) {
    if (started_) {
        return;
    }
    started_ = true;
    Services& s = *services_;
    if (lifecycle != nullptr) {
        s.rootView.follow(*lifecycle);
    }
    s.rootView.start();
    s.autoRefresh.start();
    sessionListener_ = s.auth.authStateChanges(
        [this](const AppSessionState& session) {
            // The state model takes the session before the root view and the preference feed react
            // to it.
            Services& services = *services_;
            services.state.setSession(session);
            services.rootView.handleSession(session);
            services.feed.setSession(session);
        },
        [](std::exception_ptr error) { debugPrintFailure("会话状态读取失败", error); });
}

// Goes from the sources of new work down to storage: listener and drivers, then the preference
// feed, the controller, and last the writes. A second call returns at once, even while the first
// is still waiting.
QCoro::Task<> AppScope::shutDown() {
    if (shutDown_) {
        co_return;
    }
    shutDown_ = true;
    sessionListener_.reset();
    Services& s = *services_;
    s.autoRefresh.dispose();
    s.rootView.dispose();
    // Awaited before the controller is disposed, because the feed works through the shell port on
    // that controller.
    auto leaving = s.feed.dispose();
    co_await std::move(leaving);
    s.controller.dispose();
    // Work the controller had started ends on its own after the dispose (its requests are
    // cancelled); the services it uses must outlive it.
    QElapsedTimer waited;
    waited.start();
    // Waits for three kinds of controller work, up to five seconds in total, then carries on
    // whether or not they have ended. Awaiting a later turn in each pass lets that work proceed on
    // this thread.
    while ((s.controller.isScheduledRefreshRunning() || s.controller.isSourceSelectionRunning() ||
            s.controller.isTrendDrainRunning()) &&
           waited.elapsed() < 5000) {
        co_await laterTurn();
    }
    // Drained only now because the work awaited above may still have handed states to the
    // coordinator.
    auto draining = s.coordinator.drainFuture();
    co_await std::move(draining);
    auto handingOff = LocalCacheService::payloadHistoryHandOffsIdle();
    co_await std::move(handingOff);
    // Closed last, since the controller's work reaches this queue through its port.
    auto closingQueue = s.queue.close();
    co_await std::move(closingQueue);
}

// Like the accessors below, this hands out a member of Services: the caller must not delete it or
// keep it beyond the scope.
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

QString AppScope::releaseIdentity() const {
    return QString::fromStdString(services_->releaseIdentity);
}

AppThemeModeController* AppScope::themeController() const {
    return &services_->themeMode;
}

SnackBarService* AppScope::snackBars() const {
    return &services_->snackBars;
}

QmlUiPort* AppScope::uiPort() const {
    return &services_->uiPort;
}

FundSortPreferenceController* AppScope::sortPreference() const {
    return &services_->sortPreference;
}

AppPalette& AppScope::palette() const {
    return services_->palette;
}

AvatarSelectionController* AppScope::avatarFor(const QString& userId, const QString& email) const {
    AvatarSelectionController* controller =
        &services_->avatars.controllerFor({userId.toStdString(), email.toStdString()});
    // QML may take ownership of a parentless object returned by a method call and delete it later,
    // although the registry handed it out by reference.
    QQmlEngine::setObjectOwnership(controller, QQmlEngine::CppOwnership);
    return controller;
}

AvatarSelectionRegistry& AppScope::avatars() const {
    return services_->avatars;
}

VarneloController& AppScope::controller() const {
    return services_->controller;
}

AutoRefreshDriver& AppScope::autoRefresh() const {
    return services_->autoRefresh;
}

NotificationPreferenceFeed& AppScope::preferenceFeed() const {
    return services_->feed;
}

RootViewDriver& AppScope::rootView() const {
    return services_->rootView;
}

} // namespace varnelo
