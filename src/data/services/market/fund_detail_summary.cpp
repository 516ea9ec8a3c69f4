/*
 * Builds one fund record from a detail document, a history snapshot and script variables, as a
 * JSON object that FundSummary::fromJson turns into the result. The official NAV fields are
 * settled first as one group, the estimate comes from the detail document alone, and the period
 * returns are looked up through a table that ends in a computation over the NAV trend. Figures
 * that do not read become JSON null, while some optional members are left out instead. Copies of
 * the source documents go under "raw". Nothing is kept between calls.
 */
#include "data/services/market/fund_detail_summary.h"

#include "core/json/json_text.h"
#include "core/text/plain_text.h"
#include "data/models/fund_models.h"
#include "data/services/market/fund_detail_series.h"
#include "shared/china_time.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace varnelo {
namespace {

// Lenient reads of this builder; a text such as "NaN" counts as no number, so a later source of
// the same figure still gets its turn.
std::optional<double> _summaryNumber(const Json& value) {
    return finiteNumber(asDouble(value));
}

// An absent number becomes JSON null, so the key is still written to the summary.
Json _summaryOrNull(const std::optional<double>& value) {
    return value ? Json(*value) : Json();
}

// One period member and where it is looked for, in order; the last resort is the return computed
// over the script's NAV trend.
struct PeriodSource {
    // `member` is the key written to the summary; the next four are lookup keys in
    // extras.periodReturns, in the detail (twice) and in the script variables. `days` is used by
    // the computed last resort alone.
    const char* member;
    const char* periodReturn;
    const char* detailFirst;
    const char* detailSecond;
    const char* script;
    int days;
};

// Each period is written under two keys, and in the detail each key looks for its own name before
// its twin's, so a detail holding one of them fills both. The `days` column, not the key, tells
// the length: "syl_1y" covers 30 days and "syl_1n" 365.
constexpr std::array<PeriodSource, 10> kPeriodSources{{
    {"week1", "week", "week1", "week", "syl_1z", 7},
    {"week", "week", "week", "week1", "syl_1z", 7},
    {"month1", "month", "month1", "syl_1y", "syl_1y", 30},
    {"syl_1y", "month", "syl_1y", "month1", "syl_1y", 30},
    {"month3", "month3", "month3", "syl_3y", "syl_3y", 90},
    {"syl_3y", "month3", "syl_3y", "month3", "syl_3y", 90},
    {"month6", "month6", "month6", "syl_6y", "syl_6y", 180},
    {"syl_6y", "month6", "syl_6y", "month6", "syl_6y", 180},
    {"year1", "year1", "year1", "syl_1n", "syl_1n", 365},
    {"syl_1n", "year1", "syl_1n", "year1", "syl_1n", 365},
}};

// The first source with a readable number wins. With "month" = 2.5 in periodReturns, both "month1"
// and "syl_1y" become 2.5 and the detail is not consulted.
std::optional<double> _period(const PeriodSource& source, const FundDetailExtras& extras,
                              const Json& detail) {
    for (const auto& [map, key] :
         {std::pair{&extras.periodReturns, source.periodReturn}, std::pair{&detail, source.detailFirst},
          std::pair{&detail, source.detailSecond}, std::pair{&extras.pingzhong, source.script}}) {
        // The test is on the optional, not on its value, so a return of 0 is a result and ends the
        // search.
        if (const auto value = _summaryNumber(jsonField(*map, key))) {
            return value;
        }
    }
    return computePeriodReturn(jsonField(extras.pingzhong, "Data_netWorthTrend"), source.days);
}

// `jzrq` must hold a JSON string, even an empty one, because _officialNav takes a string reference
// from it.
struct OfficialNav {
    std::optional<double> dwjz;
    Json jzrq;
    std::optional<double> zzl;
    std::optional<double> lastNav;
};

// The four official-NAV fields as one unit: from the side with the later NAV date; on the same
// date (or when neither date reads) the snapshot's NAV and date with the detail's change and
// previous NAV, each filled from the other side.
OfficialNav _officialNav(const Json& detail, const HistorySnapshot& history) {
    const OfficialNav fromDetail{
        _summaryNumber(jsonField(detail, "dwjz")), Json(asString(jsonField(detail, "jzrq"))),
        _summaryNumber(jsonField(detail, "zzl")), _summaryNumber(jsonField(detail, "lastNav"))};
    if (!history.latest) {
        return fromDetail;
    }
    const HistoryItem& latest = *history.latest;
    const std::optional<double> previousNav =
        history.previous ? std::optional<double>(history.previous->nav) : std::nullopt;
    // Both dates are brought to YYYY-MM-DD keys, so comparing them as text orders them by day; a
    // date that does not read gives "".
    const std::string snapshotDate = normalizeChinaDateKey(std::string_view(latest.date));
    const std::string detailDate =
        normalizeChinaDateKey(std::string_view(fromDetail.jzrq.get_ref<const std::string&>()));
    const bool bothUnknown = snapshotDate.empty() && detailDate.empty();
    // The dates differ here, so one side is taken whole. A side without a readable date loses to
    // one that has it: snapshot "" against detail 2024-03-01 gives the detail.
    if (!bothUnknown && snapshotDate != detailDate) {
        if (snapshotDate.empty() || (!detailDate.empty() && detailDate > snapshotDate)) {
            return fromDetail;
        }
        // A missing growth stays absent here: the detail's change belongs to another NAV date and
        // must not fill it.
        return OfficialNav{latest.nav, Json(latest.date), latest.growth, previousNav};
    }
    return OfficialNav{latest.nav, Json(latest.date), fromDetail.zzl ? fromDetail.zzl : latest.growth,
                       fromDetail.lastNav ? fromDetail.lastNav : previousNav};
}

// Works on a copy, so the caller's document stays as it is. A detail that is no object becomes an
// empty one, and a known category replaces whatever the detail holds under both spellings.
Json _detailModule(const Json& detail, const std::string& categoryDesc) {
    Json copy = detail.is_object() ? detail : Json::object();
    if (!categoryDesc.empty()) {
        copy["CATEGORYDESC"] = categoryDesc;
        copy["categoryDesc"] = categoryDesc;
    }
    return copy;
}

bool _isNonEmptySummaryMap(const Json& value) {
    return value.is_object() && !value.empty();
}

// "detail" is written in all cases, the other modules only when their source has content, so a
// missing key means that nothing was supplied for it.
Json _modules(const Json& detail, const FundDetailExtras& extras, std::chrono::sys_days today) {
    Json modules = Json::object();
    modules["detail"] = _detailModule(detail, extras.categoryDesc);
    if (extras.history.hasContent()) {
        modules["history"] = extras.history.toJson();
    }
    if (_isNonEmptySummaryMap(extras.periodReturns)) {
        modules["periodReturns"] = extras.periodReturns;
    }
    if (_isNonEmptySummaryMap(extras.pingzhong)) {
        const Json& script = extras.pingzhong;
        addSeriesExtracts(modules, script, today);
        modules["pingzhongdata"] = script;
    }
    if (_isNonEmptySummaryMap(extras.rating)) {
        modules["rating"] = extras.rating;
    }
    return modules;
}

} // namespace

