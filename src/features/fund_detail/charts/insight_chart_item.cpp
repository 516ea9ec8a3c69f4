/*
 * Turns an insight chart's configuration into a QML value and draws it as a Qt Quick item.
 * setConfig stores a changed configuration and invalidates the chart; layoutChart then resolves
 * the colours, computes layout and shapes, and prepares the bands and the line for stroking. The
 * const paint methods, the hit test and the tooltip read those stored results, so a change must go
 * through layoutChart before it shows. Bar kinds paint their series in a front layer, which leaves
 * room for the hovered band beneath; the other kinds put everything in one layer. The pointer
 * handlers record the position before the base class acts on it, since tooltipFor reads it.
 */
#include "features/fund_detail/charts/insight_chart_item.h"

#include "features/fund_detail/charts/detail_chart_style.h"

#include <QFontMetricsF>
#include <QHoverEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace varnelo {
namespace {

constexpr double _kInsightBadgeFontSize = 11;
constexpr double _kInsightLineWidth = 2;
// Mixed into each band's colour once, in _buildFront, so painting needs no translucent fill.
constexpr double _kInsightBandOpacity = 0.9;
// Above this many points a line is stroked as segments (flat caps), below with round joins.
constexpr std::size_t _kInsightJoinedLinePoints = 40;

// What a value without a configuration reads as. It is a static local because config() hands out a
// reference that must outlive the call.
const InsightChartConfig& _noInsightConfig() {
    static const InsightChartConfig none;
    return none;
}

// fromRgba keeps the alpha byte, which QColor's constructor from a QRgb drops; the hovered band's
// 0x14FFFFFF would otherwise paint as solid white.
QColor _insightColor(QRgb color) {
    return QColor::fromRgba(color);
}

// Leaves the painter without a pen and with this brush, so a caller that draws lines or text next
// must set its own pen.
void _insightDisc(QPainter& painter, QPointF centre, double radius, QRgb color) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(_insightColor(color));
    painter.drawEllipse(centre, radius, radius);
}

// A colour at `opacity` over an opaque background, as one opaque colour: the same pixels as the
// translucent fill over the card, without blending each one.
QRgb _insightOpaqueOver(QRgb color, double opacity, QRgb background) {
    // The colour's own alpha and `opacity` multiply. For an opaque colour at 0.9, a channel of 200
    // over 100 becomes 200 * 0.9 + 100 * 0.1 = 190.
    const double alpha = qAlpha(color) / 255.0 * opacity;
    const auto mix = [alpha](int top, int below) {
        return static_cast<int>(std::lround(top * alpha + below * (1 - alpha)));
    };
    // qRgb sets full alpha. The background's alpha is not read, so it has to be opaque for the mix
    // to match a real blend.
    return qRgb(mix(qRed(color), qRed(background)), mix(qGreen(color), qGreen(background)),
                mix(qBlue(color), qBlue(background)));
}

// Uses the font and pen already set on the painter. TextDontClip lets a text wider than its box
// run over the edge instead of being cut.
void _insightDrawBox(QPainter& painter, const InsightTextBox& box) {
    painter.drawText(box.rect, static_cast<int>(box.alignment) | Qt::TextDontClip,
                     box.lines.join(QLatin1Char('\n')));
}

} // namespace

InsightChartData::InsightChartData(InsightChartConfig config)
    : config_(std::make_shared<const InsightChartConfig>(std::move(config))) {}

// A default-constructed value holds no configuration and reads as an empty one, so the accessors
// built on this need no null check.
const InsightChartConfig& InsightChartData::config() const {
    return config_ ? *config_ : _noInsightConfig();
}

// Colours go in as QColor, which QML takes as a color; a bare QRgb would arrive there as a number.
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
    // The pointer test settles copies of one value cheaply. Otherwise the contents decide, and a
    // value without a configuration equals one that holds a default configuration.
    return config_ == other.config_ || config() == other.config();
}

