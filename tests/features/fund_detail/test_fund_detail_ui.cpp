// The detail screen in the real app over the fakes, signed in to the fixture account: opened from a
// watch-list row and from a ranking row's fund, every tab switched, back to the shell; and the whole
// cache-first road on the real fund-data service, where a second opening sends nothing.

#include "app/app/app_scope.h"
#include "app/router/app_router.h"
#include "app/state/varnelo_controller.h"
#include "core/json/json.h"
#include "core/json/json_text.h"
#include "data/models/varnelo_data_state.h"
#include "data/services/local/app_database.h"
#include "features/fund_detail/charts/insight_chart_item.h"
#include "features/fund_detail/charts/trend_chart_item.h"
#include "features/fund_detail/detail_header_rules.h"
#include "features/fund_detail/fund_detail_blocks.h"
#include "features/fund_detail/fund_detail_loader.h"
#include "features/fund_detail/fund_detail_page_model.h"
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

#include <algorithm>
#include <any>
#include <string_view>

namespace varnelo::testing {
namespace {

class FundDetailUiTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.isValid());
        dataFolder_.emplace("LOCALAPPDATA", folder_.path().toUtf8());
        resetAppDatabasePathsForTests();
        ASSERT_TRUE(world_.start());
        world_.storeSession(store_, world_.seedFixtureAccount());
        app_.emplace(UiApp::Environment{clock_, store_, world_.market().hosts(), &clock_});
        ASSERT_TRUE(app_->start());
        // The account's funds are in the state (161725 among them).
        ASSERT_TRUE(app_->waitUntil([this] { return stateFund("161725") != nullptr; }));
    }
    void TearDown() override {
        if (app_) {
            EXPECT_TRUE(app_->waitUntil([this] { return quiet(); }));
        }
        app_.reset();
        resetAppDatabasePathsForTests();
    }

    bool quiet() const {
        const VarneloController& controller = app_->scope().controller();
        return !controller.isScheduledRefreshRunning() && !controller.isSourceSelectionRunning() &&
               !controller.isTrendDrainRunning();
    }
    const FundSummary* stateFund(const std::string& code) const {
        const auto state = app_->scope().controller().state();
        return state ? state->fundsByCode->find(code) : nullptr;
    }
    // Every module the screen opens with or a tab asks for has a record stamped now.
    bool everyModuleStored(const std::string& code) const {
        const FundSummary* fund = stateFund(code);
        if (fund == nullptr || !hasCachedDetailSnapshot(fund)) {
            return false;
        }
        std::vector<std::string_view> modules{"rating"};
        for (const DetailModuleGroup& group : detailModuleGroups()) {
            modules.insert(modules.end(), group.modules.begin(), group.modules.end());
        }
        return std::all_of(modules.begin(), modules.end(), [&](std::string_view module) {
            const Json& stamp = jsonField(moduleCacheMetaOf(fund, module), "lastUpdatedAt");
            return stamp.is_string() && parseModuleCacheTime(stamp.get<std::string>()).has_value();
        });
    }
    // The header shows the name cut to 11 characters.
    bool detailShows(const QString& name) const {
        QQuickItem* fundName = app_->item(QStringLiteral("detailFundName"));
        return fundName != nullptr && fundName->isVisible() &&
               fundName->property("text").toString() == limitHeaderFundName(name);
    }
    // Requests for 161725 that only the detail loads send: the rating, and the period returns
    // without the account's token (the detail and the script artifacts ask for them; the app's own
    // trend checks sign theirs).
    std::vector<std::string> detailOnlyRequests() {
        std::vector<std::string> found;
        for (const auto& request : world_.market().requests()) {
            const bool rating =
                request.path.endsWith(QStringLiteral("/f10/JJPJ")) && request.target.contains("161725");
            const bool returns = request.path == QStringLiteral("/api/funds/161725/period-returns") &&
                                 request.header("Authorization").isEmpty();
            if (rating || returns) {
                found.push_back(request.target.toStdString());
            }
        }
        return found;
    }
    // The detail page is on top and its push has ended (a click during the slide misses).
    bool detailPageSettled() const {
        QQuickItem* stack = app_->item(QStringLiteral("pageStack"));
        return app_->item(QStringLiteral("detailFundName")) != nullptr && stack != nullptr &&
               !stack->property("busy").toBool();
    }
    // The column has stopped moving (a tab swap animates its height, the list then returns to its
    // bounds): a click meanwhile may only stop the movement.
    void waitForStillColumn() {
        QQuickItem* scroller = app_->item(QStringLiteral("detailScroll"));
        ASSERT_NE(scroller, nullptr);
        double height = -1;
        ASSERT_TRUE(app_->waitUntil([&] {
            const double now = scroller->property("contentHeight").toDouble();
            const bool still = now == height && !scroller->property("moving").toBool();
            height = now;
            if (!still) {
                app_->waitUntil([] { return false; }, std::chrono::milliseconds(250));
            }
            return still;
        }));
    }
    // Scrolls the detail column so that the strip `name` shows near the top. A card above it can
    // still grow once the scroll is set (its data lands late on a slow run) and push the strip out
    // of view, so the scroll is repeated until the column holds still with the strip inside.
    void scrollTo(const QString& name) {
        QQuickItem* scroller = app_->item(QStringLiteral("detailScroll"));
        ASSERT_NE(scroller, nullptr);
        for (int attempt = 0; attempt < 5; ++attempt) {
            waitForStillColumn();
            QQuickItem* strip = app_->item(name);
            ASSERT_NE(strip, nullptr);
            auto* content = scroller->property("contentItem").value<QQuickItem*>();
            const double top = strip->mapToItem(content, QPointF(0, 0)).y();
            const double room = scroller->property("contentHeight").toDouble() - scroller->height();
            scroller->setProperty("contentY", std::clamp(top - 60, 0.0, std::max(room, 0.0)));
            waitForStillColumn();
            const QRectF place = strip->mapRectToItem(scroller, strip->boundingRect());
            if (place.top() >= 0 && place.bottom() <= scroller->height()) {
                return;
            }
        }
        FAIL() << "the strip " << name.toStdString() << " does not stay in view";
    }
    // Clicks tab `index` of a strip. Data landing late can still move the column after a scroll
    // (a card grows, a shorter tab lets the list return to its bounds), and a click then falls
    // outside the window: the strip is scrolled back into view and clicked again.
    bool clickTab(const char* strip, int index) {
        const QString name = QString::fromLatin1(strip) + QStringLiteral("Tab") + QString::number(index);
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (app_->click(name)) {
                return true;
            }
            scrollTo(QString::fromLatin1(strip) + QStringLiteral("Tabs"));
            if (HasFatalFailure()) {
                return false;
            }
        }
        return false;
    }
    // Clicks every tab of the strips, the compare strip unless `compare` is false.
    void switchEveryTab(bool compare = true) {
        for (const auto& [strip, count] : {std::pair{"detailPrimary", 2}, std::pair{"detailPerformance", 2},
                                           std::pair{"detailInsight", 4}, std::pair{"detailCompare", 4}}) {
            if (!compare && std::string_view(strip) == "detailCompare") {
                continue;
            }
            scrollTo(QString::fromLatin1(strip) + QStringLiteral("Tabs"));
            for (int index = count - 1; index >= 0; --index) {
                SCOPED_TRACE(std::string(strip) + "Tab" + std::to_string(index));
                ASSERT_TRUE(clickTab(strip, index));
            }
        }
    }

    FakeClock clock_{utcInstant(2026, 2, 27, 6, 30)};
    QTemporaryDir folder_;
    std::optional<ScopedEnv> dataFolder_;
    FakeServicesWorld world_{clock_};
    FakeKeyValueStore store_;
    std::optional<UiApp> app_;
};

