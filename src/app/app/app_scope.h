#pragma once

#include "app/app/app_bootstrap.h"
#include "app/app/screen_selection_state.h"
#include "app/drivers/app_foreground_state.h"
#include "app/models/varnelo_state_model.h"
#include "app/router/app_router.h"
#include "app/state/avatar_selection_controller.h"
#include "app/state/fund_sort_preference_controller.h"
#include "app/theme/app_palette.h"
#include "app/theme/app_theme_mode_controller.h"
#include "app/widgets/qml_ui_port.h"
#include "app/widgets/snack_bar_service.h"
#include "core/async/clock.h"
#include "core/async/listener_list.h"
#include "data/services/market/fund_data_hosts.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWindow>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace varnelo {

class AppLifecycleSource;
class AppPalette;
class AppSystemSettingsController;
class AppThemeModeController;
class AppUpdateController;
class HomeShellModel;
class QmlUiPort;
class SnackBarService;
class AutoRefreshDriver;
class Clock;
class HostPlatform;
class ImagePicker;
class KeyValueStore;
class MarketRankingPageModel;
class FundSearchModel;
class WatchlistActionFlows;
class HoldingEditors;
class FundDetailScreens;
class ProfilePageModel;
class NotificationPreferenceFeed;
class RootViewDriver;
class VarneloController;
class WatchlistPageModel;

// The stores and addresses the scope's services work over: the app's process-wide ones, or a
// test's (a fake clock, a fake key-value store, a database in a temporary folder, the fakes' hosts).
struct AppScopeEnvironment {
    Clock& clock;
    KeyValueStore& store;
    AppCacheDatabase database;
    FundDataHosts hosts;
    // The release manifest's origin (AppEnv::releaseManifestBaseUrl for the app).
    QString releaseBaseUrl;
    // The operating system's side; none: the host for this machine (HostPlatform::createForSystem).
    std::shared_ptr<HostPlatform> host;
    // Where the screenshot import gets its images; none: the desktop file dialog.
    std::shared_ptr<ImagePicker> imagePicker = nullptr;

    // The real program's: the system clock, the shared stores and the build settings.
    static AppScopeEnvironment forApp();
};

// The one root scope of the application, created by the entry point after bootstrap and kept for
// the whole run: it owns every service, the controller (built once, its initialisation started at
// once), the drivers, the screen-selection state, the router and the QML-facing state. QML gets it
// as the window's `scope` property; there are no other process-wide instances of these.
class AppScope : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Created by the entry point")
    Q_PROPERTY(varnelo::VarneloStateModel* state READ state CONSTANT)
    Q_PROPERTY(varnelo::ScreenSelectionState* selection READ selection CONSTANT)
    Q_PROPERTY(varnelo::AppRouter* router READ router CONSTANT)
    Q_PROPERTY(varnelo::AppForegroundState* foreground READ foreground CONSTANT)
    Q_PROPERTY(QString releaseIdentity READ releaseIdentity CONSTANT)
    Q_PROPERTY(varnelo::AppThemeModeController* theme READ theme CONSTANT)
    Q_PROPERTY(varnelo::QmlUiPort* uiPort READ uiPort CONSTANT)
    Q_PROPERTY(varnelo::SnackBarService* snackBars READ snackBars CONSTANT)
    Q_PROPERTY(varnelo::HomeShellModel* shell READ shell CONSTANT)
    Q_MOC_INCLUDE("app/theme/app_theme_mode_controller.h")
    Q_MOC_INCLUDE("app/widgets/qml_ui_port.h")
    Q_MOC_INCLUDE("app/widgets/snack_bar_service.h")
    Q_MOC_INCLUDE("features/home/shell/home_shell_model.h")
    Q_PROPERTY(varnelo::MarketRankingPageModel* market READ market CONSTANT)
    Q_MOC_INCLUDE("features/market/presentation/market_ranking_page_model.h")
    Q_PROPERTY(varnelo::HoldingEditors* holdings READ holdings CONSTANT)
    Q_MOC_INCLUDE("features/holding/holding_editors.h")
    Q_PROPERTY(varnelo::FundDetailScreens* fundDetail READ fundDetail CONSTANT)
    Q_MOC_INCLUDE("features/fund_detail/fund_detail_screens.h")
    Q_PROPERTY(varnelo::ProfilePageModel* profile READ profile CONSTANT)
    Q_MOC_INCLUDE("features/profile/profile_page_model.h")
    Q_PROPERTY(varnelo::FundSortPreferenceController* sortPreference READ sortPreference CONSTANT)
    Q_MOC_INCLUDE("app/state/fund_sort_preference_controller.h")
    Q_PROPERTY(varnelo::WatchlistPageModel* favoritesPage READ favoritesPage CONSTANT)
    Q_PROPERTY(varnelo::WatchlistPageModel* holdingPage READ holdingPage CONSTANT)
    Q_PROPERTY(varnelo::FundSearchModel* favoritesSearch READ favoritesSearch CONSTANT)
    Q_PROPERTY(varnelo::FundSearchModel* holdingSearch READ holdingSearch CONSTANT)
    Q_PROPERTY(varnelo::WatchlistActionFlows* favoritesActions READ favoritesActions CONSTANT)
    Q_PROPERTY(varnelo::WatchlistActionFlows* holdingActions READ holdingActions CONSTANT)
    Q_MOC_INCLUDE("features/watchlist/search/fund_search_model.h")
    Q_MOC_INCLUDE("features/watchlist/actions/watchlist_action_flows.h")
    Q_MOC_INCLUDE("features/watchlist/watchlist_page_model.h")

