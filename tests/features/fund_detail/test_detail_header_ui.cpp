// The header, the holding card and the two history tabs of the detail screen in the real app over
// the fakes, signed in to the fixture account.

#include "app/app/app_scope.h"
#include "app/router/app_router.h"
#include "app/state/varnelo_controller.h"
#include "data/models/varnelo_data_state.h"
#include "data/services/local/app_database.h"
#include "support/fake_clock.h"
#include "support/fake_key_value_store.h"
#include "support/scoped_env.h"
#include "uikit/fake_services_world.h"
#include "uikit/ui_test_kit.h"

#include <QQuickItem>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace varnelo::testing {
namespace {

// Starts a signed-in app for each test over a temporary data folder and fake services. The app is
// declared last, so that it would be destroyed before the clock, store and services it was given,
// even without TearDown.
class DetailHeaderUiTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.isValid());
        // The variable has to point to the temporary folder before the database paths are reset
        // and the app starts; otherwise the app could work on the real data folder.
        dataFolder_.emplace("LOCALAPPDATA", folder_.path().toUtf8());
        resetAppDatabasePathsForTests();
        ASSERT_TRUE(world_.start());
        // Stored before the app starts, so that the app finds the session and comes up signed in.
        world_.storeSession(store_, world_.seedFixtureAccount());
        app_.emplace(UiApp::Environment{clock_, store_, world_.market().hosts(), &clock_});
        ASSERT_TRUE(app_->start());
        // The state may still be null at first, so it is checked before the fund is looked up.
        ASSERT_TRUE(app_->waitUntil([this] {
            const auto state = app_->scope().controller().state();
            return state && state->fundsByCode->find("110011") != nullptr;
        }));
    }
    void TearDown() override {
        // The app is absent when SetUp stopped early. Otherwise refreshes and other background
        // work must finish first, so that none is running when the app is destroyed.
        if (app_) {
            EXPECT_TRUE(app_->waitUntil([this] {
                const VarneloController& controller = app_->scope().controller();
                return !controller.isScheduledRefreshRunning() && !controller.isSourceSelectionRunning() &&
                       !controller.isTrendDrainRunning();
            }));
        }
        app_.reset();
        resetAppDatabasePathsForTests();
    }

    // Pushes `location` and waits until its page has slid in.
    void openDetail(const QString& location) {
        // The name can be visible while the page is still sliding in, so the wait also asks for
        // the stack to be idle.
        app_->scope().router()->push(location);
        ASSERT_TRUE(app_->waitUntil([this] {
            QQuickItem* stack = app_->item(QStringLiteral("pageStack"));
            QQuickItem* name = app_->item(QStringLiteral("detailFundName"));
            return name != nullptr && name->isVisible() && stack != nullptr &&
                   !stack->property("busy").toBool();
        }));
    }
    QString text(const char* name) const {
        return app_->property(QString::fromLatin1(name), "text").toString();
    }
    // A missing item counts as not shown. A test that needs to know whether the item exists at all
    // has to compare it with nullptr.
    bool shows(const char* name) const {
        QQuickItem* found = app_->item(QString::fromLatin1(name));
        return found != nullptr && found->isVisible();
    }

    // Declared before the services, whose initializer takes this clock.
    FakeClock clock_{utcInstant(2026, 2, 27, 6, 30)};
    QTemporaryDir folder_;
    std::optional<ScopedEnv> dataFolder_;
    FakeServicesWorld world_{clock_};
    FakeKeyValueStore store_;
    std::optional<UiApp> app_;
};

