#pragma once

#include "data/models/fund_models.h"
#include "data/services/portfolio/portfolio_calculator.h"
#include "shared/china_time.h"

#include <QString>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnelo {

struct VarneloDataState;

// The figures of the detail screen's personal holding card, as plain functions over the published
// state, the fund shown and its portfolio row. "Today" is always the China date key of the caller's
// moment, so the machine's zone never moves a day.

// YYYY-MM-DD when the trimmed text begins with one; none otherwise.
std::optional<std::string> dayKeyPrefix(std::string_view value);

// The first valid holding of the fund in the screen's scope: none from a group; with a platform only
// keys of that platform (plain keys are Tiantian Fund's, "zhifubao" is Alipay).
std::optional<HoldingEntry> scopedHolding(const HoldingMap& holdings, std::string_view code,
                                          const std::optional<std::string>& groupId,
                                          const std::optional<std::string>& platform);

// The daily points of the holding from one scope's map: with a platform the row's key (else the
// platform key of the code); without one every valid holding key of the fund merged per day, else
// the plain code's list.
std::vector<DailyEarningPoint> dailyEarningsForHolding(const DailyEarningMap& scopeMap,
                                                       const HoldingMap& holdings, std::string_view code,
                                                       const std::optional<std::string>& rowHoldingKey,
                                                       const std::optional<std::string>& platform);
// One point per day key, oldest first: earnings and base costs summed, rate = earnings / base × 100
// when the base is above 0. Points without a day key are dropped.
std::vector<DailyEarningPoint> aggregateDailyEarningPoints(const std::vector<DailyEarningPoint>& points);
// The newest point of a day before `todayKey`; of equal days the first met.
std::optional<DailyEarningPoint> latestDailyBeforeToday(const std::vector<DailyEarningPoint>& points,
                                                        std::string_view todayKey);

// The shares yesterday's profit is taken on: with a platform the row's (else the scoped holding's);
// without one the sum over every valid holding of the fund.
double yesterdayProfitShare(const HoldingMap& holdings, std::string_view code,
                            const std::optional<std::string>& platform, const HoldingEntry* scoped,
                            const PortfolioRowModel* row);
// The daily point before today, else the cached NAV rows, else (dwjz − lastNav) × shares for a NAV
// day before today; none otherwise.
std::optional<double> resolveYesterdayProfit(const std::vector<DailyEarningPoint>& points,
                                             const FundSummary& fund, double shares,
                                             std::string_view todayKey);
// (NAV of the target day − NAV of the row before it) × shares from the fund's cached history; the
// target day is the NAV day, the newest row before today when the NAV is today's, the newest row
// without a NAV day.
std::optional<double> resolveYesterdayProfitFromHistory(const FundSummary& fund,
                                                        const std::optional<std::string>& navDay,
                                                        std::string_view todayKey, double shares);
// Today's profit of the row by the change the fund shows: M − M / (1 + r / 100) for today's
// official change or estimate, the row's own figure for a cached change, none while waiting.
std::optional<double> resolveDisplayTodayProfit(const FundSummary& fund, const PortfolioRowModel* row,
                                                const ChinaWallTime& now);
// Whole days since the first purchase ("N天"); a bare date counts from China midnight. "--" without one.
std::string holdingDaysText(const HoldingEntry* holding, const ChinaWallTime& now);
// The row's market value in percent of the total with two decimals; "--" without a total above 0
// or without a row.
std::string holdingPercentText(double total, std::optional<double> rowMarketValue);

// One figure of the card: texts ready to show and a tone name ("primary", "rise", "fall", "muted").
struct HoldingMetric {
    QString label;
    QString value;
    QString tone;

    bool operator==(const HoldingMetric&) const = default;
};

struct HoldingCardView {
    bool hasHolding = false;
    std::array<std::array<HoldingMetric, 3>, 3> rows{};
};

// What the card is built from; the holding percent comes from the controller's summary.
struct HoldingCardInputs {
    const VarneloDataState* state = nullptr;
    const FundSummary* fund = nullptr;
    std::string code;
    std::optional<std::string> groupId;
    std::optional<std::string> platform;
    const PortfolioRowModel* row = nullptr;
    std::string holdingPercent = "--";
    ChinaWallTime now = ChinaWallTime::fromFields(1970, 1, 1);
};

HoldingCardView buildHoldingCard(const HoldingCardInputs& inputs);

// "rise" for a signed text of zero and above, "fall" for one with a "-", "primary" for "--".
QString signedTextTone(const std::string& text);

} // namespace varnelo
