#pragma once

#include "core/async/instant.h"
#include "core/containers/shared_value.h"
#include "data/models/fund_models.h"
#include "data/models/market_refresh_window.h"

#include <memory>
#include <optional>
#include <string>

namespace varnelo {

struct VarneloDataStateChanges;

// Everything the screens show about the signed-in user's business data. Published as
// std::shared_ptr<const VarneloDataState> and replaced as a whole: "the same state" means the same
// pointer. Collections sit behind SharedValue, so a new state shares every collection it did not change.
struct VarneloDataState {
    // The payload behind the state; the codec writes the facts over it.
    SharedValue<Json> rawPayload{Json::object()};
    SharedValue<FundMap> fundsByCode;
    // Live platform holdings under canonical holding keys.
    SharedValue<HoldingMap> holdings;
    // The watch list ("全部").
    SharedValue<CodeSet> watchCodes;
    // After decoding the same members as watchCodes; carried along, never encoded.
    SharedValue<CodeSet> favorites;
    SharedValue<TransactionMap> transactions;
    SharedValue<DcaPlanList> dcaPlans;
    // Daily earnings of the "all" scope.
    SharedValue<DailyEarningMap> fundDailyEarnings;
    SharedValue<ScopedDailyEarningMap> scopedFundDailyEarnings;
    SharedValue<JsonList> groups;
    SharedValue<JsonList> tags;
    // Changed only by decoding a payload again: copyWith has no argument for it.
    SharedValue<ClearedHoldingMap> clearedHoldings;
    std::optional<Instant> lastSyncAt;
    std::optional<Instant> lastRefreshAt;
    std::optional<std::string> lastSyncMessage;
    bool isSyncingFromCloud = false;
    std::optional<std::string> syncOverlayMessage;
    MarketRefreshWindow refreshWindow = MarketRefreshWindow::idle;

    // The state of a signed-out user: everything empty, refresh window idle.
    static std::shared_ptr<const VarneloDataState> empty();

    // A new state with the given fields replaced. Leaving a field out keeps it: only the two
    // messages can be cleared, by their flags (a flag wins over a message given in the same call).
    std::shared_ptr<const VarneloDataState> copyWith(VarneloDataStateChanges changes) const;
};

// The arguments of copyWith, named: state->copyWith({.watchCodes = codes, .clearLastSyncMessage = true}).
struct VarneloDataStateChanges {
    std::optional<SharedValue<Json>> rawPayload;
    std::optional<SharedValue<FundMap>> fundsByCode;
    std::optional<SharedValue<HoldingMap>> holdings;
    std::optional<SharedValue<CodeSet>> watchCodes;
    std::optional<SharedValue<CodeSet>> favorites;
    std::optional<SharedValue<TransactionMap>> transactions;
    std::optional<SharedValue<DcaPlanList>> dcaPlans;
    std::optional<SharedValue<DailyEarningMap>> fundDailyEarnings;
    std::optional<SharedValue<ScopedDailyEarningMap>> scopedFundDailyEarnings;
    std::optional<SharedValue<JsonList>> groups;
    std::optional<SharedValue<JsonList>> tags;
    std::optional<Instant> lastSyncAt;
    std::optional<Instant> lastRefreshAt;
    std::optional<std::string> lastSyncMessage;
    std::optional<bool> isSyncingFromCloud;
    std::optional<std::string> syncOverlayMessage;
    std::optional<MarketRefreshWindow> refreshWindow;
    bool clearLastSyncMessage = false;
    bool clearSyncOverlayMessage = false;
};

} // namespace varnelo
