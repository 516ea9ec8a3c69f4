// The fake-services run: the real window against the loopback backend and fund-data fakes, with the
// fixture account signed in (or not), in a data folder of its own. For development and review; not
// shipped. scripts/run-app.sh --fakes starts it; scripts/screens.sh uses --screens to write one
// picture per view.
//
// With --data DIR the app's data folder, its settings file and the backend fake's accounts, sessions
// and documents live in DIR and outlive the run: the next run on DIR goes on from there (the account
// is seeded and signed in only when DIR is new), and its clock goes on from where the first one
// started. --control takes commands on standard input (fake_run/fake_run_control.h).
//
// The kit page (every shared component) opens in a window of its own with --kit; the grabber takes it
// in each theme ("kit-<theme>" views).
//
// The web API's screenshot recognition reads any image as the fixture account's Alipay screenshot, so
// the camera button of the search imports its funds. The grabber picks the fixture screenshot itself
// instead of opening the file dialog ("scan-import-sheet-<theme>" views).
//
//   varnelo_fake_run [--signed-out] [--kit] [--data DIR] [--control]
//                    [--screens OUT_DIR [--views name,name,...]] | --list-views

#include "app/app/app_bootstrap.h"
#include "app/app/app_scope.h"
#include "app/app/qt_lifecycle_source.h"
#include "app/app/varnelo_app.h"
#include "app/models/varnelo_state_model.h"
#include "app/router/app_router.h"
#include "app/state/varnelo_controller.h"
#include "app/theme/app_theme_mode_controller.h"
#include "app/widgets/kit/kit_demo_flow.h"
#include "app/widgets/qml_ui_port.h"
#include "app/widgets/snack_bar_service.h"
#include "core/async/detach.h"
#include "core/async/run_task.h"
#include "core/json/json_text.h"
#include "core/storage/key_value_store.h"
#include "core/supabase/session_secret_store.h"
#include "data/services/local/app_cache_database.h"
#include "data/services/local/local_cache_service.h"
#include "fake_run/fake_run_control.h"
#include "features/fund_detail/charts/insight_chart_item.h"
#include "features/fund_detail/charts/trend_chart_item.h"
#include "features/fund_detail/fund_detail_page_model.h"
#include "features/fund_detail/fund_history_screen_model.h"
#include "features/holding/holding_editors.h"
#include "features/home/shell/home_shell_model.h"
#include "features/profile/profile_page_model.h"
#include "features/watchlist/watchlist_page_model.h"
#include "support/fake_clock.h"
#include "support/fake_host_platform.h"
#include "uikit/fake_services_world.h"
#include "uikit/fixture_image_picker.h"
#include "uikit/shifted_clock.h"

#include <QCommandLineParser>
#include <QCursor>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSaveFile>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

Q_IMPORT_QML_PLUGIN(VarneloPlugin)

