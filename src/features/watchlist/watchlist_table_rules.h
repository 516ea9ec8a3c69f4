#pragma once

#include "core/async/instant.h"
#include "core/json/json.h"
#include "data/models/fund_models.h"
#include "data/services/portfolio/portfolio_calculator.h"
#include "features/watchlist/watchlist_row_texts.h"
#include "shared/china_time.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnelo {

// ---- Sorting.
enum class WatchlistSortField {
    custom,
    code,
    todayGrowth,
    holdingCost,
    todayProfit,
    todayTotal,
    holdingProfit,
    holdingProfitRate,
};

// The eight fields in menu order.
const std::vector<WatchlistSortField>& watchlistSortFields();
// The stored name ("custom", "code", "todayGrowth", ...).
std::string_view watchlistSortFieldName(WatchlistSortField field);
// The label the sort control shows ("自定义排序", "代码排序", ...).
std::string_view watchlistSortFieldLabel(WatchlistSortField field);
// The field of a stored name; custom for any other name.
WatchlistSortField watchlistSortFieldFromName(std::string_view name);

using WatchlistRowsByCode = std::map<std::string, PortfolioRowModel, std::less<>>;

// The funds in display order. While masked, the scope's order as given. Custom: the scope's order
// descending, reversed ascending. Any other field orders by its key (the code as text; numbers with a
// missing row or value as 0); equal keys keep the scope's order in both directions.
std::vector<FundSummary> sortFunds(const std::vector<FundSummary>& funds, bool masked,
                                   const WatchlistRowsByCode& rows, WatchlistSortField field, bool ascending,
                                   const ChinaWallTime& now);

// ---- Summary.
struct WatchlistSummaryTexts {
    // "刷新时间：MM-dd HH:mm:ss" ("--" without a refresh).
    std::string refreshText;
    // The figure after "总收益率：".
    WatchlistCell totalRate;
    // "¥ +12.34"
    WatchlistCell todayProfit;
    WatchlistCell todayRate;
    WatchlistCell totalAssets;
    bool operator==(const WatchlistSummaryTexts&) const = default;
};

// Today's rate in percent: none without any today's profit; 0 when the cost base is not above 0.
std::optional<double> watchlistTodayRate(const PortfolioSummary& summary);
WatchlistSummaryTexts buildWatchlistSummaryTexts(const PortfolioSummary& summary,
                                                 std::optional<Instant> lastRefreshAt, bool masked);

// ---- Scope tabs.
struct WatchlistScopeTab {
    // "all", "holding" or "group:" and the group's trimmed id.
    std::string key;
    std::string label;
    bool selected = false;
    bool holding = false;
    // The scope and group id a tap on the label chooses.
    std::string scope;
    std::string groupId;
    bool operator==(const WatchlistScopeTab&) const = default;
};

// "天天基金", "支付宝" or "持仓汇总".
std::string watchlistHoldingLabel(std::string_view holdingScope);
// The scope a tap on the holding tab's label chooses: the platform last chosen, else "holding".
std::string watchlistDisplayedHoldingScope(std::string_view holdingScope);
bool isWatchlistHoldingScope(std::string_view scope);
// "全部", the holding tab, then one tab per group in list order.
std::vector<WatchlistScopeTab> watchlistScopeTabs(const JsonList& groups, std::string_view scope,
                                                  std::string_view holdingScope, std::string_view groupId);

struct WatchlistHoldingMenuEntry {
    std::string label;
    std::string value;
    bool current = false;
    bool operator==(const WatchlistHoldingMenuEntry&) const = default;
};
// "持仓汇总", "天天基金", "支付宝"; the holding scope's entry is current.
std::vector<WatchlistHoldingMenuEntry> watchlistHoldingMenu(std::string_view holdingScope);

} // namespace varnelo
