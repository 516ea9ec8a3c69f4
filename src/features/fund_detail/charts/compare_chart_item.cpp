/*
 * Draws the rank and percent charts of one set of points on top of DetailChartItem, which decides
 * when to lay out, paint and ask for tooltips. setPoints marks the chart stale; layoutChart then
 * turns points and size into geometry_, which the paint methods, indexAt and tooltipFor read
 * without computing positions again. The kind, fixed at construction, selects the layout, fonts,
 * colours and layer order. In the rank chart the series belongs to the back layer and the hover
 * marks go over it; in the percent chart the series is a front layer above the hover line.
 */
#include "features/fund_detail/charts/compare_chart_item.h"

#include "features/fund_detail/charts/detail_chart_style.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace varnelo {

namespace {

constexpr double _kPlotRadius = 10;
constexpr double _kPlotFillAlpha = 0.62;
constexpr double _kAxisAlpha = 0.72;
constexpr double _kHoverAlpha = 0.34;
constexpr double _kRankLineWidth = 2.4;
constexpr double _kPercentLineWidth = 2.5;
constexpr double _kRankAreaTopAlpha = 0.15;
constexpr double _kPercentAreaTopAlpha = 0.20;
constexpr double _kAreaBottomAlpha = 0.03;
constexpr double _kDotRadius = 4.5;
constexpr double _kDotRingWidth = 2;

// Gives points() something to refer to when a set holds no vector; being static, it outlives every
// caller's reference.
const std::vector<PercentRankPoint>& _noPoints() {
    static const std::vector<PercentRankPoint> none;
    return none;
}

} // namespace

// The vector is moved into shared const storage, so copies of the set share it instead of copying
// the points.
RankPointSet::RankPointSet(std::vector<PercentRankPoint> points)
    : points_(std::make_shared<const std::vector<PercentRankPoint>>(std::move(points))) {}

const std::vector<PercentRankPoint>& RankPointSet::points() const {
    return points_ ? *points_ : _noPoints();
}

// Copies of one set compare equal by pointer without walking the points. Going through points()
// otherwise makes a default set equal to one built from an empty vector.
bool RankPointSet::operator==(const RankPointSet& other) const {
    return points_ == other.points_ || points() == other.points();
}

// The same labelFont_ serves measuring in layoutChart and drawing in paintLayer, so the label
// boxes match the drawn text.
CompareChartItem::CompareChartItem(CompareChartKind kind, QQuickItem* parent)
    : DetailChartItem(parent)
    , kind_(kind)
    , labelFont_(chartFont(kind == CompareChartKind::rank ? kCompareAxisFontSize : kPercentLabelFontSize)) {}

void CompareChartItem::setPoints(const RankPointSet& points) {
    // Compared by contents, so setting a rebuilt but identical set causes neither a signal nor a
    // new layout.
    if (points == points_) {
        return;
    }
    points_ = points;
    emit pointsChanged();
    // A kept index that the new points lack shows nothing until the pointer moves again.
    invalidateChart();
}

qreal CompareChartItem::tooltipWidth() const {
    return kind_ == CompareChartKind::rank ? kRankTooltipWidth : kPercentTooltipWidth;
}

void CompareChartItem::layoutChart(QSizeF size, const PaletteColors& palette) {
    // Kept because painting and tooltips come later and receive no palette of their own.
    colors_ = palette;
    const auto textWidth = [this](const QString& text) { return chartTextWidth(labelFont_, text); };
    geometry_ = kind_ == CompareChartKind::rank ? layoutRankChart(points_.points(), size, textWidth)
                                                : layoutPercentChart(points_.points(), size, textWidth);
}

bool CompareChartItem::chartHasData() const {
    return !points_.isEmpty();
}

bool CompareChartItem::hasFrontLayer() const {
    // The percent chart's hover line lies beneath its series.
    return kind_ == CompareChartKind::percent;
}

// Paints back to front: plot fill, grid, grid labels, the rank axes, x labels, then the rank
// series. The order matters, as later steps cover earlier ones.
void CompareChartItem::paintLayer(QPainter& painter) const {
    if (!geometry_.drawable) {
        return;
    }
    const QRectF& plot = geometry_.plot;
    painter.setPen(Qt::NoPen);
    painter.setBrush(chartColor(colors_.surfaceMuted, _kPlotFillAlpha));
    painter.drawRoundedRect(plot, _kPlotRadius, _kPlotRadius);

    painter.setPen(QPen(chartColor(colors_.border), 1));
    for (const CompareGridLine& line : geometry_.grid) {
        painter.drawLine(QPointF(plot.left(), line.y), QPointF(plot.right(), line.y));
    }
    painter.setPen(chartColor(colors_.textSecondary));
    for (const CompareGridLine& line : geometry_.grid) {
        if (!line.label.isEmpty()) {
            drawChartText(painter, labelFont_, line.labelRect, line.label);
        }
    }
    if (kind_ == CompareChartKind::rank) {
        painter.setPen(QPen(chartColor(colors_.textSecondary, _kAxisAlpha), 1));
        painter.drawLine(plot.topLeft(), plot.bottomLeft());
        painter.drawLine(plot.bottomLeft(), plot.bottomRight());
    }
    painter.setPen(chartColor(colors_.textSecondary));
    for (const CompareXLabel& label : geometry_.xLabels) {
        drawChartText(painter, labelFont_, label.rect, label.text);
    }
    // The percent series is left to paintFrontLayer, so that the hover line can be drawn between
    // the two layers.
    if (kind_ == CompareChartKind::rank) {
        _paintSeries(painter);
    }
}

