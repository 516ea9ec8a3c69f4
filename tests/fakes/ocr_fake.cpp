/*
 * Splits multipart uploads into parts and answers the two recognition routes from registered
 * screenshots. A request passes the token check first, then the form parser, then a lookup by
 * image bytes that yields the stored reply. The analysis route also compares the text sent by the
 * client with the stored recognition, which ties the second call to the first one's result.
 * Replies come from the screenshots registered on the routes object, so tests add them before
 * sending requests.
 */
#include "fakes/ocr_fake.h"

#include "core/json/json_text.h"

#include <QFile>

namespace varnelo::testing {

namespace {

// Returns the text between the quotes after the key: name="image" with key name gives image. A
// missing key and a missing closing quote both give an empty result.
QByteArray _ocrFakeParameter(const QByteArray& headerLine, const QByteArray& key) {
    const QByteArray marker = key + "=\"";
    const qsizetype start = headerLine.indexOf(marker);
    if (start < 0) {
        return {};
    }
    const qsizetype from = start + marker.size();
    const qsizetype end = headerLine.indexOf('"', from);
    return end < 0 ? QByteArray() : headerLine.mid(from, end - from);
}

FakeReply _ocrFakeRefusal(int status, const char* text) {
    return FakeReply::json(Json{{"success", false}, {"error", text}}, status);
}

// A file that cannot be opened or parsed becomes an empty object, so a wrong fixture name shows up
// as a {} reply rather than an error here.
Json _ocrFakeFixture(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return Json::object();
    }
    return parseJson(file.readAll().toStdString()).value_or(Json::object());
}

} // namespace

std::optional<std::vector<MultipartFormPart>> parseMultipartForm(const FakeHttpRequest& request) {
    const QByteArray contentType = request.header("content-type");
    const qsizetype at = contentType.indexOf("boundary=");
    if (!contentType.trimmed().startsWith("multipart/form-data") || at < 0) {
        return std::nullopt;
    }
    // The 9 is the length of "boundary=". A header ending in boundary=ab gives the delimiter --ab,
    // since the body puts two dashes before the declared value.
    const QByteArray delimiter = "--" + contentType.mid(at + 9).trimmed();
    const QByteArray& body = request.body;
    std::vector<MultipartFormPart> parts;
    qsizetype position = body.indexOf(delimiter);
    // The body has to start with the delimiter; any text before it makes the form unreadable.
    if (position != 0) {
        return std::nullopt;
    }
    // Each pass begins with position on the first byte of a delimiter. Two dashes after it close
    // the form, a CRLF opens another part, and anything else rejects the whole body, including the
    // parts already read.
    while (true) {
        position += delimiter.size();
        if (body.mid(position, 2) == "--") {
            return parts;
        }
        if (body.mid(position, 2) != "\r\n") {
            return std::nullopt;
        }
        position += 2;
        const qsizetype headersEnd = body.indexOf("\r\n\r\n", position);
        if (headersEnd < 0) {
            return std::nullopt;
        }
        MultipartFormPart part;
        part.rawHeaders = body.mid(position, headersEnd - position);
        // Splitting at LF leaves a CR at the end of each line, which trimmed() removes.
        for (const QByteArray& line : part.rawHeaders.split('\n')) {
            const QByteArray trimmed = line.trimmed();
            if (trimmed.toLower().startsWith("content-disposition:")) {
                part.name = _ocrFakeParameter(trimmed, "name");
                // The helper returns an empty value for an absent parameter too, so this test is
                // what keeps fileName unset for plain fields.
                if (trimmed.contains("filename=\"")) {
                    part.fileName = _ocrFakeParameter(trimmed, "filename");
                }
            } else if (trimmed.toLower().startsWith("content-type:")) {
                part.contentType = trimmed.mid(13).trimmed();
            }
        }
        const qsizetype dataStart = headersEnd + 4;
        // Searching for the CRLF together with the delimiter keeps that line break out of the
        // data. With dataStart 60 and five data bytes, next is 65 and position becomes 67, the
        // start of the next delimiter.
        const qsizetype next = body.indexOf("\r\n" + delimiter, dataStart);
        if (next < 0) {
            return std::nullopt;
        }
        part.data = body.mid(dataStart, next - dataStart);
        parts.push_back(std::move(part));
        position = next + 2;
    }
}

