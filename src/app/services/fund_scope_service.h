#pragma once

#include "data/models/fund_models.h"

#include <string>
#include <string_view>
#include <vector>

namespace varnelo {

struct VarneloDataState;

// A watch scope: "all" (the watch list and every group) or "group" with a group id. Named fields,
// because callers have passed scope and group id in both orders.
struct ObservationScope {
    std::string_view scope;
    std::string_view groupId;
};

// Which fund codes belong to which scope of a data state, and the canonical group list. Stateless:
// every operation is a pure function of its arguments. Holding keys and blanks are never fund codes.
class FundScopeService {
public:
    // The state's groups in canonical form.
    JsonList groups(const VarneloDataState& state) const;
    // Maps with a non-blank id and name, rebuilt as {"id", "name", "sort", "codes"}: codes trimmed,
    // non-empty and distinct; "sort" as stored (numbers truncated, numeric texts parsed), else the
    // number of groups accepted before. Input order is kept.
    JsonList sanitizeGroups(const JsonList& values) const;
    // The same for a JSON list; anything else gives an empty list.
    JsonList sanitizeGroups(const Json& values) const;

    // The codes the application keeps fresh: known funds, live holdings and group members.
    CodeSet trackedFundCodes(const VarneloDataState& state) const;
    // Codes held with a share above 0 that stand in some group, in group order.
    CodeSet groupHoldingCodes(const VarneloDataState& state) const;
    // The watch codes (as stored) and every group's fund codes.
    CodeSet allGroupFundCodes(const VarneloDataState& state) const;
    // The fund codes of the first group whose id equals `groupId` exactly (not trimmed).
    CodeSet groupFundCodes(const VarneloDataState& state, std::string_view groupId) const;
    // "group" with a non-blank id: that group's codes; "all": allGroupFundCodes; otherwise empty.
    CodeSet observationCodes(const VarneloDataState& state, const ObservationScope& scope) const;
    // Names of the groups that hold the code, in group order ("未命名分组" for a group without one).
    std::vector<std::string> relatedGroupNames(const VarneloDataState& state, std::string_view code) const;
    bool containsFund(const VarneloDataState& state, std::string_view code) const;
};

} // namespace varnelo
