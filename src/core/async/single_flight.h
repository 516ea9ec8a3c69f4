#pragma once

#include "core/async/shared_result.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace varnelo {

// One run at a time: while a run is in flight every caller shares it (its value or its error);
// once it has ended, the next call starts a new run.
template <typename T = void>
class SingleFlight {
public:
    SingleFlight()
        : slot_(std::make_shared<std::optional<SharedResult<T>>>()) {}

    bool isRunning() const { return slot_->has_value(); }

    // Awaits the running flight, or starts `start` as a new one. `start` (often a coroutine lambda)
    // is kept alive until its run has ended.
    QCoro::Task<T> run(std::function<QCoro::Task<T>()> start) {
        if (slot_->has_value()) {
            const SharedResult<T> current = **slot_;
            co_return co_await current.wait();
        }
        SharedResult<T> result;
        *slot_ = result;
        // The entry is cleared before the sharers resume, so a sharer that calls run() again
        // starts a fresh flight.
        completeFrom<T>(start(), result, [slot = slot_, result] {
            if (slot->has_value() && **slot == result) {
                slot->reset();
            }
        });
        co_return co_await result.wait();
    }

private:
    std::shared_ptr<std::optional<SharedResult<T>>> slot_;
};

// Single flight per key. An entry is removed when its run ends, and only if it is still the same
// entry (a newer run under the same key is kept).
template <typename Key, typename T>
class SingleFlightMap {
public:
    SingleFlightMap()
        : entries_(std::make_shared<std::map<Key, SharedResult<T>>>()) {}

    bool contains(const Key& key) const { return entries_->count(key) != 0; }
    std::size_t size() const { return entries_->size(); }
    void clear() { entries_->clear(); }

    QCoro::Task<T> run(const Key& key, std::function<QCoro::Task<T>()> start) {
        auto found = entries_->find(key);
        if (found != entries_->end()) {
            const SharedResult<T> shared = found->second;
            co_return co_await shared.wait();
        }
        SharedResult<T> result;
        entries_->emplace(key, result);
        completeFrom<T>(start(), result, [entries = entries_, key, result] {
            auto it = entries->find(key);
            if (it != entries->end() && it->second == result) {
                entries->erase(it);
            }
        });
        co_return co_await result.wait();
    }

private:
    std::shared_ptr<std::map<Key, SharedResult<T>>> entries_;
};

} // namespace varnelo
