#include "support/fake_clock.h"

namespace varnelo::testing {

FakeClock::FakeClock(Instant start)
    : now_(start) {}

TimerHandle FakeClock::schedule(Duration delay, std::function<void()> callback) {
    auto state = std::make_shared<TimerHandle::State>();
    const auto key = std::make_pair(now_ + std::max(delay, Duration::zero()), sequence_++);
    timers_->emplace(key, Entry{state, std::move(callback)});
    state->onCancel = [weak = std::weak_ptr<Timers>(timers_), key] {
        if (auto timers = weak.lock()) {
            timers->erase(key);
        }
    };
    return TimerHandle(std::move(state));
}

void FakeClock::advance(Duration duration) {
    advanceTo(now_ + duration);
}

void FakeClock::advanceTo(Instant target) {
    while (!timers_->empty() && timers_->begin()->first.first <= target) {
        auto node = timers_->extract(timers_->begin());
        Entry entry = std::move(node.mapped());
        _moveTo(node.key().first);
        if (!entry.state->active) {
            continue;
        }
        entry.state->active = false;
        entry.state->onCancel = nullptr;
        entry.callback();
    }
    _moveTo(target);
}

void FakeClock::_moveTo(Instant instant) {
    if (instant > now_) {
        monotonic_ += instant - now_;
        now_ = instant;
    }
}

std::size_t FakeClock::pendingTimers() const {
    return timers_->size();
}

std::optional<Instant> FakeClock::nextDue() const {
    if (timers_->empty()) {
        return std::nullopt;
    }
    return timers_->begin()->first.first;
}

Instant utcInstant(int year, int month, int day, int hour, int minute, int second, int microsecond) {
    using namespace std::chrono;
    const sys_days date{std::chrono::year(year) / std::chrono::month(static_cast<unsigned>(month)) /
                        std::chrono::day(static_cast<unsigned>(day))};
    return Instant(date + hours(hour) + minutes(minute) + seconds(second) + microseconds(microsecond));
}

} // namespace varnelo::testing
