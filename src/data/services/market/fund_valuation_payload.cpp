/*
 * Checks, builds and picks the fund payloads that carry an intraday estimate or an official net
 * asset value. The tests at the top define what counts as valid, complete or usable, and the
 * pickers rely on them to choose among several payloads. The parsers below turn web replies into
 * payloads and throw AppException with a fixed text, or the reply's own error, when a reply cannot
 * be used. Nothing here keeps state: "today" comes in as an argument, and results are returned as
 * new values.
 */
#include "data/services/market/fund_valuation_payload.h"

#include "core/errors/app_exception.h"
#include "core/json/json.h"
#include "core/json/json_text.h"
#include "core/text/unicode_text.h"
#include "data/models/fund_models.h"
#include "data/services/market/fund_data_source.h"
#include "data/services/market/fund_history_document.h"
#include "shared/china_time.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

namespace varnelo {
namespace {

// Infinity and NaN become "no value" here, so the range tests built on this need no check of their
// own.
std::optional<double> _payloadFinite(const Json& value) {
    const auto number = asDouble(value);
    return number && std::isfinite(*number) ? number : std::nullopt;
}

bool _payloadPositive(const Json& value) {
    const auto number = _payloadFinite(value);
    return number && *number > 0;
}

bool _aboveMinus100(const Json& value) {
    const auto number = _payloadFinite(value);
    return number && *number > -100;
}

// The value of the first key that is present and not null.
const Json& _first(const Json& map, std::initializer_list<std::string_view> keys) {
    for (const std::string_view key : keys) {
        const Json& value = jsonField(map, key);
        if (!value.is_null()) {
            return value;
        }
    }
    return jsonNull();
}

// A missing number becomes JSON null, so the key is still present in the payload.
Json _optionalNumber(const std::optional<double>& value) {
    return value ? Json(*value) : Json();
}

} // namespace

// Tests only that a time is there, not that its date makes sense; hasPlausiblePayloadDate covers
// that.
bool hasValidValuationPayload(const Json& payload) {
    return _payloadPositive(jsonField(payload, "gsz")) && _aboveMinus100(jsonField(payload, "gszzl")) &&
           !asString(jsonField(payload, "gztime")).empty();
}

std::string realNavDate(const Json& payload) {
    return normalizeChinaDateKey(jsonField(payload, "jzrq"));
}

// Both keys are tested, so one implausible date rejects the payload even if the other is fine. The
// value is turned into text first, and an empty text counts as absent.
bool hasPlausiblePayloadDate(const Json& payload, std::chrono::sys_days today) {
    for (const char* key : {"gztime", "jzrq"}) {
        const Json& value = jsonField(payload, key);
        if (!asString(value).empty() && plausibleOutsideDateKey(Json(asString(value)), today).empty()) {
            return false;
        }
    }
    return true;
}

bool isCompleteRealNavPayload(const Json& payload) {
    return !realNavDate(payload).empty() && _payloadPositive(jsonField(payload, "dwjz")) &&
           _aboveMinus100(jsonField(payload, "zzl")) && _payloadPositive(jsonField(payload, "lastNav"));
}

// Weaker than isCompleteRealNavPayload: neither "dwjz" nor "lastNav" is needed, so a payload can
// be usable without being complete.
bool hasUsableRealGrowthPayload(const Json& payload) {
    return !realNavDate(payload).empty() && _aboveMinus100(jsonField(payload, "zzl"));
}

bool isExpectedRealNavPayload(const Json& payload, std::string_view expectedDate) {
    // The dates are compared as text, which matches calendar order as long as both are zero-padded
    // YYYY-MM-DD: "2024-05-10" is not before "2024-05-09".
    return isCompleteRealNavPayload(payload) &&
           (expectedDate.empty() || asString(jsonField(payload, "jzrq")) >= expectedDate);
}

// With no rows every member comes out null, and with one row "lastNav" is null, so the result
// fails isCompleteRealNavPayload instead of raising an error.
Json buildRealNavPayloadFromRows(const std::vector<Json>& rows) {
    const Json& first = rows.empty() ? jsonNull() : rows.front();
    const Json& previous = rows.size() >= 2 ? rows[1] : jsonNull();
    const Json& navValue = _first(first, {"DWJZ", "dwjz"});
    const Json& lastNavValue = _first(previous, {"DWJZ", "dwjz"});
    const auto nav = _payloadFinite(navValue);
    const auto lastNav = _payloadFinite(lastNavValue);
    auto change = _payloadFinite(_first(first, {"JZZZL", "jzzzl", "ZZL"}));
    // A delivered change wins over the computed one. Otherwise 1.05 after 1.00 gives (1.05 - 1.00)
    // / 1.00 * 100, about 5 percent; a previous value of zero leaves the change null.
    if (!change && nav && lastNav && *lastNav != 0) {
        change = (*nav - *lastNav) / *lastNav * 100;
    }
    Json payload = Json::object();
    // A value that is no finite number is passed on as delivered, and the completeness test
    // rejects it later.
    payload["dwjz"] = nav ? Json(*nav) : navValue;
    payload["jzrq"] = _first(first, {"FSRQ", "JZRQ", "jzrq"});
    payload["zzl"] = _optionalNumber(change);
    payload["lastNav"] = lastNav ? Json(*lastNav) : lastNavValue;
    return payload;
}

std::optional<Json> pickBestRealNavPayload(const std::vector<Json>& payloads) {
    // Pointers into `payloads` keep the sort from moving whole JSON objects; only the winner is
    // copied.
    std::vector<const Json*> usable;
    for (const Json& payload : payloads) {
        if (hasUsableRealGrowthPayload(payload)) {
            usable.push_back(&payload);
        }
    }
    if (usable.empty()) {
        return std::nullopt;
    }
    // The sort has to be stable: payloads equal in date and completeness keep their list order, so
    // the caller's order decides the tie.
    std::stable_sort(usable.begin(), usable.end(), [](const Json* a, const Json* b) {
        const std::string dateA = realNavDate(*a);
        const std::string dateB = realNavDate(*b);
        if (dateA != dateB) {
            return dateA > dateB;
        }
        return isCompleteRealNavPayload(*a) && !isCompleteRealNavPayload(*b);
    });
    return *usable.front();
}

std::optional<Json> pickLatestCompleteRealNavPayload(const std::vector<Json>& payloads) {
    const Json* best = nullptr;
    for (const Json& payload : payloads) {
        // The strict ">" keeps the earlier payload when dates are equal.
        if (isCompleteRealNavPayload(payload) &&
            (!best || asString(jsonField(payload, "jzrq")) > asString(jsonField(*best, "jzrq")))) {
            best = &payload;
        }
    }
    return best ? std::optional<Json>(*best) : std::nullopt;
}

Json readWebFundPayload(const std::optional<Json>& reply, const WebPayloadTexts& texts) {
    if (!reply || !reply->is_object()) {
        throw AppException(texts.invalid);
    }
    const Json& success = jsonField(*reply, "success");
    // Only a boolean false is a failure; a reply without "success", or with another type there,
    // goes on to the data check.
    if (success.is_boolean() && !success.get<bool>()) {
        const std::string error = asString(jsonField(*reply, "error"));
        throw AppException(error.empty() ? std::string(texts.failed) : error);
    }
    const Json& data = jsonField(*reply, "data");
    const Json& payload = data.is_null() ? *reply : data;
    if (!payload.is_object()) {
        throw AppException(texts.noData);
    }
    return payload;
}

Json parseEastMoneyPassiveValuation(const std::optional<Json>& reply, std::string_view code,
                                    std::chrono::sys_days today) {
    if (!reply || !reply->is_object()) {
        throw AppException("东财非主动基金估值返回格式无效");
    }
    const Json& success = jsonField(*reply, "success");
    // An "errorCode" that is absent or not readable as an integer counts as 0, that is, as no
    // error.
    if ((success.is_boolean() && !success.get<bool>()) ||
        asInt(jsonField(*reply, "errorCode")).value_or(0) != 0) {
        throw AppException("东财非主动基金估值请求失败");
    }
    const Json& data = jsonField(*reply, "data");
    if (!data.is_array()) {
        throw AppException("东财非主动基金估值缺少数据");
    }
    // The first row with the wanted code decides; if its values fail below, no later row is tried.
    const auto row = std::find_if(data.begin(), data.end(), [&](const Json& item) {
        return item.is_object() && asString(jsonField(item, "FCODE")) == code;
    });
    if (row == data.end()) {
        throw AppException("东财非主动基金估值无有效数据");
    }
    const auto gsz = _payloadFinite(jsonField(*row, "GSZ"));
    const auto gszzl = _payloadFinite(jsonField(*row, "GSZZL"));
    const std::string gztime = asString(jsonField(*row, "GZTIME"));
    if (!gsz || *gsz <= 0 || !gszzl || *gszzl <= -100 || gztime.empty() ||
        plausibleOutsideDateKey(Json(gztime), today).empty()) {
        throw AppException("东财非主动基金估值无有效数据");
    }
    const std::string name = asString(jsonField(*row, "SHORTNAME"));
    Json payload = Json::object();
    payload["fundcode"] = std::string(code);
    payload["name"] = name.empty() ? std::string(code) : name;
    payload["gsz"] = *gsz;
    payload["gszzl"] = *gszzl;
    payload["gztime"] = gztime;
    payload["dataSource"] = kFundgzSourceId;
    payload["valuationSource"] = valuationSourceName(kFundgzSourceId);
    return payload;
}

std::map<int, Json> parseSinaValuationCandidates(std::string_view body, std::string_view code,
                                                 std::chrono::sys_days today) {
    const std::string_view text = trimText(body);
    // Taking the last ")" keeps parentheses inside the JSON texts intact. A text such as ")(" has
    // both characters but fails the order test.
    const std::size_t open = text.find('(');
    const std::size_t close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || open >= close) {
        throw AppException("新浪估值 JSONP 格式无效");
    }
    const auto decoded = parseJson(text.substr(open + 1, close - open - 1));
    if (!decoded || !decoded->is_object()) {
        throw AppException("新浪估值返回为空");
    }
    const Json& result = jsonField(*decoded, "result");
    const Json& data = jsonField(result, "data");
    const Json& networth = jsonField(data, "networth");
    if (!result.is_object() || !data.is_object() || !networth.is_array()) {
        throw AppException("新浪估值缺少分时数据");
    }
    std::map<int, Json> candidates;
    for (const Json& point : networth) {
        if (!point.is_object()) {
            continue;
        }
        const std::string date = asString(jsonField(point, "pre_date"));
        const std::string timeOfDay = asString(jsonField(point, "min_time"));
        if (date.empty() || plausibleOutsideDateKey(Json(date), today).empty()) {
            continue;
        }
        // Each point can feed both sources: the suffix turns "pre_nav" into "pre_nav2" and
        // "nav_pct" into "nav2_pct". One source failing its checks does not affect the other.
        for (const auto& [id, suffix] : {std::pair<int, std::string>{kSinaDs2SourceId, ""},
                                         std::pair<int, std::string>{kSinaDs3SourceId, "2"}}) {
            const auto gsz = _payloadFinite(jsonField(point, "pre_nav" + suffix));
            const Json& growthRate = jsonField(point, "growthrate" + suffix);
            // "growthrate" is a fraction and is scaled to percent, 0.0123 giving 1.23; the "_pct"
            // fallback is used unscaled, and only when "growthrate" is no number.
            const auto gszzl = asDouble(growthRate) ? std::optional<double>(*asDouble(growthRate) * 100)
                                                    : asDouble(jsonField(point, "nav" + suffix + "_pct"));
            if (!gsz || *gsz <= 0 || !gszzl || !std::isfinite(*gszzl) || *gszzl <= -100) {
                continue;
            }
            // A point without a time counts as midnight, so a later-timed point of the same day
            // replaces it.
            const std::string gztime = date + ' ' + (timeOfDay.empty() ? std::string("00:00:00") : timeOfDay);
            const auto existing = candidates.find(id);
            // Date and time compare as one text, and the points may come in any order. On equal
            // times the first one stays.
            if (existing != candidates.end() && gztime <= asString(jsonField(existing->second, "gztime"))) {
                continue;
            }
            Json candidate = Json::object();
            candidate["fundcode"] = std::string(code);
            candidate["name"] = std::string(code);
            candidate["gsz"] = *gsz;
            candidate["gszzl"] = *gszzl;
            candidate["gztime"] = gztime;
            candidate["dataSource"] = id;
            candidate["valuationSource"] = valuationSourceName(id);
            candidates[id] = std::move(candidate);
        }
    }
    // One source is enough, so callers must expect a map that lacks either id.
    if (candidates.empty()) {
        throw AppException("新浪估值无有效数据");
    }
    return candidates;
}

} // namespace varnelo
