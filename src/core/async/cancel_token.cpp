/*
 * Copies of a token share one State, which holds the flag, the reason and the callbacks.
 * Subscriptions and groups refer to it weakly, so they never keep a token alive. Cancelling marks
 * the state first and then runs the callbacks, synchronously and in order of registration.
 */
#include "core/async/cancel_token.h"

#include "core/errors/app_exception.h"

#include <algorithm>
#include <map>

namespace varnelo {

struct CancelToken::State {
    bool cancelled = false;
    std::string reason;
    // Starts at 1 because a subscription uses id 0 for "nothing registered".
    std::uint64_t nextId = 1;
    std::map<std::uint64_t, std::function<void(const std::string&)>> callbacks;
};

CancelToken::CancelToken()
    : state_(std::make_shared<State>()) {}

bool CancelToken::isCancelled() const {
    return state_->cancelled;
}

const std::string& CancelToken::reason() const {
    return state_->reason;
}

void CancelToken::cancel(const std::string& reason) {
    if (state_->cancelled) {
        return;
    }
    state_->cancelled = true;
    state_->reason = reason;
    // Callbacks may resume coroutines that register or drop subscriptions: run a detached copy.
    auto callbacks = std::move(state_->callbacks);
    // A moved-from map has no guaranteed content, so it is emptied explicitly.
    state_->callbacks.clear();
    // A callback may destroy the last token; this reference keeps the reason text valid for the
    // rest.
    const auto keepAlive = state_;
    for (auto& [id, callback] : callbacks) {
        callback(keepAlive->reason);
    }
}

void CancelToken::throwIfCancelled() const {
    if (state_->cancelled) {
        throw CancelledException(state_->reason);
    }
}

CancelSubscription CancelToken::onCancel(std::function<void(const std::string&)> callback) const {
    // The callback runs before this returns, and the empty subscription has nothing to undo.
    if (state_->cancelled) {
        callback(state_->reason);
        return {};
    }
    const std::uint64_t id = state_->nextId++;
    state_->callbacks.emplace(id, std::move(callback));
    return CancelSubscription(state_, id);
}

CancelSubscription::CancelSubscription(CancelSubscription&& other) noexcept
    : state_(std::move(other.state_))
    , id_(other.id_) {
    other.id_ = 0;
}

CancelSubscription& CancelSubscription::operator=(CancelSubscription&& other) noexcept {
    if (this != &other) {
        // Ends the registration held so far before taking over the other one.
        reset();
        state_ = std::move(other.state_);
        id_ = other.id_;
        other.id_ = 0;
    }
    return *this;
}

CancelSubscription::~CancelSubscription() {
    reset();
}

void CancelSubscription::reset() {
    // After a cancel the callbacks are gone from the state, so the erase finds nothing.
    if (auto state = state_.lock(); state && id_ != 0) {
        state->callbacks.erase(id_);
    }
    state_.reset();
    id_ = 0;
}

CancelToken CancelGroup::newToken() {
    // Dropping dead entries here keeps the list from growing with every token handed out.
    _prune();
    CancelToken token;
    tokens_.push_back(token.state_);
    return token;
}

void CancelGroup::cancelAll(const std::string& reason) {
    // Callbacks may call newToken; such tokens join the fresh list and are not cancelled by this
    // call.
    auto tokens = std::move(tokens_);
    tokens_.clear();
    for (const auto& weak : tokens) {
        if (auto state = weak.lock()) {
            CancelToken(state).cancel(reason);
        }
    }
}

std::size_t CancelGroup::liveCount() const {
    _prune();
    return tokens_.size();
}

void CancelGroup::_prune() const {
    std::erase_if(tokens_, [](const auto& weak) {
        const auto state = weak.lock();
        return !state || state->cancelled;
    });
}

} // namespace varnelo
