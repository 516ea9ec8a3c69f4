#pragma once

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

class QThreadPool;

namespace varnelo {

namespace detail {
template <typename T>
struct WorkerOutcome {
    std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
    std::exception_ptr error;
};
} // namespace detail

// Runs `work` on a thread of `pool` and resumes the caller on its own thread with the value, or
// rethrows the exception `work` threw. `work` must not touch anything the UI thread uses meanwhile.
template <typename F>
QCoro::Task<std::invoke_result_t<F&>> runOnPool(QThreadPool& pool, F work) {
    using T = std::invoke_result_t<F&>;
    auto body = [work = std::move(work)]() mutable {
        detail::WorkerOutcome<T> outcome;
        try {
            if constexpr (std::is_void_v<T>) {
                work();
                outcome.value.emplace();
            } else {
                outcome.value.emplace(work());
            }
        } catch (...) {
            outcome.error = std::current_exception();
        }
        return outcome;
    };
    // Named first: GCC 12 destroys the captures of a lambda written inside co_await twice.
    auto future = QtConcurrent::run(&pool, std::move(body));
    detail::WorkerOutcome<T> outcome = co_await future;
    if (outcome.error) {
        std::rethrow_exception(outcome.error);
    }
    if constexpr (!std::is_void_v<T>) {
        co_return std::move(*outcome.value);
    }
}

} // namespace varnelo
