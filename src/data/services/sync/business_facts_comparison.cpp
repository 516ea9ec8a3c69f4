/*
 * Compares business documents by their facts instead of their bytes. The document comparisons
 * first bring each side into a common form, sanitised for the remote or normalised as a holdings
 * bucket, then go part by part and return at the first difference. Most of them rest on
 * canonicalJsonEquals, which tries a cheap walk in the given order and falls back to sorted
 * canonical texts. No state is kept between calls. The indexes hold views and pointers into the
 * normalised documents, so those must stay alive and unchanged while an index is in use.
 */
#include "data/services/sync/business_facts_comparison.h"

#include "core/json/json_text.h"
#include "core/text/unicode_text.h"
#include "data/models/fund_models.h"
#include "data/services/portfolio/business_fund_code_resolver.h"
#include "data/services/portfolio/holding_platform_service.h"
#include "data/services/sync/business_facts_document.h"

#include <array>
#include <cmath>
#include <cstring>
#include <string_view>
#include <unordered_map>

namespace varnelo {
namespace {

using JsonIndex = std::unordered_map<std::string_view, const Json*>;

// Builds the text from the inside out. [10, 9] and [9, 10] both become [10,9], because elements
// are ordered as text and not as numbers. Repeated elements are kept, so [1, 1] and [1] stay
// different.
void _appendCanonical(std::string& out, const Json& value) {
    if (value.is_array()) {
        std::vector<std::string> elements;
        elements.reserve(value.size());
        for (const Json& element : value) {
            std::string text;
            _appendCanonical(text, element);
            elements.push_back(std::move(text));
        }
        // Sorting has to wait until each element is rendered: a nested list has a text free of its
        // own order only after its elements were sorted in the recursive call.
        sortInTextOrder(elements);
        out += '[';
        for (std::size_t i = 0; i < elements.size(); ++i) {
            if (i > 0) {
                out += ',';
            }
            out += elements[i];
        }
        out += ']';
        return;
    }
    if (value.is_object()) {
        std::vector<std::pair<std::string_view, const Json*>> entries;
        entries.reserve(value.size());
        for (auto it = value.begin(); it != value.end(); ++it) {
            entries.emplace_back(it.key(), &it.value());
        }
        std::sort(entries.begin(), entries.end(),
                  [](const auto& a, const auto& b) { return utf16Less(a.first, b.first); });
        out += '{';
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (i > 0) {
                out += ',';
            }
            appendJsonString(out, entries[i].first);
            out += ':';
            _appendCanonical(out, *entries[i].second);
        }
        out += '}';
        return;
    }
    appendJsonText(out, value);
}

// True only when the two values certainly have the same canonical text: the same scalars (texts
// byte for byte, integers by value, floating numbers bit for bit), lists equal element by element
// in order, maps with the same keys. False means "not shown equal", not "different".
bool _sameInOrder(const Json& a, const Json& b) {
    // Signed and unsigned integers are two JSON types, so this must come before the type check, or
    // a 5 built from an int would differ from a parsed 5. Mixed pairs avoid the plain ==, which
    // casts the unsigned side to signed and would take 18446744073709551615 for -1.
    if (a.is_number_integer() && b.is_number_integer()) {
        if (a.is_number_unsigned() != b.is_number_unsigned()) {
            return jsonDeepEquals(a, b);
        }
        return a == b;
    }
    if (a.type() != b.type()) {
        return false;
    }
    switch (a.type()) {
    // Comparing bits keeps 0.0 and -0.0 apart, which == would call equal. A pair refused here is
    // still decided by its canonical text.
    case Json::value_t::number_float: {
        const double x = a.get<double>();
        const double y = b.get<double>();
        return std::memcmp(&x, &y, sizeof x) == 0;
    }
    case Json::value_t::array: {
        if (a.size() != b.size()) {
            return false;
        }
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!_sameInOrder(a[i], b[i])) {
                return false;
            }
        }
        return true;
    }
    case Json::value_t::object: {
        if (a.size() != b.size()) {
            return false;
        }
        // Both iterators advance together, so maps with the same key order need no lookup, and a
        // key out of step is searched by name. The equal sizes checked above keep bIt from passing
        // the end, and with unique keys they also mean that finding each key of a in b proves the
        // key sets equal.
        auto bIt = b.begin();
        for (auto aIt = a.begin(); aIt != a.end(); ++aIt, ++bIt) {
            const Json* other = bIt.key() == aIt.key() ? &bIt.value() : nullptr;
            if (!other) {
                const auto found = b.find(aIt.key());
                if (found == b.end()) {
                    return false;
                }
                other = &*found;
            }
            if (!_sameInOrder(aIt.value(), *other)) {
                return false;
            }
        }
        return true;
    }
    default:
        return a == b;
    }
}

