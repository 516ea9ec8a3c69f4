/*
 * Turns trend lines and a chart size into pixel geometry, then answers pointer and tooltip queries
 * from it. layoutTrendChart comes first: it finds the value and date ranges, fixes the scale, and
 * maps grid, labels and points through mapX and mapY. The first line with points is the reference:
 * trendIndexAt finds an index on it, trendActiveSelection looks up the other lines' points at the
 * same x, and trendTooltipData formats that selection. These queries use one index on both
 * geometry and lines, so the lines passed must be the ones the geometry was laid out from.
 */
#include "features/fund_detail/charts/trend_chart_layout.h"

#include "core/text/unicode_text.h"
#include "features/common/form_numbers.h"
#include "features/common/grapheme_text.h"
#include "shared/china_time.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace varnelo {

namespace {

constexpr double _kTooltipTop = 6;
constexpr double _kTooltipMargin = 8;
constexpr double _kYLabelLeft = 2;
constexpr double _kYLabelTopMin = 11;
constexpr double _kYLabelGap = 2;
constexpr int _kLegendLabelLength = 10;

// With bounds 11 and 200, a value of 5 gives 11 and 205 gives 200. With bounds 11 and 8, it gives
// 11, a case std::clamp does not allow.
double _boundedAbove(double value, double minimum, double maximum) {
    // The lower bound wins on a chart too short for both.
    return std::max(minimum, std::min(value, maximum));
}

// Picks the line whose point indexes serve as the chart's active index. Empty lines are passed
// over, and -1 means that no line has a point.
int _referenceLine(const std::vector<TrendLine>& lines) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!lines[i].points.empty()) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// The point of `line` at `x`, if the line has one there.
std::optional<std::size_t> _pointAtX(const TrendLine& line, double x) {
    // The search needs points in ascending x. It starts 1e-9 low so that a point just under x
    // through rounding is still found; the distance test then rejects a mere neighbour. For x = 5
    // and points at 4 and 6 it lands on 6, which is 1 away, so there is no match.
    const auto found =
        std::lower_bound(line.points.begin(), line.points.end(), x - 1e-9,
                         [](const TrendPoint& point, double value) { return point.x < value; });
    if (found == line.points.end() || std::abs(found->x - x) > 1e-9) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(found - line.points.begin());
}

} // namespace

double TrendChartGeometry::mapX(double x) const {
    // With minX 0, spanX 10 and a plot 200 wide starting at 40, an x of 5 lands at 40 + 0.5 * 200
    // = 140.
    return plot.left() + (x - minX) / spanX * plot.width();
}

double TrendChartGeometry::mapY(double value) const {
    // Inverted because pixel y grows downward: scale.lower falls on the bottom edge. With lower 0,
    // spanY 10 and a plot 100 high starting at 10, a value of 2.5 lands at 10 + 0.75 * 100 = 85.
    return plot.top() + (1 - (value - scale.lower) / spanY) * plot.height();
}

