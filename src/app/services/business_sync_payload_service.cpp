/*
 * Merges a business document pulled from the cloud into the local JSON payload, and builds the
 * document that goes up. A pull is normalised, then parsed into module values, each with a note of
 * whether the raw document carried it and whether it may be applied. With queued local edits,
 * these are reduced to sets of touched codes, ids and keys, and the modules are merged item by
 * item around them. Without them, a module is taken or left as a whole, except that funds and
 * custom settings are merged over the local ones. Both ways write into a result that starts as the
 * local payload, so what no step writes stays local. An upload runs from the encoded state through
 * a fixed set of modules to a last sanitising pass.
 */
#include "app/services/business_sync_payload_service.h"

#include "core/async/clock.h"
#include "core/errors/app_exception.h"
#include "core/json/json_map.h"
#include "core/json/json_text.h"
#include "core/text/unicode_text.h"
#include "data/models/fund_models.h"
#include "data/models/varnelo_data_state.h"
#include "data/services/portfolio/business_fund_code_resolver.h"
#include "data/services/portfolio/holding_platform_service.h"
#include "data/services/sync/business_facts_comparison.h"
#include "data/services/sync/business_facts_document.h"
#include "data/services/sync/cloud_document_normalization.h"
#include "shared/china_time.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <map>
#include <unordered_map>

namespace varnelo {
namespace {

// The order of every record list built through _SortedRecords comes from this comparator, as does
// the notion of a duplicate: two keys that are neither less nor greater than each other share one
// record.
struct _TextOrder {
    bool operator()(const std::string& a, const std::string& b) const { return utf16Less(a, b); }
};

// Records keyed by code or id, listed in text order of the key at the end.
using _SortedRecords = std::map<std::string, Json, _TextOrder>;

// The fund fields for which an explicit null in the cloud facts means "remove the local value". A
// field not listed here gets just the treatment mergeJsonMapsPreserveExisting gives it.
constexpr std::string_view kPayloadFundPreferenceKeys[] = {"memo", "reminderChangeRange",
                                                           "reminderNavTarget"};

// True for a key that holds null as well, which jsonField alone cannot tell from a missing key.
// Callers index a const value with [] only after this check, because a const lookup cannot create
// the key it fails to find.
bool _payloadHas(const Json& map, std::string_view key) {
    return map.is_object() && map.find(key) != map.end();
}

bool _isNonEmptyPayloadList(const Json& value) {
    return value.is_array() && !value.empty();
}

bool _isNonEmptyPayloadMap(const Json& value) {
    return value.is_object() && !value.empty();
}

// A module of the normalised document: a missing one counts as empty; one of the wrong kind is
// a type error (normalisation never produces one).
Json _moduleValue(const Json& normalized, std::string_view key, bool list) {
    const Json& value = jsonField(normalized, key);
    if (value.is_null()) {
        return list ? Json::array() : Json::object();
    }
    if (list ? !value.is_array() : !value.is_object()) {
        // The throw leaves _parseRemoteDocument before _mergeRemoteDocument has written anything
        // to its result.
        throw AppException("云端业务数据的 " + std::string(key) + " 模块类型错误");
    }
    return value;
}

// The map elements of a list, copied.
Json _mapsOf(const Json& list) {
    // Elements of other kinds are dropped silently, so later code can read fields from each
    // element. The loss still shows: a non-empty raw list that ends up empty here fails
    // _remoteModuleIsValid.
    Json maps = Json::array();
    for (const Json& element : list) {
        if (element.is_object()) {
            maps.push_back(element);
        }
    }
    return maps;
}

Json _listOf(const JsonList& values) {
    Json list = Json::array();
    for (const Json& value : values) {
        list.push_back(value);
    }
    return list;
}

// The set hands out its codes in the order they were collected, which differs between the merge
// branches. Sorting makes the written list depend on which codes it holds and not on how they got
// there.
Json _sortedCodeList(const OrderedStringSet& codes) {
    std::vector<std::string> sorted = codes.values();
    sortInTextOrder(sorted);
    return Json(sorted);
}

Json _recordList(const _SortedRecords& records) {
    Json list = Json::array();
    for (const auto& [key, record] : records) {
        list.push_back(record);
    }
    return list;
}

// "code", or "CODE" when "code" is null, as trimmed text.
std::string _fundCode(const Json& fund) {
    return asString(jsonFieldOr(fund, "code", "CODE"));
}

// Letter case and surrounding blanks do not matter, so " Holding:x" matches too. Such a text names
// a position on a platform and not a fund, which is why the watch list and the fund index leave it
// out.
bool _isHoldingMappingCode(std::string_view text) {
    return toLowerAscii(trimText(text)).starts_with("holding:");
}

// The trimmed "id", else the trimmed "name".
std::string _idOrName(const Json& record) {
    std::string id = asString(jsonField(record, "id"));
    return id.empty() ? asString(jsonField(record, "name")) : id;
}

// The holding-key test looks at the text before normalizeCode does, so the outcome does not hang
// on what normalisation would make of such a key. Duplicates are judged after normalisation: two
// spellings that normalise to the same code count once. Anything but a list gives an empty set.
OrderedStringSet _mergeWatchCodes(const Json& list) {
    OrderedStringSet codes;
    if (!list.is_array()) {
        return codes;
    }
    for (const Json& element : list) {
        const std::string text = asString(element);
        if (_isHoldingMappingCode(text)) {
            continue;
        }
        if (std::string code = normalizeCode(Json(text)); !code.empty()) {
            codes.insert(std::move(code));
        }
    }
    return codes;
}

// Fund maps of a list by code; an empty or holding-key code is skipped, a later duplicate wins.
std::unordered_map<std::string, Json> _indexFunds(const Json& funds) {
    // The index owns copies of the records, so a caller may move them out, as the pending merge
    // does, without touching the payload they came from.
    std::unordered_map<std::string, Json> index;
    if (!funds.is_array()) {
        return index;
    }
    for (const Json& fund : funds) {
        if (!fund.is_object()) {
            continue;
        }
        std::string code = _fundCode(fund);
        if (code.empty() || _isHoldingMappingCode(code)) {
            continue;
        }
        index.insert_or_assign(std::move(code), fund);
    }
    return index;
}

// Three cases per field: a missing key leaves the target alone, null erases the target's value,
// and any other value overwrites it. With {"memo": null} the local memo goes, while facts without
// "memo" keep it. It has to run after the general merge, so that its decision is the last one for
// these fields.
void _applyRemoteFundPreferences(Json& target, const Json& remoteFacts) {
    for (const std::string_view key : kPayloadFundPreferenceKeys) {
        if (!_payloadHas(remoteFacts, key)) {
            continue;
        }
        const Json& value = remoteFacts[std::string(key)];
        if (value.is_null()) {
            target.erase(std::string(key));
        } else {
            target[std::string(key)] = value;
        }
    }
}

// The fund list after a cloud merge: cloud facts merged over the local records (market data
// stays), plus an entry for every code the cloud groups and holdings name, in code order.
Json _mergeRemoteFunds(const Json& localFunds, bool preserveLocal, const Json& remoteFunds,
                       const JsonList& remoteGroups, const Json& remoteHoldings) {
    const std::unordered_map<std::string, Json> local = _indexFunds(localFunds);
    _SortedRecords merged;
    // Adds a fund that is merely named somewhere: the local record if there is one, else a stub
    // such as {"code": "000001", "name": "000001"}. An existing entry is never overwritten, so the
    // calls after the cloud loop cannot undo merged facts.
    const auto ensure = [&](const std::string& code) {
        if (code.empty() || merged.contains(code)) {
            return;
        }
        if (const auto found = local.find(code); found != local.end()) {
            merged.emplace(code, found->second);
        } else {
            merged.emplace(code, Json{{"code", code}, {"name", code}});
        }
    };

    // Only maps with a code (_parseRemoteDocument).
    for (const Json& remote : remoteFunds) {
        // The merge uses the sanitised facts. The record as received is kept at hand because its
        // name is the last fallback further down.
        const Json facts = sanitizeFundBusinessFact(remote);
        const std::string code = _fundCode(facts);
        if (code.empty() || _isHoldingMappingCode(code)) {
            continue;
        }
        // If the cloud list holds the same code twice, the second record is merged over the result
        // of the first and not over the local record again, so facts from both survive. With no
        // base at all, the entry starts empty.
        const Json* base = nullptr;
        if (const auto produced = merged.find(code); produced != merged.end()) {
            base = &produced->second;
        } else if (const auto found = local.find(code); found != local.end()) {
            base = &found->second;
        }
        Json entry = mergeJsonMapsPreserveExisting(base ? *base : Json::object(), facts);
        _applyRemoteFundPreferences(entry, facts);
        // The code may have come from "CODE" or carried blanks. Writing the trimmed text back
        // keeps the field equal to the map key, which later lookups through _fundCode rely on.
        entry["code"] = code;
        const Json* name = nullptr;
        // Candidates in order: the merged "name", the merged "NAME", then the same two in the
        // unsanitised cloud record. The first one that is not null wins, even if its text is
        // empty; the code serves as the name when all four are null.
        for (const Json* candidate : {&jsonField(entry, "name"), &jsonField(entry, "NAME"),
                                      &jsonField(remote, "name"), &jsonField(remote, "NAME")}) {
            if (!candidate->is_null()) {
                name = candidate;
                break;
            }
        }
        // `name` may point into `entry`, so its text is taken before the assignment writes there.
        entry["name"] = name ? asString(*name) : code;
        merged.insert_or_assign(code, std::move(entry));
    }

    // Groups and holdings can name funds that the cloud fund list lacks. An entry for each of them
    // means that no group member or holding is left without a fund record.
    for (const Json& group : remoteGroups) {
        const Json& codes = jsonField(group, "codes");
        if (!codes.is_array()) {
            continue;
        }
        for (const Json& value : codes) {
            const std::string code = asString(value);
            if (!_isHoldingMappingCode(code)) {
                ensure(code);
            }
        }
    }
    if (remoteHoldings.is_object()) {
        // A holdings map may be keyed by a platform key or by a plain fund code; both are brought
        // down to the code. If a key yields no code, `ensure` ignores the empty text.
        for (auto it = remoteHoldings.begin(); it != remoteHoldings.end(); ++it) {
            ensure(isPlatformHoldingKey(it.key()) ? holdingCodeFromKey(it.key()) : it.key());
        }
    }
    // Without this step a local fund survives only if the cloud funds, groups or holdings name it.
    // The index has no fixed order, which does no harm since `merged` sorts by code.
    if (preserveLocal) {
        for (const auto& [code, fund] : local) {
            ensure(code);
        }
    }
    return _recordList(merged);
}

// ---- The cloud modules of one pulled document.

// Whether a cloud module may be applied: not named damaged, and either explicitly empty or
// carrying something that survived parsing.
bool _remoteModuleIsValid(std::initializer_list<std::string_view> names, const Json& raw, const Json& parsed,
                          const OrderedStringSet& invalid) {
    // A module can go by several names, and damage reported under one of them rules out the module
    // as a whole.
    for (const std::string_view name : names) {
        if (invalid.contains(name)) {
            return false;
        }
    }
    // An empty raw list is a deliberate "nothing here" and may clear the local module. A raw list
    // such as [1, 2] whose parsed form is [] is refused instead, as applying it would wipe local
    // data on the strength of unreadable content. The parsed form may be a map, because some
    // modules change shape in parsing.
    if (raw.is_array()) {
        return raw.empty() || ((parsed.is_array() || parsed.is_object()) && !parsed.empty());
    }
    // A raw map must have parsed to a map with entries. Null, text and numbers reach the final
    // return, so a module missing from the raw document is not valid either.
    if (raw.is_object()) {
        return raw.empty() || _isNonEmptyPayloadMap(parsed);
    }
    return false;
}

// "sections" is looked at only when the key "groups" is absent. A null "groups" therefore makes
// the module invalid and does not fall back to "sections". The damage check comes first and covers
// both forms.
bool _remoteGroupsModuleIsValid(const Json& raw, const Json& parsedGroups, const OrderedStringSet& invalid) {
    if (invalid.contains("groups")) {
        return false;
    }
    if (_payloadHas(raw, "groups")) {
        return _remoteModuleIsValid({"groups"}, raw["groups"], parsedGroups, invalid);
    }
    if (_payloadHas(raw, "sections")) {
        return isValidLegacyWatchSections(raw["sections"]);
    }
    return false;
}

// "platformHoldings" when the document has the key (even null), else "holdings".
const Json& _rawPlatformHoldingsValue(const Json& raw) {
    return _payloadHas(raw, "platformHoldings") ? raw["platformHoldings"] : jsonField(raw, "holdings");
}

// `present` says the raw document carried the module under one of its names, `valid` that its
// content may be applied. The merge without queued edits asks for both before it lets a module
// replace local data.
struct _RemoteModule {
    bool present = false;
    bool valid = false;
};

// The parsed modules of one pull, held as copies, so the normalised document can be released while
// the merge is still running. The merge without queued edits moves several members out, so each of
// those must not be read again after its own write.
struct _RemoteDocument {
    Json funds;
    OrderedStringSet watchCodes;
    JsonList groups;
    Json holdings;
    Json tags;
    Json clearedHoldings;
    Json transactions;
    Json dcaPlans;
    Json dcaExecutions;
    Json customSettings;

