/*
 * Turns a failure's kind, HTTP status and Qt network error code into the fixed Chinese text an
 * HttpException carries. The constructor passes all three to _httpMessage, which hands badStatus
 * to _statusMessage and connection to _connectionMessage and has one text for each other kind. The
 * text depends on these values alone, so a new text must not take in an address, header or body
 * either.
 */
#include "core/http/http_error.h"

#include <QNetworkReply>

namespace varnelo {
namespace {

QString _statusMessage(int status) {
    const QString code = QStringLiteral("（HTTP %1）").arg(status);
    switch (status) {
    case 401:
        return QStringLiteral("登录状态已失效") + code;
    case 403:
        return QStringLiteral("没有访问权限") + code;
    case 404:
        return QStringLiteral("请求的内容不存在") + code;
    case 429:
        return QStringLiteral("请求过于频繁，请稍后再试") + code;
    default:
        break;
    }
    // Reached only by statuses without a text of their own: 503 gives "服务器暂时不可用（HTTP 503）", while
    // 418 falls through to the general text below.
    if (status >= 500) {
        return QStringLiteral("服务器暂时不可用") + code;
    }
    return QStringLiteral("服务器返回错误") + code;
}

QString _connectionMessage(int networkError) {
    switch (static_cast<QNetworkReply::NetworkError>(networkError)) {
    case QNetworkReply::ConnectionRefusedError:
        return QStringLiteral("无法连接服务器");
    case QNetworkReply::HostNotFoundError:
        return QStringLiteral("找不到服务器，请检查网络");
    case QNetworkReply::RemoteHostClosedError:
        return QStringLiteral("服务器中断了连接");
    case QNetworkReply::SslHandshakeFailedError:
        return QStringLiteral("安全连接失败");
    case QNetworkReply::TooManyRedirectsError:
    case QNetworkReply::InsecureRedirectError:
        return QStringLiteral("服务器重定向无效");
    default:
        break;
    }
    // Qt numbers its proxy errors as one block, so a range test covers them all, including codes
    // without a named case here.
    if (networkError >= QNetworkReply::ProxyConnectionRefusedError &&
        networkError <= QNetworkReply::UnknownProxyError) {
        return QStringLiteral("代理服务器连接失败");
    }
    return QStringLiteral("网络请求失败（错误 %1）").arg(networkError);
}

QString _httpMessage(HttpErrorKind kind, std::optional<int> status, int networkError) {
    switch (kind) {
    case HttpErrorKind::invalidRequest:
        return QStringLiteral("请求地址无效");
    case HttpErrorKind::insecureCredentials:
        return QStringLiteral("登录凭据只能通过加密连接发送");
    case HttpErrorKind::redirectRefused:
        return QStringLiteral("服务器重定向无效");
    case HttpErrorKind::connectTimeout:
        return QStringLiteral("连接服务器超时");
    case HttpErrorKind::sendTimeout:
        return QStringLiteral("发送请求超时");
    case HttpErrorKind::receiveTimeout:
        return QStringLiteral("接收数据超时");
    case HttpErrorKind::badStatus:
        // A badStatus built without a status reads as 0 and gets the general text with "HTTP 0".
        return _statusMessage(status.value_or(0));
    case HttpErrorKind::connection:
        return _connectionMessage(networkError);
    case HttpErrorKind::bodyTooLarge:
        return QStringLiteral("服务器返回的数据过大");
    }
    return QStringLiteral("网络请求失败");
}

} // namespace

// The network error code only shapes the message and is not kept; code that must tell failures
// apart later has kind and status.
HttpException::HttpException(HttpErrorKind kind, std::optional<int> statusCode, int networkError)
    : AppException(_httpMessage(kind, statusCode, networkError))
    , kind_(kind)
    , statusCode_(statusCode) {}

// Judges by kind alone, so a failure of kind connection is not a time-out, whatever its network
// error code.
bool HttpException::isTimeout() const {
    return kind_ == HttpErrorKind::connectTimeout || kind_ == HttpErrorKind::sendTimeout ||
           kind_ == HttpErrorKind::receiveTimeout;
}

} // namespace varnelo