public:
    AppScope(AppScopeEnvironment environment, BootstrapContext context, QObject* parent = nullptr);
    ~AppScope() override;

    // Starts what the root view runs for the whole run: session forwarding, lifecycle (from
    // `lifecycle` when given), timers and drivers. Call once, when the root view is shown. With a
    // start-up state on screen and a window attached, the screens get the session now and the rest
    // (the controller's own load first) starts one turn after the window's first frame, so that
    // frame waits for none of it.
    void start(AppLifecycleSource* lifecycle = nullptr);
    // Stops the drivers, disposes the controller and lets every local write land.
    QCoro::Task<> shutDown();
    // Hands the main window to the host (title bar, the hotkey brings it to the front).
    void attachWindow(QWindow& window);

    VarneloStateModel* state() const;
    ScreenSelectionState* selection() const;
    AppRouter* router() const;
    AppForegroundState* foreground() const;
    QString releaseIdentity() const;
    AppThemeModeController* theme() const;
    AppPalette& palette() const;
    QmlUiPort* uiPort() const;
    SnackBarService* snackBars() const;
    // The home shell's tabs and scopes, kept for the whole run (the shell is the root page).
    HomeShellModel* shell() const;
    // The ranking tab's state, kept for the whole run (the shell sets it active with its tab).
    MarketRankingPageModel* market() const;
    // Opens the holding editor and the holding dialog of a fund.
    HoldingEditors* holdings() const;
    // Makes the models of the fund detail pages.
    FundDetailScreens* fundDetail() const;
    // The 我的 tab's state, kept for the whole run.
    ProfilePageModel* profile() const;
    FundSortPreferenceController* sortPreference() const;
    // The profile picture choice of the signed-in user.
    Q_INVOKABLE varnelo::AvatarSelectionController* avatarFor(const QString& userId,
                                                              const QString& email) const;
    AvatarSelectionRegistry& avatars() const;
    // The two watch-list pages of the pager, kept for the whole run like the pager keeps them: the
    // group page ("favorites-scope-page") and the holding page ("holding-scope-page"). Their slots
    // hand them the shell's scope, group id and whether their page shows.
    WatchlistPageModel* favoritesPage() const;
    WatchlistPageModel* holdingPage() const;
    // The search bar and the actions of each watch-list page.
    FundSearchModel* favoritesSearch() const;
    FundSearchModel* holdingSearch() const;
    WatchlistActionFlows* favoritesActions() const;
    WatchlistActionFlows* holdingActions() const;

    // The screenshot import of a watch-list page (the camera button of its search): starts it for
    // `scope` ("all", "group", "holding", "tiantian" or "alipay"). The import belongs to `page`: it
    // stops quietly when the page goes away. Returns at once.
    Q_INVOKABLE void startScanImport(QObject* page, const QString& scope);

    VarneloController& controller() const;
    AutoRefreshDriver& autoRefresh() const;
    NotificationPreferenceFeed& preferenceFeed() const;
    RootViewDriver& rootView() const;
    HostPlatform& host() const;
    AppSystemSettingsController& systemSettings() const;
    AppUpdateController& updates() const;

private:
    struct Services;

    void _wireMarket();
    // What start() runs, at once or after the first frame.
    void _startWork(AppLifecycleSource* lifecycle);
    void _wireWatchlists();
    // Sends the title bar the shown theme's colours unless they went for this mode already.
    void _sendTitleBarTheme();

    std::unique_ptr<Services> services_;
    ListenerHandle sessionListener_;
    bool started_ = false;
    // The controller's load waits for the first frame (a start-up state is shown meanwhile).
    bool loadAfterFirstFrame_ = false;
    // Set once the load and the drivers have started.
    bool workStarted_ = false;
    // Starts them when no first frame came (a window started hidden), on the scope's clock.
    TimerHandle firstFrameWait_;
    QPointer<QWindow> window_;
    bool shutDown_ = false;
    // The theme mode whose colours the title bar got last; empty before the window is attached.
    QString titleBarMode_;
};

} // namespace varnelo
