#pragma once

#include <QCoro/QCoroTask>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace varnelo {

// The outcome of a task held as a value: its error, or its value (nothing for a void task).
template <typename T>
struct Captured {
    std::exception_ptr error;
    std::optional<T> value;

    // The value, or the error thrown again.
    T get() && {
        if (error) {
            std::rethrow_exception(error);
        }
        return std::move(*value);
    }
};

template <>
struct Captured<void> {
    std::exception_ptr error;

    void get() && {
        if (error) {
            std::rethrow_exception(error);
        }
    }
};

// Waits for `task` and hands over its outcome without ever failing, for steps that need the
// outcomes of several fetches side by side.
template <typename T>
QCoro::Task<Captured<T>> capture(QCoro::Task<T> task) {
    Captured<T> outcome;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
        } else {
            outcome.value.emplace(co_await std::move(task));
        }
    } catch (...) {
        outcome.error = std::current_exception();
    }
    co_return outcome;
}

} // namespace varnelo