TEST_F(FundDetailUiTest, OpensFromAWatchlistRowSwitchesEveryTabAndGoesBack) {
    AppScope& scope = app_->scope();
    scope.favoritesPage()->openDetail(QStringLiteral("161725"));
    ASSERT_TRUE(
        app_->waitUntil([&] { return detailShows(QString::fromStdString(stateFund("161725")->name())); }));
    EXPECT_EQ(app_->property(QStringLiteral("detailFundName"), "textFormat").toInt(), Qt::PlainText);
    EXPECT_EQ(app_->property(QStringLiteral("detailTopBarTitle"), "text").toString(),
              QStringLiteral("基金详情"));
    switchEveryTab();
    EXPECT_EQ(app_->property(QStringLiteral("detailInsightTabs"), "currentIndex").toInt(), 0);
    EXPECT_TRUE(app_->item(QStringLiteral("detailTrendTab"))->isVisible());

    scrollTo(QStringLiteral("detailPrimaryTabs"));
    waitForStillColumn();
    ASSERT_TRUE(app_->click(QStringLiteral("detailBackButton")));
    ASSERT_TRUE(app_->waitUntil([&] { return app_->item(QStringLiteral("fundDetailPage")) == nullptr; }));
    EXPECT_EQ(scope.router()->depth(), 1);
}

