/*
 * Derives a new user data state from an existing one without touching the original. copyWith
 * copies the whole state and moves each given change into the copy through _take, so holders of
 * the old pointer see no difference. The two messages are handled apart because they can also be
 * cleared.
 */
#include "data/models/varnelo_data_state.h"

namespace varnelo {
namespace {

template <typename T>
void _take(T& field, std::optional<T>& change) {
    if (change) {
        field = std::move(*change);
    }
}

// Chosen over the overload above when the field is itself optional, such as lastSyncAt. An empty
// change leaves the field alone, so a time can be set this way but not removed.
template <typename T>
void _take(std::optional<T>& field, std::optional<T>& change) {
    if (change) {
        field = std::move(change);
    }
}

} // namespace

std::shared_ptr<const VarneloDataState> VarneloDataState::empty() {
    return std::make_shared<const VarneloDataState>();
}

std::shared_ptr<const VarneloDataState> VarneloDataState::copyWith(VarneloDataStateChanges changes) const {
    // The full copy also carries clearedHoldings, which has no line below. A member added to the
    // changes struct needs its own line here, or it is silently ignored.
    auto next = std::make_shared<VarneloDataState>(*this);
    _take(next->rawPayload, changes.rawPayload);
    _take(next->fundsByCode, changes.fundsByCode);
    _take(next->holdings, changes.holdings);
    _take(next->watchCodes, changes.watchCodes);
    _take(next->favorites, changes.favorites);
    _take(next->transactions, changes.transactions);
    _take(next->dcaPlans, changes.dcaPlans);
    _take(next->fundDailyEarnings, changes.fundDailyEarnings);
    _take(next->scopedFundDailyEarnings, changes.scopedFundDailyEarnings);
    _take(next->groups, changes.groups);
    _take(next->tags, changes.tags);
    _take(next->lastSyncAt, changes.lastSyncAt);
    _take(next->lastRefreshAt, changes.lastRefreshAt);
    _take(next->isSyncingFromCloud, changes.isSyncingFromCloud);
    _take(next->refreshWindow, changes.refreshWindow);
    if (changes.clearLastSyncMessage) {
        next->lastSyncMessage.reset();
    } else if (changes.lastSyncMessage) {
        next->lastSyncMessage = std::move(changes.lastSyncMessage);
    }
    if (changes.clearSyncOverlayMessage) {
        next->syncOverlayMessage.reset();
    } else if (changes.syncOverlayMessage) {
        next->syncOverlayMessage = std::move(changes.syncOverlayMessage);
    }
    return next;
}

} // namespace varnelo
