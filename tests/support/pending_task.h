#pragma once

#include "core/async/capture.h"

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace varnelo::testing {

// Runs the event loop until `condition` holds or `timeout` of real time has passed; false on
// time-out. For waiting on socket traffic: time in tests is driven by the fake clock. The default
// limit only stops a hung test: a sanitized run on two busy cores can be ten times slower.
inline constexpr std::chrono::milliseconds kRealTimeLimit = std::chrono::seconds(120);
bool processEventsUntil(const std::function<bool()>& condition,
                        std::chrono::milliseconds timeout = kRealTimeLimit);

// The reason of a CancelledException; "not a cancellation: <text>" for any other failure or none.
std::string cancelReasonOf(const std::exception_ptr& error);

// A task started now and left running, whose outcome a test inspects later (for example after
// moving the fake clock), instead of awaiting it at once.
template <typename T>
class PendingTask {
public:
    explicit PendingTask(QCoro::Task<T> task)
        : outcome_(std::make_shared<std::optional<Captured<T>>>()) {
        _keep(std::move(task), outcome_);
    }

    bool isDone() const { return outcome_->has_value(); }
    // Runs the event loop until the task has ended; false when it has not within `timeout`.
    bool wait(std::chrono::milliseconds timeout = kRealTimeLimit) const {
        return processEventsUntil([this] { return isDone(); }, timeout);
    }
    std::exception_ptr error() const { return isDone() ? (*outcome_)->error : nullptr; }
    // The value, or the error thrown again (the task must have ended).
    T get() const {
        Captured<T> copy = **outcome_;
        return std::move(copy).get();
    }

private:
    static QCoro::Task<> _keep(QCoro::Task<T> task, std::shared_ptr<std::optional<Captured<T>>> outcome) {
        QCoro::Task<Captured<T>> captured = capture<T>(std::move(task));
        *outcome = co_await std::move(captured);
    }

    std::shared_ptr<std::optional<Captured<T>>> outcome_;
};

} // namespace varnelo::testing
