#pragma once

#include "core/json/json.h"
#include "data/models/fund_models.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace varnelo {

struct VarneloDataState;

// The new state of an addition to the watch list and the cloud operation that records it.
struct FundScopeMutationResult {
    std::shared_ptr<const VarneloDataState> state;
    std::string entityType;
    std::string entityId;
    std::string opType;
    Json operationPatch;
    std::string successMessage;
    std::string failureMessage;
};

// The edited copy of a state's payload every business write starts from: a deep copy without the
// legacy "favorites".
Json businessPayloadCopy(const VarneloDataState& state);
// The codes in text order, as "watchCodes" is written.
CodeSet sortedCodes(const CodeSet& codes);
Json codesJson(const CodeSet& codes);

// The watch list and groups after adding codes to "all" (empty group id) or to a group.
struct ScopeAddition {
    CodeSet watchCodes;
    // Set for a group target.
    std::optional<JsonList> groups;
};
// Adds `codes` to "all", or to the group (which must exist, else "目标分组不存在"), taking them out of
// the watch list then: the group shows them in "all". Writes "watchCodes" (sorted) into `payload`,
// and for a group "groups" and an empty "groupHoldings".
ScopeAddition addCodesToScope(const VarneloDataState& state, Json& payload, const CodeSet& codes,
                              const std::string& groupId);

// Adds funds to "all" (the watch list) or to a group. Stateless.
class FundScopeMutationService {
public:
    // Funds without a code are skipped; each fund is merged over the one the state holds. A group
    // target must exist ("目标分组不存在") and takes the codes out of the watch list: the group shows
    // them in "all". Changes nothing itself.
    FundScopeMutationResult addFunds(const VarneloDataState& state, const std::vector<FundSummary>& funds,
                                     const std::string& targetGroupId) const;
};

} // namespace varnelo