// labelFont_ both measures the category labels in layoutChart and draws them in _paintBackground.
// Changing it in one place only would break the spacing worked out for them.
InsightChartItem::InsightChartItem(QQuickItem* parent)
    : DetailChartItem(parent)
    , labelFont_(chartFont(kInsightLabelFontSize))
    , badgeFont_(chartFont(_kInsightBadgeFontSize)) {
    // A pixel size: the badges are drawn on the frame's painter, whose device may count other dots
    // per inch than the layer.
    badgeFont_.setPixelSize(static_cast<int>(_kInsightBadgeFontSize));
    badgeFont_.setWeight(QFont::Medium);
    setPointerRules({.hoverSelects = true, .releaseClears = true, .missClears = true});
    // Forgets the pointer once nothing is selected. An index set later without a pointer then gets
    // its tooltip at the slot's centre, not at an old position.
    connect(this, &DetailChartItem::activeIndexChanged, this, [this] {
        if (activeIndex() < 0) {
            pointer_.reset();
        }
    });
}

// Compares by content, so a new object holding the same data costs neither a signal nor a new
// layout.
void InsightChartItem::setConfig(const InsightChartData& config) {
    if (config == config_) {
        return;
    }
    // Stored before the signal, because tooltipWidth and tooltipPlain share this signal and read
    // config_ when it arrives.
    config_ = config;
    emit configChanged();
    // The selection stays: beyond the new categories it draws nothing until the pointer moves.
    invalidateChart();
}

// Steps build on each other: the shapes need layout_, and _buildFront needs both. The colours are
// resolved here too, so a palette change has to pass through this method to reach the painting.
void InsightChartItem::layoutChart(QSizeF size, const PaletteColors& palette) {
    const double light = detailChartLightWeight(palette);
    colors_.baseline = lerpArgb(0xFF333333, 0xFFE8EDF3, light);
    colors_.grid = lerpArgb(0xFF2A2A2A, 0xFFEEF2F7, light);
    colors_.label = lerpArgb(0xFF9A9A9A, 0xFF666666, light);
    colors_.band = lerpArgb(0x14FFFFFF, 0x12000000, light);
    colors_.guide = lerpArgb(0xFF4A4F5A, 0xFFBBC3D0, light);
    colors_.badge = lerpArgb(0xFF4A5263, 0xFF687287, light);
    colors_.badgeText = 0xFFFFFFFF;
    // The ring round a marker takes the card's colour, so the marker stands apart from the line
    // and fill around it.
    colors_.disc = palette.surface;
    const InsightChartConfig& config = config_.config();
    layout_ = layoutInsightChart(config, size);
    shapes_ = insightChartShapes(layout_, config,
                                 [this](const QString& text) { return chartTextWidth(labelFont_, text); });
    _buildFront(palette);
}

// insightChartShapes leaves gridYs empty when the plot has no width or height, so an item too
// small to draw in also counts as having no data.
bool InsightChartItem::chartHasData() const {
    return config_.config().hasData() && !shapes_.gridYs.empty();
}

// Only the bar kinds draw a hovered band under their series; the others paint the series into the
// one layer (a second full-size image costs a fill and a blend on every frame).
bool InsightChartItem::hasFrontLayer() const {
    const InsightChartType type = config_.config().type;
    return type == InsightChartType::BarOnly || type == InsightChartType::GroupedBarLine;
}

// Without a front layer the series go straight onto the background, in the same image. With one
// they must not be painted here, or the hovered band would end up over them.
void InsightChartItem::paintLayer(QPainter& painter) const {
    _paintBackground(painter);
    if (!hasFrontLayer()) {
        paintFrontLayer(painter);
    }
}

