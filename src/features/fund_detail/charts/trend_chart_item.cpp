/*
 * Draws trend lines in layers and answers pointer queries about them, leaving the arithmetic to
 * the trend layout functions. setLines stores a new set and invalidates the chart; layoutChart
 * then rebuilds the geometry and colours that the paint methods read. A pointer position becomes
 * an index in indexAt, and that index is what paintActiveUnder, paintActive and tooltipFor take.
 * Those three resolve it from the same geometry and lines, so the hover line, the markers and the
 * tooltip agree on the day shown.
 */
#include "features/fund_detail/charts/trend_chart_item.h"

#include "features/fund_detail/charts/detail_chart_style.h"

#include <QPainter>

#include <algorithm>

namespace varnelo {

namespace {

constexpr double _kGridWidth = 1;
constexpr double _kLineWidth = 1.4;
constexpr double _kMarkerRadius = 4;
constexpr double _kMarkerRingWidth = 1.6;

const std::vector<TrendLine>& _noTrendLines() {
    static const std::vector<TrendLine> none;
    return none;
}

} // namespace

TrendLineSet::TrendLineSet(std::vector<TrendLine> lines)
    : lines_(std::make_shared<const std::vector<TrendLine>>(std::move(lines))) {}

const std::vector<TrendLine>& TrendLineSet::lines() const {
    // Without a stored vector this returns a static empty one, so callers can keep the reference
    // and need no null check.
    return lines_ ? *lines_ : _noTrendLines();
}

QVariantList TrendLineSet::legend() const {
    QVariantList items;
    for (const TrendLine& line : lines()) {
        items.append(QVariantMap{
            {QStringLiteral("label"), compactTrendLegendLabel(QString::fromStdString(line.label))},
            {QStringLiteral("color"), chartColor(line.color)}});
    }
    return items;
}

bool TrendLineSet::operator==(const TrendLineSet& other) const {
    // Sets copied from one another share their vector and compare equal at once; only separately
    // built sets are compared line by line.
    return lines_ == other.lines_ || lines() == other.lines();
}

TrendChartItem::TrendChartItem(QQuickItem* parent)
    : DetailChartItem(parent)
    , axisFont_(chartFont(kTrendAxisFontSize)) {}

void TrendChartItem::setLines(const TrendLineSet& lines) {
    // Equal content stops here even when it comes in a new vector, so there is no signal and no
    // new layout for it.
    if (lines == lines_) {
        return;
    }
    // Stored before the signal, so a handler that reads lines() gets the new set.
    lines_ = lines;
    emit linesChanged();
    // The active index stays: a range change keeps the pointer's place where the new lines have one.
    invalidateChart();
}

void TrendChartItem::layoutChart(QSizeF size, const PaletteColors& palette) {
    colors_ = detailChartColors(palette);
    geometry_ = layoutTrendChart(lines_.lines(), size,
                                 [this](const QString& text) { return chartTextWidth(axisFont_, text); });
}

bool TrendChartItem::chartHasData() const {
    const auto& lines = lines_.lines();
    // Stricter than the layout's drawable flag: one line with a single point can be laid out, but
    // a line needs two points to have a segment, so it does not count as data here.
    return std::any_of(lines.begin(), lines.end(),
                       [](const TrendLine& line) { return line.points.size() >= 2; });
}

void TrendChartItem::paintLayer(QPainter& painter) const {
    if (!geometry_.drawable) {
        return;
    }
    painter.setPen(QPen(chartColor(colors_.grid), _kGridWidth));
    for (const double y : geometry_.gridYs) {
        painter.drawLine(QPointF(geometry_.plot.left(), y), QPointF(geometry_.plot.right(), y));
    }
    painter.setPen(chartColor(colors_.axisText));
    for (const TrendAxisLabel& label : geometry_.yLabels) {
        drawChartText(painter, axisFont_, label.rect, label.text);
    }
    for (const TrendAxisLabel& label : geometry_.xLabels) {
        drawChartText(painter, axisFont_, label.rect, label.text);
    }
}

// The lines lie above the hover line.
void TrendChartItem::paintFrontLayer(QPainter& painter) const {
    // Needs no drawable test, since an undrawable geometry has no line entries and the loop does
    // nothing. Lines of fewer than two points have no segments to stroke.
    for (const TrendLineGeometry& line : geometry_.lines) {
        strokeSegments(painter, line.segments, line.color, _kLineWidth);
    }
}

void TrendChartItem::paintActiveUnder(QPainter& painter, int index) const {
    // An index that the reference line does not have, such as one left over from a longer set of
    // lines, yields no selection, and nothing is painted.
    const auto selection = trendActiveSelection(geometry_, lines_.lines(), index);
    if (!selection) {
        return;
    }
    painter.setPen(QPen(chartColor(colors_.hoverLine), _kGridWidth));
    painter.drawLine(QPointF(selection->x, geometry_.plot.top()),
                     QPointF(selection->x, geometry_.plot.bottom()));
}

void TrendChartItem::paintActive(QPainter& painter, int index) const {
    const auto selection = trendActiveSelection(geometry_, lines_.lines(), index);
    if (!selection) {
        return;
    }
    const QPen ring(chartColor(colors_.markerRing), _kMarkerRingWidth);
    for (const TrendActivePoint& active : selection->points) {
        // Geometry lines keep the order and count of the input lines, and their points do too, so
        // the selection's indexes work on both.
        const TrendLineGeometry& line = geometry_.lines[active.line];
        if (line.segments.isEmpty()) {
            continue; // a line too short to draw gets no marker either
        }
        const QPointF centre = line.points[active.point];
        painter.setPen(Qt::NoPen);
        painter.setBrush(chartColor(line.color));
        painter.drawEllipse(centre, _kMarkerRadius, _kMarkerRadius);
        // The ring goes over the finished disc on the same radius. Its 1.6 px pen straddles the
        // edge, covering radii from 3.2 to 4.8, so the ring hides the rim of the disc.
        painter.setPen(ring);
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(centre, _kMarkerRadius, _kMarkerRadius);
    }
}

int TrendChartItem::indexAt(QPointF position) const {
    // The layout's "no index" becomes -1, which trendActiveSelection rejects as negative.
    return trendIndexAt(geometry_, lines_.lines(), position).value_or(-1);
}

DetailChartTooltip TrendChartItem::tooltipFor(int index) const {
    const auto data = trendTooltipData(geometry_, lines_.lines(), index);
    if (!data) {
        // A stale or negative index ends here with a default tooltip; visible is set only once
        // there is data.
        return {};
    }
    DetailChartTooltip tooltip;
    tooltip.visible = true;
    tooltip.position = data->position;
    tooltip.title = data->dateText;
    for (const TrendTooltipItem& item : data->items) {
        tooltip.items.append(QVariantMap{{QStringLiteral("label"), item.label},
                                         {QStringLiteral("color"), chartColor(item.color)},
                                         {QStringLiteral("value"), item.value}});
    }
    return tooltip;
}

} // namespace varnelo
