#pragma once

#include <QCoro/QCoroTask>

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

namespace varnelo {

// A result that any number of callers can await, unlike a QCoro::Task (which can be awaited once).
// Copies share one state. Waiters resume in the order they started waiting, inside the call that
// completes the result; each gets a copy of the value, or the same error.
template <typename T = void>
class SharedResult {
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    struct State {
        std::optional<Stored> value;
        std::exception_ptr error;
        std::vector<std::coroutine_handle<>> waiters;
        bool done() const { return value.has_value() || error != nullptr; }
    };

    struct Awaiter {
        std::shared_ptr<State> state;
        bool await_ready() const noexcept { return state->done(); }
        void await_suspend(std::coroutine_handle<> handle) { state->waiters.push_back(handle); }
        void await_resume() const {}
    };

public:
    SharedResult()
        : state_(std::make_shared<State>()) {}

    bool isDone() const { return state_->done(); }
    bool hasError() const { return state_->error != nullptr; }

    template <typename U = T>
    requires(!std::is_void_v<U>) void setValue(U value) {
        if (state_->done()) {
            return;
        }
        state_->value.emplace(std::move(value));
        _resumeAll();
    }

    template <typename U = T>
    requires std::is_void_v<U>
    void setValue() {
        if (state_->done()) {
            return;
        }
        state_->value.emplace();
        _resumeAll();
    }

    void setError(std::exception_ptr error) {
        if (state_->done()) {
            return;
        }
        state_->error =
            error ? std::move(error) : std::make_exception_ptr(std::runtime_error("unknown failure"));
        _resumeAll();
    }

    // Waits for the result; returns a copy of the value or rethrows the error.
    QCoro::Task<T> wait() const {
        const auto state = state_;
        // Named, not a temporary: GCC 12 destroys non-trivial temporaries of a co_await expression twice.
        Awaiter awaiter{state};
        co_await awaiter;
        if (state->error) {
            std::rethrow_exception(state->error);
        }
        if constexpr (!std::is_void_v<T>) {
            // A prvalue: QCoro's return_value would move out of an lvalue, emptying the value
            // for every later waiter.
            co_return T(*state->value);
        }
    }

    // Same state (identity).
    bool operator==(const SharedResult& other) const { return state_ == other.state_; }

private:
    void _resumeAll() {
        const auto keepAlive = state_;
        auto waiters = std::move(keepAlive->waiters);
        keepAlive->waiters.clear();
        for (auto handle : waiters) {
            handle.resume();
        }
    }

    std::shared_ptr<State> state_;
};

// Runs `task` to its end and completes `result` with its value or error.
template <typename T>
QCoro::Task<> completeFrom(QCoro::Task<T> task, SharedResult<T> result,
                           std::function<void()> beforeComplete = {}) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            if (beforeComplete) {
                beforeComplete();
            }
            result.setValue();
        } else {
            T value = co_await std::move(task);
            if (beforeComplete) {
                beforeComplete();
            }
            result.setValue(std::move(value));
        }
    } catch (...) {
        if (beforeComplete) {
            beforeComplete();
        }
        result.setError(std::current_exception());
    }
}

} // namespace varnelo