TrendChartGeometry layoutTrendChart(const std::vector<TrendLine>& lines, QSizeF size,
                                    const TrendTextWidth& textWidth) {
    TrendChartGeometry geometry;
    geometry.size = size;
    geometry.plot = QRectF(kTrendChartLeft, kTrendChartTop, size.width() - kTrendChartLeft - kTrendChartRight,
                           size.height() - kTrendChartTop - kTrendChartBottom);
    geometry.referenceLine = _referenceLine(lines);
    // On this early return drawable stays false and geometry.lines stays empty, so callers test
    // drawable before they index a line. Getting past it guarantees at least one point, which
    // replaces the infinities used as starting values below.
    if (geometry.plot.width() <= 0 || geometry.plot.height() <= 0 || geometry.referenceLine < 0) {
        return geometry;
    }
    double minValue = std::numeric_limits<double>::infinity();
    double maxValue = -minValue;
    double minX = minValue;
    double maxX = -minValue;
    for (const TrendLine& line : lines) {
        for (const TrendPoint& point : line.points) {
            minValue = std::min(minValue, point.value);
            maxValue = std::max(maxValue, point.value);
            minX = std::min(minX, point.x);
            maxX = std::max(maxX, point.x);
        }
    }
    geometry.drawable = true;
    geometry.scale = buildTrendYAxisScale(minValue, maxValue);
    const double spanY = geometry.scale.upper - geometry.scale.lower;
    // mapX and mapY divide by the two spans, so both are set before anything is mapped, and a
    // nearly flat range becomes 1 instead of dividing by almost zero. A single point therefore
    // maps to the left edge of the plot.
    geometry.spanY = std::abs(spanY) < 0.001 ? 1 : spanY;
    geometry.minX = minX;
    geometry.spanX = maxX - minX < 0.001 ? 1 : maxX - minX;

    const double labelHeight = kTrendAxisFontSize;
    const double labelTopMax = size.height() - kTrendChartBottom - labelHeight;
    std::optional<double> lastLabelTop;
    for (const double tick : geometry.scale.ticks) {
        const double y = geometry.mapY(tick);
        // Each tick gets its grid line, even when its label is left out below.
        geometry.gridYs.push_back(y);
        const double top = _boundedAbove(y - labelHeight / 2, _kYLabelTopMin, labelTopMax);
        // Placed upward from the lowest tick; one that would come within 2 px of the last is left out.
        if (lastLabelTop && top + labelHeight + _kYLabelGap > *lastLabelTop) {
            continue;
        }
        const QString text = QString::fromStdString(formatTrendYAxisTick(geometry.scale, tick));
        geometry.yLabels.push_back({text, QRectF(_kYLabelLeft, top, textWidth(text), labelHeight)});
        // Only a label that was kept moves this mark. With labels 10 px high and the last top at
        // 100, the next one needs a top of 88 or less; a skipped tick does not push the following
        // one further up.
        lastLabelTop = top;
    }
    const std::vector<TrendXAxisLabel> dateLabels = buildTrendXAxisLabels(lines);
    for (std::size_t i = 0; i < dateLabels.size(); ++i) {
        const QString text = QString::fromStdString(dateLabels[i].text);
        const double width = textWidth(text);
        // Centred under its point, but never cut by the chart's sides.
        const double left =
            std::clamp(geometry.mapX(dateLabels[i].x) - width / 2, 0.0, std::max(0.0, size.width() - width));
        const TrendAxisLabel label{text, QRectF(left, size.height() - labelHeight, width, labelHeight)};
        const auto crowds = [&](const TrendAxisLabel& kept) {
            return label.rect.left() < kept.rect.right() + 2;
        };
        // On a narrow chart the labels would run into each other: an inner one that comes within 2 px
        // of the last one kept is left out, and the last date makes room for itself.
        if (i + 1 == dateLabels.size()) {
            // Stops at one label so that the first date survives. If the last date still crowds
            // that one, the test below drops the last date instead.
            while (geometry.xLabels.size() > 1 && crowds(geometry.xLabels.back())) {
                geometry.xLabels.pop_back();
            }
        }
        if (geometry.xLabels.empty() || !crowds(geometry.xLabels.back())) {
            geometry.xLabels.push_back(label);
        }
    }
    for (const TrendLine& line : lines) {
        TrendLineGeometry mapped;
        mapped.color = line.color;
        mapped.points.reserve(line.points.size());
        for (const TrendPoint& point : line.points) {
            // Points are mapped even for a line too short for segments, and an empty line still
            // gets an entry, so line and point indexes match the input.
            mapped.points.emplace_back(geometry.mapX(point.x), geometry.mapY(point.value));
        }
        if (mapped.points.size() >= 2) {
            mapped.segments.reserve(static_cast<qsizetype>(mapped.points.size() - 1));
            for (std::size_t i = 1; i < mapped.points.size(); ++i) {
                mapped.segments.append(QLineF(mapped.points[i - 1], mapped.points[i]));
            }
        }
        geometry.lines.push_back(std::move(mapped));
    }
    return geometry;
}