    _RemoteModule fundsModule;
    _RemoteModule watchModule;
    _RemoteModule groupsModule;
    _RemoteModule holdingsModule;
    _RemoteModule tagsModule;
    _RemoteModule clearedModule;
    _RemoteModule transactionsModule;
    _RemoteModule plansModule;
    _RemoteModule executionsModule;
};

// Values come from `normalized`, while presence and validity are judged on `raw`. Comparing the
// two is what separates a module that was emptied on purpose from one whose content was lost in
// parsing.
_RemoteDocument _parseRemoteDocument(const Json& raw, const Json& normalized, const FundScopeService& scopes,
                                     const OrderedStringSet& invalid) {
    _RemoteDocument remote;
    const auto module = [&](std::initializer_list<std::string_view> names, bool present, const Json& rawValue,
                            const Json& parsed) {
        return _RemoteModule{present, _remoteModuleIsValid(names, rawValue, parsed, invalid)};
    };

    remote.funds = Json::array();
    for (const Json& fund : _moduleValue(normalized, "funds", true)) {
        // A fund without a code cannot be keyed and is dropped. If that empties a raw list that
        // had entries, the module turns invalid and the local funds stay.
        if (fund.is_object() && !_fundCode(fund).empty()) {
            remote.funds.push_back(fund);
        }
    }
    remote.fundsModule = module({"funds"}, _payloadHas(raw, "funds"), jsonField(raw, "funds"), remote.funds);

    const Json normalizedWatchCodes = _moduleValue(normalized, "watchCodes", true);
    remote.watchCodes = _mergeWatchCodes(normalizedWatchCodes);
    // The raw source is "watchCodes", else "favorites", else the normalised list. The last one
    // serves documents that hold their watch codes in a legacy form, which
    // hasLegacyWatchCodesSource reports and neither key shows.
    const Json& rawWatchCodes = _payloadHas(raw, "watchCodes")  ? raw["watchCodes"]
                                : _payloadHas(raw, "favorites") ? raw["favorites"]
                                                                : jsonField(normalized, "watchCodes");
    remote.watchModule = module({"watchCodes"},
                                _payloadHas(raw, "watchCodes") || _payloadHas(raw, "favorites") ||
                                    hasLegacyWatchCodesSource(raw),
                                rawWatchCodes, Json(remote.watchCodes.values()));

    // Groups have their own validity check because their raw form may be "sections", whose
    // structure the general check does not know.
    remote.groups = scopes.sanitizeGroups(_moduleValue(normalized, "groups", true));
    remote.groupsModule = {_payloadHas(raw, "groups") || _payloadHas(raw, "sections"),
                           _remoteGroupsModuleIsValid(raw, _listOf(remote.groups), invalid)};

    remote.holdings = platformHoldingsFromPayload(normalized);
    remote.holdingsModule = module({"holdings", "platformHoldings"},
                                   _payloadHas(raw, "holdings") || _payloadHas(raw, "platformHoldings"),
                                   _rawPlatformHoldingsValue(raw), remote.holdings);

    remote.tags = _mapsOf(_moduleValue(normalized, "tags", true));
    // When both names are there, "fundTags" is the raw value that gets judged. Damage reported
    // under either name blocks the module.
    remote.tagsModule =
        module({"tags", "fundTags"}, _payloadHas(raw, "tags") || _payloadHas(raw, "fundTags"),
               _payloadHas(raw, "fundTags") ? raw["fundTags"] : jsonField(raw, "tags"), remote.tags);

    // Maps are taken over whole, while lists are cut down to their map elements. In both cases the
    // state is judged on the raw field of the same name.
    const auto mapModule = [&](std::string_view key, Json& parsed, _RemoteModule& state) {
        parsed = _moduleValue(normalized, key, false);
        state = module({key}, _payloadHas(raw, key), jsonField(raw, key), parsed);
    };
    const auto listModule = [&](std::string_view key, Json& parsed, _RemoteModule& state) {
        parsed = _mapsOf(_moduleValue(normalized, key, true));
        state = module({key}, _payloadHas(raw, key), jsonField(raw, key), parsed);
    };
    mapModule("clearedHoldings", remote.clearedHoldings, remote.clearedModule);
    mapModule("transactions", remote.transactions, remote.transactionsModule);
    listModule("dcaPlans", remote.dcaPlans, remote.plansModule);
    listModule("dcaExecutions", remote.dcaExecutions, remote.executionsModule);

    // Left null when the raw document has no such key, whatever normalisation put there. Null
    // makes _applyRemoteCustomSettings keep the local settings untouched.
    remote.customSettings =
        _payloadHas(raw, "customSettings") ? jsonField(normalized, "customSettings") : Json();
    return remote;
}

// ---- Pending-edit protection.

// What the queued local edits touch.
struct _PendingSyncProtection {
    // Funds for which the local side decides. Edits of trades, plans and holdings add their codes
    // too, so the fund record behind such an edit is kept as it is locally.
    OrderedStringSet protectedCodes;
    // Outranks protectedCodes: the watch, group, fund and tag merges accept a protected code only
    // if it is not deleted. Deleting fund 000001 puts it in both sets, and it then drops out of
    // the cloud side and the local side alike.
    OrderedStringSet deletedCodes;
    // Groups that are taken from the local payload as they stand, less deleted funds.
    OrderedStringSet protectedGroupIds;
    // Holds platform keys and plain codes side by side, because a holdings map can be keyed either
    // way.
    OrderedStringSet protectedHoldingKeys;
    // Codes as the group edits spell them, kept apart from protectedCodes. For these the local
    // watch list settles both joining and leaving, whereas a code that is merely protected can
    // join but is not taken off the cloud's list.
    OrderedStringSet groupTouchedCodes;
    // Plans the queued edits name. Executions are matched against this set through their "planId".
    OrderedStringSet protectedDcaIds;
    OrderedStringSet deletedDcaIds;
    // Trades a queued edit adds, changes or removes.
    OrderedStringSet protectedTradeIds;
    // Each of these two flags switches a module from merging item by item to taking the local list
    // as a whole.
    bool fundTagsTouched = false;
    bool groupListReplaced = false;
    // A whole-document edit that names no fund (the single-fund add to "all" queues one): it
    // protects the local watch codes the cloud list lacks, which is what such an edit adds.
    bool snapshotEditWithoutCodes = false;

