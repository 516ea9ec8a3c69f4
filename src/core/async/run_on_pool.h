#pragma once

#include "core/async/thread_handoff.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <QFutureInterface>
#include <QRunnable>
#include <QThreadPool>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace varnelo {

namespace detail {
template <typename T>
struct WorkerOutcome {
    std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
    std::exception_ptr error;
};

// One job of runOnPool: made whole before the pool gets it, so nothing of it is written after the
// hand-off; the pool deletes it on its thread after run(). The outcome goes back through `outcome`,
// not through the future, which only says that it is there. The job lets go of the work and the
// outcome before it says so: what it still held then (a failure the caller is reading) would be
// freed on the pool thread while the caller uses it.
template <typename F, typename T>
class PoolJob final : public QRunnable {
public:
    PoolJob(F work, std::shared_ptr<WorkerOutcome<T>> outcome, QFutureInterface<void> done)
        : work_(std::move(work))
        , outcome_(std::move(outcome))
        , done_(std::move(done)) {}

    void run() override {
        // The job itself is the token: reading a member for it would come before the hand-off.
        takeOver(this);
        {
            const std::shared_ptr<WorkerOutcome<T>> outcome = std::move(outcome_);
            try {
                if constexpr (std::is_void_v<T>) {
                    (*work_)();
                    outcome->value.emplace();
                } else {
                    outcome->value.emplace((*work_)());
                }
            } catch (...) {
                outcome->error = std::current_exception();
            }
            work_.reset();
            handOff(outcome.get());
        }
        done_.reportFinished();
    }

private:
    std::optional<F> work_;
    std::shared_ptr<WorkerOutcome<T>> outcome_;
    QFutureInterface<void> done_;
};
} // namespace detail

// Runs `work` on a thread of `pool` without waiting for it (freeing what the UI thread let go of).
// `work` must not throw; it is destroyed on the pool's thread.
template <typename F>
void startOnPool(QThreadPool& pool, F work) {
    class Job final : public QRunnable {
    public:
        explicit Job(F work)
            : work_(std::move(work)) {}
        void run() override {
            takeOver(this);
            work_();
        }

    private:
        F work_;
    };
    auto* job = new Job(std::move(work));
    handOff(job);
    pool.start(job);
}

// Runs `work` on a thread of `pool` and resumes the caller on its own thread with the value, or
// rethrows the exception `work` threw. `work` must not touch anything the UI thread uses meanwhile;
// it is destroyed on the pool's thread.
template <typename F>
QCoro::Task<std::invoke_result_t<F&>> runOnPool(QThreadPool& pool, F work) {
    using T = std::invoke_result_t<F&>;
    const auto outcome = std::make_shared<detail::WorkerOutcome<T>>();
    QFuture<void> finished;
    {
        QFutureInterface<void> done;
        done.reportStarted();
        finished = done.future();
        auto* job = new detail::PoolJob<F, T>(std::move(work), outcome, std::move(done));
        handOff(job);
        pool.start(job);
    }
    co_await finished;
    takeOver(outcome.get());
    if (outcome->error) {
        std::rethrow_exception(outcome->error);
    }
    if constexpr (!std::is_void_v<T>) {
        co_return std::move(*outcome->value);
    }
}

} // namespace varnelo
