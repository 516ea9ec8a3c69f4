#pragma once

#include "features/fund_detail/rank_points.h"

#include <QLineF>
#include <QPointF>
#include <QPolygonF>
#include <QRectF>
#include <QString>
#include <QVector>

#include <functional>
#include <optional>
#include <vector>

namespace varnelo {

// The geometry of the compare tab's two charts over the same points, computed from the points and
// the size only (no window, no painter).
// Rank chart: plot 42 / 22 / W − 10 / H − 40, seven grid lines labelled 6,000 … 0, the estimated
// rank downwards (better shares lower), equal slots for the pointer.
// Percent chart: plot 18 / 12 / W − 10 / H − 40, four grid lines, the share upwards, the nearest
// point for the pointer.

enum class CompareChartKind { rank, percent };

inline constexpr double kRankTooltipWidth = 144;
inline constexpr double kRankTooltipTop = 34;
inline constexpr double kPercentTooltipWidth = 156;
inline constexpr double kPercentTooltipTop = 54;
inline constexpr double kCompareAxisFontSize = 11;
inline constexpr double kPercentLabelFontSize = 10;

// The width of a label text in the chart's label font (11 px rank, 10 px percent).
using CompareTextWidth = std::function<double(const QString&)>;

struct CompareGridLine {
    double y = 0;
    QString label; // empty on the percent chart
    QRectF labelRect;
};

struct CompareXLabel {
    QString text;
    QRectF rect; // the text's own box, as high as the font
};

struct CompareChartGeometry {
    CompareChartKind kind = CompareChartKind::rank;
    bool drawable = false; // a plot area and at least one point
    QSizeF size;
    QRectF plot;
    std::vector<CompareGridLine> grid;
    std::vector<QPointF> points;
    QVector<QLineF> segments; // between neighbouring points
    QPolygonF area;           // from the first point's foot along the points to the bottom-right corner
    std::vector<CompareXLabel> xLabels;
};

CompareChartGeometry layoutRankChart(const std::vector<PercentRankPoint>& points, QSizeF size,
                                     const CompareTextWidth& textWidth);
CompareChartGeometry layoutPercentChart(const std::vector<PercentRankPoint>& points, QSizeF size,
                                        const CompareTextWidth& textWidth);

// The point under the pointer's x: an equal slot per point (rank), the nearest point (percent);
// none without a plot area or points.
std::optional<int> compareIndexAt(const CompareChartGeometry& geometry, double x);
// The tooltip's left edge for a point at `x`: centred on it, kept within 10 .. W − width.
double compareTooltipLeft(const CompareChartGeometry& geometry, double x);

} // namespace varnelo
