/*
 * Runs the screenshot import from the image picker to the final message, with a fake OCR server, a
 * scripted picker and a scripted UI in place of the real ones. The picked images go to the server
 * for recognition and analysis while a progress dialog stands; a sheet then offers destinations,
 * and the chosen one decides how the controller stores the funds. The tests follow that path
 * through the controller's state, the dialogs counted by the port and the queued snack bar
 * messages. Server replies and market data must be set before the flow reaches them, and the fake
 * clock decides when a delayed reply arrives. The flow belongs to a page object, so deleting the
 * page ends it.
 */
#include "app/services/ocr_scan_service.h"
#include "app/widgets/snack_bar_service.h"
#include "core/platform/image_picker.h"
#include "fakes/ocr_fake.h"
#include "features/watchlist/scan_import/scan_import_flow.h"
#include "support/controller_fixture.h"
#include "support/fixed_access_token_source.h"
#include "support/pending_task.h"
#include "support/scripted_ui_port.h"

#include <QPointer>

namespace varnelo::testing {
namespace {

// Holds one watched fund and one empty group. The screenshots contain 000003 and 000009 instead,
// so whatever a test finds under those codes came from the import.
constexpr const char* kScanPayload = R"({
  "funds": [{"code": "000001", "name": "甲", "dwjz": 1.5, "jzrq": "2026-02-27"}],
  "watchCodes": ["000001"],
  "groups": [{"id": "g1", "name": "白酒", "codes": [], "sort": 0}]
})";

// These need not be real images, just distinct bytes: a test registers replies for them with the
// fake server and then picks the same bytes.
const QByteArray kMixedShot("mixed alipay screenshot");
const QByteArray kUnreadableShot("nothing to match");
const QByteArray kBrokenShot("the server fails on this one");

// A picker that answers as the test set it, or fails.
class ScriptedImagePicker final : public ImagePicker {
public:
    std::vector<PickedImage> images;
    std::optional<std::string> failure;
    int picks = 0;

    // The throw happens inside the coroutine, so the failure surfaces when the flow awaits the
    // pick, not at the call. A set failure wins over the images. The list is copied out and stays
    // in the picker until a test clears it.
    QCoro::Task<std::vector<PickedImage>> pickImages() override {
        ++picks;
        if (failure) {
            throw AppException(*failure);
        }
        co_return images;
    }
};

// The platform named here steers the sheet: "alipay" makes the Alipay holdings the preselected
// destination.
Json analysisReply(const char* platform, Json data) {
    return Json{{"success", true}, {"platform", platform}, {"data", std::move(data)}};
}

Json recognitionReply(const char* text) {
    return Json{{"success", true}, {"text", text}, {"items", Json::array()}};
}

class ScanImportFlowTest : public ControllerTest {
protected:
    void SetUp() override {
        // The server must be listening before its base address is handed to the OCR service below.
        ASSERT_TRUE(ocrFake_.listen());
        ocrFake_.addScreenshot(kMixedShot, recognitionReply("易方达 000003 1,000"),
                               analysisReply("alipay", Json::array({
                                                           Json{{"fundCode", "000003"},
                                                                {"fundName", "丙"},
                                                                {"holdAmounts", "¥1,000.00"},
                                                                {"holdGains", "+100"},
                                                                {"amountStatus", "ok"},
                                                                {"gainStatus", "ok"}},
                                                           Json{{"fundCode", "000009"},
                                                                {"fundName", "识别基金"},
                                                                {"holdAmounts", "12.5%"},
                                                                {"amountStatus", "conflict"}},
                                                       })));
        ocrFake_.addScreenshot(kUnreadableShot, recognitionReply("看不清"),
                               analysisReply("tiantian", Json::array({Json{{"fundName", "白酒A"}}})));
        // Loads the signed-in user's data before the flow is built around the controller.
        loaded("u1", json(kScanPayload));
        market_.realtimeSummaries["000003"] =
            json(R"({"code": "000003", "name": "丙", "dwjz": 2.0, "jzrq": "2026-02-27"})");
        page_ = std::make_unique<QObject>();
        ocr_ = std::make_shared<OcrScanService>(clock_, ocrFake_.baseUrl(), tokens_);
        // The page is passed as the QObject parent and so owns the flow. The fixture keeps a
        // QPointer, which turns null when the page deletes it.
        flow_ = new ScanImportFlow(controller(), port_, snackBars_, picker_, ocr_, page_.get());
    }
    void TearDown() override {
        // The page goes first, taking the flow with it while the controller it refers to still
        // exists.
        page_.reset();
        ControllerTest::TearDown();
    }