// The index owns nothing: its keys and values point into the map passed in, so a temporary must
// not be given here.
JsonIndex _indexByKey(const Json& map) {
    JsonIndex index;
    index.reserve(map.size());
    for (auto it = map.begin(); it != map.end(); ++it) {
        index.emplace(it.key(), &it.value());
    }
    return index;
}

// Exact, with no tolerance. Two values that both fail to read as numbers count as the same; one
// readable and one unreadable value differ.
bool _sameNumber(const Json& a, const Json& b) {
    const auto x = asDouble(a);
    const auto y = asDouble(b);
    return x && y ? *x == *y : !x && !y;
}

// The bound itself is outside, and a NaN on either side makes the result false, so it counts as a
// difference.
bool _within(double a, double b, double tolerance) {
    return std::abs(a - b) < tolerance;
}

// The memo of a holding: "memo", else "remark".
std::string _holdingMemo(const Json& holding) {
    return asString(jsonFieldOr(holding, "memo", "remark"));
}

// The holding a legacy entry stands for: the platform it names, else Tiantian Fund's, else the first.
const Json* _legacyCandidate(const std::vector<const Json*>& holdings,
                             const std::optional<std::string>& platform) {
    const auto onPlatform = [&](std::string_view wanted) -> const Json* {
        for (const Json* holding : holdings) {
            if (asString(jsonField(*holding, "platform")) == wanted) {
                return holding;
            }
        }
        return nullptr;
    };
    // A named platform is binding: if the fund has no holding there the result is null, with no
    // fallback to another platform.
    if (platform) {
        return onPlatform(*platform);
    }
    const Json* tiantian = onPlatform(kTiantianPlatform);
    // front() needs a non-empty list. The caller's lists meet this because each is created by the
    // push of its first holding.
    return tiantian ? tiantian : holdings.front();
}

// The platform a legacy entry names, if any.
std::optional<std::string> _legacyPlatform(const std::string& key, const Json& entry) {
    // A platform in the key wins over the entry's own fields, which are read only for keys that
    // carry none.
    if (isPlatformHoldingKey(key)) {
        return holdingPlatformFromKey(key);
    }
    const std::string platform = asString(jsonFieldOr(entry, "platform", "platform_id"));
    if (platform.empty()) {
        return std::nullopt;
    }
    return normalizeHoldingPlatform(platform);
}

// Every fund code the document's modules name, in text order.
Json _identityPool(const Json& document) {
    std::vector<std::string> codes = businessFundCodesFromPayload(document).values();
    sortInTextOrder(codes);
    return Json(std::move(codes));
}

// Unlike kReplacedModuleKeys, this also lists "funds", "tags" and the legacy "holdings", so a
// document with data in just one of those still counts as carrying business data.
const std::array<std::string_view, 11> kBusinessModuleKeys = {
    "funds",    "watchCodes",   "groups",          "holdings", "platformHoldings", "tags",
    "fundTags", "transactions", "clearedHoldings", "dcaPlans", "dcaExecutions",
};