    // Takes a plain code or a holding key; a key is reduced to the code inside it. Missing fields
    // arrive as empty text and are ignored, so callers can pass on any patch field without
    // checking it first.
    void addFundCode(const Json& value) {
        std::string text = asString(value);
        if (text.empty()) {
            return;
        }
        if (_isHoldingMappingCode(text)) {
            text = holdingCodeFromKey(text);
        }
        if (!text.empty()) {
            protectedCodes.insert(std::move(text));
        }
    }

    // `platform` absent: both platforms' keys of a plain code.
    void addHolding(const Json& value, const std::optional<std::string>& platform = std::nullopt) {
        const std::string text = asString(value);
        if (text.empty()) {
            return;
        }
        // A full key already says which platform it belongs to, so `platform` has no say here and
        // the other platform's holding of the same fund stays with the cloud.
        if (_isHoldingMappingCode(text)) {
            protectedHoldingKeys.insert(text);
            addFundCode(Json(text));
            return;
        }
        addFundCode(Json(text));
        // For a plain code the bare text goes in as well as the platform key, which covers
        // holdings that are stored under the code itself. Without a platform, "000001" gives three
        // entries: the code and one key for each of the two platforms, since the edit could mean
        // either.
        protectedHoldingKeys.insert(text);
        if (platform) {
            protectedHoldingKeys.insert(holdingKeyFor(text, *platform));
        } else {
            protectedHoldingKeys.insert(holdingKeyFor(text, kTiantianPlatform));
            protectedHoldingKeys.insert(holdingKeyFor(text, kAlipayPlatform));
        }
    }

    void addCodes(const Json& value, const std::optional<std::string>& platform = std::nullopt,
                  bool asHoldings = false) {
        // A patch field may hold one code or a list of them. Both take this path, and null falls
        // through as empty text.
        const auto add = [&](const Json& element) {
            if (asHoldings) {
                addHolding(element, platform);
            } else {
                addFundCode(element);
            }
        };
        if (value.is_array()) {
            for (const Json& element : value) {
                add(element);
            }
        } else {
            add(value);
        }
    }

