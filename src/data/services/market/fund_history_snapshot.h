#pragma once

#include "core/json/json_fwd.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace varnelo {

class FundSummary;
struct FundHistoryPage;

// One official NAV of a fund's recent history window.
struct HistoryItem {
    // YYYY-MM-DD.
    std::string date;
    double nav = 0;
    // The day's change in percent; absent when unknown.
    std::optional<double> growth;

    // {"date", "nav", "growth"}; "growth" is null when absent (the member is always written).
    Json toJson() const;

    bool operator==(const HistoryItem&) const = default;
};

// A fund's window of recent official NAVs, as a summary carries it under the raw key "history".
// The empty snapshot (all defaults) is what a skipped, failed or timed-out load yields.
struct HistorySnapshot {
    std::optional<HistoryItem> latest;
    std::optional<HistoryItem> previous;
    // Newest first.
    std::vector<HistoryItem> rows;
    // Older rows exist beyond the window.
    bool hasMoreBefore = false;
    // The newest history page was loaded.
    bool recentWindowLoaded = false;

    // "latest", "previous", "allRows", "hasMoreBefore", "recentWindowLoaded", each only when present,
    // not empty or true.
    Json toJson() const;
    // Whether the summary builder stores it: a latest or previous item, or a loaded window.
    bool hasContent() const { return latest || previous || recentWindowLoaded; }

    bool operator==(const HistorySnapshot&) const = default;
};

// Rows of a fund's held history that count: "date" exactly YYYY-MM-DD (ASCII digits) and a finite
// "nav". The held window is "enough" from this many of them on.
inline constexpr std::size_t kRecentHistoryRows = 60;

// The snapshot of a newest history page: its rows newest first, the newest two as latest and
// previous, hasMoreBefore when the page is not the last one, recentWindowLoaded.
HistorySnapshot historySnapshotFromPage(const FundHistoryPage& page);

// The number of valid history rows among the objects of `rows` (0 when it is not a list).
std::size_t validHistoryRowCount(const Json& rows);
// The greatest "date" of the form YYYY-MM-DD among the objects of `rows` (the NAV is not examined);
// "" when there is none or `rows` is not a list.
std::string latestHistoryDate(const Json& rows);

// The history map of the fund to trust: the summary's raw "history" (written by the detail screen's
// cache) or the one inside its nested "raw" map (written by the summary builder), whichever holds
// more valid rows; on a tie the one with the later newest date, and then the top-level one. Null
// when neither is a map.
const Json* currentHistoryMap(const FundSummary* current);

// Whether the fund's held history is recent and full enough to skip a backfill: no newer NAV date
// than its newest valid row, and 60 valid rows or a loaded newest page (a loaded page without rows
// counts too).
bool hasRecentHistory(const FundSummary* current);

// The held history rows of the fund (valid ones; a later row of a date replaces an earlier one)
// with `fetched` laid over them by date, newest first. Without a held map, or when nothing results,
// `fetched` itself. hasMoreBefore when either side says so or the held map counts more "records"
// (else "previewRecords") than the merged rows; recentWindowLoaded when either side says so.
HistorySnapshot mergeHistoryWithCurrent(const FundSummary* current, const HistorySnapshot& fetched);

} // namespace varnelo
