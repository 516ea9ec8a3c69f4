/*
 * Sends screenshots to the web API and turns its replies into fund entries. For each image one
 * request recognises the text, and a second sends that text back with the image to be analysed
 * into funds. Both go through one post routine, which builds the multipart body, converts
 * transport failures into display texts and checks the reply before any reader sees it. A batch
 * runs its images in sequence and collects failure texts instead of stopping. The free functions
 * hold no state, so the checks and texts work without a network.
 */
#include "app/services/ocr_scan_service.h"

#include "app/services/ocr_holding_parser.h"
#include "core/http/http_client.h"
#include "core/http/http_error.h"
#include "core/json/json_text.h"
#include "core/supabase/access_token_source.h"
#include "data/models/fund_models.h"

#include <QRandomGenerator>

#include <algorithm>
#include <cctype>

namespace varnelo {

namespace {

constexpr std::string_view kOcrRecognizeLabel = "图片识别";
constexpr std::string_view kOcrAnalyzeLabel = "结构化解析";

std::string _ocrLowered(std::string text) {
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // bytes of non-ASCII text can be where char is signed.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool _ocrEndsWith(std::string_view text, std::string_view ending) {
    return text.size() >= ending.size() && text.substr(text.size() - ending.size()) == ending;
}

// An RFC 7230 token: what a media type's type and subtype may be made of.
bool _isMediaTypeToken(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    // Slash, semicolon, space and line breaks are not in the set, so neither parameters nor extra
    // header lines can pass as part of a type.
    constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    return std::all_of(text.begin(), text.end(), [&](char c) {
        const auto u = static_cast<unsigned char>(c);
        return std::isalnum(u) != 0 || extra.find(c) != std::string_view::npos;
    });
}

} // namespace

// ---- Reply readers.

OcrRecognitionResult readOcrRecognitionReply(const Json& body) {
    // Fields of the wrong kind leave the defaults in place. A reply without usable text therefore
    // yields an empty text, which parseFundImageFile reports as a failure.
    OcrRecognitionResult result;
    result.text = asString(jsonField(body, "text"));
    const Json& items = jsonField(body, "items");
    if (items.is_array()) {
        for (const Json& item : items) {
            if (item.is_object()) {
                result.items.push_back(item);
            }
        }
    }
    if (const Json& image = jsonField(body, "image"); image.is_object()) {
        result.image = image;
    }
    return result;
}

std::string normalizeScanPlatform(const Json& value) {
    std::string platform = _ocrLowered(asString(value));
    return platform == "alipay" || platform == "tiantian" ? platform : std::string();
}

std::vector<OcrParsedFundEntry> readOcrAnalysisReply(const Json& body) {
    std::vector<OcrParsedFundEntry> entries;
    const Json& data = jsonField(body, "data");
    if (!data.is_array()) {
        return entries;
    }
    // The platform is read once from the top of the reply and copied into every entry; a platform
    // inside an item is not looked at.
    const std::string platform = normalizeScanPlatform(jsonField(body, "platform"));
    for (const Json& item : data) {
        // Only non-objects are dropped. An object lacking some fields still becomes an entry, with
        // empty texts in their place.
        if (!item.is_object()) {
            continue;
        }
        entries.push_back({
            .fundCode = asString(jsonField(item, "fundCode")),
            .fundName = asString(jsonField(item, "fundName")),
            .holdAmounts = asString(jsonField(item, "holdAmounts")),
            .holdGains = asString(jsonField(item, "holdGains")),
            .amountStatus = asString(jsonField(item, "amountStatus")),
            .gainStatus = asString(jsonField(item, "gainStatus")),
            .platform = platform,
        });
    }
    return entries;
}

// ---- Reply checks and texts.

std::optional<std::string> ocrStatusErrorText(int status, std::string_view label) {
    switch (status) {
    case 401:
        return "登录状态已失效，请重新登录";
    case 413:
        return "图片太大，OCR 服务拒绝处理；请裁剪长图或压缩后再试";
    case 429:
        return "OCR 服务请求太频繁，请稍后再试";
    case 500:
        return "OCR 服务" + std::string(label) + "异常，请稍后重试";
    case 502:
    case 503:
    case 504:
        return "OCR 服务" + std::string(label) + "超时或暂时不可用，请稍后重试；长截图可以先裁成几段再导入";
    default:
        // No text here lets each caller choose its own fallback: the server's words or a default
        // for a reply, a general failure text for a transport error.
        return std::nullopt;
    }
}

std::string cappedServerText(std::string_view text) {
    const QString full = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).trimmed();
    // Length is counted in code points, not UTF-16 units, so the cut cannot split a surrogate
    // pair. A text of 121 code points becomes its first 120 plus the ellipsis.
    const QList<uint> points = full.toUcs4();
    if (points.size() <= kMaxServerTextLength) {
        return full.toStdString();
    }
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()), kMaxServerTextLength)
               .toStdString() +
           "…";
}

