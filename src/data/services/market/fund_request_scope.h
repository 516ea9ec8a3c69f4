#pragma once

#include "core/async/cancel_token.h"
#include "core/async/capture.h"
#include "core/async/clock.h"
#include "core/async/race.h"
#include "core/http/http_client.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>
#include <string>

namespace varnelo {

// Reason texts of the cancel tokens of request scopes.
inline constexpr const char* kRefreshTimeoutReason = "refresh_timeout";
inline constexpr const char* kRefreshFinishedReason = "refresh_finished";
inline constexpr const char* kRefreshInterruptedReason = "refresh_interrupted";
inline constexpr const char* kRefreshCancelledReason = "refresh_cancelled";

// Key of a table of fund-data requests in flight: a text, paired with the cancel token of the
// caller's scope (none outside any scope), so work of two scopes never shares one request.
struct FundFlightKey {
    std::string text;
    std::optional<CancelToken> token;

    bool operator<(const FundFlightKey& other) const;
    bool operator==(const FundFlightKey& other) const;
};

// The unit of work a fund-data request belongs to. Every fund-data call takes it as an explicit
// argument (coroutines of different units interleave on one thread, so there is no "current"
// scope): its requests carry the scope's token, so one cancel ends all of them, and a request
// started after the scope has ended is refused. A default scope is outside any unit of work.
class FundRequestScope {
public:
    FundRequestScope() = default;
    explicit FundRequestScope(CancelToken token)
        : token_(std::move(token)) {}

    // The scope's token; none outside any scope.
    const std::optional<CancelToken>& currentToken() const { return token_; }

    // Marks `request` as started in this scope (the interceptor attached to the client acts on it).
    void applyTo(HttpRequest& request) const { request.contextToken = token_; }

    // The sharing key of `text` for this scope.
    FundFlightKey flightKey(std::string text) const { return {std::move(text), token_}; }

    // Runs `action` in a scope of `token`, limited to `timeout`: fails at once when the token is
    // already cancelled (the action is not started); fails with CancelledException as soon as the
    // token is cancelled; on time-out cancels the token with "refresh_timeout" and fails with
    // TimeoutException "基金刷新超时". However it ends, a token still live is then cancelled with
    // "refresh_finished", which aborts the requests the action left running.
    template <typename T>
    static QCoro::Task<T> run(Clock& clock, CancelToken token, Duration timeout,
                              std::function<QCoro::Task<T>(FundRequestScope)> action);

    // Adds the fund-data request interceptor to `client` unless it already has one.
    static void attach(HttpClient& client);

private:
    std::optional<CancelToken> token_;
};

// Runs fund-data work in scopes that its owner can cancel all at once (app to background, user
// change, manual sync, disposal).
class FundRequestGroup {
public:
    explicit FundRequestGroup(Clock& clock)
        : clock_(clock) {}

    // `action` in a scope of a new token of this group (see FundRequestScope::run).
    template <typename T>
    QCoro::Task<T> run(Duration timeout, std::function<QCoro::Task<T>(FundRequestScope)> action) {
        return FundRequestScope::run<T>(clock_, tokens_.newToken(), timeout, std::move(action));
    }

    // Cancels the token of every run that has not ended with "refresh_interrupted", in start order.
    void cancelPending() { tokens_.cancelAll(kRefreshInterruptedReason); }

    // Runs that have not ended.
    std::size_t pendingCount() const { return tokens_.liveCount(); }

private:
    Clock& clock_;
    // A run's token is cancelled when the run ends, so the group drops it then.
    CancelGroup tokens_;
};

// The one interceptor of a fund-data client: a request marked "shortRefreshSource" gets a 3 s
// connect time-out; a request of a scope takes the scope's token as its cancel token, and one of a
// scope already cancelled is refused with "refresh_cancelled" before anything is sent.
class FundRequestInterceptor final : public HttpInterceptor {
public:
    void onRequest(HttpRequest& request) override;
};

template <typename T>
QCoro::Task<T> FundRequestScope::run(Clock& clock, CancelToken token, Duration timeout,
                                     std::function<QCoro::Task<T>(FundRequestScope)> action) {
    token.throwIfCancelled();
    const FundRequestScope scope(token);
    std::function<QCoro::Task<T>()> raced = [scope, token, action = std::move(action)]() {
        return raceCancel<T>([scope, action]() { return action(scope); }, token);
    };
    std::function<T()> onTimeout = [token, timeout]() mutable -> T {
        token.cancel(kRefreshTimeoutReason);
        throw TimeoutException("基金刷新超时", timeout);
    };
    QCoro::Task<T> limited = withTimeLimit<T>(std::move(raced), clock, timeout, std::move(onTimeout));
    QCoro::Task<Captured<T>> captured = capture<T>(std::move(limited));
    Captured<T> outcome = co_await std::move(captured);
    if (!token.isCancelled()) {
        token.cancel(kRefreshFinishedReason);
    }
    co_return std::move(outcome).get();
}

} // namespace varnelo
