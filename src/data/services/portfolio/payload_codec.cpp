#include "data/services/portfolio/payload_codec.h"

#include "core/json/json_text.h"
#include "core/text/unicode_text.h"
#include "data/models/varnelo_data_state.h"
#include "data/services/portfolio/business_fund_code_resolver.h"
#include "data/services/portfolio/holding_platform_service.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <type_traits>
#include <utility>

namespace varnelo {
namespace {

// Payload keys every encode writes afresh from the facts.
constexpr std::array<std::string_view, 10> kWrittenKeys = {
    "funds",    "watchCodes", "holdings", "platformHoldings", "transactions",
    "dcaPlans", "groups",     "tags",     "fundTags",         "clearedHoldings",
};
// Payload keys of older versions that every encode drops.
constexpr std::array<std::string_view, 3> kRemovedKeys = {"favorites", "pendingTrades", "groupHoldings"};

bool _codecIsOneOf(std::string_view key, const auto& keys) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Appends to a map whose keys are unique by construction, skipping the linear duplicate search.
void _appendUnique(Json& map, const std::string& key, Json value) {
    map.get_ref<Json::object_t&>().emplace_back(key, std::move(value));
}

std::string _codecTrimmed(std::string_view text) {
    return std::string(trimText(text));
}

// Visits the entries of a map from fund code to list: those whose key trims to a code and whose
// value is a list, with the trimmed code. Anything that is not a map visits nothing.
template <typename Visit>
void _forEachCodeList(const Json& map, Visit&& visit) {
    if (!map.is_object()) {
        return;
    }
    for (auto it = map.begin(); it != map.end(); ++it) {
        std::string code = _codecTrimmed(it.key());
        if (it.value().is_array() && !code.empty()) {
            visit(std::move(code), it.value());
        }
    }
}

BusinessFacts _businessFactsFromState(const VarneloDataState& state) {
    return BusinessFacts{
        .fundsByCode = state.fundsByCode,
        .watchCodes = state.watchCodes,
        .groups = state.groups,
        .holdings = state.holdings,
        .transactions = state.transactions,
        .dcaPlans = state.dcaPlans,
        .tags = state.tags,
        .clearedHoldings = state.clearedHoldings,
    };
}

// ---- Decoding

// Funds by code; a later entry of a code replaces the earlier one in its place. With a mutable
// payload, elements whose stored name is garbled get the chosen name and the code written back.
template <typename PayloadRef>
FundMap _decodeFunds(PayloadRef& payload) {
    FundMap funds;
    if (!payload.contains("funds") || !payload["funds"].is_array()) {
        return funds;
    }
    auto& list = payload["funds"];
    funds.reserve(list.size());
    for (auto& element : list) {
        if (!element.is_object()) {
            continue;
        }
        FundSummary fund = FundSummary::fromJson(element);
        if (fund.code().empty()) {
            continue;
        }
        if constexpr (!std::is_const_v<PayloadRef>) {
            const Json& storedName = element.contains("name") && !element["name"].is_null()
                                         ? element["name"]
                                         : jsonField(element, "NAME");
            if (looksLikeMojibake(asString(storedName))) {
                element["name"] = fund.name();
                element["code"] = fund.code();
            }
        }
        std::string code = fund.code();
        funds.insertOrAssign(std::move(code), std::move(fund));
    }
    return funds;
}

HoldingMap _decodeGlobalHoldings(const Json& payload) {
    Json source = platformHoldingsFromPayload(payload);
    HoldingMap holdings;
    holdings.reserve(source.size());
    for (auto it = source.begin(); it != source.end(); ++it) {
        std::string key = _codecTrimmed(it.key());
        if (!it.value().is_object() || key.empty()) {
            continue;
        }
        holdings.insertOrAssign(std::move(key), HoldingEntry::fromJson(std::move(it.value())));
    }
    return migrateHoldingsToPlatformKeys(holdings);
}

// Each trade is read from {"code": <key>, ...the element's keys}, so the element's own code wins.
TransactionMap _decodeTransactions(const Json& payload) {
    TransactionMap transactions;
    _forEachCodeList(jsonField(payload, "transactions"), [&](std::string code, const Json& list) {
        std::vector<TransactionEntry> trades;
        trades.reserve(list.size());
        for (const Json& element : list) {
            if (!element.is_object()) {
                continue;
            }
            Json map = Json::object();
            auto& entries = map.get_ref<Json::object_t&>();
            entries.reserve(element.size() + 1);
            entries.emplace_back("code", code);
            for (auto field = element.begin(); field != element.end(); ++field) {
                if (field.key() == "code") {
                    entries.front().second = field.value();
                } else {
                    entries.emplace_back(field.key(), field.value());
                }
            }
            trades.push_back(TransactionEntry::fromJson(std::move(map)));
        }
        transactions.insertOrAssign(std::move(code), std::move(trades));
    });
    return transactions;
}

// Plans need an id and a code. A plan saved before plans carried a holding key gets the key of its
// platform and code instead of being dropped (the next encode would lose it for good).
DcaPlanList _decodePlans(const Json& payload) {
    DcaPlanList plans;
    const Json& source = jsonField(payload, "dcaPlans");
    if (!source.is_array()) {
        return plans;
    }
    for (const Json& element : source) {
        if (!element.is_object()) {
            continue;
        }
        Json map = element;
        const std::string code = asString(jsonField(map, "code"));
        if (asString(jsonField(map, "id")).empty() || code.empty()) {
            continue;
        }
        if (asString(jsonField(map, "holdingKey")).empty()) {
            map["holdingKey"] = holdingKeyFor(code, asString(jsonField(map, "platformId")));
        }
        plans.push_back(DcaPlan::fromJson(std::move(map)));
    }
    return plans;
}

ScopedDailyEarningMap _decodeScopedFundDailyEarnings(const Json& payload) {
    ScopedDailyEarningMap scoped;
    const Json& source = jsonField(payload, "fundDailyEarnings");
    if (!source.is_object()) {
        return scoped;
    }
    for (auto scope = source.begin(); scope != source.end(); ++scope) {
        if (!scope.value().is_object()) {
            continue;
        }
        DailyEarningMap byCode;
        _forEachCodeList(scope.value(), [&](std::string code, const Json& list) {
            std::vector<DailyEarningPoint> points;
            for (const Json& element : list) {
                if (!element.is_object()) {
                    continue;
                }
                DailyEarningPoint point = DailyEarningPoint::fromJson(element);
                if (!point.date.empty()) {
                    points.push_back(std::move(point));
                }
            }
            if (!points.empty()) {
                byCode.insertOrAssign(std::move(code), std::move(points));
            }
        });
        // Stored under the scope key as written, even when no point survives.
        scoped.insertOrAssign(scope.key(), std::move(byCode));
    }
    return scoped;
}

ClearedHoldingMap _decodeClearedHoldings(const Json& payload) {
    ClearedHoldingMap cleared;
    _forEachCodeList(jsonField(payload, "clearedHoldings"), [&](std::string code, const Json& list) {
        JsonList records;
        for (const Json& element : list) {
            if (element.is_object()) {
                records.push_back(element);
            }
        }
        if (!records.empty()) {
            cleared.insertOrAssign(std::move(code), std::move(records));
        }
    });
    return cleared;
}

// Legacy sections whose only fault is a blank code would make the whole list unreadable, and the
// next encode would then replace the watch list by an empty "watchCodes": the blanks are dropped
// instead. Sections broken in other ways stay as they are. nullopt when there is nothing to repair.
std::optional<Json> _sectionsWithoutBlankCodes(const Json& payload) {
    const Json& sections = jsonField(payload, "sections");
    if (!sections.is_array() || isValidLegacyWatchSections(sections)) {
        return std::nullopt;
    }
    Json repaired = sections;
    for (Json& section : repaired) {
        if (!section.is_object()) {
            return std::nullopt;
        }
        const char* key = section.contains("codes") ? "codes" : "fundCodes";
        if (section.contains(key) && section[key].is_array()) {
            auto& codes = section[key].get_ref<Json::array_t&>();
            std::erase_if(codes, [](const Json& code) { return normalizeCode(code).empty(); });
        }
    }
    if (!isValidLegacyWatchSections(repaired)) {
        return std::nullopt;
    }
    return repaired;
}

template <typename PayloadRef>
BusinessFacts _decodeFacts(PayloadRef& payload) {
    FundMap funds = _decodeFunds(payload);
    HoldingMap holdings = _decodeGlobalHoldings(payload);
    CodeSet watchCodes = watchCodesFromPayload(payload);
    TransactionMap transactions = _decodeTransactions(payload);
    DcaPlanList plans = _decodePlans(payload);
    JsonList groups = preferredGroupRecordsFromPayload(payload);
    JsonList tags = preferredTagRecordsFromPayload(payload);
    ClearedHoldingMap cleared = _decodeClearedHoldings(payload);
    // Every code the data refers to gets a fund, named after its code until real data arrives.
    for (const std::string& code : businessFundCodesFromPayload(payload)) {
        if (!funds.contains(code)) {
            Json placeholder = Json::object();
            placeholder["code"] = code;
            placeholder["name"] = code;
            funds.insertOrAssign(code, FundSummary::fromJson(placeholder));
        }
    }
    return BusinessFacts{
        .fundsByCode = std::move(funds),
        .watchCodes = std::move(watchCodes),
        .groups = std::move(groups),
        .holdings = std::move(holdings),
        .transactions = std::move(transactions),
        .dcaPlans = std::move(plans),
        .tags = std::move(tags),
        .clearedHoldings = std::move(cleared),
    };
}

// ---- Encoding

// A fund as the payload stores it: no trend snapshot (it has its own table) and no non-finite
// number (a lenient read of "NaN" is written as absent, as a saved null would read back).
Json _storedFundMap(const FundSummary& fund) {
    Json map = fund.toJson();
    map.erase("consecutiveTrendSnapshot");
    for (auto it = map.begin(); it != map.end();) {
        if (it.value().is_number_float() && !std::isfinite(it.value().get<double>())) {
            it = map.erase(it);
        } else {
            ++it;
        }
    }
    return map;
}

std::vector<std::string> _sortedCodes(const CodeSet& codes) {
    std::vector<std::string> sorted = codes.values();
    std::sort(sorted.begin(), sorted.end());
    return sorted;
}

// A copy of the raw payload without the values an encode writes (their keys keep their place, so
// the bytes come out in the same order) and without the keys of older versions.
Json _withWrittenSectionsBlank(const Json& rawPayload) {
    Json payload = Json::object();
    if (!rawPayload.is_object()) {
        return payload;
    }
    payload.get_ref<Json::object_t&>().reserve(rawPayload.size());
    for (auto it = rawPayload.begin(); it != rawPayload.end(); ++it) {
        if (_codecIsOneOf(it.key(), kRemovedKeys)) {
            continue;
        }
        _appendUnique(payload, it.key(), _codecIsOneOf(it.key(), kWrittenKeys) ? Json() : it.value());
    }
    return payload;
}

} // namespace

Json PayloadCodec::encode(const VarneloDataState& state) const {
    return encodeBusinessFacts(_businessFactsFromState(state), *state.rawPayload);
}

Json PayloadCodec::encodeBusinessFacts(const BusinessFacts& facts, const Json& rawPayload) const {
    Json payload = _withWrittenSectionsBlank(rawPayload);

    CodeSet referenced = businessFundCodesFromFacts(facts);
    if (const Json& executions = jsonField(rawPayload, "dcaExecutions"); executions.is_array()) {
        for (const Json& execution : executions) {
            if (std::string code = normalizeCode(jsonField(execution, "code")); !code.empty()) {
                referenced.insert(std::move(code));
            }
        }
    }
    // Exactly the funds the business data needs, in code order.
    Json funds = Json::array();
    for (const std::string& code : _sortedCodes(referenced)) {
        if (const FundSummary* fund = facts.fundsByCode->find(code)) {
            funds.push_back(_storedFundMap(*fund));
        }
    }
    payload["funds"] = std::move(funds);
    payload["watchCodes"] = _sortedCodes(*facts.watchCodes);

    Json holdings = Json::object();
    holdings.get_ref<Json::object_t&>().reserve(facts.holdings->size());
    for (const auto& [key, entry] : *facts.holdings) {
        _appendUnique(holdings, key, entry.toJson());
    }
    payload["holdings"] = holdings;
    payload["platformHoldings"] = std::move(holdings);

    Json transactions = Json::object();
    for (const auto& [code, trades] : *facts.transactions) {
        Json list = Json::array();
        list.get_ref<Json::array_t&>().reserve(trades.size());
        for (const TransactionEntry& trade : trades) {
            list.push_back(trade.toJson());
        }
        _appendUnique(transactions, code, std::move(list));
    }
    payload["transactions"] = std::move(transactions);

    Json plans = Json::array();
    for (const DcaPlan& plan : *facts.dcaPlans) {
        plans.push_back(plan.toJson());
    }
    payload["dcaPlans"] = std::move(plans);

    payload["groups"] = *facts.groups;
    payload["tags"] = *facts.tags;
    payload["fundTags"] = *facts.tags;
    Json cleared = Json::object();
    for (const auto& [code, records] : *facts.clearedHoldings) {
        _appendUnique(cleared, code, records);
    }
    payload["clearedHoldings"] = std::move(cleared);
    return payload;
}

std::shared_ptr<const VarneloDataState> PayloadCodec::decode(const Json& payload,
                                                             PayloadDecodeOptions options) const {
    return decode(cloneJsonMap(payload), std::move(options));
}

std::shared_ptr<const VarneloDataState> PayloadCodec::decode(Json&& payload,
                                                             PayloadDecodeOptions options) const {
    Json copy = payload.is_object() ? std::move(payload) : Json::object();
    if (auto sections = _sectionsWithoutBlankCodes(copy)) {
        copy["sections"] = std::move(*sections);
    }
    BusinessFacts facts = _decodeFacts(copy);
    ScopedDailyEarningMap scoped = _decodeScopedFundDailyEarnings(copy);
    const DailyEarningMap* all = scoped.find("all");

    auto state = std::make_shared<VarneloDataState>();
    state->fundDailyEarnings = all ? *all : DailyEarningMap();
    state->scopedFundDailyEarnings = std::move(scoped);
    state->rawPayload = std::move(copy);
    state->fundsByCode = std::move(facts.fundsByCode);
    state->holdings = std::move(facts.holdings);
    state->watchCodes = facts.watchCodes;
    state->favorites = std::move(facts.watchCodes);
    state->transactions = std::move(facts.transactions);
    state->dcaPlans = std::move(facts.dcaPlans);
    state->groups = std::move(facts.groups);
    state->tags = std::move(facts.tags);
    state->clearedHoldings = std::move(facts.clearedHoldings);
    state->lastRefreshAt = options.lastRefreshAt;
    state->lastSyncAt = options.lastSyncAt;
    state->lastSyncMessage = std::move(options.lastSyncMessage);
    return state;
}

BusinessFacts PayloadCodec::decodeBusinessFacts(const Json& payload) const {
    if (auto sections = _sectionsWithoutBlankCodes(payload)) {
        Json repaired = payload;
        repaired["sections"] = std::move(*sections);
        return _decodeFacts(std::as_const(repaired));
    }
    return _decodeFacts(payload);
}

std::optional<Json> PayloadCodec::residueOf(const Json& payload) const {
    if (!payload.is_object() || jsonField(payload, "funds").is_null()) {
        return std::nullopt;
    }
    return _withWrittenSectionsBlank(payload);
}

bool PayloadCodec::isResidue(const Json& payload) {
    if (!payload.is_object()) {
        return false;
    }
    const auto funds = payload.find("funds");
    return funds != payload.end() && funds->is_null();
}

const Json& PayloadCodec::wholePayload(const VarneloDataState& state, std::optional<Json>& holder) const {
    if (!isResidue(*state.rawPayload)) {
        return *state.rawPayload;
    }
    holder = encode(state);
    return *holder;
}

} // namespace varnelo
