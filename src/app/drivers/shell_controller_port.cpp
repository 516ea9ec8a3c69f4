/*
 * Forwards each port call to the controller behind the adapter, keeping no state of its own. The
 * methods that return tasks are plain functions, not coroutines: they hand back the controller's
 * own task.
 */
#include "app/drivers/shell_controller_port.h"

#include "app/state/varnelo_controller.h"
#include "core/json/json.h"

namespace varnelo {

void ShellControllerAdapter::updateUserValuationInterval(Duration interval) {
    controller_.updateUserValuationInterval(interval);
}

QCoro::Task<> ShellControllerAdapter::runScheduledRefresh() {
    // The trigger is fixed here, so callers of the port cannot ask for another kind of refresh.
    return controller_.runScheduledRefresh(ScheduledRefreshTrigger::periodic);
}

QCoro::Task<> ShellControllerAdapter::runCompletionRefreshIfDue() {
    return controller_.runCompletionRefreshIfDue();
}

void ShellControllerAdapter::setAppForeground(bool foreground) {
    controller_.setAppForeground(foreground);
}

QCoro::Task<> ShellControllerAdapter::resumeFromBackground() {
    return controller_.resumeFromBackground();
}

QCoro::Task<> ShellControllerAdapter::handleSessionChanged(AppSessionState session) {
    // The by-value session is moved on, which spares a second copy.
    return controller_.handleSessionChanged(std::move(session));
}

QCoro::Task<> ShellControllerAdapter::refreshNotificationPreferencesFromCloud() {
    return controller_.refreshNotificationPreferencesFromCloud();
}

QCoro::Task<> ShellControllerAdapter::applyRemoteNotificationPreferenceEvent(Json event) {
    return controller_.applyRemoteNotificationPreferenceEvent(std::move(event));
}

QCoro::Task<> ShellControllerAdapter::reconcileRemoteBusinessFactsSilently(bool fromRealtimeReconnect) {
    // The reconnect flag is passed through unchanged.
    return controller_.reconcileRemoteBusinessFactsSilently(fromRealtimeReconnect);
}

} // namespace varnelo
