// The root view's shared pieces in the real app window: the UI port's dialogs (Escape closes a
// normal one, not one the user must answer), the snack bar, and the palette following the theme.

#include "app/app/app_scope.h"
#include "app/theme/palette_colors.h"
#include "app/widgets/qml_ui_port.h"
#include "app/widgets/snack_bar_service.h"
#include "data/services/local/app_database.h"
#include "support/fake_clock.h"
#include "support/fake_key_value_store.h"
#include "support/pending_task.h"
#include "support/scoped_env.h"
#include "uikit/fake_services_world.h"
#include "uikit/ui_test_kit.h"

#include <QColor>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

namespace varnelo::testing {
namespace {

// Starts the fake services and a whole app for each test, with LOCALAPPDATA pointed at a temporary
// folder before the database paths are reset. A test body begins only once the scope's state has
// stopped loading, and TearDown closes the app before resetting the paths again.
class RootViewKitUiTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.isValid());
        dataFolder_.emplace("LOCALAPPDATA", folder_.path().toUtf8());
        resetAppDatabasePathsForTests();
        ASSERT_TRUE(world_.start());
        app_.emplace(UiApp::Environment{clock_, store_, world_.market().hosts(), &clock_});
        ASSERT_TRUE(app_->start());
        ASSERT_TRUE(app_->waitUntil([this] { return !app_->scope().state()->loading(); }));
    }
    void TearDown() override {
        // TearDown also runs when an assertion ends SetUp early; resetting an empty optional does
        // nothing, so no check is needed.
        app_.reset();
        resetAppDatabasePathsForTests();
    }

    // Dialogs are popups, not items of the window's tree.
    QObject* dialog(const char* objectName) const {
        return app_->window()->findChild<QObject*>(QString::fromLatin1(objectName));
    }
    // False both while the dialog does not exist and while it exists unopened, so a test can poll
    // this right after making its request.
    bool dialogOpen(const char* objectName) const {
        QObject* found = dialog(objectName);
        return found != nullptr && found->property("opened").toBool();
    }

    FakeClock clock_{utcInstant(2026, 2, 27, 6, 30)};
    QTemporaryDir folder_;
    std::optional<ScopedEnv> dataFolder_;
    FakeServicesWorld world_{clock_};
    FakeKeyValueStore store_;
    // Declared last because it is built from the clock, the store and the fake services: members
    // are destroyed in reverse order, so the app goes first.
    std::optional<UiApp> app_;
};

TEST_F(RootViewKitUiTest, EscapeClosesANormalDialogButNotOneThatForbidsIt) {
    QmlUiPort& port = *app_->scope().uiPort();

    // The request finishes only when the dialog is answered, so it is held as a pending task while
    // the test sends keys.
    PendingTask<UiResult> normal(port.request(UiRequest::confirm("删除分组", "确定删除吗？", "删除")));
    ASSERT_TRUE(app_->waitUntil([this] { return dialogOpen("confirmDialog"); }));
    QTest::keyClick(app_->window(), Qt::Key_Escape);
    ASSERT_TRUE(app_->waitUntil([&] { return normal.isDone(); }));
    EXPECT_FALSE(normal.get().accepted);
    // The next dialog has the same object name. Without this wait, the lookup could find the
    // closing one and the key would be sent too early.
    ASSERT_TRUE(app_->waitUntil([this] { return dialog("confirmDialog") == nullptr; }));

    PendingTask<UiResult> forced(
        port.request(UiRequest::confirm("需要更新", "更新后才能继续使用", "立即更新").withoutDismiss()));
    ASSERT_TRUE(app_->waitUntil([this] { return dialogOpen("confirmDialog"); }));
    QTest::keyClick(app_->window(), Qt::Key_Escape);
    // Nothing signals that a key was ignored, so the test gives Escape a fixed 50 ms to take
    // effect before checking that the dialog is still open.
    QTest::qWait(50);
    EXPECT_FALSE(forced.isDone());
    EXPECT_TRUE(dialogOpen("confirmDialog"));
    // Enter submits it.
    QTest::keyClick(app_->window(), Qt::Key_Return);
    ASSERT_TRUE(app_->waitUntil([&] { return forced.isDone(); }));
    EXPECT_TRUE(forced.get().accepted);
}

TEST_F(RootViewKitUiTest, SnackBarAndThemeReachTheWindow) {
    app_->scope().snackBars()->show(QStringLiteral("<b>已保存</b>"));
    ASSERT_TRUE(app_->waitUntil([this] { return app_->property("snackBar", "shown").toBool(); }));
    EXPECT_EQ(app_->property("snackBarText", "text").toString(), QStringLiteral("<b>已保存</b>"));

    // Two modes, so at least one pass is a real change whichever mode the window starts in.
    for (const char* mode : {"dark", "coral-ivory"}) {
        const QColor expected =
            QColor::fromRgba(paletteColorsForMode(QString::fromLatin1(mode)).pageBackground);
        EXPECT_EQ(app_->scope().theme()->setMode(QString::fromLatin1(mode)), QString());
        // The 200 ms transition runs on the clock.
        ASSERT_TRUE(app_->waitUntil([&] { return app_->window()->color() == expected; })) << mode;
    }
}

} // namespace
} // namespace varnelo::testing
