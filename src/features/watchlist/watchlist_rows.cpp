/*
 * Holds the list logic of the watch-list page that needs no UI: which group to show, which funds
 * are on screen, and how holding rows of the same fund are merged or listed by platform. The
 * functions keep no state and work on the arguments alone. Merging first collects the rows by fund
 * code and then hands each fund with several rows to one helper that adds them up.
 */
#include "features/watchlist/watchlist_rows.h"

#include "core/json/json.h"
#include "core/json/json_text.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace varnelo {
namespace {

// `parts` must hold at least one row, all of the same fund, since the fund data and code are taken
// from the first. The profit rate is recomputed from the summed profit and cost; averaging the
// rows' rates would give a small holding the same weight as a large one.
PortfolioRowModel _combinedHoldingRow(const std::vector<const PortfolioRowModel*>& parts) {
    const PortfolioRowModel& first = *parts.front();
    PortfolioMetrics metrics;
    double share = 0;
    double costAmount = 0;
    std::optional<std::string> firstPurchase;
    for (const PortfolioRowModel* part : parts) {
        metrics.marketValue += part->metrics.marketValue;
        metrics.holdingProfit += part->metrics.holdingProfit;
        // The cost base is added only together with a profit, so a rate taken from the two sums
        // covers the same rows. With profits 3 and none, the total is 3 and the second row's base
        // is left out; if no row has a profit, the total stays empty.
        if (part->metrics.todayProfit) {
            metrics.todayProfit = metrics.todayProfit.value_or(0) + *part->metrics.todayProfit;
            metrics.todayCostBase += part->metrics.todayCostBase;
        }
        share += part->holding.share();
        costAmount += part->costAmount;
        const auto& date = part->holding.firstPurchaseDate();
        // Dates are compared as text, which matches calendar order as long as they are written
        // year first with padded months and days.
        if (date && !date->empty() && (!firstPurchase || *date < *firstPurchase)) {
            firstPurchase = *date;
        }
    }
    Json holding{{"code", first.fund.code()}, {"share", share}, {"costAmount", costAmount}};
    if (firstPurchase) {
        holding["firstPurchaseDate"] = *firstPurchase;
    }
    return PortfolioRowModel{
        .fund = first.fund,
        .holding = HoldingEntry::fromJson(std::move(holding)),
        .holdingKey = first.fund.code(),
        .platform = {},
        .metrics = metrics,
        .profitRate = calculateHoldingProfitRate(metrics.holdingProfit, costAmount),
        .costAmount = costAmount,
    };
}

} // namespace

std::string effectiveWatchlistGroupId(const JsonList& groups, std::string_view groupId) {
    for (const Json& group : groups) {
        // An empty `groupId` never matches, not even a group whose own id is missing, and so leads
        // to the first group.
        if (!groupId.empty() && asString(jsonField(group, "id")) == groupId) {
            return std::string(groupId);
        }
    }
    return groups.empty() ? std::string() : asString(jsonField(groups.front(), "id"));
}

WatchlistVisibleSlice watchlistVisibleSlice(std::size_t fundCount, double scrollOffset) {
    if (fundCount == 0) {
        return {};
    }
    std::size_t first = 0;
    if (std::isfinite(scrollOffset) && scrollOffset > 0) {
        const double index = std::floor(scrollOffset / kWatchlistRowHeightEstimate);
        // The clamp is done on doubles, before the cast, because converting a double too large for
        // size_t is undefined. An offset of 130 gives floor(130 / 56) = 2; with 5 funds the slice
        // is first 2, count 3.
        first = index >= static_cast<double>(fundCount - 1) ? fundCount - 1 : static_cast<std::size_t>(index);
    }
    return {first, std::min(kWatchlistVisibleReportLimit, fundCount - first)};
}

std::vector<PortfolioRowModel> combineHoldingRowsByFund(const std::vector<PortfolioRowModel>& rows) {
    // The map sorts by code, so this list remembers the order in which funds first appear. Rows of
    // A, B, A come out as a combined A, then B.
    std::vector<std::string> order;
    std::map<std::string, std::vector<const PortfolioRowModel*>, std::less<>> byCode;
    for (const PortfolioRowModel& row : rows) {
        auto& parts = byCode[row.fund.code()];
        if (parts.empty()) {
            order.push_back(row.fund.code());
        }
        parts.push_back(&row);
    }
    std::vector<PortfolioRowModel> combined;
    combined.reserve(order.size());
    for (const std::string& code : order) {
        const auto& parts = byCode.at(code);
        // A fund with a single row is copied unchanged and keeps its platform and holding key. The
        // pointers lead into `rows`, which must stay unmodified until here.
        combined.push_back(parts.size() == 1 ? *parts.front() : _combinedHoldingRow(parts));
    }
    return combined;
}

std::vector<std::string> holdingPlatformsOfFund(const std::vector<PortfolioRowModel>& rows,
                                                std::string_view code) {
    std::vector<std::string> platforms;
    for (const PortfolioRowModel& row : rows) {
        if (row.fund.code() == code &&
            std::find(platforms.begin(), platforms.end(), row.platform) == platforms.end()) {
            platforms.push_back(row.platform);
        }
    }
    return platforms;
}

} // namespace varnelo
