#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace varnelo {

class CancelSubscription;

// A cancel signal with a reason text, shared by copies of the token. The first cancel wins;
// later cancels keep the first reason.
class CancelToken {
public:
    CancelToken();

    bool isCancelled() const;
    // The reason given to cancel(); empty while the token is live.
    const std::string& reason() const;

    void cancel(const std::string& reason);
    // Throws CancelledException with the reason when cancelled.
    void throwIfCancelled() const;

    // Calls `callback` with the reason when the token is cancelled (at once when it already is).
    // The registration ends when the returned subscription is destroyed.
    [[nodiscard]] CancelSubscription onCancel(std::function<void(const std::string&)> callback) const;

    // Identity: copies of one token are equal.
    bool operator==(const CancelToken& other) const { return state_ == other.state_; }
    std::uintptr_t id() const { return reinterpret_cast<std::uintptr_t>(state_.get()); }

private:
    friend class CancelSubscription;
    friend class CancelGroup;
    struct State;
    explicit CancelToken(std::shared_ptr<State> state)
        : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

class CancelSubscription {
public:
    CancelSubscription() = default;
    CancelSubscription(CancelSubscription&& other) noexcept;
    CancelSubscription& operator=(CancelSubscription&& other) noexcept;
    CancelSubscription(const CancelSubscription&) = delete;
    CancelSubscription& operator=(const CancelSubscription&) = delete;
    ~CancelSubscription();

    void reset();

private:
    friend class CancelToken;
    CancelSubscription(std::weak_ptr<CancelToken::State> state, std::uint64_t id)
        : state_(std::move(state))
        , id_(id) {}
    std::weak_ptr<CancelToken::State> state_;
    std::uint64_t id_ = 0;
};

// Hands out tokens and cancels every one of them that is still live in one call.
class CancelGroup {
public:
    CancelToken newToken();
    void cancelAll(const std::string& reason);
    std::size_t liveCount() const;

private:
    void _prune() const;
    mutable std::vector<std::weak_ptr<CancelToken::State>> tokens_;
};

} // namespace varnelo
