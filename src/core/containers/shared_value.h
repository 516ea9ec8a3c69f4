#pragma once

#include <memory>
#include <utility>

namespace varnelo {

// An immutable value held behind a shared pointer, so that successive published states share the
// collections they did not change instead of copying them. Never null.
template <typename T>
class SharedValue {
public:
    SharedValue()
        : ptr_(_emptyValue()) {}
    // Implicit on purpose: a freshly built collection can be passed wherever a shared one is expected.
    SharedValue(T value)
        : ptr_(std::make_shared<const T>(std::move(value))) {}
    // Copies only: a move would leave a null pointer behind.
    SharedValue(const SharedValue&) = default;
    SharedValue& operator=(const SharedValue&) = default;

    const T& operator*() const { return *ptr_; }
    const T* operator->() const { return ptr_.get(); }
    const T& get() const { return *ptr_; }

    // True when both hold the very same value object (not merely equal values).
    bool isSameAs(const SharedValue& other) const { return ptr_ == other.ptr_; }

private:
    static const std::shared_ptr<const T>& _emptyValue() {
        static const std::shared_ptr<const T> empty = std::make_shared<const T>();
        return empty;
    }

    std::shared_ptr<const T> ptr_;
};

} // namespace varnelo
