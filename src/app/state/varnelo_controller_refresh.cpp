#include "app/state/varnelo_controller.h"

#include "app/services/fund_refresh_ledger_coordinator.h"
#include "core/async/detach.h"

namespace varnelo {

FundRefreshLedger& VarneloController::refreshLedger() {
    return ledgerCoordinator().ledger();
}

QCoro::Task<> VarneloController::prepareRefreshLedger(std::shared_ptr<const VarneloDataState> state,
                                                      std::optional<std::string> userId,
                                                      std::optional<Instant> now) {
    if (disposed_) {
        co_return;
    }
    const std::optional<std::string> sessionUser = _activeUserId();
    const std::optional<std::string> user = userId ? userId : sessionUser;
    if (sessionUser != user || loadedUserId_ != user) {
        co_return;
    }
    auto preparing = ledgerCoordinator().prepare(std::move(state), now.value_or(clock_.now()), user);
    co_await std::move(preparing);
}

QCoro::Task<> VarneloController::restoreRefreshLedgerForCurrentState(std::string userId) {
    if (_activeUserId() != userId || loadedUserId_ != userId || !published_) {
        co_return;
    }
    auto preparing = prepareRefreshLedger(published_, userId, clock_.now());
    co_await std::move(preparing);
}

void VarneloController::runScheduledRefreshDetached(std::string label, ScheduledRefreshTrigger trigger) {
    detach(runScheduledRefresh(trigger), "后台刷新失败 [" + label + "]");
}

// ---- Hooks of the refresh engine.

QCoro::Task<> VarneloController::runScheduledRefresh(ScheduledRefreshTrigger) {
    co_return;
}

QCoro::Task<> VarneloController::hydratePublicSnapshotsThenRefresh(std::string, bool,
                                                                   ScheduledRefreshTrigger) {
    co_return;
}

void VarneloController::cancelRefreshFetches() {}

} // namespace varnelo
