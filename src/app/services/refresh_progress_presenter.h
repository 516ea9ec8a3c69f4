#pragma once

#include "core/async/clock.h"
#include "core/async/shared_result.h"

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

namespace varnelo {

// Throttles the intermediate states of a refresh run: the first is published at once, later ones at
// most once per interval, always the newest submitted; flush() waits until the last one is out.
// One per run, owned by it; dispose() drops what is pending and releases a waiting flush. Time
// through the injected clock; UI thread only.
template <typename State>
class RefreshProgressPresenter {
public:
    static constexpr Duration kInterval = std::chrono::milliseconds(16);

    RefreshProgressPresenter(Clock& clock, std::function<void(State)> publish)
        : clock_(clock)
        , publish_(std::move(publish)) {}
    ~RefreshProgressPresenter() { dispose(); }
    RefreshProgressPresenter(const RefreshProgressPresenter&) = delete;
    RefreshProgressPresenter& operator=(const RefreshProgressPresenter&) = delete;

    void submit(State state) {
        if (disposed_) {
            return;
        }
        if (!publishedOnce_) {
            _publishNow(std::move(state));
            return;
        }
        pending_ = std::move(state);
        const Duration remaining = _remaining();
        if (remaining > Duration::zero()) {
            _schedulePending(remaining);
        } else {
            _cancelTimer();
            _publishPending();
        }
    }

    QCoro::Task<> flush() {
        if (disposed_ || !pending_) {
            co_return;
        }
        const Duration remaining = _remaining();
        if (remaining > Duration::zero()) {
            _schedulePending(remaining);
            const SharedResult<> flushed = *flushed_;
            co_await flushed.wait();
        } else {
            _cancelTimer();
            _publishPending();
        }
    }

    // Publishes the state still pending at once, without waiting out the interval.
    void publishPendingNow() {
        if (disposed_ || !pending_) {
            return;
        }
        _cancelTimer();
        _publishPending();
    }

    void dispose() {
        if (disposed_) {
            return;
        }
        disposed_ = true;
        _cancelTimer();
        pending_.reset();
        _completeFlush();
    }

    bool hasPending() const { return pending_.has_value(); }

private:
    // Elapsed time: a wall clock set back must not stretch the throttle.
    Duration _remaining() const { return kInterval - (clock_.monotonicNow() - lastPublishedAt_); }

    void _publishNow(State state) {
        publishedOnce_ = true;
        publish_(std::move(state));
        // Measured from the end of the publication: a slow one leaves the screens their full interval.
        lastPublishedAt_ = clock_.monotonicNow();
    }

    void _schedulePending(Duration delay) {
        if (timer_) {
            return;
        }
        if (!flushed_) {
            flushed_ = SharedResult<>();
        }
        timer_ = clock_.schedule(delay, [this] { _onTimer(); });
    }

    void _onTimer() {
        timer_.reset();
        // Coarse system timers may fire a little early: the interval is a floor, so wait the rest.
        if (const Duration remaining = _remaining(); remaining > Duration::zero() && !disposed_) {
            _schedulePending(remaining);
            return;
        }
        _publishPending();
    }

    void _publishPending() {
        timer_.reset();
        std::optional<State> pending = std::exchange(pending_, std::nullopt);
        if (!disposed_ && pending) {
            _publishNow(std::move(*pending));
        }
        _completeFlush();
    }

    void _cancelTimer() {
        if (timer_) {
            timer_->cancel();
        }
        timer_.reset();
    }

    void _completeFlush() {
        if (flushed_) {
            SharedResult<> flushed = *flushed_;
            flushed_.reset();
            flushed.setValue();
        }
    }

    Clock& clock_;
    std::function<void(State)> publish_;
    std::optional<TimerHandle> timer_;
    std::optional<SharedResult<>> flushed_;
    std::optional<State> pending_;
    Duration lastPublishedAt_{};
    bool publishedOnce_ = false;
    bool disposed_ = false;
};

} // namespace varnelo