    void addFundOperation(const SyncOperationRecord& operation) {
        const Json& patch = operation.patch;
        // Entity ids that name a list, not a fund.
        if (operation.entityId != "all-funds" && operation.entityId != "fundTags" &&
            operation.entityId != "ocr-watchlist-import") {
            addFundCode(Json(operation.entityId));
        }
        addFundCode(jsonField(patch, "code"));
        addCodes(jsonField(patch, "addCodes"));
        addCodes(jsonField(patch, "removeCodes"));
        // The screenshot import to "all" names its funds here.
        addCodes(jsonField(patch, "codes"));
        // The code to delete is the patch's own if it has that key, else the entity id. It is
        // normalised so that it compares equal to watch codes, which are normalised too.
        // addFundCode has already protected the code; the deletion mark overrides that.
        if (operation.opType == "delete") {
            deletedCodes.insert(
                normalizeCode(_payloadHas(patch, "code") ? patch["code"] : Json(operation.entityId)));
        }
        // A tag edit shows either in the entity id or as a "fundTags" field next to other changes.
        // Both make the local tag list win entirely.
        if (operation.entityId == "fundTags" || _payloadHas(patch, "fundTags")) {
            fundTagsTouched = true;
        }
    }

    void addGroupOperation(const SyncOperationRecord& operation) {
        const Json& patch = operation.patch;
        protectedGroupIds.insert(operation.entityId);
        // Moving a fund changes two groups. Protecting both the source and the target keeps the
        // fund from showing up in both or in neither after the merge.
        for (const char* key :
             {"targetGroupId", "sourceGroupId", "fromSectionId", "toSectionId", "sectionId", "id"}) {
            if (std::string id = asString(jsonField(patch, key)); !id.empty()) {
                protectedGroupIds.insert(std::move(id));
            }
        }
        // Each code goes into two sets: protectedCodes, which guards the fund and its tags, and
        // groupTouchedCodes, which steers the watch list.
        for (const char* key : {"code", "addCode", "addCodes", "addedCodes", "removeCodes", "removedCodes",
                                "moveCodes", "codes"}) {
            const Json& value = jsonField(patch, key);
            addCodes(value);
            if (value.is_array()) {
                for (const Json& element : value) {
                    groupTouchedCodes.insert(asString(element));
                }
            } else if (!value.is_null()) {
                groupTouchedCodes.insert(asString(value));
            }
        }
        if (operation.entityId == "group-list" || operation.opType == "replace") {
            groupListReplaced = true;
            // The funds the save let go with their groups; every other watched fund stays as the
            // cloud has it.
            const Json& removed = jsonField(patch, "removedCodes");
            if (removed.is_array()) {
                for (const Json& code : removed) {
                    deletedCodes.insert(normalizeCode(code));
                }
            }
        }
    }

    void addHoldingOperation(const SyncOperationRecord& operation) {
        const Json& patch = operation.patch;
        std::string platform;
        // The first field that is not null decides, in this order, so the current platform goes
        // before the one a holding was moved from.
        for (const char* key : {"platform", "sectionId", "fromPlatform", "fromSectionId"}) {
            if (const Json& value = jsonField(patch, key); !value.is_null()) {
                platform = asString(value);
                break;
            }
        }
        // If the text names no known platform, the optional is empty and addHolding protects the
        // keys of both platforms.
        const std::optional<std::string> given = normalizeHoldingPlatform(platform);
        addHolding(Json(operation.entityId), given);
        addHolding(jsonField(patch, "code"), given);
        addCodes(jsonField(patch, "codes"), given, true);
        addCodes(jsonField(patch, "moveCodes"), given, true);
        // Passed on without the platform found above: a move has two ends, and one platform cannot
        // fit both.
        addHolding(jsonField(patch, "fromHoldingKey"));
        addHolding(jsonField(patch, "toHoldingKey"));
    }

    void addTransactionOperation(const SyncOperationRecord& operation) {
        const Json& patch = operation.patch;
        for (const char* key : {"holdingKey", "outHoldingKey", "inHoldingKey"}) {
            addHolding(jsonField(patch, key));
        }
        // The trade is either nested under "transaction" or is the patch itself. The loop below
        // reads the codes from both levels, so a code counts wherever the edit put it.
        const Json& trade = jsonField(patch, "transaction").is_object() ? patch["transaction"] : patch;
        // Ids are inserted unchecked here. A missing one leaves an empty text in the set, which
        // dropEmptyTexts takes out at the end.
        protectedTradeIds.insert(operation.entityId);
        protectedTradeIds.insert(asString(jsonField(trade, "id")));
        protectedTradeIds.insert(asString(jsonField(patch, "transactionId")));
        for (const char* key : {"code", "targetCode", "outCode", "inCode"}) {
            addFundCode(jsonField(trade, key));
            addFundCode(jsonField(patch, key));
        }
    }

    void addPlanOperation(const SyncOperationRecord& operation) {
        const Json& patch = operation.patch;
        protectedDcaIds.insert(operation.entityId);
        // A deleted plan is in both id sets: the first keeps the cloud's copy out, the second
        // stops a local copy from being put back.
        if (operation.opType == "delete") {
            deletedDcaIds.insert(operation.entityId);
        }
        const Json& plan = jsonField(patch, "dcaPlan").is_object() ? patch["dcaPlan"] : patch;
        protectedDcaIds.insert(asString(jsonField(plan, "id")));
        addFundCode(jsonField(plan, "code"));
        addHolding(jsonField(plan, "holdingKey"));
    }

    void addConfigOperation(const SyncOperationRecord& operation) {
        bool namesCodes = false;
        for (const char* key : {"code", "codes", "addCodes"}) {
            const Json& value = jsonField(operation.patch, key);
            // A list counts as naming codes as soon as it has an element. An edit with none of the
            // three fields, or with empty ones, sets the flag that later protects the local watch
            // codes the cloud lacks.
            namesCodes = namesCodes || (value.is_array() ? !value.empty() : !asString(value).empty());
            addCodes(value);
        }
        if (!namesCodes) {
            snapshotEditWithoutCodes = true;
        }
    }

