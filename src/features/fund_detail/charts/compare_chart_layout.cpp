/*
 * Computes where the parts of the two compare charts go and maps a pointer position back to a
 * point. Both charts go through _layout, which insets the plot, then places grid, points,
 * segments, area and x labels; the kind switches insets, vertical scale and labels. Later steps
 * build on the positions of earlier ones, so the points must be placed before the segments, the
 * area and the x labels. compareIndexAt and compareTooltipLeft work on a finished geometry and
 * keep no state.
 */
#include "features/fund_detail/charts/compare_chart_layout.h"

#include <algorithm>
#include <cmath>

namespace varnelo {

namespace {

struct _Insets {
    double left;
    double top;
    double right;
    double bottom;
};

constexpr _Insets _kRankInsets{42, 22, 10, 40};
constexpr _Insets _kPercentInsets{18, 12, 10, 40};
constexpr int _kRankGridLines = 7;
constexpr int _kPercentGridLines = 4;
// Rank x labels: their top 6 px below the plot.
constexpr double _kRankLabelGap = 6;
// Percent labels: 32 px boxes in a 12 px band 8 px inside the sides, 10 px above the bottom.
constexpr double _kPercentLabelWidth = 32;
constexpr double _kPercentBandInset = 8;
constexpr double _kPercentBandHeight = 12;
constexpr double _kPercentBandBottom = 10;

const _Insets& _insetsOf(CompareChartKind kind) {
    return kind == CompareChartKind::rank ? _kRankInsets : _kPercentInsets;
}

QString _rankGridLabel(int line) {
    const int rank = 6000 - 1000 * line;
    return rank == 0 ? QStringLiteral("0") : QString::number(rank / 1000) + QStringLiteral(",000");
}

// Share 0..100 as a fraction of the plot height above the bottom.
double _heightFraction(CompareChartKind kind, double percent) {
    // A larger rank number sits higher, in step with the labels of _rankGridLabel. The percent
    // branch limits the share itself, so 130 is drawn at the top like 100.
    if (kind == CompareChartKind::rank) {
        return estimatedPeerRank(percent) / kPeerRankScale;
    }
    return std::clamp(percent, 0.0, 100.0) / 100;
}

CompareChartGeometry _layout(CompareChartKind kind, const std::vector<PercentRankPoint>& points, QSizeF size,
                             const CompareTextWidth& textWidth) {
    CompareChartGeometry geometry;
    geometry.kind = kind;
    geometry.size = size;
    const _Insets& insets = _insetsOf(kind);
    const QRectF plot(QPointF(insets.left, insets.top),
                      QPointF(size.width() - insets.right, size.height() - insets.bottom));
    geometry.plot = plot;
    // Insets can use up a small item: the rank plot needs more than 52 px of width and 62 px of
    // height. The early return leaves drawable false and the lists empty, which compareIndexAt
    // answers with none.
    if (points.empty() || plot.width() <= 0 || plot.height() <= 0) {
        return geometry;
    }
    geometry.drawable = true;

    const int gridLines = kind == CompareChartKind::rank ? _kRankGridLines : _kPercentGridLines;
    for (int i = 0; i < gridLines; ++i) {
        const double y = plot.top() + static_cast<double>(i) / (gridLines - 1) * plot.height();
        CompareGridLine line{y, {}, {}};
        if (kind == CompareChartKind::rank) {
            line.label = _rankGridLabel(i);
            line.labelRect =
                QRectF(0, y - kCompareAxisFontSize / 2, textWidth(line.label), kCompareAxisFontSize);
        }
        geometry.grid.push_back(std::move(line));
    }

    const std::size_t count = points.size();
    geometry.points.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Points are spread evenly by index, not by date: five points stand at 0, 0.25, 0.5, 0.75
        // and 1 of the width. A single point goes to the middle, which also avoids dividing by
        // zero.
        const double f = count == 1 ? 0.5 : static_cast<double>(i) / static_cast<double>(count - 1);
        geometry.points.emplace_back(plot.left() + f * plot.width(),
                                     plot.bottom() -
                                         _heightFraction(kind, points[i].percent) * plot.height());
    }
    for (std::size_t i = 1; i < count; ++i) {
        geometry.segments.append(QLineF(geometry.points[i - 1], geometry.points[i]));
    }
    // Two more than the points, for the bottom corners. With two or more points the last one
    // stands on the plot's right edge, so the outline drops straight down from it to the corner.
    geometry.area.reserve(static_cast<int>(count) + 2);
    geometry.area.append(QPointF(geometry.points.front().x(), plot.bottom()));
    for (const QPointF& point : geometry.points) {
        geometry.area.append(point);
    }
    geometry.area.append(plot.bottomRight());

