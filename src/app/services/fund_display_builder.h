#pragma once

#include "app/services/fund_scope_service.h"
#include "data/models/fund_models.h"
#include "data/services/portfolio/portfolio_calculator.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnelo {

class Clock;
struct VarneloDataState;

// What the lists of a scope show, built from a state on every call (nothing is cached, nothing
// waits). Scopes: "all", "group" (with a group id), "holding", "tiantian", "alipay". Holdings do not
// belong to groups: holding rows and totals of a group are empty.
class FundDisplayBuilder {
public:
    // `clock` must outlive the builder; one call values every row at one moment.
    FundDisplayBuilder(const PortfolioCalculator& calculator, const Clock& clock)
        : calculator_(calculator)
        , clock_(clock) {}

    // The funds of the scope, by code; a code without a record gives a placeholder named by its code.
    std::vector<FundSummary> fundRowsForScope(const VarneloDataState& state, std::string_view groupId,
                                              std::string_view scope) const;
    HoldingMap holdingsForScope(const VarneloDataState& state, std::string_view groupId,
                                std::string_view scope) const;
    std::vector<PortfolioRowModel> portfolioRowsForScope(const VarneloDataState& state,
                                                         std::string_view scope,
                                                         std::string_view groupId) const;
    // The holding rows (of one platform, when given), largest market value first.
    std::vector<PortfolioRowModel> portfolioRows(const VarneloDataState& state, std::string_view groupId,
                                                 std::optional<std::string_view> platform) const;
    PortfolioSummary summarize(const VarneloDataState& state, std::string_view groupId,
                               std::optional<std::string_view> platform) const;

private:
    // What a holding's row shows of its value, without the row's copies of the fund and holding.
    struct RowFigures {
        PortfolioMetrics metrics;
        double costAmount = 0;
        std::optional<double> profit;
    };

    std::optional<RowFigures> _figures(const VarneloDataState& state, const FundSummary& fund,
                                       const HoldingEntry& holding, std::string_view groupId,
                                       const ChinaWallTime& now) const;
    std::optional<PortfolioRowModel> _row(const VarneloDataState& state, const FundSummary& fund,
                                          const HoldingEntry& holding, const std::string& holdingKey,
                                          std::string_view groupId, const ChinaWallTime& now) const;

    const PortfolioCalculator& calculator_;
    const Clock& clock_;
    FundScopeService scopes_;
};

} // namespace varnelo