    void pick(std::initializer_list<std::pair<const char*, QByteArray>> images) {
        for (const auto& [name, bytes] : images) {
            // No content type is given, which leaves the service to derive it from the file name.
            picker_->images.push_back({name, bytes, std::nullopt});
        }
    }
    // Runs the flow for `scope` until it ends; the sheet is answered by the script.
    void runFlow(const QString& scope = QStringLiteral("all")) {
        PendingTask<void> task(flow_->run(scope));
        ASSERT_TRUE(task.wait());
        // Failures are expected to end as a snack bar message, so an exception leaving the flow
        // fails the test.
        EXPECT_NO_THROW(task.get());
    }
    // Returns the whole option map as the sheet was given it, ready to be sent back as the user's
    // choice. It reads the first recorded request, so the sheet must already have been asked for.
    QVariantMap sheetOption(const QString& key) const {
        for (const QVariant& option :
             port_.requests().at(0).arguments.value(QStringLiteral("options")).toList()) {
            if (option.toMap().value(QStringLiteral("key")).toString() == key) {
                return option.toMap();
            }
        }
        ADD_FAILURE() << "no option " << key.toStdString();
        return {};
    }
    // The message on show comes first and the queued ones follow, which is the order a user would
    // see them in.
    QStringList messages() const {
        QStringList all;
        if (snackBars_.isShowing()) {
            all << snackBars_.text();
        }
        return all + snackBars_.queuedTexts();
    }

    OcrFake ocrFake_{clock_};
    FixedAccessTokenSource tokens_{OcrFake::kDefaultAccessToken};
    ScriptedUiPort port_;
    SnackBarService snackBars_{clock_};
    std::shared_ptr<ScriptedImagePicker> picker_ = std::make_shared<ScriptedImagePicker>();
    std::shared_ptr<OcrScanService> ocr_;
    std::unique_ptr<QObject> page_;
    QPointer<ScanImportFlow> flow_;
    // The progress dialogs shown so far, and how many of them stand.
    std::size_t progressShown() const { return port_.progressDialogs().size(); }
    std::size_t progressOpen() const { return port_.openProgressCount(); }
};

TEST_F(ScanImportFlowTest, AMixedImportLosesNoFundAndNamesEveryDestination) {
    pick({{"C:\\shots\\a.PNG", kMixedShot}});
    PendingTask<void> task(flow_->run(QStringLiteral("all")));
    // No answer was scripted, so the request stays open and its arguments can be checked before
    // the test replies.
    ASSERT_TRUE(processEventsUntil([&] { return port_.waitingCount() == 1; }));
    const QVariantMap arguments = port_.waitingRequest().arguments;
    EXPECT_EQ(arguments.value(QStringLiteral("selectedKey")).toString(), "holding:alipay");
    EXPECT_EQ(arguments.value(QStringLiteral("previews")).toList().size(), 2);
    ASSERT_EQ(progressShown(), 1u);
    EXPECT_EQ(port_.progressDialogs()[0]->texts, (std::vector<QString>{"正在识别 1 张截图..."}));
    EXPECT_EQ(progressOpen(), 0u); // closed before the sheet
    port_.answerNext(UiResult::accept(sheetOption(QStringLiteral("holding:alipay"))));
    ASSERT_TRUE(task.wait());

    EXPECT_NE(controller().state()->holdings->find("holding:alipay:000003"), nullptr);
    // 000009 has a conflicting amount, "12.5%", and becomes a watched fund instead of being
    // dropped. The message therefore counts two funds, one in each destination.
    EXPECT_TRUE(controller().state()->watchCodes->contains("000009"));
    EXPECT_EQ(messages(), (QStringList{"已将 2 只基金导入 支付宝持仓（1 只）和 全部（1 只）"}));
    EXPECT_EQ(progressShown(), 1u);
    // The picked name went out as its last segment, with the type guessed from it.
    EXPECT_EQ(ocrFake_.uploads(QString::fromLatin1(OcrFake::kRecognizePath)).at(0).at(0).contentType,
              QByteArray("image/png"));
}

TEST_F(ScanImportFlowTest, AGroupTargetGetsNoHoldingsAndSomeFailedImagesAreNamed) {
    pick({{"a.jpg", kMixedShot}, {"b.jpg", kBrokenShot}});
    // The first image goes through, the second fails at the server.
    ocrFake_.addScreenshot(kBrokenShot, Json{{"success", false}, {"error", "服务繁忙"}}, Json::object());
    PendingTask<void> task(flow_->run(QStringLiteral("group")));
    ASSERT_TRUE(processEventsUntil([&] { return port_.waitingCount() == 1; }));
    port_.answerNext(UiResult::accept(sheetOption(QStringLiteral("group:g1"))));
    ASSERT_TRUE(task.wait());
    // The same screenshot yields a holding in the test above. Choosing a group files both funds
    // there and ignores the amounts that were read.
    EXPECT_EQ(controller().state()->holdings->find("holding:alipay:000003"), nullptr);
    EXPECT_EQ(controller().relatedGroupNamesForFund(*controller().state(), "000003"),
              (std::vector<std::string>{"白酒"}));
    // The two funds come from the first image. The second is counted as the one failure, with the
    // server's own error text, and does not spoil the import.
    EXPECT_EQ(messages(), (QStringList{"已将 2 只基金导入 白酒，另有 1 张识别失败：服务繁忙"}));
}