TEST_F(FundDetailUiTest, TheTrendCardDrawsChangesRangeAndShowsTheHoveredDay) {
    app_->scope().favoritesPage()->openDetail(QStringLiteral("161725"));
    ASSERT_TRUE(app_->waitUntil([&] { return detailPageSettled(); }));
    scrollTo(QStringLiteral("detailPerformanceTabs"));
    waitForStillColumn();
    auto* chart = qobject_cast<TrendChartItem*>(app_->item(QStringLiteral("trendChart")));
    ASSERT_NE(chart, nullptr);
    // The opening refresh stores the fund's series; the chart draws them.
    ASSERT_TRUE(app_->waitUntil([&] { return chart->hasData() && chart->paintCount() > 0; }));
    EXPECT_FALSE(app_->item(QStringLiteral("trendChartEmpty"))->isVisible());
    EXPECT_EQ(app_->property(QStringLiteral("trendCardSubtitle"), "text").toString().left(8),
              QStringLiteral("6月最大回撤: "));
    auto* model =
        app_->item(QStringLiteral("fundDetailPage"))->property("model").value<FundDetailPageModel*>();
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->trendRangeIndex(), 2);

    // "3年": the page's range and the lines follow; the same chart stays.
    const TrendLineSet sixMonths = chart->lines();
    ASSERT_TRUE(app_->click(QStringLiteral("trendRangeButton4")));
    ASSERT_TRUE(app_->waitUntil([&] { return model->trendRangeIndex() == 4; }));
    ASSERT_TRUE(app_->waitUntil([&] { return !(chart->lines() == sixMonths); }));
    EXPECT_GT(chart->lines().lines().front().points.size(), sixMonths.lines().front().points.size());
    EXPECT_EQ(qobject_cast<TrendChartItem*>(app_->item(QStringLiteral("trendChart"))), chart);
    EXPECT_EQ(app_->property(QStringLiteral("trendCardSubtitle"), "text").toString().left(8),
              QStringLiteral("3年最大回撤: "));

    // Hover shows the day's tooltip; leaving the chart clears it.
    QQuickItem* tooltip = app_->item(QStringLiteral("trendTooltip"));
    ASSERT_NE(tooltip, nullptr);
    EXPECT_FALSE(tooltip->isVisible());
    const auto at = [&](double x, double y) { return chart->mapToScene(QPointF(x, y)).toPoint(); };
    QTest::mouseMove(app_->window(), at(chart->width() / 2, chart->height() / 2));
    ASSERT_TRUE(app_->waitUntil([&] { return chart->activeIndex() >= 0 && tooltip->isVisible(); }));
    EXPECT_FALSE(chart->tooltipTitle().isEmpty());
    EXPECT_EQ(app_->property(QStringLiteral("trendTooltipDate"), "text").toString(), chart->tooltipTitle());
    QTest::mouseMove(app_->window(), at(chart->width() / 2, chart->height() + 40));
    ASSERT_TRUE(app_->waitUntil([&] { return chart->activeIndex() == -1; }));
    EXPECT_FALSE(tooltip->isVisible());
}

