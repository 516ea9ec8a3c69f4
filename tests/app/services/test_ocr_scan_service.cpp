/*
 * Drives OcrScanService against a local HTTP fake and checks both what it sends and what it gives
 * back. One image takes two requests in turn: recognition yields text and items, then analysis
 * receives those together with the picture and returns the fund entries. The fixture's services
 * share one fake clock, one fake server and one token source, so a time-out is reached by moving
 * the clock instead of waiting. A failed parse ends in an exception, and failureOf turns its text
 * into a string to compare. The amount parser at the end is called directly, with no server.
 */
#include "app/services/ocr_scan_service.h"

#include "core/log/log.h"
#include "fakes/ocr_fake.h"
#include "support/china_instant.h"
#include "support/fake_clock.h"
#include "support/fixed_access_token_source.h"
#include "support/log_capture.h"
#include "support/pending_task.h"

#include <gtest/gtest.h>

using namespace varnelo;
using namespace varnelo::testing;
using namespace std::chrono_literals;

namespace {

// The length is given by hand and must follow the text when it is edited: 8 signature bytes plus
// 27 bytes of text make 35. The fake finds its canned reply through these exact bytes.
const QByteArray kAlipayShot = QByteArray("\x89PNG\r\n\x1a\n alipay holdings screenshot", 35);
const QByteArray kTiantianShot = QByteArray("\xff\xd8\xff\xe0 tiantian holdings");
const QString kRecognize = QString::fromLatin1(OcrFake::kRecognizePath);
const QString kAnalyze = QString::fromLatin1(OcrFake::kAnalyzePath);

// Members are built from top to bottom and destroyed in reverse. The clock and the token source
// therefore outlive the service made from them, and the fake can take the clock in its own
// initializer.
struct OcrClientTest : ::testing::Test {
    FakeClock clock{utcInstant(2026, 2, 27, 7)};
    OcrFake fake{clock};
    FixedAccessTokenSource tokens{OcrFake::kDefaultAccessToken};
    std::unique_ptr<OcrScanService> service;

    void SetUp() override {
        ASSERT_TRUE(fake.listen());
        fake.addScreenshotFixture(kAlipayShot, QStringLiteral("alipay_holdings"));
        fake.addScreenshotFixture(kTiantianShot, QStringLiteral("tiantian_holdings"));
        // Built after listen() and not in the member list, because the address handed to the
        // service belongs to a server that is already listening.
        service = std::make_unique<OcrScanService>(clock, fake.baseUrl(), tokens);
    }

