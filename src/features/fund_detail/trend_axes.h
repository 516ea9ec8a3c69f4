#pragma once

#include "features/fund_detail/trend_lines.h"

#include <chrono>
#include <string>
#include <vector>

namespace varnelo {

// The two axes of the trend chart: percent bounds and ticks from "nice" steps with padding, a snap
// to zero and thinning of crowded ticks; a few date labels whose form follows the chart's span.

struct TrendYAxisScale {
    double lower = 0;
    double upper = 0;
    std::vector<double> ticks; // ascending, within [lower, upper]

    bool operator==(const TrendYAxisScale&) const = default;
};

struct TrendXAxisLabel {
    double x = 0; // in the units of TrendPoint::x
    std::string text;

    bool operator==(const TrendXAxisLabel&) const = default;
};

// 1, 2, 2.5, 5 or 10 times the power of ten at or below `x`; 1 for a value that is not above 0.
double trendNiceStep(double x);
// The scale of the values from `minValue` to `maxValue` (over every point of every line).
TrendYAxisScale buildTrendYAxisScale(double minValue, double maxValue);
// Bounds rounded to two decimals and the thinned ticks between them.
TrendYAxisScale buildTrendYAxisScaleFromBounds(double lower, double upper);
// "10%", "-4.6%", "2.7%", "0%".
std::string formatTrendYAxisTick(const TrendYAxisScale& scale, double value);

// Labels at both ends and at four (from 40 points: five) evenly spread positions of all points of
// all lines together; none below 2 points.
std::vector<TrendXAxisLabel> buildTrendXAxisLabels(const std::vector<TrendLine>& lines);
// The day of the month, the month ("7月"), the year ("2025") or "2025-07", by the span in days.
std::string formatTrendXAxisLabel(std::chrono::sys_days date, std::chrono::sys_days firstDate, int days);

} // namespace varnelo
