#pragma once

#include "core/async/clock.h"

namespace varnelo::testing {

// The system clock moved to another day: it starts at `start` and runs in real time, timers
// included. The fake-services run uses it so its pictures show the fixtures' trading day.
class ShiftedClock final : public Clock {
public:
    explicit ShiftedClock(Instant start)
        : offset_(start - Clock::system().now()) {}

    Instant now() const override { return Clock::system().now() + offset_; }
    Duration monotonicNow() const override { return Clock::system().monotonicNow(); }
    TimerHandle schedule(Duration delay, std::function<void()> callback) override {
        return Clock::system().schedule(delay, std::move(callback));
    }

private:
    Duration offset_;
};

} // namespace varnelo::testing
