/*
 * Turns refresh-state replies into fund summaries. readRefreshStateReply checks the reply and
 * yields its item maps, withoutImplausibleSnapshotDates can strip badly dated parts from an item,
 * and fundRefreshSnapshotSummary builds the summary. For that it chooses one estimate, looks in
 * the item's ledger for proof that the estimate is final, and adds the official NAV independently
 * of both. The functions share no state.
 */
#include "data/services/market/fund_refresh_snapshot.h"

#include "core/errors/app_exception.h"
#include "core/json/json.h"
#include "core/json/json_text.h"
#include "core/text/plain_text.h"
#include "data/services/market/fund_data_source.h"
#include "data/services/market/fund_history_document.h"
#include "data/services/refresh/fund_refresh_metadata.h"
#include "shared/china_time.h"

#include <algorithm>
#include <set>

namespace varnelo {
namespace {

// Both the estimate and its ledger entry must carry this version, so raising the current policy
// version stops entries of the old one from matching.
constexpr std::int64_t kFinalizationPolicyVersion = FundRefreshMetadata::kCurrentPolicyVersion;

bool _isKnownFinalizationMethod(std::string_view method) {
    return method == "source_terminal_time" || method == "window_closed";
}

// The preferred source of the fund's source list: what its refreshes ask first.
int _preferredSourceId(const FundSummary* held) {
    const std::vector<int> sources =
        held ? resolveFundValuationSourceIds(Json(held->dataSource()), Json(held->name()),
                                             jsonField(held->raw(), "valuationSource"))
             : resolveFundValuationSourceIds(Json(), Json(), Json());
    // front() needs a non-empty list, so the resolver must yield at least one id even for the null
    // arguments used without a held record.
    return sources.front();
}

// Returns a pointer into `valuations`, or null when the list holds no map.
const Json* _chosenValuation(const Json& valuations, const FundSummary* held) {
    if (!valuations.is_array()) {
        return nullptr;
    }
    const int preferred = _preferredSourceId(held);
    const Json* latest = nullptr;
    std::string latestTime;
    for (const Json& valuation : valuations) {
        if (!valuation.is_object()) {
            continue;
        }
        // The preferred source ends the search at once, even if another source has a later time.
        if (asInt(jsonField(valuation, "sourceId")) == preferred) {
            return &valuation;
        }
        std::string time = asString(jsonField(valuation, "gztime"));
        // Times are compared as text, and a tie keeps the earlier entry. The test for null lets
        // the first estimate in even when it has no time. If neither source is preferred,
        // "2024-05-10 15:00" beats "2024-05-10 14:30".
        if (!latest || time > latestTime) {
            latest = &valuation;
            latestTime = std::move(time);
        }
    }
    return latest;
}

bool _isSixDigits(std::string_view code) {
    return code.size() == 6 && isAsciiDigits(code);
}

} // namespace

Json withoutImplausibleSnapshotDates(Json item, std::chrono::sys_days today) {
    if (!item.is_object()) {
        return item;
    }
    if (const auto valuations = item.find("valuations"); valuations != item.end() && valuations->is_array()) {
        Json kept = Json::array();
        // Moving the entries out is fine because the old list is replaced by `kept` right after
        // the loop.
        for (Json& valuation : *valuations) {
            if (plausibleOutsideDateKey(Json(asString(jsonField(valuation, "gztime"))), today).empty()) {
                continue;
            }
            kept.push_back(std::move(valuation));
        }
        *valuations = std::move(kept);
    }
    // The whole official NAV goes, not just its date, so the summary builder finds no map here and
    // writes none of the NAV keys.
    if (const auto realNav = item.find("realNav");
        realNav != item.end() && realNav->is_object() &&
        plausibleOutsideDateKey(Json(asString(jsonField(*realNav, "jzrq"))), today).empty()) {
        item.erase(realNav);
    }
    return item;
}

std::optional<Json> matchingFinalValuationLedger(const Json& item, const Json& valuation) {
    // Only the estimate's date is normalized. The ledger's "targetDate" is compared as it stands,
    // so it must already have the normalized form to match.
    const std::string targetDate = normalizeChinaDateKey(jsonField(valuation, "targetDate"));
    if (targetDate.empty()) {
        return std::nullopt;
    }
    const auto sourceId = asInt(jsonField(valuation, "sourceId"));
    const std::string method = asString(jsonField(valuation, "finalizationMethod"));
    // The estimate itself must claim the current policy and a known method; otherwise the ledger
    // is not searched at all.
    if (asInt(jsonField(valuation, "finalizationPolicyVersion")) != kFinalizationPolicyVersion ||
        !_isKnownFinalizationMethod(method)) {
        return std::nullopt;
    }
    const Json& ledger = jsonField(item, "ledger");
    if (!ledger.is_array()) {
        return std::nullopt;
    }
    const std::string itemCode = asString(jsonField(item, "code"));
    for (const Json& entry : ledger) {
        if (!entry.is_object()) {
            continue;
        }
        const std::string code = asString(jsonField(entry, "code"));
        // An entry without a code is taken to belong to the item that carries it; one with another
        // code is passed over. The first entry that meets every condition is returned as a copy.
        if ((code.empty() || code == itemCode) &&
            asString(jsonField(entry, "channel")) == "valuation_final" &&
            asString(jsonField(entry, "targetDate")) == targetDate &&
            asInt(jsonField(entry, "sourceId")) == sourceId &&
            asInt(jsonField(entry, "finalizationPolicyVersion")) == kFinalizationPolicyVersion &&
            asString(jsonField(entry, "finalizationMethod")) == method) {
            return entry;
        }
    }
    return std::nullopt;
}

std::optional<FundSummary> fundRefreshSnapshotSummary(const Json& item, const FundSummary* held) {
    const std::string code = asString(jsonField(item, "code"));
    if (code.empty()) {
        return std::nullopt;
    }
    const Json* valuation = _chosenValuation(jsonField(item, "valuations"), held);
    const Json& realNav = jsonField(item, "realNav");
    std::optional<Json> ledger = valuation ? matchingFinalValuationLedger(item, *valuation) : std::nullopt;
    // Not empty only when a ledger entry was found, which is what makes reading *ledger below
    // valid.
    const std::string verifiedDate = ledger ? asString(jsonField(*valuation, "targetDate")) : std::string();

    Json map = Json::object();
    map["code"] = code;
    map["name"] = held ? held->name() : code;
    if (valuation) {
        for (const char* key : {"gsz", "gszzl", "gztime", "valuationSource"}) {
            map[key] = jsonField(*valuation, key);
        }
        map["dataSource"] = jsonField(*valuation, "sourceId");
        if (!verifiedDate.empty()) {
            map[std::string(FundRefreshMetadata::kVerifiedDateKey)] = verifiedDate;
            map[std::string(FundRefreshMetadata::kFinalizationMethodKey)] =
                jsonField(*ledger, "finalizationMethod");
            map[std::string(FundRefreshMetadata::kPolicyVersionKey)] =
                jsonField(*ledger, "finalizationPolicyVersion");
            map[std::string(FundRefreshMetadata::kSourceIdKey)] = jsonField(*ledger, "sourceId");
        }
    }
    // Independent of the estimate: an item with only an official NAV still yields a summary with
    // code, name and NAV.
    if (realNav.is_object()) {
        for (const char* key : {"dwjz", "zzl", "lastNav", "jzrq"}) {
            map[key] = jsonField(realNav, key);
        }
    }
    return FundSummary::fromJson(map);
}

std::vector<Json> readRefreshStateReply(const std::optional<Json>& reply) {
    if (!reply || !reply->is_object()) {
        throw AppException("公共行情快照响应无效");
    }
    const Json& success = jsonField(*reply, "success");
    // Only an explicit boolean false is a failure. A reply without "success" goes on and is judged
    // by its "data".
    if (success.is_boolean() && !success.get<bool>()) {
        const std::string error = asString(jsonField(*reply, "error"));
        // A failure always carries a ready text, also when the reply names none.
        throw AppException(error.empty() ? "公共行情快照请求失败" : error);
    }
    const Json& data = jsonField(*reply, "data");
    if (!data.is_array()) {
        throw AppException("公共行情快照缺少数据");
    }
    std::vector<Json> items;
    // Entries that are not maps are skipped without an error, and an empty list gives an empty
    // result, not an exception.
    for (const Json& item : data) {
        if (item.is_object()) {
            items.push_back(item);
        }
    }
    return items;
}

std::vector<std::string> refreshStateCodes(const std::vector<std::string>& codes, std::size_t limit) {
    std::vector<std::string> kept;
    std::set<std::string> seen;
    for (const std::string& raw : codes) {
        std::string code = asString(Json(raw));
        if (kept.size() >= limit) {
            break;
        }
        // The form is tested first, so rejected texts never enter `seen`; insert then reports
        // whether the code is new. With a limit of 2, "000001", "abc", "000001", "110022" gives
        // "000001" and "110022".
        if (_isSixDigits(code) && seen.insert(code).second) {
            kept.push_back(std::move(code));
        }
    }
    return kept;
}

} // namespace varnelo
