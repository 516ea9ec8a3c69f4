/*
 * Turns lifecycle changes, session values and two repeating timers into calls on the controller
 * and into activity reports. Session values and returns to the foreground go to the controller as
 * detached tasks, so nothing here waits for them. The foreground and disposed flags are shared by
 * these paths and decide whether a report or a completion refresh starts.
 */
#include "app/drivers/root_view_driver.h"

#include "app/drivers/app_foreground_state.h"
#include "app/drivers/shell_controller_port.h"
#include "core/async/detach.h"

namespace varnelo {

namespace {

// Takes both arguments by value so that the coroutine frame owns the callable and the string while
// the report is running. The bool result is dropped.
QCoro::Task<> _reportActivityOnce(RootViewDriver::ActivityReport report, std::string releaseIdentity) {
    auto reporting = report(std::move(releaseIdentity));
    co_await std::move(reporting);
}

} // namespace

RootViewDriver::RootViewDriver(Clock& clock, ShellControllerPort& controller, AppForegroundState& foreground,
                               ActivityReport reportActivity, std::string releaseIdentity, QObject* parent)
    : QObject(parent)
    , clock_(clock)
    , controller_(controller)
    , foregroundState_(foreground)
    , reportActivity_(std::move(reportActivity))
    , releaseIdentity_(std::move(releaseIdentity)) {}

RootViewDriver::~RootViewDriver() {
    dispose();
}

void RootViewDriver::start() {
    restart();
    _recordActivity();
}

void RootViewDriver::follow(AppLifecycleSource& source) {
    connect(&source, &AppLifecycleSource::lifecycleStateChanged, this, &RootViewDriver::handleLifecycleState);
}

void RootViewDriver::restart() {
    if (disposed_) {
        return;
    }
    // Both timers are cancelled before they are armed again; otherwise the old chains would keep
    // re-arming themselves beside the new ones.
    activityTimer_.cancel();
    completionRefreshTimer_.cancel();
    _armActivity();
    _armCompletionRefresh();
}

void RootViewDriver::handleLifecycleState(AppLifecycleState state) {
    // The last state starts as resumed, so a first resumed event changes nothing. From inactive to
    // hidden is a new state, so false is sent on again.
    if (disposed_ || state == lastState_) {
        return;
    }
    lastState_ = state;
    foreground_ = state == AppLifecycleState::resumed;
    controller_.setAppForeground(foreground_);
    foregroundState_.setForeground(foreground_);
    if (foreground_) {
        detach(controller_.resumeFromBackground(), "前台恢复失败，保留已有数据");
        _recordActivity();
    }
}

void RootViewDriver::handleSession(const AppSessionState& session) {
    if (disposed_) {
        return;
    }
    detach(controller_.handleSessionChanged(session), "会话切换恢复失败");
    if (session.isSignedIn) {
        _recordActivity();
    }
}

void RootViewDriver::dispose() {
    disposed_ = true;
    activityTimer_.cancel();
    completionRefreshTimer_.cancel();
}

void RootViewDriver::_armActivity() {
    activityTimer_ = clock_.schedule(kActivityPeriod, [this] {
        _recordActivity();
        // Each firing schedules the next one, also in the background, where the report itself is
        // skipped.
        _armActivity();
    });
}

void RootViewDriver::_armCompletionRefresh() {
    completionRefreshTimer_ = clock_.schedule(kCompletionRefreshPeriod, [this] {
        if (!disposed_ && foreground_) {
            detach(controller_.runCompletionRefreshIfDue(), "收盘补全刷新失败");
        }
        _armCompletionRefresh();
    });
}

void RootViewDriver::_recordActivity() {
    // An empty report function turns reporting off; calling it would throw.
    if (disposed_ || !foreground_ || !reportActivity_) {
        return;
    }
    detach(_reportActivityOnce(reportActivity_, releaseIdentity_), "活跃状态上报失败");
}

} // namespace varnelo
