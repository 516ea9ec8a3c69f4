/*
 * Adds funds to the watch list or to one group, working on copies of the state's fund map, watch
 * list and payload. addFunds merges the given funds into the fund map and collects their codes,
 * takes a payload from businessPayloadCopy, and lets addCodesToScope edit that payload and hand
 * back the matching watch list and groups. The payload and the typed fields thus carry the same
 * change when copyWith joins them into the new state. Whether groups came back decides which
 * operation and messages go with it.
 */
#include "app/services/fund_scope_mutation_service.h"

#include "app/services/fund_scope_service.h"
#include "core/errors/app_exception.h"
#include "core/json/json_text.h"
#include "core/text/unicode_text.h"
#include "data/models/varnelo_data_state.h"
#include "data/services/portfolio/payload_codec.h"

#include <algorithm>

namespace varnelo {

Json businessPayloadCopy(const VarneloDataState& state) {
    // A state may keep only its payload's residue: the edit reads every section.
    std::optional<Json> whole;
    const Json& source = PayloadCodec().wholePayload(state, whole);
    // A filled `whole` belongs to this function and can be moved out; otherwise the source is
    // cloned, because the erase below and the callers' edits must not reach it.
    Json payload = whole ? std::move(*whole) : cloneJsonMap(source);
    payload.erase("favorites");
    return payload;
}

CodeSet sortedCodes(const CodeSet& codes) {
    std::vector<std::string> values = codes.values();
    sortInTextOrder(values);
    CodeSet sorted;
    for (std::string& code : values) {
        sorted.insert(std::move(code));
    }
    return sorted;
}

Json codesJson(const CodeSet& codes) {
    return Json(codes.values());
}

ScopeAddition addCodesToScope(const VarneloDataState& state, Json& payload, const CodeSet& codes,
                              const std::string& groupId) {
    ScopeAddition addition{.watchCodes = *state.watchCodes};
    if (!groupId.empty()) {
        // The edit starts from the canonical list, so writing it back also drops groups without an
        // id or name and cleans the codes of the others.
        JsonList groups = FundScopeService().groups(state);
        const auto target = std::find_if(groups.begin(), groups.end(), [&groupId](const Json& group) {
            return asString(jsonField(group, "id")) == groupId;
        });
        if (target == groups.end()) {
            throw InvalidArgumentException("targetGroupId", groupId, "目标分组不存在");
        }
        CodeSet members;
        for (const Json& member : jsonField(*target, "codes")) {
            if (std::string code = normalizeCode(member); !code.empty()) {
                members.insert(std::move(code));
            }
        }
        for (const std::string& code : codes) {
            members.insert(code);
            // With a watch list of A and B, adding A to a group leaves only B here.
            addition.watchCodes.erase(code);
        }
        (*target)["codes"] = codesJson(members);
        // The payload takes a copy because the list itself is moved into the result below;
        // swapping the two steps would write an emptied list.
        payload["groups"] = Json(groups);
        payload["groupHoldings"] = Json::object();
        addition.groups = std::move(groups);
    } else {
        for (const std::string& code : codes) {
            addition.watchCodes.insert(code);
        }
    }
    addition.watchCodes = sortedCodes(addition.watchCodes);
    payload["watchCodes"] = codesJson(addition.watchCodes);
    return addition;
}

FundScopeMutationResult FundScopeMutationService::addFunds(const VarneloDataState& state,
                                                           const std::vector<FundSummary>& funds,
                                                           const std::string& targetGroupId) const {
    CodeSet added;
    FundMap fundsByCode = *state.fundsByCode;
    for (const FundSummary& fund : funds) {
        const std::string code = asString(Json(fund.code()));
        if (code.empty()) {
            continue;
        }
        added.insert(code);
        const FundSummary* existing = fundsByCode.find(code);
        // A code given twice is merged twice: the second fund meets the entry the first one left.
        fundsByCode.insertOrAssign(code, existing ? existing->mergeLatest(fund) : fund);
    }

    Json payload = businessPayloadCopy(state);
    const std::string groupId = asString(Json(targetGroupId));
    // An unknown group id throws here, before any new state is built.
    ScopeAddition addition = addCodesToScope(state, payload, added, groupId);
    if (addition.groups) {
        return {
            state.copyWith({.rawPayload = std::move(payload),
                            .fundsByCode = std::move(fundsByCode),
                            .watchCodes = std::move(addition.watchCodes),
                            .groups = std::move(*addition.groups),
                            .lastSyncMessage = "基金已加入分组"}),
            "group",
            groupId,
            "patch",
            Json{{"addCodes", codesJson(added)}},
            "分组基金已同步到云端",
            "分组基金已保存本地，云端同步失败",
        };
    }
    return {
        state.copyWith({.rawPayload = std::move(payload),
                        .fundsByCode = std::move(fundsByCode),
                        .watchCodes = std::move(addition.watchCodes),
                        .lastSyncMessage = "基金已加入全部"}),
        "fund",
        "all-funds",
        "patch",
        Json{{"addCodes", codesJson(added)}},
        "基金已同步到云端",
        "基金已保存本地，云端同步失败",
    };
}

} // namespace varnelo
