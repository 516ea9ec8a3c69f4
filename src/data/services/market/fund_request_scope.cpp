/*
 * Ties fund requests to the cancel token of their scope. attach installs the interceptor on a
 * client, whose onRequest then hands a request the token its scope marked it with, while the
 * flight keys keep requests of different scopes apart.
 */
#include "data/services/market/fund_request_scope.h"

#include "core/json/json_text.h"

#include <algorithm>
#include <chrono>

namespace varnelo {

bool FundFlightKey::operator<(const FundFlightKey& other) const {
    if (text != other.text) {
        return text < other.text;
    }
    // Tokens matter only between equal texts; a key without one compares as id 0.
    const std::uintptr_t mine = token ? token->id() : 0;
    const std::uintptr_t theirs = other.token ? other.token->id() : 0;
    return mine < theirs;
}

bool FundFlightKey::operator==(const FundFlightKey& other) const {
    // Derived from operator<, so equality agrees with the order an ordered table uses.
    return !(*this < other) && !(other < *this);
}

void FundRequestScope::attach(HttpClient& client) {
    const auto& interceptors = client.interceptors();
    const bool attached = std::any_of(interceptors.begin(), interceptors.end(), [](const auto& interceptor) {
        return dynamic_cast<const FundRequestInterceptor*>(interceptor.get()) != nullptr;
    });
    // Repeated calls on one client therefore add nothing.
    if (!attached) {
        client.addInterceptor(std::make_shared<FundRequestInterceptor>());
    }
}

void FundRequestInterceptor::onRequest(HttpRequest& request) {
    const Json& shortSource = jsonField(request.extra, "shortRefreshSource");
    // Comes before the token check, so requests outside any scope get the short time-out too.
    if (shortSource.is_boolean() && shortSource.get<bool>()) {
        request.connectTimeout = std::chrono::seconds(3);
    }
    if (!request.contextToken) {
        return;
    }
    if (request.contextToken->isCancelled()) {
        throw CancelledException(kRefreshCancelledReason);
    }
    request.cancelToken = request.contextToken;
}

} // namespace varnelo
