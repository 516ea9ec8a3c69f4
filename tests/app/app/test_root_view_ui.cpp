// The real root view over the real engine, offscreen, against the backend and fund-data fakes with
// the fixture account: a user starts signed out, signs in with an e-mail code, and the account's
// data reach the window; a fund opens its route.

#include "app/app/app_scope.h"
#include "app/models/varnelo_state_model.h"
#include "app/router/app_router.h"
#include "app/state/varnelo_controller.h"
#include "core/json/json.h"
#include "core/json/json_text.h"
#include "data/services/local/app_database.h"
#include "features/home/shell/home_shell_model.h"
#include "features/watchlist/watchlist_page_model.h"
#include "support/fake_clock.h"
#include "support/fake_key_value_store.h"
#include "support/scoped_env.h"
#include "uikit/fake_services_world.h"
#include "uikit/ui_test_kit.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>

namespace varnelo::testing {
namespace {

class RootViewUiTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.isValid());
        dataFolder_.emplace("LOCALAPPDATA", folder_.path().toUtf8());
        resetAppDatabasePathsForTests();
        ASSERT_TRUE(world_.start());
        userId_ = world_.seedFixtureAccount();
        email_ = QString::fromStdString(
            jsonField(FakeServicesWorld::fixtureAccount(), "email").get<std::string>());
        app_.emplace(UiApp::Environment{clock_, store_, world_.market().hosts(), &clock_});
        ASSERT_TRUE(app_->start());
    }
    void TearDown() override {
        if (app_) {
            // What the sign-in set off ends before the app closes.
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
    QString text(const char* objectName) const { return app_->property(objectName, "text").toString(); }
    bool visible(const char* objectName) const { return app_->property(objectName, "visible").toBool(); }
    // An item of the 分组 tab's page.
    QQuickItem* groupPageItem(const QString& objectName) const {
        return app_->itemIn(QStringLiteral("favorites-scope-page"), objectName);
    }
    bool groupPageListShown() const {
        QQuickItem* list = groupPageItem(QStringLiteral("watchlistFundList"));
        return list != nullptr && list->isVisible();
    }
    int fundRows() const { return app_->scope().state()->funds()->property("count").toInt(); }
    int portfolioRows() const { return app_->scope().state()->portfolioRows()->property("count").toInt(); }

    // Friday 2026-02-27 14:30 in China, the fixtures' trading day.
    FakeClock clock_{utcInstant(2026, 2, 27, 6, 30)};
    QTemporaryDir folder_;
    std::optional<ScopedEnv> dataFolder_;
    FakeServicesWorld world_{clock_};
    FakeKeyValueStore store_;
    std::optional<UiApp> app_;
    std::string userId_;
    QString email_;
};

TEST_F(RootViewUiTest, SignedOutShellThenSignInBringsTheAccountIntoTheWindow) {
    ASSERT_TRUE(app_->waitUntil([this] { return !app_->scope().state()->loading(); }));
    EXPECT_EQ(app_->scope().state()->statusText(), QStringLiteral("未登录状态下不保留本地数据"));
    ASSERT_TRUE(app_->waitUntil([this] {
        QQuickItem* signedOut = groupPageItem(QStringLiteral("watchlistSignedOutView"));
        return signedOut != nullptr && signedOut->isVisible();
    }));
    EXPECT_FALSE(groupPageListShown());

    // Sign-in sits on the 我的 tab.
    ASSERT_TRUE(app_->click("navTab3"));
    ASSERT_TRUE(app_->waitUntil([this] { return app_->scope().shell()->currentIndex() == 3; }));
    EXPECT_TRUE(visible("signInForm"));
    EXPECT_EQ(text("homeUserText"), QStringLiteral("未登录"));
    // Pages off screen draw nothing: the 分组 page is hidden while the 我的 tab shows.
    EXPECT_FALSE(groupPageItem(QStringLiteral("watchlistSignedOutView"))->isVisible());
    ASSERT_TRUE(app_->click("loginModeTab_email"));
    ASSERT_TRUE(app_->type("signInEmailField", email_));
    ASSERT_TRUE(app_->click("sendCodeButton"));
    ASSERT_TRUE(
        app_->waitUntil([this] { return world_.backend().lastCode(email_.toStdString()).has_value(); }));

    // A wrong code: the failure reaches the window as its Chinese text.
    ASSERT_TRUE(app_->type("signInCodeField", QStringLiteral("000000")));
    // The button takes clicks only once the typed code reached the form (slow on a loaded machine).
    ASSERT_TRUE(app_->waitUntil([this] { return app_->property("verifyCodeButton", "enabled").toBool(); }));
    ASSERT_TRUE(app_->click("verifyCodeButton"));
    ASSERT_TRUE(app_->waitUntil([this] { return visible("signInFailureText"); }));
    EXPECT_FALSE(app_->scope().state()->signedIn());
    EXPECT_FALSE(text("signInFailureText").contains(QStringLiteral("Exception")));

    app_->item(QStringLiteral("signInCodeField"))->setProperty("text", QString());
    ASSERT_TRUE(app_->type("signInCodeField",
                           QString::fromStdString(*world_.backend().lastCode(email_.toStdString()))));
    ASSERT_TRUE(app_->click("verifyCodeButton"));
    ASSERT_TRUE(app_->waitUntil([this] { return app_->scope().state()->signedIn() && fundRows() == 42; }));
    EXPECT_EQ(text("homeUserText"), email_);
    EXPECT_FALSE(visible("signInForm"));
    EXPECT_FALSE(visible("signInFailureText"));
    EXPECT_EQ(app_->scope().state()->groups()->property("count").toInt(), 3);
    // Holdings get their rows once the refresh the sign-in started has brought the funds' NAVs.
    ASSERT_TRUE(app_->waitUntil([this] { return quiet() && portfolioRows() == 9; }))
        << "holding rows on both platforms: " << portfolioRows();

    // The first fund row of the 分组 tab opens its panel, whose link opens the fund's detail page; back
    // returns to the shell.
    ASSERT_TRUE(app_->click("navTab0"));
    ASSERT_TRUE(app_->waitUntil([this] { return app_->scope().shell()->currentIndex() == 0; }));
    ASSERT_TRUE(app_->waitUntil([this] { return groupPageListShown(); }));
    WatchlistFundListModel* funds = app_->scope().favoritesPage()->fundList();
    ASSERT_TRUE(app_->waitUntil([&] { return funds->count() == 42; }));
    const QString first = funds->data(funds->index(0), WatchlistFundListModel::CodeRole).toString();
    const QString row = QStringLiteral("watchlistFundRow_") + first;
    ASSERT_TRUE(app_->waitUntil([&] { return groupPageItem(row) != nullptr; })) << first.toStdString();
    ASSERT_TRUE(app_->click(groupPageItem(row)));
    const QString link = QStringLiteral("watchlistOpenDetail_") + first;
    const QString nextRow = QStringLiteral("watchlistFundRow_") +
                            funds->data(funds->index(1), WatchlistFundListModel::CodeRole).toString();
    // The panel exists at once but the row grows over it in 200 ms; until then the link's spot
    // belongs to the next row, which the list moves down only when it lays out its rows again.
    ASSERT_TRUE(app_->waitUntil([&] {
        QQuickItem* shown = groupPageItem(row);
        QQuickItem* target = groupPageItem(link);
        QQuickItem* next = groupPageItem(nextRow);
        if (shown == nullptr || target == nullptr) {
            return false;
        }
        const QPointF linkBottom = target->mapToScene(target->boundingRect().bottomRight());
        return shown->contains(shown->mapFromScene(linkBottom)) &&
               (next == nullptr || next->mapToScene(QPointF(0, 0)).y() >= linkBottom.y());
    })) << first.toStdString();
    ASSERT_TRUE(app_->click(groupPageItem(link)));
    ASSERT_TRUE(app_->waitUntil([this] { return app_->item(QStringLiteral("detailFundCode")) != nullptr; }));
    EXPECT_EQ(text("detailFundCode"), first);
    EXPECT_EQ(app_->scope().router()->location(), QStringLiteral("/fund/") + first);
    EXPECT_EQ(app_->scope().router()->depth(), 2);
    // Clicks land once the page has finished sliding in.
    ASSERT_TRUE(app_->waitUntil([this] { return !app_->property("pageStack", "busy").toBool(); }));
    ASSERT_TRUE(app_->click("detailBackButton"));
    EXPECT_EQ(app_->scope().router()->depth(), 1);
}

TEST_F(RootViewUiTest, PagesTheStartDoesNotShowCompileAfterTheFirstFrame) {
    // The start compiles only what it shows. The router's pages and the pager's pages not shown yet
    // compile on the loader thread after the first frame, so their first showing finds them ready;
    // the pager's are built only when they first show.
    QQmlEngine* engine = qmlEngine(app_->window());
    ASSERT_NE(engine, nullptr);
    const auto compiled = [engine](const QString& file) {
        for (const QQmlComponent* each : engine->findChildren<QQmlComponent*>()) {
            if (each->url().fileName() == file && each->isReady()) {
                return true;
            }
        }
        return false;
    };
    const QStringList files{QStringLiteral("FundDetailPage.qml"), QStringLiteral("HoldingEditPage.qml"),
                            QStringLiteral("MarketPage.qml"), QStringLiteral("ProfilePage.qml")};
    app_->waitUntil([&] { return std::all_of(files.begin(), files.end(), compiled); });
    for (const QString& file : files) {
        EXPECT_TRUE(compiled(file)) << file.toStdString();
    }
    EXPECT_EQ(app_->item(QStringLiteral("marketPage")), nullptr);
    EXPECT_EQ(app_->item(QStringLiteral("profile-page")), nullptr);

    // Shown, each builds from its file.
    ASSERT_TRUE(app_->click("navTab2"));
    EXPECT_TRUE(app_->waitUntil([this] { return app_->item(QStringLiteral("marketPage")) != nullptr; }));
    ASSERT_TRUE(app_->click("navTab3"));
    EXPECT_TRUE(app_->waitUntil([this] { return app_->item(QStringLiteral("profile-page")) != nullptr; }));
}

} // namespace
} // namespace varnelo::testing