void InsightChartItem::_paintBackground(QPainter& painter) const {
    const QRectF& plot = layout_.plot;
    for (std::size_t i = 0; i < shapes_.gridYs.size(); ++i) {
        // gridYs starts at the plot's bottom, so index 0 is the baseline and the rest are grid
        // lines.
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

// The series lie over the hovered band. Smoothed fills of many small shapes or of large areas are
// what a data change costs, so bars sit on device pixels (an aliased body between corners blitted
// from one drawn bar), markers are blitted from one drawn marker in the order they were, and the
// bands are filled aliased with their upper edges stroked smooth.
void InsightChartItem::paintFrontLayer(QPainter& painter) const {
    // Taken from the device being painted, since bars and markers are aligned to that device's
    // pixels.
    const double ratio = painter.device()->devicePixelRatioF();
    _paintBars(painter, ratio);
    painter.setPen(Qt::NoPen);
    painter.setRenderHint(QPainter::Antialiasing, false);
    // Bands come topmost first and share corners with their neighbours but do not overlap, so
    // their order does not change the picture.
    for (const auto& [polygon, color] : bands_) {
        painter.setBrush(_insightColor(color));
        painter.drawPolygon(polygon);
    }
    // Switched back on for the edges, the line and the filled area below, which are drawn smooth.
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setBrush(Qt::NoBrush);
    for (const auto& [edge, color] : bandEdges_) {
        QPen pen(_insightColor(color), 1);
        pen.setCapStyle(Qt::FlatCap);
        painter.setPen(pen);
        painter.drawLines(edge);
    }
    const auto strokeLine = [&] {
        // A series of fewer than two points has no stroke, though its marker is still drawn.
        if (!stroke_) {
            return;
        }
        QPen pen(_insightColor(stroke_->color), _kInsightLineWidth);
        painter.setBrush(Qt::NoBrush);
        // _buildFront fills either the segments or the polyline, so this test tells a long line
        // from a short one.
        if (!stroke_->segments.isEmpty()) {
            pen.setCapStyle(Qt::FlatCap);
            painter.setPen(pen);
            painter.drawLines(stroke_->segments);
        } else {
            pen.setJoinStyle(Qt::RoundJoin);
            pen.setCapStyle(Qt::RoundCap);
            painter.setPen(pen);
            painter.drawPolyline(stroke_->polyline);
        }
    };
    // In a stacked chart the line runs over its markers; in the line kinds below the markers lie
    // over the line.
    if (shapes_.stackTop) {
        _paintMarkers(painter, ratio, shapes_.stackTop->points, 3.5, 2.3, shapes_.stackTop->color);
        strokeLine();
    }
    if (shapes_.line) {
        // _insightLinePoints sets fillColor only together with the area, so testing the colour is
        // enough. The fill goes first, or it would tint the lower half of the stroke.
        if (shapes_.line->fillColor) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(_insightColor(*shapes_.line->fillColor));
            painter.drawPolygon(shapes_.line->area);
        }
        strokeLine();
        _paintMarkers(painter, ratio, shapes_.line->points, 4, 2.4, shapes_.line->color);
    }
}

// Works in whole device pixels and divides by the ratio only when drawing, so each image pixel
// lands on one device pixel.
void InsightChartItem::_paintBars(QPainter& painter, double ratio) const {
    // One drawn bar per colour and size: `rows` high, corners of the bar's radii (device pixels).
    struct Drawn {
        QRgb color;
        int width;
        int rows;
        double xRadius;
        double yRadius;
        QImage image;
    };
    std::vector<Drawn> drawn;
    // Finds or draws the image for a colour, size and pair of radii. The reference points into
    // `drawn`, and the next new bar may move that vector's contents, so it has to be used before
    // the following call.
    const auto drawnBar = [&](QRgb color, int width, int rows, double xRadius,
                              double yRadius) -> const QImage& {
        for (const Drawn& bar : drawn) {
            if (bar.color == color && bar.width == width && bar.rows == rows && bar.xRadius == xRadius &&
                bar.yRadius == yRadius) {
                return bar.image;
            }
        }
        QImage image(width, rows, QImage::Format_ARGB32_Premultiplied);
        // A new QImage starts with undefined pixels; without this fill the area outside the
        // rounded corners would show them.
        image.fill(Qt::transparent);
        {
            // The scope ends the painter before the image is given its ratio and moved into the
            // list.
            QPainter bar(&image);
            bar.setRenderHint(QPainter::Antialiasing);
            bar.setPen(Qt::NoPen);
            bar.setBrush(_insightColor(color));
            bar.drawRoundedRect(QRectF(0, 0, width, rows), xRadius, yRadius);
        }
        // Set after drawing. Set earlier, the painter would take the bar's device-pixel size as
        // logical units and draw it too large.
        image.setDevicePixelRatio(ratio);
        drawn.push_back({color, width, rows, xRadius, yRadius, std::move(image)});
        return drawn.back().image;
    };
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, false);
    for (const InsightBar& bar : shapes_.bars) {
        // Rounds the edges, not the size, so a bar's sides stay on the pixels nearest their true
        // place. At ratio 1.5, a bar from 10.2 to 20.4 has edges 15.3 and 30.6, so it starts at 15
        // and is 31 - 15 = 16 wide.
        const auto left = static_cast<int>(std::lround(bar.rect.left() * ratio));
        const auto top = static_cast<int>(std::lround(bar.rect.top() * ratio));
        const int width = static_cast<int>(std::lround(bar.rect.right() * ratio)) - left;
        const int height = static_cast<int>(std::lround(bar.rect.bottom() * ratio)) - top;
        // Bars for zero or negative values, and those that round to no pixels, are left out; an
        // image without width or height could not be painted on.
        if (bar.rect.height() <= 0 || width <= 0 || height <= 0) {
            continue;
        }
        // Held to half the bar so that opposite corners never overlap.
        const double xRadius = std::min(bar.radius * ratio, width / 2.0);
        const double yRadius = std::min(bar.radius * ratio, height / 2.0);
        // The rows that contain rounded corners. At ratio 1.5 a radius of 3 is 4.5 pixels and
        // takes 5 rows; a bar only 8 pixels high is held to a radius of 4 and takes 4.
        const int capRows = static_cast<int>(std::ceil(yRadius));
        const auto at = [ratio](double x, double y, double w, double h) {
            return QRectF(x / ratio, y / ratio, w / ratio, h / ratio);
        };
        // No straight body remains between the corners, so the bar is drawn in one piece. Its
        // height is then part of what identifies the image.
        if (height <= 2 * capRows) {
            const QImage& whole = drawnBar(bar.color, width, height, xRadius, yRadius);
            painter.drawImage(at(left, top, width, height), whole, QRectF(0, 0, width, height));
            continue;
        }
        // Just the two ends, one above the other. The image does not depend on the bar's height,
        // so taller bars of the same colour, width and radius share it.
        const QImage& ends = drawnBar(bar.color, width, 2 * capRows, xRadius, yRadius);
        painter.drawImage(at(left, top, width, capRows), ends, QRectF(0, 0, width, capRows));
        // Fills exactly the rows between the two ends. An overlap would show as a darker stripe
        // with a translucent colour.
        painter.fillRect(at(left, top + capRows, width, height - 2 * capRows), _insightColor(bar.color));
        painter.drawImage(at(left, top + height - capRows, width, capRows), ends,
                          QRectF(0, capRows, width, capRows));
    }
    painter.restore();
}

