/*
 * Turns a cloud reply in any accepted shape into one canonical document, and judges separately
 * which modules were damaged or are absent. Normalising drops what it cannot use without reporting
 * it; the validation then compares the raw reply with that result to find the losses. For this the
 * second argument of the validation has to be the normalised form of the same reply. The missing
 * check needs the raw reply alone and looks at which keys exist, not at whether their content is
 * sound.
 */
#include "data/services/sync/cloud_document_normalization.h"

#include "core/json/json_map.h"
#include "core/json/json_text.h"
#include "data/models/fund_models.h"
#include "data/services/portfolio/business_fund_code_resolver.h"
#include "data/services/sync/business_facts_comparison.h"
#include "data/services/sync/business_facts_document.h"

#include <unordered_map>
#include <unordered_set>

namespace varnelo {
namespace {

// A key holding null counts as present; a value that is not a map has no keys.
bool _has(const Json& map, std::string_view key) {
    return map.is_object() && map.find(key) != map.end();
}

// Entries of the holdings module a payload reads ("platformHoldings", else "holdings").
std::size_t _holdingCount(const Json& document) {
    // The presence of the key chooses the source, not its content: a "platformHoldings" that is no
    // map gives 0 even beside a filled "holdings".
    const Json& source = _has(document, "platformHoldings") ? jsonField(document, "platformHoldings")
                                                            : jsonField(document, "holdings");
    return source.is_object() ? source.size() : 0;
}

// Records of a code -> records map: a list counts its elements, any other value one.
std::size_t _recordCount(const Json& value) {
    if (!value.is_object()) {
        return 0;
    }
    std::size_t count = 0;
    for (const Json& entry : value) {
        // {"a": [x, y], "b": z} counts 3, and an empty list adds nothing.
        count += entry.is_array() ? entry.size() : 1;
    }
    return count;
}

// A value that is not a list answers false, so callers have to test the type themselves.
bool _hasBlankText(const Json& list) {
    if (!list.is_array()) {
        return false;
    }
    for (const Json& element : list) {
        if (asString(element).empty()) {
            return true;
        }
    }
    return false;
}

// The checks run against the raw reply R and its normalised form N, collecting invalid modules.
class _ModuleValidation {
public:
    // Both documents are kept by reference and have to outlive this object.
    _ModuleValidation(const Json& raw, const Json& normalized)
        : raw_(raw)
        , normalized_(normalized) {}

    // Hands the collected set over by move, so an instance is good for one run. The order of the
    // checks is the order of the names in the set.
    OrderedStringSet run() {
        checkFunds();
        checkGroups();
        checkWatchCodes();
        checkHoldings();
        checkTags();
        checkRecordMap("clearedHoldings");
        checkRecordMap("transactions");
        // Plans and executions must keep their length: 3 raw entries against 2 normalised ones
        // mark the module as invalid.
        checkList("dcaPlans", true);
        checkList("dcaExecutions", true);
        return std::move(invalid_);
    }

private:
    bool has(std::string_view key) const { return _has(raw_, key); }
    const Json& raw(std::string_view key) const { return jsonField(raw_, key); }
    const Json& normalized(std::string_view key) const { return jsonField(normalized_, key); }
    void fail(std::string_view module) { invalid_.insert(std::string(module)); }

    // A list module: it must stay a list, a non-empty one must not normalise to nothing, and with
    // `requireSameLength` nothing of it may be cut.
    void checkList(std::string_view module, bool requireSameLength) {
        if (!has(module)) {
            return;
        }
        const Json& r = raw(module);
        const Json& n = normalized(module);
        // Without `requireSameLength`, 3 entries may shrink to 1 but not to 0. An empty raw list
        // passes as long as the normalised value is a list too.
        if (!r.is_array() || !n.is_array() || (!r.empty() && n.empty()) ||
            (requireSameLength && n.size() < r.size())) {
            fail(module);
        }
    }

    // A code -> records module: it must stay a map, a non-empty one must not normalise to nothing,
    // and no record may be cut.
    void checkRecordMap(std::string_view module) {
        if (!has(module)) {
            return;
        }
        const Json& r = raw(module);
        const Json& n = normalized(module);
        // An empty raw map passes whatever the normalised side holds, because both the emptiness
        // test and the count need at least one raw record to fail.
        if (!r.is_object() || (!r.empty() && (!n.is_object() || n.empty())) ||
            _recordCount(n) < _recordCount(r)) {
            fail(module);
        }
    }