void requireSuccessfulOcrReply(int status, const Json& body, std::string_view defaultText,
                               std::string_view label, std::string_view incompatibleUploadText) {
    // Both conditions are needed: a 200 reply with "success" false, missing, or given as the
    // string "true" is still a failure.
    if (status == 200 && jsonField(body, "success").is_boolean() && jsonField(body, "success").get<bool>()) {
        return;
    }
    const std::string serverText = asString(jsonFieldOr(body, "error", "message"));
    // This test comes first so that a missing-image message wins over the status texts. An empty
    // replacement text switches it off.
    if (!incompatibleUploadText.empty() && serverText.find("未收到图片") != std::string::npos) {
        throw OcrScanException(std::string(incompatibleUploadText));
    }
    // Only for 429 do the server's words go ahead of the fixed status text. A 500 saying "x" shows
    // the fixed text, while a 400 saying "x" shows "x", since 400 has no fixed text.
    if (status == 429 && !serverText.empty()) {
        throw OcrScanException(cappedServerText(serverText));
    }
    if (std::optional<std::string> text = ocrStatusErrorText(status, label)) {
        throw OcrScanException(*text);
    }
    throw OcrScanException(serverText.empty() ? std::string(defaultText) : cappedServerText(serverText));
}

std::string ocrNetworkErrorText(const HttpException& error, std::string_view label) {
    if (error.isTimeout()) {
        return "OCR 服务" + std::string(label) + "超时，请稍后重试；长截图可以先裁成几段再导入";
    }
    // A status without a fixed text, such as 404, falls through to the connection test and then
    // the general failure text.
    if (error.statusCode()) {
        if (std::optional<std::string> text = ocrStatusErrorText(*error.statusCode(), label)) {
            return *text;
        }
    }
    if (error.kind() == HttpErrorKind::connection) {
        return "网络连接失败，无法访问 OCR 服务，请检查网络后重试";
    }
    return "OCR 服务" + std::string(label) + "失败，请稍后重试";
}

// ---- The upload.

std::string ocrUploadFileName(std::string_view pickedName) {
    std::string name(pickedName);
    // Backslashes are converted before the search for the last slash, so "C:\pics\a.png" is cut
    // down to "a.png" on any platform.
    std::replace(name.begin(), name.end(), '\\', '/');
    if (const std::size_t slash = name.rfind('/'); slash != std::string::npos) {
        name.erase(0, slash + 1);
    }
    // The name goes into a quoted header parameter: nothing may end the line or the quotes.
    std::erase_if(name, [](char c) { return c == '\r' || c == '\n' || c == '"' || c == '\\'; });
    return name.empty() ? std::string("ocr-image.jpg") : name;
}

std::string guessImageMimeType(std::string_view name) {
    const std::string lowered = _ocrLowered(std::string(name));
    if (_ocrEndsWith(lowered, ".png")) {
        return "image/png";
    }
    if (_ocrEndsWith(lowered, ".webp")) {
        return "image/webp";
    }
    return "image/jpeg";
}