    // The failure text of one image; empty when it succeeded.
    std::string failureOf(OcrScanService& client, const QByteArray& bytes, std::string name = "shot.png",
                          std::string mimeType = "image/png") {
        // The PendingTask runs the coroutine while wait() lets the client and the fake exchange
        // their messages in the same process. The entries themselves are dropped here; a test that
        // needs them keeps its own task.
        PendingTask<std::vector<OcrParsedFundEntry>> task(
            client.parseFundImageFile(std::move(name), bytes, std::move(mimeType)));
        EXPECT_TRUE(task.wait());
        try {
            // get() rethrows what the parse threw. An empty result therefore stands for success,
            // and an exception with an empty text would look the same.
            task.get();
        } catch (const std::exception& error) {
            return error.what();
        }
        return {};
    }
    std::string failureOf(const QByteArray& bytes) { return failureOf(*service, bytes); }
};

TEST_F(OcrClientTest, AScreenshotTravelsAsTwoMultipartRequestsAndComesBackAsEntries) {
    // A full Windows path, an upper-case extension and an empty type in one call: the upload below
    // must carry just a.PNG and image/png.
    PendingTask<std::vector<OcrParsedFundEntry>> task(
        service->parseFundImageFile("C:\\shots\\a.PNG", kAlipayShot, ""));
    ASSERT_TRUE(task.wait());
    const std::vector<OcrParsedFundEntry> entries = task.get();

    // The entries as read: texts trimmed, numbers turned into text, non-objects skipped, the
    // platform of the reply lower-cased on every entry.
    ASSERT_EQ(entries.size(), 3u);
    // The amounts stay text at this stage, currency sign and thousands comma included; turning
    // them into numbers is left to parseAmount.
    EXPECT_EQ(entries[0], (OcrParsedFundEntry{"005827", "易方达蓝筹精选混合", "¥12,345.67", "-1,234.50", "ok",
                                              "ok", "alipay"}));
    // An entry without a fund code is kept, with its gain marked uncertain, instead of being
    // dropped from the list.
    EXPECT_EQ(entries[1].fundCode, "");
    EXPECT_EQ(entries[1].gainStatus, "uncertain");
    EXPECT_EQ(entries[2].fundCode, "161725");
    EXPECT_EQ(entries[2].holdAmounts, "12.5%");

    // Counting the requests per path first makes the at(0) and [0] reads below valid, and shows
    // that a successful image is sent once to each step.
    const auto recognised = fake.requestsTo(kRecognize);
    const auto analysed = fake.requestsTo(kAnalyze);
    ASSERT_EQ(recognised.size(), 1u);
    ASSERT_EQ(analysed.size(), 1u);
    for (const FakeHttpRequest& request : {recognised[0], analysed[0]}) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.header("accept"), "application/json");
        EXPECT_EQ(request.header("authorization"), "Bearer fake-access-token");
    }
    const auto first = fake.uploads(kRecognize).at(0);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].name, "image");
    EXPECT_EQ(first[0].fileName, QByteArray("a.PNG"));
    EXPECT_EQ(first[0].contentType, QByteArray("image/png")); // guessed from the name
    EXPECT_EQ(first[0].data, kAlipayShot);

    const auto second = fake.uploads(kAnalyze).at(0);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0].name, "payload");
    // The JSON part goes out as a plain form field. A file name on it would make it a second file
    // beside the image.
    EXPECT_FALSE(second[0].fileName.has_value());
    const Json payload = Json::parse(second[0].data.toStdString());
    // substr counts bytes, not characters: the two Chinese characters take three bytes each in
    // UTF-8, hence 6.
    EXPECT_EQ(payload["text"].get<std::string>().substr(0, 6), "基金");
    // Only the objects among the items go on; the image description goes on as it came.
    EXPECT_EQ(payload["items"].size(), 8u);
    EXPECT_EQ(payload["image"]["width"], 1080);
    EXPECT_EQ(second[1].name, "image");
    EXPECT_EQ(second[1].fileName, QByteArray("a.PNG"));
    EXPECT_EQ(second[1].data, kAlipayShot);
}

TEST_F(OcrClientTest, ARecognitionWithoutImageDescriptionSendsNone) {
    // This must succeed first: after a failed recognition there would be no analysis upload, and
    // the at(0) in the next line would throw.
    ASSERT_EQ(failureOf(kTiantianShot), "");
    const Json payload = Json::parse(fake.uploads(kAnalyze).at(0).at(0).data.toStdString());
    EXPECT_FALSE(payload.contains("image"));
}