    void dropEmptyTexts() {
        // Must run after the last operation. A leftover empty text would match each record that
        // lacks the compared field: an execution without "planId" reads as "", and with "" in
        // protectedDcaIds it would count as touched and be taken from the wrong side.
        for (OrderedStringSet* set :
             {&protectedCodes, &deletedCodes, &protectedGroupIds, &protectedHoldingKeys, &groupTouchedCodes,
              &protectedDcaIds, &deletedDcaIds, &protectedTradeIds}) {
            set->erase("");
        }
    }
};

// The sets and flags only grow, so the order of the queue has no influence on the result. An
// operation of an entity type not listed here protects nothing.
_PendingSyncProtection _buildPendingSyncProtection(const std::vector<SyncOperationRecord>& operations) {
    _PendingSyncProtection protection;
    for (const SyncOperationRecord& operation : operations) {
        const std::string& type = operation.entityType;
        if (type == "fund") {
            protection.addFundOperation(operation);
        } else if (type == "group") {
            protection.addGroupOperation(operation);
        } else if (type == "holding") {
            protection.addHoldingOperation(operation);
        } else if (type == "transaction") {
            protection.addTransactionOperation(operation);
        } else if (type == "dca") {
            protection.addPlanOperation(operation);
        } else if (type == "config") {
            protection.addConfigOperation(operation);
        }
    }
    protection.dropEmptyTexts();
    return protection;
}

// The records of one fund's list by "id"; records without one are kept apart.
std::string _recordId(const Json& record) {
    return asString(jsonField(record, "id"));
}

// One fund's cloud and local records merged by id: a record a queued edit names (`pendingIds`) takes
// its local value, or goes when the local list no longer has it; every other cloud record stays as
// the cloud has it, so a queued edit never takes away what another device added. Local records the
// cloud lacks join when `keepLocalOnly` (an edit of the fund may have made them without naming them).
Json _mergeRecordsById(const Json& remote, const Json& local, const OrderedStringSet& pendingIds,
                       bool keepLocalOnly) {
    // Points into `local`, which has to stay unchanged until the merge is done. With duplicate ids
    // the last local record is the one used.
    std::unordered_map<std::string, const Json*> localById;
    if (local.is_array()) {
        for (const Json& record : local) {
            if (record.is_object() && !_recordId(record).empty()) {
                localById.insert_or_assign(_recordId(record), &record);
            }
        }
    }
    // Example: cloud [A, B, C], local [B', D], pending ids {B, C}. A stays, B' takes the place of
    // B, and C goes because the local list no longer has it. D joins at the end only if
    // `keepLocalOnly` is set or its id is pending.
    Json merged = Json::array();
    OrderedStringSet seen;
    if (remote.is_array()) {
        for (const Json& record : remote) {
            const std::string id = record.is_object() ? _recordId(record) : std::string();
            // A cloud record without an id cannot be matched with anything, so it is carried over
            // as it is. A local one is left out further down, because it could be a second copy of
            // such a record.
            if (id.empty()) {
                merged.push_back(record);
                continue;
            }
            // The first cloud record with an id wins. The id is marked as seen even if a pending
            // edit then removes the record, so the second loop does not look at it again.
            if (!seen.insert(id)) {
                continue;
            }
            if (pendingIds.contains(id)) {
                if (const auto found = localById.find(id); found != localById.end()) {
                    merged.push_back(*found->second);
                }
                continue;
            }
            merged.push_back(record);
        }
    }
    if (local.is_array()) {
        for (const Json& record : local) {
            const std::string id = record.is_object() ? _recordId(record) : std::string();
            if (id.empty() || seen.contains(id)) {
                continue;
            }
            // A pending id that the cloud lacks is a record added locally and not uploaded yet.
            if (pendingIds.contains(id) || keepLocalOnly) {
                seen.insert(id);
                merged.push_back(record);
            }
        }
    }
    return merged;
}

// Fund-keyed lists of records (trades, cleared holdings) merged record by record for the funds the
// queued edits touch; the other funds follow the cloud. Every trade edit names its trade, so a trade
// only the local list still has was removed elsewhere; cleared records are named by no edit.
Json _mergePendingRecordLists(const Json& remote, const Json& local, const OrderedStringSet& codes,
                              const OrderedStringSet& pendingIds, bool keepLocalOnly) {
    // Starts from the cloud's map, so funds outside `codes` need no handling at all.
    Json result = remote;
    for (const std::string& code : codes) {
        const Json& remoteList = jsonField(remote, code);
        const Json& localList = jsonField(local, code);
        if (remoteList.is_null() && localList.is_null()) {
            continue;
        }
        Json merged = _mergeRecordsById(remoteList, localList, pendingIds, keepLocalOnly);
        // A fund whose last record has gone loses its key, so no empty list stays behind under its
        // code.
        if (merged.empty()) {
            result.erase(code);
        } else {
            result[code] = std::move(merged);
        }
    }
    return result;
}

// Cloud plans drop out by id alone, while local ones join by id or by the holding they belong to.
// A local plan of a touched holding replaces the cloud plan with the same id, and cloud plans of
// that holding with other ids stay. The result is in id order.
Json _mergePendingDcaPlans(const Json& remotePlans, const Json& localPlans, const _PendingSyncProtection& p) {
    _SortedRecords plans;
    for (const Json& plan : remotePlans) {
        std::string id = asString(jsonField(plan, "id"));
        if (!id.empty() && !p.protectedDcaIds.contains(id)) {
            plans.insert_or_assign(std::move(id), plan);
        }
    }
    if (localPlans.is_array()) {
        for (const Json& plan : localPlans) {
            std::string id = asString(jsonField(plan, "id"));
            if (!plan.is_object() || id.empty() || p.deletedDcaIds.contains(id)) {
                continue;
            }
            if (p.protectedDcaIds.contains(id) ||
                p.protectedHoldingKeys.contains(asString(jsonField(plan, "holdingKey")))) {
                plans.insert_or_assign(std::move(id), plan);
            }
        }
    }
    return _recordList(plans);
}

// An execution has no protection of its own; it follows its plan or its holding. Untouched ones
// come from the cloud and touched ones from the local list. If plan p1 is protected, its
// executions are the local ones even where the cloud has others. Should an id turn up on both
// sides, the local record is inserted later and wins.
Json _mergePendingDcaExecutions(const Json& remoteExecutions, const Json& localExecutions,
                                const _PendingSyncProtection& p) {
    const auto touched = [&](const Json& execution) {
        return p.protectedDcaIds.contains(asString(jsonField(execution, "planId"))) ||
               p.protectedHoldingKeys.contains(asString(jsonField(execution, "holdingKey")));
    };
    _SortedRecords executions;
    for (const Json& execution : remoteExecutions) {
        std::string id = asString(jsonField(execution, "id"));
        if (!id.empty() && !touched(execution)) {
            executions.insert_or_assign(std::move(id), execution);
        }
    }
    if (localExecutions.is_array()) {
        for (const Json& execution : localExecutions) {
            std::string id = asString(jsonField(execution, "id"));
            if (execution.is_object() && !id.empty() && touched(execution)) {
                executions.insert_or_assign(std::move(id), execution);
            }
        }
    }
    return _recordList(executions);
}

// Appends the codes that `keep` accepts and `seen` does not hold yet, in order.
void _appendCodes(Json& out, OrderedStringSet& seen, const std::vector<std::string>& codes,
                  const std::function<bool(const std::string&)>& keep) {
    for (const std::string& code : codes) {
        // `keep` is tested first, so a rejected code is not marked as seen. The callers need that:
        // a protected code is refused in the pass over the cloud's codes and must still be free
        // for the pass over the local ones with the same `seen`.
        if (keep(code) && seen.insert(code)) {
            out.push_back(code);
        }
    }
}

// Custom settings: the cloud's entries over the local ones. The reminder settings are written to the
// cloud by their own call, so the cloud holds the newest; a whole-document upload sends them back as
// they are, so a merge that skipped them would let the upload erase them.
void _applyRemoteCustomSettings(Json& result, const Json& local, const Json& remoteSettings) {
    if (!remoteSettings.is_object()) {
        return;
    }
    const Json& localSettings = jsonField(local, "customSettings");
    // The merged settings are built in a copy first, because `local` can be the same object as
    // `result`. The merge is one level deep: a nested map from the cloud replaces the local one as
    // a whole, and local keys the cloud lacks stay.
    Json settings = localSettings.is_object() ? localSettings : Json::object();
    for (auto it = remoteSettings.begin(); it != remoteSettings.end(); ++it) {
        settings[it.key()] = it.value();
    }
    result["customSettings"] = std::move(settings);
}

// Merges a cloud document into `result` (a copy of the local payload) while local edits are queued:
// every module comes from the cloud except what those edits touch, which keeps its local value.
void _applyRemotePayloadWithPendingOperations(Json& result, const Json& local, const _RemoteDocument& remote,
                                              const std::vector<SyncOperationRecord>& operations,
                                              const FundScopeService& scopes) {
    _PendingSyncProtection p = _buildPendingSyncProtection(operations);
    const OrderedStringSet localWatchCodes = watchCodesFromPayload(local);
    // An edit that names no fund gives the steps below nothing to go by, so its additions are
    // worked out here as the difference between the local and the cloud list. It has to happen
    // before step 1, as every later step reads protectedCodes.
    if (p.snapshotEditWithoutCodes && remote.watchModule.valid) {
        for (const std::string& code : localWatchCodes) {
            if (!remote.watchCodes.contains(code)) {
                p.protectedCodes.insert(code);
            }
        }
    }
    const auto deleted = [&](const std::string& code) { return p.deletedCodes.contains(code); };
    const auto isProtected = [&](const std::string& code) { return p.protectedCodes.contains(code); };

    // 1. Watch codes.
    const JsonList localGroups = scopes.sanitizeGroups(preferredGroupRecordsFromPayload(local));
    // The three branches differ in who decides about a code both sides could claim. In each of
    // them a deleted code stays out, from whichever side it comes.
    if (remote.watchModule.valid) {
        OrderedStringSet codes;
        if (p.groupListReplaced) {
            // A saved group list changes the groups, not the watch list: the cloud's codes stay
            // (another device may have added some), the funds of the saved groups join.
            OrderedStringSet grouped;
            for (const Json& group : localGroups) {
                for (std::string& code : fundCodesFromTag(group)) {
                    grouped.insert(std::move(code));
                }
            }
            for (const std::string& code : remote.watchCodes) {
                if (!deleted(code)) {
                    codes.insert(code);
                }
            }
            for (const std::string& code : localWatchCodes) {
                if ((isProtected(code) || grouped.contains(code)) && !deleted(code)) {
                    codes.insert(code);
                }
            }
        } else if (p.protectedGroupIds.empty() || p.groupTouchedCodes.empty()) {
            // A group edit that names no fund (a new group) changed no watch code: the funds another
            // device added meanwhile stay.
            for (const std::string& code : remote.watchCodes) {
                if (!deleted(code)) {
                    codes.insert(code);
                }
            }
            for (const std::string& code : localWatchCodes) {
                if (isProtected(code) && !deleted(code)) {
                    codes.insert(code);
                }
            }
        } else {
            // For a code that a group edit touched, the local watch list decides alone: if only
            // the cloud has it, it goes, and if only the local list has it, it joins. Codes no
            // group edit touched follow the cloud.
            for (const std::string& code : remote.watchCodes) {
                if (!p.groupTouchedCodes.contains(code) && !deleted(code)) {
                    codes.insert(code);
                }
            }
            // Codes added by the other queued edits stay too, not only those the group edits moved.
            for (const std::string& code : localWatchCodes) {
                if ((p.groupTouchedCodes.contains(code) || isProtected(code)) && !deleted(code)) {
                    codes.insert(code);
                }
            }
        }
        result["watchCodes"] = _sortedCodeList(codes);
    }

    // 2. Groups.
    JsonMapBuilder collected;
    // With a replaced group list, or a module that cannot be applied, this loop is skipped and the
    // next one collects the local groups instead.
    if (remote.groupsModule.valid && !p.groupListReplaced) {
        for (const Json& group : remote.groups) {
            const std::string id = asString(jsonField(group, "id"));
            if (id.empty() || p.protectedGroupIds.contains(id)) {
                continue;
            }
            const Json* localGroup = nullptr;
            for (const Json& candidate : localGroups) {
                if (asString(jsonField(candidate, "id")) == id) {
                    localGroup = &candidate;
                    break;
                }
            }
            // Membership of protected funds is read from the local group, that of the others from
            // the cloud's. With F protected, cloud codes [F, G] and local codes [F, H], the result
            // is [G, F]: F is refused in the first pass and added in the second, and H is left to
            // the cloud, which does not have it.
            Json codes = Json::array();
            OrderedStringSet seen;
            _appendCodes(codes, seen, fundCodesFromTag(group),
                         [&](const std::string& code) { return !deleted(code) && !isProtected(code); });
            if (localGroup) {
                _appendCodes(codes, seen, fundCodesFromTag(*localGroup),
                             [&](const std::string& code) { return isProtected(code) && !deleted(code); });
            }
            // Starting from the cloud's group keeps its other fields; only the codes are rebuilt.
            Json copy = group;
            copy["codes"] = std::move(codes);
            collected.set(id, std::move(copy));
        }
    }
    for (const Json& group : localGroups) {
        const std::string id = asString(jsonField(group, "id"));
        // Skips the local groups the cloud has already decided about. One the cloud no longer
        // lists is skipped too and thereby disappears, unless a queued edit names it.
        if (!id.empty() && remote.groupsModule.valid && !p.groupListReplaced &&
            !p.protectedGroupIds.contains(id)) {
            continue;
        }
        Json codes = Json::array();
        OrderedStringSet seen;
        _appendCodes(codes, seen, fundCodesFromTag(group),
                     [&](const std::string& code) { return !deleted(code); });
        Json copy = group;
        copy["codes"] = std::move(codes);
        collected.set(id, std::move(copy));
    }
    const Json groups = collected.take();
    // Built even when the groups module is not applied, because step 3 needs to know which funds
    // the groups name. In that case it holds the local groups.
    JsonList groupList;
    for (const auto& entry : groups.items()) {
        groupList.push_back(entry.value());
    }
    if (remote.groupsModule.valid) {
        result["groups"] = _listOf(groupList);
    }

    // 3. Funds: a pending fund keeps its local record, and one the cloud does not know joins.
    if (remote.fundsModule.valid) {
        const Json& localFunds = jsonField(local, "funds");
        _SortedRecords funds;
        // `preserveLocal` is false, so a local fund that no cloud record, group or holding names
        // does not return through this call. Only the protection loop below can bring it back.
        const Json merged = _mergeRemoteFunds(localFunds, false, remote.funds, groupList, remote.holdings);
        for (const Json& fund : merged) {
            std::string code = _fundCode(fund);
            // Cloud groups or holdings may still name a deleted fund, and the merge then creates
            // an entry for it. The check is therefore made on the merged list and not on the
            // cloud's.
            if (!deleted(code)) {
                funds.insert_or_assign(std::move(code), fund);
            }
        }
        for (auto& [code, fund] : _indexFunds(localFunds)) {
            if (isProtected(code) && !deleted(code)) {
                // The local record replaces the merged one entirely, so cloud facts do not reach a
                // fund with a queued edit.
                funds.insert_or_assign(code, std::move(fund));
            }
        }
        result["funds"] = _recordList(funds);
    }

    // 4. Platform holdings.
    if (remote.holdingsModule.valid) {
        JsonMapBuilder holdings;
        for (auto it = remote.holdings.begin(); it != remote.holdings.end(); ++it) {
            // The cloud's version of a protected key is left out first, then the local one is put
            // in. If the local payload no longer has the key, the holding is gone, which is how a
            // queued removal takes effect.
            if (!p.protectedHoldingKeys.contains(it.key())) {
                holdings.set(it.key(), it.value());
            }
        }
        const Json localHoldings = platformHoldingsFromPayload(local);
        for (auto it = localHoldings.begin(); it != localHoldings.end(); ++it) {
            if (p.protectedHoldingKeys.contains(it.key())) {
                holdings.set(it.key(), it.value());
            }
        }
        BusinessSyncPayloadService::writePlatformHoldings(
            result, BusinessSyncPayloadService::sanitizeHoldings(holdings.take()));
        result.erase("groupHoldings");
    }

    // 5. Tags.
    if (remote.tagsModule.valid) {
        const JsonList localTags = preferredTagRecordsFromPayload(local);
        Json tags = Json::array();
        if (p.fundTagsTouched) {
            tags = _listOf(localTags);
        } else {
            OrderedStringSet keys;
            for (const Json& tag : remote.tags) {
                // Tags are matched by id or, without one, by name. A tag with neither cannot be
                // matched and is dropped. The codes are then put together as for the groups:
                // protected funds by the local tag, the rest by the cloud's.
                const std::string key = _idOrName(tag);
                if (key.empty()) {
                    continue;
                }
                Json codes = Json::array();
                OrderedStringSet seen;
                _appendCodes(codes, seen, fundCodesFromTag(tag),
                             [&](const std::string& code) { return !deleted(code) && !isProtected(code); });
                for (const Json& localTag : localTags) {
                    if (_idOrName(localTag) == key) {
                        _appendCodes(codes, seen, fundCodesFromTag(localTag), [&](const std::string& code) {
                            return isProtected(code) && !deleted(code);
                        });
                        break;
                    }
                }
                Json copy = tag;
                copy["codes"] = std::move(codes);
                tags.push_back(std::move(copy));
                keys.insert(key);
            }
            // A tag only the local payload has was either made here or removed elsewhere. It is
            // taken as made here if it still holds a protected fund, and then joins with all its
            // codes that are not deleted. Otherwise it goes.
            for (const Json& localTag : localTags) {
                const std::string key = _idOrName(localTag);
                if (key.empty() || keys.contains(key)) {
                    continue;
                }
                Json codes = Json::array();
                OrderedStringSet seen;
                _appendCodes(codes, seen, fundCodesFromTag(localTag),
                             [&](const std::string& code) { return !deleted(code); });
                const bool touched = std::any_of(codes.begin(), codes.end(), [&](const Json& code) {
                    return isProtected(code.get<std::string>());
                });
                if (touched) {
                    Json copy = localTag;
                    copy["codes"] = std::move(codes);
                    tags.push_back(std::move(copy));
                    keys.insert(key);
                }
            }
        }
        // The same list is stored under both names. The copy has to come first, since the second
        // write moves the value away.
        result["tags"] = tags;
        result["fundTags"] = std::move(tags);
    }

    // 6. Cleared holdings and trades: lists keyed by fund code, merged by record id.
    if (remote.clearedModule.valid) {
        // The empty id set means the cloud's version of a known record stays. Local records the
        // cloud lacks join for protected funds.
        result["clearedHoldings"] = _mergePendingRecordLists(
            remote.clearedHoldings, jsonField(local, "clearedHoldings"), p.protectedCodes, {}, true);
    }
    if (remote.transactionsModule.valid) {
        // Here the pending trade ids decide: a local trade the cloud lacks is kept only if a
        // queued edit names it.
        result["transactions"] =
            _mergePendingRecordLists(remote.transactions, jsonField(local, "transactions"), p.protectedCodes,
                                     p.protectedTradeIds, false);
    }

    // 7, 8. Plans and their executions.
    if (remote.plansModule.valid) {
        result["dcaPlans"] = _mergePendingDcaPlans(remote.dcaPlans, jsonField(local, "dcaPlans"), p);
    }
    if (remote.executionsModule.valid) {
        result["dcaExecutions"] =
            _mergePendingDcaExecutions(remote.dcaExecutions, jsonField(local, "dcaExecutions"), p);
    }

    // 9. Custom settings.
    _applyRemoteCustomSettings(result, local, remote.customSettings);
}

// The modules whose content makes an upload document "present" rather than "cleared"; fund records
// alone do not.
constexpr std::string_view kUploadFactModules[] = {
    "watchCodes", "groups",       "platformHoldings", "holdings",
    "tags",       "transactions", "clearedHoldings",  "dcaPlans",
};

// Executions are passed separately because the upload takes them from the raw payload and not from
// the encoded document, so the module list above cannot cover them.
bool _hasMeaningfulBusinessFacts(const Json& encoded, const Json& dcaExecutions) {
    return hasNonEmptyModule(encoded, kUploadFactModules) ||
           ((dcaExecutions.is_array() || dcaExecutions.is_object()) && !dcaExecutions.empty());
}

// A value of the wrong kind, null included, becomes an empty container. The upload therefore has
// each module in its expected shape, even when the state has nothing for it.
Json _kindOr(const Json& value, bool list) {
    if (list ? value.is_array() : value.is_object()) {
        return value;
    }
    return list ? Json::array() : Json::object();
}

} // namespace

// The clock is needed for the "changedAt" stamp of an upload. A merge takes its time from the
// cloud document.
BusinessSyncPayloadService::BusinessSyncPayloadService(Clock& clock)
    : clock_(clock) {}

// Writing both names in one place keeps them equal, so it makes no difference which of the two is
// read later. The callers here pass a freshly built value and not a part of `payload`, which the
// first write would change.
void BusinessSyncPayloadService::writePlatformHoldings(Json& payload, const Json& holdings) {
    payload["holdings"] = holdings;
    payload["platformHoldings"] = holdings;
}

Json BusinessSyncPayloadService::sanitizeHoldings(const Json& holdings) {
    const Json bucket = normalizePlatformHoldingBucket(holdings);
    Json kept = jsonMapWithCapacity(bucket.size());
    for (auto it = bucket.begin(); it != bucket.end(); ++it) {
        const Json& holding = it.value();
        if (!holding.is_object()) {
            continue;
        }
        // A missing or unreadable number counts as 0 for the check, and the stored record is not
        // altered. A negative share or a value that is not finite drops the holding, while a
        // negative cost is allowed: share 10 with cost -50 stays, share -1 goes.
        const double share = asDouble(jsonField(holding, "share")).value_or(0);
        const double costAmount = asDouble(jsonField(holding, "costAmount")).value_or(0);
        if (!std::isfinite(share) || share < 0 || !std::isfinite(costAmount)) {
            continue;
        }
        // Keys within one map are unique, so each of them is new to `kept`.
        appendNewJsonEntry(kept, it.key(), holding);
    }
    return kept;
}

namespace {

// Merges the cloud document into `result`, which starts as the local payload `local` (a copy, or
// `local` itself). Every look at `local` that decides a module comes before the first write, so
// both give the same result; a module's own local value (funds, custom settings) is read just
// before that module is written.
void _mergeRemoteDocument(Json& result, const Json& local, const Json& remotePayload,
                          const RemoteMergeOptions& options, const FundScopeService& scopes) {
    // Declared outside the block because they have to outlive the normalised document they are
    // read from.
    std::optional<std::int64_t> version;
    std::string updatedAt;
    _RemoteDocument remote;
    {
        // Another whole copy of the document: gone before the merge builds anything.
        const Json normalized = normalizeUserConfigPayloadFromCloud(remotePayload);
        version = asInt(jsonField(normalized, "dataVersion"));
        updatedAt = asString(jsonField(normalized, "updatedAt"));
        remote = _parseRemoteDocument(remotePayload, normalized, scopes, options.invalidRemoteModules);
    }

    // With queued edits, `preserveLocalModules` is not consulted: what stays local follows from
    // the edits alone.
    if (!options.pendingOperations.empty()) {
        // A missing, zero or negative version leaves the local one in place, as does an empty time
        // for "updatedAt".
        if (version && *version > 0) {
            result["dataVersion"] = *version;
        }
        if (!updatedAt.empty()) {
            result["updatedAt"] = std::move(updatedAt);
        }
        _applyRemotePayloadWithPendingOperations(result, local, remote, options.pendingOperations, scopes);
        result.erase("pendingTrades");
        return;
    }

    const bool preserve = options.preserveLocalModules;
    // Without `preserve`, a valid cloud module replaces the local one even when it is empty. With
    // it, an empty cloud module is applied only where the local one is empty as well: against
    // three local funds, an empty cloud list gives false and the funds stay.
    const auto applies = [preserve](const _RemoteModule& module, bool remoteNonEmpty, bool localEmpty) {
        return module.present && module.valid && (!preserve || remoteNonEmpty || localEmpty);
    };
    const bool funds = applies(remote.fundsModule, !remote.funds.empty(),
                               !_isNonEmptyPayloadList(jsonField(local, "funds")));
    const bool watch =
        applies(remote.watchModule, !remote.watchCodes.empty(), watchCodesFromPayload(local).empty());
    const bool groups =
        applies(remote.groupsModule, !remote.groups.empty(), preferredGroupRecordsFromPayload(local).empty());
    const bool holdings =
        applies(remote.holdingsModule, !remote.holdings.empty(), platformHoldingsFromPayload(local).empty());
    const bool tags =
        applies(remote.tagsModule, !remote.tags.empty(), preferredTagRecordsFromPayload(local).empty());
    const bool cleared = applies(remote.clearedModule, !remote.clearedHoldings.empty(),
                                 !_isNonEmptyPayloadMap(jsonField(local, "clearedHoldings")));
    const bool transactions = applies(remote.transactionsModule, !remote.transactions.empty(),
                                      !_isNonEmptyPayloadMap(jsonField(local, "transactions")));
    const bool plans = applies(remote.plansModule, !remote.dcaPlans.empty(),
                               !_isNonEmptyPayloadList(jsonField(local, "dcaPlans")));
    const bool executions = applies(remote.executionsModule, !remote.dcaExecutions.empty(),
                                    !_isNonEmptyPayloadList(jsonField(local, "dcaExecutions")));

    if (version && *version > 0) {
        result["dataVersion"] = *version;
    }
    if (!updatedAt.empty()) {
        result["updatedAt"] = std::move(updatedAt);
    }
    if (funds) {
        // Built completely before the assignment, because the local list may be the very one being
        // replaced. `preserve` also decides whether local funds the cloud does not name are kept.
        // The cloud's groups and holdings are used for their fund codes even if those modules are
        // not applied themselves.
        Json merged = _mergeRemoteFunds(jsonField(local, "funds"), preserve, remote.funds, remote.groups,
                                        remote.holdings);
        result["funds"] = std::move(merged);
    }
    if (watch) {
        result["watchCodes"] = _sortedCodeList(remote.watchCodes);
    }
    if (groups) {
        result["groups"] = _listOf(remote.groups);
    }
    if (holdings) {
        BusinessSyncPayloadService::writePlatformHoldings(
            result, BusinessSyncPayloadService::sanitizeHoldings(remote.holdings));
        result.erase("groupHoldings");
    }
    if (tags) {
        // Copied for the first name and moved for the second; the other way round would store an
        // emptied value.
        result["tags"] = remote.tags;
        result["fundTags"] = std::move(remote.tags);
    }
    if (cleared) {
        result["clearedHoldings"] = std::move(remote.clearedHoldings);
    }
    if (transactions) {
        result["transactions"] = std::move(remote.transactions);
    }
    if (plans) {
        result["dcaPlans"] = std::move(remote.dcaPlans);
    }
    if (executions) {
        result["dcaExecutions"] = std::move(remote.dcaExecutions);
    }
    _applyRemoteCustomSettings(result, local, remote.customSettings);
    result.erase("pendingTrades");
}

} // namespace

// Works on a copy and leaves the caller's payload as it was, at the cost of holding two payloads
// during the merge.
Json BusinessSyncPayloadService::applyRemotePayload(const Json& localPayload, const Json& remotePayload,
                                                    const RemoteMergeOptions& options) const {
    Json result = cloneJsonMap(localPayload);
    _mergeRemoteDocument(result, localPayload, remotePayload, options, scopes_);
    return result;
}

// Saves that copy by merging in place when the payload can be given up. It falls back to the
// copying overload when edits are queued or when the payload is not a map, which cloneJsonMap then
// deals with.
Json BusinessSyncPayloadService::applyRemotePayload(Json&& localPayload, const Json& remotePayload,
                                                    const RemoteMergeOptions& options) const {
    if (!localPayload.is_object() || !options.pendingOperations.empty()) {
        // The queued edits' protection compares the merge with the local payload as it was.
        const Json local = std::move(localPayload);
        // `local` is a const lvalue, so this picks the other overload and does not call itself
        // again.
        return applyRemotePayload(local, remotePayload, options);
    }
    Json result = std::move(localPayload);
    // The same object is both target and source. That works because _mergeRemoteDocument makes its
    // decisions about `local` before it writes; a new read of `local` placed after a write there
    // would see merged data.
    _mergeRemoteDocument(result, result, remotePayload, options, scopes_);
    return result;
}

// `state.rawPayload` must point to a payload. Most modules come from the encoded state, while the
// executions and the notification settings are read from that raw payload.
Json BusinessSyncPayloadService::buildUploadPayload(const VarneloDataState& state) const {
    const Json encoded = codec_.encode(state);
    const Json& raw = *state.rawPayload;
    const Json& rawExecutions = jsonField(raw, "dcaExecutions");

    // Of the local custom settings only "notificationSettings" goes up. Together with the sync
    // state computed below that makes the two entries reserved here.
    Json customSettings = jsonMapWithCapacity(2);
    const Json& notifications = jsonField(jsonField(raw, "customSettings"), "notificationSettings");
    if (notifications.is_object()) {
        customSettings["notificationSettings"] = notifications;
    }
    // "cleared" marks a document without facts of the user's own. A state with two fund records
    // and nothing else counts as cleared. The stamp is taken at each call, so two uploads of the
    // same state can differ in "changedAt".
    customSettings["businessSyncState"] = {
        {"status", _hasMeaningfulBusinessFacts(encoded, rawExecutions) ? "present" : "cleared"},
        {"changedAt", chinaWallIsoText(chinaNow(clock_))},
    };

    // Room for ten modules plus the version and the update time. Holdings and tags are put in
    // under one name each, unlike in the local payload, where the merge writes both names.
    Json document = jsonMapWithCapacity(12);
    document["funds"] = _kindOr(jsonField(encoded, "funds"), true);
    document["watchCodes"] = _kindOr(jsonField(encoded, "watchCodes"), true);
    document["groups"] = _kindOr(jsonField(encoded, "groups"), true);
    document["platformHoldings"] = _kindOr(jsonField(encoded, "platformHoldings"), false);
    document["transactions"] = _kindOr(jsonField(encoded, "transactions"), false);
    document["clearedHoldings"] = _kindOr(jsonField(encoded, "clearedHoldings"), false);
    document["dcaPlans"] = _kindOr(jsonField(encoded, "dcaPlans"), true);
    document["dcaExecutions"] = _kindOr(rawExecutions, true);
    document["tags"] = _kindOr(jsonField(encoded, "tags"), true);
    document["customSettings"] = std::move(customSettings);
    // Version and time are left out when the state has none, so the document does not carry a
    // made-up value for them.
    if (const auto version = asInt(jsonField(encoded, "dataVersion"))) {
        document["dataVersion"] = *version;
    }
    if (std::string updatedAt = asString(jsonField(encoded, "updatedAt")); !updatedAt.empty()) {
        document["updatedAt"] = std::move(updatedAt);
    }
    // The canonical fund facts carry no consecutive-trend snapshot: it stays local.
    return sanitizeUserConfigPayloadForRemote(document, false);
}

} // namespace varnelo
