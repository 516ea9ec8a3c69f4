#include "features/fund_detail/charts/insight_chart_item.h"

#include "features/fund_detail/charts/detail_chart_style.h"

#include <QFontMetricsF>
#include <QHoverEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace varnelo {
namespace {

constexpr double _kInsightBadgeFontSize = 11;
constexpr double _kInsightLineWidth = 2;
constexpr double _kInsightBandOpacity = 0.9;
// Above this many points a line is stroked as segments (flat caps), below with round joins.
constexpr std::size_t _kInsightJoinedLinePoints = 40;

const InsightChartConfig& _noInsightConfig() {
    static const InsightChartConfig none;
    return none;
}

QColor _insightColor(QRgb color) {
    return QColor::fromRgba(color);
}

void _insightDisc(QPainter& painter, QPointF centre, double radius, QRgb color) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(_insightColor(color));
    painter.drawEllipse(centre, radius, radius);
}

void _insightStroke(QPainter& painter, const std::vector<QPointF>& points, QRgb color) {
    if (points.size() < 2) {
        return;
    }
    painter.setBrush(Qt::NoBrush);
    if (points.size() > _kInsightJoinedLinePoints) {
        QVector<QLineF> segments;
        segments.reserve(static_cast<qsizetype>(points.size() - 1));
        for (std::size_t i = 1; i < points.size(); ++i) {
            segments.append(QLineF(points[i - 1], points[i]));
        }
        QPen pen(_insightColor(color), _kInsightLineWidth);
        pen.setCapStyle(Qt::FlatCap);
        painter.setPen(pen);
        painter.drawLines(segments);
        return;
    }
    QPen pen(_insightColor(color), _kInsightLineWidth);
    pen.setJoinStyle(Qt::RoundJoin);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    painter.drawPolyline(points.data(), static_cast<int>(points.size()));
}

void _insightDrawBox(QPainter& painter, const InsightTextBox& box) {
    painter.drawText(box.rect, static_cast<int>(box.alignment) | Qt::TextDontClip,
                     box.lines.join(QLatin1Char('\n')));
}

} // namespace

InsightChartData::InsightChartData(InsightChartConfig config)
    : config_(std::make_shared<const InsightChartConfig>(std::move(config))) {}

const InsightChartConfig& InsightChartData::config() const {
    return config_ ? *config_ : _noInsightConfig();
}

QVariantList InsightChartData::legend() const {
    QVariantList items;
    const InsightChartConfig& chart = config();
    for (const InsightBarSeries& series : chart.barSeries) {
        items.append(QVariantMap{{QStringLiteral("label"), series.name},
                                 {QStringLiteral("color"), _insightColor(series.color)},
                                 {QStringLiteral("isLine"), false}});
    }
    if (chart.lineSeries) {
        items.append(QVariantMap{{QStringLiteral("label"), chart.lineSeries->name},
                                 {QStringLiteral("color"), _insightColor(chart.lineSeries->color)},
                                 {QStringLiteral("isLine"), true}});
    }
    return items;
}

bool InsightChartData::operator==(const InsightChartData& other) const {
    return config_ == other.config_ || config() == other.config();
}

InsightChartItem::InsightChartItem(QQuickItem* parent)
    : DetailChartItem(parent)
    , labelFont_(chartFont(kInsightLabelFontSize))
    , badgeFont_(chartFont(_kInsightBadgeFontSize)) {
    // A pixel size: the badges are drawn on the frame's painter, whose device may count other dots
    // per inch than the layer.
    badgeFont_.setPixelSize(static_cast<int>(_kInsightBadgeFontSize));
    badgeFont_.setWeight(QFont::Medium);
    setPointerRules({.hoverSelects = true, .releaseClears = true, .missClears = true});
    connect(this, &DetailChartItem::activeIndexChanged, this, [this] {
        if (activeIndex() < 0) {
            pointer_.reset();
        }
    });
}

void InsightChartItem::setConfig(const InsightChartData& config) {
    if (config == config_) {
        return;
    }
    config_ = config;
    emit configChanged();
    // The selection stays: beyond the new categories it draws nothing until the pointer moves.
    invalidateChart();
}

