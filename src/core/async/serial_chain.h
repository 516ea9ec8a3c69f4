#pragma once

#include "core/async/shared_result.h"

#include <functional>
#include <memory>

namespace varnelo {

// Runs jobs one after another in call order. A failed job never blocks the next one, and each
// caller gets only its own job's value or error.
class SerialChain {
public:
    SerialChain()
        : state_(std::make_shared<State>()) {
        state_->tail.setValue();
    }

    // Queues `job` behind every job queued before it. `job` (often a coroutine lambda) is kept
    // alive until it has ended.
    template <typename T>
    QCoro::Task<T> run(std::function<QCoro::Task<T>()> job) {
        const auto state = state_;
        const SharedResult<> previous = state->tail;
        SharedResult<> mine;
        state->tail = mine;
        ++state->pending;
        co_await previous.wait();
        struct Done {
            std::shared_ptr<State> state;
            SharedResult<> mine;
            ~Done() {
                --state->pending;
                mine.setValue();
            }
        };
        Done done{state, mine};
        co_return co_await job();
    }

    // Waits until every job queued so far has ended.
    QCoro::Task<> idle() const {
        const SharedResult<> tail = state_->tail;
        co_await tail.wait();
    }

    // Jobs queued and not yet ended.
    int pending() const { return state_->pending; }

private:
    struct State {
        SharedResult<> tail;
        int pending = 0;
    };
    std::shared_ptr<State> state_;
};

} // namespace varnelo
