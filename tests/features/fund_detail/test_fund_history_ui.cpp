// The full history screen in the real app over the fakes (the real fund-data service on the fund
// data fake): opened from the detail screen's link, paged, closed with back; the detail screen is
// as it was, and a second opening of a fully cached fund sends nothing.

#include "app/app/app_scope.h"
#include "app/router/app_router.h"
#include "app/state/varnelo_controller.h"
#include "app/widgets/qml_ui_port.h"
#include "data/models/varnelo_data_state.h"
#include "data/services/local/app_database.h"
#include "features/fund_detail/fund_detail_blocks.h"
#include "features/fund_detail/fund_detail_page_model.h"
#include "features/fund_detail/fund_history_cache.h"
#include "features/fund_detail/fund_history_screen_model.h"
#include "features/fund_detail/history_preview.h"
#include "features/home/shell/home_shell_model.h"
#include "features/watchlist/watchlist_page_model.h"
#include "support/fake_clock.h"
#include "support/fake_key_value_store.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "uikit/fake_services_world.h"
#include "uikit/ui_test_kit.h"

#include <QCoreApplication>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <optional>

namespace varnelo::testing {
namespace {

class FundHistoryUiTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.isValid());
        dataFolder_.emplace("LOCALAPPDATA", folder_.path().toUtf8());
        resetAppDatabasePathsForTests();
        ASSERT_TRUE(world_.start());
        world_.storeSession(store_, world_.seedFixtureAccount());
        app_.emplace(UiApp::Environment{clock_, store_, world_.market().hosts(), &clock_});
        ASSERT_TRUE(app_->start());
        ASSERT_TRUE(app_->waitUntil([this] { return stateFund("161725") != nullptr; }));
    }
    void TearDown() override {
        if (app_) {
            const VarneloController& controller = app_->scope().controller();
            EXPECT_TRUE(app_->waitUntil([&] {
                return !controller.isScheduledRefreshRunning() && !controller.isSourceSelectionRunning() &&
                       !controller.isTrendDrainRunning();
            }));
        }
        app_.reset();
        resetAppDatabasePathsForTests();
    }

    const FundSummary* stateFund(const std::string& code) const {
        const auto state = app_->scope().controller().state();
        return state ? state->fundsByCode->find(code) : nullptr;
    }
    int historyRequests() {
        int count = 0;
        for (const auto& request : world_.market().requests()) {
            count += request.path.endsWith(QStringLiteral("/f10/lsjz")) && request.target.contains("161725")
                         ? 1
                         : 0;
        }
        return count;
    }
    // The history page on top of the UI port's page layer; none while the layer is empty (a closed
    // page is destroyed a turn later).
    QQuickItem* historyPage() const {
        QQuickItem* layer = app_->item(QStringLiteral("uiPortPageLayer"));
        if (layer == nullptr || !layer->isVisible()) {
            return nullptr;
        }
        auto* top = layer->property("currentItem").value<QQuickItem*>();
        return top != nullptr && top->objectName() == QStringLiteral("fundHistoryPage") ? top : nullptr;
    }
    QQuickItem* inHistory(const QString& name) const { return UiApp::itemIn(historyPage(), name); }
    FundHistoryScreenModel* historyModel() const {
        QQuickItem* page = historyPage();
        return page ? qobject_cast<FundHistoryScreenModel*>(page->property("model").value<QObject*>())
                    : nullptr;
    }
    // The pushed page's content shows a page of the table.
    bool historyShowsPage(int page) const {
        FundHistoryScreenModel* model = historyModel();
        QQuickItem* row = inHistory(QStringLiteral("historyValueDate0"));
        return model != nullptr && row != nullptr && row->isVisible() && model->currentPage() == page &&
               !model->loading();
    }
    void openDetail() {
        app_->scope().favoritesPage()->openDetail(QStringLiteral("161725"));
        ASSERT_TRUE(app_->waitUntil([&] {
            QQuickItem* stack = app_->item(QStringLiteral("pageStack"));
            QQuickItem* link = app_->item(QStringLiteral("detailHistoryLink"));
            return link != nullptr && link->isVisible() && stack != nullptr &&
                   !stack->property("busy").toBool() &&
                   app_->property(QStringLiteral("detailScroll"), "moving").toBool() == false;
        }));
    }
    // The walk a user takes: the watch-list row of the fund (in a group that shows it on screen)
    // opens its panel, whose link opens the detail screen.
    void openDetailFromWatchlistRow() {
        app_->scope().shell()->handlePageScopeChanged("group", "g-dividend");
        const QString page = QStringLiteral("favorites-scope-page");
        const QString row = QStringLiteral("watchlistFundRow_161725");
        const QString link = QStringLiteral("watchlistOpenDetail_161725");
        ASSERT_TRUE(app_->waitUntil([&] {
            QQuickItem* item = app_->itemIn(page, row);
            return item != nullptr && item->isVisible();
        }));
        ASSERT_TRUE(app_->click(app_->itemIn(page, QStringLiteral("watchlistRowPress_161725"))));
        // The row grows over its panel in 200 ms; until the list lays its rows out again the link's
        // spot may belong to the next row. The link takes clicks once only its own row holds it.
        ASSERT_TRUE(app_->waitUntil([&] {
            QQuickItem* target = app_->itemIn(page, link);
            QQuickItem* list = app_->itemIn(page, QStringLiteral("watchlistFundList"));
            if (target == nullptr || !target->isVisible() || list == nullptr) {
                return false;
            }
            const QPointF linkBottom = target->mapToScene(target->boundingRect().bottomRight());
            auto* content = list->property("contentItem").value<QQuickItem*>();
            for (QQuickItem* other : content->childItems()) {
                const bool holds = other->isVisible() && other->contains(other->mapFromScene(linkBottom));
                if (other->objectName().startsWith(QStringLiteral("watchlistFundRow_")) &&
                    holds != (other->objectName() == row)) {
                    return false;
                }
            }
            return true;
        }));
        ASSERT_TRUE(app_->click(app_->itemIn(page, link)));
        ASSERT_TRUE(app_->waitUntil([&] {
            QQuickItem* stack = app_->item(QStringLiteral("pageStack"));
            QQuickItem* historyLink = app_->item(QStringLiteral("detailHistoryLink"));
            return historyLink != nullptr && historyLink->isVisible() && stack != nullptr &&
                   !stack->property("busy").toBool();
        }));
        EXPECT_EQ(app_->scope().router()->location(), QStringLiteral("/fund/161725?groupId=g-dividend"));
    }
    // Scrolls the Flickable `scroller` so that `target` shows and clicks it.
    void scrollToAndClick(QQuickItem* scroller, QQuickItem* target) {
        ASSERT_NE(scroller, nullptr);
        ASSERT_NE(target, nullptr);
        auto* content = scroller->property("contentItem").value<QQuickItem*>();
        const auto place = [&] {
            const double top = target->mapToItem(content, QPointF(0, 0)).y();
            const double room = scroller->property("contentHeight").toDouble() - scroller->height();
            scroller->setProperty("contentY", std::clamp(top - 120, 0.0, std::max(room, 0.0)));
        };
        // The column may still grow or move (a tab's content arriving, a tab strip's height animating
        // under its clip): the target is placed again until it holds still inside every clipping
        // ancestor (the scroller is one), so the click lands on it.
        place();
        std::optional<QPointF> lastCentre;
        ASSERT_TRUE(app_->waitUntil([&] {
            if (scroller->property("moving").toBool()) {
                return false;
            }
            QRectF view = scroller->mapRectToScene(QRectF(0, 0, scroller->width(), scroller->height()));
            for (QQuickItem* above = target->parentItem(); above != nullptr; above = above->parentItem()) {
                if (above->clip()) {
                    view &= above->mapRectToScene(QRectF(0, 0, above->width(), above->height()));
                }
            }
            const QPointF centre = target->mapRectToScene(target->boundingRect()).center();
            if (!view.contains(centre)) {
                place();
                lastCentre.reset();
                return false;
            }
            const bool still = lastCentre && *lastCentre == centre;
            lastCentre = centre;
            return still;
        }));
        ASSERT_TRUE(app_->click(target));
    }
    // An item of the history screen (the pager lies below the fold).
    void clickInHistory(const QString& name) {
        scrollToAndClick(inHistory(QStringLiteral("historyScroll")), inHistory(name));
    }
    // A history link of the detail column, which opens the history screen. On two busy cores under the
    // sanitizers a strip can still be animating under its clip when the link looks still, and the click goes
    // past it: a click that pushed nothing is made again (a click while the screen is already opening is
    // ignored by the page model).
    void clickHistoryLink(const QString& name = QStringLiteral("detailHistoryLink")) {
        for (int attempt = 0; attempt < 3 && historyPage() == nullptr; ++attempt) {
            scrollToAndClick(app_->item(QStringLiteral("detailScroll")), app_->item(name));
            app_->waitUntil([&] { return historyPage() != nullptr; }, std::chrono::seconds(5));
        }
        ASSERT_NE(historyPage(), nullptr) << "the link opened nothing";
    }
    // Once the screen shows page `page` with no load or prefetch running, every fetch it started has
    // reached the fake server.
    void waitUntilHistoryIsStill(int page) {
        ASSERT_TRUE(
            app_->waitUntil([&] { return historyShowsPage(page) && !historyModel()->prefetchRunning(); }));
    }

    FakeClock clock_{utcInstant(2026, 2, 27, 6, 30)};
    QTemporaryDir folder_;
    std::optional<ScopedEnv> dataFolder_;
    FakeServicesWorld world_{clock_};
    FakeKeyValueStore store_;
    std::optional<UiApp> app_;
};

