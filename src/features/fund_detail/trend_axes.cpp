/*
 * Works out the percent axis and the date axis of the trend chart. For the percent axis,
 * buildTrendYAxisScale pads the value range and may pull one end to zero, then
 * buildTrendYAxisScaleFromBounds picks a step, lays out ticks and thins them; formatTrendYAxisTick
 * needs the finished scale to choose its form. For the date axis, buildTrendXAxisLabels picks
 * evenly spread points and formatTrendXAxisLabel words each one by the total span. The functions
 * are pure and share only the tick tolerance.
 */
#include "features/fund_detail/trend_axes.h"

#include "data/models/fund_models.h"
#include "features/common/form_numbers.h"

#include <algorithm>
#include <cmath>

namespace varnelo {

namespace {

using std::chrono::sys_days;
using std::chrono::year_month_day;

// Smaller than the 0.01 to which bounds are rounded, so two different bounds are not taken for
// one.
constexpr double _kTickTolerance = 0.001;

bool _nearTick(double a, double b) {
    return std::abs(a - b) < _kTickTolerance;
}

// A one-decimal text without its trailing ".0".
std::string _withoutZeroDecimal(std::string text) {
    if (text.ends_with(".0")) {
        text.resize(text.size() - 2);
    }
    return text;
}

} // namespace

double trendNiceStep(double x) {
    if (!std::isfinite(x) || x <= 0) {
        return 1;
    }
    // Dividing by the natural logarithm of 10 gives the base-10 logarithm. Should the quotient for
    // 1000 land a hair under 3, the magnitude is 100, the fraction 10, and the step still comes
    // out as 1000.
    const double magnitude = std::pow(10.0, std::floor(std::log(x) / 2.302585092994046));
    const double fraction = x / magnitude;
    double factor = 10;
    if (fraction <= 1) {
        factor = 1;
    } else if (fraction <= 2) {
        factor = 2;
    } else if (fraction <= 2.5) {
        factor = 2.5;
    } else if (fraction <= 5) {
        factor = 5;
    }
    return factor * magnitude;
}

// Bounds -0.5 and 11 show the course: 11.5 / 5 = 2.3 makes the step 2.5, and the candidates are
// -0.5, 0, 2.5, 5, 7.5, 10 and 11. Thinning then leaves 0, 2.5, 5, 7.5 and 11. Equal bounds give
// step 1 and a single tick.
TrendYAxisScale buildTrendYAxisScaleFromBounds(double lower, double upper) {
    const double step = trendNiceStep(std::abs(upper - lower) / 5);
    const double lo = roundToDecimals(lower, 2);
    const double up = roundToDecimals(upper, 2);
    std::vector<double> candidates = {lo};
    // A hair below the exact quotient, so a bound that is itself a multiple is not skipped.
    for (double k = std::ceil(lo / step - 1e-9);; ++k) {
        // Rounding to six decimals removes binary noise, as in 3 * 0.2 = 0.6000000000000001;
        // formatTrendYAxisTick compares ticks with whole numbers exactly.
        const double tick = std::round(k * step * 1e6) / 1e6;
        // Multiples closer than 0.35 of a step to the upper bound are left out, since the bound
        // itself is added below.
        if (tick >= up - 0.35 * step) {
            break;
        }
        if (std::abs(tick - lo) > _kTickTolerance && std::abs(tick - up) > _kTickTolerance) {
            candidates.push_back(tick);
        }
    }
    if (std::abs(up - lo) > _kTickTolerance) {
        candidates.push_back(up);
    }
    std::sort(candidates.begin(), candidates.end());

    const auto isBound = [&](double value) { return _nearTick(value, lo) || _nearTick(value, up); };
    std::vector<double> ticks;
    // Ticks closer than 0.45 of a step compete for one place. With step 2.5 the limit is 1.125: 0
    // replaces the bound -0.5, and the bound 11 replaces 10. A crowded tick with neither claim is
    // dropped. Only the tick is lost; the scale keeps its bounds.
    for (const double tick : candidates) {
        if (ticks.empty() || std::abs(tick - ticks.back()) >= 0.45 * step) {
            ticks.push_back(tick);
        } else if (_nearTick(tick, 0) && !_nearTick(ticks.back(), 0)) {
            ticks.back() = tick; // zero wins over a crowded neighbour
        } else if (isBound(tick) && !isBound(ticks.back())) {
            ticks.back() = tick; // then the bounds
        }
    }
    return {lo, up, std::move(ticks)};
}

TrendYAxisScale buildTrendYAxisScale(double minValue, double maxValue) {
    if (!std::isfinite(minValue) || !std::isfinite(maxValue)) {
        return {-1, 1, {-1, 0, 1}};
    }
    const double span = maxValue - minValue;
    // A flat line has no span to pad, so room is made from its size: at 8 half is 5 and the bounds
    // are -2 and 18; at 0.3 half is 0.5 and they are -0.7 and 1.3.
    if (std::abs(span) < 0.001) {
        const double half = std::abs(maxValue) >= 1 ? trendNiceStep(std::abs(maxValue) / 2) : 0.5;
        return buildTrendYAxisScaleFromBounds(maxValue - 2 * half, maxValue + 2 * half);
    }
    double lower = minValue - 0.12 * span;
    double upper = maxValue + 0.12 * span;
    // Values near zero for their span start the axis at zero: 2 to 10 pads to 1.04, and 2 is below
    // 0.35 * 8 = 2.8, so lower becomes 0. From 5 to 10 it stays 4.4. Padding that already crosses
    // zero is kept. The next test mirrors this for negative values.
    if (minValue >= 0 && lower > 0 && minValue < 0.35 * span) {
        lower = 0;
    }
    if (maxValue <= 0 && upper < 0 && std::abs(maxValue) < 0.35 * span) {
        upper = 0;
    }
    return buildTrendYAxisScaleFromBounds(lower, upper);
}

std::string formatTrendYAxisTick(const TrendYAxisScale& scale, double value) {
    // Tested first so that a tick a hair off zero reads as plain zero, without a sign or decimals.
    if (_nearTick(value, 0)) {
        return "0%";
    }
    if (std::abs(scale.upper - scale.lower) > 12 && value == std::round(value)) {
        return formatFixed(value, 0) + "%";
    }
    return _withoutZeroDecimal(formatFixed(value, 1)) + "%";
}

std::vector<TrendXAxisLabel> buildTrendXAxisLabels(const std::vector<TrendLine>& lines) {
    // Pointers into `lines`, so nothing is copied. The number of points, not of days, sets the
    // density: three lines of 20 points count as 60.
    std::vector<const TrendPoint*> points;
    for (const TrendLine& line : lines) {
        for (const TrendPoint& point : line.points) {
            points.push_back(&point);
        }
    }
    if (points.size() < 2) {
        return {};
    }
    std::stable_sort(points.begin(), points.end(),
                     [](const TrendPoint* a, const TrendPoint* b) { return a->x < b->x; });
    const sys_days first = points.front()->date;
    // The first and last point by x supply the dates; the floor of 0 covers a last date that lies
    // before the first.
    const int days = std::max(0, static_cast<int>((points.back()->date - first).count()));
    const std::size_t n = points.size();
    std::vector<std::size_t> positions = {0};
    if (n > 2) {
        const int divisions = n >= 40 ? 5 : 4;
        for (int i = 1; i < divisions; ++i) {
            // Ten points use four divisions: 2.25, 4.5 and 6.75 round to 2, 5 and 7, so the labels
            // sit at 0, 2, 5, 7 and 9.
            positions.push_back(static_cast<std::size_t>(
                std::lround(static_cast<double>(i) / divisions * static_cast<double>(n - 1))));
        }
    }
    positions.push_back(n - 1);
    // Few points make positions coincide: three give 0, 1, 1, 2, 2, which shrinks to 0, 1, 2. The
    // list is ascending, so removing adjacent repeats is enough.
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    std::vector<TrendXAxisLabel> labels;
    for (const std::size_t position : positions) {
        const TrendPoint& point = *points[position];
        labels.push_back({point.x, formatTrendXAxisLabel(point.date, first, days)});
    }
    return labels;
}

// The span of the whole chart picks the form, so labels of one chart match. Over 90 days from
// 2025-01-15, 2025-01-28 reads "28" and 2025-03-03 reads "3月"; over 300 days a January date shows
// its year instead of the month, marking the turn.
std::string formatTrendXAxisLabel(sys_days date, sys_days firstDate, int days) {
    const year_month_day day(date);
    const year_month_day first(firstDate);
    const unsigned month = static_cast<unsigned>(day.month());
    const int year = static_cast<int>(day.year());
    const std::string monthText = std::to_string(month) + "月";
    if (days <= 35) {
        return std::to_string(static_cast<unsigned>(day.day()));
    }
    if (days <= 120) {
        const bool firstMonth = day.month() == first.month() && day.year() == first.year();
        return firstMonth ? std::to_string(static_cast<unsigned>(day.day())) : monthText;
    }
    if (days <= 400) {
        return month == 1 ? std::to_string(year) : monthText;
    }
    return std::to_string(year) + "-" + (month < 10 ? "0" : "") + std::to_string(month);
}

} // namespace varnelo
