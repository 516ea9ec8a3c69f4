/*
 * Builds the parts of an HTTP request and checks its address. Callers collect raw query members
 * with addQuery, and fullUrl later encodes them with percentEncode and joins them to the url, or
 * returns an invalid QUrl when the url breaks its rules. A caller putting free text into the path
 * passes it through encodePathSegment first, since fullUrl does not encode path text for it. Reply
 * text is decoded through parseJson.
 */
#include "core/http/http_request.h"

#include "core/http/http_error.h"
#include "core/json/json_text.h"

#include <QHostAddress>

#include <algorithm>

namespace varnelo {

HttpHeaders::HttpHeaders(std::initializer_list<std::pair<QString, QString>> entries) {
    for (const auto& [name, value] : entries) {
        set(name, value);
    }
}

// Constructor and setter both come through here, so a name has at most one entry. A replaced entry
// keeps its first spelling: setting "accept" over "Accept" changes only the value.
void HttpHeaders::set(const QString& name, const QString& value) {
    for (auto& entry : entries_) {
        if (entry.first.compare(name, Qt::CaseInsensitive) == 0) {
            entry.second = value;
            return;
        }
    }
    entries_.emplace_back(name, value);
}

void HttpHeaders::remove(const QString& name) {
    std::erase_if(entries_,
                  [&](const auto& entry) { return entry.first.compare(name, Qt::CaseInsensitive) == 0; });
}

bool HttpHeaders::contains(const QString& name) const {
    return std::any_of(entries_.begin(), entries_.end(), [&](const auto& entry) {
        return entry.first.compare(name, Qt::CaseInsensitive) == 0;
    });
}

QString HttpHeaders::value(const QString& name) const {
    for (const auto& entry : entries_) {
        if (entry.first.compare(name, Qt::CaseInsensitive) == 0) {
            return entry.second;
        }
    }
    // A header set to an empty value gives the same result; contains() tells the two apart.
    return {};
}

HttpRequest HttpRequest::get(QString url) {
    HttpRequest request;
    request.url = std::move(url);
    return request;
}

// Takes raw text, as fullUrl encodes it: a value already written "%20" would go out as "%2520".
// Repeated keys are all kept.
HttpRequest& HttpRequest::addQuery(const QString& key, const QString& value) {
    query.emplace_back(key, value);
    return *this;
}

namespace {

// True for an empty text as well, which encodePathSegment relies on to refuse it.
bool _onlyDots(QStringView text) {
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c == QLatin1Char('.'); });
}

// "." and ".." segments, also written "%2E": they are removed on the way out, so the address
// asked for would not be the one written.
bool _hasDotSegment(const QUrl& address) {
    const QString path = address.path(QUrl::FullyEncoded);
    for (QString segment : path.split(QLatin1Char('/'))) {
        // Unescaping the dots first lets one comparison catch mixed spellings: "%2e." becomes
        // "..", while "v1.2" or "..." still passes.
        segment.replace(QLatin1String("%2E"), QLatin1String("."), Qt::CaseInsensitive);
        if (segment == QLatin1String(".") || segment == QLatin1String("..")) {
            return true;
        }
    }
    return false;
}

} // namespace

QUrl HttpRequest::fullUrl() const {
    QUrl address(url.trimmed(), QUrl::StrictMode);
    const QString scheme = address.scheme().toLower();
    if (!address.isValid() || address.host().isEmpty() || address.hasFragment() ||
        (scheme != QLatin1String("http") && scheme != QLatin1String("https")) || _hasDotSegment(address)) {
        return {};
    }
    if (!query.empty()) {
        // A query already in `url` stays in front, as the caller encoded it.
        QString encoded = address.query(QUrl::FullyEncoded);
        for (const auto& [key, value] : query) {
            if (!encoded.isEmpty()) {
                encoded += QLatin1Char('&');
            }
            // With the url's query "a=1" and the member ("b", "x y"), the result is "a=1&b=x%20y".
            encoded += percentEncode(key) + QLatin1Char('=') + percentEncode(value);
        }
        // The text is already encoded; StrictMode reads "%20" as an escape, where decoded mode
        // would encode its percent sign again.
        address.setQuery(encoded, QUrl::StrictMode);
    }
    return address;
}

std::optional<Json> HttpResponse::decodedJson() const {
    if (json) {
        return json;
    }
    return parseJson(text);
}

QString percentEncode(const QString& text) {
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

QString encodePathSegment(const QString& text) {
    // However a dot is written, "." and ".." are removed on the way out, and an empty segment is
    // merged away by many servers: none of them can stay one segment.
    if (_onlyDots(text)) {
        throw HttpException(HttpErrorKind::invalidRequest);
    }
    // Dots and tildes are normally left as they are, so they are named here to be encoded too:
    // "v1.2/a" becomes "v1%2E2%2Fa".
    return QString::fromLatin1(QUrl::toPercentEncoding(text, QByteArray(), QByteArrayLiteral(".~")));
}

bool isLoopbackHost(const QString& host) {
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) {
        return true;
    }
    // Only a literal address parses; any other host name gives a null address and so false,
    // without a DNS look-up.
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

} // namespace varnelo
