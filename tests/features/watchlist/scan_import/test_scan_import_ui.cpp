// The screenshot import in the real root view, signed in to the fixture account over the fakes: the
// camera button of the search, a picker that hands back the fixture screenshot, the web API's
// recognition (played on the fund-data fake), the import sheet and the import into the controller.

#include "app/app/app_scope.h"
#include "app/state/varnelo_controller.h"
#include "app/widgets/qml_ui_port.h"
#include "app/widgets/snack_bar_service.h"
#include "data/models/varnelo_data_state.h"
#include "data/services/local/app_database.h"
#include "support/fake_clock.h"
#include "support/fake_key_value_store.h"
#include "support/scoped_env.h"
#include "uikit/fake_services_world.h"
#include "uikit/fixture_image_picker.h"
#include "uikit/ui_test_kit.h"

#include <QDir>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

namespace varnelo::testing {
namespace {

class ScanImportUiTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.isValid());
        dataFolder_.emplace("LOCALAPPDATA", folder_.path().toUtf8());
        resetAppDatabasePathsForTests();
        ASSERT_TRUE(world_.start());
        world_.storeSession(store_, world_.seedFixtureAccount());
        // As the desktop picker hands over a file the user chose (a Windows path).
        picker_->setImages({{"IMG_0412.PNG", FakeServicesWorld::fixtureScreenshot(), "image/png"}});
        app_.emplace(UiApp::Environment{
            .clock = clock_,
            .store = store_,
            .hosts = world_.market().hosts(),
            .fakeClock = &clock_,
            .imagePicker = picker_,
        });
        ASSERT_TRUE(app_->start());
        ASSERT_TRUE(app_->waitUntil([this] {
            const auto state = controller().state();
            return controller().isSignedIn() && state && state->holdings->size() > 0 && quiet();
        }));
    }
    void TearDown() override {
        if (app_) {
            app_->scope().uiPort()->dismissAll();
            EXPECT_TRUE(app_->waitUntil([this] { return quiet(); }));
        }
        app_.reset();
        resetAppDatabasePathsForTests();
    }

    VarneloController& controller() const { return app_->scope().controller(); }
    bool quiet() const {
        return !controller().isScheduledRefreshRunning() && !controller().isSourceSelectionRunning() &&
               !controller().isTrendDrainRunning();
    }
    // A visible item of that name in the window or in an open popup (popups live in the overlay,
    // beside the content item).
    QQuickItem* shown(const QString& objectName) const {
        QQuickItem* top = app_->window()->contentItem();
        while (top->parentItem() != nullptr) {
            top = top->parentItem();
        }
        return _visible(top, objectName);
    }
    static QQuickItem* _visible(QQuickItem* at, const QString& objectName) {
        if (!at->isVisible()) {
            return nullptr;
        }
        if (at->objectName() == objectName) {
            return at;
        }
        for (QQuickItem* child : at->childItems()) {
            if (QQuickItem* found = _visible(child, objectName)) {
                return found;
            }
        }
        return nullptr;
    }
    bool clickWhenShown(const QString& objectName) {
        return app_->waitUntil([&] { return shown(objectName) != nullptr; }) &&
               app_->click(shown(objectName));
    }
    bool sheetOpen() const {
        QObject* sheet = app_->window()->findChild<QObject*>(QStringLiteral("scanImportSheet"));
        return sheet != nullptr && sheet->property("opened").toBool();
    }
    const HoldingEntry* holding(const char* key) const { return controller().state()->holdings->find(key); }
    // Saves the window when VARNELO_SCREENSHOT_DIR names a folder.
    void shoot(const char* name) const {
        const QString dir = qEnvironmentVariable("VARNELO_SCREENSHOT_DIR");
        if (!dir.isEmpty()) {
            app_->window()->grabWindow().save(QDir(dir).filePath(QString::fromLatin1(name) + ".png"));
        }
    }

    // Friday 2026-02-27 14:30 in China, the fixtures' trading day.
    FakeClock clock_{utcInstant(2026, 2, 27, 6, 30)};
    QTemporaryDir folder_;
    std::optional<ScopedEnv> dataFolder_;
    FakeServicesWorld world_{clock_};
    FakeKeyValueStore store_;
    std::shared_ptr<FixtureImagePicker> picker_ = std::make_shared<FixtureImagePicker>();
    std::optional<UiApp> app_;
};

