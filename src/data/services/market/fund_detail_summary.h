#pragma once

#include "core/json/json.h"
#include "data/services/market/fund_history_snapshot.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace varnelo {

class FundSummary;

// What a caller of the summary builder may have at hand besides the detail document. The realtime,
// valuation and official-NAV fetches pass a history (and a category); the detail fetch passes all.
struct FundDetailExtras {
    HistorySnapshot history;
    // The product web API's period returns ("week", "month", "month3", "month6", "year1", percent).
    Json periodReturns = Json::object();
    // The per-fund script variables.
    Json pingzhong = Json::object();
    Json rating = Json::object();
    std::string categoryDesc;
};

// The one builder of the summaries FundApiService makes from a fund's valuation or official-NAV
// document (`detail`): the record's fields at the top level, and under "raw" the modules the detail
// screen shows from its cache ("detail", "history", "periodReturns", the script's series extracts
// with "pingzhongdata", "rating"). `today` is the China date the extracts carry.
//
// The official NAV (dwjz, jzrq, zzl, lastNav) is taken as one unit from whichever of the detail and
// the history snapshot's newest row has the later NAV date, so figures of two NAV dates are never
// paired; on the same date the snapshot's NAV and date go with the detail's change and previous NAV
// (each filled from the other side when missing).
FundSummary buildFundSummaryFromDetailJson(std::string_view code, const Json& detail,
                                           const FundDetailExtras& extras, std::chrono::sys_days today);

// The return in percent over the last `days` calendar days of a NAV trend ("x" epoch milliseconds,
// "y" unit NAV): from the last point at or before the end minus `days` (the oldest point when none
// is) to the newest point. None for fewer than two usable points or a base NAV of 0.
std::optional<double> computePeriodReturn(const Json& trend, int days);

// An estimate time without its seconds ("2024-03-01 14:35:12" gives "2024-03-01 14:35"); other texts
// unchanged; none for an empty one.
std::optional<std::string> normalizeTime(const Json& value);

} // namespace varnelo