TEST_F(FundDetailUiTest, ShowsTheRankingRowsFundUntilTheStateHasOne) {
    // A fund the account lacks, opened with the ranking row's summary as the route's extra.
    const FundSummary ranked = FundSummary::fromJson(Json{{"code", "000001"}, {"name", "排行榜里的基金"}});
    app_->scope().router()->push(AppRouter::fundLocation(QStringLiteral("000001")), std::any(ranked));
    ASSERT_TRUE(app_->waitUntil([&] { return detailPageSettled(); }));
    waitForStillColumn();
    EXPECT_EQ(app_->property(QStringLiteral("detailFundCode"), "text").toString(), QStringLiteral("000001"));
    EXPECT_EQ(app_->property(QStringLiteral("detailFundName"), "text").toString(),
              QStringLiteral("排行榜里的基金"));
    ASSERT_TRUE(app_->click(QStringLiteral("detailBackButton")));
    ASSERT_TRUE(app_->waitUntil([&] { return app_->scope().router()->depth() == 1; }));
}

TEST_F(FundDetailUiTest, FillsEveryModuleFromTheServiceAndASecondOpeningSendsNothing) {
    AppScope& scope = app_->scope();
    ASSERT_NE(stateFund("161725"), nullptr);
    ASSERT_FALSE(hasCachedDetailSnapshot(stateFund("161725")));
    scope.favoritesPage()->openDetail(QStringLiteral("161725"));
    ASSERT_TRUE(app_->waitUntil([&] { return detailPageSettled(); }));
    // The opening fetches the detail and the script; the tabs ask for the rest.
    scrollTo(QStringLiteral("detailInsightTabs"));
    ASSERT_TRUE(clickTab("detailInsight", 1));
    scrollTo(QStringLiteral("detailCompareTabs"));
    ASSERT_TRUE(clickTab("detailCompare", 1));
    ASSERT_TRUE(app_->waitUntil([&] { return everyModuleStored("161725"); }));
    EXPECT_FALSE(pingzhongdataOf(stateFund("161725")).empty());
    EXPECT_TRUE(app_->waitUntil([&] { return quiet(); }));
    ASSERT_TRUE(app_->click(QStringLiteral("detailBackButton")));
    ASSERT_TRUE(app_->waitUntil([&] { return scope.router()->depth() == 1; }));

    // The first opening did send them (so their absence below means something).
    EXPECT_FALSE(detailOnlyRequests().empty());
    world_.market().clearRequests();
    const Json records = detailRawField(stateFund("161725"), "moduleCacheMeta");
    scope.favoritesPage()->openDetail(QStringLiteral("161725"));
    ASSERT_TRUE(app_->waitUntil([&] { return detailPageSettled(); }));
    // The compare tabs too: the script's same-type list (no JSON, read as data) is stored usable.
    switchEveryTab();
    app_->waitUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_TRUE(app_->waitUntil([&] { return quiet(); }));
    // Nothing fetched, so nothing stored again, and none of the detail loads' requests went out.
    EXPECT_EQ(detailRawField(stateFund("161725"), "moduleCacheMeta"), records);
    const std::vector<std::string> detailRequests = detailOnlyRequests();
    EXPECT_TRUE(detailRequests.empty()) << detailRequests.front();
}

