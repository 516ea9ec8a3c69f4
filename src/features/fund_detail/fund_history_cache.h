#pragma once

#include "core/json/json_fwd.h"
#include "data/services/market/fund_history_document.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace varnelo {

class Clock;
class FundSummary;

// The history object under "history" of a fund's raw map: the newest official NAV rows ("allRows",
// newest first, at most 60) and the paging facts, shared by the detail screen's preview, the full
// history screen and the holding card. The fund-data service writes the same object (with flags of
// its own, "hasMoreBefore" and "recentWindowLoaded") and the local store trims it, so the readers
// take any subset of its keys and the writer copies every key it does not name. None of these
// functions fails or changes its input: a value of the wrong kind counts as absent.

// Rows cut from the cache have this many rows; the cache keeps at most kHistoryCacheRows rows and
// serves at most kHistoryCachePages pages; the chart shows at most kHistoryChartRows.
inline constexpr int kHistoryCachePageSize = 20;
inline constexpr std::size_t kHistoryCacheRows = 60;
inline constexpr std::int64_t kHistoryCachePages = 3;
inline constexpr std::size_t kHistoryChartRows = 40;

// The rows of a list of row objects in the list's order. A row needs a date (trimmed text) and a
// NAV that reads as a finite number above 0; a growth that does not read as a finite number is
// absent.
std::vector<FundHistoryRow> historyRowsFromCacheList(const Json& list);
// {"date", "nav", "growth"}, growth null when absent.
Json historyRowJson(const FundHistoryRow& row);

// The history object of the fund's merged raw map as a new map; the empty map without one.
Json historyCacheMapOf(const FundSummary* fund);
// "allRows"; when that gives none, the rows of "latest" and then "previous".
std::vector<FundHistoryRow> historyAllRowsFromCache(const Json& history);
// "records", else "previewRecords", else the number of cached rows when there are any.
std::optional<std::int64_t> historyRecords(const Json& history);
// The page count at `pageSize`, at most kHistoryCachePages; none without a record count above 0.
std::optional<std::int64_t> historyPages(const Json& history, int pageSize);
// Page `page` of 20 rows cut from the cache: page 1 may be short, a later page exists only when all
// of its rows are cached.
std::optional<FundHistoryPage> historyPageFromCache(const Json& history, std::int64_t page);
// The first rows the history chart draws.
std::vector<FundHistoryRow> historyChartRows(const Json& history);
// False only while the cache was merged on today's China date and holds rows.
bool fundHistoryNeedsRefresh(const FundSummary* fund, const Clock& clock);
// Whether page `page` is cached with every row it must have. A history only the preview wrote
// never counts as a complete first page of a fund with fewer than 20 records.
bool hasCompleteHistoryPageCache(const Json& history, std::int64_t page);

// Stored and fetched rows by date (a fetched row replaces the stored one), newest first, at most
// kHistoryCacheRows.
std::vector<FundHistoryRow> mergeHistoryRows(const std::vector<FundHistoryRow>& stored,
                                             const std::vector<FundHistoryRow>& fetched);

// What one load hands the writer: the preview's page 1, or the history screen's page (with the
// chart's page 1 when fetched), or a prefetched page alone.
struct HistoryCachePages {
    std::optional<FundHistoryPage> cachedPage;
    std::optional<FundHistoryPage> chartPage;
    std::optional<FundHistoryPage> previewPage;
};

// The new history object after a load: the incoming page (preview, else cached) merged into
// "allRows", the record and page counts ("previewRecords"/"previewPages" without a cached page,
// "records"/"pages" with one), "lastUpdatedDay" = `todayKey`, "latest" and "previous" from the
// newest rows, and the legacy keys removed. A later page merged alone stamps "latest" and
// "previous" from the merged rows, never from its own older rows.
Json mergeHistoryCachePayload(const Json& history, const HistoryCachePages& pages, std::string_view todayKey);

} // namespace varnelo