FundSummary buildFundSummaryFromDetailJson(std::string_view code, const Json& detail,
                                           const FundDetailExtras& extras, std::chrono::sys_days today) {
    const OfficialNav nav = _officialNav(detail, extras.history);
    std::optional<double> gsz = _summaryNumber(jsonField(detail, "gsz"));
    const std::optional<double> gszzl = _summaryNumber(jsonField(detail, "gszzl"));
    if (!gsz) {
        // The estimate is derived from the detail's own NAV, not from nav.dwjz, which may come
        // from a history row of another date than the percentage. A "dwjz" of 1.5 with a "gszzl"
        // of 2 gives 1.5 * 1.02 = 1.53.
        const auto detailNav = _summaryNumber(jsonField(detail, "dwjz"));
        if (detailNav && gszzl) {
            gsz = *detailNav * (*gszzl / 100 + 1);
        }
    }
    const std::optional<std::string> gztime = normalizeTime(jsonField(detail, "gztime"));

    Json summary = Json::object();
    summary["code"] = asString(Json(std::string(code)));
    summary["name"] = asString(jsonField(detail, "name"));
    summary["dwjz"] = _summaryOrNull(nav.dwjz);
    summary["gsz"] = _summaryOrNull(gsz);
    summary["gszzl"] = _summaryOrNull(gszzl);
    summary["gztime"] = gztime ? Json(*gztime) : Json();
    summary["jzrq"] = nav.jzrq;
    summary["zzl"] = _summaryOrNull(nav.zzl);
    summary["lastNav"] = _summaryOrNull(nav.lastNav);
    if (const auto dataSource = asInt(jsonField(detail, "dataSource"))) {
        summary["dataSource"] = *dataSource;
    }
    // A flag the detail does not carry is left out, so that "not stated" stays distinct from
    // false.
    for (const char* flag : {"showImageChart", "noValuation"}) {
        if (detail.is_object() && detail.contains(flag)) {
            summary[flag] = asBool(jsonField(detail, flag));
        }
    }
    for (const PeriodSource& source : kPeriodSources) {
        summary[source.member] = _summaryOrNull(_period(source, extras, detail));
    }
    if (!extras.categoryDesc.empty()) {
        summary["categoryDesc"] = extras.categoryDesc;
    }
    summary["raw"] = _modules(detail, extras, today);
    return FundSummary::fromJson(summary);
}

