/*
 * Turns a state into the fund lists, holdings, rows and totals of a scope, reading the state and
 * never changing it. Fund lists come from sets of codes, which are sorted and then looked up. Rows
 * and totals take another path: one visitor picks the holdings shown, and `_figures` values each
 * of them. `portfolioRows` and `summarize` share both steps, so a change to either reaches the
 * list and its totals together.
 */
#include "app/services/fund_display_builder.h"

#include "core/async/clock.h"
#include "core/json/json_text.h"
#include "core/text/unicode_text.h"
#include "data/models/varnelo_data_state.h"
#include "data/services/portfolio/holding_platform_service.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace varnelo {
namespace {

FundSummary _fundOrPlaceholder(const VarneloDataState& state, const std::string& code) {
    if (const FundSummary* fund = state.fundsByCode->find(code)) {
        return *fund;
    }
    // The code also serves as the name, so a tracked fund with no record yet still has something
    // to show.
    return FundSummary::fromJson(Json{{"code", code}, {"name", code}});
}

// Takes the codes by value because it sorts them in place. The result has one entry per code, in
// text order, with placeholders where the state has no fund.
std::vector<FundSummary> _fundsOf(const VarneloDataState& state, std::vector<std::string> codes) {
    sortInTextOrder(codes);
    std::vector<FundSummary> funds;
    funds.reserve(codes.size());
    for (const std::string& code : codes) {
        funds.push_back(_fundOrPlaceholder(state, code));
    }
    return funds;
}

std::optional<double> _finiteField(const Json& map, std::string_view key) {
    return finiteNumber(asDouble(jsonField(map, key)));
}

// Calls `visit(fund, holding, key)` for each holding of the portfolio shown: none in a group, one
// platform's or all of them otherwise; holdings of a fund the state does not hold are left out.
template <typename Visit>
void _visitShownHoldings(const VarneloDataState& state, std::string_view groupId,
                         std::optional<std::string_view> platform, Visit&& visit) {
    // Trimmed first, so a group id of spaces counts as no group and the holdings are still
    // visited.
    if (!trimText(groupId).empty()) {
        return;
    }
    const auto visitAll = [&](const HoldingMap& source) {
        for (const auto& [key, holding] : source) {
            // The visitor gets references into the state or into the platform's map, and should
            // copy whatever it keeps beyond the call.
            if (const FundSummary* fund = state.fundsByCode->find(holdingCodeFromKey(key))) {
                visit(*fund, holding, key);
            }
        }
    };
    if (platform) {
        visitAll(platformHoldings(*state.holdings, *platform));
    } else {
        visitAll(*state.holdings);
    }
}

} // namespace

std::vector<FundSummary> FundDisplayBuilder::fundRowsForScope(const VarneloDataState& state,
                                                              std::string_view groupId,
                                                              std::string_view scope) const {
    if (scope == "group") {
        return _fundsOf(state,
                        scopes_.observationCodes(state, {.scope = "group", .groupId = groupId}).values());
    }
    // Any scope that is not a holding scope ends here, "all" and unknown names alike, and lists
    // the funds of all groups.
    if (scope != "holding" && scope != "tiantian" && scope != "alipay") {
        return _fundsOf(state, scopes_.allGroupFundCodes(state).values());
    }

    // Every known or tracked fund, by code; the holding scopes keep that order.
    CodeSet known;
    for (const auto& [code, fund] : *state.fundsByCode) {
        if (std::string trimmed(trimText(code)); !trimmed.empty()) {
            known.insert(std::move(trimmed));
        }
    }
    for (const std::string& code : scopes_.trackedFundCodes(state)) {
        if (std::string trimmed(trimText(code)); !trimmed.empty()) {
            known.insert(std::move(trimmed));
        }
    }
    // Filled only for a single platform. For "holding" it stays empty, because the loop below asks
    // the holdings directly.
    CodeSet held;
    if (scope != "holding") {
        for (const auto& [key, holding] : platformHoldings(*state.holdings, scope)) {
            held.insert(holdingCodeFromKey(key));
        }
    }
    std::vector<std::string> codes;
    // Walks the known codes and not the holdings, so a holding whose fund is neither in the state
    // nor tracked adds no row.
    for (const std::string& code : known) {
        const bool inScope =
            scope == "holding" ? hasAnyPlatformHolding(*state.holdings, code) : held.contains(code);
        if (inScope) {
            codes.push_back(code);
        }
    }
    return _fundsOf(state, std::move(codes));
}

