#pragma once

#include "core/async/clock.h"
#include "core/json/json_fwd.h"
#include "data/services/sync/supabase_auth_service.h"

#include <QCoro/QCoroTask>
#include <QObject>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace varnelo {

class AppForegroundState;
class ShellControllerPort;
class UserConfigSyncService;

// Where the reminder-settings feed gets the user's preference events from.
class PreferenceEventSource {
public:
    using Channel = std::shared_ptr<void>;

    virtual ~PreferenceEventSource() = default;
    // Subscribes to the user's events; null when there is no backend. `onStatus` hears true when the
    // channel is subscribed and false for every other status.
    virtual Channel subscribe(const std::string& userId, std::function<void(const Json&)> onEvent,
                              std::function<void(bool subscribed)> onStatus) = 0;
    virtual QCoro::Task<> unsubscribe(Channel channel) = 0;
    // The account's signed-in user now; none when signed out.
    virtual std::optional<std::string> currentUserId() const = 0;
};

// The events of the realtime channel of UserConfigSyncService; the user of the auth service.
class UserConfigPreferenceEventSource final : public PreferenceEventSource {
public:
    UserConfigPreferenceEventSource(UserConfigSyncService& sync, const SupabaseAuthService& auth)
        : sync_(sync)
        , auth_(auth) {}

    Channel subscribe(const std::string& userId, std::function<void(const Json&)> onEvent,
                      std::function<void(bool)> onStatus) override;
    QCoro::Task<> unsubscribe(Channel channel) override;
    std::optional<std::string> currentUserId() const override;

private:
    UserConfigSyncService& sync_;
    const SupabaseAuthService& auth_;
};

// Keeps the signed-in user's reminder settings in step with other devices: the realtime channel of
// preference events (each event goes to the controller with the feed's user id), and a fallback poll
// on the injected clock, every 300 s while the channel is subscribed and every 60 s otherwise, only
// in the foreground. Every subscribed status after the first one reconciles the business document
// silently, for the same signed-in user only. Every new session value rebuilds it: the old channel is
// removed and its timer cancelled first; without a signed-in user it holds nothing.
class NotificationPreferenceFeed : public QObject {
    Q_OBJECT

public:
    static constexpr Duration kPollWhileSubscribed = std::chrono::seconds(300);
    static constexpr Duration kPollWhileUnsubscribed = std::chrono::seconds(60);

    NotificationPreferenceFeed(Clock& clock, ShellControllerPort& controller, PreferenceEventSource& events,
                               AppForegroundState& foreground, QObject* parent = nullptr);
    ~NotificationPreferenceFeed() override;

    // A new session value: rebuilds the feed for it.
    void setSession(const AppSessionState& session);
    // Disposes the current build and builds again for the last session value.
    void restart();
    // Stops for good and waits until the channel is removed (the end of the run).
    QCoro::Task<> dispose();

    // The user the feed follows; none while it holds nothing.
    std::optional<std::string> userId() const;
    bool isSubscribed() const;
    bool hasChannel() const;
    bool hasPollTimer() const;

private:
    struct Build;

    void _build();
    // Ends the current build; the channel removal it starts is handed back.
    std::optional<QCoro::Task<>> _disposeBuild();
    void _arm(const std::shared_ptr<Build>& build);
    QCoro::Task<> _poll(std::shared_ptr<Build> build);
    void _onForegroundChanged(bool foreground);

    Clock& clock_;
    ShellControllerPort& controller_;
    PreferenceEventSource& events_;
    AppForegroundState& foreground_;
    AppSessionState session_ = AppSessionState::signedOut();
    std::shared_ptr<Build> build_;
    bool disposed_ = false;
};

} // namespace varnelo