std::string ocrUploadContentType(std::string_view mimeType, std::string_view name) {
    const std::size_t slash = mimeType.find('/');
    // The text after the first slash must be a token too, so "image/png; q=1" and "image/png/x"
    // both fall back to the guess from the name.
    if (slash != std::string_view::npos && _isMediaTypeToken(mimeType.substr(0, slash)) &&
        _isMediaTypeToken(mimeType.substr(slash + 1))) {
        return std::string(mimeType);
    }
    return guessImageMimeType(name);
}

MultipartBody buildMultipartBody(const std::vector<MultipartPart>& parts) {
    QByteArray boundary;
    // A boundary inside a part's data would end that part early for the receiver, so a candidate
    // found in the data is discarded and drawn again. With 128 random bits the loop practically
    // runs once. The result has at most 44 characters, within the 70 that multipart allows.
    const auto occurs = [&parts](const QByteArray& candidate) {
        return std::any_of(parts.begin(), parts.end(),
                           [&](const MultipartPart& part) { return part.data.contains(candidate); });
    };
    do {
        boundary = "----varnelo-" + QByteArray::number(QRandomGenerator::global()->generate64(), 16) +
                   QByteArray::number(QRandomGenerator::global()->generate64(), 16);
    } while (occurs(boundary));

    QByteArray body;
    for (const MultipartPart& part : parts) {
        body += "--" + boundary + "\r\n";
        body += "Content-Disposition: form-data; name=\"" + QByteArray::fromStdString(part.name) + "\"";
        if (part.fileName) {
            body += "; filename=\"" + QByteArray::fromStdString(*part.fileName) + "\"";
        }
        // This break ends the disposition line, whether or not a file name was added. The optional
        // type line brings its own break, and the empty line after it separates the headers from
        // the data.
        body += "\r\n";
        if (part.contentType) {
            body += "Content-Type: " + QByteArray::fromStdString(*part.contentType) + "\r\n";
        }
        body += "\r\n";
        body += part.data;
        body += "\r\n";
    }
    // The trailing two dashes mark the last boundary; without them the body is unterminated.
    body += "--" + boundary + "--\r\n";
    return {"multipart/form-data; boundary=" + boundary, std::move(body)};
}

// ---- The client.

OcrScanService::OcrScanService(Clock& clock, QString webApiBaseUrl, AccessTokenSource& tokens)
    : baseUrl_(std::move(webApiBaseUrl))
    , tokens_(tokens)
    , http_(std::make_unique<HttpClient>(clock,
                                         HttpClientOptions{.connectTimeout = std::chrono::seconds(20),
                                                           .sendTimeout = std::chrono::seconds(60),
                                                           .receiveTimeout = std::chrono::seconds(120)})) {
    baseUrl_ = baseUrl_.trimmed();
    // The request paths begin with a slash, so every trailing one is removed here: a base ending
    // in "//" loses both.
    while (baseUrl_.endsWith(QLatin1Char('/'))) {
        baseUrl_.chop(1);
    }
}

OcrScanService::~OcrScanService() = default;

std::optional<double> OcrScanService::parseAmount(std::string_view text) {
    return OcrHoldingParser().parseAmount(Json(std::string(text)));
}

