#pragma once

#include "core/json/json_fwd.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnelo {

// Payloads of the estimate and official-NAV fetchers, in the fund record's vocabulary.
// Valuation payload: "fundcode", "name", "gsz" (> 0), "gszzl" (percent, > -100), "gztime" (date key,
// a blank, time of day), "dataSource" (1, 2 or 3), "valuationSource" (its name). Official NAV
// payload: "dwjz", "jzrq", "zzl" (percent), "lastNav" (the NAV of the day before). The web API's
// payloads are its "data" objects as they come, other members included. Numbers are read leniently
// (numeric texts count); a value that is not a finite number fails every test.

// "gsz" > 0, "gszzl" > -100 and "gztime" not empty.
bool hasValidValuationPayload(const Json& payload);
// The date key of "jzrq", or "".
std::string realNavDate(const Json& payload);
// A NAV date, "dwjz" > 0, "zzl" > -100 and "lastNav" > 0.
bool isCompleteRealNavPayload(const Json& payload);
// A NAV date and "zzl" > -100.
bool hasUsableRealGrowthPayload(const Json& payload);
// Complete, and `expectedDate` is empty or "jzrq" is not before it.
bool isExpectedRealNavPayload(const Json& payload, std::string_view expectedDate);

// An official NAV payload from history rows ("FSRQ", "DWJZ", "JZZZL"; newest first, at least one):
// the first row's NAV, date and change (computed from the second row's NAV when missing), and the
// second row's NAV as "lastNav".
Json buildRealNavPayloadFromRows(const std::vector<Json>& rows);
// Of the payloads with a usable change: the latest NAV date, a complete one first on equal dates,
// else the earlier in the list. None when no payload is usable.
std::optional<Json> pickBestRealNavPayload(const std::vector<Json>& payloads);
// Of the complete payloads: the greatest "jzrq", the earlier in the list on ties. None when none is complete.
std::optional<Json> pickLatestCompleteRealNavPayload(const std::vector<Json>& payloads);

// The failure texts of one web API endpoint.
struct WebPayloadTexts {
    const char* invalid;
    const char* failed;
    const char* noData;
};
inline constexpr WebPayloadTexts kWebFundPayloadTexts{"网页版基金接口响应无效", "网页版基金接口失败",
                                                      "网页版基金接口缺少数据"};
inline constexpr WebPayloadTexts kPeriodReturnsTexts{"网页版阶段收益接口响应无效", "网页版阶段收益接口失败",
                                                     "网页版阶段收益接口缺少数据"};

// The payload of a web API reply: its "data" object (the reply itself when it has none). Throws
// AppException `texts.invalid` (no JSON object), the reply's "error" or `texts.failed` ("success"
// false) or `texts.noData` (the payload is no object).
Json readWebFundPayload(const std::optional<Json>& reply,
                        const WebPayloadTexts& texts = kWebFundPayloadTexts);

// The estimate of `code` in a Tiantian Fund valuation reply ("data" rows with "FCODE", "SHORTNAME",
// "GSZ", "GSZZL", "GZTIME"), as a source-1 payload. An estimate time whose date lies outside the
// window of isPlausibleOutsideDay (`today` the China date) is no valid data. Throws AppException
// "东财非主动基金估值返回格式无效", "东财非主动基金估值请求失败", "东财非主动基金估值缺少数据" or
// "东财非主动基金估值无有效数据".
Json parseEastMoneyPassiveValuation(const std::optional<Json>& reply, std::string_view code,
                                    std::chrono::sys_days today);

// The latest valid estimate of sources 2 and 3 in a Sina Finance JSONP reply (the JSON between the
// first "(" and the last ")"; "result"."data"."networth" points with "pre_date", "min_time" and
// "pre_nav"/"growthrate"/"nav_pct" for source 2, the same with suffix "2" for source 3), by source
// id. A point whose "pre_date" is no date within the window of isPlausibleOutsideDay (`today` the
// China date) is skipped. Throws AppException "新浪估值 JSONP 格式无效", "新浪估值返回为空",
// "新浪估值缺少分时数据" or "新浪估值无有效数据".
std::map<int, Json> parseSinaValuationCandidates(std::string_view body, std::string_view code,
                                                 std::chrono::sys_days today);

// Whether the date of a payload's "gztime" (valuation) or "jzrq" (official NAV) lies in the window
// of isPlausibleOutsideDay; a payload without one passes (the payload tests judge that).
bool hasPlausiblePayloadDate(const Json& payload, std::chrono::sys_days today);

} // namespace varnelo
