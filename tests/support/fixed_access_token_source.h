#pragma once

#include "core/async/shared_result.h"
#include "core/supabase/access_token_source.h"

#include <optional>
#include <string>
#include <utility>

namespace varnelo::testing {

// An access-token source with a fixed token, for services that call the product web API on the
// user's behalf. A renewal counts, may switch to another token, answers as set, or is held until
// the source is destroyed (a backend that never answers).
class FixedAccessTokenSource final : public AccessTokenSource {
public:
    explicit FixedAccessTokenSource(std::string token)
        : token_(std::move(token)) {}
    ~FixedAccessTokenSource() override { held_.setValue(false); }
    FixedAccessTokenSource(const FixedAccessTokenSource&) = delete;
    FixedAccessTokenSource& operator=(const FixedAccessTokenSource&) = delete;

    std::string currentAccessToken() const override { return token_; }

    QCoro::Task<bool> renewAccessToken(Duration limit) override {
        ++renewals_;
        lastLimit_ = limit;
        if (holdRenewals_) {
            SharedResult<bool> held = held_;
            co_return co_await held.wait();
        }
        if (renewedToken_) {
            token_ = *renewedToken_;
        }
        co_return renewalResult_;
    }

    void setToken(std::string token) { token_ = std::move(token); }
    // What the next renewals do: the token they switch to (none keeps it) and what they answer.
    void setRenewal(std::optional<std::string> renewedToken, bool result) {
        renewedToken_ = std::move(renewedToken);
        renewalResult_ = result;
    }
    void holdRenewals() { holdRenewals_ = true; }

    int renewals() const { return renewals_; }
    Duration lastLimit() const { return lastLimit_; }

private:
    std::string token_;
    std::optional<std::string> renewedToken_;
    bool renewalResult_ = false;
    bool holdRenewals_ = false;
    SharedResult<bool> held_;
    int renewals_ = 0;
    Duration lastLimit_{0};
};

} // namespace varnelo::testing