// Goes through the reply table for both steps. The server's own text is shown for a 200 without
// success, a 429 and a 400, while 401, 413, 500 and 502 give fixed texts even when the body has
// one. The fixed texts for 500 and 502 also name the step that failed.
TEST_F(OcrClientTest, FailedRepliesGiveTheirTexts) {
    struct Case {
        const char* name;
        const char* path;
        FakeReply reply;
        std::string expected;
    };
    // One body serves the 200, 500 and 401 cases, so the different expected texts can come from
    // the status and the path alone.
    const Json refused{{"success", false}, {"error", "额度已用完"}};
    FakeReply busyWithText = FakeReply::json(Json{{"message", "排队中，请 30 秒后再试"}}, 429);
    const Case cases[] = {
        {"200 without success", OcrFake::kRecognizePath, FakeReply::json(refused), "额度已用完"},
        {"500 with a server text", OcrFake::kRecognizePath, FakeReply::json(refused, 500),
         "OCR 服务图片识别异常，请稍后重试"},
        {"500 on the analysis", OcrFake::kAnalyzePath, FakeReply::json(refused, 500),
         "OCR 服务结构化解析异常，请稍后重试"},
        {"429 with a message", OcrFake::kRecognizePath, busyWithText, "排队中，请 30 秒后再试"},
        {"429 without one", OcrFake::kRecognizePath, FakeReply::json(Json::object(), 429),
         "OCR 服务请求太频繁，请稍后再试"},
        {"401", OcrFake::kAnalyzePath, FakeReply::json(refused, 401), "登录状态已失效，请重新登录"},
        {"413", OcrFake::kRecognizePath, FakeReply::text("Request Entity Too Large"),
         "图片太大，OCR 服务拒绝处理；请裁剪长图或压缩后再试"},
        {"502", OcrFake::kAnalyzePath, FakeReply::text("Bad Gateway"),
         "OCR 服务结构化解析超时或暂时不可用，请稍后重试；长截图可以先裁成几段再导入"},
        {"no image on the recognition", OcrFake::kRecognizePath,
         FakeReply::json(Json{{"success", false}, {"error", "服务端未收到图片文件"}}, 400),
         "网页端 OCR 服务未更新或不兼容移动端上传，请先部署正式网页端最新代码"},
        {"no image on the analysis", OcrFake::kAnalyzePath,
         FakeReply::json(Json{{"success", false}, {"error", "服务端未收到图片文件"}}, 400),
         "服务端未收到图片文件"},
        {"plain text 200 on the recognition", OcrFake::kRecognizePath, FakeReply::text("OK"),
         "网页端 OCR 识别失败"},
        {"plain text 200 on the analysis", OcrFake::kAnalyzePath, FakeReply::text("OK"),
         "网页端 OCR 结构化解析失败"},
        {"an unknown status without text", OcrFake::kAnalyzePath, FakeReply::json(Json::object(), 418),
         "网页端 OCR 结构化解析失败"},
        {"a long server text is capped", OcrFake::kRecognizePath,
         FakeReply::json(Json{{"success", false}, {"error", std::string(300, 'x')}}),
         std::string(kMaxServerTextLength, 'x') + "…"},
    };
    // Taken by value because the table is const and the status of the copy may be changed below.
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        // The two plain-text replies are built without a status, so their body is the key for
        // setting it here. Editing one of these bodies in the table without this branch would
        // leave the reply with its default status.
        if (c.reply.body == "Request Entity Too Large") {
            c.reply.status = 413;
        } else if (c.reply.body == "Bad Gateway") {
            c.reply.status = 502;
        }
        fake.script(QString::fromLatin1(c.path), c.reply);
        EXPECT_EQ(failureOf(kAlipayShot), c.expected);
        // Clears what is left of this case's script, so that it cannot answer a request of the
        // next case.
        fake.clearScripts();
    }
}

TEST_F(OcrClientTest, NothingIsSentWithoutTokenOrAddress) {
    // Two blanks count as no token: the text is the one also given for a 401, but no request is
    // made.
    tokens.setToken("  ");
    EXPECT_EQ(failureOf(kAlipayShot), "登录状态已失效，请重新登录");
    // The token source is shared with the service made next. With the blank token still in it, the
    // missing address would not be the one possible reason for the failure.
    tokens.setToken(OcrFake::kDefaultAccessToken);
    // Trimming the blanks and dropping the slashes leaves nothing of this address, so it counts as
    // not configured.
    OcrScanService unconfigured(clock, QStringLiteral(" /// "), tokens);
    EXPECT_EQ(failureOf(unconfigured, kAlipayShot), "OCR 服务地址未配置，请重新安装正式版本");
    // An empty image is not worth a request either.
    EXPECT_EQ(failureOf(QByteArray()), "网页端 OCR 未识别到有效文字，请换一张更清晰的截图");
    // Covers the three attempts above together, since the fake has seen no request in this test
    // before them.
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(OcrClientTest, TrailingSlashesOfTheBaseUrlAreDropped) {
    OcrScanService slashes(clock, fake.baseUrl() + QStringLiteral("//"), tokens);
    ASSERT_EQ(failureOf(slashes, kTiantianShot), "");
    // With the slashes kept, the target would begin with several of them and miss the fake's path.
    EXPECT_EQ(fake.requests().at(0).target, "/api/ocr/recognize-image");
    EXPECT_EQ(fake.requests().at(1).target, "/api/ocr/analyze-fund");
}

TEST_F(OcrClientTest, PickedNameAndTypeStayInsideTheirHeaderParameters) {
    ASSERT_EQ(failureOf(*service, kTiantianShot, "evil\r\nX-Injected: 1\"; name=\"payload.png",
                        "image/png\r\nX: y"),
              "");
    const auto parts = fake.uploads(kRecognize).at(0);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].name, "image");
    // The line break and both quotes are taken out and the rest stays, semicolon included. What
    // looked like a second header and a second name parameter is now plain text within the file
    // name.
    EXPECT_EQ(parts[0].fileName, QByteArray("evilX-Injected: 1; name=payload.png"));
    EXPECT_EQ(parts[0].contentType, QByteArray("image/png"));
    // Two header lines, nothing else.
    EXPECT_EQ(parts[0].rawHeaders.count("\r\n"), 1);
    EXPECT_FALSE(parts[0].rawHeaders.contains("X: y"));
}