void InsightChartItem::layoutChart(QSizeF size, const PaletteColors& palette) {
    const double light = detailChartLightWeight(palette);
    colors_.baseline = lerpArgb(0xFF333333, 0xFFE8EDF3, light);
    colors_.grid = lerpArgb(0xFF2A2A2A, 0xFFEEF2F7, light);
    colors_.label = lerpArgb(0xFF9A9A9A, 0xFF666666, light);
    colors_.band = lerpArgb(0x14FFFFFF, 0x12000000, light);
    colors_.guide = lerpArgb(0xFF4A4F5A, 0xFFBBC3D0, light);
    colors_.badge = lerpArgb(0xFF4A5263, 0xFF687287, light);
    colors_.badgeText = 0xFFFFFFFF;
    colors_.disc = palette.surface;
    const InsightChartConfig& config = config_.config();
    layout_ = layoutInsightChart(config, size);
    shapes_ = insightChartShapes(layout_, config,
                                 [this](const QString& text) { return chartTextWidth(labelFont_, text); });
}

bool InsightChartItem::chartHasData() const {
    return config_.config().hasData() && !shapes_.gridYs.empty();
}

void InsightChartItem::paintLayer(QPainter& painter) const {
    const QRectF& plot = layout_.plot;
    for (std::size_t i = 0; i < shapes_.gridYs.size(); ++i) {
        painter.setPen(QPen(_insightColor(i == 0 ? colors_.baseline : colors_.grid), 1));
        painter.drawLine(QPointF(plot.left(), shapes_.gridYs[i]), QPointF(plot.right(), shapes_.gridYs[i]));
    }
    painter.setFont(labelFont_);
    painter.setPen(_insightColor(colors_.label));
    for (const InsightTextBox& box : shapes_.leftLabels) {
        _insightDrawBox(painter, box);
    }
    for (const InsightTextBox& box : shapes_.rightLabels) {
        _insightDrawBox(painter, box);
    }
    for (const InsightTextBox& box : shapes_.categoryLabels) {
        _insightDrawBox(painter, box);
    }
}

// The series lie over the hovered band.
void InsightChartItem::paintFrontLayer(QPainter& painter) const {
    painter.setPen(Qt::NoPen);
    for (const InsightBar& bar : shapes_.bars) {
        if (bar.rect.height() <= 0) {
            continue;
        }
        painter.setBrush(_insightColor(bar.color));
        painter.drawRoundedRect(bar.rect, std::min(bar.radius, bar.rect.width() / 2),
                                std::min(bar.radius, bar.rect.height() / 2));
    }
    for (const InsightBand& band : shapes_.bands) {
        QColor color = _insightColor(band.color);
        color.setAlphaF(color.alphaF() * _kInsightBandOpacity);
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawPolygon(band.polygon);
    }
    if (shapes_.stackTop) {
        for (const QPointF& point : shapes_.stackTop->points) {
            _insightDisc(painter, point, 3.5, colors_.disc);
            _insightDisc(painter, point, 2.3, shapes_.stackTop->color);
        }
        _insightStroke(painter, shapes_.stackTop->points, shapes_.stackTop->color);
    }
    if (shapes_.line) {
        if (shapes_.line->fillColor) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(_insightColor(*shapes_.line->fillColor));
            painter.drawPolygon(shapes_.line->area);
        }
        _insightStroke(painter, shapes_.line->points, shapes_.line->color);
        for (const QPointF& point : shapes_.line->points) {
            _insightDisc(painter, point, 4, colors_.disc);
            _insightDisc(painter, point, 2.4, shapes_.line->color);
        }
    }
}

void InsightChartItem::paintActiveUnder(QPainter& painter, int index) const {
    const InsightChartType type = config_.config().type;
    if (type != InsightChartType::BarOnly && type != InsightChartType::GroupedBarLine) {
        return;
    }
    const QRectF band = insightHoveredBand(layout_, index);
    if (!band.isEmpty()) {
        painter.fillRect(band, _insightColor(colors_.band));
    }
}