TEST_F(ScanImportUiTest, CameraPickSheetAndImportPutEachFundWhereTheTextSays) {
    ASSERT_EQ(holding("holding:alipay:161725"), nullptr);
    ASSERT_FALSE(controller().state()->watchCodes->contains("000001"));
    const double heldBefore = holding("holding:alipay:005827")->share();

    ASSERT_TRUE(app_->click("headerSearchButton"));
    ASSERT_TRUE(clickWhenShown(QStringLiteral("fundSearchCameraButton")));

    // The recognition (which answers only the session's token) got the picked image and its name.
    ASSERT_TRUE(app_->waitUntil([this] { return sheetOpen(); }));
    EXPECT_EQ(picker_->picks(), 1);
    const auto uploads = world_.market().requestsTo(QString::fromLatin1(OcrFake::kAnalyzePath));
    ASSERT_EQ(uploads.size(), 1u);
    const auto parts = parseMultipartForm(uploads.front());
    ASSERT_TRUE(parts && parts->size() == 2);
    EXPECT_EQ((*parts)[1].fileName, QByteArray("IMG_0412.PNG"));
    EXPECT_EQ((*parts)[1].data, FakeServicesWorld::fixtureScreenshot());
    EXPECT_EQ(app_->scope().uiPort()->progressCount(), 0);

    // The sheet shows the three funds the recognition read, the Alipay holding chosen first.
    ASSERT_TRUE(app_->waitUntil([this] { return shown(QStringLiteral("scanImportDoneButton")) != nullptr; }));
    EXPECT_EQ(shown(QStringLiteral("scanImportSubtitle"))->property("text").toString(),
              QStringLiteral("已识别 3 只基金，包含持仓金额/收益"));
    EXPECT_NE(shown(QStringLiteral("scanImportWarning")), nullptr);
    for (const char* line : {"scanImportPreviewLine0", "scanImportPreviewLine1", "scanImportPreviewLine2"}) {
        EXPECT_NE(shown(QString::fromLatin1(line)), nullptr) << line;
    }
    EXPECT_NE(shown(QStringLiteral("scanImportOption_group:g-watch")), nullptr);
    QTest::qWait(300); // the sheet's opening transition, for the picture
    shoot("scan-import-sheet");

    // The choice leaves the sheet as a JavaScript object and must reach the flow as the option.
    QStringList messages;
    QObject::connect(app_->scope().snackBars(), &SnackBarService::shown,
                     [&messages](const QString& text) { messages.push_back(text); });
    ASSERT_TRUE(app_->click(shown(QStringLiteral("scanImportDoneButton"))));
    ASSERT_TRUE(app_->waitUntil([&] { return !messages.isEmpty(); }));
    EXPECT_EQ(messages, QStringList{QStringLiteral("已将 3 只基金导入 支付宝持仓（2 只）和 全部（1 只）")});

    // The two funds with amounts are Alipay holdings (one new, one replaced by the screenshot's
    // amount); the one without an amount is watched in 全部.
    const HoldingEntry* added = holding("holding:alipay:161725");
    ASSERT_NE(added, nullptr);
    EXPECT_GT(added->share(), 0);
    ASSERT_NE(holding("holding:alipay:005827"), nullptr);
    EXPECT_NE(holding("holding:alipay:005827")->share(), heldBefore);
    EXPECT_TRUE(controller().state()->watchCodes->contains("000001"));
    EXPECT_EQ(holding("holding:alipay:000001"), nullptr);
    EXPECT_EQ(holding("holding:tiantian:000001"), nullptr);
    ASSERT_TRUE(app_->waitUntil([this] { return !sheetOpen(); }));
}

TEST_F(ScanImportUiTest, AClosedSheetImportsNothingAndTheCameraWorksAgain) {
    const std::size_t heldBefore = controller().state()->holdings->size();
    ASSERT_TRUE(app_->click("headerSearchButton"));
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(clickWhenShown(QStringLiteral("fundSearchCameraButton"))) << round;
        ASSERT_TRUE(app_->waitUntil([this] {
            return shown(QStringLiteral("scanImportCloseButton")) != nullptr;
        })) << round;
        ASSERT_TRUE(app_->waitUntil([this] { return sheetOpen(); })) << round;
        ASSERT_TRUE(app_->click(shown(QStringLiteral("scanImportCloseButton"))));
        ASSERT_TRUE(app_->waitUntil([this] { return !sheetOpen(); })) << round;
        // Its closing transition ends, and with it the modal scrim over the page.
        ASSERT_TRUE(app_->waitUntil([this] {
            QObject* sheet = app_->window()->findChild<QObject*>(QStringLiteral("scanImportSheet"));
            return sheet == nullptr || !sheet->property("visible").toBool();
        })) << round;
    }
    EXPECT_EQ(picker_->picks(), 2);
    EXPECT_EQ(controller().state()->holdings->size(), heldBefore);
    EXPECT_FALSE(controller().state()->watchCodes->contains("000001"));
}

} // namespace
} // namespace varnelo::testing