// Returns a copy of the holdings. "all" and unknown scopes give an empty map, the same as a group
// does.
HoldingMap FundDisplayBuilder::holdingsForScope(const VarneloDataState& state, std::string_view groupId,
                                                std::string_view scope) const {
    if (scope == "group" && !trimText(groupId).empty()) {
        return {};
    }
    if (scope == "tiantian" || scope == "alipay") {
        return platformHoldings(*state.holdings, scope);
    }
    if (scope == "holding") {
        return *state.holdings;
    }
    return {};
}

// Takes the scope before the group id, unlike `fundRowsForScope` and `holdingsForScope`. Both are
// string views, so swapped arguments still compile.
std::vector<PortfolioRowModel> FundDisplayBuilder::portfolioRowsForScope(const VarneloDataState& state,
                                                                         std::string_view scope,
                                                                         std::string_view groupId) const {
    if (scope == "group" && !trimText(groupId).empty()) {
        return {};
    }
    if (scope == "tiantian" || scope == "alipay") {
        // Passes an empty group id on purpose: with the caller's own id, a non-blank value would
        // make the visitor show nothing, although the platform scopes do not depend on a group.
        return portfolioRows(state, {}, scope);
    }
    if (scope == "holding") {
        return portfolioRows(state, {}, std::nullopt);
    }
    return {};
}

std::vector<PortfolioRowModel>
FundDisplayBuilder::portfolioRows(const VarneloDataState& state, std::string_view groupId,
                                  std::optional<std::string_view> platform) const {
    std::vector<PortfolioRowModel> rows;
    // Read once before the visit, so that rows valued early and late in the loop share the same
    // time.
    const ChinaWallTime now = chinaNow(clock_);
    _visitShownHoldings(state, groupId, platform,
                        [&](const FundSummary& fund, const auto& holding, const auto& key) {
                            if (auto row = _row(state, fund, holding, key, groupId, now)) {
                                rows.push_back(std::move(*row));
                            }
                        });
    // Stable, so rows of equal market value keep the order in which the holdings were visited.
    std::stable_sort(rows.begin(), rows.end(), [](const PortfolioRowModel& a, const PortfolioRowModel& b) {
        return a.metrics.marketValue > b.metrics.marketValue;
    });
    return rows;
}

PortfolioSummary FundDisplayBuilder::summarize(const VarneloDataState& state, std::string_view groupId,
                                               std::optional<std::string_view> platform) const {
    // The totals read each row's figures only: whole rows copied every held fund and holding (raw
    // maps included) just to sum them. Summed in the rows' order, largest market value first, the
    // totals are the rows' own to the last bit.
    PortfolioSummary summary;
    std::vector<RowFigures> figures;
    const ChinaWallTime now = chinaNow(clock_);
    _visitShownHoldings(
        state, groupId, platform, [&](const FundSummary& fund, const auto& holding, const auto&) {
            if (std::optional<RowFigures> row = _figures(state, fund, holding, groupId, now)) {
                figures.push_back(*row);
            }
        });
    // Must stay the same sort as in `portfolioRows`, since the sum of doubles depends on its
    // order: 1e16 + 1 + 1 gives 1e16, while 1 + 1 + 1e16 gives 1e16 + 2.
    std::stable_sort(figures.begin(), figures.end(), [](const RowFigures& a, const RowFigures& b) {
        return a.metrics.marketValue > b.metrics.marketValue;
    });
    for (const RowFigures& row : figures) {
        PortfolioCalculator::addToSummary(summary, row.metrics, row.costAmount);
    }
    return summary;
}