TEST_F(FundHistoryUiTest, OpensFromTheDetailLinkPagesAndGoesBackToTheDetailAsItWas) {
    openDetailFromWatchlistRow();
    auto* detailModel =
        app_->item(QStringLiteral("fundDetailPage"))->property("model").value<FundDetailPageModel*>();
    ASSERT_NE(detailModel, nullptr);
    detailModel->setTrendRangeIndex(4);
    detailModel->setInsightTabIndex(2);
    world_.market().clearRequests();
    clickHistoryLink();
    const double detailScroll = app_->property(QStringLiteral("detailScroll"), "contentY").toDouble();

    ASSERT_TRUE(app_->waitUntil([&] { return historyShowsPage(1); }));
    QQuickItem* title = inHistory(QStringLiteral("portPageTitle"));
    EXPECT_EQ(title->property("text").toString(), QStringLiteral("历史净值"));
    // Centred over the bar, not beside the back arrow.
    const QPointF titleCentre = title->mapToScene(QPointF(title->width() / 2, 0));
    const QQuickItem* pageItem = historyPage();
    EXPECT_NEAR(titleCentre.x(), pageItem->mapToScene(QPointF(pageItem->width() / 2, 0)).x(), 2.0);
    EXPECT_EQ(title->property("horizontalAlignment").toInt(), Qt::AlignHCenter);
    EXPECT_EQ(historyPage()->property("code").toString(), QStringLiteral("161725"));
    EXPECT_EQ(inHistory(QStringLiteral("historyValueDate0"))->property("textFormat").toInt(), Qt::PlainText);
    // Page 1, then the chart's page, then the prefetch of the later pages.
    ASSERT_TRUE(
        app_->waitUntil([&] { return !historyModel()->prefetchRunning() && historyRequests() >= 2; }));

    // The chart with its tooltip.
    QQuickItem* chart = inHistory(QStringLiteral("historyChart"));
    ASSERT_NE(chart, nullptr);
    ASSERT_TRUE(app_->waitUntil([&] { return chart->property("hasData").toBool(); }));
    chart->setProperty("activeIndex", 3);
    ASSERT_TRUE(app_->waitUntil([&] { return inHistory(QStringLiteral("historyTooltip"))->isVisible(); }));
    EXPECT_FALSE(inHistory(QStringLiteral("historyTooltipDate"))->property("text").toString().isEmpty());

    // Paging: the number, then the arrows.
    clickInHistory(QStringLiteral("historyPagerNumber2"));
    ASSERT_TRUE(app_->waitUntil([&] { return historyShowsPage(2); }));
    clickInHistory(QStringLiteral("historyPagerPrevious"));
    ASSERT_TRUE(app_->waitUntil([&] { return historyShowsPage(1); }));
    clickInHistory(QStringLiteral("historyPagerNext"));
    ASSERT_TRUE(app_->waitUntil([&] { return historyShowsPage(2); }));

    ASSERT_TRUE(app_->click(inHistory(QStringLiteral("portPageBack"))));
    ASSERT_TRUE(app_->waitUntil([&] { return historyPage() == nullptr; }));
    // The detail screen as it was.
    EXPECT_EQ(detailModel->trendRangeIndex(), 4);
    EXPECT_EQ(detailModel->insightTabIndex(), 2);
    EXPECT_DOUBLE_EQ(app_->property(QStringLiteral("detailScroll"), "contentY").toDouble(), detailScroll);
    EXPECT_TRUE(app_->item(QStringLiteral("detailHistoryLink"))->isVisible());
    EXPECT_FALSE(historyAllRowsFromCache(historyCacheMapOf(stateFund("161725"))).empty());

    // Opened again from the same detail screen: the fully cached fund sends nothing, on any page.
    world_.market().clearRequests();
    clickHistoryLink();
    waitUntilHistoryIsStill(1);
    clickInHistory(QStringLiteral("historyPagerNumber2"));
    waitUntilHistoryIsStill(2);
    EXPECT_EQ(historyRequests(), 0);
    ASSERT_TRUE(app_->click(inHistory(QStringLiteral("portPageBack"))));
    ASSERT_TRUE(app_->waitUntil([&] { return historyPage() == nullptr; }));
    EXPECT_EQ(detailModel->trendRangeIndex(), 4);
}

