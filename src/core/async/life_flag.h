#pragma once

#include "core/errors/app_exception.h"

#include <memory>
#include <optional>
#include <utility>

namespace varnelo {

// Whether an object still stands after one of its coroutines waited: the object may be destroyed
// while its request is on its way, and the reply then resumes a coroutine whose `this` is gone.
// The coroutine copies watch() before the wait and checks it after; a timer's callback captures one.
class LifeFlag {
public:
    class Watch {
    public:
        bool alive() const { return *alive_; }
        // Ends the waiting coroutine when its object has gone.
        void throwIfGone() const {
            if (!*alive_) {
                throw CancelledException("对象已销毁");
            }
        }

    private:
        friend class LifeFlag;
        explicit Watch(std::shared_ptr<const bool> alive)
            : alive_(std::move(alive)) {}
        std::shared_ptr<const bool> alive_;
    };

    LifeFlag() = default;
    ~LifeFlag() { end(); }
    LifeFlag(const LifeFlag&) = delete;
    LifeFlag& operator=(const LifeFlag&) = delete;

    // The owner's destructor calls this first, before any member goes.
    void end() { *alive_ = false; }
    bool alive() const { return *alive_; }
    Watch watch() const { return Watch(alive_); }

private:
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// A pointer to an object with a LifeFlag, checked on every use: a coroutine that keeps it across a
// wait ends with CancelledException at its next touch of a gone object instead of reaching freed
// memory.
template <typename T>
class Watched {
public:
    Watched() = default;
    Watched(T* object, LifeFlag::Watch life)
        : object_(object)
        , life_(std::move(life)) {}

    explicit operator bool() const { return object_ != nullptr; }
    T* operator->() const { return &**this; }
    T& operator*() const {
        life_->throwIfGone();
        return *object_;
    }

private:
    T* object_ = nullptr;
    std::optional<LifeFlag::Watch> life_;
};

} // namespace varnelo
