/*
 * Turns a user's payload into the canonical business document, working module by module and then
 * assembling the parts. Small helpers check one record each and return nullopt to reject it; the
 * list functions collect what is accepted and skip the rest. The assembling function cleans funds,
 * groups and platform holdings first, because the set of known fund codes and the set of group ids
 * are derived from them. Those two sets then decide which funds need a placeholder, which tag
 * codes and trades stay, and which trades keep their group id. The functions share no mutable
 * state, so the order matters only where one result feeds the next.
 */
#include "data/services/sync/business_facts_document.h"

#include "core/json/json_map.h"
#include "core/json/json_text.h"
#include "core/text/unicode_text.h"
#include "data/models/fund_models.h"
#include "data/services/portfolio/business_fund_code_resolver.h"
#include "data/services/portfolio/holding_platform_service.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>
#include <unordered_map>

namespace varnelo {
namespace {

// Values are compared exactly, case included. A trade, plan or execution whose value is missing
// from its list is dropped whole, so a new kind must be added here before such records can pass.
constexpr std::array<std::string_view, 4> kTradeTypes = {"buy", "sell", "dividend", "convert"};
constexpr std::array<std::string_view, 4> kPlanCycles = {"daily", "weekly", "biweekly", "monthly"};
constexpr std::array<std::string_view, 6> kExecutionStatuses = {
    "scheduled", "waiting_calendar", "waiting_nav", "executed", "cancelled", "failed"};
// Read by both the fund facts and the preference patches. The patch function names these keys
// again in its fixed output order, so a key added only here would be merged there and then left
// out of the result.
constexpr std::array<std::string_view, 2> kReminderKeys = {"reminderChangeRange", "reminderNavTarget"};

template <std::size_t N>
bool _factsIsOneOf(std::string_view text, const std::array<std::string_view, N>& allowed) {
    return std::find(allowed.begin(), allowed.end(), text) != allowed.end();
}

// A key whose value is null counts as present. The memo and reminder code relies on this to tell
// "cleared" from "not mentioned".
bool _factsHas(const Json& map, std::string_view key) {
    return map.is_object() && map.find(key) != map.end();
}

Json _sortedTextList(std::vector<std::string> texts) {
    sortInTextOrder(texts);
    return Json(std::move(texts));
}

// The non-empty texts of a list, without repeats, in text order; anything but a list gives [].
Json _distinctSortedTexts(const Json& list) {
    CodeSet texts;
    if (list.is_array()) {
        for (const Json& element : list) {
            if (std::string text = asString(element); !text.empty()) {
                texts.insert(std::move(text));
            }
        }
    }
    return _sortedTextList(texts.values());
}

// An empty text leaves no key at all, so the reader of a canonical record meets either a non-empty
// text or no entry.
void _appendUnlessEmpty(Json& map, std::string key, std::string text) {
    if (!text.empty()) {
        appendNewJsonEntry(map, std::move(key), std::move(text));
    }
}

void _appendUnlessNull(Json& map, std::string key, Json value) {
    if (!value.is_null()) {
        appendNewJsonEntry(map, std::move(key), std::move(value));
    }
}

// An empty optional becomes JSON null, which _appendUnlessNull then leaves out; a number 0 is a
// value and stays.
template <typename T>
Json _factsJsonOrNull(const std::optional<T>& value) {
    return value ? Json(*value) : Json();
}

// Share and total cost of a holding record, or none when the record is unusable: the share must be
// a finite number of at least 0, and the total cost ("costAmount", else "cost_amount", else the unit
// "cost" times the share) a finite number. A negative total stays.
struct _HoldingAmounts {
    double share = 0;
    double total = 0;
};

std::optional<_HoldingAmounts> _holdingAmounts(const Json& record) {
    const auto share = asDouble(jsonField(record, "share"));
    const auto total = asDouble(jsonFieldOr(record, "costAmount", "cost_amount"));
    const auto cost = asDouble(jsonField(record, "cost"));
    // The finite test is needed beside the sign test because NaN < 0 is false and would let NaN
    // through. One of total and unit cost is enough.
    if (!share || !std::isfinite(*share) || *share < 0 || (!total && !cost)) {
        return std::nullopt;
    }
    // The total wins whenever it is present, even when it is 0. Without it, a unit cost of 1.5 and
    // a share of 100 give 150.
    const double amount = total ? *total : *cost * *share;
    // Checked after the product, since two finite factors can still overflow to infinity.
    if (!std::isfinite(amount)) {
        return std::nullopt;
    }
    return _HoldingAmounts{*share, amount};
}

// Builds one closed position for the fund `code`, which comes from the map key and not from the
// record. Unusable amounts, a missing id or a missing clearing date reject the record.
std::optional<Json> _clearedHolding(const Json& record, const std::string& code) {
    const auto amounts = _holdingAmounts(record);
    if (!amounts) {
        return std::nullopt;
    }
    std::string clearedAt = asString(jsonField(record, "clearedAt"));
    std::string id = asString(jsonField(record, "id"));
    if (clearedAt.empty() || id.empty()) {
        return std::nullopt;
    }
    // Kept as written: closed positions of old versions carry platform names of their own.
    const Json& platformValue = jsonFieldOr(record, "platform", "platformId");
    // A record without a platform gets the one that holdingPlatformFromKey derives from the bare
    // fund code.
    std::string platform = platformValue.is_null() ? holdingPlatformFromKey(code) : asString(platformValue);
    std::string memo = asString(jsonFieldOr(record, "memo", "remark"));

    Json cleared = jsonMapWithCapacity(9);
    appendNewJsonEntry(cleared, "id", std::move(id));
    appendNewJsonEntry(cleared, "code", code);
    appendNewJsonEntry(cleared, "platform", std::move(platform));
    appendNewJsonEntry(cleared, "share", amounts->share);
    appendNewJsonEntry(cleared, "costAmount", amounts->total);
    _appendUnlessEmpty(cleared, "firstPurchaseDate",
                       asString(jsonFieldOr(record, "firstPurchaseDate", "first_purchase_date")));
    // The memo goes out under both names. This call copies the text and the next one moves it;
    // with the move first, the second key would see an empty text and be left out.
    _appendUnlessEmpty(cleared, "memo", memo);
    _appendUnlessEmpty(cleared, "remark", std::move(memo));
    appendNewJsonEntry(cleared, "clearedAt", std::move(clearedAt));
    return cleared;
}

// Checks a trade against the code it is filed under, repairs code and group id on a copy, and
// returns the record form. A null `groupIds` switches the group check off, while an empty set
// clears each group id.
std::optional<Json> _canonicalTrade(const Json& trade, const std::string& code, const CodeSet* groupIds) {
    if (asString(jsonField(trade, "id")).empty()) {
        return std::nullopt;
    }
    const Json& codeValue = jsonField(trade, "code");
    const std::string tradeCode = asString(codeValue);
    // A trade that names no code is accepted and gets the key's code below; one that names a
    // different code is rejected rather than moved to the other fund.
    if (!tradeCode.empty() && tradeCode != code) {
        return std::nullopt;
    }
    // Share and amount only have to be readable as numbers here; no range is checked.
    if (!_factsIsOneOf(asString(jsonField(trade, "type")), kTradeTypes) ||
        asString(jsonField(trade, "date")).empty() || !asDouble(jsonField(trade, "share")) ||
        !asDouble(jsonField(trade, "amount"))) {
        return std::nullopt;
    }
    Json copy = trade;
    // Looks at the stored value and not at its text, so a code that is absent, empty or not a JSON
    // string is replaced and a kept trade carries it as a string. `codeValue` refers to the input,
    // so editing the copy does not disturb it.
    if (!codeValue.is_string() || codeValue.get_ref<const std::string&>() != code) {
        copy["code"] = code;
    }
    if (const std::string groupId = asString(jsonField(trade, "groupId"));
        groupIds && !groupId.empty() && !groupIds->contains(groupId)) {
        copy.erase("groupId");
    }
    // Trades of a document already in cloud form need no trip through the record.
    if (TransactionEntry::isWrittenForm(copy)) {
        // The test runs on the repaired copy, so the shortcut also returns the corrected code and
        // group id.
        return copy;
    }
    return TransactionEntry::fromJson(std::move(copy)).toJson();
}

// Absent numbers, 0 and NaN all fail, because a comparison with NaN is false.
bool _isPositive(const std::optional<double>& number) {
    return number && *number > 0;
}

// NaN fails too.
bool _isNonNegative(const std::optional<double>& number) {
    return number && *number >= 0;
}

// Rebuilds a plan from its known fields, so keys not written below are dropped. Missing required
// fields reject the plan; optional ones are left out or given a default.
std::optional<Json> _canonicalPlan(const Json& plan) {
    std::string id = asString(jsonField(plan, "id"));
    std::string code = asString(jsonField(plan, "code"));
    std::string holdingKey = asString(jsonField(plan, "holdingKey"));
    std::string cycle = asString(jsonField(plan, "cycle"));
    std::string startDate = asString(jsonField(plan, "startDate"));
    const auto grossAmount = asDouble(jsonField(plan, "grossAmount"));
    const auto feeRate = asDouble(jsonField(plan, "feeRate"));
    // The amount must be above 0, while a fee rate of 0 is valid. Both numbers are dereferenced
    // below without another test, so this check has to come first.
    if (id.empty() || code.empty() || holdingKey.empty() || !_factsIsOneOf(cycle, kPlanCycles) ||
        startDate.empty() || !_isPositive(grossAmount) || !_isNonNegative(feeRate)) {
        return std::nullopt;
    }
    Json out = jsonMapWithCapacity(15);
    appendNewJsonEntry(out, "id", std::move(id));
    appendNewJsonEntry(out, "code", std::move(code));
    // Written even when empty, unlike the optional keys further down, so the key is present in
    // each kept plan.
    appendNewJsonEntry(out, "platformId", asString(jsonField(plan, "platformId")));
    appendNewJsonEntry(out, "holdingKey", std::move(holdingKey));
    appendNewJsonEntry(out, "enabled", asBool(jsonField(plan, "enabled")));
    appendNewJsonEntry(out, "grossAmount", *grossAmount);
    appendNewJsonEntry(out, "feeRate", *feeRate);
    appendNewJsonEntry(out, "cycle", std::move(cycle));
    appendNewJsonEntry(out, "startDate", std::move(startDate));
    _appendUnlessNull(out, "weeklyDay", _factsJsonOrNull(asInt(jsonField(plan, "weeklyDay"))));
    _appendUnlessNull(out, "monthlyDay", _factsJsonOrNull(asInt(jsonField(plan, "monthlyDay"))));
    // A plan without a readable version counts as version 1. Executions use the same default, so a
    // plan and its executions that both lack the field still agree.
    appendNewJsonEntry(out, "scheduleVersion", asInt(jsonField(plan, "scheduleVersion")).value_or(1));
    // Passed on as stored, without conversion to text; only null leaves the key out.
    _appendUnlessNull(out, "lastGeneratedNominalDate", jsonField(plan, "lastGeneratedNominalDate"));
    appendNewJsonEntry(out, "createdAt", asString(jsonField(plan, "createdAt")));
    appendNewJsonEntry(out, "updatedAt", asString(jsonField(plan, "updatedAt")));
    return out;
}

// Rebuilds an execution in the same way as a plan, with its own required fields: the plan id, the
// nominal date and a known status.
std::optional<Json> _canonicalExecution(const Json& execution) {
    std::string id = asString(jsonField(execution, "id"));
    std::string planId = asString(jsonField(execution, "planId"));
    std::string code = asString(jsonField(execution, "code"));
    std::string holdingKey = asString(jsonField(execution, "holdingKey"));
    std::string nominalDate = asString(jsonField(execution, "nominalDate"));
    std::string status = asString(jsonField(execution, "status"));
    const auto grossAmount = asDouble(jsonField(execution, "grossAmount"));
    const auto feeRate = asDouble(jsonField(execution, "feeRate"));
    // Unlike a plan, an execution may have a gross amount of 0; only negative, NaN or unreadable
    // amounts reject it.
    if (id.empty() || planId.empty() || code.empty() || holdingKey.empty() || nominalDate.empty() ||
        !_factsIsOneOf(status, kExecutionStatuses) || !_isNonNegative(grossAmount) ||
        !_isNonNegative(feeRate)) {
        return std::nullopt;
    }
    Json out = jsonMapWithCapacity(17);
    appendNewJsonEntry(out, "id", std::move(id));
    appendNewJsonEntry(out, "planId", std::move(planId));
    appendNewJsonEntry(out, "scheduleVersion", asInt(jsonField(execution, "scheduleVersion")).value_or(1));
    appendNewJsonEntry(out, "userId", asString(jsonField(execution, "userId")));
    appendNewJsonEntry(out, "code", std::move(code));
    appendNewJsonEntry(out, "platformId", asString(jsonField(execution, "platformId")));
    appendNewJsonEntry(out, "holdingKey", std::move(holdingKey));
    appendNewJsonEntry(out, "nominalDate", std::move(nominalDate));
    // Dates, transaction id and error that are null or absent leave no key, so an execution that
    // has not reached those steps stays short.
    _appendUnlessNull(out, "tradeDate", jsonField(execution, "tradeDate"));
    _appendUnlessNull(out, "navDate", jsonField(execution, "navDate"));
    appendNewJsonEntry(out, "grossAmount", *grossAmount);
    appendNewJsonEntry(out, "feeRate", *feeRate);
    appendNewJsonEntry(out, "status", std::move(status));
    _appendUnlessNull(out, "transactionId", jsonField(execution, "transactionId"));
    _appendUnlessNull(out, "error", jsonField(execution, "error"));
    appendNewJsonEntry(out, "createdAt", asString(jsonField(execution, "createdAt")));
    _appendUnlessNull(out, "executedAt", jsonField(execution, "executedAt"));
    return out;
}

// Applies `canonical` to each object of a list and keeps the accepted results in input order. A
// rejected element leaves no gap or null behind.
template <typename Canonical>
Json _canonicalList(const Json& value, Canonical&& canonical) {
    Json out = Json::array();
    if (!value.is_array()) {
        return out;
    }
    // Reserves room for the case that all elements pass, which avoids regrowing the array; `out`
    // is known to be an array, so the typed reference is valid.
    out.get_ref<Json::array_t&>().reserve(value.size());
    for (const Json& element : value) {
        if (!element.is_object()) {
            continue;
        }
        if (auto record = canonical(element)) {
            out.push_back(std::move(*record));
        }
    }
    return out;
}

// A reminder value of a fund fact or patch: a number above 0, or null; none leaves the key out.
std::optional<Json> _reminderValue(const Json& value, bool invalidAsNull) {
    if (value.is_null()) {
        return Json();
    }
    if (const auto number = asDouble(value); _isPositive(number)) {
        return Json(*number);
    }
    // An invalid number such as 0 or -1 gives no value for a fund fact, but null for a patch,
    // where it clears the reminder. With `invalidAsNull` set the result therefore holds a value in
    // each case, and the patch code dereferences it unchecked.
    return invalidAsNull ? std::optional<Json>(Json()) : std::nullopt;
}

// The memo of a fund fact or patch: "memo" when that key is present (even null), else "remark";
// an empty text is null, meaning "cleared".
Json _memoValue(const Json& map) {
    std::string memo = asString(_factsHas(map, "memo") ? jsonField(map, "memo") : jsonField(map, "remark"));
    return memo.empty() ? Json() : Json(std::move(memo));
}

// Ordered by code in text order, then the map values of the entries.
Json _sortedByCode(std::vector<std::pair<std::string, Json>> entries) {
    // std::sort does not keep equal elements in order. That does no harm here, because both
    // callers pass each code only once.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return utf16Less(a.first, b.first); });
    Json out = Json::array();
    for (auto& entry : entries) {
        out.push_back(std::move(entry.second));
    }
    return out;
}

// An input key listed here is first entered as null, and its real value is written at the end of
// sanitizeUserConfigPayloadForRemote. A key added here without such a write would lose its value.
constexpr std::array<std::string_view, 11> kModuleKeys = {
    "funds",    "groups",          "watchCodes",   "holdings", "platformHoldings", "tags",
    "fundTags", "clearedHoldings", "transactions", "dcaPlans", "dcaExecutions",
};
constexpr std::array<std::string_view, 5> kDroppedKeys = {
    "favorites", "pendingTrades", "groupHoldings", "fundRefreshLedger", "varnelo_fund_refresh_ledger",
};

} // namespace

std::string fundCodeFromMap(const Json& map) {
    for (const std::string_view key : {"code", "CODE", "fundCode", "fund_code"}) {
        // Only null moves on to the next key. With {"code": "", "fundCode": "000001"} the search
        // stops at "code" and the result is empty.
        if (const Json& value = jsonField(map, key); !value.is_null()) {
            return asString(value);
        }
    }
    return {};
}

// Copies only the known preference fields. A record without a code still gives a fact, possibly an
// empty one; ensureFundsCoverCodes drops it later.
Json sanitizeFundBusinessFact(const Json& fund) {
    Json fact = jsonMapWithCapacity(5);
    const std::string code = fundCodeFromMap(fund);
    _appendUnlessEmpty(fact, "code", code);
    // The code is the fallback for a missing name, the same choice as for the placeholders of
    // ensureFundsCoverCodes.
    _appendUnlessEmpty(fact, "name", asString(jsonFieldOr(fund, "name", "NAME"), code));
    if (_factsHas(fund, "memo") || _factsHas(fund, "remark")) {
        appendNewJsonEntry(fact, "memo", _memoValue(fund));
    }
    for (const std::string_view key : kReminderKeys) {
        if (_factsHas(fund, key)) {
            // An invalid reminder leaves the key out, so it is not mistaken for one the user
            // cleared: -1 gives no entry, null gives null.
            if (auto value = _reminderValue(jsonField(fund, key), false)) {
                appendNewJsonEntry(fact, std::string(key), std::move(*value));
            }
        }
    }
    return fact;
}

// Works out code, amounts and platform for each entry and files the result under a newly built
// key, so the different spellings of one holding meet in one entry.
Json normalizePlatformHoldingBucket(const Json& bucket) {
    JsonMapBuilder out(bucket.is_object() ? bucket.size() : 0);
    if (!bucket.is_object()) {
        return out.take();
    }
    for (auto it = bucket.begin(); it != bucket.end(); ++it) {
        const Json& value = it.value();
        if (!value.is_object()) {
            continue;
        }
        const std::string& key = it.key();
        // The key has precedence over the record: the "code" field is read only when the key
        // yields no code.
        std::string code = holdingCodeFromKey(key);
        if (code.empty()) {
            code = asString(jsonField(value, "code"));
        }
        if (code.empty()) {
            continue;
        }
        const auto amounts = _holdingAmounts(value);
        if (!amounts) {
            continue;
        }
        // A platform key settles the platform by itself, whatever the record says. Only for other
        // keys is the record's own field read and normalised.
        std::string platform =
            isPlatformHoldingKey(key)
                ? holdingPlatformFromKey(key)
                : normalizeHoldingPlatform(asString(jsonFieldOr(value, "platform", "platform_id")));
        std::string memo = asString(jsonFieldOr(value, "memo", "remark"));
        // Has to be built before code and platform are moved into the record below.
        std::string holdingKey = holdingKeyFor(code, platform);

        Json holding = jsonMapWithCapacity(7);
        appendNewJsonEntry(holding, "code", std::move(code));
        appendNewJsonEntry(holding, "platform", std::move(platform));
        appendNewJsonEntry(holding, "share", amounts->share);
        appendNewJsonEntry(holding, "costAmount", amounts->total);
        _appendUnlessEmpty(holding, "firstPurchaseDate",
                           asString(jsonFieldOr(value, "firstPurchaseDate", "first_purchase_date")));
        _appendUnlessEmpty(holding, "memo", memo);
        _appendUnlessEmpty(holding, "remark", std::move(memo));
        out.set(std::move(holdingKey), std::move(holding));
    }
    return out.take();
}

// Projects the platform bucket onto one entry per fund. It expects normalised field names, so
// snake_case fields are not read here.
Json buildLegacyHoldingBucket(const Json& platformBucket) {
    JsonMapBuilder out(platformBucket.is_object() ? platformBucket.size() : 0);
    if (!platformBucket.is_object()) {
        return out.take();
    }
    for (auto it = platformBucket.begin(); it != platformBucket.end(); ++it) {
        const Json& value = it.value();
        std::string code = holdingCodeFromKey(it.key());
        if (!value.is_object() || code.empty()) {
            continue;
        }
        // A missing share counts as 0 here, and a missing total and unit cost give an amount of 0;
        // only negative or non-finite numbers drop the entry.
        const double share = asDouble(jsonField(value, "share")).value_or(0);
        const auto total = asDouble(jsonField(value, "costAmount"));
        const double amount = total ? *total : asDouble(jsonField(value, "cost")).value_or(0) * share;
        if (!std::isfinite(share) || share < 0 || !std::isfinite(amount)) {
            continue;
        }
        // The legacy form has room for one holding per fund: Tiantian Fund's.
        if (out.contains(code) && holdingPlatformFromKey(it.key()) != kTiantianPlatform) {
            // The first holding of a fund stays unless a later one is Tiantian's, which then
            // replaces it. Between two other platforms, the one that comes first in the bucket is
            // kept.
            continue;
        }
        Json legacy = jsonMapWithCapacity(6);
        appendNewJsonEntry(legacy, "code", code);
        appendNewJsonEntry(legacy, "share", share);
        appendNewJsonEntry(legacy, "costAmount", amount);
        // The unit cost is derived back from the total: 150 over a share of 100 gives 1.5. A share
        // of 0 gives 0 instead of a division by zero.
        appendNewJsonEntry(legacy, "cost", share > 0 ? amount / share : 0.0);
        _appendUnlessEmpty(legacy, "firstPurchaseDate", asString(jsonField(value, "firstPurchaseDate")));
        _appendUnlessEmpty(legacy, "remark", asString(jsonField(value, "remark")));
        out.set(std::move(code), std::move(legacy));
    }
    return out.take();
}

Json sanitizeGroupsForRemote(const JsonList& groupRecords) {
    Json groups = Json::array();
    for (const Json& record : groupRecords) {
        if (!record.is_object()) {
            continue;
        }
        std::string id = asString(jsonField(record, "id"));
        std::string name = asString(jsonField(record, "name"));
        if (id.empty() || name.empty()) {
            continue;
        }
        // Read before this group is appended, so the size counts the groups kept so far. After two
        // kept groups and one dropped one, a missing sort becomes 2.
        const auto sort = asInt(jsonField(record, "sort")).value_or(static_cast<std::int64_t>(groups.size()));
        Json group = jsonMapWithCapacity(4);
        appendNewJsonEntry(group, "id", std::move(id));
        appendNewJsonEntry(group, "name", std::move(name));
        appendNewJsonEntry(group, "sort", sort);
        // A group without codes is kept with an empty list; only a missing id or name drops it.
        appendNewJsonEntry(group, "codes", _distinctSortedTexts(jsonField(record, "codes")));
        groups.push_back(std::move(group));
    }
    return groups;
}

Json sanitizeWatchCodesForRemote(const Json& payload) {
    return _sortedTextList(watchCodesFromPayload(payload).values());
}

Json ensureFundsCoverCodes(const Json& funds, const CodeSet& codes) {
    std::vector<std::pair<std::string, Json>> entries;
    // Maps a code to its position in `entries`. Positions stay valid when the vector grows, where
    // pointers or references would not.
    std::unordered_map<std::string, std::size_t, TransparentStringHash, std::equal_to<>> index;
    if (funds.is_array()) {
        for (const Json& fund : funds) {
            std::string code = asString(jsonField(fund, "code"));
            if (code.empty()) {
                continue;
            }
            if (const auto found = index.find(code); found != index.end()) {
                // The later record replaces the earlier one whole; their fields are not merged.
                entries[found->second].second = fund;
                continue;
            }
            // The size is the position the next line fills, and the code is copied here before it
            // is moved there.
            index.emplace(code, entries.size());
            entries.emplace_back(std::move(code), fund);
        }
    }
    for (const std::string& code : codes) {
        if (code.empty() || index.contains(code)) {
            continue;
        }
        // With codes {"000001", "110022"} and a fund for "110022" only, this adds {"code":
        // "000001", "name": "000001"}, which the sort then puts first.
        Json placeholder = Json::object();
        appendNewJsonEntry(placeholder, "code", code);
        appendNewJsonEntry(placeholder, "name", code);
        index.emplace(code, entries.size());
        entries.emplace_back(code, std::move(placeholder));
    }
    return _sortedByCode(std::move(entries));
}

Json sanitizeFundFactsForRemote(const Json& funds) {
    Json facts = Json::array();
    if (funds.is_array()) {
        for (const Json& fund : funds) {
            if (fund.is_object()) {
                facts.push_back(sanitizeFundBusinessFact(fund));
            }
        }
    }
    return facts;
}

// Expects the first three arguments already sanitised, while `payload` is the raw document. The
// result is the filter for tags and trades, so it must be complete before either is sanitised.
CodeSet businessFactCodeSet(const Json& funds, const Json& groups, const Json& bucket, const Json& payload) {
    CodeSet codes;
    const auto add = [&](std::string code) {
        if (!code.empty()) {
            codes.insert(std::move(code));
        }
    };
    if (funds.is_array()) {
        for (const Json& fund : funds) {
            add(fundCodeFromMap(fund));
        }
    }
    if (groups.is_array()) {
        for (const Json& group : groups) {
            if (const Json& list = jsonField(group, "codes"); list.is_array()) {
                for (const Json& code : list) {
                    add(asString(code));
                }
            }
        }
    }
    if (bucket.is_object()) {
        for (auto it = bucket.begin(); it != bucket.end(); ++it) {
            add(holdingCodeFromKey(it.key()));
        }
    }
    for (const std::string& code : businessFundCodesFromPayload(payload)) {
        codes.insert(code);
    }
    return codes;
}

CodeSet groupIdsOf(const Json& groups) {
    CodeSet ids;
    if (groups.is_array()) {
        for (const Json& group : groups) {
            if (std::string id = asString(jsonField(group, "id")); !id.empty()) {
                ids.insert(std::move(id));
            }
        }
    }
    return ids;
}

const Json& resolveTagSourceForSync(const Json& payload) {
    // The presence of the key decides, not its content: "fundTags": null hides a filled "tags" and
    // the tag list comes out empty. The result is a reference, so the payload must stay alive
    // while it is used.
    return _factsHas(payload, "fundTags") ? jsonField(payload, "fundTags") : jsonField(payload, "tags");
}

std::optional<Json> sanitizeTagForRemote(const Json& tag, const CodeSet& codes) {
    if (!tag.is_object()) {
        return std::nullopt;
    }
    // A tag without an id takes its name as id, so in effect only the name is required.
    std::string id = asString(jsonFieldOr(tag, "id", "name"));
    std::string name = asString(jsonField(tag, "name"));
    if (id.empty() || name.empty()) {
        return std::nullopt;
    }
    Json tagCodes = Json::array();
    for (auto& code : fundCodesFromTag(tag)) {
        if (codes.contains(code)) {
            tagCodes.push_back(std::move(code));
        }
    }
    // Checked after filtering, so a tag whose codes are all unknown is dropped as well as one that
    // had none.
    if (tagCodes.empty()) {
        return std::nullopt;
    }
    Json out = jsonMapWithCapacity(4);
    appendNewJsonEntry(out, "id", std::move(id));
    appendNewJsonEntry(out, "name", std::move(name));
    appendNewJsonEntry(out, "theme", asString(jsonField(tag, "theme"), "default"));
    appendNewJsonEntry(out, "codes", std::move(tagCodes));
    return out;
}

Json sanitizeTagListForRemote(const Json& tags, const CodeSet& codes) {
    Json out = Json::array();
    if (tags.is_array()) {
        for (const Json& tag : tags) {
            if (auto sanitized = sanitizeTagForRemote(tag, codes)) {
                out.push_back(std::move(*sanitized));
            }
        }
    }
    return out;
}

Json sanitizeClearedHoldingsForRemote(const Json& clearedHoldings) {
    JsonMapBuilder out(clearedHoldings.is_object() ? clearedHoldings.size() : 0);
    if (!clearedHoldings.is_object()) {
        return out.take();
    }
    for (auto it = clearedHoldings.begin(); it != clearedHoldings.end(); ++it) {
        // The trimmed key is used both as the output key and as the code written into each record.
        const std::string code(trimText(it.key()));
        if (code.empty() || !it.value().is_array()) {
            continue;
        }
        Json records =
            _canonicalList(it.value(), [&](const Json& record) { return _clearedHolding(record, code); });
        // A fund whose records were all rejected gets no entry instead of an empty list.
        if (!records.empty()) {
            out.set(code, std::move(records));
        }
    }
    return out.take();
}

Json sanitizeTransactionsForRemote(const Json& tradesByCode, const CodeSet& codes, const CodeSet* groupIds) {
    JsonMapBuilder out(tradesByCode.is_object() ? tradesByCode.size() : 0);
    if (!tradesByCode.is_object()) {
        return out.take();
    }
    for (auto it = tradesByCode.begin(); it != tradesByCode.end(); ++it) {
        const std::string code(trimText(it.key()));
        // Trades of a fund outside `codes` are skipped before any record is looked at. Closed
        // positions have no such filter.
        if (!it.value().is_array() || code.empty() || !codes.contains(code)) {
            continue;
        }
        Json trades = _canonicalList(
            it.value(), [&](const Json& trade) { return _canonicalTrade(trade, code, groupIds); });
        if (!trades.empty()) {
            out.set(code, std::move(trades));
        }
    }
    return out.take();
}

Json sanitizeDcaPlansForRemote(const Json& plans) {
    return _canonicalList(plans, _canonicalPlan);
}

Json sanitizeDcaExecutionsForRemote(const Json& executions) {
    return _canonicalList(executions, _canonicalExecution);
}

// Works in two passes: the first merges the patches per code, the second drops those without a
// preference and puts the fields in order.
Json sanitizeFundPreferencePatches(const Json& patches) {
    std::vector<std::pair<std::string, Json>> merged;
    std::unordered_map<std::string, std::size_t, TransparentStringHash, std::equal_to<>> index;
    if (patches.is_array()) {
        for (const Json& patch : patches) {
            if (!patch.is_object()) {
                continue;
            }
            std::string code = asString(jsonFieldOr(patch, "code", "CODE"));
            if (code.empty()) {
                continue;
            }
            auto found = index.find(code);
            if (found == index.end()) {
                found = index.emplace(code, merged.size()).first;
                // Each target starts with its code alone; the size test in the second pass counts
                // on that.
                merged.emplace_back(code, Json{{"code", code}});
            }
            // Taken after the insertion above, since growing the vector can move its elements. It
            // must not be kept beyond this patch.
            Json& target = merged[found->second].second;
            // An empty name does not overwrite an earlier one, whereas an empty memo below does,
            // because for a memo it means "cleared".
            if (std::string name = asString(jsonFieldOr(patch, "name", "NAME")); !name.empty()) {
                target["name"] = std::move(name);
            }
            if (_factsHas(patch, "memo") || _factsHas(patch, "remark")) {
                target["memo"] = _memoValue(patch);
            }
            for (const std::string_view key : kReminderKeys) {
                if (_factsHas(patch, key)) {
                    target[std::string(key)] = *_reminderValue(jsonField(patch, key), true);
                }
            }
        }
    }
    // Patches that carry no preference are dropped; the others get the fields in a fixed order.
    std::vector<std::pair<std::string, Json>> kept;
    for (auto& [code, patch] : merged) {
        // Null values count as content. {"code": "A", "name": "N"} is dropped, but a further patch
        // for "A" with an empty memo makes it three entries with "memo": null, and it is kept.
        if (patch.size() == 1 || (patch.size() == 2 && patch.contains("name"))) {
            continue;
        }
        Json ordered = Json::object();
        // The merged fields stand in the order the patches brought them; this list gives equal
        // patches the same key order.
        for (const std::string_view key :
             {"code", "name", "memo", "reminderChangeRange", "reminderNavTarget"}) {
            if (const auto found = patch.find(key); found != patch.end()) {
                appendNewJsonEntry(ordered, std::string(key), std::move(*found));
            }
        }
        kept.emplace_back(std::move(code), std::move(ordered));
    }
    return _sortedByCode(std::move(kept));
}

Json sanitizeUserConfigPayloadForRemote(const Json& payload, bool includeLegacyHoldingProjection) {
    // Module keys the input has keep their place: null stands in for them until they are written.
    Json result = jsonMapWithCapacity((payload.is_object() ? payload.size() : 0) + kModuleKeys.size());
    if (payload.is_object()) {
        for (auto it = payload.begin(); it != payload.end(); ++it) {
            const std::string& key = it.key();
            if (_factsIsOneOf(key, kDroppedKeys)) {
                continue;
            }
            // Keys are entered in input order, and the assignments below fill the null entries by
            // name.
            appendNewJsonEntry(result, key, _factsIsOneOf(key, kModuleKeys) ? Json() : it.value());
        }
    }

    Json funds = sanitizeFundFactsForRemote(jsonField(payload, "funds"));
    Json groups = sanitizeGroupsForRemote(preferredGroupRecordsFromPayload(payload));
    Json bucket = normalizePlatformHoldingBucket(platformHoldingsFromPayload(payload));
    // Needs the cleaned funds, groups and bucket, and has to run before groups and bucket are
    // moved into the result.
    const CodeSet codes = businessFactCodeSet(funds, groups, bucket, payload);
    const CodeSet groupIds = groupIdsOf(groups);
    Json tags = sanitizeTagListForRemote(resolveTagSourceForSync(payload), codes);

    result["funds"] = ensureFundsCoverCodes(funds, codes);
    result["groups"] = std::move(groups);
    result["watchCodes"] = sanitizeWatchCodesForRemote(payload);
    if (includeLegacyHoldingProjection) {
        // The projection reads the bucket, so it must come before the bucket is moved into
        // "platformHoldings" below.
        result["holdings"] = buildLegacyHoldingBucket(bucket);
    } else {
        // Removes the null entry that an input with "holdings" left behind.
        result.erase("holdings");
    }
    result["platformHoldings"] = std::move(bucket);
    // Both tag keys get the same list, whichever of them was the source; the first assignment
    // copies and the second moves.
    result["tags"] = tags;
    result["fundTags"] = std::move(tags);
    result["clearedHoldings"] = sanitizeClearedHoldingsForRemote(jsonField(payload, "clearedHoldings"));
    // The set is passed even when the payload has no groups. It is then empty, and the kept trades
    // lose their group ids.
    result["transactions"] =
        sanitizeTransactionsForRemote(jsonField(payload, "transactions"), codes, &groupIds);
    result["dcaPlans"] = sanitizeDcaPlansForRemote(jsonField(payload, "dcaPlans"));
    // The other lists are written even when the input lacks them, but executions only when their
    // key is present. A document without them stays distinguishable from one with an empty list.
    if (_factsHas(payload, "dcaExecutions")) {
        result["dcaExecutions"] = sanitizeDcaExecutionsForRemote(jsonField(payload, "dcaExecutions"));
    }
    return result;
}

} // namespace varnelo
