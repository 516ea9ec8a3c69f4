#pragma once

#include "core/json/json_fwd.h"

#include <QRgb>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>
#include <vector>

namespace varnelo {

class FundSummary;

// The four insight charts of the detail screen as data: which series, units and texts each shows.
// Built afresh from the display fund at every build: the fund's cached module series first, the
// per-fund script's array when the cache has none. Series dates are China dates.

enum class InsightChartType {
    GroupedBarLine, // bars in groups per category, an optional line on the right axis
    StackedArea,    // the bar series drawn as stacked bands
    LineArea,       // one line over a filled area
    BarOnly,        // one bar per category
};

struct InsightBarSeries {
    QString name;
    QRgb color = 0;
    // One per category; may be shorter or longer than the categories.
    std::vector<double> values;

    bool operator==(const InsightBarSeries&) const = default;
};

struct InsightLineSeries {
    QString name;
    QRgb color = 0;
    std::vector<double> values;
    // The area under the line is filled only with a fill colour.
    std::optional<QRgb> fillColor;

    bool operator==(const InsightLineSeries&) const = default;
};

struct InsightChartConfig {
    QString title;
    QStringList categories;
    std::vector<InsightBarSeries> barSeries;
    std::optional<InsightLineSeries> lineSeries;
    InsightChartType type = InsightChartType::GroupedBarLine;
    QString leftUnit;
    // The right axis exists only with a unit.
    QString rightUnit;
    // None: the layout computes it from the values.
    std::optional<double> leftAxisMax;
    bool showLegend = true;
    bool showTitle = false;
    // None: bar values take the left unit; an empty unit: no unit.
    std::optional<QString> barTooltipUnit;
    // None: the line takes the right unit, or the left one without a right axis.
    std::optional<QString> lineTooltipUnit;
    QString emptyText;

    // Some bar series or the line has at least one value.
    bool hasData() const;

    bool operator==(const InsightChartConfig&) const = default;
};

// Which chart of the insight tabs, in tab order.
enum class InsightChartKind { AssetAllocation = 0, HolderStructure = 1, PositionChange = 2, ScaleChange = 3 };

// The configuration a chart shows without a usable source: no categories, no series, its tab's
// title and empty text.
InsightChartConfig insightNoDataConfig(InsightChartKind kind);

// The builders. `today` is China's date: dates outside 1990-01-01 .. today + 2 days read as none.
InsightChartConfig buildAssetAllocationChartConfig(const FundSummary* fund, const Json& pingzhongdata);
InsightChartConfig buildHolderStructureChartConfig(const FundSummary* fund, const Json& pingzhongdata);
InsightChartConfig buildPositionChangeChartConfig(const FundSummary* fund, const Json& pingzhongdata,
                                                  std::chrono::sys_days today);
InsightChartConfig buildScaleChangeChartConfig(const FundSummary* fund, const Json& pingzhongdata,
                                               std::chrono::sys_days today);
InsightChartConfig buildInsightChartConfig(InsightChartKind kind, const FundSummary* fund,
                                           const Json& pingzhongdata, std::chrono::sys_days today);

// The scale chart's axis maximum: the largest magnitude rounded up to a multiple of 30 (30 for
// none or all zero); no headroom.
double niceAxisMaxByStep(const std::vector<double>& values);

// The positions of the script's position pairs a chart shows: about four evenly spaced, the last
// one always.
std::vector<std::size_t> samplePositionIndexes(std::size_t count);

// A category of a series date: "yyyy-MM-dd" of its China day, "--" when it does not read.
QString insightCategoryOfDate(const Json& value, std::chrono::sys_days today);

} // namespace varnelo
