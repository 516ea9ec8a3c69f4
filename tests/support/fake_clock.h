#pragma once

#include "core/async/clock.h"

#include <map>
#include <utility>

namespace varnelo::testing {

// A clock whose time moves only when a test advances it. Timers fire in due order, each seeing
// now() at its due time; callbacks may schedule more timers, which fire in the same advance when due.
// As with Qt's timers, a timer is due after elapsed (monotonic) time: setNow() steps the wall clock
// and moves no timer already armed.
class FakeClock final : public Clock {
public:
    explicit FakeClock(Instant start);

    Instant now() const override { return now_; }
    // Moves with advance() only: setNow() sets the wall clock and leaves it alone.
    Duration monotonicNow() const override { return monotonic_; }
    TimerHandle schedule(Duration delay, std::function<void()> callback) override;

    // Lets `duration` of time elapse: both clocks move, due timers fire.
    void advance(Duration duration);
    // advance() by the wall-clock distance to `target` (nothing when it is not ahead).
    void advanceTo(Instant target);
    // Fires the timers due now (zero-delay timers included) without moving time.
    void runDue() { advance(Duration::zero()); }
    // Steps the wall clock (a user or a time resync setting it): no time elapses, no timer moves.
    void setNow(Instant instant) { now_ = instant; }
    std::size_t pendingTimers() const;
    // The wall-clock instant at which the earliest pending timer fires if the wall clock is not
    // stepped meanwhile; nullopt when none is pending.
    std::optional<Instant> nextDue() const;
    // Elapsed time until the earliest pending timer fires; nullopt when none is pending.
    std::optional<Duration> nextDueIn() const;
    // How many timers were ever scheduled: tells a test whether something armed a new timer.
    std::uint64_t scheduledCount() const { return sequence_; }

private:
    struct Entry {
        std::shared_ptr<TimerHandle::State> state;
        std::function<void()> callback;
    };
    void _elapseTo(Duration monotonic);

    Instant now_;
    Duration monotonic_{};
    std::uint64_t sequence_ = 0;
    // Keyed by the monotonic due time, then by scheduling order.
    using Timers = std::map<std::pair<Duration, std::uint64_t>, Entry>;
    // Shared so a handle that outlives the clock can still be cancelled safely.
    std::shared_ptr<Timers> timers_ = std::make_shared<Timers>();
};

// An instant from UTC fields.
Instant utcInstant(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                   int microsecond = 0);

} // namespace varnelo::testing
