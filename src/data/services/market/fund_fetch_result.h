#pragma once

#include "core/async/instant.h"
#include "data/models/fund_models.h"

#include <optional>
#include <string>

namespace varnelo {

// The outcome of one refresh fetch of a fund, with the facts the refresh ledger records.
struct FundFetchResult {
    // The fetched (or cached) record.
    FundSummary summary;
    // True when fetched now, false when served from a cache.
    bool fromNetwork = false;
    // A valuation result: the fund's valuation policy key ("2,3"); an official-NAV result: "realNav".
    std::string policyKey;
    // The source asked for and the source that answered (both the attempted source for a valuation
    // result); absent for an official-NAV result.
    std::optional<int> requestedSourceId;
    std::optional<int> actualSourceId;
    Instant requestStartedAt;
    Instant respondedAt;
};

} // namespace varnelo
