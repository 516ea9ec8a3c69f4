#pragma once

#include <exception>

namespace varnelo {

// A network or reachability problem that is worth retrying (also a time-out).
bool isRetryableCloudAuthError(const std::exception_ptr& error);

// The cloud login is missing or expired: the user has to sign in again.
bool isCloudSessionExpiredError(const std::exception_ptr& error);

} // namespace varnelo
