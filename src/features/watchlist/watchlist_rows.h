#pragma once

#include "data/models/fund_models.h"
#include "data/services/portfolio/portfolio_calculator.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace varnelo {

// Row height the watch-list list assumes when it tells the controller which funds are on screen,
// and the most funds it reports at once.
inline constexpr double kWatchlistRowHeightEstimate = 56;
inline constexpr std::size_t kWatchlistVisibleReportLimit = 10;

// The group a watch-list page shows: `groupId` when a group has that "id", else the first group's
// "id" (as text), else "" (no groups).
std::string effectiveWatchlistGroupId(const JsonList& groups, std::string_view groupId);

// The funds on screen by the row-height estimate: the first index is floor(offset / 56) clamped
// to the list (0 for a negative or unusable offset), then up to 10 funds; empty for an empty list.
struct WatchlistVisibleSlice {
    std::size_t first = 0;
    std::size_t count = 0;
    bool operator==(const WatchlistVisibleSlice&) const = default;
};
WatchlistVisibleSlice watchlistVisibleSlice(std::size_t fundCount, double scrollOffset);

// One holding row per fund, in the order of each fund's first row. A fund held on several
// platforms gets one combined row: market value, holding profit, cost amount, today's cost base
// and share added up, today's profit added up over the rows that have one (none when no row has),
// the profit rate taken from the sums, the earliest first purchase date; its platform is empty and
// its holding key is the plain fund code, so no platform-bound action can take it for one holding.
std::vector<PortfolioRowModel> combineHoldingRowsByFund(const std::vector<PortfolioRowModel>& rows);

// The platforms of a fund's rows, in the rows' order, each once.
std::vector<std::string> holdingPlatformsOfFund(const std::vector<PortfolioRowModel>& rows,
                                                std::string_view code);

} // namespace varnelo
