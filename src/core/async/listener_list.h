#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace varnelo {

// Keeps a listener registered while it lives; destroying or resetting it removes the listener.
class ListenerHandle {
public:
    ListenerHandle() = default;
    explicit ListenerHandle(std::function<void()> remove)
        : remove_(std::move(remove)) {}
    ListenerHandle(ListenerHandle&& other) noexcept
        : remove_(std::exchange(other.remove_, {})) {}
    ListenerHandle& operator=(ListenerHandle&& other) noexcept {
        if (this != &other) {
            reset();
            remove_ = std::exchange(other.remove_, {});
        }
        return *this;
    }
    ListenerHandle(const ListenerHandle&) = delete;
    ListenerHandle& operator=(const ListenerHandle&) = delete;
    ~ListenerHandle() { reset(); }

    bool isActive() const { return static_cast<bool>(remove_); }
    void reset() {
        if (auto remove = std::exchange(remove_, {})) {
            remove();
        }
    }

private:
    std::function<void()> remove_;
};

// Listeners of one kind of event, called in the order they were added. A listener removed while
// an event is being delivered is not called any more, also for that event; one added meanwhile
// first hears the next event.
template <typename... Args>
class ListenerList {
    struct Entry {
        std::function<void(Args...)> callback;
        bool active = true;
    };
    using Entries = std::vector<std::shared_ptr<Entry>>;

public:
    [[nodiscard]] ListenerHandle add(std::function<void(Args...)> callback) {
        auto entry = std::make_shared<Entry>(Entry{std::move(callback)});
        entries_->push_back(entry);
        return ListenerHandle(
            [weakEntries = std::weak_ptr<Entries>(entries_), weakEntry = std::weak_ptr<Entry>(entry)] {
                const auto entries = weakEntries.lock();
                const auto target = weakEntry.lock();
                if (!entries || !target) {
                    return;
                }
                target->active = false;
                std::erase(*entries, target);
            });
    }

    void notify(const Args&... args) const {
        const Entries snapshot = *entries_;
        for (const auto& entry : snapshot) {
            if (entry->active) {
                entry->callback(args...);
            }
        }
    }

    std::size_t size() const { return entries_->size(); }

private:
    std::shared_ptr<Entries> entries_ = std::make_shared<Entries>();
};

} // namespace varnelo