// The views and the path pointer must stay valid until the task completes, because they are used
// after the suspension. The callers here pass literals and constants; the parts are taken by value
// for the same reason.
QCoro::Task<Json> OcrScanService::_post(const char* path, std::vector<MultipartPart> parts,
                                        std::string_view defaultText, std::string_view label,
                                        std::string_view incompatibleUploadText) {
    // A token of only blanks counts as signed out. This and the address check come before the body
    // is built, so neither failure sends anything.
    const QString token = QString::fromStdString(tokens_.currentAccessToken()).trimmed();
    if (token.isEmpty()) {
        throw OcrScanException("登录状态已失效，请重新登录");
    }
    if (baseUrl_.isEmpty()) {
        throw OcrScanException("OCR 服务地址未配置，请重新安装正式版本");
    }
    MultipartBody multipart = buildMultipartBody(parts);
    HttpRequest request;
    request.method = HttpMethod::post;
    request.url = baseUrl_ + QString::fromLatin1(path);
    request.headers.set(QStringLiteral("accept"), QStringLiteral("application/json"));
    request.headers.set(QStringLiteral("authorization"), QStringLiteral("Bearer ") + token);
    request.headers.set(QStringLiteral("content-type"), QString::fromLatin1(multipart.contentType));
    request.body = std::move(multipart.body);
    request.responseType = HttpResponseType::text;
    // A failed status is wanted as a response rather than an exception, because its body may hold
    // the server's own words for requireSuccessfulOcrReply.
    request.acceptAnyStatus = true;

    HttpResponse response;
    try {
        auto sending = http_->send(std::move(request));
        response = co_await std::move(sending);
    } catch (const HttpException& error) {
        throw OcrScanException(ocrNetworkErrorText(error, label));
    }
    if (response.statusCode <= 0 || response.statusCode > 599) {
        throw OcrScanException("OCR 服务" + std::string(label) + "失败，请稍后重试");
    }
    std::optional<Json> decoded = response.decodedJson();
    // A body that is no JSON object is replaced by an empty one, so the check below still runs. A
    // 200 reply with an HTML page has no "success" and no server text, and so fails with
    // defaultText.
    Json body = decoded && decoded->is_object() ? std::move(*decoded) : Json::object();
    requireSuccessfulOcrReply(response.statusCode, body, defaultText, label, incompatibleUploadText);
    co_return body;
}

QCoro::Task<std::vector<OcrParsedFundEntry>>
OcrScanService::parseFundImageFile(std::string name, QByteArray bytes, std::string mimeType) {
    // The image is prepared once for both requests: the first call gets a copy and the second
    // takes it by move, so their order cannot be swapped. Copying is cheap since QByteArray shares
    // its data.
    MultipartPart image{
        .name = "image",
        .data = bytes,
        .fileName = ocrUploadFileName(name),
        .contentType = ocrUploadContentType(mimeType, name),
    };

    OcrRecognitionResult recognised;
    // An empty file sends no request; it leaves the text empty and ends in the same failure as an
    // image without readable text.
    if (!bytes.isEmpty()) {
        auto recognising = _post(kRecognizePath, {image}, "网页端 OCR 识别失败", kOcrRecognizeLabel,
                                 "网页端 OCR 服务未更新或不兼容移动端上传，请先部署正式网页端最新代码");
        const Json reply = co_await std::move(recognising);
        recognised = readOcrRecognitionReply(reply);
    }
    if (recognised.text.empty()) {
        throw OcrScanException("网页端 OCR 未识别到有效文字，请换一张更清晰的截图");
    }

    Json payload = Json::object();
    payload["text"] = recognised.text;
    payload["items"] = std::move(recognised.items);
    // The key is left out when recognition gave no image description, rather than sent as null.
    if (recognised.image) {
        payload["image"] = std::move(*recognised.image);
    }
    MultipartPart payloadPart{.name = "payload", .data = QByteArray::fromStdString(dumpJson(payload))};
    // The last argument is empty, so a missing-image message gets no special text in this step;
    // the recognition step has already covered that case.
    auto analysing = _post(kAnalyzePath, {std::move(payloadPart), std::move(image)},
                           "网页端 OCR 结构化解析失败", kOcrAnalyzeLabel, {});
    const Json analysis = co_await std::move(analysing);
    co_return readOcrAnalysisReply(analysis);
}

QCoro::Task<OcrBatchParseResult> OcrScanService::parseFundImageFiles(std::vector<OcrImageInput> inputs) {
    OcrBatchParseResult result;
    for (OcrImageInput& input : inputs) {
        // The try block surrounds a single image, so one failure costs only that image's entries.
        // With three images and the second failing, the result holds the entries of the first and
        // third and one failure text. That text does not say which image it belongs to.
        try {
            auto parsing =
                parseFundImageFile(std::move(input.name), std::move(input.bytes), std::move(input.mimeType));
            std::vector<OcrParsedFundEntry> entries = co_await std::move(parsing);
            result.entries.insert(result.entries.end(), std::make_move_iterator(entries.begin()),
                                  std::make_move_iterator(entries.end()));
        } catch (const std::exception& error) {
            result.failures.emplace_back(error.what());
        }
    }
    co_return result;
}

} // namespace varnelo
