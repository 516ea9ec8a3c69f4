#pragma once

#include "core/async/clock.h"
#include "core/errors/app_exception.h"
#include "core/json/json.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnelo {

class AccessTokenSource;
class HttpClient;
class HttpException;

// One picked image on its way to the OCR service. `name` is the name as picked (may be a path).
struct OcrImageInput {
    std::string name;
    QByteArray bytes;
    std::string mimeType;
};

// One fund the OCR service recognised. Every text trimmed, empty when absent; `platform` is
// "alipay", "tiantian" or empty.
struct OcrParsedFundEntry {
    std::string fundCode;
    std::string fundName;
    std::string holdAmounts;
    std::string holdGains;
    std::string amountStatus;
    std::string gainStatus;
    std::string platform;

    bool operator==(const OcrParsedFundEntry&) const = default;
};

// The entries of all images in image order, and the failure text of every image that failed.
struct OcrBatchParseResult {
    std::vector<OcrParsedFundEntry> entries;
    std::vector<std::string> failures;
};

// What the text recognition answered: the text (trimmed), its items (objects only) and the image
// description (an object, or none). Items and description are handed to the analysis unread.
struct OcrRecognitionResult {
    std::string text;
    Json items = Json::array();
    std::optional<Json> image;
};

// A failure of the OCR client; the message is the ready Chinese text.
class OcrScanException : public AppException {
public:
    using AppException::AppException;
};

// ---- Reply readers: pure functions over the decoded body (any JSON value). Never throw.

OcrRecognitionResult readOcrRecognitionReply(const Json& body);
std::vector<OcrParsedFundEntry> readOcrAnalysisReply(const Json& body);
// "alipay" or "tiantian" (any case, trimmed); empty for anything else.
std::string normalizeScanPlatform(const Json& value);

// ---- Reply checks and texts.

// The text of a failed status; none for a status without one. `label` names the step.
std::optional<std::string> ocrStatusErrorText(int status, std::string_view label);
// Throws OcrScanException unless the reply is a success (status 200 and "success" true).
// `incompatibleUploadText`, when not empty, replaces any server text that mentions a missing image.
void requireSuccessfulOcrReply(int status, const Json& body, std::string_view defaultText,
                               std::string_view label, std::string_view incompatibleUploadText);
// The text of a transport failure of a step.
std::string ocrNetworkErrorText(const HttpException& error, std::string_view label);
// A server's own words as they may be shown: trimmed, at most kMaxServerTextLength characters.
std::string cappedServerText(std::string_view text);
inline constexpr int kMaxServerTextLength = 120;

// ---- The upload.

// The name the image is sent under: the last segment of the picked name ("\" counts as "/"),
// without CR, LF, quotes or backslashes; "ocr-image.jpg" when nothing is left.
std::string ocrUploadFileName(std::string_view pickedName);
// "image/png" for a name ending in ".png", "image/webp" for ".webp" (any case), else "image/jpeg".
std::string guessImageMimeType(std::string_view name);
// `mimeType` when it is one media type (token/token), else the type guessed from `name`.
std::string ocrUploadContentType(std::string_view mimeType, std::string_view name);

// One part of a multipart/form-data body: a text field (no file name) or a file.
struct MultipartPart {
    std::string name;
    QByteArray data;
    std::optional<std::string> fileName;
    std::optional<std::string> contentType;
};
// The body and its Content-Type header value; the boundary never occurs in the data.
struct MultipartBody {
    QByteArray contentType;
    QByteArray body;
};
MultipartBody buildMultipartBody(const std::vector<MultipartPart>& parts);

// The client of the web API's screenshot recognition: for every image, a text recognition
// ("/api/ocr/recognize-image"), then the analysis of that text into funds ("/api/ocr/analyze-fund"),
// with the signed-in user's token read at each request. Images go one after another; nothing is
// retried or cancelled. The service must outlive its calls; `tokens` must outlive the service.
class OcrScanService {
public:
    OcrScanService(Clock& clock, QString webApiBaseUrl, AccessTokenSource& tokens);
    ~OcrScanService();
    OcrScanService(const OcrScanService&) = delete;
    OcrScanService& operator=(const OcrScanService&) = delete;

    // Every image in turn; a failing image adds its text to the failures and the others go on.
    QCoro::Task<OcrBatchParseResult> parseFundImageFiles(std::vector<OcrImageInput> inputs);
    // The funds of one image; fails with OcrScanException.
    QCoro::Task<std::vector<OcrParsedFundEntry>> parseFundImageFile(std::string name, QByteArray bytes,
                                                                    std::string mimeType);

    // The amount in a recognised text, read as the controller reads it when it builds a holding.
    static std::optional<double> parseAmount(std::string_view text);

    static constexpr const char* kRecognizePath = "/api/ocr/recognize-image";
    static constexpr const char* kAnalyzePath = "/api/ocr/analyze-fund";

private:
    QCoro::Task<Json> _post(const char* path, std::vector<MultipartPart> parts, std::string_view defaultText,
                            std::string_view label, std::string_view incompatibleUploadText);

    QString baseUrl_;
    AccessTokenSource& tokens_;
    std::unique_ptr<HttpClient> http_;
};

} // namespace varnelo