    void checkFunds() {
        if (!has("funds")) {
            return;
        }
        const Json& funds = raw("funds");
        if (!funds.is_array()) {
            fail("funds");
            return;
        }
        // Funds are compared by code, not by number: two raw entries with the same code pass if
        // one fund with that code was kept.
        std::unordered_set<std::string> kept;
        if (const Json& normalizedFunds = normalized("funds"); normalizedFunds.is_array()) {
            for (const Json& fund : normalizedFunds) {
                if (std::string code = asString(jsonField(fund, "code")); !code.empty()) {
                    kept.insert(std::move(code));
                }
            }
        }
        for (const Json& fund : funds) {
            // An entry that is no map gets an empty code and so fails the module like a fund
            // without a code.
            const std::string code = fund.is_object() ? fundCodeFromMap(fund) : std::string();
            if (code.empty() || !kept.contains(code)) {
                fail("funds");
                return;
            }
        }
    }

    void checkGroups() {
        // Covers lost groups; the loop below then looks at each raw group for damage that leaves
        // the length unchanged.
        checkList("groups", true);
        if (!has("groups")) {
            return;
        }
        const Json& groups = raw("groups");
        if (!groups.is_array()) {
            fail("groups");
            return;
        }
        for (const Json& group : groups) {
            // Absent or null "codes" are accepted as a group without funds. Another non-list
            // value, or a blank code in the list, is not.
            const Json& codes = jsonField(group, "codes");
            if (!group.is_object() || asString(jsonField(group, "id")).empty() ||
                asString(jsonField(group, "name")).empty() || (!codes.is_null() && !codes.is_array()) ||
                _hasBlankText(codes)) {
                fail("groups");
                return;
            }
        }
    }

    void checkWatchCodes() {
        // Broken "sections" spoil the watch codes. They spoil the groups only when the reply has
        // no "groups" key, since groups may then be derived from the sections.
        if (has("sections") && !isValidLegacyWatchSections(raw("sections"))) {
            fail("watchCodes");
            if (!has("groups")) {
                fail("groups");
            }
            return;
        }
        // With valid sections as the sole source there is no flat list to compare, and the check
        // ends here.
        if (!has("watchCodes") && !has("favorites") && has("sections")) {
            return;
        }
        const Json& source = has("watchCodes") ? raw("watchCodes") : raw("favorites");
        if (_hasBlankText(source)) {
            fail("watchCodes");
            return;
        }
        // The list may get shorter here, but a filled one must not come out empty.
        checkList("watchCodes", false);
    }

    void checkHoldings() {
        if (!has("holdings") && !has("platformHoldings")) {
            return;
        }
        const Json& platformHoldings = raw("platformHoldings");
        const Json& legacyHoldings = raw("holdings");
        const bool malformed = (has("platformHoldings") && !platformHoldings.is_object()) ||
                               (has("holdings") && !legacyHoldings.is_object());
        // Each side is counted in the module it is read from, so a raw reply with only "holdings"
        // is compared with the normalised "platformHoldings".
        const std::size_t rawCount = _holdingCount(raw_);
        const std::size_t keptCount = _holdingCount(normalized_);
        // 5 raw entries against 4 kept ones are a cut; more kept than raw is not.
        const bool cut = rawCount > 0 && keptCount < rawCount;
        // The two holdings maps are compared only when both are filled. If one is empty, it cannot
        // contradict the other.
        if (malformed || cut ||
            (platformHoldings.is_object() && !platformHoldings.empty() && legacyHoldings.is_object() &&
             !legacyHoldings.empty() && legacyHoldingProjectionMismatch(platformHoldings, legacyHoldings))) {
            fail("holdings");
            fail("platformHoldings");
        }
    }

    void checkTags() {
        if (!tagsValid()) {
            fail("tags");
            fail("fundTags");
        }
    }