    if (kind == CompareChartKind::rank) {
        // The index refers to the full point list, so a label is centred under the point it names
        // although many points have none.
        for (const auto& [index, text] : rankSparseLabels(points)) {
            const QString label = QString::fromStdString(text);
            const double x = geometry.points[static_cast<std::size_t>(index)].x();
            const double width = textWidth(label);
            geometry.xLabels.push_back(
                {label, QRectF(x - width / 2, plot.bottom() + _kRankLabelGap, width, kCompareAxisFontSize)});
        }
    } else {
        const double bandTop = size.height() - _kPercentBandBottom - _kPercentBandHeight;
        for (const auto& [index, text] : percentSparseLabels(points)) {
            const QString label = QString::fromStdString(text);
            const double x = geometry.points[static_cast<std::size_t>(index)].x();
            const double box =
                _kPercentBandInset + std::clamp(x - _kPercentLabelWidth / 2, 0.0,
                                                std::max(0.0, size.width() - _kPercentLabelWidth));
            const double width = textWidth(label);
            geometry.xLabels.push_back(
                {label, QRectF(box + (_kPercentLabelWidth - width) / 2,
                               bandTop + (_kPercentBandHeight - kPercentLabelFontSize) / 2, width,
                               kPercentLabelFontSize)});
        }
    }
    return geometry;
}

} // namespace

CompareChartGeometry layoutRankChart(const std::vector<PercentRankPoint>& points, QSizeF size,
                                     const CompareTextWidth& textWidth) {
    return _layout(CompareChartKind::rank, points, size, textWidth);
}

CompareChartGeometry layoutPercentChart(const std::vector<PercentRankPoint>& points, QSizeF size,
                                        const CompareTextWidth& textWidth) {
    return _layout(CompareChartKind::percent, points, size, textWidth);
}

std::optional<int> compareIndexAt(const CompareChartGeometry& geometry, double x) {
    const int count = static_cast<int>(geometry.points.size());
    const double width = geometry.plot.width();
    if (!geometry.drawable || count == 0 || width <= 0) {
        return std::nullopt;
    }
    // A pointer beside the plot counts as being on its nearest edge, so it picks the first or last
    // point rather than none.
    const double offset = std::clamp(x - geometry.plot.left(), 0.0, width);
    int index = 0;
    if (geometry.kind == CompareChartKind::rank) {
        // Four points over 200 px give slots of 50: offset 120 is 2.4 and picks point 2. Offset
        // 200 gives 4, which the final clamp brings back to 3. Evenly spread points each lie
        // within their own slot.
        index = static_cast<int>(std::floor(offset / (width / std::max(1, count))));
    } else {
        // Five points over 200 px stand 50 apart: offset 120 is 2.4 and picks point 2, offset 130
        // is 2.6 and picks point 3. For one point the divisor stays 1 and the final clamp gives 0.
        index = static_cast<int>(std::lround(offset / (width / std::max(1, count - 1))));
    }
    return std::clamp(index, 0, count - 1);
}

double compareTooltipLeft(const CompareChartGeometry& geometry, double x) {
    const double width = geometry.kind == CompareChartKind::rank ? kRankTooltipWidth : kPercentTooltipWidth;
    // In a 400 px rank chart the left edge stays within 10 to 256: x = 50 gives -22, raised to 10,
    // and x = 390 gives 318, lowered to 256. The inner max keeps the bounds ordered when the item
    // is narrower than the tooltip; the left edge is then 10 and the tooltip overhangs.
    return std::clamp(x - width / 2, 10.0, std::max(10.0, geometry.size.width() - width));
}

} // namespace varnelo