void InsightChartItem::_paintMarkers(QPainter& painter, double ratio, const std::vector<QPointF>& points,
                                     double outer, double inner, QRgb color) const {
    if (points.empty()) {
        return;
    }
    // A ring in the card's colour under a dot, drawn once and blitted on each point in turn, so a
    // later ring still covers an earlier dot where they meet.
    const int size = 2 * static_cast<int>(std::ceil(outer * ratio)) + 2;
    // With an outer radius of 4 at ratio 1.5 the side is 2 * 6 + 2 = 14. The extra pixel on each
    // side leaves room for the smoothed rim, and an even side makes size / 2 exact below.
    QImage marker(size, size, QImage::Format_ARGB32_Premultiplied);
    marker.fill(Qt::transparent);
    {
        QPainter draw(&marker);
        draw.setRenderHint(QPainter::Antialiasing);
        // The image still counts one dot per pixel here, so the painter is scaled by hand and the
        // radii can stay in logical units.
        draw.scale(ratio, ratio);
        const QPointF centre(size / 2.0 / ratio, size / 2.0 / ratio);
        _insightDisc(draw, centre, outer, colors_.disc);
        _insightDisc(draw, centre, inner, color);
    }
    marker.setDevicePixelRatio(ratio);
    const QRectF source(0, 0, size, size);
    for (const QPointF& point : points) {
        // Snaps the marker to whole device pixels so it is copied without resampling. At ratio 1.5
        // with a side of 14, a point at 20.3 gives round(30.45) - 7 = 23.
        const double x = static_cast<double>(std::lround(point.x() * ratio) - size / 2);
        const double y = static_cast<double>(std::lround(point.y() * ratio) - size / 2);
        painter.drawImage(QRectF(x / ratio, y / ratio, size / ratio, size / ratio), marker, source);
    }
}

