#pragma once

#include "core/async/instant.h"
#include "core/json/json_fwd.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnelo {

// One official NAV of a fund.
struct FundHistoryRow {
    // YYYY-MM-DD as the source gives it; never empty.
    std::string date;
    // Unit NAV, a finite number above 0 (a row without a readable one is not kept).
    double nav = 0;
    // The day's change in percent (1.25 is +1.25 %); absent when the source gives none.
    std::optional<double> growth;

    bool operator==(const FundHistoryRow&) const = default;
};

// One page of a fund's NAV history.
struct FundHistoryPage {
    // In the order of the history document (newest first from every source).
    std::vector<FundHistoryRow> rows;
    // All history records of the fund.
    std::int64_t records = 0;
    // Pages of the requested size; 0 when there are no records.
    std::int64_t pages = 0;
    // 1-based index of this page.
    std::int64_t page = 1;
};

// Every history source yields one document shape, that of the Eastmoney F10 history reply: a JSON
// object whose "Data" holds the list "LSJZList" of rows ("FSRQ" date, "DWJZ" NAV, "LJJZ" accumulated
// NAV, "JZZZL" change in percent). The fallback sources write it with these "DataSource" values.
inline constexpr const char* kPingzhongHistoryDataSource = "eastmoney_pingzhongdata";
inline constexpr const char* kTonghuashunHistoryDataSource = "tonghuashun_nav";

// The row maps of "Data"."LSJZList"; empty when the text is no such document.
std::vector<Json> parseFundHistoryJsonRows(std::string_view text);

// A history document read as one page. Paging members ("TotalCount", "PageIndex", "PageSize", or
// their lower-camel forms) are looked up at the top level, then in "Data"; missing ones come from
// the rows kept and the requested page and size. Rows without a date or without a readable NAV (a
// finite number above 0) are dropped: an unreadable NAV is absent, never 0. Throws AppException
// when the text is not a JSON object.
FundHistoryPage parseFundHistoryPage(std::string_view document, int requestedPage, int requestedPageSize);

// Copies of the rows (newest first) where a missing "JZZZL" is computed from the next older row's
// NAV: (NAV - older) / older * 100, when both NAVs read and the older is not 0.
std::vector<Json> fillFundHistoryGrowth(std::vector<Json> rows);

// A fallback history document holding one page of `rows`: a page below 1 is served as 1, a page
// size below 1 as 20.
std::string buildFundHistoryJsonRaw(const std::vector<Json>& rows, int page, int pageSize,
                                    std::string_view dataSource);

// Whether a China date lies in the window every date from an outside source must fall in: from
// 1990-01-01 to two days after `today` (China date). A far-future or 1970 date is a broken reply.
bool isPlausibleOutsideDay(std::chrono::sys_days day, std::chrono::sys_days today);
// The date key of a date text (as normalizeChinaDateKey reads its leading date) when it lies in that
// window; "" otherwise.
std::string plausibleOutsideDateKey(const Json& value, std::chrono::sys_days today);

// An F10 history reply with the rows no source can mean left out: a "FSRQ" that is no date within
// the window, or a "DWJZ" that is not a finite number above 0. Other members stay as they are.
Json withoutImplausibleF10Rows(Json reply, std::chrono::sys_days today);

// The instant of an epoch number: milliseconds when |value| >= 10^11, seconds otherwise; none for
// a value that is not finite or lies beyond what an instant holds.
std::optional<Instant> epochInstantOf(double value);

// The China date (YYYY-MM-DD) of a timestamp: an epoch number (see epochInstantOf) as a number or
// a text of digits, or a date-time text (China time unless it names a zone). "" when it does not
// read, or when the date is before 1990 or more than 2 days after `today` (China date).
std::string normalizeHistoryTimestamp(const Json& value, std::chrono::sys_days today);

// A date key from YYYY-MM-DD or eight digits YYYYMMDD; "" for anything that is not a valid date.
std::string normalizeCompactHistoryDate(const Json& value);
// The same, "" also for a date outside the window of isPlausibleOutsideDay.
std::string normalizeCompactHistoryDate(const Json& value, std::chrono::sys_days today);

// History rows (newest first, growth filled) from the per-fund script variables: "Data_netWorthTrend"
// points with a readable date and a NAV above 0, with the accumulated NAV of "Data_ACWorthTrend" at
// the same instant and the point's "equityReturn". Empty when there are none.
std::vector<Json> historyRowsFromPingzhong(const Json& variables, std::chrono::sys_days today);

// History rows (newest first, growth filled) from a Tonghuashun NAV reply ("data"."unit" with
// "date" and "value", accumulated NAVs in "data"."adj"). Rows dated outside the window of
// isPlausibleOutsideDay are dropped. Empty for a reply with a non-zero "status_code", of another
// shape, or without valid rows.
std::vector<Json> historyRowsFromTonghuashun(const Json& reply, std::chrono::sys_days today);

// The text without tags ("<" to the next ">"), "&nbsp;" as a blank, trimmed.
std::string stripHtml(std::string_view text);
// The text with the escapes \" \' \/ resolved and \r \n removed (as written in a script string).
std::string decodeJsString(std::string_view text);

} // namespace varnelo
