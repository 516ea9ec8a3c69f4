#pragma once

#include "data/models/fund_models.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnelo {

struct VarneloDataState;

// A group's name as the move dialog lists it: "未命名分组" when it has none.
std::string groupDisplayName(const Json& group);

// Groups a fund can move to: those with an id, without the page's group in the scope "group".
JsonList moveCandidates(const JsonList& groups, std::string_view scope, std::string_view groupId);

// The group a move takes the fund out of: the page's group in the scope "group" when its id is not
// blank; none otherwise (the fund is then added to the target).
std::optional<std::string> moveSourceGroup(std::string_view scope, std::string_view groupId);

// The single "删除基金" removes from the group at once (no confirmation) in the scope "group" with a
// group id that is not blank; everywhere else it removes the fund from "全部" after a confirmation.
bool singleDeleteRemovesFromGroup(std::string_view scope, std::string_view groupId);

// The batch delete's confirmation text for the scope.
std::string batchDeleteMessage(std::string_view scope, std::size_t count);

// One controller call of a batch delete.
struct FundRemovalCall {
    enum class Kind { removeFromGroup, deleteHolding, removeFromAll };
    Kind kind = Kind::removeFromAll;
    std::string code;
    // The group id (removeFromGroup) or the platform (deleteHolding).
    std::string argument;
    bool operator==(const FundRemovalCall&) const = default;
};

// The calls that remove one selected fund in the scope: from the group, the scope's holding, each
// platform's holding the state holds (scope "holding"; none without a state), or from "全部".
std::vector<FundRemovalCall> batchRemovalCalls(std::string_view scope, std::string_view groupId,
                                               const std::string& code, const VarneloDataState* state);

} // namespace varnelo
