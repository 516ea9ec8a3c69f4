#pragma once

#include "core/async/cancel_token.h"
#include "core/async/instant.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace varnelo {

// Handle of one scheduled callback; cancelling it keeps the callback from running.
class TimerHandle {
public:
    struct State {
        bool active = true;
        std::function<void()> onCancel;
    };

    TimerHandle() = default;
    explicit TimerHandle(std::shared_ptr<State> state)
        : state_(std::move(state)) {}

    bool isActive() const { return state_ && state_->active; }
    void cancel();

private:
    std::shared_ptr<State> state_;
};

// The one source of "now" and of timers. Services take a Clock& so tests drive time with a fake
// clock instead of waiting; nothing else reads the system clock.
class Clock {
public:
    virtual ~Clock() = default;

    virtual Instant now() const = 0;
    // Time elapsed since an arbitrary start, never moving backwards (the wall clock may be set
    // back): for spacing work out, never for dates.
    virtual Duration monotonicNow() const = 0;

    // Runs `callback` once, on the UI thread, after `delay` of this clock's time.
    virtual TimerHandle schedule(Duration delay, std::function<void()> callback) = 0;

    // Resumes after `delay`. With a token, fails with CancelledException as soon as the token is
    // cancelled (at once when it already is).
    QCoro::Task<> sleep(Duration delay, std::optional<CancelToken> token = std::nullopt);

    // The wall clock with Qt timers.
    static Clock& system();
};

class SystemClock final : public Clock {
public:
    Instant now() const override;
    Duration monotonicNow() const override;
    TimerHandle schedule(Duration delay, std::function<void()> callback) override;
};

} // namespace varnelo
