/*
 * Collects the fund codes that a user's portfolio data refers to, either from a JSON payload in
 * its current or older layout or from facts already in memory. For most parts of a payload the
 * current key is preferred, and its mere presence, even with a null or malformed value, shuts out
 * the older one. Older "sections" are checked as a whole before use and can be converted to group
 * records. The final union gathers codes from watch lists, groups, holdings, transactions, tags,
 * investment plans and cleared holdings into one set, so a code found in several places appears
 * once.
 */
#include "data/services/portfolio/business_fund_code_resolver.h"

#include "core/json/json_text.h"
#include "core/text/unicode_text.h"
#include "data/services/portfolio/holding_platform_service.h"
#include "data/services/portfolio/payload_codec.h"

namespace varnelo {
namespace {

// A single static map lets callers return a reference to "nothing" that stays valid.
const Json& _emptyMap() {
    static const Json empty = Json::object();
    return empty;
}

// Normalised non-empty codes of a list; anything else adds nothing.
void _addCodes(CodeSet& codes, const Json& value) {
    if (!value.is_array()) {
        return;
    }
    for (const Json& element : value) {
        if (std::string code = normalizeCode(element); !code.empty()) {
            codes.insert(std::move(code));
        }
    }
}

// Blank codes are dropped here as in the list form, so the set never receives an empty code from
// these helpers.
void _addCode(CodeSet& codes, const Json& value) {
    if (std::string code = normalizeCode(value); !code.empty()) {
        codes.insert(std::move(code));
    }
}

// The same for a text, without wrapping it in a JSON value.
void _addCodeText(CodeSet& codes, std::string_view text) {
    if (const std::string_view code = trimText(text); !code.empty()) {
        codes.insert(std::string(code));
    }
}

// A section's or tag's code list: "codes" whenever that key exists (even null), else "fundCodes".
const Json& _memberCodes(const Json& map) {
    // The key test must come first, because indexing a const JSON map with a missing key is
    // undefined.
    return map.contains("codes") ? map["codes"] : jsonField(map, "fundCodes");
}

// These ids do not name user groups, so legacyGroupsFromSections leaves such sections out; the
// "all" section is instead read as the watch list.
bool _isSystemSectionId(std::string_view id) {
    return id == "all" || id == "holding" || id == "holdings" || id == "holding:tiantian" ||
           id == "holding:alipay";
}

// Copies of the map elements of a list; an empty list for anything else.
JsonList _mapElements(const Json& value) {
    JsonList maps;
    if (value.is_array()) {
        for (const Json& element : value) {
            if (element.is_object()) {
                maps.push_back(element);
            }
        }
    }
    return maps;
}

// A "fundTags" key that exists but holds null still wins, and "tags" is then not looked at.
const Json& _tagSource(const Json& payload) {
    return payload.contains("fundTags") ? payload["fundTags"] : jsonField(payload, "tags");
}

// The result is a map in every case, so callers can iterate without a check. A "platformHoldings"
// that is not a map gives the empty map and does not fall back to "holdings". The reference may
// point into `payload`, which has to outlive it.
const Json& _platformHoldingsSource(const Json& payload) {
    const Json& value =
        payload.contains("platformHoldings") ? payload["platformHoldings"] : jsonField(payload, "holdings");
    return value.is_object() ? value : _emptyMap();
}

// Visits the "codes" value of every preferred group record without copying the current groups.
template <typename Visit>
void _forEachGroupCodes(const Json& payload, Visit&& visit) {
    // A "groups" key ends the search even when its value is not a list; the older sections are
    // read only without that key.
    if (payload.contains("groups")) {
        const Json& groups = payload["groups"];
        if (groups.is_array()) {
            for (const Json& group : groups) {
                if (group.is_object()) {
                    visit(jsonField(group, "codes"));
                }
            }
        }
        return;
    }
    // These groups are temporary and gone after the loop, so `visit` must not keep the reference
    // it is given.
    for (const Json& group : legacyGroupsFromSections(payload)) {
        visit(jsonField(group, "codes"));
    }
}

void _addTagCodes(CodeSet& codes, const Json& tag) {
    for (auto& code : fundCodesFromTag(tag)) {
        codes.insert(std::move(code));
    }
}

void _addCodeFields(CodeSet& codes, const Json& list) {
    if (!list.is_array()) {
        return;
    }
    for (const Json& element : list) {
        if (element.is_object()) {
            _addCode(codes, jsonField(element, "code"));
        }
    }
}

void _addKeys(CodeSet& codes, const Json& map) {
    if (!map.is_object()) {
        return;
    }
    for (auto it = map.begin(); it != map.end(); ++it) {
        _addCodeText(codes, it.key());
    }
}

} // namespace

// The check is all or nothing: one section without an id, or one code that normalises to empty,
// rejects the whole list. An empty list passes, and so does a section whose codes are missing or
// null.
bool isValidLegacyWatchSections(const Json& sections) {
    if (!sections.is_array()) {
        return false;
    }
    for (const Json& section : sections) {
        if (!section.is_object() || asString(jsonField(section, "id")).empty()) {
            return false;
        }
        const Json& codes = _memberCodes(section);
        if (codes.is_null()) {
            continue;
        }
        if (!codes.is_array()) {
            return false;
        }
        for (const Json& code : codes) {
            if (normalizeCode(code).empty()) {
                return false;
            }
        }
    }
    return true;
}

bool hasValidLegacyWatchSections(const Json& payload) {
    return payload.contains("sections") && isValidLegacyWatchSections(payload["sections"]);
}

// Tells a payload that carries a watch list, possibly an empty one, from a payload that has none;
// the set from watchCodesFromPayload is empty in both cases. Codes that could be derived from
// groups do not count here.
bool hasLegacyWatchCodesSource(const Json& payload) {
    if (payload.contains("watchCodes") || payload.contains("favorites")) {
        return true;
    }
    if (!hasValidLegacyWatchSections(payload)) {
        return false;
    }
    for (const Json& section : payload["sections"]) {
        if (asString(jsonField(section, "id")) == "all") {
            return true;
        }
    }
    return false;
}

// The sources are tried in order and not merged: "watchCodes", then the "all" sections or, without
// a "sections" key, the group codes, and last "favorites". Each step below decides whether an
// empty outcome is final or lets the next source be tried.
CodeSet watchCodesFromPayload(const Json& payload) {
    CodeSet codes;
    if (!payload.is_object()) {
        return codes;
    }
    if (payload.contains("watchCodes")) {
        _addCodes(codes, payload["watchCodes"]);
        return codes;
    }
    if (payload.contains("sections")) {
        const Json& sections = payload["sections"];
        if (!isValidLegacyWatchSections(sections)) {
            // Invalid sections end the search with an empty set; "favorites" is not consulted.
            return codes;
        }
        // The flag, not the size of the set, decides: an "all" section without codes means an
        // empty watch list and must not be refilled from "favorites". The loop does not stop at
        // the first match, so several "all" sections are joined.
        bool foundAll = false;
        for (const Json& section : sections) {
            if (asString(jsonField(section, "id")) == "all") {
                foundAll = true;
                _addCodes(codes, _memberCodes(section));
            }
        }
        if (foundAll) {
            return codes;
        }
    } else {
        _forEachGroupCodes(payload, [&](const Json& groupCodes) { _addCodes(codes, groupCodes); });
        // Unlike an "all" section, groups without any code do not settle the matter, and the
        // search goes on to "favorites".
        if (!codes.empty()) {
            return codes;
        }
    }
    if (payload.contains("favorites")) {
        _addCodes(codes, payload["favorites"]);
    }
    return codes;
}

JsonList preferredGroupRecordsFromPayload(const Json& payload) {
    if (payload.is_object() && payload.contains("groups")) {
        return _mapElements(payload["groups"]);
    }
    return legacyGroupsFromSections(payload);
}

// Converts user sections to the shape of group records and gives an empty list when any section
// fails the validation.
JsonList legacyGroupsFromSections(const Json& payload) {
    JsonList groups;
    if (!payload.is_object() || !hasValidLegacyWatchSections(payload)) {
        return groups;
    }
    std::int64_t made = 0;
    for (const Json& section : payload["sections"]) {
        const std::string id = asString(jsonField(section, "id"));
        if (id.empty() || _isSystemSectionId(id)) {
            continue;
        }
        const std::string kind = asString(jsonField(section, "kind"));
        // Holding sections can also be marked by kind under an id of their own, so the id test
        // alone would let them through as groups.
        if (kind == "holding-root" || kind == "holding-child") {
            continue;
        }
        // Going through a set removes repeated and blank codes before they are written to the
        // group.
        CodeSet codes;
        _addCodes(codes, _memberCodes(section));
        const Json& name = jsonField(section, "name");
        Json group = Json::object();
        group["id"] = id;
        // Only a null or missing name is replaced by the id; an empty name stays empty.
        group["name"] = name.is_null() ? id : asString(name);
        // The default position counts the groups made so far, not the sections seen. After a
        // skipped "all" section, two groups without "sort" get 0 and 1.
        group["sort"] = asInt(jsonField(section, "sort")).value_or(made);
        group["codes"] = codes.values();
        // The key is written only when the source is a map, so readers of the group find either a
        // map or no key.
        if (const Json& addedAt = jsonField(section, "codeAddedAt"); addedAt.is_object()) {
            group["codeAddedAt"] = addedAt;
        }
        groups.push_back(std::move(group));
        ++made;
    }
    return groups;
}

JsonList preferredTagRecordsFromPayload(const Json& payload) {
    return payload.is_object() ? _mapElements(_tagSource(payload)) : JsonList();
}

// The codes come back normalised and without repeats; a tag that is not a map gives none.
std::vector<std::string> fundCodesFromTag(const Json& tag) {
    if (!tag.is_object()) {
        return {};
    }
    CodeSet codes;
    _addCodes(codes, _memberCodes(tag));
    return codes.values();
}

// Returns a copy, so the result does not depend on the payload's lifetime.
Json platformHoldingsFromPayload(const Json& payload) {
    return payload.is_object() ? _platformHoldingsSource(payload) : Json::object();
}

CodeSet businessFundCodesFromPayload(const Json& payload) {
    CodeSet codes = watchCodesFromPayload(payload);
    if (!payload.is_object()) {
        return codes;
    }
    // Groups are visited again because the watch codes may have come from another source, such as
    // "watchCodes"; codes already present change nothing.
    _forEachGroupCodes(payload, [&](const Json& groupCodes) { _addCodes(codes, groupCodes); });
    const Json& holdings = _platformHoldingsSource(payload);
    for (auto it = holdings.begin(); it != holdings.end(); ++it) {
        // Holdings are keyed by more than the bare code, so the code is first taken out of the
        // key; the transaction and cleared-holding keys are used directly after trimming.
        _addCodeText(codes, holdingCodeFromKey(it.key()));
    }
    _addKeys(codes, jsonField(payload, "transactions"));
    const Json& tags = _tagSource(payload);
    if (tags.is_array()) {
        for (const Json& tag : tags) {
            _addTagCodes(codes, tag);
        }
    }
    _addCodeFields(codes, jsonField(payload, "dcaExecutions"));
    _addCodeFields(codes, jsonField(payload, "dcaPlans"));
    _addKeys(codes, jsonField(payload, "clearedHoldings"));
    return codes;
}

// Gathers the union from typed facts instead of a payload, so no older keys are considered and
// groups are read as they are. Every member used here is dereferenced without a check and must be
// set by the caller, with an empty container where there is nothing.
CodeSet businessFundCodesFromFacts(const BusinessFacts& facts) {
    CodeSet codes;
    for (const auto& code : *facts.watchCodes) {
        _addCodeText(codes, code);
    }
    for (const Json& group : *facts.groups) {
        _addCodes(codes, jsonField(group, "codes"));
    }
    for (const auto& entry : *facts.holdings) {
        _addCodeText(codes, holdingCodeFromKey(entry.first));
    }
    for (const auto& entry : *facts.transactions) {
        _addCodeText(codes, entry.first);
    }
    for (const DcaPlan& plan : *facts.dcaPlans) {
        _addCodeText(codes, plan.code());
    }
    for (const Json& tag : *facts.tags) {
        _addTagCodes(codes, tag);
    }
    for (const auto& entry : *facts.clearedHoldings) {
        _addCodeText(codes, entry.first);
    }
    return codes;
}

} // namespace varnelo