std::optional<int> trendIndexAt(const TrendChartGeometry& geometry, const std::vector<TrendLine>& lines,
                                QPointF position) {
    if (!geometry.drawable || geometry.referenceLine < 0 ||
        static_cast<std::size_t>(geometry.referenceLine) >= lines.size()) {
        return std::nullopt;
    }
    const std::vector<QPointF>& points =
        geometry.lines[static_cast<std::size_t>(geometry.referenceLine)].points;
    if (points.empty()) {
        return std::nullopt;
    }
    // A pointer beside the plot counts as being on its nearest edge, and so selects an end point
    // or the one nearest that edge. The vertical position plays no part.
    const double x = std::clamp(position.x(), geometry.plot.left(), geometry.plot.right());
    const auto after = std::lower_bound(points.begin(), points.end(), x,
                                        [](const QPointF& point, double value) { return point.x() < value; });
    if (after == points.begin()) {
        return 0;
    }
    if (after == points.end()) {
        return static_cast<int>(points.size() - 1);
    }
    const auto before = after - 1;
    // Halfway between two points goes to the later one, as rounding the offset by the step does.
    const bool later = after->x() - x <= x - before->x();
    // With points at 40 and 60, a pointer at 50 is 10 from both and takes the later one; at 49 the
    // distances are 11 and 9, and the earlier one wins.
    return static_cast<int>((later ? after : before) - points.begin());
}

std::optional<TrendActiveSelection> trendActiveSelection(const TrendChartGeometry& geometry,
                                                         const std::vector<TrendLine>& lines, int index) {
    if (!geometry.drawable || index < 0 || geometry.referenceLine < 0 ||
        static_cast<std::size_t>(geometry.referenceLine) >= lines.size()) {
        return std::nullopt;
    }
    const auto reference = static_cast<std::size_t>(geometry.referenceLine);
    const auto at = static_cast<std::size_t>(index);
    if (at >= lines[reference].points.size()) {
        return std::nullopt;
    }
    const double x = lines[reference].points[at].x;
    TrendActiveSelection selection;
    selection.x = geometry.lines[reference].points[at].x();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The reference line uses the given index directly; the others are searched by data x, not
        // by index, since they may have gaps or start on another day. A line without a point there
        // is left out of the selection.
        if (const auto point = i == reference ? std::optional<std::size_t>(at) : _pointAtX(lines[i], x)) {
            selection.points.push_back({i, *point});
        }
    }
    return selection;
}

std::optional<TrendTooltipData> trendTooltipData(const TrendChartGeometry& geometry,
                                                 const std::vector<TrendLine>& lines, int index) {
    const auto selection = trendActiveSelection(geometry, lines, index);
    if (!selection) {
        return std::nullopt;
    }
    const TrendLine& reference = lines[static_cast<std::size_t>(geometry.referenceLine)];
    TrendTooltipData data;
    data.dateText = QString::fromStdString(dateKeyOf(reference.points[static_cast<std::size_t>(index)].date));
    for (const TrendActivePoint& active : selection->points) {
        const TrendLine& line = lines[active.line];
        data.items.push_back({line.color, compactTrendLegendLabel(QString::fromStdString(line.label)),
                              formatTrendTooltipValue(line.points[active.point].value)});
    }
    const double width = geometry.size.width();
    // Centred on the hover line, but kept 8 px from both sides. On a chart too narrow for that,
    // the max makes both bounds 8, and the left margin wins.
    const double left = std::clamp(selection->x - kTrendTooltipWidth / 2, _kTooltipMargin,
                                   std::max(_kTooltipMargin, width - kTrendTooltipWidth - _kTooltipMargin));
    data.position = QPointF(left, _kTooltipTop);
    return data;
}

QString formatTrendTooltipValue(double value) {
    std::string text = formatFixed(value, 2);
    // Only a fraction of exactly two zeros is cut: "12.00" becomes "12", while "12.50" stays as it
    // is.
    if (text.ends_with(".00")) {
        text.resize(text.size() - 3);
    }
    return QString::fromStdString(text);
}

QString compactTrendLegendLabel(const QString& label) {
    const QString trimmed = QString::fromStdString(std::string(trimText(label.toStdString())));
    // A label that trims to nothing is returned as it came.
    if (trimmed.isEmpty()) {
        return label;
    }
    if (trimmed ==
            QString::fromUtf8(kTrendPeerLabel.data(), static_cast<qsizetype>(kTrendPeerLabel.size())) ||
        trimmed ==
            QString::fromUtf8(kTrendIndexLabel.data(), static_cast<qsizetype>(kTrendIndexLabel.size()))) {
        // These two fixed labels are exempt from the ten-grapheme cut below, whatever their
        // length.
        return trimmed;
    }
    return firstGraphemes(trimmed, _kLegendLabelLength);
}

} // namespace varnelo