    bool tagsValid() const {
        // The same resolver feeds the normalisation, so both sides start from the same list.
        const Json& source = resolveTagSourceForSync(raw_);
        // A tag key without a usable list is damage; a reply with neither key and no list passes
        // just below.
        if ((has("fundTags") || has("tags")) && !source.is_array()) {
            return false;
        }
        if (!source.is_array()) {
            return true;
        }
        // The pointers lead into the normalised document, which stays unchanged during the checks.
        // If two kept tags share an id, the later one replaces the earlier in this map, while
        // `keptCount` still counts both.
        std::unordered_map<std::string, const Json*> keptById;
        std::size_t keptCount = 0;
        if (const Json& kept = normalized("tags"); kept.is_array()) {
            for (const Json& tag : kept) {
                if (!tag.is_object()) {
                    continue;
                }
                ++keptCount;
                if (std::string id = asString(jsonFieldOr(tag, "id", "name")); !id.empty()) {
                    keptById[std::move(id)] = &tag;
                }
            }
        }
        // Tags are counted before they are compared: 3 raw tags and 2 kept ones fail at once, even
        // if the lost one had no codes.
        if (!source.empty() && keptCount < source.size()) {
            return false;
        }
        for (const Json& tag : source) {
            if (!tagCodesKept(tag, keptById)) {
                return false;
            }
        }
        return tagListsAgree();
    }

    // A raw tag is whole, and every code it lists is a code of the kept tag of the same id.
    static bool tagCodesKept(const Json& tag, const std::unordered_map<std::string, const Json*>& keptById) {
        if (!tag.is_object()) {
            return false;
        }
        // The id is read exactly as for the kept tags, or the lookup below would miss. The name is
        // required in addition, even when an id is given.
        const std::string id = asString(jsonFieldOr(tag, "id", "name"));
        if (id.empty() || asString(jsonField(tag, "name")).empty()) {
            return false;
        }
        // "codes" wins whenever its key exists. A null there is not a list and fails the tag,
        // whereas a tag with neither key passes.
        const char* codesKey = tag.contains("codes") ? "codes" : "fundCodes";
        if (!tag.contains(codesKey)) {
            return true;
        }
        const Json& codes = tag[codesKey];
        if (!codes.is_array() || _hasBlankText(codes)) {
            return false;
        }
        // A tag without codes has nothing to lose, so it needs no partner in the map.
        if (codes.empty()) {
            return true;
        }
        const auto kept = keptById.find(id);
        if (kept == keptById.end()) {
            return false;
        }
        std::unordered_set<std::string> keptCodes;
        // If the kept tag has no list, the set stays empty and the first raw code fails. Extra
        // codes on the kept side are ignored.
        if (const Json& list = jsonField(*kept->second, "codes"); list.is_array()) {
            for (const Json& code : list) {
                keptCodes.insert(asString(code));
            }
        }
        for (const Json& code : codes) {
            if (!keptCodes.contains(asString(code))) {
                return false;
            }
        }
        return true;
    }

    // A reply carrying both tag lists must carry the same tags in both.
    bool tagListsAgree() const {
        const Json& tags = raw("tags");
        const Json& fundTags = raw("fundTags");
        if (!has("tags") || !has("fundTags") || !tags.is_array() || !fundTags.is_array()) {
            return true;
        }
        // Both lists are cleaned with this one code set, so they cannot differ merely because of
        // the codes they were checked against.
        const CodeSet codes = businessFactCodeSet(normalized("funds"), normalized("groups"),
                                                  platformHoldingsFromPayload(normalized_), raw_);
        // Comparing the cleaned lists as canonical text ignores differences that the cleaning
        // removes.
        return canonicalJson(sanitizeTagListForRemote(tags, codes)) ==
               canonicalJson(sanitizeTagListForRemote(fundTags, codes));
    }