// The modules a replace overwrites, as the canonical form names them.
constexpr std::array<std::string_view, 8> kReplacedModuleKeys = {
    "watchCodes",      "groups",       "platformHoldings", "fundTags",
    "clearedHoldings", "transactions", "dcaPlans",         "dcaExecutions",
};

// The fund pass of unmergedCloudChange looks at these fields alone; a cloud change to another
// field of a fund is not reported by it.
constexpr std::array<std::string_view, 3> kComparedFundPreferenceKeys = {"memo", "reminderChangeRange",
                                                                         "reminderNavTarget"};

// A module of a canonical document; a document without "dcaExecutions" has none.
const Json& _moduleOf(const Json& canonical, std::string_view key) {
    // Static, because a reference to it is returned. Reading an absent module as an empty list
    // keeps absent against [] from looking like a cloud change.
    static const Json empty = Json::array();
    const Json& value = jsonField(canonical, key);
    return value.is_null() ? empty : value;
}

// Records without a text code are skipped, and of two records with the same code the later one is
// kept. The keys are views into the document.
JsonIndex _fundsByCode(const Json& canonical) {
    JsonIndex index;
    if (const Json& funds = jsonField(canonical, "funds"); funds.is_array()) {
        for (const Json& fund : funds) {
            if (const Json& code = jsonField(fund, "code"); code.is_string()) {
                index[code.get_ref<const std::string&>()] = &fund;
            }
        }
    }
    return index;
}

// A fund the document lacks reads as null for each preference, the same as a fund that never had
// it set. A removed fund therefore shows up as a change only if one of its preferences had a
// value.
const Json& _preferenceOf(const JsonIndex& funds, std::string_view code, std::string_view key) {
    const auto found = funds.find(code);
    return found == funds.end() ? jsonNull() : jsonField(*found->second, key);
}

const Json& _notificationSettingsOf(const Json& document) {
    return jsonField(jsonField(document, "customSettings"), "notificationSettings");
}

} // namespace

std::string canonicalJson(const Json& value) {
    std::string out;
    _appendCanonical(out, value);
    return out;
}

// A false from _sameInOrder is not final: [1, 2] and [2, 1] fail the first test and pass the
// second.
bool canonicalJsonEquals(const Json& a, const Json& b) {
    return _sameInOrder(a, b) || canonicalJson(a) == canonicalJson(b);
}

// A group with id "g1", name "A", codes ["2", "1", "2"] and no sort comes out with codes ["1",
// "2"] and sort 0. Input that is not a list gives an empty list, so null and [] compare equal once
// both have gone through here.
Json canonicalGroupsForBusiness(const Json& groups) {
    std::vector<std::pair<std::string, Json>> kept;
    if (groups.is_array()) {
        for (const Json& group : groups) {
            if (!group.is_object()) {
                continue;
            }
            std::string id = asString(jsonField(group, "id"));
            std::string name = asString(jsonField(group, "name"));
            if (id.empty() || name.empty()) {
                continue;
            }
            CodeSet codes;
            if (const Json& list = jsonField(group, "codes"); list.is_array()) {
                for (const Json& code : list) {
                    if (std::string text = asString(code); !text.empty()) {
                        codes.insert(std::move(text));
                    }
                }
            }
            std::vector<std::string> sortedCodes = codes.values();
            sortInTextOrder(sortedCodes);
            // The id is copied, not moved, because it is used once more below as the sort key.
            Json canonical = {{"id", id},
                              {"name", std::move(name)},
                              {"sort", asInt(jsonField(group, "sort")).value_or(0)},
                              {"codes", std::move(sortedCodes)}};
            kept.emplace_back(std::move(id), std::move(canonical));
        }
    }
    // Groups that share an id are all kept, and the stable sort leaves them in their input order.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const auto& a, const auto& b) { return utf16Less(a.first, b.first); });
    Json out = Json::array();
    for (auto& entry : kept) {
        out.push_back(std::move(entry.second));
    }
    return out;
}