namespace {

using varnelo::AppScope;

// One view of the grabber: a name (the picture's file name) and how to get there. Screen issues add
// theirs here. A kit view shows the kit window in a theme instead of the app's window.
struct ScreenView {
    const char* name;
    std::function<void(AppScope&)> show;
    bool kit = false;
    // When set, the grabber waits for it (at most 20 s) before the picture.
    std::function<bool(AppScope&)> ready = {};
    // The root window's width for this view (0: as it is; 390: a phone-sized window); the window's
    // 720 px minimum is lowered for it and put back afterwards.
    int width = 0;
    // When set, run on the window once ready (a click the picture needs).
    std::function<void(QQuickWindow&)> act = {};
    // When set, run after the picture to put back what the view changed.
    std::function<void(AppScope&)> undo = {};
    // When set, called on the root window until it gives true (at most 20 s), after `ready`: a
    // view that arranges items of a page (tabs, a chart's active point) does it here.
    std::function<bool(QQuickWindow&)> arrange = {};
};

// `view` in a window 390 wide.
ScreenView _narrow(ScreenView view) {
    view.width = 390;
    return view;
}

// The visible item named `name` under `root` (popups included: they stand in the window's overlay).
QQuickItem* _visibleItem(QQuickItem* root, const QString& name) {
    if (root == nullptr || !root->isVisible()) {
        return nullptr;
    }
    if (root->objectName() == name) {
        return root;
    }
    for (QQuickItem* child : root->childItems()) {
        if (QQuickItem* found = _visibleItem(child, name)) {
            return found;
        }
    }
    return nullptr;
}

// Clicks the visible button named `name` in the window, as a tap would.
void _clickItem(QQuickWindow& window, const char* name) {
    if (QQuickItem* button = _visibleItem(window.contentItem(), QString::fromLatin1(name))) {
        QMetaObject::invokeMethod(button, "clicked");
    }
}

// Scrolls the visible ScrollView named `name` until the item named `target` stands at its top.
void _scrollTo(QQuickWindow& window, const char* name, const char* target) {
    QQuickItem* view = _visibleItem(window.contentItem(), QString::fromLatin1(name));
    auto* flickable = view ? view->property("contentItem").value<QQuickItem*>() : nullptr;
    QQuickItem* shown = view ? _visibleItem(view, QString::fromLatin1(target)) : nullptr;
    if (flickable == nullptr || shown == nullptr) {
        return;
    }
    auto* content = flickable->property("contentItem").value<QQuickItem*>();
    const double end = flickable->property("contentHeight").toDouble() - flickable->height();
    const double top = shown->mapToItem(content, QPointF(0, 0)).y() - 8;
    flickable->setProperty("contentY", std::clamp(top, 0.0, std::max(0.0, end)));
}

// The shell on tab `tab` in theme `mode`.
ScreenView _shellView(const char* name, int tab, const char* mode) {
    return {name, [tab, mode](AppScope& scope) {
                scope.uiPort()->dismissAll();
                scope.router()->popToRoot();
                scope.theme()->setMode(QString::fromLatin1(mode));
                scope.shell()->switchTab(tab);
            }};
}

// The profile tab in theme `mode` with the sign-in form `loginMode` (shown while signed out).
ScreenView _profileView(const char* name, const char* mode, const char* loginMode) {
    return {name, [mode, loginMode](AppScope& scope) {
                scope.uiPort()->dismissAll();
                scope.router()->popToRoot();
                scope.theme()->setMode(QString::fromLatin1(mode));
                scope.profile()->account()->selectMode(QString::fromLatin1(loginMode));
                scope.shell()->switchTab(3);
            }};
}

// The profile tab in a window 390 wide and theme `mode`, scrolled to its reminder and sync cards.
ScreenView _narrowProfileView(const char* name, const char* mode) {
    ScreenView view = _narrow(_shellView(name, 3, mode));
    view.act = [](QQuickWindow& window) { _scrollTo(window, "profileScroll", "reminderCard"); };
    return view;
}

ScreenView _kitView(const char* name, const char* mode) {
    return ScreenView{name, [mode](AppScope& scope) { scope.theme()->setMode(QString::fromLatin1(mode)); },
                      true};
}

// A watch-list page in theme `mode`: the group page on `groupId` (all funds when empty), or the
// holding page in holding scope `scope`.
ScreenView _watchlistView(const char* name, const char* pageScope, const char* groupId, const char* mode) {
    return {name, [pageScope, groupId, mode](AppScope& scope) {
                scope.uiPort()->dismissAll();
                scope.router()->popToRoot();
                scope.theme()->setMode(QString::fromLatin1(mode));
                scope.shell()->handlePageScopeChanged(QString::fromLatin1(pageScope),
                                                      QString::fromLatin1(groupId));
            }};
}

// The holding dialog of 161725 in theme `mode`, on the view `action` opens (none: its actions).
ScreenView _holdingDialogView(const char* name, const char* mode, const char* action) {
    ScreenView view{name, [mode](AppScope& scope) {
                        scope.uiPort()->dismissAll();
                        scope.router()->popToRoot();
                        scope.theme()->setMode(QString::fromLatin1(mode));
                        scope.holdings()->openHoldingDialog(QStringLiteral("161725"),
                                                            QStringLiteral("tiantian"));
                    }};
    // Signed out there is no holding to manage: the picture shows the shell.
    view.ready = [](AppScope& scope) {
        return !scope.controller().isSignedIn() || scope.uiPort()->openCount() > 0;
    };
    if (action != nullptr) {
        view.act = [action](QQuickWindow& window) { _clickItem(window, action); };
    }
    return view;
}

// The group page in theme `mode` in selection mode, its batch bar under the table header.
ScreenView _batchView(const char* name, const char* mode) {
    ScreenView view = _watchlistView(name, "all", "", mode);
    view.show = [mode](AppScope& scope) {
        _watchlistView("", "all", "", mode).show(scope);
        scope.favoritesPage()->toggleSelectionMode();
    };
    view.undo = [](AppScope& scope) { scope.favoritesPage()->toggleSelectionMode(); };
    return view;
}

// The shell on tab `tab` in theme `mode` with the snack bar `text` over its navigation bar.
ScreenView _snackBarView(const char* name, int tab, const char* mode, const char* text) {
    ScreenView view = _shellView(name, tab, mode);
    view.show = [tab, mode, text](AppScope& scope) {
        _shellView("", tab, mode).show(scope);
        scope.snackBars()->show(QString::fromUtf8(text));
    };
    view.undo = [](AppScope& scope) { scope.snackBars()->clear(); };
    return view;
}

// The import sheet of the fixture screenshot in theme `mode`: the camera button's flow on the group
// page, the grabber's picker handing over the screenshot. Signed out, the recognition refuses the
// upload and the picture shows the failure text.
ScreenView _scanImportView(const char* name, const char* mode) {
    return {name,
            [mode](AppScope& scope) {
                scope.uiPort()->dismissAll();
                scope.router()->popToRoot();
                scope.theme()->setMode(QString::fromLatin1(mode));
                scope.shell()->switchTab(0);
                scope.startScanImport(scope.favoritesPage(), QStringLiteral("all"));
            },
            false,
            [](AppScope& scope) {
                return scope.uiPort()->progressCount() == 0 &&
                       (scope.uiPort()->openCount() > 0 || scope.snackBars()->isShowing());
            }};
}

// The tabs of a detail view: the four strips' indexes and the trend range.
struct DetailTabs {
    int primary = 0;
    int performance = 0;
    int insight = 0;
    int compare = 0;
    int trendRange = varnelo::FundDetailPageModel::kInitialTrendRangeIndex;
};

// The item of that name in the visual tree below `root` (pages sit in the StackView's tree, not
// among the window's QObject children).
QQuickItem* _itemNamed(QQuickItem* root, const QString& name) {
    if (root == nullptr || root->objectName() == name) {
        return root;
    }
    for (QQuickItem* child : root->childItems()) {
        if (QQuickItem* found = _itemNamed(child, name)) {
            return found;
        }
    }
    return nullptr;
}

// The page on top of the stack (a page still sliding out stays in the tree for a while), else the
// window's content.
QQuickItem* _topPage(QQuickWindow& window) {
    QQuickItem* stack = _itemNamed(window.contentItem(), QStringLiteral("pageStack"));
    QQuickItem* top = stack ? stack->property("currentItem").value<QQuickItem*>() : nullptr;
    return top ? top : window.contentItem();
}

// The detail page's model in the window; null while no detail page shows.
varnelo::FundDetailPageModel* _detailPageModel(QQuickWindow& window) {
    QQuickItem* page = _itemNamed(_topPage(window), QStringLiteral("fundDetailPage"));
    return page ? page->property("model").value<varnelo::FundDetailPageModel*>() : nullptr;
}

// The detail screen of `location` ("/fund/<code>...") in theme `mode`, `width` wide (0: the
// window's width), on `tabs`, once its fund or its final text shows.
ScreenView _fundDetailView(const char* name, const char* location, const char* mode, int width = 0,
                           DetailTabs tabs = {}) {
    ScreenView view{name, [location, mode](AppScope& scope) {
                        scope.uiPort()->dismissAll();
                        scope.router()->popToRoot();
                        scope.theme()->setMode(QString::fromLatin1(mode));
                        scope.router()->push(QString::fromLatin1(location));
                    }};
    view.width = width;
    view.arrange = [tabs](QQuickWindow& window) {
        varnelo::FundDetailPageModel* model = _detailPageModel(window);
        if (model == nullptr) {
            return false;
        }
        model->setPrimaryTabIndex(tabs.primary);
        model->setPerformanceTabIndex(tabs.performance);
        model->setInsightTabIndex(tabs.insight);
        model->setCompareTabIndex(tabs.compare);
        model->setTrendRangeIndex(tabs.trendRange);
        return model->viewState() != varnelo::FundDetailPageModel::Loading;
    };
    return view;
}

// The detail screen of 161725 in theme `mode` scrolled to its trend card, with the day at three
// fifths of the chart active (its tooltip shown).
ScreenView _fundDetailTrendView(const char* name, const char* mode, int width = 0) {
    ScreenView view = _fundDetailView(name, "/fund/161725", mode, width);
    view.arrange = [detail = view.arrange](QQuickWindow& window) {
        if (!detail(window)) {
            return false;
        }
        // Signed out the page shows its placeholder: nothing to scroll to.
        if (_detailPageModel(window)->viewState() != varnelo::FundDetailPageModel::Data) {
            return true;
        }
        QQuickItem* root = _topPage(window);
        QQuickItem* scroller = _itemNamed(root, QStringLiteral("detailScroll"));
        QQuickItem* strip = _itemNamed(root, QStringLiteral("detailPerformanceTabs"));
        auto* chart = qobject_cast<varnelo::TrendChartItem*>(_itemNamed(root, QStringLiteral("trendChart")));
        if (scroller == nullptr || strip == nullptr || chart == nullptr || !chart->hasData()) {
            return false;
        }
        auto* content = scroller->property("contentItem").value<QQuickItem*>();
        const double top = strip->mapToItem(content, QPointF(0, 0)).y() - 12;
        const double room = scroller->property("contentHeight").toDouble() - scroller->height();
        scroller->setProperty("contentY", std::clamp(top, 0.0, std::max(room, 0.0)));
        const auto count = static_cast<int>(chart->lines().lines().front().points.size());
        chart->setActiveIndex(count * 3 / 5);
        return true;
    };
    return view;
}

// The history screen pushed from the detail screen of `code` in theme `mode`, `width` wide, on
// `page` with the chart's tooltip at `activeIndex`, once its loads and prefetch ended (or it failed).
// Signed out the detail screen shows its placeholder and no history opens: that is the picture.
ScreenView _fundHistoryView(const char* name, const char* code, const char* mode, int width = 0, int page = 1,
                            int activeIndex = 3) {
    // Whether this view's screen loaded its page again after the prefetch (see below).
    auto reloaded = std::make_shared<bool>(false);
    ScreenView view{name, [code, mode, reloaded](AppScope& scope) {
                        *reloaded = false;
                        scope.uiPort()->dismissAll();
                        scope.router()->popToRoot();
                        scope.theme()->setMode(QString::fromLatin1(mode));
                        scope.router()->push(QStringLiteral("/fund/") + QString::fromLatin1(code));
                    }};
    view.width = width;
    view.arrange = [code, page, activeIndex, reloaded](QQuickWindow& window) {
        // The visible detail page: the previous view's may linger hidden until its deletion.
        QQuickItem* detailPage = _visibleItem(window.contentItem(), QStringLiteral("fundDetailPage"));
        auto* detail =
            detailPage ? detailPage->property("model").value<varnelo::FundDetailPageModel*>() : nullptr;
        // During the push the previous view's page still shows: wait for this view's fund.
        if (detail == nullptr || detail->code() != QString::fromLatin1(code)) {
            return false;
        }
        if (detail->viewState() == varnelo::FundDetailPageModel::Placeholder) {
            return true;
        }
        // A closed page lingers hidden until its deferred deletion: the visible one is this view's.
        QQuickItem* pushed = _visibleItem(window.contentItem(), QStringLiteral("fundHistoryPage"));
        if (pushed == nullptr) {
            detail->openHistory();
            return false;
        }
        auto* model =
            qobject_cast<varnelo::FundHistoryScreenModel*>(pushed->property("model").value<QObject*>());
        if (model == nullptr) {
            return false;
        }
        if (model->viewState() == varnelo::FundHistoryScreenModel::Failed) {
            return !model->loading();
        }
        if (model->viewState() != varnelo::FundHistoryScreenModel::Data || model->loading() ||
            model->prefetchRunning()) {
            return false;
        }
        // A first visit's chart holds the rows of the pages fetched so far; once the prefetch has
        // cached the rest, the page loaded again (from the cache) shows what every later opening
        // shows, so all pictures show the same rows whatever ran before them.
        if (model->currentPage() != page || !*reloaded) {
            *reloaded = true;
            model->selectPage(page);
            return false;
        }
        QQuickItem* chart = _itemNamed(pushed, QStringLiteral("historyChart"));
        if (chart == nullptr) {
            return false;
        }
        chart->setProperty("activeIndex", activeIndex);
        return true;
    };
    return view;
}

void _pause(int ms);
bool _waitFor(const std::function<bool()>& condition, int timeoutMs);

// The detail screen of 161725 scrolled to its compare card on tab `compare` once the item `chart`
// shows its data, with its point `activeIndex` active (none: -1).
ScreenView _compareView(const char* name, const char* mode, int compare, int width, const char* chart,
                        int activeIndex = -1) {
    DetailTabs tabs;
    tabs.compare = compare;
    ScreenView view = _fundDetailView(name, "/fund/161725", mode, width, tabs);
    view.act = [compare, chart, activeIndex](QQuickWindow& window) {
        // Once the push has ended, so the tab lands on the page shown, not on the one leaving.
        varnelo::FundDetailPageModel* model = _detailPageModel(window);
        if (model != nullptr) {
            model->setCompareTabIndex(compare);
        }
        _pause(700);
        // The chart shown (a page leaving may still hold one of that name), once its points came;
        // signed out the page shows its placeholder and no chart comes.
        QQuickItem* shown = nullptr;
        if (chart != nullptr && model != nullptr && model->signedIn()) {
            _waitFor(
                [&] {
                    shown = _visibleItem(_topPage(window), QString::fromLatin1(chart));
                    if (shown == nullptr) {
                        return false;
                    }
                    const QVariant hasData = shown->property("hasData");
                    return !hasData.isValid() || hasData.toBool();
                },
                10000);
        }
        QQuickItem* scroller = _visibleItem(_topPage(window), QStringLiteral("detailScroll"));
        QQuickItem* card = _visibleItem(_topPage(window), QStringLiteral("detailCompareCard"));
        if (scroller == nullptr || card == nullptr) {
            return; // signed out: the page shows its placeholder
        }
        auto* content = scroller->property("contentItem").value<QQuickItem*>();
        const double top = card->mapToItem(content, QPointF(0, 0)).y();
        const double room = scroller->property("contentHeight").toDouble() - scroller->height();
        scroller->setProperty("contentY", std::clamp(top - 60, 0.0, std::max(room, 0.0)));
        if (shown != nullptr && activeIndex >= 0) {
            shown->setProperty("activeIndex", activeIndex);
        }
    };
    return view;
}

// A card of the detail screen scrolled to the top of the window: the view of `location` on `tabs`,
// the column scrolled to the item `target`; with `chart`, that insight chart's slot `active` selected.
ScreenView _fundDetailCardView(const char* name, const char* mode, int width, DetailTabs tabs,
                               const char* target, const char* chart = nullptr, int active = -1) {
    ScreenView view = _fundDetailView(name, "/fund/161725", mode, width, tabs);
    const auto arrangeTabs = view.arrange;
    // The card's place and the column's height, and since when they hold still.
    struct Still {
        double top = -1;
        double height = -1;
        QElapsedTimer since;
    };
    auto still = std::make_shared<Still>();
    view.arrange = [arrangeTabs, target, chart, active, still](QQuickWindow& window) {
        if (!arrangeTabs(window)) {
            return false;
        }
        // Signed out (or a fund not found) the page has no cards: the picture shows what it has.
        if (_detailPageModel(window)->viewState() != varnelo::FundDetailPageModel::Data) {
            return true;
        }
        QQuickItem* scroller = _itemNamed(_topPage(window), QStringLiteral("detailScroll"));
        QQuickItem* card = _itemNamed(_topPage(window), QString::fromLatin1(target));
        if (scroller == nullptr || card == nullptr || !card->isVisible() || card->height() <= 0) {
            return false;
        }
        if (chart != nullptr) {
            auto* item = qobject_cast<varnelo::InsightChartItem*>(
                _itemNamed(_topPage(window), QString::fromLatin1(chart)));
            if (item == nullptr || !item->config().hasData() || item->width() <= 0) {
                // The insight modules are fetched when a tab is picked; the first is picked at the start.
                if (varnelo::FundDetailPageModel* model = _detailPageModel(window)) {
                    model->setInsightTabIndex(model->insightTabIndex() == 0 ? 1 : 0);
                }
                return false;
            }
            item->ensureLayout();
            item->setActiveIndex(active);
        }
        auto* content = scroller->property("contentItem").value<QQuickItem*>();
        const double top = card->mapToItem(content, QPointF(0, 0)).y();
        const double height = scroller->property("contentHeight").toDouble();
        // The cards below the fold build their tab after the page's first turn and the column grows
        // to them in 200 ms: scroll once it has held still a while, or the scroll stops short.
        if (top != still->top || height != still->height || !still->since.isValid()) {
            still->top = top;
            still->height = height;
            still->since.start();
            return false;
        }
        if (still->since.elapsed() < 300) {
            return false;
        }
        still->since.invalidate();
        const double room = height - scroller->height();
        scroller->setProperty("contentY", std::clamp(top - 12, 0.0, std::max(room, 0.0)));
        return true;
    };
    return view;
}

const std::vector<ScreenView>& _screenViews() {
    static const std::vector<ScreenView> views = {
        _shellView("shell", 0, "dark"),
        _shellView("shell-groups-dark", 0, "dark"),
        _shellView("shell-holding-dark", 1, "dark"),
        _shellView("shell-ranking-dark", 2, "dark"),
        _shellView("shell-profile-dark", 3, "dark"),
        _shellView("shell-groups-mist-purple", 0, "mist-purple"),
        _shellView("shell-holding-mist-purple", 1, "mist-purple"),
        _shellView("shell-ranking-mist-purple", 2, "mist-purple"),
        _shellView("shell-profile-mist-purple", 3, "mist-purple"),
        _shellView("shell-groups-almond-warm", 0, "almond-warm"),
        _shellView("shell-holding-almond-warm", 1, "almond-warm"),
        _shellView("shell-ranking-almond-warm", 2, "almond-warm"),
        _shellView("shell-profile-almond-warm", 3, "almond-warm"),
        _shellView("shell-groups-steel-blue", 0, "steel-blue"),
        _shellView("shell-holding-steel-blue", 1, "steel-blue"),
        _shellView("shell-ranking-steel-blue", 2, "steel-blue"),
        _shellView("shell-profile-steel-blue", 3, "steel-blue"),
        _shellView("shell-groups-coral-ivory", 0, "coral-ivory"),
        _shellView("shell-holding-coral-ivory", 1, "coral-ivory"),
        _shellView("shell-ranking-coral-ivory", 2, "coral-ivory"),
        _shellView("shell-profile-coral-ivory", 3, "coral-ivory"),
        _watchlistView("watchlist-all-light", "all", "", "steel-blue"),
        _watchlistView("watchlist-all-dark", "all", "", "dark"),
        _watchlistView("watchlist-group-light", "group", "g-dividend", "steel-blue"),
        _watchlistView("watchlist-group-dark", "group", "g-dividend", "dark"),
        _watchlistView("watchlist-holding-light", "holding", "", "steel-blue"),
        _watchlistView("watchlist-holding-dark", "holding", "", "dark"),
        _watchlistView("watchlist-alipay-light", "alipay", "", "coral-ivory"),
        {"date-picker",
         [](AppScope& scope) {
             scope.uiPort()->dismissAll();
             scope.router()->popToRoot();
             scope.theme()->setMode(QStringLiteral("steel-blue"));
             varnelo::detach(
                 scope.uiPort()->request(varnelo::UiRequest::datePicker(
                     QStringLiteral("买入日期"), QStringLiteral("2026-02-16"), QStringLiteral("2026-02-27"),
                     QStringLiteral("2020-01-01"), QStringLiteral("2026-02-27"))),
                 "日期选择示例");
         }},
        _profileView("profile-light", "light", "username"),
        _profileView("profile-dark", "dark", "username"),
        _profileView("profile-email-light", "light", "email"),
        _profileView("profile-email-dark", "dark", "email"),
        _profileView("profile-register-light", "light", "register"),
        _profileView("profile-register-dark", "dark", "register"),
        _fundDetailView("fund-detail-mist-purple", "/fund/161725", "mist-purple"),
        _fundDetailView("fund-detail-almond-warm", "/fund/161725", "almond-warm"),
        _fundDetailView("fund-detail-steel-blue", "/fund/161725", "steel-blue"),
        _fundDetailView("fund-detail-coral-ivory", "/fund/161725", "coral-ivory"),
        _fundDetailView("fund-detail-dark", "/fund/161725", "dark"),
        _fundDetailView("fund-detail-narrow", "/fund/161725", "steel-blue", 390),
        _fundDetailTrendView("fund-detail-trend-mist-purple", "mist-purple"),
        _fundDetailTrendView("fund-detail-trend-almond-warm", "almond-warm"),
        _fundDetailTrendView("fund-detail-trend-steel-blue", "steel-blue"),
        _fundDetailTrendView("fund-detail-trend-coral-ivory", "coral-ivory"),
        _fundDetailTrendView("fund-detail-trend-dark", "dark"),
        _fundDetailTrendView("fund-detail-trend-narrow", "steel-blue", 390),
        // A code the account lacks and the fakes do not know.
        _fundDetailView("fund-detail-not-found", "/fund/990001", "steel-blue"),
        _compareView("fund-detail-compare-rank-mist-purple", "mist-purple", 0, 0, "compareRankChart", 40),
        _compareView("fund-detail-compare-rank-almond-warm", "almond-warm", 0, 0, "compareRankChart", 40),
        _compareView("fund-detail-compare-rank-steel-blue", "steel-blue", 0, 0, "compareRankChart", 40),
        _compareView("fund-detail-compare-rank-coral-ivory", "coral-ivory", 0, 0, "compareRankChart", 40),
        _compareView("fund-detail-compare-rank-dark", "dark", 0, 0, "compareRankChart", 40),
        _compareView("fund-detail-compare-percent-steel-blue", "steel-blue", 1, 0, "comparePercentChart",
                     110),
        _compareView("fund-detail-compare-radar-steel-blue", "steel-blue", 2, 0, "evaluationRadar"),
        _compareView("fund-detail-compare-radar-dark", "dark", 2, 0, "evaluationRadar"),
        _compareView("fund-detail-compare-peers-steel-blue", "steel-blue", 3, 0, "sameTypeRow0"),
        _compareView("fund-detail-compare-peers-dark", "dark", 3, 0, "sameTypeRow0"),
        _compareView("fund-detail-compare-narrow", "steel-blue", 3, 390, "sameTypeRow0"),
        // A fund held on both platforms, opened for Alipay: header, holding card, "历史业绩".
        _fundDetailView("fund-detail-holding-mist-purple", "/fund/110011?platform=alipay", "mist-purple"),
        _fundDetailView("fund-detail-holding-almond-warm", "/fund/110011?platform=alipay", "almond-warm"),
        _fundDetailView("fund-detail-holding-steel-blue", "/fund/110011?platform=alipay", "steel-blue"),
        _fundDetailView("fund-detail-holding-coral-ivory", "/fund/110011?platform=alipay", "coral-ivory"),
        _fundDetailView("fund-detail-holding-dark", "/fund/110011?platform=alipay", "dark"),
        _fundDetailView("fund-detail-holding-narrow", "/fund/110011?platform=alipay", "steel-blue", 390),
        _fundDetailView("fund-detail-nav-preview-steel-blue", "/fund/110011?platform=alipay", "steel-blue", 0,
                        {.primary = 1}),
        _fundDetailView("fund-detail-nav-preview-dark", "/fund/110011?platform=alipay", "dark", 0,
                        {.primary = 1}),
        _fundHistoryView("fund-history-mist-purple", "161725", "mist-purple"),
        _fundHistoryView("fund-history-almond-warm", "161725", "almond-warm"),
        _fundHistoryView("fund-history-steel-blue", "161725", "steel-blue"),
        _fundHistoryView("fund-history-coral-ivory", "161725", "coral-ivory"),
        _fundHistoryView("fund-history-dark", "161725", "dark"),
        _fundHistoryView("fund-history-page-2-steel-blue", "161725", "steel-blue", 0, 2, 30),
        _fundHistoryView("fund-history-narrow", "161725", "steel-blue", 390),
        // A followed fund the fakes have no history for.
        _fundHistoryView("fund-history-failed-steel-blue", "110011", "steel-blue"),
        // The top holdings ("股票持仓") and each insight chart with a slot selected.
        _fundDetailCardView("fund-detail-holdings-mist-purple", "mist-purple", 0, {.performance = 1},
                            "detailPerformanceTabs"),
        _fundDetailCardView("fund-detail-holdings-almond-warm", "almond-warm", 0, {.performance = 1},
                            "detailPerformanceTabs"),
        _fundDetailCardView("fund-detail-holdings-steel-blue", "steel-blue", 0, {.performance = 1},
                            "detailPerformanceTabs"),
        _fundDetailCardView("fund-detail-holdings-coral-ivory", "coral-ivory", 0, {.performance = 1},
                            "detailPerformanceTabs"),
        _fundDetailCardView("fund-detail-holdings-dark", "dark", 0, {.performance = 1},
                            "detailPerformanceTabs"),
        _fundDetailCardView("fund-detail-holdings-narrow", "steel-blue", 390, {.performance = 1},
                            "detailPerformanceTabs"),
        _fundDetailCardView("fund-detail-insight-allocation-steel-blue", "steel-blue", 0, {.insight = 0},
                            "detailInsightCard", "insightChart0", 1),
        _fundDetailCardView("fund-detail-insight-allocation-dark", "dark", 0, {.insight = 0},
                            "detailInsightCard", "insightChart0", 1),
        _fundDetailCardView("fund-detail-insight-holders-steel-blue", "steel-blue", 0, {.insight = 1},
                            "detailInsightCard", "insightChart1", 1),
        _fundDetailCardView("fund-detail-insight-holders-dark", "dark", 0, {.insight = 1},
                            "detailInsightCard", "insightChart1", 1),
        _fundDetailCardView("fund-detail-insight-position-steel-blue", "steel-blue", 0, {.insight = 2},
                            "detailInsightCard", "insightChart2", 2),
        _fundDetailCardView("fund-detail-insight-position-dark", "dark", 0, {.insight = 2},
                            "detailInsightCard", "insightChart2", 2),
        _fundDetailCardView("fund-detail-insight-scale-steel-blue", "steel-blue", 0, {.insight = 3},
                            "detailInsightCard", "insightChart3", 1),
        _fundDetailCardView("fund-detail-insight-scale-dark", "dark", 0, {.insight = 3}, "detailInsightCard",
                            "insightChart3", 1),
        _fundDetailCardView("fund-detail-insight-narrow", "steel-blue", 390, {.insight = 0},
                            "detailInsightCard", "insightChart0", 0),
        {"holding-edit",
         [](AppScope& scope) {
             scope.router()->push(QStringLiteral("/fund/000051/edit-holding?groupId=g-core"));
         }},
        {"group-menu",
         [](AppScope& scope) {
             scope.router()->popToRoot();
             scope.theme()->setMode(QStringLiteral("mist-purple"));
             scope.shell()->switchTab(0);
             scope.shell()->selectBottomDestination(0);
         }},
        {"holding-dialog",
         [](AppScope& scope) {
             scope.uiPort()->dismissAll();
             scope.theme()->setMode(QStringLiteral("mist-purple"));
             scope.holdings()->openHoldingDialog(QStringLiteral("161725"), QStringLiteral("tiantian"));
         }},
        {"holding-edit-dialog",
         [](AppScope& scope) {
             scope.uiPort()->dismissAll();
             scope.holdings()->openEditDialog(QStringLiteral("005827"));
         }},
        _scanImportView("scan-import-sheet-light", "steel-blue"),
        _scanImportView("scan-import-sheet-dark", "dark"),
        _holdingDialogView("holding-dialog-dark", "dark", nullptr),
        _holdingDialogView("holding-history-light", "steel-blue", "holdingAction_history"),
        _holdingDialogView("holding-history-dark", "dark", "holdingAction_history"),
        _batchView("watchlist-batch-light", "steel-blue"),
        _batchView("watchlist-batch-dark", "dark"),
        _snackBarView("snack-bar-light", 0, "coral-ivory", "分组管理已保存"),
        _snackBarView("snack-bar-dark", 1, "dark", "持仓已保存"),
        {"hotkey-dialog",
         [](AppScope& scope) {
             _shellView("", 3, "almond-warm").show(scope);
             scope.profile()->editHotkey();
         }},
        // The group menu's 管理 opens the dialog.
        {"manage-groups",
         [](AppScope& scope) {
             _shellView("", 0, "steel-blue").show(scope);
             scope.shell()->selectBottomDestination(0);
         },
         false,
         [](AppScope& scope) { return !scope.controller().isSignedIn() || scope.uiPort()->openCount() > 0; },
         0, [](QQuickWindow& window) { _clickItem(window, "groupMenuManageButton"); }},
        _narrow(_shellView("narrow-groups-dark", 0, "dark")),
        _narrow(_shellView("narrow-ranking-steel-blue", 2, "steel-blue")),
        _narrowProfileView("narrow-profile-mist-purple", "mist-purple"),
        _narrowProfileView("narrow-profile-almond-warm", "almond-warm"),
        _narrowProfileView("narrow-profile-steel-blue", "steel-blue"),
        _narrowProfileView("narrow-profile-coral-ivory", "coral-ivory"),
        _narrowProfileView("narrow-profile-dark", "dark"),
        _narrow({"narrow-holding-edit",
                 [](AppScope& scope) {
                     _shellView("", 0, "coral-ivory").show(scope);
                     scope.router()->push(QStringLiteral("/fund/005827/edit-holding"));
                 }}),
        _narrow(_holdingDialogView("narrow-holding-dialog", "almond-warm", nullptr)),
        _kitView("kit-mist-purple", "mist-purple"),
        _kitView("kit-almond-warm", "almond-warm"),
        _kitView("kit-steel-blue", "steel-blue"),
        _kitView("kit-coral-ivory", "coral-ivory"),
        _kitView("kit-dark", "dark"),
    };
    return views;
}

// Waits in real time (the run's clock is real time) until `condition` holds or `limitMs` passed.
bool _waitFor(const std::function<bool()>& condition, int limitMs) {
    QElapsedTimer elapsed;
    elapsed.start();
    while (!condition()) {
        if (elapsed.elapsed() > limitMs) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
}

void _pause(int ms) {
    _waitFor([] { return false; }, ms);
}

// Waits until `window` has drawn no frame for `quietMs` (transitions are over and late data has been
// drawn), at least `leastMs` and at most `mostMs` in all. The app draws nothing while idle, so most
// views settle in well under the fixed pause each picture used to take; a view that keeps animating
// still gets the longest wait.
void _settle(QQuickWindow& window, int leastMs = 700, int quietMs = 400, int mostMs = 1200) {
    QElapsedTimer elapsed;
    elapsed.start();
    // Written by the render thread.
    auto lastFrameMs = std::make_shared<std::atomic<qint64>>(0);
    const QMetaObject::Connection drawn = QObject::connect(
        &window, &QQuickWindow::frameSwapped, &window,
        [elapsed, lastFrameMs] { lastFrameMs->store(elapsed.elapsed()); }, Qt::DirectConnection);
    _waitFor(
        [&] {
            const qint64 now = elapsed.elapsed();
            return now >= leastMs && now - lastFrameMs->load() >= quietMs;
        },
        mostMs);
    QObject::disconnect(drawn);
}

// Visits each view and writes "<signed-in|signed-out>-<view>.png" into `outDir`. 0 when every
// picture was written.
int _grabScreens(AppScope& scope, QQuickWindow& window, QQuickWindow* kitWindow, const QString& outDir,
                 const QStringList& wanted, bool signedIn) {
    QDir().mkpath(outDir);
    const QString prefix = signedIn ? QStringLiteral("signed-in-") : QStringLiteral("signed-out-");
    // The published state first: the account's funds, or the signed-out state.
    _waitFor([&] { return !scope.state()->loading() && scope.state()->signedIn() == signedIn; }, 20000);
    if (signedIn) {
        _waitFor([&] { return scope.state()->funds()->property("count").toInt() > 0; }, 20000);
        // The refresh the start set off ends, so the pictures show its result rather than its progress.
        _waitFor([&] { return !scope.controller().isScheduledRefreshRunning(); }, 20000);
    }
    // The pointer of the virtual X server sits in the middle of the screen: away from the items.
    QCursor::setPos(window.screen(), QPoint(0, 0));
    int failures = 0;
    for (const ScreenView& view : _screenViews()) {
        const QString name = QString::fromLatin1(view.name);
        if (!wanted.isEmpty() && !wanted.contains(name)) {
            continue;
        }
        if (view.kit && kitWindow == nullptr) {
            continue;
        }
        const QSize size = window.size();
        const int minimumWidth = window.minimumWidth();
        if (view.width > 0) {
            window.setMinimumWidth(std::min(minimumWidth, view.width));
            window.resize(view.width, size.height());
        }
        // An earlier view's message neither shows in this picture nor passes for this view's own.
        scope.snackBars()->clear();
        view.show(scope);
        if (view.ready && !_waitFor([&] { return view.ready(scope); }, 20000)) {
            std::fprintf(stderr, "%s did not get ready (%d open, %d progress)\n", view.name,
                         scope.uiPort()->openCount(), scope.uiPort()->progressCount());
        }
        if (view.arrange && !_waitFor([&] { return view.arrange(window); }, 20000)) {
            std::fprintf(stderr, "%s could not be arranged\n", view.name);
        }
        if (view.act) {
            _pause(600);
            view.act(window);
        }
        // Transitions and late data settle in real time.
        _settle(view.kit ? *kitWindow : window);
        const QImage picture = view.kit ? kitWindow->grabWindow() : window.grabWindow();
        if (view.undo) {
            view.undo(scope);
        }
        if (view.width > 0) {
            window.resize(size);
            window.setMinimumWidth(minimumWidth);
        }
        const QString path = outDir + QLatin1Char('/') + prefix + name + QStringLiteral(".png");
        if (picture.isNull() || !picture.save(path)) {
            std::fprintf(stderr, "could not write %s\n", qPrintable(path));
            ++failures;
            continue;
        }
        std::printf("%s\n", qPrintable(path));
    }
    return failures == 0 ? 0 : 1;
}

// The value of `--data DIR` (or `--data=DIR`) before QGuiApplication exists: the folders must be in
// the environment before Qt reads it. Empty without one.
QString _dataFolderArgument(int argc, char* argv[]) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg == "--data" && i + 1 < argc) {
            return QString::fromLocal8Bit(argv[i + 1]);
        }
        if (arg.starts_with("--data=")) {
            return QString::fromLocal8Bit(argv[i] + 7);
        }
    }
    return {};
}