// Adds to the figures what only a row needs: copies of the fund and the holding, the key, the
// platform and the profit rate. A holding without figures gives no row, and `summarize` leaves it
// out of the totals in the same way.
std::optional<PortfolioRowModel>
FundDisplayBuilder::_row(const VarneloDataState& state, const FundSummary& fund, const HoldingEntry& holding,
                         const std::string& holdingKey, std::string_view groupId,
                         const ChinaWallTime& now) const {
    std::optional<RowFigures> figures = _figures(state, fund, holding, groupId, now);
    if (!figures) {
        return std::nullopt;
    }
    return PortfolioRowModel{
        .fund = fund,
        .holding = holding,
        .holdingKey = holdingKey,
        .platform = holdingPlatformFromKey(holdingKey),
        .metrics = figures->metrics,
        .profitRate = calculateHoldingProfitRate(figures->profit, figures->costAmount),
        .costAmount = figures->costAmount,
    };
}

// Values one holding in one of two ways: with shares, the calculator works from the fund and its
// trades; without, the figures come from the amounts recorded in the holding itself. Only the
// first way can return nothing.
std::optional<FundDisplayBuilder::RowFigures> FundDisplayBuilder::_figures(const VarneloDataState& state,
                                                                           const FundSummary& fund,
                                                                           const HoldingEntry& holding,
                                                                           std::string_view groupId,
                                                                           const ChinaWallTime& now) const {
    PortfolioMetrics metrics;
    double costAmount = 0;
    std::optional<double> profit;
    if (holding.share() > 0) {
        std::vector<TransactionEntry> trades;
        // The visitor lets no holding through for a named group, so this is empty when called from
        // the rows or the totals. The filter then keeps the trades without a group id and leaves
        // out those that carry one.
        const std::string group(trimText(groupId));
        const auto inGroup = [&group](const TransactionEntry& trade) {
            return trimText(trade.groupId().value_or("")) == group;
        };
        const auto* all = state.transactions->find(fund.code());
        // Usually every trade of the fund is in the group: they are read where they stand, as a
        // copy of each (its raw map included) made every row cost a page of allocations.
        const bool whole = all != nullptr && std::all_of(all->begin(), all->end(), inGroup);
        // A fund with no trades skips this copy and reaches the calculator with the empty list.
        if (all != nullptr && !whole) {
            std::copy_if(all->begin(), all->end(), std::back_inserter(trades), inGroup);
        }
        std::optional<PortfolioMetrics> calculated =
            calculator_.calculate(fund, holding, whole ? *all : trades, now);
        if (!calculated) {
            return std::nullopt;
        }
        metrics = *calculated;
        // A recorded cost wins when it is finite; otherwise it is unit cost times shares, so 1.25
        // at 1000 shares gives 1250.
        costAmount =
            std::isfinite(holding.costAmount()) ? holding.costAmount() : holding.cost() * holding.share();
        profit = metrics.holdingProfit;
    } else {
        // A screenshot import that recorded only an amount and a gain.
        const double amount = _finiteField(holding.raw(), "holdAmount").value_or(0.0);
        const std::optional<double> gain = _finiteField(holding.raw(), "holdGain");
        // Here a recorded cost must also be above zero. Otherwise the cost is worked back from the
        // amount: 1100 with a gain of 100 gives 1000. An amount of 50 with a gain of 80 would give
        // -30 and is held at 0.
        costAmount = std::isfinite(holding.costAmount()) && holding.costAmount() > 0
                         ? holding.costAmount()
                         : std::max(0.0, amount - gain.value_or(0.0));
        metrics = PortfolioMetrics{.marketValue = amount,
                                   .todayProfit = 0.0,
                                   .holdingProfit = gain.value_or(0.0),
                                   .todayCostBase = 0};
        // Left empty when no gain was recorded, although the metrics above show 0, so that `_row`
        // can pass the missing value on to the profit rate.
        profit = gain;
    }
    return RowFigures{.metrics = metrics, .costAmount = costAmount, .profit = profit};
}

} // namespace varnelo
