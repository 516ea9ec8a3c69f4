#pragma once

#include "core/json/json.h"
#include "fakes/fake_http_server.h"

#include <QByteArray>

#include <functional>

#include <optional>
#include <string>
#include <vector>

namespace varnelo::testing {

// One part of a multipart/form-data body as the fake read it.
struct MultipartFormPart {
    // The part's header block exactly as sent (lines joined by CRLF).
    QByteArray rawHeaders;
    QByteArray name;
    std::optional<QByteArray> fileName;
    std::optional<QByteArray> contentType;
    QByteArray data;
};

// The parts of a multipart/form-data request in order; none when the Content-Type names no
// boundary or the body does not follow it.
std::optional<std::vector<MultipartFormPart>> parseMultipartForm(const FakeHttpRequest& request);

// The product web API's screenshot recognition, as routes on a fake server:
// - POST "/api/ocr/recognize-image" wants one file part "image" and answers {"success": true,
//   "text", "items", "image"} for a screenshot the test registered by its bytes (an unknown image
//   gets an empty text), or 400 {"success": false, "error": "未收到图片"} without an image part;
// - POST "/api/ocr/analyze-fund" wants a text part "payload" (JSON with the recognised "text") and
//   then the same file part, and answers the screenshot's analysis ({"success": true, "platform",
//   "data": [...]}).
// Both want "Authorization: Bearer <token>" (kDefaultAccessToken by default) and answer 401
// otherwise. OcrFake serves them on a port of its own; the fake-services world mounts them on its
// web API fake, where the app's web API base URL points.
class OcrRecognitionRoutes {
public:
    static constexpr const char* kDefaultAccessToken = "fake-access-token";
    static constexpr const char* kRecognizePath = "/api/ocr/recognize-image";
    static constexpr const char* kAnalyzePath = "/api/ocr/analyze-fund";

    // Adds both routes to `server`; this object must outlive it.
    void mountOn(FakeHttpServer& server);

    // A screenshot the service knows: the replies for an image with exactly these bytes.
    void addScreenshot(QByteArray bytes, Json recognition, Json analysis);
    // The same from a fixture folder (tests/fakes/fixtures/ocr/<name>): recognize.json and analyze.json.
    void addScreenshotFixture(QByteArray bytes, const QString& name);
    // Every image it does not know by its bytes is read as this fixture (a hand run picks any file).
    void setAnyImageFixture(const QString& name);
    void setAccessToken(std::string token) { token_ = std::move(token); }
    // Checks bearer tokens with `check` instead of the one fixed token (a backend fake's sessions).
    void setAccessTokenCheck(std::function<bool(const QString&)> check) { tokenCheck_ = std::move(check); }

private:
    struct Screenshot {
        QByteArray bytes;
        Json recognition;
        Json analysis;
    };
    const Screenshot* _find(const std::vector<MultipartFormPart>& parts) const;
    bool _authorized(const FakeHttpRequest& request) const;

    std::string token_ = kDefaultAccessToken;
    std::function<bool(const QString&)> tokenCheck_;
    std::vector<Screenshot> screenshots_;
    std::optional<Screenshot> anyImage_;
};

// The recognition routes on a loopback port of their own. Unhappy replies are scripted per path
// with script(...).
class OcrFake : public FakeHttpServer {
public:
    static constexpr const char* kDefaultAccessToken = OcrRecognitionRoutes::kDefaultAccessToken;
    static constexpr const char* kRecognizePath = OcrRecognitionRoutes::kRecognizePath;
    static constexpr const char* kAnalyzePath = OcrRecognitionRoutes::kAnalyzePath;

    explicit OcrFake(Clock& clock = Clock::system());

    void addScreenshot(QByteArray bytes, Json recognition, Json analysis) {
        routes_.addScreenshot(std::move(bytes), std::move(recognition), std::move(analysis));
    }
    void addScreenshotFixture(QByteArray bytes, const QString& name) {
        routes_.addScreenshotFixture(std::move(bytes), name);
    }
    void setAccessToken(std::string token) { routes_.setAccessToken(std::move(token)); }

    // The parts of every request to `path` in order (an unreadable body gives an empty list).
    std::vector<std::vector<MultipartFormPart>> uploads(const QString& path) const;

private:
    OcrRecognitionRoutes routes_;
};

} // namespace varnelo::testing
