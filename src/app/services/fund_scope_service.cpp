/*
 * Derives sets of fund codes and the cleaned group list from a data state's funds, holdings, watch
 * list and groups, without changing them. A group's codes are read in two ways: the queries use
 * _normalizedFundCodes, which refuses holding keys, while _sanitizeGroups uses normalizeCode and
 * drops only what that leaves empty. observationCodes routes a scope to groupFundCodes or
 * allGroupFundCodes, and containsFund rests on the latter.
 */
#include "app/services/fund_scope_service.h"

#include "core/json/json_text.h"
#include "core/text/unicode_text.h"
#include "data/models/varnelo_data_state.h"
#include "data/services/portfolio/holding_platform_service.h"

#include <cmath>

namespace varnelo {
namespace {

// Trimming and lower-casing serve the test only; callers keep the text as they had it. "
// HOLDING:x" and a blank are refused, "000001" passes.
bool _isFundCode(std::string_view text) {
    const std::string_view trimmed = trimText(text);
    return !trimmed.empty() && !toLowerAscii(trimmed).starts_with("holding:");
}

CodeSet _normalizedFundCodes(const Json& value) {
    CodeSet codes;
    // A group whose codes are missing or not a list counts as a group without funds.
    if (!value.is_array()) {
        return codes;
    }
    for (const Json& element : value) {
        std::string code = asString(element);
        if (_isFundCode(code)) {
            codes.insert(std::move(code));
        }
    }
    return codes;
}

void _addAll(CodeSet& target, const CodeSet& codes) {
    for (const std::string& code : codes) {
        target.insert(code);
    }
}

// A template, so that one body serves both a JsonList and a JSON array.
template <typename Range>
JsonList _sanitizeGroups(const Range& values) {
    JsonList groups;
    for (const Json& value : values) {
        if (!value.is_object()) {
            continue;
        }
        std::string id = asString(jsonField(value, "id"));
        std::string name = asString(jsonField(value, "name"));
        // A refused entry does not count towards the fallback sort below: of three entries without
        // a sort, the second one nameless, the two kept get 0 and 1.
        if (id.empty() || name.empty()) {
            continue;
        }
        CodeSet codes;
        if (const Json& members = jsonField(value, "codes"); members.is_array()) {
            for (const Json& member : members) {
                if (std::string code = normalizeCode(member); !code.empty()) {
                    codes.insert(std::move(code));
                }
            }
        }
        Json group = Json::object();
        group["id"] = std::move(id);
        group["name"] = std::move(name);
        // Integers as they are, other numbers truncated, trimmed integer texts parsed.
        group["sort"] = asInt(jsonField(value, "sort")).value_or(static_cast<std::int64_t>(groups.size()));
        group["codes"] = codes.values();
        groups.push_back(std::move(group));
    }
    return groups;
}

} // namespace

JsonList FundScopeService::groups(const VarneloDataState& state) const {
    return sanitizeGroups(*state.groups);
}

JsonList FundScopeService::sanitizeGroups(const JsonList& values) const {
    return _sanitizeGroups(values);
}

JsonList FundScopeService::sanitizeGroups(const Json& values) const {
    return values.is_array() ? _sanitizeGroups(values) : JsonList();
}

// The watch list is not read here: a watch code is tracked only when it also stands among the
// known funds, the platform holdings or a group's codes.
CodeSet FundScopeService::trackedFundCodes(const VarneloDataState& state) const {
    CodeSet codes;
    for (const auto& entry : *state.fundsByCode) {
        if (_isFundCode(entry.first)) {
            codes.insert(entry.first);
        }
    }
    for (const auto& [key, holding] : *state.holdings) {
        if (!isPlatformHoldingRecord(&holding)) {
            continue;
        }
        if (std::string code = holdingCodeFromKey(key); _isFundCode(code)) {
            codes.insert(std::move(code));
        }
    }
    for (const Json& group : *state.groups) {
        _addAll(codes, _normalizedFundCodes(jsonField(group, "codes")));
    }
    return codes;
}

// Works in two passes, so that the order comes from the groups and not from the holdings: with A
// and B held and groups [B, C] and [A, B], the result is B, A. A holding counts by its share
// alone; the platform record test of trackedFundCodes is not applied.
CodeSet FundScopeService::groupHoldingCodes(const VarneloDataState& state) const {
    CodeSet held;
    for (const auto& [key, holding] : *state.holdings) {
        if (holding.share() > 0) {
            if (std::string code = holdingCodeFromKey(key); !code.empty()) {
                held.insert(std::move(code));
            }
        }
    }
    CodeSet codes;
    if (held.empty()) {
        return codes;
    }
    for (const Json& group : *state.groups) {
        for (const std::string& code : _normalizedFundCodes(jsonField(group, "codes"))) {
            if (held.contains(code)) {
                codes.insert(code);
            }
        }
    }
    return codes;
}

CodeSet FundScopeService::allGroupFundCodes(const VarneloDataState& state) const {
    CodeSet codes;
    for (const std::string& code : *state.watchCodes) {
        if (_isFundCode(code)) {
            codes.insert(code);
        }
    }
    for (const Json& group : *state.groups) {
        _addAll(codes, _normalizedFundCodes(jsonField(group, "codes")));
    }
    return codes;
}

// The first matching group ends the search even when it has no codes. An unknown id gives the same
// empty set as an empty group, so callers cannot tell the two apart.
CodeSet FundScopeService::groupFundCodes(const VarneloDataState& state, std::string_view groupId) const {
    for (const Json& group : *state.groups) {
        if (asString(jsonField(group, "id")) == groupId) {
            return _normalizedFundCodes(jsonField(group, "codes"));
        }
    }
    return {};
}

CodeSet FundScopeService::observationCodes(const VarneloDataState& state,
                                           const ObservationScope& scope) const {
    // A group scope with a blank id fails this test and the next one and ends up empty; it does
    // not widen to "all". The trim serves the blank test only, and the lookup gets the id as
    // passed.
    if (scope.scope == "group" && !trimText(scope.groupId).empty()) {
        return groupFundCodes(state, scope.groupId);
    }
    if (scope.scope == "all") {
        return allGroupFundCodes(state);
    }
    return {};
}

std::vector<std::string> FundScopeService::relatedGroupNames(const VarneloDataState& state,
                                                             std::string_view code) const {
    std::vector<std::string> names;
    const std::string_view wanted = trimText(code);
    if (wanted.empty()) {
        return names;
    }
    // Reads the stored groups rather than groups(), which would drop a nameless group before its
    // fallback name could apply.
    for (const Json& group : *state.groups) {
        if (!_normalizedFundCodes(jsonField(group, "codes")).contains(wanted)) {
            continue;
        }
        if (std::string name = asString(jsonField(group, "name"), "未命名分组"); !name.empty()) {
            names.push_back(std::move(name));
        }
    }
    return names;
}

bool FundScopeService::containsFund(const VarneloDataState& state, std::string_view code) const {
    const std::string_view wanted = trimText(code);
    // The blank test comes first and spares the work; otherwise the whole set is built anew for
    // each call.
    return !wanted.empty() && allGroupFundCodes(state).contains(wanted);
}

} // namespace varnelo
