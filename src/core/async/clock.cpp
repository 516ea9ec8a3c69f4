/*
 * Suspends coroutines for a delay and runs one-shot callbacks on Qt timers. A sleep parks its
 * coroutine behind one scheduled callback and, given a token, one cancel subscription; whichever
 * fires first disarms the other before it resumes the coroutine. A shared active flag links a
 * timer to its handle: firing and cancelling both clear it, which turns the other into a no-op.
 */
#include "core/async/clock.h"

#include "core/errors/app_exception.h"
#include "core/log/step_probe.h"

#include <QPointer>
#include <QTimer>

#include <coroutine>

namespace varnelo {
namespace {

struct _SleepState {
    Clock& clock;
    Duration delay;
    std::optional<CancelToken> token;
    TimerHandle timer;
    CancelSubscription subscription;
    bool cancelled = false;
    std::string reason;
};

// Awaiters hold their state by pointer: GCC 12 copies an awaiter named in a co_await expression.
struct _SleepAwaiter {
    std::shared_ptr<_SleepState> state;

    bool await_ready() const {
        if (state->token && state->token->isCancelled()) {
            state->cancelled = true;
            state->reason = state->token->reason();
            return true;
        }
        return false;
    }

    void await_suspend(std::coroutine_handle<> handle) const {
        // The awaiter in the suspended coroutine's frame owns the state, so the callbacks borrow a
        // raw pointer. Resuming may end that frame, so it must stay their last step.
        _SleepState* s = state.get();
        s->timer = s->clock.schedule(s->delay, [s, handle] {
            s->subscription.reset();
            handle.resume();
        });
        if (s->token) {
            s->subscription = s->token->onCancel([s, handle](const std::string& why) {
                s->cancelled = true;
                s->reason = why;
                s->timer.cancel();
                handle.resume();
            });
        }
    }

    void await_resume() const {
        if (state->cancelled) {
            throw CancelledException(state->reason);
        }
    }
};

} // namespace

void TimerHandle::cancel() {
    if (!state_ || !state_->active) {
        return;
    }
    // Cleared before onCancel runs, so a repeated or nested cancel returns above.
    state_->active = false;
    if (auto onCancel = std::move(state_->onCancel)) {
        onCancel();
    }
}

QCoro::Task<> Clock::sleep(Duration delay, std::optional<CancelToken> token) {
    // Named, not a temporary: GCC 12 destroys non-trivial temporaries of a co_await expression twice.
    const _SleepAwaiter awaiter{std::make_shared<_SleepState>(_SleepState{*this, delay, std::move(token)})};
    co_await awaiter;
}

Clock& Clock::system() {
    static SystemClock clock;
    return clock;
}

Instant SystemClock::now() const {
    return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
}

Duration SystemClock::monotonicNow() const {
    return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch());
}

TimerHandle SystemClock::schedule(Duration delay, std::function<void()> callback) {
    auto state = std::make_shared<TimerHandle::State>();
    auto* timer = new QTimer();
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, state, callback = std::move(callback)] {
        timer->deleteLater();
        if (!state->active) {
            return;
        }
        // Cleared before the callback, so cancelling the handle from inside it does nothing.
        state->active = false;
        state->onCancel = nullptr;
        const ScopedStep step("clock timer");
        callback();
    });
    // A handle can outlive its timer, which deletes itself after firing; the QPointer is null by
    // then.
    state->onCancel = [guard = QPointer<QTimer>(timer)] {
        if (guard) {
            guard->stop();
            guard->deleteLater();
        }
    };
    // Rounded up so that 1500 microseconds wait 2 ms, not 1. A negative delay becomes 0, and the
    // count is capped to fit the int that QTimer takes.
    const auto millis = std::chrono::ceil<std::chrono::milliseconds>(std::max(delay, Duration::zero()));
    timer->start(static_cast<int>(std::min<std::int64_t>(millis.count(), INT32_MAX)));
    return TimerHandle(std::move(state));
}

} // namespace varnelo