    const Json& raw_;
    const Json& normalized_;
    OrderedStringSet invalid_;
};

} // namespace

// Works in order of dependence: funds, groups and holdings first, then the code set built from
// them, then the modules that are checked against that set. A reply that is no map gives an empty
// map.
Json normalizeUserConfigPayloadFromCloud(const Json& raw) {
    Json result = jsonMapWithCapacity(16);
    if (!raw.is_object()) {
        return result;
    }
    if (const auto version = asInt(jsonField(raw, "dataVersion")); version && *version > 0) {
        result["dataVersion"] = *version;
    }
    if (std::string updatedAt = asString(jsonField(raw, "updatedAt")); !updatedAt.empty()) {
        result["updatedAt"] = std::move(updatedAt);
    }
    const bool hasFunds = raw.contains("funds");
    // Cleaned even when the key is absent, because the code set below takes it as input; the
    // result gets "funds" only if the reply had it.
    const Json funds = sanitizeFundFactsForRemote(jsonField(raw, "funds"));
    if (hasFunds) {
        result["funds"] = nullptr; // keeps its place; filled once the code set is known
    }
    const Json groups = sanitizeGroupsForRemote(preferredGroupRecordsFromPayload(raw));
    // Groups can come from valid legacy sections alone, so the result may carry "groups" though
    // the reply has no such key.
    const bool hasGroups = raw.contains("groups") || hasValidLegacyWatchSections(raw);
    if (hasGroups) {
        result["groups"] = groups;
    }
    if (hasLegacyWatchCodesSource(raw)) {
        result["watchCodes"] = sanitizeWatchCodesForRemote(raw);
    }
    Json bucket = normalizePlatformHoldingBucket(platformHoldingsFromPayload(raw));
    // Needs funds, groups and holdings in their cleaned form, so it cannot move further up.
    const CodeSet codes = businessFactCodeSet(funds, groups, bucket, raw);
    if (raw.contains("holdings") || raw.contains("platformHoldings")) {
        // This must stay a copy placed before the move in the next statement, or "holdings" would
        // receive an emptied value.
        result["holdings"] = bucket;
        result["platformHoldings"] = std::move(bucket);
    }
    if (hasFunds) {
        // Replaces the null placeholder. Without this step a reply with funds would leave here
        // with a null module.
        result["funds"] = ensureFundsCoverCodes(funds, codes);
    }
    if (raw.contains("tags") || raw.contains("fundTags")) {
        // Either key in the reply fills both keys of the result with the same list.
        Json tags = sanitizeTagListForRemote(resolveTagSourceForSync(raw), codes);
        result["tags"] = tags;
        result["fundTags"] = std::move(tags);
    }
    if (raw.contains("clearedHoldings")) {
        result["clearedHoldings"] = sanitizeClearedHoldingsForRemote(raw["clearedHoldings"]);
    }
    if (raw.contains("transactions")) {
        // A reply without groups cannot tell a stale group id from a live one.
        const CodeSet groupIds = groupIdsOf(groups);
        result["transactions"] =
            sanitizeTransactionsForRemote(raw["transactions"], codes, hasGroups ? &groupIds : nullptr);
    }
    if (raw.contains("dcaPlans")) {
        result["dcaPlans"] = sanitizeDcaPlansForRemote(raw["dcaPlans"]);
    }
    if (raw.contains("dcaExecutions")) {
        result["dcaExecutions"] = sanitizeDcaExecutionsForRemote(raw["dcaExecutions"]);
    }
    // Of the settings just two maps are taken over, unchanged. A value of another type is dropped,
    // and if neither is a map, "customSettings" is left out.
    const Json& settings = jsonField(raw, "customSettings");
    const Json& notifications = jsonField(settings, "notificationSettings");
    const Json& syncState = jsonField(settings, "businessSyncState");
    if (notifications.is_object() || syncState.is_object()) {
        Json kept = Json::object();
        if (notifications.is_object()) {
            kept["notificationSettings"] = notifications;
        }
        if (syncState.is_object()) {
            kept["businessSyncState"] = syncState;
        }
        result["customSettings"] = std::move(kept);
    }
    return result;
}

OrderedStringSet invalidUserConfigModulesFromCloud(const Json& raw, const Json& normalized) {
    // A reply that is no map yields no invalid module; it shows up in the missing set instead,
    // where every business module is then listed.
    if (!raw.is_object()) {
        return {};
    }
    return _ModuleValidation(raw, normalized).run();
}

OrderedStringSet missingCloudBusinessModules(const Json& raw) {
    // Asks for keys, not for sound content: "funds": null is present here, and judging it is left
    // to the validation. Old key names count for their module, for example "favorites" for
    // "watchCodes" or "tags" for "fundTags".
    const auto present = [&](std::string_view module) {
        if (module == "watchCodes") {
            return _has(raw, "watchCodes") || _has(raw, "favorites") || hasLegacyWatchCodesSource(raw);
        }
        if (module == "groups") {
            return _has(raw, "groups") || hasValidLegacyWatchSections(raw);
        }
        if (module == "holdings") {
            return _has(raw, "holdings") || _has(raw, "platformHoldings");
        }
        if (module == "fundTags") {
            return _has(raw, "tags") || _has(raw, "fundTags");
        }
        return _has(raw, module);
    };
    OrderedStringSet missing;
    for (const std::string_view module : kCloudBusinessModules) {
        if (!raw.is_object() || !present(module)) {
            missing.insert(std::string(module));
        }
    }
    return missing;
}

} // namespace varnelo