TEST_F(DetailHeaderUiTest, TheHeaderNamesTheFundWithItsTagsStarsAndReturns) {
    openDetail(QStringLiteral("/fund/161725"));
    // "招商中证白酒指数(LOF)A" is cut to its first 11 characters; the code follows.
    EXPECT_EQ(text("detailFundName"), QStringLiteral("招商中证白酒指数(LO"));
    // Plain text keeps characters such as "<" in a fund name from being read as markup.
    EXPECT_EQ(app_->property(QStringLiteral("detailFundName"), "textFormat").toInt(), Qt::PlainText);
    EXPECT_EQ(text("detailFundCode"), QStringLiteral("161725"));
    // The loaded detail gives the type tag; the wide window shows both chips.
    ASSERT_TRUE(app_->waitUntil([this] { return shows("detailOverviewTag0"); }));
    EXPECT_FALSE(app_->property(QStringLiteral("detailOverviewTag0"), "label").toString().isEmpty());
    // Only the fixed beginning is compared; the figure after it depends on the served data.
    EXPECT_TRUE(text("detailYearChip").startsWith(QStringLiteral("近一年")));
    EXPECT_TRUE(text("detailTodayChip").startsWith(QStringLiteral("今日")));
    // All five star items must exist, whatever the rating is.
    for (int i = 0; i < 5; ++i) {
        EXPECT_NE(app_->item(QStringLiteral("detailRatingStar") + QString::number(i)), nullptr);
    }
    EXPECT_TRUE(shows("detailEditHoldingButton"));
}

TEST_F(DetailHeaderUiTest, TheHoldingCardOfAPlatformAndTheEmptyTextOfAGroup) {
    // The platform in the address limits the card to that platform's holding. The days held come
    // to 365 up to 2026-01-08 and 50 more up to 2026-02-27, 415 in total.
    openDetail(QStringLiteral("/fund/110011?platform=alipay"));
    ASSERT_TRUE(app_->waitUntil([this] { return shows("detailHoldingValue01"); }));
    EXPECT_FALSE(shows("detailHoldingEmpty"));
    EXPECT_EQ(text("detailHoldingValue01"), QStringLiteral("1800.00")); // Alipay's shares
    EXPECT_EQ(text("detailHoldingValue12"), QStringLiteral("5580.00")); // Alipay's cost
    // Bought on 2025-01-08; the clock stands at 2026-02-27 14:30 in China.
    EXPECT_EQ(text("detailHoldingValue22"), QStringLiteral("415天"));
    // The share of the portfolio once the rows of every platform are built.
    EXPECT_TRUE(app_->waitUntil([this] { return text("detailHoldingValue02").endsWith(QLatin1Char('%')); }));

    // The old page must be gone before the next one opens. Both use the same item names, so
    // openDetail could otherwise take the old name for the new page's.
    app_->scope().router()->pop();
    ASSERT_TRUE(app_->waitUntil([this] { return app_->item(QStringLiteral("fundDetailPage")) == nullptr; }));
    openDetail(QStringLiteral("/fund/110011?groupId=g-core"));
    ASSERT_TRUE(app_->waitUntil([this] { return shows("detailHoldingEmpty"); }));
    EXPECT_EQ(text("detailHoldingEmpty"), QStringLiteral("还没有持仓记录，点击右上角开始录入。"));
    // For an empty holding the value cells are not created at all, rather than hidden.
    EXPECT_EQ(app_->item(QStringLiteral("detailHoldingValue01")), nullptr);
}

TEST_F(DetailHeaderUiTest, BothHistoryTabsShowTheirTables) {
    openDetail(QStringLiteral("/fund/161725"));
    // The performance table belongs to the first tab, so it shows without a click.
    ASSERT_TRUE(shows("detailHistoryTable"));
    EXPECT_EQ(text("historyPerformanceLabel0"), QStringLiteral("近一月"));
    EXPECT_EQ(text("historyPerformanceLabel3"), QStringLiteral("近一年"));
    EXPECT_FALSE(text("historyPerformanceValue3").isEmpty());

    ASSERT_TRUE(app_->click(QStringLiteral("detailPrimaryTab1")));
    // The table appears before its rows have arrived, hence a second wait for the first date
    // below.
    ASSERT_TRUE(app_->waitUntil([this] { return shows("detailHistoryValueTable"); }));
    // The preview's page 1 comes from the fakes and is shown with its weekdays.
    ASSERT_TRUE(app_->waitUntil([this] { return shows("historyValueDate0"); }));
    EXPECT_TRUE(text("historyValueDate0").contains(QStringLiteral(" 星期")));
    // The part after the point must have four digits. If there is no point, value(1) gives an
    // empty string and the check fails without reading out of range.
    EXPECT_EQ(text("historyValueNav0").split(QLatin1Char('.')).value(1).size(), 4);
    // Checked after the first row has arrived; before that the table might rightly be empty.
    EXPECT_FALSE(shows("historyValueEmpty"));
}

} // namespace
} // namespace varnelo::testing
