#pragma once

#include "core/async/cancel_token.h"
#include "core/async/clock.h"
#include "core/async/shared_result.h"
#include "core/errors/app_exception.h"

#include <functional>
#include <memory>
#include <string>

namespace varnelo {

// A step that ran past its time limit; `limit` is the limit it had.
class TimeoutException : public AppException {
public:
    TimeoutException(const std::string& message, Duration limit)
        : AppException(message)
        , limit_(limit) {}

    Duration limit() const { return limit_; }

private:
    Duration limit_;
};

namespace detail {
template <typename T>
using TaskStarter = std::function<QCoro::Task<T>()>;

// Starts `start` and completes `result` with its outcome; `start` is kept alive until the run has
// ended, also when nobody waits for `result` any more.
template <typename T>
void startInto(TaskStarter<T> start, SharedResult<T> result) {
    auto keep = std::make_shared<TaskStarter<T>>(std::move(start));
    completeFrom<T>((*keep)(), result, [keep] {});
}

// Completes `to` with the outcome of `from`, unless `*skip` is set by then.
template <typename T>
QCoro::Task<> forwardUnless(SharedResult<T> from, SharedResult<T> to, std::shared_ptr<bool> skip) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await from.wait();
            if (!*skip) {
                to.setValue();
            }
        } else {
            T value = co_await from.wait();
            if (!*skip) {
                to.setValue(std::move(value));
            }
        }
    } catch (...) {
        if (!*skip) {
            to.setError(std::current_exception());
        }
    }
}
} // namespace detail

// Races the run of `start` against `token`: the run's value or error, or CancelledException with
// the token's reason as soon as the token is cancelled, whichever comes first. A token that is
// already cancelled fails at once and `start` is not called. The losing run goes on unawaited and
// its result is dropped.
template <typename T>
QCoro::Task<T> raceCancel(std::function<QCoro::Task<T>()> start, CancelToken token) {
    token.throwIfCancelled();
    SharedResult<T> result;
    const CancelSubscription subscription = token.onCancel([result](const std::string& reason) mutable {
        result.setError(std::make_exception_ptr(CancelledException(reason)));
    });
    detail::startInto<T>(std::move(start), result);
    co_return co_await result.wait();
}

// Limits the run of `start` to `limit` of `clock`'s time. When the limit passes first, `onExpiry`
// decides the result: what it returns, or what it throws (without `onExpiry`, TimeoutException
// "操作超时"). The run goes on unawaited and its late result is dropped.
template <typename T>
QCoro::Task<T> withTimeLimit(std::function<QCoro::Task<T>()> start, Clock& clock, Duration limit,
                             std::function<T()> onExpiry = {}) {
    SharedResult<T> run;
    SharedResult<T> result;
    // Set before `onExpiry` runs: whatever the handler causes (a cancelled token ending the run at
    // once) must not overtake the handler's own result.
    const auto expired = std::make_shared<bool>(false);
    detail::startInto<T>(std::move(start), run);
    detail::forwardUnless<T>(run, result, expired);
    struct TimerGuard {
        TimerHandle handle;
        ~TimerGuard() { handle.cancel(); }
    };
    // Cancelled as soon as this step ends, so `onExpiry` never runs after the result is known.
    const TimerGuard timer{
        clock.schedule(limit, [result, expired, limit, onExpiry = std::move(onExpiry)]() mutable {
            if (result.isDone()) {
                return;
            }
            *expired = true;
            try {
                if (!onExpiry) {
                    throw TimeoutException("操作超时", limit);
                }
                if constexpr (std::is_void_v<T>) {
                    onExpiry();
                    result.setValue();
                } else {
                    result.setValue(onExpiry());
                }
            } catch (...) {
                result.setError(std::current_exception());
            }
        })};
    co_return co_await result.wait();
}

} // namespace varnelo
