/*
 * Turns a fund record and a holding into market value, today's profit, holding profit and the cost
 * base of today. resolveFundValuationDisplay decides which daily change counts at the given
 * moment. PortfolioCalculator::calculate undoes today's trades to find the opening share, gets a
 * NAV from resolveHoldingNavOnDay and applies that change to it. summarize then folds the row
 * figures into totals through addToSummary. hasUpdatedRealChange stands apart and tells whether
 * the official change is recent enough.
 */
#include "data/services/portfolio/portfolio_calculator.h"

#include "data/services/portfolio/holding_conversion_service.h"
#include "shared/china_market.h"

#include <algorithm>
#include <cmath>

namespace varnelo {
namespace {

constexpr int kValuationWaitingFromMinute = 9 * 60 + 15;

// A change of -100 or less would mean a NAV of zero or below, and would make the divisor 1 +
// change / 100 zero or negative.
bool _calculatorValidGrowth(std::optional<double> value) {
    return value && std::isfinite(*value) && *value > -100;
}

bool _above0(std::optional<double> value) {
    return value && *value > 0;
}

// A missing text gives an empty key. Callers test for empty before they compare, so two missing
// dates do not pass as the same day.
std::string _dateKeyOf(const std::optional<std::string>& text) {
    return text ? normalizeChinaDateKey(std::string_view(*text)) : std::string();
}

bool _isAshareValuationWaitingWindow(const ChinaWallTime& now) {
    return isAshareWeekday(now) && chinaMinutesOfDay(now) >= kValuationWaitingFromMinute;
}

// Which NAV today's change applies to: an estimate is a change on the estimate itself, an official
// change is measured from the previous NAV when that is known.
enum class _ChangeBase { estimate, official };

struct _TodayChange {
    double percent = 0;
    _ChangeBase base = _ChangeBase::estimate;
};

std::optional<_TodayChange> _todayChange(const FundSummary& fund, const FundValuationDisplayState& display) {
    switch (display.source) {
    case FundValuationDisplaySource::valuation:
        if (display.changePercent) {
            return _TodayChange{*display.changePercent, _ChangeBase::estimate};
        }
        return std::nullopt;
    case FundValuationDisplaySource::real: {
        // The real source is set only together with a valid zzl, so the change can be read here
        // without a test.
        if (_above0(fund.dwjz())) {
            return _TodayChange{*display.changePercent, _ChangeBase::official};
        }
        // Without an official NAV the estimate of the NAV's own day can stand in.
        const std::string navDate = _dateKeyOf(fund.jzrq());
        if (!navDate.empty() && _dateKeyOf(fund.gztime()) == navDate && _above0(fund.gsz()) && fund.gszzl() &&
            *fund.gszzl() > -100) {
            return _TodayChange{*fund.gszzl(), _ChangeBase::estimate};
        }
        return std::nullopt;
    }
    // A cached change counts as official, so calculate prefers the difference between the NAVs
    // when lastNav is known.
    case FundValuationDisplaySource::cached:
        if (display.changePercent) {
            return _TodayChange{*display.changePercent, _ChangeBase::official};
        }
        return std::nullopt;
    // No change means no profit for today, and addToSummary then leaves the row out of today's
    // totals.
    case FundValuationDisplaySource::waiting:
        break;
    }
    return std::nullopt;
}

// The NAV already contains the change, so the value before it is value / (1 + change / 100). With
// 1000 shares at 1.05 and +5 percent, the value is 1050, the earlier value 1000 and the profit 50.
double _profitOnEstimateBase(double baseShare, double nav, double changePercent) {
    const double value = baseShare * nav;
    return value - value / (1 + changePercent / 100);
}

} // namespace

FundValuationDisplayState resolveFundValuationDisplay(const FundSummary& fund, const ChinaWallTime& now) {
    const std::string today = chinaWallDateKey(now);
    const bool waiting = _isAshareValuationWaitingWindow(now);
    const std::string navDate = _dateKeyOf(fund.jzrq());
    const std::string estimateDate = _dateKeyOf(fund.gztime());
    // The date keys are compared as text, and an empty key sorts before any date. Inside the
    // window only today can match, so figures of earlier days are passed over.
    const std::string referenceDate = waiting ? today : std::max(navDate, estimateDate);

    // Tested before the estimate, so the official change wins when both carry the reference date.
    if (!referenceDate.empty() && navDate == referenceDate && _calculatorValidGrowth(fund.zzl())) {
        return {FundValuationDisplaySource::real, fund.zzl()};
    }
    if (!referenceDate.empty() && estimateDate == referenceDate && fund.gszzl() && _above0(fund.gsz())) {
        return {FundValuationDisplaySource::valuation, fund.gszzl()};
    }
    if (waiting) {
        return {FundValuationDisplaySource::waiting, std::nullopt};
    }
    // From here on dates no longer matter. If the estimate is of Tuesday but has no gsz, and the
    // NAV is of Monday, neither test above passes and Monday's zzl is shown as cached.
    if (_calculatorValidGrowth(fund.zzl())) {
        return {FundValuationDisplaySource::cached, fund.zzl()};
    }
    if (_calculatorValidGrowth(fund.gszzl())) {
        return {FundValuationDisplaySource::cached, fund.gszzl()};
    }
    return {FundValuationDisplaySource::cached, std::nullopt};
}

std::optional<PortfolioMetrics> PortfolioCalculator::calculate(const FundSummary& fund,
                                                               const HoldingEntry& holding,
                                                               const std::vector<TransactionEntry>& trades,
                                                               const ChinaWallTime& now) const {
    const double share = holding.share();
    // Written as a negation so that NaN is turned away too.
    if (!(share > 0)) {
        return std::nullopt;
    }
    const std::string today = chinaWallDateKey(now);
    const FundValuationDisplayState display = resolveFundValuationDisplay(fund, now);

    double boughtToday = 0;
    double soldToday = 0;
    for (const TransactionEntry& trade : trades) {
        const double traded = trade.share().value_or(0);
        // A trade without a share counts as 0 and is skipped here, like one of another day or one
        // kept for history only.
        if (trade.date() != today || trade.isHistoryOnly() || !(traded > 0)) {
            continue;
        }
        if (trade.type() == "buy") {
            boughtToday += traded;
        } else if (trade.type() == "sell") {
            soldToday += traded;
        }
    }
    // The share held at the start of today.
    const double baseShare = std::max(0.0, share - boughtToday + soldToday);

    const auto nav = resolveHoldingNavOnDay(fund, today, true);
    if (!nav || !(*nav > 0)) {
        return std::nullopt;
    }

    std::optional<double> todayProfit;
    if (const auto change = _todayChange(fund, display)) {
        // With lastNav known the percentage is not used: a NAV of 1.02 after 1.00 on 1000 shares
        // gives 20. Otherwise the profit is worked back from the percentage.
        if (change->base == _ChangeBase::official && _above0(fund.lastNav())) {
            todayProfit = (*nav - *fund.lastNav()) * baseShare;
        } else {
            todayProfit = _profitOnEstimateBase(baseShare, *nav, change->percent);
        }
    }
    // A stored cost amount that is not finite is replaced by cost per share times the current
    // share.
    const double costAmount =
        std::isfinite(holding.costAmount()) ? holding.costAmount() : holding.cost() * share;
    return PortfolioMetrics{
        .marketValue = *nav * share,
        .todayProfit = todayProfit,
        .holdingProfit = *nav * share - costAmount,
        .todayCostBase = holding.cost() * baseShare,
    };
}

PortfolioSummary PortfolioCalculator::summarize(const std::vector<PortfolioRowModel>& rows) const {
    PortfolioSummary summary;
    for (const PortfolioRowModel& row : rows) {
        addToSummary(summary, row.metrics, row.costAmount);
    }
    return summary;
}

void PortfolioCalculator::addToSummary(PortfolioSummary& summary, const PortfolioMetrics& metrics,
                                       double costAmount) {
    summary.marketValue += metrics.marketValue;
    summary.holdingProfit += metrics.holdingProfit;
    summary.cost += costAmount;
    // Profit and cost base are added together or not at all, so both totals cover the same rows.
    // The flag tells a total of 0 from no figure.
    if (metrics.todayProfit) {
        summary.todayProfit += *metrics.todayProfit;
        summary.todayCostBase += metrics.todayCostBase;
        summary.hasTodayProfit = true;
    }
}

bool hasUpdatedRealChange(const FundSummary& fund, const ChinaWallTime& now) {
    if (!_calculatorValidGrowth(fund.zzl())) {
        return false;
    }
    const std::string today = chinaWallDateKey(now);
    if (!fund.jzrq() || fund.jzrq()->empty()) {
        return false;
    }
    if (*fund.jzrq() == today) {
        return true;
    }
    // A missing confirmDays counts as 1, and such a fund needs a NAV of today, which was tested
    // above.
    const std::int64_t days = fund.confirmDays().value_or(1);
    if (days <= 1) {
        return false;
    }
    const auto navDay = parseDateKey(normalizeChinaDateKey(std::string_view(*fund.jzrq())));
    const auto todayDay = parseDateKey(today);
    if (!navDay || !todayDay) {
        return false;
    }
    const auto elapsed = (*todayDay - *navDay).count();
    // Written so that a huge stored confirmDays cannot overflow.
    return elapsed > 0 && static_cast<std::int64_t>(elapsed) - 2 <= days;
}

} // namespace varnelo
