#include "app/state/varnelo_controller.h"

#include "core/json/json.h"

namespace varnelo {

// ---- Hooks of the sync queue and the preference events.

QCoro::Task<> VarneloController::flushPendingSyncOperations() {
    co_return;
}

void VarneloController::schedulePendingSyncRetry(std::string) {}

QCoro::Task<> VarneloController::resetPendingSyncRetryIfQueueDrained(std::string) {
    co_return;
}

QCoro::Task<> VarneloController::applyRemoteNotificationPreferenceEvent(Json) {
    co_return;
}

// TEMPORARY until the queue store and the facts client are on main.
QCoro::Task<std::optional<std::vector<std::string>>>
VarneloController::_enqueueSyncOperation(std::shared_ptr<const VarneloDataState>, std::string, std::string,
                                         std::string, Json, std::string) {
    co_return std::nullopt;
}

QCoro::Task<bool> VarneloController::_syncCurrentUserPayload(bool, std::string, std::optional<Json>,
                                                             std::vector<std::string>, bool,
                                                             std::optional<std::string>,
                                                             std::optional<std::string>) {
    co_return false;
}

} // namespace varnelo
