/*
 * Draws the history line chart from an immutable, shared set of rows. setRows invalidates the
 * chart; the base class then has layoutChart store geometry, colours and palette, which the
 * painting, hit-testing and tooltip methods read, so layout has to run before them. Grid, line and
 * date labels go into the cached layer, while the selection line and the dot are painted over it
 * for the active index.
 */
#include "features/fund_detail/charts/history_line_chart_item.h"

#include "features/fund_detail/charts/detail_chart_style.h"

#include "features/common/form_numbers.h"

#include <QPainter>
#include <QPainterPath>

namespace varnelo {

namespace {

constexpr double kHistoryGridWidth = 1;
constexpr double kHistoryLineWidth = 1.8;
constexpr double kHistoryDotRadius = 3.8;
constexpr double kHistoryRingWidth = 1.6;

// Gives a default-constructed set, whose pointer is null, an empty vector that outlives the call,
// so rows() can return a reference in both cases.
const std::vector<FundHistoryRow>& _noHistoryRows() {
    static const std::vector<FundHistoryRow> none;
    return none;
}

} // namespace

HistoryChartRowSet::HistoryChartRowSet(std::vector<FundHistoryRow> rows)
    : rows_(std::make_shared<const std::vector<FundHistoryRow>>(std::move(rows))) {}

const std::vector<FundHistoryRow>& HistoryChartRowSet::rows() const {
    return rows_ ? *rows_ : _noHistoryRows();
}

bool HistoryChartRowSet::operator==(const HistoryChartRowSet& other) const {
    // Copies of a set share one vector, so the pointer test settles them without walking the rows.
    // Separate vectors are compared by content, which also makes a default set equal to one built
    // from an empty vector.
    return rows_ == other.rows_ || rows() == other.rows();
}

HistoryLineChartItem::HistoryLineChartItem(QQuickItem* parent)
    : DetailChartItem(parent)
    , axisFont_(chartFont(kHistoryAxisFontSize)) {}

void HistoryLineChartItem::setRows(const HistoryChartRowSet& rows) {
    if (rows == rows_) {
        return;
    }
    rows_ = rows;
    emit rowsChanged();
    // The selected index stays; beyond the new rows it shows nothing until the pointer moves.
    invalidateChart();
}

void HistoryLineChartItem::layoutChart(QSizeF size, const PaletteColors& palette) {
    colors_ = detailChartColors(palette);
    // Kept for tooltipFor, which needs the rise and fall colours that DetailChartColors does not
    // hold.
    palette_ = palette;
    geometry_ = layoutHistoryChart(rows_.rows(), size,
                                   [this](const QString& text) { return chartTextWidth(axisFont_, text); });
}

bool HistoryLineChartItem::chartHasData() const {
    return !rows_.isEmpty();
}

bool HistoryLineChartItem::_hasRow(int index) const {
    // The active index survives a change to fewer rows, so both marks check it against the points
    // of the current layout before reading one.
    return geometry_.drawable && index >= 0 && static_cast<std::size_t>(index) < geometry_.points.size();
}

void HistoryLineChartItem::paintLayer(QPainter& painter) const {
    if (geometry_.plot.isEmpty()) {
        return;
    }
    painter.setPen(QPen(chartColor(colors_.grid), kHistoryGridWidth));
    for (const HistoryGridLine& line : geometry_.grid) {
        painter.drawLine(QPointF(geometry_.plot.left(), line.y), QPointF(geometry_.plot.right(), line.y));
    }
    painter.setPen(chartColor(colors_.axisText));
    for (const HistoryGridLine& line : geometry_.grid) {
        drawChartText(painter, axisFont_, line.labelRect, line.label);
    }
    // The grid above is drawn even without rows; past this check there is at least one point,
    // which points.front() needs.
    if (!geometry_.drawable) {
        return;
    }
    // Forty points at most: a path with round caps and joins, as the line is meant to look.
    QPainterPath path;
    path.moveTo(geometry_.points.front());
    for (std::size_t index = 1; index < geometry_.points.size(); ++index) {
        path.lineTo(geometry_.points[index]);
    }
    QPen line(chartColor(kLineColor), kHistoryLineWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(line);
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(path);
    painter.setPen(chartColor(colors_.axisText));
    for (const HistoryDateLabel& label : geometry_.dates) {
        drawChartText(painter, axisFont_, label.rect, label.text);
    }
}

void HistoryLineChartItem::paintActiveUnder(QPainter& painter, int index) const {
    if (!_hasRow(index)) {
        return;
    }
    const double x = geometry_.points[static_cast<std::size_t>(index)].x();
    painter.setPen(QPen(chartColor(colors_.hoverLine), kHistoryGridWidth));
    painter.drawLine(QPointF(x, geometry_.plot.top()), QPointF(x, geometry_.plot.bottom()));
}

void HistoryLineChartItem::paintActive(QPainter& painter, int index) const {
    if (!_hasRow(index)) {
        return;
    }
    const QPointF centre = geometry_.points[static_cast<std::size_t>(index)];
    painter.setPen(Qt::NoPen);
    painter.setBrush(chartColor(kLineColor));
    painter.drawEllipse(centre, kHistoryDotRadius, kHistoryDotRadius);
    // The ring is stroked along the dot's edge: with radius 3.8 and width 1.6 it covers 3.0 to 4.6
    // from the centre, leaving the inner 3.0 in the line's colour.
    painter.setPen(QPen(chartColor(colors_.markerRing), kHistoryRingWidth));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(centre, kHistoryDotRadius, kHistoryDotRadius);
}

int HistoryLineChartItem::indexAt(QPointF position) const {
    // Only x counts, so the pointer's height makes no difference. Without rows or usable width
    // there is no value, which becomes -1, the base's sign for no index.
    return historyChartIndexAt(static_cast<int>(rows_.rows().size()), geometry_.size.width(), position.x())
        .value_or(-1);
}

DetailChartTooltip HistoryLineChartItem::tooltipFor(int index) const {
    const auto& rows = rows_.rows();
    if (index < 0 || static_cast<std::size_t>(index) >= rows.size()) {
        return {};
    }
    const FundHistoryRow& row = rows[static_cast<std::size_t>(index)];
    // A missing growth counts as 0, and 0 is not a fall, so both get the rise colour; the text
    // still tells them apart, with "--" for the missing one.
    const bool fall = row.growth.value_or(0.0) < 0;
    const QColor tone = chartColor(fall ? palette_.fall : palette_.rise);
    DetailChartTooltip tooltip;
    tooltip.visible = true;
    tooltip.position = historyTooltipPosition(static_cast<int>(rows.size()), geometry_.size.width(), index);
    tooltip.title = historyTooltipDateText(row.date);
    tooltip.items.append(
        QVariantMap{{QStringLiteral("label"), QString()},
                    {QStringLiteral("color"), tone},
                    {QStringLiteral("value"), QString::fromStdString(formatFixed(row.nav, 2))},
                    {QStringLiteral("change"), formatHistoryGrowthPercent(row.growth)}});
    return tooltip;
}

} // namespace varnelo
