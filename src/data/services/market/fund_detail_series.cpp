/*
 * Cuts the variables of the per-fund data script into small extracts, each stamped with the day it
 * was made and holding its content under "rows", "groups" or "raw". addSeriesExtracts runs the
 * extractors over one set of variables and files the results under their module names. In the row
 * series, dates go through normalizeHistorySeriesDate and values through _seriesNumber, and a row
 * whose date or main value cannot be read is dropped without affecting the others. A missing or
 * wrongly shaped variable gives an empty object, not an error.
 */
#include "data/services/market/fund_detail_series.h"

#include "core/json/json.h"
#include "core/json/json_text.h"
#include "core/text/plain_text.h"
#include "core/text/unicode_text.h"
#include "data/models/fund_models.h"
#include "data/services/market/fund_history_document.h"
#include "data/services/market/same_type_text.h"
#include "shared/china_time.h"

#include <algorithm>
#include <optional>

namespace varnelo {
namespace {

using std::chrono::sys_days;

// The lenient number of this module; a text such as "NaN" counts as unreadable.
std::optional<double> _seriesNumber(const Json& value) {
    return finiteNumber(asDouble(value));
}

// A date key as the history readers take it: China midnight of that day, with their range check.
std::string _dateInRange(const std::string& key, sys_days today) {
    return key.empty() ? std::string() : normalizeHistoryTimestamp(Json(key + " 00:00:00"), today);
}

// The stamp is the day of extraction, not the date of the newest row, so it says how fresh the
// extract is and nothing about how recent its data are.
Json _withDay(sys_days today, const char* member, Json content) {
    Json extract = Json::object();
    extract["lastUpdatedDay"] = dateKeyOf(today);
    extract[member] = std::move(content);
    return extract;
}

// When no row survived, the day is left out as well. A row series that carries "lastUpdatedDay"
// therefore has at least one row.
Json _rowsOrEmpty(sys_days today, Json rows) {
    return rows.empty() ? Json::object() : _withDay(today, "rows", std::move(rows));
}

bool _isNonEmptySeriesList(const Json& value) {
    return value.is_array() && !value.empty();
}

// {"date", "value"} rows of a list of [date, value] pairs.
Json _pairSeries(const Json& source, sys_days today) {
    if (!_isNonEmptySeriesList(source)) {
        return Json::object();
    }
    Json rows = Json::array();
    for (const Json& pair : source) {
        // The size test guards the two index reads below. Elements after the second are ignored.
        if (!pair.is_array() || pair.size() < 2) {
            continue;
        }
        std::string date = normalizeHistorySeriesDate(pair[0], today);
        const auto value = _seriesNumber(pair[1]);
        if (date.empty() || !value) {
            continue;
        }
        Json row = Json::object();
        row["date"] = std::move(date);
        row["value"] = *value;
        rows.push_back(std::move(row));
    }
    return _rowsOrEmpty(today, std::move(rows));
}

// The object is copied whole, without looking at its members, so its readers must check them. An
// object without members still counts as present and gets the day.
Json _objectSnapshot(const Json& source, sys_days today) {
    return source.is_object() ? _withDay(today, "raw", source) : Json::object();
}

} // namespace

std::string normalizeHistorySeriesDate(const Json& value, sys_days today) {
    if (value.is_number_integer()) {
        // Eight digits that form a date are that date, as the same text is; other numbers are instants.
        const std::string digits = value.is_number_unsigned() ? std::to_string(value.get<std::uint64_t>())
                                                              : std::to_string(value.get<std::int64_t>());
        // The digit test is needed beside the length: -1234567 is eight characters long too.
        // 20240131 is taken as a date here, while a 13-digit number goes on as an instant.
        if (digits.size() == 8 && isAsciiDigits(digits)) {
            // Once the digits form a date, the result of the range check is final. A date out of
            // range gives the empty text and is not tried again as an instant.
            if (std::string compact = normalizeCompactHistoryDate(Json(digits)); !compact.empty()) {
                return _dateInRange(compact, today);
            }
        }
        return normalizeHistoryTimestamp(value, today);
    }
    // Floating numbers skip the eight-digit reading, so 20240131.0 is treated as an instant.
    if (value.is_number()) {
        return normalizeHistoryTimestamp(value, today);
    }
    // Null, booleans, lists and objects have no date. The empty text makes the row builders drop
    // the row.
    if (!value.is_string()) {
        return {};
    }
    const std::string text(trimText(value.get_ref<const std::string&>()));
    if (text.empty()) {
        return {};
    }
    if (text.size() == 8 && isAsciiDigits(text)) {
        if (std::string compact = normalizeCompactHistoryDate(Json(text)); !compact.empty()) {
            return _dateInRange(compact, today);
        }
    }
    // Only a text that is already a date key, one the normalizer returns unchanged, takes this
    // path. Every other text is left to the general timestamp reader.
    if (text.size() == 10 && normalizeChinaDateKey(std::string_view(text)) == text) {
        return _dateInRange(text, today);
    }
    return normalizeHistoryTimestamp(Json(text), today);
}

// Gives the percent figure itself, not a fraction: "12.5%" becomes 12.5. A text that reads as no
// number gives 0, so callers cannot tell an unreadable change from a real change of zero.
double parseScaleMomPercent(const Json& value) {
    const std::string text = asString(value);
    if (text.empty()) {
        return 0;
    }
    if (text.ends_with('%')) {
        return _seriesNumber(Json(text.substr(0, text.size() - 1))).value_or(0);
    }
    return _seriesNumber(value).value_or(0);
}

Json extractTrendSeriesCache(const Json& variables, sys_days today) {
    const Json& trend = jsonField(variables, "Data_netWorthTrend");
    if (!_isNonEmptySeriesList(trend)) {
        return Json::object();
    }
    Json rows = Json::array();
    for (const Json& point : trend) {
        if (!point.is_object()) {
            continue;
        }
        // The first member that is not null decides: "x", then "date", then "jzrq". An "x" that is
        // present but unreadable is not replaced by "date"; the point is dropped.
        const Json* when = &jsonField(point, "x");
        if (when->is_null()) {
            when = &jsonField(point, "date");
        }
        if (when->is_null()) {
            when = &jsonField(point, "jzrq");
        }
        std::string date = normalizeHistorySeriesDate(*when, today);
        const auto nav = _seriesNumber(jsonField(point, "y"));
        if (date.empty() || !nav) {
            continue;
        }
        Json row = Json::object();
        row["date"] = std::move(date);
        row["nav"] = *nav;
        // "peer" and "market" are written only when readable, so a row may lack either one.
        // Readers must test for the key and not take a missing value as 0.
        if (const auto peer = _seriesNumber(jsonField(point, "syl"))) {
            row["peer"] = *peer;
        }
        if (const auto market = _seriesNumber(jsonField(point, "hs300"))) {
            row["market"] = *market;
        }
        rows.push_back(std::move(row));
    }
    return _rowsOrEmpty(today, std::move(rows));
}

Json extractRankSeriesCache(const Json& variables, sys_days today) {
    const Json& primary = jsonField(variables, "Data_rateInSimilarPersent");
    // The second spelling is read only when the first is null. An empty list under the first name
    // ends the search and gives an empty extract.
    return _pairSeries(primary.is_null() ? jsonField(variables, "data_rate_in_similar_persent") : primary,
                       today);
}

Json extractPositionSeriesCache(const Json& variables, sys_days today) {
    return _pairSeries(jsonField(variables, "Data_fundSharesPositions"), today);
}

Json extractScaleSeriesCache(const Json& variables, sys_days today) {
    const Json& scale = jsonField(variables, "Data_fluctuationScale");
    const Json& categories = jsonField(scale, "categories");
    const Json& series = jsonField(scale, "series");
    if (!categories.is_array() || !series.is_array()) {
        return Json::object();
    }
    Json rows = Json::array();
    // Dates and values are two parallel lists matched by index. With five categories and four
    // series points, four rows are tried and the fifth date is ignored.
    const std::size_t count = std::min(categories.size(), series.size());
    for (std::size_t i = 0; i < count; ++i) {
        std::string date = normalizeHistorySeriesDate(categories[i], today);
        const Json& point = series[i];
        // A point that is a bare number has no "y" member to read and is skipped. Skipping uses up
        // its category too, so the later pairs stay aligned.
        const auto value = point.is_object() ? _seriesNumber(jsonField(point, "y")) : std::nullopt;
        if (date.empty() || !value) {
            continue;
        }
        Json row = Json::object();
        row["date"] = std::move(date);
        row["value"] = *value;
        // "mom" is always written, with 0 standing in for an unreadable one, unlike the optional
        // members of a trend row.
        row["mom"] = parseScaleMomPercent(jsonField(point, "mom"));
        rows.push_back(std::move(row));
    }
    return _rowsOrEmpty(today, std::move(rows));
}

Json extractAssetAllocationSeriesCache(const Json& variables, sys_days today) {
    return _objectSnapshot(jsonField(variables, "Data_assetAllocation"), today);
}

Json extractHolderStructureSeriesCache(const Json& variables, sys_days today) {
    return _objectSnapshot(jsonField(variables, "Data_holderStructure"), today);
}

Json extractPerformanceEvaluationSnapshot(const Json& variables, sys_days today) {
    return _objectSnapshot(jsonField(variables, "Data_performanceEvaluation"), today);
}

Json extractManagerSnapshot(const Json& variables, sys_days today) {
    const Json& managers = jsonField(variables, "Data_currentFundManager");
    if (!_isNonEmptySeriesList(managers)) {
        return Json::object();
    }
    Json rows = Json::array();
    for (const Json& manager : managers) {
        if (manager.is_object()) {
            rows.push_back(manager);
        }
    }
    // The day is set even if none of the entries was an object, in which case "rows" is an empty
    // list. This differs from the row series, which then give an empty object.
    return _withDay(today, "rows", std::move(rows));
}

// The variable may arrive as a text or as a list. Both forms end in the same shape, a list of
// groups that are each a list of texts, so readers need not know which one it was.
Json extractSameTypeSnapshot(const Json& variables, sys_days today) {
    const Json& sameType = jsonField(variables, "swithSameType");
    if (sameType.is_string()) {
        // The script writes the list with apostrophes, so it arrives as its text: read that as data,
        // or the module would count as missing and be fetched again on every visit.
        Json groups = Json::array();
        for (const std::vector<std::string>& group :
             parseSameTypeGroupText(sameType.get_ref<const std::string&>())) {
            Json texts = Json::array();
            for (const std::string& entry : group) {
                texts.push_back(std::string(trimText(entry)));
            }
            groups.push_back(std::move(texts));
        }
        // A text in which no group was found counts as no data and gets no day.
        return groups.empty() ? Json::object() : _withDay(today, "groups", std::move(groups));
    }
    if (!_isNonEmptySeriesList(sameType)) {
        return Json::object();
    }
    Json groups = Json::array();
    for (const Json& group : sameType) {
        if (!group.is_array()) {
            continue;
        }
        Json texts = Json::array();
        for (const Json& item : group) {
            // Entries that are not texts are converted, so a group holds texts only. Unlike in the
            // text form above, they are not trimmed.
            texts.push_back(asString(item));
        }
        groups.push_back(std::move(texts));
    }
    return _withDay(today, "groups", std::move(groups));
}

// Sets ten members of `modules` and leaves its others alone. `modules` must be an object or null,
// since setting a named member on any other JSON value throws. An extractor that found nothing
// still stores its empty object, replacing what was there before.
void addSeriesExtracts(Json& modules, const Json& variables, std::chrono::sys_days today) {
    modules["trendSeries"] = extractTrendSeriesCache(variables, today);
    Json rank = extractRankSeriesCache(variables, today);
    // Both rank modules hold the same extract, which is built once. The copy has to come before
    // the move, or the first module would receive a moved-from value.
    modules["sameRankSeries"] = rank;
    modules["percentRankSeries"] = std::move(rank);
    modules["positionSeries"] = extractPositionSeriesCache(variables, today);
    modules["scaleSeries"] = extractScaleSeriesCache(variables, today);
    modules["assetAllocationSeries"] = extractAssetAllocationSeriesCache(variables, today);
    modules["holderStructureSeries"] = extractHolderStructureSeriesCache(variables, today);
    modules["performanceEvaluationSnapshot"] = extractPerformanceEvaluationSnapshot(variables, today);
    modules["managerSnapshot"] = extractManagerSnapshot(variables, today);
    modules["sameTypeSnapshot"] = extractSameTypeSnapshot(variables, today);
}

} // namespace varnelo
