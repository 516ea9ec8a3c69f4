/*
 * Keeps a signed-in user's notification preferences current through a realtime channel, with a
 * cloud poll beside it. Each session or restart gets its own build, which holds the channel, the
 * poll timer and the subscription status. Replacing a build marks it disposed first, so its late
 * callbacks and polls do nothing. Going to the background stops the timer but keeps the channel;
 * returning refreshes at once and arms the timer again.
 */
#include "app/drivers/notification_preference_feed.h"

#include "app/drivers/app_foreground_state.h"
#include "app/drivers/shell_controller_port.h"
#include "core/async/detach.h"
#include "core/json/json.h"
#include "core/supabase/realtime_client.h"
#include "data/services/sync/user_config_sync_service.h"

namespace varnelo {

PreferenceEventSource::Channel UserConfigPreferenceEventSource::subscribe(
    const std::string& userId, std::function<void(const Json&)> onEvent, std::function<void(bool)> onStatus) {
    return sync_.subscribeNotificationPreferenceEvents(userId, std::move(onEvent), std::move(onStatus));
}

QCoro::Task<> UserConfigPreferenceEventSource::unsubscribe(Channel channel) {
    // The cast is unchecked, so the channel must be one that subscribe() of this source returned.
    auto channelOfSync = std::static_pointer_cast<RealtimeChannel>(std::move(channel));
    auto leaving = sync_.unsubscribeNotificationPreferenceEvents(std::move(channelOfSync));
    co_await std::move(leaving);
}

std::optional<std::string> UserConfigPreferenceEventSource::currentUserId() const {
    const AppSessionState session = auth_.getCurrentSession();
    if (!session.isSignedIn) {
        return std::nullopt;
    }
    return session.userId;
}

// State of one subscription. Callbacks hold it weakly, but a running poll shares ownership, so the
// disposed flag is needed beside the pointer's own expiry.
struct NotificationPreferenceFeed::Build {
    std::string userId;
    bool subscribed = false;
    bool everSubscribed = false;
    bool disposed = false;
    TimerHandle timer;
    PreferenceEventSource::Channel channel;
};

NotificationPreferenceFeed::NotificationPreferenceFeed(Clock& clock, ShellControllerPort& controller,
                                                       PreferenceEventSource& events,
                                                       AppForegroundState& foreground, QObject* parent)
    : QObject(parent)
    , clock_(clock)
    , controller_(controller)
    , events_(events)
    , foreground_(foreground) {
    connect(&foreground_, &AppForegroundState::foregroundChanged, this,
            &NotificationPreferenceFeed::_onForegroundChanged);
}

NotificationPreferenceFeed::~NotificationPreferenceFeed() {
    if (auto removal = _disposeBuild()) {
        // A destructor cannot await, so the removal is left to finish on its own; dispose() is the
        // way to wait for it.
        detach(std::move(*removal), "提醒设置订阅移除失败");
    }
}

void NotificationPreferenceFeed::setSession(const AppSessionState& session) {
    // Rebuilds even when the session is unchanged, and a signed-out session or an empty user id
    // leaves no build.
    session_ = session;
    restart();
}

void NotificationPreferenceFeed::restart() {
    if (auto removal = _disposeBuild()) {
        detach(std::move(*removal), "提醒设置订阅移除失败");
    }
    _build();
}

QCoro::Task<> NotificationPreferenceFeed::dispose() {
    // Set before the removal is awaited, so a setSession() or restart() arriving meanwhile cannot
    // build again.
    disposed_ = true;
    if (auto removal = _disposeBuild()) {
        co_await std::move(*removal);
    }
}

std::optional<std::string> NotificationPreferenceFeed::userId() const {
    return build_ ? std::optional<std::string>(build_->userId) : std::nullopt;
}

bool NotificationPreferenceFeed::isSubscribed() const {
    return build_ && build_->subscribed;
}

bool NotificationPreferenceFeed::hasChannel() const {
    return build_ && build_->channel;
}

bool NotificationPreferenceFeed::hasPollTimer() const {
    return build_ && build_->timer.isActive();
}

void NotificationPreferenceFeed::_build() {
    if (disposed_ || !session_.isSignedIn || !session_.userId || session_.userId->empty()) {
        return;
    }
    auto build = std::make_shared<Build>();
    build->userId = *session_.userId;
    build_ = build;
    // The build owns the channel, so strong captures in its callbacks could keep both alive in a
    // cycle.
    std::weak_ptr<Build> weak = build;
    build->channel = events_.subscribe(
        build->userId,
        [this, weak](const Json& event) {
            const auto current = weak.lock();
            if (!current || current->disposed) {
                return;
            }
            Json copy = event;
            // The event is tagged with the user this build subscribed for, replacing any userId it
            // carried.
            copy["userId"] = current->userId;
            detach(controller_.applyRemoteNotificationPreferenceEvent(std::move(copy)),
                   "实时偏好事件处理失败");
        },
        [this, weak](bool subscribed) {
            const auto current = weak.lock();
            if (!current || current->disposed) {
                return;
            }
            current->subscribed = subscribed;
            // The poll delay depends on the status, so a change starts a new full delay.
            _arm(current);
            if (!subscribed) {
                return;
            }
            // The first subscription is the start; only a later one means the feed was away.
            if (current->everSubscribed && events_.currentUserId() == current->userId) {
                detach(controller_.reconcileRemoteBusinessFactsSilently(true), "实时重连后核对云端失败");
            }
            // Set after the check above: statuses true, false, true reconcile once, at the third,
            // provided the same user is still signed in.
            current->everSubscribed = true;
        });
    _arm(build);
    // A build made in the background skips this refresh; _onForegroundChanged() does it on return.
    if (foreground_.isForeground()) {
        detach(controller_.refreshNotificationPreferencesFromCloud(), "提醒设置轮询失败");
    }
}

std::optional<QCoro::Task<>> NotificationPreferenceFeed::_disposeBuild() {
    const std::shared_ptr<Build> build = std::exchange(build_, nullptr);
    if (!build) {
        return std::nullopt;
    }
    // Marked before unsubscribing, so a callback arriving during the removal is ignored.
    build->disposed = true;
    build->timer.cancel();
    if (!build->channel) {
        return std::nullopt;
    }
    return events_.unsubscribe(std::exchange(build->channel, nullptr));
}

// Replaces any timer of the build, so at most one is pending; in the background it just cancels.
void NotificationPreferenceFeed::_arm(const std::shared_ptr<Build>& build) {
    build->timer.cancel();
    build->timer = {};
    if (build->disposed || !foreground_.isForeground()) {
        return;
    }
    const Duration delay = build->subscribed ? kPollWhileSubscribed : kPollWhileUnsubscribed;
    std::weak_ptr<Build> weak = build;
    build->timer = clock_.schedule(delay, [this, weak] {
        if (const auto current = weak.lock(); current && !current->disposed) {
            detach(_poll(current), "提醒设置轮询失败");
        }
    });
}

// Taking the pointer by value keeps the build alive across the await, even if the feed drops it
// meanwhile.
QCoro::Task<> NotificationPreferenceFeed::_poll(std::shared_ptr<Build> build) {
    if (foreground_.isForeground()) {
        try {
            auto polling = controller_.refreshNotificationPreferencesFromCloud();
            co_await std::move(polling);
        } catch (...) {
            // Caught here so that a failed poll still reaches the re-arm below and polling goes
            // on.
            debugPrintFailure("提醒设置轮询失败", std::current_exception());
        }
    }
    // The feed itself may be gone by now: only a live build may touch it.
    if (!build->disposed) {
        // The next delay starts after this poll has ended, so a slow poll pushes the following one
        // back.
        _arm(build);
    }
}

void NotificationPreferenceFeed::_onForegroundChanged(bool foreground) {
    const std::shared_ptr<Build> build = build_;
    if (!build) {
        return;
    }
    if (foreground) {
        detach(controller_.refreshNotificationPreferencesFromCloud(), "提醒设置轮询失败");
    }
    _arm(build);
}

} // namespace varnelo