// The instant the run's clock shows now: the fixtures' trading day (Friday 2026-02-27 14:30 in China)
// when the run started, running on in real time. A run on kept data goes on from the first run's
// start (kept in `startFile`), so a restart never sends the clock back behind what it stored.
varnelo::Instant _runClockStart(const QString& startFile) {
    const varnelo::Instant fixtureDay = varnelo::testing::utcInstant(2026, 2, 27, 6, 30);
    if (startFile.isEmpty()) {
        return fixtureDay;
    }
    const varnelo::Instant now = varnelo::Clock::system().now();
    QFile kept(startFile);
    if (kept.open(QIODevice::ReadOnly)) {
        bool ok = false;
        const qint64 firstStart = kept.readAll().trimmed().toLongLong(&ok);
        if (ok) {
            return fixtureDay + (now - varnelo::Instant(std::chrono::microseconds(firstStart)));
        }
    }
    QSaveFile file(startFile);
    if (file.open(QIODevice::WriteOnly)) {
        file.write(QByteArray::number(static_cast<qint64>(now.time_since_epoch().count())));
        file.commit();
    }
    return fixtureDay;
}

} // namespace

int main(int argc, char* argv[]) {
    // The heap and the scene graph's atlas as the app's own main sets them up.
    varnelo::configureProcessAllocator();
    varnelo::configureSceneGraph();
    // The grabber's view names, one a line (scripts/test.sh checks a picture of each).
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--list-views") {
            for (const ScreenView& view : _screenViews()) {
                std::printf("%s\n", view.name);
            }
            return 0;
        }
    }
    // A data and settings folder of its own, so the run never touches the user's real data: a
    // temporary one, or DIR of --data kept for the next run.
    QTemporaryDir sandbox;
    QString dataFolder = _dataFolderArgument(argc, argv);
    if (dataFolder.isEmpty()) {
        if (!sandbox.isValid()) {
            return 1;
        }
        dataFolder = sandbox.path();
    } else if (!QDir().mkpath(dataFolder)) {
        std::fprintf(stderr, "cannot make the data folder %s\n", qPrintable(dataFolder));
        return 1;
    }
    dataFolder = QDir(dataFolder).absolutePath();
    const bool keptData = dataFolder != sandbox.path();
    const QString clockStartFile = dataFolder + QStringLiteral("/fake-run-clock.txt");
    // New data: nothing of an earlier run is there to go on from.
    const bool freshData = !keptData || !QFile::exists(clockStartFile);
    for (const char* name : {"LOCALAPPDATA", "APPDATA", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
        qputenv(name, (dataFolder + QLatin1Char('/') + QString::fromLatin1(name)).toUtf8());
    }

    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Varnelo"));
    QGuiApplication::setOrganizationName(QStringLiteral("Varnelo"));

    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption signedOutOption(QStringLiteral("signed-out"),
                                             QStringLiteral("Start signed out."));
    const QCommandLineOption screensOption(QStringLiteral("screens"),
                                           QStringLiteral("Write one PNG per view into DIR and quit."),
                                           QStringLiteral("DIR"));
    const QCommandLineOption signedInOption(QStringLiteral("signed-in"),
                                            QStringLiteral("Start signed in (default)."));
    const QCommandLineOption viewsOption(
        QStringLiteral("views"), QStringLiteral("Comma-separated view names."), QStringLiteral("NAMES"));
    const QCommandLineOption kitOption(QStringLiteral("kit"),
                                       QStringLiteral("Open the kit page in a window of its own."));
    const QCommandLineOption dataOption(
        QStringLiteral("data"),
        QStringLiteral("Keep the data (app, settings, backend) in DIR for the next run."),
        QStringLiteral("DIR"));
    const QCommandLineOption controlOption(QStringLiteral("control"),
                                           QStringLiteral("Take commands on standard input."));
    parser.addOptions(
        {signedOutOption, signedInOption, screensOption, viewsOption, kitOption, dataOption, controlOption});
    parser.process(app);
    const bool signedIn = !parser.isSet(signedOutOption);

    // Friday 2026-02-27 14:30 in China, the fixtures' trading day, running on in real time.
    varnelo::testing::ShiftedClock clock(_runClockStart(keptData ? clockStartFile : QString()));
    varnelo::testing::FakeServicesWorld world(clock);
    if (!world.start()) {
        std::fprintf(stderr, "the fakes could not start\n");
        return 1;
    }
    if (keptData && !world.backend().keepStateIn(dataFolder + QStringLiteral("/backend.json"))) {
        std::fprintf(stderr, "the backend fake's data in %s cannot be read\n", qPrintable(dataFolder));
        return 1;
    }
    varnelo::JsonFileKeyValueStore store(dataFolder + QStringLiteral("/settings.json"), clock);
    const QByteArray email = QByteArray::fromStdString(
        varnelo::jsonField(varnelo::testing::FakeServicesWorld::fixtureAccount(), "email")
            .get<std::string>());
    if (freshData) {
        const std::string userId = world.seedFixtureAccount();
        if (signedIn) {
            world.storeSession(store, userId);
        }
    }
    world.backend().setCodeListener([](const std::string& address, const std::string& code) {
        std::printf("sign-in code for %s: %s\n", address.c_str(), code.c_str());
        std::fflush(stdout);
    });

    varnelo::AppCacheDatabase database(clock);
    varnelo::BootstrapContext context = varnelo::runTask(varnelo::bootstrap(varnelo::BootstrapEnvironment{
        .clock = clock,
        .store = store,
        .database = database,
        .backend = varnelo::backendConfigFromBuildSettings(),
        .sessionStore = [&store] { return std::make_unique<varnelo::KeyValueSecretStore>(store); },
        .readReleaseIdentity = varnelo::compiledReleaseIdentity,
    }));
    std::optional<AppScope> scope;
    scope.emplace(
        varnelo::AppScopeEnvironment{
            .clock = clock,
            .store = store,
            .database = database,
            .hosts = world.market().hosts(),
            .releaseBaseUrl = {},
            // A run over the fakes grabs no hotkey and writes no autostart entry.
            .host = std::make_shared<varnelo::testing::FakeHostPlatform>(),
            // The grabber cannot answer a file dialog; a person picks any file.
            .imagePicker =
                parser.isSet(screensOption)
                    ? std::make_shared<varnelo::testing::FixtureImagePicker>(
                          std::vector<varnelo::PickedImage>{
                              {"alipay_holdings_screenshot.png",
                               varnelo::testing::FakeServicesWorld::fixtureScreenshot(), "image/png"}})
                    : nullptr,
        },
        std::move(context));
    varnelo::configureAppLook();
    varnelo::QtLifecycleSource lifecycle;
    std::optional<QQmlApplicationEngine> engine;
    engine.emplace();
    if (!varnelo::loadRootView(*engine, *scope)) {
        return 1;
    }
    scope->start(&lifecycle);
    // The kit window has a snack bar and a UI port of its own; its theme is the app's.
    varnelo::SnackBarService kitSnackBars(clock);
    varnelo::QmlUiPort kitPort;
    varnelo::KitDemoFlow kitDemo(kitPort, kitSnackBars);
    std::unique_ptr<QObject> kitWindow;
    if (parser.isSet(kitOption) || parser.isSet(screensOption)) {
        QQmlComponent component(&*engine, QUrl(QStringLiteral("qrc:/Varnelo/app/widgets/kit/KitWindow.qml")));
        kitWindow.reset(component.createWithInitialProperties(
            {{QStringLiteral("themeController"), QVariant::fromValue(scope->theme())},
             {QStringLiteral("snackBars"), QVariant::fromValue(&kitSnackBars)},
             {QStringLiteral("uiPort"), QVariant::fromValue(&kitPort)},
             {QStringLiteral("demo"), QVariant::fromValue(&kitDemo)}}));
        if (!kitWindow) {
            std::fprintf(stderr, "the kit window could not open: %s\n", qPrintable(component.errorString()));
            return 1;
        }
    }
    std::printf("fake-services run: %s (%s), data in %s\n", signedIn ? "signed in" : "signed out",
                email.constData(), qPrintable(dataFolder));
    std::fflush(stdout);
    std::optional<varnelo::testing::FakeRunControl> control;
    if (parser.isSet(controlOption)) {
        control.emplace(*scope, clock, world.backend());
    }

    int code = 0;
    if (parser.isSet(screensOption)) {
        auto* window = qobject_cast<QQuickWindow*>(engine->rootObjects().first());
        QStringList views;
        for (const QString& name : parser.value(viewsOption).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            views.append(name.trimmed());
        }
        code = _grabScreens(*scope, *window, qobject_cast<QQuickWindow*>(kitWindow.get()),
                            parser.value(screensOption), views, signedIn);
    } else {
        code = QGuiApplication::exec();
    }
    control.reset();
    kitWindow.reset();
    varnelo::releaseRootView(*engine);
    engine.reset();
    varnelo::runTask(scope->shutDown());
    // The services' unawaited cloud calls end while the services still stand.
    varnelo::SupabaseClient::resetShared();
    scope.reset();
    varnelo::runTask(varnelo::LocalCacheService::payloadHistoryHandOffsIdle());
    varnelo::runTask(database.close());
    varnelo::SupabaseClient::resetShared();
    return code;
}
