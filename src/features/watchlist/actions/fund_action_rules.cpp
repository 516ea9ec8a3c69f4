/*
 * Works out, from a scope and a group id, where funds can move and what deleting them means,
 * without calling the controller itself. Scopes are plain strings, and a value with no branch of
 * its own gets the broadest treatment, removal from everything. The move flows use the candidates
 * and the source group; the delete flows show the message first and then run the planned calls in
 * order.
 */
#include "features/watchlist/actions/fund_action_rules.h"

#include "core/json/json.h"
#include "core/json/json_text.h"
#include "core/text/unicode_text.h"
#include "data/models/varnelo_data_state.h"
#include "data/services/portfolio/holding_platform_service.h"

namespace varnelo {

std::string groupDisplayName(const Json& group) {
    std::string name = asString(jsonField(group, "name"));
    return name.empty() ? std::string("未命名分组") : name;
}

JsonList moveCandidates(const JsonList& groups, std::string_view scope, std::string_view groupId) {
    JsonList candidates;
    for (const Json& group : groups) {
        const std::string id = asString(jsonField(group, "id"));
        // The id is what a move passes on as its target, so a group without one cannot be offered.
        if (id.empty() || (scope == "group" && id == groupId)) {
            continue;
        }
        candidates.push_back(group);
    }
    return candidates;
}

std::optional<std::string> moveSourceGroup(std::string_view scope, std::string_view groupId) {
    if (scope != "group" || trimText(groupId).empty()) {
        return std::nullopt;
    }
    // Trimming only serves the blank test; the id itself goes on exactly as given.
    return std::string(groupId);
}

bool singleDeleteRemovesFromGroup(std::string_view scope, std::string_view groupId) {
    return scope == "group" && !trimText(groupId).empty();
}

std::string batchDeleteMessage(std::string_view scope, std::size_t count) {
    const std::string n = std::to_string(count);
    if (scope == "group") {
        return "将从当前分组移除 " + n + " 只基金。";
    }
    if (scope == "holding" || scope == "tiantian" || scope == "alipay") {
        return "将删除 " + n + " 只基金在当前持仓范围内的数据及对应收益账本。";
    }
    return "将从全部及相关分组移除 " + n + " 只基金，持仓数据不会删除。";
}

std::vector<FundRemovalCall> batchRemovalCalls(std::string_view scope, std::string_view groupId,
                                               const std::string& code, const VarneloDataState* state) {
    using Kind = FundRemovalCall::Kind;
    if (scope == "group" && !trimText(groupId).empty()) {
        return {{Kind::removeFromGroup, code, std::string(groupId)}};
    }
    if (scope == "tiantian" || scope == "alipay") {
        return {{Kind::deleteHolding, code, std::string(scope)}};
    }
    if (scope == "holding") {
        std::vector<FundRemovalCall> calls;
        if (state == nullptr) {
            return calls;
        }
        // One code can give two calls, "tiantian" before "alipay", or no call when neither
        // platform's key is in the holdings.
        for (const char* platform : {"tiantian", "alipay"}) {
            if (state->holdings->contains(holdingKeyFor(code, platform))) {
                calls.push_back({Kind::deleteHolding, code, platform});
            }
        }
        return calls;
    }
    return {{Kind::removeFromAll, code, {}}};
}

} // namespace varnelo