TEST_F(FundDetailUiTest, CompareTabsShowTheChartsTheirTooltipsTheRadarAndThePeers) {
    app_->scope().favoritesPage()->openDetail(QStringLiteral("161725"));
    ASSERT_TRUE(app_->waitUntil([&] { return detailPageSettled(); }));
    // The script arrives with the opening load; the charts read it from the shown fund.
    ASSERT_TRUE(app_->waitUntil([&] { return !pingzhongdataOf(stateFund("161725")).empty(); }));
    scrollTo(QStringLiteral("detailCompareTabs"));

    struct ChartTab {
        int tab;
        const char* card;
        const char* chart;
    };
    for (const ChartTab& tab : {ChartTab{0, "compareRankCard", "compareRankChart"},
                                ChartTab{1, "comparePercentCard", "comparePercentChart"}}) {
        SCOPED_TRACE(tab.chart);
        ASSERT_TRUE(clickTab("detailCompare", tab.tab));
        const QString chartName = QString::fromLatin1(tab.chart);
        ASSERT_TRUE(app_->waitUntil([&] {
            QQuickItem* chart = app_->item(chartName);
            return chart != nullptr && chart->isVisible() && chart->property("hasData").toBool();
        }));
        QQuickItem* chart = app_->item(chartName);
        const QString tooltip = QString::fromLatin1(tab.card) + QStringLiteral("Tooltip");
        // The tooltip's name follows its card's, which a slow run may not have given it yet.
        ASSERT_TRUE(app_->waitUntil([&] { return app_->item(tooltip) != nullptr; }));
        EXPECT_FALSE(app_->item(tooltip)->isVisible());
        chart->setProperty("activeIndex", 3);
        ASSERT_TRUE(app_->waitUntil([&] { return app_->item(tooltip)->isVisible(); }));
        EXPECT_FALSE(app_->property(tooltip + QStringLiteral("Value"), "text").toString().isEmpty());
        EXPECT_TRUE(app_->property(tooltip + QStringLiteral("Date"), "text").toString().startsWith("20"));
        chart->setProperty("activeIndex", -1);
        EXPECT_TRUE(app_->waitUntil([&] { return !app_->item(tooltip)->isVisible(); }));
    }

    ASSERT_TRUE(clickTab("detailCompare", 2));
    ASSERT_TRUE(app_->waitUntil([&] {
        QQuickItem* radar = app_->item(QStringLiteral("evaluationRadar"));
        return radar != nullptr && radar->isVisible() && radar->property("hasData").toBool();
    }));
    EXPECT_TRUE(app_->property(QStringLiteral("evaluationScore"), "text").toString().startsWith("综合评分 "));

    ASSERT_TRUE(clickTab("detailCompare", 3));
    ASSERT_TRUE(app_->waitUntil([&] {
        QQuickItem* row = app_->item(QStringLiteral("sameTypeRow0"));
        return row != nullptr && row->isVisible();
    }));
    const auto firstName = [&] {
        QQuickItem* name = app_->itemIn(QStringLiteral("sameTypeRow0"), QStringLiteral("sameTypeRowName"));
        return name ? name->property("text").toString() : QString();
    };
    EXPECT_EQ(app_->property(QStringLiteral("sameTypeRowName"), "textFormat").toInt(), Qt::PlainText);
    const QString firstOfPeriod0 = firstName();
    EXPECT_FALSE(firstOfPeriod0.isEmpty());
    waitForStillColumn();
    ASSERT_TRUE(app_->click(QStringLiteral("sameTypePeriod1")));
    ASSERT_TRUE(app_->waitUntil([&] {
        return app_->property(QStringLiteral("sameTypePeriod1"), "selected").toBool() &&
               firstName() != firstOfPeriod0;
    }));
    // Leaving the tab forgets the period.
    ASSERT_TRUE(clickTab("detailCompare", 0));
    ASSERT_TRUE(clickTab("detailCompare", 3));
    EXPECT_TRUE(app_->waitUntil(
        [&] { return app_->property(QStringLiteral("sameTypePeriod0"), "selected").toBool(); }));
}

