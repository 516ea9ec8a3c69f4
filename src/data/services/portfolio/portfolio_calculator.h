#pragma once

#include "data/models/fund_models.h"
#include "shared/china_time.h"

#include <optional>
#include <string>
#include <vector>

namespace varnelo {

// The figures of one holding.
struct PortfolioMetrics {
    // Current NAV x share.
    double marketValue = 0;
    // Absent when today's change is not available.
    std::optional<double> todayProfit;
    // Market value - cost amount.
    double holdingProfit = 0;
    // Cost per share x the share held at the start of today.
    double todayCostBase = 0;
};

// One holding row for display, built by the display-row builder for each holding of a scope.
struct PortfolioRowModel {
    FundSummary fund;
    HoldingEntry holding;
    std::string holdingKey;
    std::string platform;
    PortfolioMetrics metrics;
    std::optional<double> profitRate;
    double costAmount = 0;
};

// The totals of a set of rows. Today's profit and its cost base sum only the rows that have one.
struct PortfolioSummary {
    double marketValue = 0;
    double todayProfit = 0;
    double holdingProfit = 0;
    // The summed cost amounts of the rows.
    double cost = 0;
    double todayCostBase = 0;
    bool hasTodayProfit = false;

    std::optional<double> holdingProfitRate() const {
        return calculateHoldingProfitRate(holdingProfit, cost);
    }
};

// Which daily change a fund shows.
enum class FundValuationDisplaySource {
    real,      // the official change of the latest NAV
    valuation, // today's intraday estimate
    waiting,   // a trading morning from 09:15 before today's figures exist
    cached,    // the last known change
};

struct FundValuationDisplayState {
    FundValuationDisplaySource source = FundValuationDisplaySource::cached;
    // Absent for waiting.
    std::optional<double> changePercent;
};

// Holding figures. Stateless; every "now" is China wall time passed in by the caller, so one
// screen build uses one moment for all its rows.
class PortfolioCalculator {
public:
    // Absent when the share is not above 0 or no NAV above 0 is available. `trades` are the
    // fund's trades in the row's scope; today's trades tell the share held at the start of the day.
    std::optional<PortfolioMetrics> calculate(const FundSummary& fund, const HoldingEntry& holding,
                                              const std::vector<TransactionEntry>& trades,
                                              const ChinaWallTime& now) const;
    PortfolioSummary summarize(const std::vector<PortfolioRowModel>& rows) const;
    // Adds one row's figures to `summary`, as `summarize` does for each row in turn.
    static void addToSummary(PortfolioSummary& summary, const PortfolioMetrics& metrics, double costAmount);
};

// From 09:15 on a trading day only today's NAV or today's estimate is shown (waiting until one
// exists); before that and on weekends the newer of the two.
FundValuationDisplayState resolveFundValuationDisplay(const FundSummary& fund, const ChinaWallTime& now);

// Whether the fund's official daily change is current: its NAV is today's or, for a fund confirmed
// after more than one day, at most confirmDays + 2 days old.
bool hasUpdatedRealChange(const FundSummary& fund, const ChinaWallTime& now);

} // namespace varnelo
