/*
 * Picks the net asset value at which a fund holding is valued and converts between share count and
 * money amount. The NAV choice reads the fund's official value, its estimate and their dates, and
 * yields nothing when no usable value remains. The two conversions are pure arithmetic on a NAV
 * the caller supplies. They refuse non-positive or non-finite inputs and recheck their results,
 * because finite doubles can still overflow.
 */
#include "data/services/portfolio/holding_conversion_service.h"

#include <cmath>

namespace varnelo {
namespace {

std::optional<double> _positiveAmount(std::optional<double> value) {
    if (value && std::isfinite(*value) && *value > 0) {
        return value;
    }
    return std::nullopt;
}

bool _positiveFinite(double value) {
    return std::isfinite(value) && value > 0;
}

std::string _conversionDateKeyOf(const std::optional<std::string>& text) {
    return text ? normalizeChinaDateKey(std::string_view(*text)) : std::string();
}

} // namespace

std::optional<double> resolveHoldingNavOnDay(const FundSummary& fund, std::string_view todayKey,
                                             bool estimateNeedsChange) {
    const auto nav = _positiveAmount(fund.dwjz());
    // A fund flagged as having no valuation skips estimates altogether, even one dated today.
    if (fund.noValuation()) {
        return nav;
    }
    auto estimate = _positiveAmount(fund.gsz());
    if (estimateNeedsChange && !fund.gszzl()) {
        estimate.reset();
    }
    const std::string navDate = _conversionDateKeyOf(fund.jzrq());
    const std::string estimateDate = _conversionDateKeyOf(fund.gztime());
    if (navDate == todayKey && nav) {
        return nav;
    }
    // Without a NAV the estimate is returned whatever its date, and it may itself be empty.
    if ((estimateDate == todayKey && estimate) || !nav) {
        return estimate;
    }
    if (!estimate) {
        return nav;
    }
    // Ties go to the official NAV.
    return estimateDate > navDate ? estimate : nav;
}

std::optional<double> resolveCurrentHoldingNav(const FundSummary* fund, const ChinaWallTime& now) {
    if (fund == nullptr) {
        return std::nullopt;
    }
    return resolveHoldingNavOnDay(*fund, chinaWallDateKey(now), false);
}

std::optional<HoldingAmountFields> holdingAmountFromShare(const HoldingAmountInput& input) {
    if (!_positiveFinite(input.nav) || !_positiveFinite(input.share)) {
        return std::nullopt;
    }
    const double amount = input.share * input.nav;
    if (!std::isfinite(amount)) {
        return std::nullopt;
    }
    HoldingAmountFields fields{.amount = amount, .profit = std::nullopt};
    if (input.cost && std::isfinite(*input.cost)) {
        // 100 shares at NAV 1.5 and cost 1.2 give amount 150 and profit 30. An overflowing profit
        // is left out while the amount stands.
        const double profit = (input.nav - *input.cost) * input.share;
        if (std::isfinite(profit)) {
            fields.profit = profit;
        }
    }
    return fields;
}

std::optional<HoldingShareFields> holdingShareFromAmount(const HoldingShareInput& input) {
    if (!_positiveFinite(input.nav) || !_positiveFinite(input.amount) || !std::isfinite(input.profit)) {
        return std::nullopt;
    }
    const double share = input.amount / input.nav;
    // The quotient can underflow to zero or overflow, and the next step divides by it.
    if (!_positiveFinite(share)) {
        return std::nullopt;
    }
    // Amount 150, profit 30 and NAV 1.5 give 100 shares at cost 1.2. A profit above the amount
    // makes the cost negative, which is accepted.
    const double cost = (input.amount - input.profit) / share;
    if (!std::isfinite(cost)) {
        return std::nullopt;
    }
    return HoldingShareFields{.share = share, .cost = cost};
}

} // namespace varnelo
