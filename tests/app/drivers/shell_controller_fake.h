/*
 * Stands in for the controller in driver tests and writes what a driver calls into one journal, so
 * that both number and order can be checked. The task methods go through _call, which records the
 * entry first and then throws if it is listed as failing. The two plain void methods only record
 * and cannot be made to fail.
 */
#pragma once

#include "app/drivers/shell_controller_port.h"
#include "core/errors/app_exception.h"
#include "core/json/json.h"

#include <algorithm>
#include <string>
#include <vector>

namespace varnelo::testing {

// Records every call of the drivers in one journal ("refresh", "foreground:false", ...). Calls end
// at once; a call named in `failing` fails.
class ShellControllerFake final : public ShellControllerPort {
public:
    std::vector<std::string> journal;
    std::vector<Json> events;
    std::vector<std::string> failing;

    // Compares whole entries, so counting "reconcile" leaves out "reconcile:reconnect".
    int count(const std::string& entry) const {
        return static_cast<int>(std::count(journal.begin(), journal.end(), entry));
    }

    void updateUserValuationInterval(Duration interval) override {
        // Cut to whole seconds: half a minute becomes "interval:30".
        journal.push_back("interval:" +
                          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(interval).count()));
    }
    QCoro::Task<> runScheduledRefresh() override { return _call("refresh"); }
    QCoro::Task<> runCompletionRefreshIfDue() override { return _call("completion"); }
    void setAppForeground(bool foreground) override {
        journal.push_back(foreground ? "foreground:true" : "foreground:false");
    }
    QCoro::Task<> resumeFromBackground() override { return _call("resume"); }
    QCoro::Task<> handleSessionChanged(AppSessionState session) override {
        return _call(session.isSignedIn ? "session:" + session.userId.value_or("") : "session:none");
    }
    QCoro::Task<> refreshNotificationPreferencesFromCloud() override { return _call("poll"); }
    QCoro::Task<> applyRemoteNotificationPreferenceEvent(Json event) override {
        events.push_back(event);
        return _call("event");
    }
    QCoro::Task<> reconcileRemoteBusinessFactsSilently(bool fromRealtimeReconnect) override {
        return _call(fromRealtimeReconnect ? "reconcile:reconnect" : "reconcile");
    }

private:
    // QCoro tasks start at the call, so the entry is there even before the task is awaited; the
    // exception waits in the task.
    QCoro::Task<> _call(std::string entry) {
        journal.push_back(entry);
        if (std::find(failing.begin(), failing.end(), entry) != failing.end()) {
            throw AppException("模拟失败");
        }
        co_return;
    }
};

} // namespace varnelo::testing
