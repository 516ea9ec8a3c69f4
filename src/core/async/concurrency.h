#pragma once

#include <QCoro/QCoroTask>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace varnelo {

namespace detail {
template <typename T>
struct ConcurrentRun {
    std::vector<T> items;
    std::size_t next = 0;
    std::exception_ptr firstFailure;
};

template <typename T>
QCoro::Task<> concurrentWorker(std::shared_ptr<ConcurrentRun<T>> run,
                               std::function<QCoro::Task<>(T)> action) {
    while (run->next < run->items.size()) {
        T item = run->items[run->next++];
        try {
            QCoro::Task<> step = action(std::move(item));
            co_await std::move(step);
        } catch (...) {
            if (!run->firstFailure) {
                run->firstFailure = std::current_exception();
            }
            co_return;
        }
    }
}
} // namespace detail

// Runs `action` on every item, at most `limit` at a time: min(limit, items) workers share one
// cursor, each taking the next item when its step has ended. A worker whose step fails stops while
// the others go on; the run ends when every worker has, failing with the first failure if any.
template <typename T>
QCoro::Task<> forEachConcurrently(std::vector<T> items, std::size_t limit,
                                  std::function<QCoro::Task<>(T)> action) {
    auto run = std::make_shared<detail::ConcurrentRun<T>>();
    run->items = std::move(items);
    std::vector<QCoro::Task<>> workers;
    const std::size_t count = std::min(limit, run->items.size());
    workers.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        workers.push_back(detail::concurrentWorker<T>(run, action));
    }
    for (QCoro::Task<>& worker : workers) {
        co_await std::move(worker);
    }
    if (run->firstFailure) {
        std::rethrow_exception(run->firstFailure);
    }
}

} // namespace varnelo