TEST_F(OcrClientTest, TimeOutsAndRefusedConnectionsHaveTheirTexts) {
    // Receive: no reply within 120 s.
    fake.script(kAnalyze, FakeReply::failure(FakeFault::noReply));
    PendingTask<std::vector<OcrParsedFundEntry>> waiting(
        service->parseFundImageFile("a.png", kAlipayShot, ""));
    // The receive limit is armed once the client has seen its request leave, which on a busy machine
    // comes after the fake has read it; until then the pending timer is the send limit.
    ASSERT_TRUE(processEventsUntil([&] {
        return fake.hits(kAnalyze) == 1 && clock.pendingTimers() == 1 &&
               clock.nextDueIn() == std::optional<Duration>(120s);
    }));
    clock.advance(119s);
    // The condition cannot become true, so this just handles events for 20 ms of real time. A
    // time-out fired too early at 119 s would have come through by then.
    processEventsUntil([] { return false; }, 20ms);
    EXPECT_FALSE(waiting.isDone());
    clock.advance(1s);
    ASSERT_TRUE(waiting.wait());
    // get() is called twice, here for the exception type and below for its text, so the stored
    // failure has to survive the first call.
    EXPECT_THROW(waiting.get(), OcrScanException);
    try {
        waiting.get();
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "OCR 服务结构化解析超时，请稍后重试；长截图可以先裁成几段再导入");
    }

    // Connect: the listener never accepts, 20 s.
    OcrScanService stalled(clock, fake.stalledConnectBaseUrl(), tokens);
    PendingTask<std::vector<OcrParsedFundEntry>> connecting(
        stalled.parseFundImageFile("a.png", kAlipayShot, ""));
    // The connect limit has to be armed before the clock moves; advancing earlier would count the
    // 20 s from a later moment and leave the task waiting.
    ASSERT_TRUE(processEventsUntil([&] { return clock.nextDueIn() == std::optional<Duration>(20s); }));
    clock.advance(20s);
    ASSERT_TRUE(connecting.wait());
    try {
        connecting.get();
        ADD_FAILURE() << "no failure";
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "OCR 服务图片识别超时，请稍后重试；长截图可以先裁成几段再导入");
    }

    // Refused: a port nobody listens on.
    quint16 closedPort = 0;
    {
        // The server lives just for this block. Listening gives it a usable port, and its
        // destruction frees that port again, so the number kept outside leads to a refused
        // connection.
        FakeHttpServer gone{clock};
        ASSERT_TRUE(gone.listen());
        closedPort = gone.port();
    }
    OcrScanService refused(clock, QStringLiteral("http://127.0.0.1:%1").arg(closedPort), tokens);
    EXPECT_EQ(failureOf(refused, kAlipayShot), "网络连接失败，无法访问 OCR 服务，请检查网络后重试");
}

