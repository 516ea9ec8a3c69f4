#include "app/state/varnelo_controller.h"

namespace varnelo {

// ---- Hooks of the automatic valuation sources and the consecutive-trend queue.

void VarneloController::scheduleAutomaticValuationSourceSelection() {}

void VarneloController::cancelAutomaticSourceRequests() {}

void VarneloController::prefetchConsecutiveTrendsForFunds(const std::vector<FundSummary>&, bool, bool) {}

QCoro::Task<> VarneloController::prefetchLocalConsecutiveTrends(std::vector<FundSummary>) {
    co_return;
}

QCoro::Task<std::shared_ptr<const VarneloDataState>>
VarneloController::hydrateConsecutiveTrendSnapshots(std::shared_ptr<const VarneloDataState> state) {
    co_return state;
}

void VarneloController::resetConsecutiveTrendQueue() {}

} // namespace varnelo
