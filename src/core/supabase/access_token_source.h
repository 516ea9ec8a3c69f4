#pragma once

#include "core/async/instant.h"

#include <QCoro/QCoroTask>

#include <string>

namespace varnelo {

// The signed-in user's access token for requests to the product's own web API (trends, OCR).
class AccessTokenSource {
public:
    virtual ~AccessTokenSource() = default;
    // The token as held now; empty when nobody is signed in or the backend is not set up.
    virtual std::string currentAccessToken() const = 0;
    // Asks for the current sign-in again, renewing an expired token, waiting at most `limit`:
    // true when a non-empty token results; false when none does and on every failure.
    virtual QCoro::Task<bool> renewAccessToken(Duration limit) = 0;
};

} // namespace varnelo
