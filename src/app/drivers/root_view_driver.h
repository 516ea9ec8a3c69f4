#pragma once

#include "core/async/clock.h"
#include "data/services/sync/supabase_auth_service.h"

#include <QCoro/QCoroTask>
#include <QObject>

#include <chrono>
#include <functional>
#include <string>

namespace varnelo {

class AppForegroundState;
class ShellControllerPort;

// The application's lifecycle states. Only `resumed` is the foreground.
enum class AppLifecycleState { resumed, inactive, hidden, paused, detached };

// Where lifecycle changes come from: the Qt application state in the app, a test by hand.
class AppLifecycleSource : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

signals:
    void lifecycleStateChanged(varnelo::AppLifecycleState state);
};

// What the root view does for the whole run besides drawing: it follows the lifecycle (tells the
// controller and the foreground flag; on a return to the foreground resumes and reports activity),
// forwards every session value to the controller, reports activity every 60 s and runs the
// completion refresh every 30 s, both only in the foreground. The timers run on the injected clock.
// Work it starts is not awaited; each failure prints one debug line.
class RootViewDriver : public QObject {
    Q_OBJECT

public:
    static constexpr Duration kActivityPeriod = std::chrono::seconds(60);
    static constexpr Duration kCompletionRefreshPeriod = std::chrono::seconds(30);
    // Reports the signed-in user's activity with the release identity; never fails.
    using ActivityReport = std::function<QCoro::Task<bool>(std::string releaseIdentity)>;

    RootViewDriver(Clock& clock, ShellControllerPort& controller, AppForegroundState& foreground,
                   ActivityReport reportActivity, std::string releaseIdentity, QObject* parent = nullptr);
    ~RootViewDriver() override;

    // Starts the timers and reports activity once.
    void start();
    // Follows `source` from now on.
    void follow(AppLifecycleSource& source);
    // Starts the timers over (without a new activity report).
    void restart();
    // A lifecycle change; the same state twice in a row counts once.
    void handleLifecycleState(AppLifecycleState state);
    // A new session value: to the controller, and an activity report when signed in.
    void handleSession(const AppSessionState& session);
    // Nothing is called any more afterwards.
    void dispose();

    bool isForeground() const { return foreground_; }

private:
    void _armActivity();
    void _armCompletionRefresh();
    void _recordActivity();

    Clock& clock_;
    ShellControllerPort& controller_;
    AppForegroundState& foregroundState_;
    ActivityReport reportActivity_;
    std::string releaseIdentity_;
    TimerHandle activityTimer_;
    TimerHandle completionRefreshTimer_;
    AppLifecycleState lastState_ = AppLifecycleState::resumed;
    bool foreground_ = true;
    bool disposed_ = false;
};

} // namespace varnelo