void CompareChartItem::paintFrontLayer(QPainter& painter) const {
    _paintSeries(painter);
}

void CompareChartItem::_paintSeries(QPainter& painter) const {
    if (!geometry_.drawable) {
        return;
    }
    const QRectF& plot = geometry_.plot;
    const bool rank = kind_ == CompareChartKind::rank;
    // The gradient spans the plot's height, not the line's, so a given height has the same tint
    // whatever the points are.
    QLinearGradient gradient(plot.topLeft(), plot.bottomLeft());
    gradient.setColorAt(0, chartColor(colors_.rise, rank ? _kRankAreaTopAlpha : _kPercentAreaTopAlpha));
    gradient.setColorAt(1, chartColor(colors_.rise, _kAreaBottomAlpha));
    // The raster engine's antialiased polygon fill and wide-pen stroker cost tens of milliseconds
    // here even for 120 points. The area's only slanted edge lies under the line, so it is filled
    // without antialiasing; the line is a segment list with a disc at every point, which looks like
    // round caps and joins at a small part of a polyline's cost.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setPen(Qt::NoPen);
    painter.setBrush(gradient);
    painter.drawPolygon(geometry_.area);
    // Restoring brings antialiasing back for the line and its discs.
    painter.restore();

    const double width = rank ? _kRankLineWidth : _kPercentLineWidth;
    strokeSegments(painter, geometry_.segments, colors_.rise, width);
    painter.setPen(Qt::NoPen);
    painter.setBrush(chartColor(colors_.rise));
    for (const QPointF& point : geometry_.points) {
        // The radius is half the pen width, 1.2 for the 2.4 rank line, so the disc closes the gap
        // between two flat-ended segments. A single point has no segment and shows as its disc
        // alone.
        painter.drawEllipse(point, width / 2, width / 2);
    }
    painter.setBrush(Qt::NoBrush);
}

// Guards each lookup by index: the base keeps its active index when the points change, so an index
// of 9 may meet a set of 5.
bool CompareChartItem::_names(int index) const {
    return geometry_.drawable && index >= 0 && index < static_cast<int>(geometry_.points.size());
}

void CompareChartItem::_paintHoverLine(QPainter& painter, int index) const {
    const double x = geometry_.points[static_cast<std::size_t>(index)].x();
    painter.setPen(QPen(chartColor(colors_.textSecondary, _kHoverAlpha), 1));
    painter.drawLine(QPointF(x, geometry_.plot.top()), QPointF(x, geometry_.plot.bottom()));
}

// Runs between the two layers, which puts the percent hover line over the grid but under the
// series. The rank chart draws its line in paintActive instead.
void CompareChartItem::paintActiveUnder(QPainter& painter, int index) const {
    if (kind_ == CompareChartKind::percent && _names(index)) {
        _paintHoverLine(painter, index);
    }
}

void CompareChartItem::paintActive(QPainter& painter, int index) const {
    if (kind_ != CompareChartKind::rank || !_names(index)) {
        return;
    }
    _paintHoverLine(painter, index);
    const QPointF centre = geometry_.points[static_cast<std::size_t>(index)];
    painter.setPen(Qt::NoPen);
    painter.setBrush(chartColor(colors_.rise));
    painter.drawEllipse(centre, _kDotRadius, _kDotRadius);
    // The ring is centred on the disc's edge: with radius 4.5 and width 2 it covers 3.5 to 5.5
    // from the centre, leaving a coloured core of 3.5.
    painter.setPen(QPen(chartColor(colors_.surface), _kDotRingWidth));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(centre, _kDotRadius, _kDotRadius);
}

// Only x counts, so the pointer's height in the item makes no difference; -1 reports that there is
// no point to pick.
int CompareChartItem::indexAt(QPointF position) const {
    return compareIndexAt(geometry_, position.x()).value_or(-1);
}

DetailChartTooltip CompareChartItem::tooltipFor(int index) const {
    if (!_names(index)) {
        return {};
    }
    // The check above was made on geometry_.points, yet the index is valid here too: a drawable
    // layout holds one position per point, and the base lays a stale chart out before it asks for
    // a tooltip.
    const PercentRankPoint& point = points_.points()[static_cast<std::size_t>(index)];
    const bool rank = kind_ == CompareChartKind::rank;
    DetailChartTooltip tooltip;
    tooltip.visible = true;
    // The tooltip follows the point sideways only; its top is fixed per chart, so it does not jump
    // with the line.
    tooltip.position =
        QPointF(compareTooltipLeft(geometry_, geometry_.points[static_cast<std::size_t>(index)].x()),
                rank ? kRankTooltipTop : kPercentTooltipTop);
    tooltip.title = QString::fromStdString(point.dateText);
    tooltip.items.append(QVariantMap{
        {QStringLiteral("label"), QString()},
        {QStringLiteral("color"), chartColor(rank ? colors_.primary : colors_.rise)},
        {QStringLiteral("value"),
         QString::fromStdString(rank ? peerRankText(point.percent) : percentShareText(point.percent))}});
    return tooltip;
}

RankChartItem::RankChartItem(QQuickItem* parent)
    : CompareChartItem(CompareChartKind::rank, parent) {}

PercentChartItem::PercentChartItem(QQuickItem* parent)
    : CompareChartItem(CompareChartKind::percent, parent) {}

} // namespace varnelo
