#pragma once

#include "features/fund_detail/trend_axes.h"
#include "features/fund_detail/trend_lines.h"

#include <QLineF>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QVector>

#include <functional>
#include <optional>
#include <vector>

namespace varnelo {

// The geometry of the trend chart, computed from the lines and the size only (no window, no
// painter): insets 42 / 10 / 12 / 36, the scale, every point's position, the labels kept.

inline constexpr double kTrendChartLeft = 42;
inline constexpr double kTrendChartRight = 10;
inline constexpr double kTrendChartTop = 12;
inline constexpr double kTrendChartBottom = 36;
// The axis labels: size 10.5 with a line height of 1, so a label box is 10.5 high.
inline constexpr double kTrendAxisFontSize = 10.5;
inline constexpr double kTrendTooltipWidth = 204;

// The width of a label text in the axis font.
using TrendTextWidth = std::function<double(const QString&)>;

struct TrendAxisLabel {
    QString text;
    QRectF rect;
};

struct TrendLineGeometry {
    QRgb color = 0;
    std::vector<QPointF> points; // one per point of the line, in its order
    QVector<QLineF> segments;    // empty below 2 points: such a line is not drawn
};

struct TrendChartGeometry {
    bool drawable = false; // a plot area and at least one point
    QSizeF size;
    QRectF plot;
    TrendYAxisScale scale;
    double minX = 0;
    double spanX = 1;
    double spanY = 1;
    std::vector<double> gridYs;          // one per tick
    std::vector<TrendAxisLabel> yLabels; // the tick labels kept
    std::vector<TrendAxisLabel> xLabels;
    std::vector<TrendLineGeometry> lines;
    int referenceLine = -1; // the first line with points

    double mapX(double x) const;
    double mapY(double value) const;
};

TrendChartGeometry layoutTrendChart(const std::vector<TrendLine>& lines, QSizeF size,
                                    const TrendTextWidth& textWidth);

// The index of the reference line's point under a pointer at `position`: the point whose x lies
// nearest (for evenly spaced points the same as rounding the offset by the step). Ignored (none)
// without a plot area or a reference point.
std::optional<int> trendIndexAt(const TrendChartGeometry& geometry, const std::vector<TrendLine>& lines,
                                QPointF position);

// Where each line has its point at the active index: the reference line's point there, and on every
// other line the point of the same x (the same day), if it has one.
struct TrendActivePoint {
    std::size_t line = 0;
    std::size_t point = 0;
};
struct TrendActiveSelection {
    double x = 0; // the hover line, in pixels
    std::vector<TrendActivePoint> points;
};
std::optional<TrendActiveSelection> trendActiveSelection(const TrendChartGeometry& geometry,
                                                         const std::vector<TrendLine>& lines, int index);

struct TrendTooltipItem {
    QRgb color = 0;
    QString label;
    QString value;

    bool operator==(const TrendTooltipItem&) const = default;
};
struct TrendTooltipData {
    QString dateText;
    std::vector<TrendTooltipItem> items;
    QPointF position; // the card's top-left corner

    bool operator==(const TrendTooltipData&) const = default;
};
// The tooltip at the active index (none when the index is outside the reference line), placed at
// top 6 and centred on the hover line, kept 8 px inside the chart's sides.
std::optional<TrendTooltipData> trendTooltipData(const TrendChartGeometry& geometry,
                                                 const std::vector<TrendLine>& lines, int index);

// Two decimals, a trailing ".00" removed: "3.50", "12", "-0.40".
QString formatTrendTooltipValue(double value);
// Trimmed and cut to 10 characters, except "同类平均" and "沪深300"; a blank label unchanged.
QString compactTrendLegendLabel(const QString& label);

} // namespace varnelo