std::optional<std::string> businessPayloadFactsMismatch(const Json& expected, const Json& actual,
                                                        const OrderedStringSet& invalidModules) {
    if (!invalidModules.empty()) {
        std::vector<std::string> names = invalidModules.values();
        sortInTextOrder(names);
        std::string text = "云端返回的 ";
        for (std::size_t i = 0; i < names.size(); ++i) {
            text += i > 0 ? "、" : "";
            text += names[i];
        }
        return text + " 模块损坏";
    }
    // The legacy holdings projection is left out: no module compared here reads it.
    const Json e = sanitizeUserConfigPayloadForRemote(expected, false);
    const Json a = sanitizeUserConfigPayloadForRemote(actual, false);

    // Modules compare as canonical JSON, in this order; the first that differs is reported.
    const auto report = [](std::string_view label) { return std::string(label) + "与本机不一致"; };
    // Fields are read directly here, not through _moduleOf, so a module missing from the canonical
    // form differs from an empty list.
    const auto differs = [&](std::string_view key) {
        return !canonicalJsonEquals(jsonField(e, key), jsonField(a, key));
    };
    if (differs("watchCodes")) {
        return report("全部观察池");
    }
    if (!canonicalJsonEquals(canonicalGroupsForBusiness(jsonField(e, "groups")),
                             canonicalGroupsForBusiness(jsonField(a, "groups")))) {
        return report("普通分组");
    }
    if (!canonicalJsonEquals(jsonFieldOr(e, "fundTags", "tags"), jsonFieldOr(a, "fundTags", "tags"))) {
        return report("标签");
    }
    if (differs("clearedHoldings")) {
        return report("清仓记录");
    }
    if (differs("transactions")) {
        return report("交易记录");
    }
    if (differs("dcaPlans")) {
        return report("定投计划");
    }
    // Placed after the modules above so that a difference in one of them is reported under its own
    // label; a changed module can change the set of codes too.
    if (!canonicalJsonEquals(_identityPool(e), _identityPool(a))) {
        return report("基金身份池");
    }
    // One-sided on purpose of the condition: executions that only the actual document carries are
    // no mismatch.
    if (e.contains("dcaExecutions") && differs("dcaExecutions")) {
        return report("定投执行");
    }
    return std::nullopt;
}

std::optional<std::string> platformHoldingFactsMismatch(const Json& expected, const Json& actual,
                                                        const OrderedStringSet& invalidModules) {
    if (!expected.is_object() || (!expected.contains("holdings") && !expected.contains("platformHoldings"))) {
        return std::nullopt;
    }
    // Follows the check on expected, so damaged holdings in the pulled document do not matter when
    // expected carries none.
    if (invalidModules.contains("holdings") || invalidModules.contains("platformHoldings")) {
        return "云端返回的持仓模块损坏";
    }
    const Json e = normalizePlatformHoldingBucket(platformHoldingsFromPayload(expected));
    const Json a = normalizePlatformHoldingBucket(platformHoldingsFromPayload(actual));
    const JsonIndex actualByKey = _indexByKey(a);
    // Equal sizes, together with each expected key being found below, prove the two key sets equal
    // without a search the other way round.
    if (e.size() != a.size()) {
        return "持仓记录集合不一致";
    }
    for (auto it = e.begin(); it != e.end(); ++it) {
        if (!actualByKey.contains(it.key())) {
            return "持仓记录集合不一致";
        }
    }
    // A second pass, so a missing holding is reported before a field difference in an earlier one.
    // The first pass also guarantees that at() finds its key.
    for (auto it = e.begin(); it != e.end(); ++it) {
        const Json& mine = it.value();
        const Json& theirs = *actualByKey.at(it.key());
        const auto differs = [&](const char* what) { return "持仓 " + it.key() + " 的" + what + "不一致"; };
        if (!_sameNumber(jsonField(mine, "share"), jsonField(theirs, "share"))) {
            return differs("份额");
        }
        if (!_sameNumber(jsonField(mine, "costAmount"), jsonField(theirs, "costAmount"))) {
            return differs("总成本");
        }
        if (asString(jsonField(mine, "firstPurchaseDate")) !=
            asString(jsonField(theirs, "firstPurchaseDate"))) {
            return differs("首次购买日期");
        }
        if (_holdingMemo(mine) != _holdingMemo(theirs)) {
            return differs("备注");
        }
    }
    return std::nullopt;
}