TEST_F(FundHistoryUiTest, ASecondOpeningOfTheCachedFundSendsNothing) {
    openDetail();
    auto* detailModel =
        app_->item(QStringLiteral("fundDetailPage"))->property("model").value<FundDetailPageModel*>();
    ASSERT_NE(detailModel, nullptr);
    clickHistoryLink();
    ASSERT_TRUE(app_->waitUntil([&] { return historyShowsPage(1); }));
    ASSERT_TRUE(
        app_->waitUntil([&] { return !historyModel()->prefetchRunning() && historyRequests() >= 2; }));
    ASSERT_TRUE(app_->click(inHistory(QStringLiteral("portPageBack"))));
    ASSERT_TRUE(app_->waitUntil([&] { return historyPage() == nullptr; }));

    // A second opening of the cached fund sends nothing, on any page.
    world_.market().clearRequests();
    detailModel->openHistory();
    ASSERT_TRUE(app_->waitUntil([&] { return historyShowsPage(1); }));
    clickInHistory(QStringLiteral("historyPagerNumber2"));
    waitUntilHistoryIsStill(2);
    EXPECT_EQ(historyRequests(), 0);
    QTest::keyClick(app_->window(), Qt::Key_Escape);
    ASSERT_TRUE(app_->waitUntil([&] { return historyPage() == nullptr; }));
    EXPECT_EQ(app_->scope().router()->depth(), 2);
}