// Takes the newest point as the end and walks up to the last point not after end minus `days`. For
// 7 days and NAVs of 1.00, 1.02 and 1.05 on days 0, 5 and 10, the target is day 3, the base is day
// 0 and the result is 5 percent.
std::optional<double> computePeriodReturn(const Json& trend, int days) {
    if (!trend.is_array() || trend.empty()) {
        return std::nullopt;
    }
    std::vector<std::pair<double, double>> points;
    for (const Json& element : trend) {
        if (!element.is_object()) {
            continue;
        }
        // Unreadable (or non-finite) coordinates drop the point: NaN cannot be ordered.
        const auto x = _summaryNumber(jsonField(element, "x"));
        const auto y = _summaryNumber(jsonField(element, "y"));
        if (x && y) {
            points.emplace_back(*x, *y);
        }
    }
    if (points.size() < 2) {
        return std::nullopt;
    }
    // The input order is not relied on: back() must be the newest point, and the loop below stops
    // at the first one past the target. Points with the same x keep their input order, so the
    // later one counts.
    std::stable_sort(points.begin(), points.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    const auto& end = points.back();
    const double target = end.first - static_cast<double>(days) * 86'400'000.0;
    // Starting at the oldest point covers a trend shorter than the period: the return then spans
    // what history there is.
    const std::pair<double, double>* base = &points.front();
    for (const auto& point : points) {
        if (point.first > target) {
            break;
        }
        base = &point;
    }
    if (base->second == 0) {
        return std::nullopt;
    }
    return (end.second - base->second) / base->second * 100;
}

std::optional<std::string> normalizeTime(const Json& value) {
    std::string text = asString(value);
    if (text.empty()) {
        return std::nullopt;
    }
    // Ends with ":dd:dd": the last ":dd" is the seconds.
    const std::size_t n = text.size();
    // The length test comes first because the checks index back to n - 6. "14:35:12" becomes
    // "14:35", while "14:35" is too short and a text with a zone after the seconds does not match;
    // both stay unchanged.
    if (n >= 6 && text[n - 6] == ':' && isAsciiDigit(text[n - 5]) && isAsciiDigit(text[n - 4]) &&
        text[n - 3] == ':' && isAsciiDigit(text[n - 2]) && isAsciiDigit(text[n - 1])) {
        text.resize(n - 3);
    }
    return text;
}

} // namespace varnelo
