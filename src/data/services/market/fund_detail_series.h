#pragma once

#include "core/json/json_fwd.h"

#include <chrono>
#include <string>

namespace varnelo {

// The compact module caches the fund detail screen draws from, extracted from the per-fund script
// variables (see pingzhong_script.h). Each extract is the empty map (variable missing, wrong shape,
// or no row for the row-building ones) or {"lastUpdatedDay": `today` as YYYY-MM-DD, <content>}.
// `today` is the China date (the caller reads it from its clock), never the machine's.
//
// Series dates follow the one epoch rule of the history readers: a number or a text of digits is
// an epoch instant (milliseconds from 10^11, else seconds) whose China date counts; eight digits
// that form a valid date (YYYYMMDD) are that date; other texts are ISO-8601 dates or date-times
// (China time unless they name a zone). Dates before 1990 or more than two days after `today` are
// dropped, as in the history rows.

// "trendSeries": "Data_netWorthTrend" points as {"date", "nav"} plus "peer" ("syl") and "market"
// ("hs300") when those read as numbers.
Json extractTrendSeriesCache(const Json& variables, std::chrono::sys_days today);
// "sameRankSeries" and "percentRankSeries": "Data_rateInSimilarPersent" (else
// "data_rate_in_similar_persent") pairs as {"date", "value"}.
Json extractRankSeriesCache(const Json& variables, std::chrono::sys_days today);
// "positionSeries": "Data_fundSharesPositions" pairs as {"date", "value"}.
Json extractPositionSeriesCache(const Json& variables, std::chrono::sys_days today);
// "scaleSeries": "Data_fluctuationScale" categories with their series' "y" and "mom" as
// {"date", "value", "mom"}.
Json extractScaleSeriesCache(const Json& variables, std::chrono::sys_days today);
// {"lastUpdatedDay", "raw": copy} of "Data_assetAllocation", "Data_holderStructure" and
// "Data_performanceEvaluation" when they are objects.
Json extractAssetAllocationSeriesCache(const Json& variables, std::chrono::sys_days today);
Json extractHolderStructureSeriesCache(const Json& variables, std::chrono::sys_days today);
Json extractPerformanceEvaluationSnapshot(const Json& variables, std::chrono::sys_days today);
// {"lastUpdatedDay", "rows": the object elements} of a non-empty "Data_currentFundManager" (the
// rows may be empty).
Json extractManagerSnapshot(const Json& variables, std::chrono::sys_days today);
// {"lastUpdatedDay", "groups": each list element as a list of trimmed texts} of a non-empty
// "swithSameType"; the script's apostrophe form (a text, see parseSameTypeGroupText) gives the same.
Json extractSameTypeSnapshot(const Json& variables, std::chrono::sys_days today);

// Adds the ten extracts above to `modules` under their raw keys, in the order "trendSeries",
// "sameRankSeries", "percentRankSeries" (the same rank extract twice), "positionSeries",
// "scaleSeries", "assetAllocationSeries", "holderStructureSeries", "performanceEvaluationSnapshot",
// "managerSnapshot", "sameTypeSnapshot".
void addSeriesExtracts(Json& modules, const Json& variables, std::chrono::sys_days today);

// The date key of a series date value (see above); "" when it does not read or is out of range.
std::string normalizeHistorySeriesDate(const Json& value, std::chrono::sys_days today);
// The month-on-month change of a scale point in percent: a text ending in "%" gives the number
// before it, another value its lenient number; 0 when unreadable.
double parseScaleMomPercent(const Json& value);

} // namespace varnelo