TEST_F(FundHistoryUiTest, OpensFromTheMoreLinkOfTheNavTabAndClosesWithEscape) {
    openDetail();
    ASSERT_TRUE(app_->click(QStringLiteral("detailPrimaryTab1")));
    ASSERT_TRUE(app_->waitUntil([&] {
        QQuickItem* link = app_->item(QStringLiteral("detailHistoryMoreLink"));
        return link != nullptr && link->isVisible();
    }));
    clickHistoryLink(QStringLiteral("detailHistoryMoreLink"));
    ASSERT_TRUE(app_->waitUntil([&] { return historyShowsPage(1); }));
    EXPECT_EQ(historyPage()->property("code").toString(), QStringLiteral("161725"));
    // Every row of the page in the shared NAV table: a date with its weekday, a four-decimal NAV.
    FundHistoryScreenModel* model = historyModel();
    ASSERT_EQ(model->shown()->page.rows.size(), 20U);
    EXPECT_NE(inHistory(QStringLiteral("historyValueDate19")), nullptr);
    EXPECT_EQ(inHistory(QStringLiteral("historyValueDate0"))->property("text").toString(),
              historyValueRowTexts(model->shown()->page.rows.front()).date);
    EXPECT_TRUE(inHistory(QStringLiteral("historyValueDate0"))
                    ->property("text")
                    .toString()
                    .contains(QStringLiteral("星期")));

    QTest::keyClick(app_->window(), Qt::Key_Escape);
    ASSERT_TRUE(app_->waitUntil([&] { return historyPage() == nullptr; }));
    auto* detailModel =
        app_->item(QStringLiteral("fundDetailPage"))->property("model").value<FundDetailPageModel*>();
    ASSERT_NE(detailModel, nullptr);
    EXPECT_EQ(detailModel->primaryTabIndex(), 1);
    EXPECT_EQ(app_->scope().router()->depth(), 2);
}