std::optional<std::string> legacyHoldingProjectionMismatch(const Json& platformHoldings,
                                                           const Json& legacyHoldings) {
    const Json bucket = normalizePlatformHoldingBucket(platformHoldings);
    // Groups the platform holdings by fund code, as one fund may be held on several platforms. The
    // pointers lead into bucket, which must not change while they are used.
    std::unordered_map<std::string, std::vector<const Json*>> byCode;
    for (auto it = bucket.begin(); it != bucket.end(); ++it) {
        const Json& code = jsonField(it.value(), "code");
        std::string text = code.is_null() ? holdingCodeFromKey(it.key()) : asString(code);
        if (!text.empty()) {
            byCode[std::move(text)].push_back(&it.value());
        }
    }
    if (!legacyHoldings.is_object()) {
        return std::nullopt;
    }
    // The check runs one way: each legacy entry needs its counterpart, but a platform holding
    // without a legacy entry passes.
    for (auto it = legacyHoldings.begin(); it != legacyHoldings.end(); ++it) {
        const std::string& key = it.key();
        const Json& entry = it.value();
        if (!entry.is_object()) {
            return "旧版持仓记录格式无效";
        }
        // Each entry is normalised alone under its own key, so it takes the same form as the
        // bucket it is compared with and cannot mix with other entries. Any size but 1 is treated
        // as an unusable entry, and the check must stay ahead of front().
        Json single = Json::object();
        single[key] = entry;
        const Json normalized = normalizePlatformHoldingBucket(single);
        if (normalized.size() != 1) {
            return "旧版持仓记录格式无效";
        }
        const Json& holding = normalized.front();
        const Json& codeValue = jsonField(holding, "code");
        const std::string code = codeValue.is_null() ? holdingCodeFromKey(key) : asString(codeValue);
        const auto found = byCode.find(code);
        if (code.empty() || found == byCode.end()) {
            return "旧版持仓记录在新版持仓中不存在";
        }
        const Json* candidate = _legacyCandidate(found->second, _legacyPlatform(key, entry));
        if (!candidate || !sameNormalizedHoldingFacts(holding, *candidate)) {
            return "旧版持仓记录与新版持仓不一致";
        }
    }
    return std::nullopt;
}

bool sameNormalizedHoldingFacts(const Json& holding, const Json& other) {
    const auto share = asDouble(jsonField(holding, "share"));
    const auto otherShare = asDouble(jsonField(other, "share"));
    const auto cost = asDouble(jsonField(holding, "costAmount"));
    const auto otherCost = asDouble(jsonField(other, "costAmount"));
    // Stricter than _sameNumber: a share or cost that cannot be read fails the match even when it
    // is unreadable on both sides.
    if (!share || !otherShare || !cost || !otherCost) {
        return false;
    }
    // With this bound 100 and 100.000000001 agree, being 1e-9 apart, while 100 and 100.0000001 do
    // not. It is an absolute bound and does not grow with the amounts.
    constexpr double kTolerance = 1e-8;
    if (!_within(*share, *otherShare, kTolerance) || !_within(*cost, *otherCost, kTolerance)) {
        return false;
    }
    if (asString(jsonField(holding, "firstPurchaseDate")) !=
        asString(jsonField(other, "firstPurchaseDate"))) {
        return false;
    }
    return _holdingMemo(holding) == _holdingMemo(other);
}

bool hasNonEmptyModule(const Json& document, std::span<const std::string_view> modules) {
    for (const std::string_view key : modules) {
        const Json& value = jsonField(document, key);
        // Only lists and maps count, so a text or number under a module key does not make the
        // document look filled.
        if ((value.is_array() || value.is_object()) && !value.empty()) {
            return true;
        }
    }
    return false;
}