void OcrRecognitionRoutes::mountOn(FakeHttpServer& server) {
    server.route("POST", QString::fromLatin1(kRecognizePath), [this](const FakeHttpRequest& request) {
        if (!_authorized(request)) {
            return _ocrFakeRefusal(401, "unauthorized");
        }
        const auto parts = parseMultipartForm(request);
        if (!parts || parts->empty() || parts->front().name != "image" || parts->front().data.isEmpty()) {
            return _ocrFakeRefusal(400, "未收到图片");
        }
        // An image that matches nothing still gets a successful reply, with empty text and no
        // items.
        const Screenshot* shot = _find(*parts);
        return FakeReply::json(shot ? shot->recognition
                                    : Json{{"success", true}, {"text", ""}, {"items", Json::array()}});
    });
    server.route("POST", QString::fromLatin1(kAnalyzePath), [this](const FakeHttpRequest& request) {
        if (!_authorized(request)) {
            return _ocrFakeRefusal(401, "unauthorized");
        }
        const auto parts = parseMultipartForm(request);
        // Both the count and the order are fixed: payload first, then image.
        if (!parts || parts->size() != 2 || (*parts)[0].name != "payload" || (*parts)[1].name != "image") {
            return _ocrFakeRefusal(400, "未收到图片");
        }
        const std::optional<Json> payload = parseJson((*parts)[0].data.toStdString());
        const Screenshot* shot = _find(*parts);
        // The null test on shot has to come before its recognition is read. The text must equal
        // the one stored for this same image, so a payload with edited text is refused.
        if (!payload || !payload->is_object() || shot == nullptr ||
            jsonField(*payload, "text") != jsonField(shot->recognition, "text")) {
            return _ocrFakeRefusal(400, "识别文本无效");
        }
        return FakeReply::json(shot->analysis);
    });
}

void OcrRecognitionRoutes::addScreenshot(QByteArray bytes, Json recognition, Json analysis) {
    screenshots_.push_back({std::move(bytes), std::move(recognition), std::move(analysis)});
}

void OcrRecognitionRoutes::addScreenshotFixture(QByteArray bytes, const QString& name) {
    const QString folder = QStringLiteral(VARNELO_FAKE_FIXTURES_DIR "/ocr/") + name;
    addScreenshot(std::move(bytes), _ocrFakeFixture(folder + QStringLiteral("/recognize.json")),
                  _ocrFakeFixture(folder + QStringLiteral("/analyze.json")));
}

void OcrRecognitionRoutes::setAnyImageFixture(const QString& name) {
    const QString folder = QStringLiteral(VARNELO_FAKE_FIXTURES_DIR "/ocr/") + name;
    // The bytes stay empty because this entry is never compared by content; a second call replaces
    // the first fixture.
    anyImage_ = Screenshot{{},
                           _ocrFakeFixture(folder + QStringLiteral("/recognize.json")),
                           _ocrFakeFixture(folder + QStringLiteral("/analyze.json"))};
}

const OcrRecognitionRoutes::Screenshot*
OcrRecognitionRoutes::_find(const std::vector<MultipartFormPart>& parts) const {
    for (const MultipartFormPart& part : parts) {
        if (part.name != "image") {
            continue;
        }
        // Exact matches come before the catch-all fixture, and if the same bytes were registered
        // twice, the earlier entry wins.
        for (const Screenshot& shot : screenshots_) {
            if (shot.bytes == part.data) {
                return &shot;
            }
        }
        if (anyImage_ && !part.data.isEmpty()) {
            return &*anyImage_;
        }
    }
    return nullptr;
}

bool OcrRecognitionRoutes::_authorized(const FakeHttpRequest& request) const {
    const QByteArray header = request.header("authorization");
    // Once a check is set, the fixed token is no longer consulted. The 7 skips "Bearer ", so the
    // check sees the bare token.
    if (tokenCheck_) {
        return header.startsWith("Bearer ") && tokenCheck_(QString::fromUtf8(header.mid(7)));
    }
    return header == "Bearer " + QByteArray::fromStdString(token_);
}

OcrFake::OcrFake(Clock& clock)
    : FakeHttpServer(clock) {
    routes_.mountOn(*this);
}

std::vector<std::vector<MultipartFormPart>> OcrFake::uploads(const QString& path) const {
    std::vector<std::vector<MultipartFormPart>> result;
    for (const FakeHttpRequest& request : requestsTo(path)) {
        // An unreadable body keeps its place as an empty list, so index n still refers to the nth
        // request on that path.
        result.push_back(parseMultipartForm(request).value_or(std::vector<MultipartFormPart>{}));
    }
    return result;
}

} // namespace varnelo::testing
