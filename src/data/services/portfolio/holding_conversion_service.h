#pragma once

#include "data/models/fund_models.h"
#include "shared/china_time.h"

#include <optional>
#include <string_view>

namespace varnelo {

// A holding's market value, and its profit when a unit cost was given.
struct HoldingAmountFields {
    double amount = 0;
    std::optional<double> profit;
};

// Share count and cost per share derived from an amount.
struct HoldingShareFields {
    double share = 0;
    double cost = 0;
};

// Named arguments: callers have passed these numbers in different orders, so they are never positional.
struct HoldingAmountInput {
    double share = 0;
    double nav = 0;
    // Cost per share; without it the profit is absent.
    std::optional<double> cost;
};

struct HoldingShareInput {
    double amount = 0;
    double nav = 0;
    // The editor passes 0 for an empty profit field.
    double profit = 0;
};

// The NAV per share at which a holding is valued at China wall time `now`: today's official NAV
// beats any estimate, today's estimate beats an older NAV, otherwise the newer of the two.
std::optional<double> resolveCurrentHoldingNav(const FundSummary* fund, const ChinaWallTime& now);

// The same choice for the day `todayKey`. With `estimateNeedsChange`, an estimate counts only
// together with its daily change (the portfolio figures need both).
std::optional<double> resolveHoldingNavOnDay(const FundSummary& fund, std::string_view todayKey,
                                             bool estimateNeedsChange);

std::optional<HoldingAmountFields> holdingAmountFromShare(const HoldingAmountInput& input);
std::optional<HoldingShareFields> holdingShareFromAmount(const HoldingShareInput& input);

} // namespace varnelo
