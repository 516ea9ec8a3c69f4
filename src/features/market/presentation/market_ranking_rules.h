#pragma once

#include "core/async/instant.h"
#include "core/json/json_fwd.h"
#include "data/models/fund_models.h"
#include "data/services/market/valuation_ranking_round.h"
#include "shared/china_time.h"

#include <optional>
#include <string>
#include <vector>

namespace varnelo {

// The column the ranking rows are ordered by: the estimated change (gszzl) or the official one (zzl).
enum class MarketSortKey {
    estimate,
    real,
};

struct MarketSortState {
    MarketSortKey key = MarketSortKey::estimate;
    bool ascending = false;
};

// Tapping a sortable header: the same column flips its order, another one starts descending.
MarketSortState toggleMarketSort(MarketSortState current, MarketSortKey tapped);

// One ranking row as a fund record; each field comes from the first of its alternative keys present.
FundSummary mapRankingFundRow(const Json& row);
// The row's code as the mapped record reads it.
std::string rankingRowCode(const Json& row);

// The colour of one of a sortable header's two triangles: the active column's direction lit, every
// other triangle in `dimColor` (the theme's hint colour, which stays visible on the header in every
// theme).
inline constexpr unsigned kSortTriangleLit = 0xFF22C7E8;
unsigned sortTriangleColor(bool active, bool ascending, bool pointingUp, unsigned dimColor);

// Stable order of `funds` by the sort key's value; a missing value is the lowest of all.
void sortRankingFunds(std::vector<FundSummary>& funds, MarketSortState sort);
// The sort key's value of a fund (gszzl or zzl); none when missing.
std::optional<double> rankingSortValue(const FundSummary& fund, MarketSortKey key);
// The same order over the funds' values, as indexes.
std::vector<std::size_t> rankingSortOrder(const std::vector<std::optional<double>>& values, bool ascending);

// Whether a fund's ranking row should be fetched again: no complete official NAV, no estimate, or
// on a weekday from 16:10 an estimate not stamped today at or after 16:10.
bool rankingFundNeedsBackfill(const FundSummary& fund, const ChinaWallTime& now);
// True without a round, without rows for the page, or when any row of the page needs backfill.
bool rankingRoundNeedsBackfill(const std::optional<ValuationRankingRoundResult>& round, int page,
                               const ChinaWallTime& now);
// Whether the round holds at least one row for the page.
bool rankingRoundHasRows(const std::optional<ValuationRankingRoundResult>& round, int page);

// The shown round with an incoming one laid over it page by page: the newer slice wins (a slice's
// time is its fetchedAt, else its round's cachedAt); the round fields come from the newer round.
// Both are taken by value: the page moves its rounds in, so no slice is copied. The slices that
// lose (replaced or older) go to `dropped` when given, so the caller can free them elsewhere.
ValuationRankingRoundResult mergeRankingRoundsByPage(std::optional<ValuationRankingRoundResult> current,
                                                     ValuationRankingRoundResult incoming,
                                                     std::vector<ValuationRankingResult>* dropped = nullptr);

// Page numbers of the pager: 1 to the total, a total outside 1..5 counting as 5.
std::vector<int> rankingPagerPages(int totalPages);

// ---- Cell texts.
// dwjz with 3 decimals, "--" when missing.
std::string formatRankingNav(std::optional<double> value);
// "+1.23%" for 0 and above, "-1.23%" below, "--" when missing.
std::string formatRankingChange(std::optional<double> value);
// HH:MM of gztime ("16:10" for a time of today at or after 16:10), else of the slice's fetchedAt,
// else "--".
std::string formatEstimateDisplayTime(const std::optional<std::string>& gztime,
                                      std::optional<Instant> fetchedAt, const ChinaWallTime& now);
// The same from gztime already read (readEstimateTime).
std::string formatEstimateDisplayTime(const std::optional<ChinaWallTime>& estimated,
                                      std::optional<Instant> fetchedAt, const ChinaWallTime& now);
// gztime as a China date-time; none when missing, empty or unreadable.
std::optional<ChinaWallTime> readEstimateTime(const std::optional<std::string>& gztime);
// MM-DD of a NAV date; a text of 10 or more characters that does not read gives its characters 6 to 10.
std::string formatRankingMonthDay(const std::optional<std::string>& jzrq);
// The name trimmed and cut to its first 12 characters (whole graphemes).
std::string rankingDisplayName(const std::string& name);

// The colour a value column takes.
enum class MarketValueTone {
    neutral,
    rise,
    fall,
};
// Neutral when the change text is "--"; else rise for a change of 0 or more (missing as 0), else fall.
MarketValueTone rankingValueTone(const std::string& changeText, std::optional<double> change);

struct MarketTagBadge {
    std::string label;
    std::string theme;

    bool operator==(const MarketTagBadge&) const = default;
};
// The badges of the user's tags that hold `code`, in tag order.
std::vector<MarketTagBadge> rankingTagsForCode(const JsonList& tags, const std::string& code);

// ---- Column widths of the table, in logical pixels.
inline constexpr double kMarketCompactWidth = 390;

struct MarketColumnWidths {
    double padding = 0;
    double gap = 0;
    double name = 0;
    double nav = 0;
    double estimate = 0;
    double real = 0;
};
// A window narrower than 390 uses the compact sizes.
bool isMarketCompact(double windowWidth);
MarketColumnWidths resolveMarketColumnWidths(bool compact, double width);

} // namespace varnelo