bool hasMeaningfulBusinessPayloadForSync(const Json& document) {
    return hasNonEmptyModule(document, kBusinessModuleKeys);
}

bool isExplicitlyClearedBusinessPayloadForSync(const Json& document) {
    // A missing or malformed state gives false, so an empty document alone is not taken for a
    // cleared one.
    const Json& state = jsonField(jsonField(document, "customSettings"), "businessSyncState");
    if (!state.is_object()) {
        return false;
    }
    return jsonField(state, "status") == "cleared" && !asString(jsonField(state, "changedAt")).empty();
}

// The number 5 and the text "5%" are the same, since one side is a number and both read as 5. The
// texts "5" and "5%" differ, because two texts are compared as texts. The number 0 and null
// differ, as null does not read as a number.
bool samePreferenceValue(const Json& a, const Json& b) {
    if (a.is_number() || b.is_number()) {
        const auto x = asDouble(a);
        const auto y = asDouble(b);
        return x && y && *x == *y;
    }
    return asString(a) == asString(b);
}

// A three-way check in three passes: modules, fund preferences, notification settings. With a base
// of [A] and a cloud of [A, B], a local [A] gives "watchCodes", while a local [A, B] gives none.
// If the cloud still equals the base, local may hold anything, since that is the local side's own
// change.
std::optional<std::string> unmergedCloudChange(const Json& base, const Json& cloud, const Json& local) {
    const Json b = sanitizeUserConfigPayloadForRemote(base, false);
    const Json c = sanitizeUserConfigPayloadForRemote(cloud, false);
    const Json l = sanitizeUserConfigPayloadForRemote(local, false);
    for (const std::string_view key : kReplacedModuleKeys) {
        const Json& theirs = _moduleOf(c, key);
        if (!canonicalJsonEquals(theirs, _moduleOf(b, key)) &&
            !canonicalJsonEquals(_moduleOf(l, key), theirs)) {
            return std::string(key);
        }
    }
    const JsonIndex baseFunds = _fundsByCode(b);
    const JsonIndex cloudFunds = _fundsByCode(c);
    const JsonIndex localFunds = _fundsByCode(l);
    // Codes come from cloud and base only: a fund known to the local side alone cannot hold a
    // cloud change. The base is needed for funds the cloud has dropped, whose preferences now read
    // as null.
    std::vector<std::string_view> codes;
    for (const JsonIndex* funds : {&cloudFunds, &baseFunds}) {
        for (const auto& [code, fund] : *funds) {
            codes.push_back(code);
        }
    }
    // The hash indexes have no fixed order, so sorting makes the first reported fund the same on
    // each run. It also puts a code found in both documents side by side, which std::unique needs
    // to drop the repeat.
    std::sort(codes.begin(), codes.end(),
              [](std::string_view x, std::string_view y) { return utf16Less(x, y); });
    codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
    for (const std::string_view code : codes) {
        for (const std::string_view key : kComparedFundPreferenceKeys) {
            const Json& theirs = _preferenceOf(cloudFunds, code, key);
            // For a base memo "x" and a cloud memo "y", a local "x" is reported and a local "y"
            // passes.
            if (!samePreferenceValue(theirs, _preferenceOf(baseFunds, code, key)) &&
                !samePreferenceValue(_preferenceOf(localFunds, code, key), theirs)) {
                return "funds/" + std::string(code) + "/" + std::string(key);
            }
        }
    }
    // The settings are compared as one block, so a change to a single key is reported for the
    // whole. A block missing from both cloud and base is no change.
    const Json& settings = _notificationSettingsOf(c);
    if (!canonicalJsonEquals(settings, _notificationSettingsOf(b)) &&
        !canonicalJsonEquals(_notificationSettingsOf(l), settings)) {
        return "notificationSettings";
    }
    return std::nullopt;
}

} // namespace varnelo