void InsightChartItem::paintActive(QPainter& painter, int index) const {
    if (index < 0 || index >= layout_.slotCount) {
        return;
    }
    if (shapes_.line && static_cast<std::size_t>(index) < shapes_.line->points.size()) {
        const QPointF point = shapes_.line->points[static_cast<std::size_t>(index)];
        _insightDisc(painter, point, 5, colors_.disc);
        _insightDisc(painter, point, 3.1, shapes_.line->color);
    }
    const QRectF& plot = layout_.plot;
    const double x = layout_.centerXFor(index);
    painter.setPen(QPen(_insightColor(colors_.guide), 1));
    painter.drawLine(QPointF(x, plot.top()), QPointF(x, plot.bottom()));
    if (layout_.type != InsightChartType::StackedArea) {
        return;
    }
    if (const auto y = layout_.stackedCenterYFor(index)) {
        painter.setPen(QPen(_insightColor(colors_.guide), 1));
        painter.drawLine(QPointF(plot.left(), *y), QPointF(plot.right(), *y));
        _drawBadge(painter, QPointF(plot.left() - 4, *y),
                   formatCompactNumber(layout_.topStackValueFor(index)), true);
    }
    const QStringList& categories = config_.config().categories;
    if (index < categories.size()) {
        _drawBadge(painter, QPointF(x, plot.bottom() + 10), categories[index], false);
    }
}

void InsightChartItem::_drawBadge(QPainter& painter, QPointF anchor, const QString& text,
                                  bool alignRight) const {
    const QFontMetricsF metrics(badgeFont_);
    QRectF box =
        insightValueBadge(anchor, QSizeF(chartTextWidth(badgeFont_, text), metrics.height()), alignRight);
    // Kept inside the chart: the left axis leaves a badge less room than its text needs.
    box.moveLeft(std::clamp(box.left(), 0.0, std::max(0.0, width() - box.width())));
    painter.setPen(Qt::NoPen);
    painter.setBrush(_insightColor(colors_.badge));
    painter.drawRoundedRect(box, 4, 4);
    painter.setPen(_insightColor(colors_.badgeText));
    painter.setFont(badgeFont_);
    painter.drawText(box, Qt::AlignCenter | Qt::TextDontClip, text);
}

int InsightChartItem::indexAt(QPointF position) const {
    if (shapes_.gridYs.empty()) {
        return -1;
    }
    return layout_.hitTest(position).value_or(-1);
}

DetailChartTooltip InsightChartItem::tooltipFor(int index) const {
    const InsightTooltipData data = insightTooltipData(config_.config(), index);
    DetailChartTooltip tooltip;
    tooltip.visible = true;
    const QPointF pointer = pointer_.value_or(QPointF(layout_.centerXFor(index), layout_.plot.center().y()));
    tooltip.position = insightTooltipPosition(pointer, size());
    tooltip.title = data.title;
    for (const InsightTooltipItem& item : data.items) {
        tooltip.items.append(
            QVariantMap{{QStringLiteral("label"), item.label},
                        {QStringLiteral("color"), _insightColor(item.color)},
                        {QStringLiteral("value"), item.valueText},
                        {QStringLiteral("line"), item.label + QStringLiteral(": ") + item.valueText}});
    }
    return tooltip;
}

void InsightChartItem::_followPointer(QPointF position) {
    pointer_ = position;
}

void InsightChartItem::hoverEnterEvent(QHoverEvent* event) {
    _followPointer(event->position());
    DetailChartItem::hoverEnterEvent(event);
    refreshTooltip();
}

void InsightChartItem::hoverMoveEvent(QHoverEvent* event) {
    _followPointer(event->position());
    DetailChartItem::hoverMoveEvent(event);
    refreshTooltip();
}

void InsightChartItem::mousePressEvent(QMouseEvent* event) {
    _followPointer(event->position());
    DetailChartItem::mousePressEvent(event);
    refreshTooltip();
}

void InsightChartItem::mouseMoveEvent(QMouseEvent* event) {
    _followPointer(event->position());
    DetailChartItem::mouseMoveEvent(event);
    refreshTooltip();
}

} // namespace varnelo
