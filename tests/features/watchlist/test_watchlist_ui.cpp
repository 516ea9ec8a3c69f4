// The watch-list pages in the real app over the fakes, signed in to the fixture account: the group
// page lists the account's funds, a group shows its own, and the holding page shows one row per
// held fund (a fund held on both platforms once).

#include "app/app/app_scope.h"
#include "app/state/varnelo_controller.h"
#include "data/services/local/app_database.h"
#include "features/home/shell/home_shell_model.h"
#include "features/watchlist/watchlist_page_model.h"
#include "support/fake_clock.h"
#include "support/fake_key_value_store.h"
#include "support/scoped_env.h"
#include "uikit/fake_services_world.h"
#include "uikit/ui_test_kit.h"

#include <QQuickItem>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>

namespace varnelo::testing {
namespace {

class WatchlistUiTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.isValid());
        dataFolder_.emplace("LOCALAPPDATA", folder_.path().toUtf8());
        resetAppDatabasePathsForTests();
        ASSERT_TRUE(world_.start());
        world_.storeSession(store_, world_.seedFixtureAccount());
        app_.emplace(UiApp::Environment{clock_, store_, world_.market().hosts(), &clock_});
        ASSERT_TRUE(app_->start());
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
    // The rows a page's list has made, by code.
    std::vector<QString> shownCodes(const char* pageKey) const {
        QQuickItem* list = app_->itemIn(QString::fromLatin1(pageKey), QStringLiteral("watchlistFundList"));
        std::vector<QString> codes;
        if (list == nullptr || !list->isVisible()) {
            return codes;
        }
        auto* content = list->property("contentItem").value<QQuickItem*>();
        for (QQuickItem* row : content->childItems()) {
            if (row->objectName().startsWith(QStringLiteral("watchlistFundRow_")) && row->isVisible()) {
                codes.push_back(row->objectName().mid(17));
            }
        }
        std::sort(codes.begin(), codes.end());
        return codes;
    }
    QQuickItem* rowItem(const char* pageKey, const QString& code, const char* part) const {
        QQuickItem* row =
            app_->itemIn(QString::fromLatin1(pageKey), QStringLiteral("watchlistFundRow_") + code);
        return UiApp::itemIn(row, QString::fromLatin1(part));
    }

    FakeClock clock_{utcInstant(2026, 2, 27, 6, 30)};
    QTemporaryDir folder_;
    std::optional<ScopedEnv> dataFolder_;
    FakeServicesWorld world_{clock_};
    FakeKeyValueStore store_;
    std::optional<UiApp> app_;
};

TEST_F(WatchlistUiTest, TheWatchlistTabsShowTheAccountsRows) {
    // 分组 (all funds): rows with the funds' names, drawn as plain text.
    ASSERT_TRUE(app_->waitUntil([this] { return shownCodes("favorites-scope-page").size() >= 8; }));
    WatchlistFundListModel* funds = app_->scope().favoritesPage()->fundList();
    EXPECT_EQ(funds->count(), 42);
    const QString first = funds->data(funds->index(0), WatchlistFundListModel::CodeRole).toString();
    QQuickItem* name = rowItem("favorites-scope-page", first, "watchlistFundName");
    ASSERT_NE(name, nullptr) << first.toStdString();
    EXPECT_EQ(name->property("text"), funds->data(funds->index(0), WatchlistFundListModel::NameRole));
    EXPECT_FALSE(name->property("text").toString().isEmpty());
    EXPECT_EQ(name->property("textFormat").toInt(), Qt::PlainText);

    // A group of the account: its five funds.
    app_->scope().shell()->handlePageScopeChanged("group", "g-dividend");
    ASSERT_TRUE(app_->waitUntil([this] {
        return shownCodes("favorites-scope-page") ==
               std::vector<QString>{"000216", "110011", "161725", "512880", "519736"};
    }));

    // 持有: each held fund once; 110011 is held on both platforms.
    ASSERT_TRUE(app_->click("navTab1"));
    WatchlistPageModel* holding = app_->scope().holdingPage();
    ASSERT_TRUE(app_->waitUntil([&] { return holding->isActive() && holding->hasFunds(); }));
    const std::vector<QString> held = {"000051", "000083", "003096", "005827",
                                       "110011", "161005", "161725", "519674"};
    ASSERT_TRUE(app_->waitUntil([&] { return shownCodes("holding-scope-page") == held; }))
        << shownCodes("holding-scope-page").size();
    // Holding rows come once the refresh the start set off has brought the funds' NAVs.
    const auto platformsOf = [&] {
        std::vector<std::string> platforms = holding->holdingPlatforms("110011");
        std::sort(platforms.begin(), platforms.end());
        return platforms;
    };
    ASSERT_TRUE(app_->waitUntil([&] { return quiet() && !platformsOf().empty(); }));
    EXPECT_EQ(platformsOf(), (std::vector<std::string>{"alipay", "tiantian"}));
    EXPECT_EQ(holding->rowsByCode().size(), held.size());
}

} // namespace
} // namespace varnelo::testing
