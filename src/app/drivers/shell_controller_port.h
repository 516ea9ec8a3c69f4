/*
 * Separates the code that drives the controller from the controller's concrete type. Callers hold
 * the abstract port, and the adapter passes their calls to a controller it refers to but does not
 * own.
 */
#pragma once

#include "core/async/instant.h"
#include "core/json/json_fwd.h"
#include "data/services/sync/supabase_auth_service.h"

#include <QCoro/QCoroTask>

namespace varnelo {

// A forward declaration is enough for the reference below, so users of the port do not pull in the
// controller's header.
class VarneloController;

// What the drivers and the root view ask of the controller. The app hands in the controller itself
// (ShellControllerAdapter); driver tests a recording fake.
class ShellControllerPort {
public:
    virtual ~ShellControllerPort() = default;

    virtual void updateUserValuationInterval(Duration interval) = 0;
    // A `periodic` scheduled refresh.
    virtual QCoro::Task<> runScheduledRefresh() = 0;
    virtual QCoro::Task<> runCompletionRefreshIfDue() = 0;
    virtual void setAppForeground(bool foreground) = 0;
    virtual QCoro::Task<> resumeFromBackground() = 0;
    // Session and event are taken by value, so an implementation written as a coroutine keeps its
    // own copy across suspension points.
    virtual QCoro::Task<> handleSessionChanged(AppSessionState session) = 0;
    virtual QCoro::Task<> refreshNotificationPreferencesFromCloud() = 0;
    virtual QCoro::Task<> applyRemoteNotificationPreferenceEvent(Json event) = 0;
    virtual QCoro::Task<> reconcileRemoteBusinessFactsSilently(bool fromRealtimeReconnect) = 0;
};

class ShellControllerAdapter final : public ShellControllerPort {
public:
    explicit ShellControllerAdapter(VarneloController& controller)
        : controller_(controller) {}

    void updateUserValuationInterval(Duration interval) override;
    QCoro::Task<> runScheduledRefresh() override;
    QCoro::Task<> runCompletionRefreshIfDue() override;
    void setAppForeground(bool foreground) override;
    QCoro::Task<> resumeFromBackground() override;
    QCoro::Task<> handleSessionChanged(AppSessionState session) override;
    QCoro::Task<> refreshNotificationPreferencesFromCloud() override;
    QCoro::Task<> applyRemoteNotificationPreferenceEvent(Json event) override;
    QCoro::Task<> reconcileRemoteBusinessFactsSilently(bool fromRealtimeReconnect) override;

private:
    // Not owned: the controller must outlive the adapter.
    VarneloController& controller_;
};

} // namespace varnelo