TEST_F(ScanImportFlowTest, EndingsWithoutAnImport) {
    // `arrange` prepares one ending, and `progress` is the number of dialogs that case should add:
    // none when the flow stops at the picker, one once recognition starts.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        QStringList messages;
        int progress;
    };
    const Case cases[] = {
        {"no image picked", [] {}, {}, 0},
        {"the picker fails",
         [this] { picker_->failure = "无法打开选中的图片"; },
         {"图片选择器暂不可用：无法打开选中的图片"},
         0},
        {"nothing matched",
         [this] {
             pick({{"a.png", kUnreadableShot}});
         },
         {"未识别到有效基金，请换一张更清晰的截图"},
         1},
        {"every image failed",
         [this] {
             // Two images meet two scripted server errors, so nothing is left to import and a
             // single failure message replaces the partial-success wording.
             pick({{"a.png", kMixedShot}, {"b.png", kMixedShot}});
             ocrFake_.script(QString::fromLatin1(OcrFake::kRecognizePath),
                             FakeReply::json(Json::object(), 500), 2);
         },
         {"图片识别失败：OCR 服务图片识别异常，请稍后重试"},
         1},
        {"the sheet is closed",
         [this] {
             // Scripted in advance because `runFlow` returns only after the flow has ended,
             // leaving no moment to answer the sheet by hand.
             pick({{"a.png", kMixedShot}});
             port_.script(ScanImportFlow::kSheetKind, UiResult::dismissed());
         },
         {},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so the previous one's images, failure and messages are
        // cleared first. Shown dialogs cannot be reset here, hence the count taken before.
        picker_->images.clear();
        picker_->failure.reset();
        const std::size_t shownBefore = progressShown();
        snackBars_.clear();
        c.arrange();
        const auto watched = controller().state()->watchCodes->size();
        runFlow();
        EXPECT_EQ(messages(), c.messages);
        EXPECT_EQ(progressShown() - shownBefore, static_cast<std::size_t>(c.progress));
        EXPECT_EQ(progressOpen(), 0u);
        EXPECT_EQ(controller().state()->watchCodes->size(), watched);
        // Nothing left over means the scripted dismissal was really used, so that case did reach
        // the sheet.
        EXPECT_EQ(port_.unusedScriptCount(), 0u);
    }
}

TEST_F(ScanImportFlowTest, ThePageGoingAwayDuringRecognitionStopsTheFlowQuietly) {
    pick({{"a.png", kMixedShot}});
    // The delay runs on the fake clock, so the analysis stays unanswered until the test advances
    // time by five seconds.
    ocrFake_.script(QString::fromLatin1(OcrFake::kAnalyzePath),
                    FakeReply::json(analysisReply("alipay", Json::array({Json{{"fundCode", "000003"}}})))
                        .after(std::chrono::seconds(5)));
    PendingTask<void> task(flow_->run(QStringLiteral("all")));
    // Once the reply is in flight the flow is suspended in the middle of recognition, with its
    // progress dialog open.
    ASSERT_TRUE(processEventsUntil([&] { return ocrFake_.repliesInFlight() == 1; }));
    page_.reset();
    EXPECT_TRUE(flow_.isNull());
    // Releases the late reply after the flow object has gone, so whatever resumes must cope
    // without it.
    clock_.advance(std::chrono::seconds(5));
    ASSERT_TRUE(task.wait());
    EXPECT_NO_THROW(task.get());
    EXPECT_EQ(progressShown(), 1u);
    // The dialog opened before the page went away must still be closed, or it would be left
    // standing with no owner.
    EXPECT_EQ(progressOpen(), 0u);
    EXPECT_TRUE(messages().isEmpty());
    EXPECT_TRUE(port_.requests().empty());
    EXPECT_FALSE(controller().state()->watchCodes->contains("000003"));
}

TEST_F(ScanImportFlowTest, ARefusedImportIsReportedAsAFailure) {
    pick({{"a.png", kMixedShot}});
    PendingTask<void> task(flow_->run(QStringLiteral("all")));
    ASSERT_TRUE(processEventsUntil([&] { return port_.waitingCount() == 1; }));
    // Copied while the sheet still lists the group, so the answer can name a destination that has
    // since been deleted.
    QVariantMap group = sheetOption(QStringLiteral("group:g1"));
    runTask(controller().savePortfolioGroups({})); // the group is deleted while the sheet is open
    port_.answerNext(UiResult::accept(group));
    ASSERT_TRUE(task.wait());
    // The controller's refusal is shown with its own reason behind the general failure prefix, and
    // no success message is added.
    EXPECT_EQ(messages(), (QStringList{"图片识别失败：目标分组不存在"}));
    EXPECT_EQ(progressOpen(), 0u);
}

} // namespace
} // namespace varnelo::testing