// Turns shapes_ into what paintFrontLayer draws. It runs on each layout, so it first drops the
// previous results; a kind without bands or a line would otherwise keep the old ones.
void InsightChartItem::_buildFront(const PaletteColors& palette) {
    bands_.clear();
    bandEdges_.clear();
    stroke_.reset();
    for (const InsightBand& band : shapes_.bands) {
        const QRgb color = _insightOpaqueOver(band.color, _kInsightBandOpacity, palette.surface);
        // shapes_.bands runs from the top band down, so the first one added here is the topmost;
        // the test below depends on that order.
        bands_.emplace_back(band.polygon, color);
        // The band's upper edge (its first `slotCount` corners); the top band's lies under the
        // stack's line.
        if (bands_.size() == 1 && shapes_.stackTop) {
            continue;
        }
        QVector<QLineF> edge;
        const auto corners = std::min<qsizetype>(layout_.slotCount, band.polygon.size());
        // A single slot has no pair of corners, so its edge stays empty.
        for (qsizetype i = 1; i < corners; ++i) {
            edge.append(QLineF(band.polygon[i - 1], band.polygon[i]));
        }
        bandEdges_.emplace_back(std::move(edge), color);
    }
    // 40 points make a polyline; 41 make 40 separate segments.
    const auto strokeOf = [](const InsightLinePoints& line) {
        Stroke stroke{line.color, {}, {}};
        if (line.points.size() > _kInsightJoinedLinePoints) {
            stroke.segments.reserve(static_cast<qsizetype>(line.points.size() - 1));
            for (std::size_t i = 1; i < line.points.size(); ++i) {
                stroke.segments.append(QLineF(line.points[i - 1], line.points[i]));
            }
        } else {
            stroke.polyline = QPolygonF(QList<QPointF>(line.points.begin(), line.points.end()));
        }
        return stroke;
    };
    // insightChartShapes sets at most one of stackTop and line, so the two tests do not compete
    // for stroke_.
    if (shapes_.stackTop && shapes_.stackTop->points.size() >= 2) {
        stroke_ = strokeOf(*shapes_.stackTop);
    }
    if (shapes_.line && shapes_.line->points.size() >= 2) {
        stroke_ = strokeOf(*shapes_.line);
    }
}

// Kinds without a front layer already have their series in the layer below, where a band drawn now
// would cover them.
void InsightChartItem::paintActiveUnder(QPainter& painter, int index) const {
    if (!hasFrontLayer()) {
        return;
    }
    const QRectF band = insightHoveredBand(layout_, index);
    // The rectangle is empty for a slot out of range and for a slot too narrow to leave a band.
    if (!band.isEmpty()) {
        painter.fillRect(band, _insightColor(colors_.band));
    }
}

void InsightChartItem::paintActive(QPainter& painter, int index) const {
    // The selection survives a change of configuration, so the index may lie past the new slots.
    if (index < 0 || index >= layout_.slotCount) {
        return;
    }
    // The line may have fewer values than there are slots. Radii 5 and 3.1 exceed the 4 and 2.4 of
    // the normal marker, so the larger one covers it.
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
    // No value comes back with fewer than two stacked series; the guide and value badge are then
    // left out. The badge shows the top series' own value, not the stack's total.
    if (const auto y = layout_.stackedCenterYFor(index)) {
        painter.setPen(QPen(_insightColor(colors_.guide), 1));
        painter.drawLine(QPointF(plot.left(), *y), QPointF(plot.right(), *y));
        _drawBadge(painter, QPointF(plot.left() - 4, *y),
                   formatCompactNumber(layout_.topStackValueFor(index)), true);
    }
    const QStringList& categories = config_.config().categories;
    // The layout keeps one slot even without categories, so index 0 may have no label.
    if (index < categories.size()) {
        _drawBadge(painter, QPointF(x, plot.bottom() + 10), categories[index], false);
    }
}

// `anchor` is the middle of the badge's right edge when alignRight is set, otherwise its centre.
// The box is sized from the text in badgeFont_, so the same font must be set before drawing.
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

// An empty grid means no plot was laid out. -1 stands for no slot, which is what the constructor's
// handler treats as cleared.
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
    // Without a pointer the tooltip is placed from the slot's centre at half the plot's height.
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

// Called before the base handler in each event, because that handler may change the selection and
// so need a tooltip at the new position.
void InsightChartItem::_followPointer(QPointF position) {
    pointer_ = position;
}

void InsightChartItem::hoverEnterEvent(QHoverEvent* event) {
    _followPointer(event->position());
    DetailChartItem::hoverEnterEvent(event);
    refreshTooltip();
}

// A move within one slot leaves the active index as it was, yet the tooltip has to move, hence the
// refresh after the base handler.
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
