#pragma once

#include <QCoro/QCoroTask>

#include <exception>
#include <optional>
#include <type_traits>

namespace varnelo {

namespace detail {
template <typename T>
QCoro::Task<std::optional<std::conditional_t<std::is_void_v<T>, bool, T>>>
catchingTask(QCoro::Task<T> task, std::exception_ptr* error) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            co_return true;
        } else {
            co_return co_await std::move(task);
        }
    } catch (...) {
        *error = std::current_exception();
        co_return std::nullopt;
    }
}
} // namespace detail

// Runs a task to its end in a nested event loop and returns its value or rethrows its error
// (QCoro::waitFor would hang on an error). For tests, benchmarks and the entry point only.
template <typename T>
T runTask(QCoro::Task<T> task) {
    std::exception_ptr error;
    auto result = QCoro::waitFor(detail::catchingTask<T>(std::move(task), &error));
    if (error) {
        std::rethrow_exception(error);
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*result);
    }
}

} // namespace varnelo