// However the screen goes (its back arrow, or dismissed with the detail screen popped in the same
// turn, as a jump elsewhere does), no binding of it reads its model after the model went.
TEST_F(FundHistoryUiTest, ClosingTheScreenLeavesNoBindingReadingAModelThatWent) {
    enum class Closing { Back, DismissedWithTheDetail };
    for (const Closing closing : {Closing::Back, Closing::DismissedWithTheDetail}) {
        SCOPED_TRACE(static_cast<int>(closing));
        openDetail();
        clickHistoryLink();
        waitUntilHistoryIsStill(1);
        QPointer<QQuickItem> page(historyPage());
        QPointer<QQuickItem> pager(inHistory(QStringLiteral("historyPager")));
        QPointer<FundHistoryScreenModel> model(historyModel());
        ASSERT_TRUE(page && pager && model);
        {
            LogCapture log;
            if (closing == Closing::Back) {
                ASSERT_TRUE(app_->click(inHistory(QStringLiteral("portPageBack"))));
            } else {
                app_->scope().uiPort()->dismissAll();
                app_->scope().router()->popToRoot();
            }
            ASSERT_TRUE(app_->waitUntil([&] { return historyPage() == nullptr; }));
            // Deferred deletions wait for the outermost loop, which a test never returns to: they
            // are flushed here, a few turns apart (the flow lets go of the model two turns after
            // the page closed).
            for (int round = 0; round < 8 && (page || pager || model); ++round) {
                app_->waitUntil([] { return false; }, std::chrono::milliseconds(100));
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            }
            EXPECT_FALSE(page);
            EXPECT_FALSE(pager);
            EXPECT_FALSE(model);
            for (const QString& line : log.lines()) {
                EXPECT_FALSE(line.contains(QStringLiteral("TypeError")) ||
                             line.contains(QStringLiteral("fund_detail/")))
                    << line.toStdString();
            }
        }
        app_->scope().router()->popToRoot();
        ASSERT_TRUE(app_->waitUntil([&] { return app_->item(QStringLiteral("fundDetailPage")) == nullptr; }));
    }
}

} // namespace
} // namespace varnelo::testing