TEST_F(FundDetailUiTest, ShowsTheTopHoldingsTilesAndEveryInsightChartWithItsTooltip) {
    app_->scope().favoritesPage()->openDetail(QStringLiteral("161725"));
    ASSERT_TRUE(app_->waitUntil([&] { return detailPageSettled(); }));
    scrollTo(QStringLiteral("detailPerformanceTabs"));
    ASSERT_TRUE(clickTab("detailPerformance", 1));
    ASSERT_TRUE(app_->waitUntil([&] {
        QQuickItem* total = app_->item(QStringLiteral("topHoldingsTotal"));
        return total != nullptr && total->isVisible();
    }));
    EXPECT_TRUE(app_->property(QStringLiteral("topHoldingsTotal"), "text")
                    .toString()
                    .startsWith(QStringLiteral("重仓股票：")));
    // The fake's archive of 161725: ten stocks, the largest first, names as plain text.
    ASSERT_TRUE(app_->waitUntil([&] {
        QQuickItem* tile = app_->item(QStringLiteral("topHoldingsTile9"));
        return tile != nullptr && tile->isVisible();
    }));
    EXPECT_FALSE(app_->item(QStringLiteral("topHoldingsEmpty"))->isVisible());
    EXPECT_EQ(app_->item(QStringLiteral("topHoldingsTile10")), nullptr);
    QQuickItem* firstName =
        app_->itemIn(QStringLiteral("topHoldingsTile0"), QStringLiteral("topHoldingsTileName"));
    ASSERT_NE(firstName, nullptr);
    EXPECT_EQ(firstName->property("text").toString(), QStringLiteral("贵州茅台"));
    EXPECT_EQ(firstName->property("textFormat").toInt(), Qt::PlainText);

    // The insight modules are fetched when a tab is picked; the first one shows from the start.
    for (const int index : {1, 2, 3, 0}) {
        SCOPED_TRACE(index);
        scrollTo(QStringLiteral("detailInsightTabs"));
        ASSERT_TRUE(clickTab("detailInsight", index));
        const QString suffix = QString::number(index);
        // A tab's content is built the first time it shows.
        InsightChartItem* chart = nullptr;
        ASSERT_TRUE(app_->waitUntil([&] {
            chart = qobject_cast<InsightChartItem*>(app_->item(QStringLiteral("insightChart") + suffix));
            return chart != nullptr && chart->isVisible() && chart->hasData() && chart->width() > 0;
        }));
        QQuickItem* tooltip = app_->item(QStringLiteral("insightTooltip") + suffix);
        ASSERT_NE(tooltip, nullptr);
        chart->setActiveIndex(0);
        ASSERT_TRUE(app_->waitUntil([&] { return tooltip->isVisible(); }));
        EXPECT_FALSE(chart->tooltipTitle().isEmpty());
        EXPECT_FALSE(chart->tooltipItems().isEmpty());
        chart->clearActiveIndex();
        ASSERT_TRUE(app_->waitUntil([&] { return !tooltip->isVisible(); }));
    }

    // A press on the scale chart selects the slot under it; the release clears it.
    scrollTo(QStringLiteral("detailInsightTabs"));
    ASSERT_TRUE(clickTab("detailInsight", 3));
    auto* scale = qobject_cast<InsightChartItem*>(app_->item(QStringLiteral("insightChart3")));
    ASSERT_NE(scale, nullptr);
    ASSERT_TRUE(app_->waitUntil([&] { return scale->isVisible(); }));
    waitForStillColumn();
    const QRectF plot = scale->chartLayout().plot;
    const QPoint press = scale->mapToScene(QPointF(plot.left() + 2, plot.center().y())).toPoint();
    QTest::mousePress(app_->window(), Qt::LeftButton, {}, press);
    ASSERT_TRUE(app_->waitUntil([&] { return scale->activeIndex() == 0; }));
    EXPECT_TRUE(app_->item(QStringLiteral("insightTooltip3"))->isVisible());
    QTest::mouseRelease(app_->window(), Qt::LeftButton, {}, press);
    ASSERT_TRUE(app_->waitUntil([&] { return scale->activeIndex() == -1; }));
    EXPECT_FALSE(app_->item(QStringLiteral("insightTooltip3"))->isVisible());
    // The frames after it (the window hovers again at the still pointer) leave it cleared.
    for (int frame = 0; frame < 3; ++frame) {
        app_->window()->grabWindow();
        app_->waitUntil([] { return false; }, std::chrono::milliseconds(30));
    }
    EXPECT_EQ(scale->activeIndex(), -1);
    EXPECT_FALSE(app_->item(QStringLiteral("insightTooltip3"))->isVisible());
}

} // namespace
} // namespace varnelo::testing
