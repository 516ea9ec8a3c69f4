/*
 * Drives a manual clock from an ordered map of timers that schedule() fills and advance() drains.
 * Each step of advance() takes the earliest entry, moves wall and monotonic time to its due point,
 * then runs its callback. Cancelling through a handle erases the entry by its key.
 */
#include "support/fake_clock.h"

namespace varnelo::testing {

FakeClock::FakeClock(Instant start)
    : now_(start) {}

TimerHandle FakeClock::schedule(Duration delay, std::function<void()> callback) {
    auto state = std::make_shared<TimerHandle::State>();
    const auto key = std::make_pair(monotonic_ + std::max(delay, Duration::zero()), sequence_++);
    timers_->emplace(key, Entry{state, std::move(callback)});
    // Held weakly because the map owns the state and the state owns this lambda: a shared pointer
    // would form a cycle.
    state->onCancel = [weak = std::weak_ptr<Timers>(timers_), key] {
        if (auto timers = weak.lock()) {
            timers->erase(key);
        }
    };
    return TimerHandle(std::move(state));
}

void FakeClock::advance(Duration duration) {
    const Duration target = monotonic_ + std::max(duration, Duration::zero());
    while (!timers_->empty() && timers_->begin()->first.first <= target) {
        // Taken out before the callback runs, so the callback can change the map. With advance(10)
        // from 0, a timer due at 3 that schedules a delay of 4 gets key 7 and fires in the same
        // call.
        auto node = timers_->extract(timers_->begin());
        Entry entry = std::move(node.mapped());
        _elapseTo(node.key().first);
        if (!entry.state->active) {
            continue;
        }
        entry.state->active = false;
        entry.state->onCancel = nullptr;
        entry.callback();
    }
    _elapseTo(target);
}

void FakeClock::advanceTo(Instant target) {
    if (target > now_) {
        advance(target - now_);
    } else {
        runDue();
    }
}

void FakeClock::_elapseTo(Duration monotonic) {
    // A callback may itself call advance() beyond the outer target; without this check the outer
    // call would turn time back.
    if (monotonic > monotonic_) {
        now_ += monotonic - monotonic_;
        monotonic_ = monotonic;
    }
}

std::size_t FakeClock::pendingTimers() const {
    return timers_->size();
}

std::optional<Duration> FakeClock::nextDueIn() const {
    if (timers_->empty()) {
        return std::nullopt;
    }
    return std::max(timers_->begin()->first.first - monotonic_, Duration::zero());
}

std::optional<Instant> FakeClock::nextDue() const {
    const auto in = nextDueIn();
    if (!in) {
        return std::nullopt;
    }
    return now_ + *in;
}

Instant utcInstant(int year, int month, int day, int hour, int minute, int second, int microsecond) {
    using namespace std::chrono;
    const sys_days date{std::chrono::year(year) / std::chrono::month(static_cast<unsigned>(month)) /
                        std::chrono::day(static_cast<unsigned>(day))};
    return Instant(date + hours(hour) + minutes(minute) + seconds(second) + microseconds(microsecond));
}

} // namespace varnelo::testing
