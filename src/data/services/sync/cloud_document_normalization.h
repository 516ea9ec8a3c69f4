#pragma once

#include "core/containers/ordered_set.h"
#include "core/json/json_fwd.h"

#include <array>
#include <string_view>

namespace varnelo {

// A business document pulled from the cloud, prepared for the local side. The reply may use any
// legacy shape the payload readers accept and may be damaged; these functions say what of it can be
// used. Module names are those of the cloud document ("funds", "groups", "watchCodes", "holdings",
// "platformHoldings", "tags", "fundTags", "clearedHoldings", "transactions", "dcaPlans",
// "dcaExecutions"); a damaged holdings module is named both "holdings" and "platformHoldings", a
// damaged tags module both "tags" and "fundTags". Pure; never throws.

// The business modules a complete document carries, in the order the missing set lists them.
inline constexpr std::array<std::string_view, 9> kCloudBusinessModules = {
    "funds",        "watchCodes", "groups",        "holdings", "clearedHoldings",
    "transactions", "dcaPlans",   "dcaExecutions", "fundTags",
};

// Only the modules the reply carries, each in canonical form ("holdings" and "platformHoldings" both
// hold the platform bucket), plus a positive "dataVersion", a non-empty "updatedAt" and the
// "notificationSettings" and "businessSyncState" of "customSettings". Nothing else of the reply.
Json normalizeUserConfigPayloadFromCloud(const Json& raw);

// The modules of `raw` that normalising (into `normalized`) had to cut, or that are malformed, in
// the order the checks find them. A merge must not apply them and a read-back reporting one fails.
OrderedStringSet invalidUserConfigModulesFromCloud(const Json& raw, const Json& normalized);

// The business modules of kCloudBusinessModules that `raw` does not carry in any accepted shape.
OrderedStringSet missingCloudBusinessModules(const Json& raw);

} // namespace varnelo
