#pragma once

#include "core/async/cancel_token.h"
#include "core/async/instant.h"
#include "core/json/json.h"

#include <QString>
#include <QUrl>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace varnelo {

// Request or reply headers in the order they were set. Names compare without regard to case.
class HttpHeaders {
public:
    HttpHeaders() = default;
    HttpHeaders(std::initializer_list<std::pair<QString, QString>> entries);

    // Replaces the value of `name` in its place, or appends it.
    void set(const QString& name, const QString& value);
    void remove(const QString& name);
    bool contains(const QString& name) const;
    // The value of `name`; empty when absent.
    QString value(const QString& name) const;

    const std::vector<std::pair<QString, QString>>& entries() const { return entries_; }
    bool operator==(const HttpHeaders& other) const = default;

private:
    std::vector<std::pair<QString, QString>> entries_;
};

// `del` because delete is a keyword.
enum class HttpMethod { get, post, put, patch, del };

// How the reply body is handed over: as text, or also decoded when the reply declares JSON.
enum class HttpResponseType { json, text };

// One request. Time-outs and the body cap left empty take the client's values.
struct HttpRequest {
    HttpMethod method = HttpMethod::get;
    // Scheme, host and path; a query written here (already encoded) stays in front of `query`.
    QString url;
    // Query members in order; key and value are percent-encoded one by one when the request is sent.
    std::vector<std::pair<QString, QString>> query;
    HttpHeaders headers;
    QByteArray body;
    HttpResponseType responseType = HttpResponseType::json;
    // Values for interceptors; never sent.
    Json extra = Json::object();
    std::optional<Duration> connectTimeout;
    std::optional<Duration> sendTimeout;
    std::optional<Duration> receiveTimeout;
    std::optional<qint64> maxBodyBytes;
    // Hands back a reply of any status instead of failing outside 200-299 (for services whose
    // error replies carry codes the caller reads).
    bool acceptAnyStatus = false;
    // Cancelling it aborts the request, at any stage.
    std::optional<CancelToken> cancelToken;
    // The token of the unit of work the request was started in. The client does not act on it;
    // interceptors do (it is carried explicitly, because coroutines of different units of work
    // interleave on one thread).
    std::optional<CancelToken> contextToken;

    static HttpRequest get(QString url);
    HttpRequest& addQuery(const QString& key, const QString& value);

    // The address with the encoded query; invalid when `url` is not an absolute http(s) address or
    // its path holds a "." or ".." segment (also when written "%2E").
    QUrl fullUrl() const;
};

struct HttpResponse {
    int statusCode = 0;
    HttpHeaders headers;
    // The body as UTF-8 text (converted from the declared character set where needed).
    std::string text;
    // The decoded body, when the request asked for JSON and the reply declared JSON that decodes.
    std::optional<Json> json;

    // `json`, or else `text` decoded as JSON; nullopt when it does not decode.
    std::optional<Json> decodedJson() const;
};

// Every byte outside A-Z, a-z, 0-9 and "-._~" percent-encoded (UTF-8).
QString percentEncode(const QString& text);

// A text as exactly one URL path segment, on the wire too: every byte outside A-Z, a-z, 0-9, "-"
// and "_" percent-encoded, so it can neither add a segment ("/") nor start a query or fragment. A
// text of only dots, or an empty one, cannot stay one segment: HttpException (invalidRequest,
// "请求地址无效") before anything is sent.
QString encodePathSegment(const QString& text);

// True for "localhost" and addresses of the loopback network.
bool isLoopbackHost(const QString& host);

} // namespace varnelo