TEST_F(OcrClientTest, ABatchGoesOnPastAFailedImageAndKeepsImageOrder) {
    // The script serves one request: the first image's recognition gets the 503, and the two
    // images after it get their normal replies.
    fake.script(kRecognize, FakeReply::json(Json::object(), 503));
    PendingTask<OcrBatchParseResult> task(service->parseFundImageFiles({
        {"first.png", kTiantianShot, "image/png"},
        {"second.jpg", kAlipayShot, "image/jpeg"},
        {"third.jpg", kTiantianShot, "image/jpeg"},
    }));
    ASSERT_TRUE(task.wait());
    const OcrBatchParseResult result = task.get();
    ASSERT_EQ(result.failures.size(), 1u);
    EXPECT_EQ(result.failures[0], "OCR 服务图片识别超时或暂时不可用，请稍后重试；长截图可以先裁成几段再导入");
    // The failed first image adds nothing, the second gives three entries and the third gives one:
    // 3 + 1 = 4, so index 3 is the first entry of the third image.
    ASSERT_EQ(result.entries.size(), 4u);
    EXPECT_EQ(result.entries[0].platform, "alipay");
    EXPECT_EQ(result.entries[3].fundCode, "000001");
    EXPECT_EQ(result.entries[3].platform, "tiantian");
    // One image after another, each with both its requests.
    std::vector<QByteArray> targets;
    for (const FakeHttpRequest& request : fake.requests()) {
        targets.push_back(request.target);
    }
    const QByteArray r = OcrFake::kRecognizePath;
    const QByteArray a = OcrFake::kAnalyzePath;
    // The first r is the failed recognition, which has no analysis after it. The two r, a pairs
    // are the second and third image; requests running side by side could mix this order.
    EXPECT_EQ(targets, (std::vector<QByteArray>{r, r, a, r, a}));
}

TEST_F(OcrClientTest, TheTokenAppearsInNoTextAndNoLog) {
    const std::string secret = "ocr-secret-token-91c2";
    tokens.setToken(secret);
    // Starts before the first attempt, so lines logged by the service itself are checked along
    // with those written in the loop below.
    LogCapture logs;
    std::vector<std::string> texts;
    texts.push_back(failureOf(kAlipayShot)); // the fake wants another token: 401
    // Now the fake accepts the token, so the next failure comes from the scripted 500 and not from
    // a 401 again.
    fake.setAccessToken(secret);
    fake.script(kRecognize, FakeReply::json(Json{{"success", false}, {"error", "bad"}}, 500));
    texts.push_back(failureOf(kAlipayShot));
    OcrScanService refused(clock, QStringLiteral("http://127.0.0.1:1"), tokens);
    texts.push_back(failureOf(refused, kAlipayShot));
    for (const std::string& text : texts) {
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(text.find(secret), std::string::npos) << text;
        // Logs the failure as a caller might, so the check on the captured log covers the
        // exception's way through the logger too.
        logFailure(LogName::app, "识别失败", std::make_exception_ptr(OcrScanException(text)));
    }
    EXPECT_FALSE(logs.contains(QString::fromStdString(secret)));
    // Proves that the token was really in use: without this, a service that sent none would pass
    // the checks above.
    EXPECT_EQ(fake.requests().at(0).header("authorization"), QByteArray("Bearer ") + secret.c_str());
}

// Currency signs, words and thousands commas around the number are passed over, so "¥1,234.50"
// gives 1234.5, and the typographic minus in "−50" counts as a sign. A percentage gives no amount,
// with the ASCII or the full-width sign, and neither does a text without digits. The expected
// values have exact binary forms, so comparing with == is sound.
TEST(OcrAmount, ReadsTheFirstNumberAsTheControllerDoes) {
    struct Case {
        const char* text;
        std::optional<double> expected;
    };
    const Case cases[] = {
        {"¥1,234.50", 1234.5}, {"+3.5%", std::nullopt}, {"约 800", 800.0},  {"−50", -50.0},
        {"abc", std::nullopt}, {"5,000.00元", 5000.0},  {"", std::nullopt}, {"12.5％", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(OcrScanService::parseAmount(c.text), c.expected);
    }
}

} // namespace
