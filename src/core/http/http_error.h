#pragma once

#include "core/errors/app_exception.h"

#include <optional>

namespace varnelo {

enum class HttpErrorKind {
    // The address is not an absolute http(s) address.
    invalidRequest,
    // A bearer token would have left the machine unencrypted.
    insecureCredentials,
    // A request carrying a bearer token was redirected to another scheme, host or port.
    redirectRefused,
    connectTimeout,
    sendTimeout,
    receiveTimeout,
    // The server answered with a status outside 200-299.
    badStatus,
    // The connection failed or broke off.
    connection,
    // The reply body passed the size cap.
    bodyTooLarge,
};

// A failed request. The message is a fixed Chinese text chosen by kind and status: it never holds
// the address, a header, a token or a body. (A cancelled request fails with CancelledException.)
class HttpException : public AppException {
public:
    explicit HttpException(HttpErrorKind kind, std::optional<int> statusCode = std::nullopt,
                           int networkError = 0);

    HttpErrorKind kind() const { return kind_; }
    // The reply's status, for BadStatus.
    std::optional<int> statusCode() const { return statusCode_; }
    bool isTimeout() const;

private:
    HttpErrorKind kind_;
    std::optional<int> statusCode_;
};

} // namespace varnelo
