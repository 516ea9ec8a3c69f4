/*
 * Draws a radar of metric scores and supplies the value type that carries the metrics in. New
 * metrics go through setMetrics, which stores them and asks for a redraw; layoutChart then turns
 * them into geometry and takes the highlight colour, and paintLayer draws from those two alone.
 * The layout has to come before the painting, because paintLayer computes no positions of its own.
 * The hover overrides are stubs that report no index, no marker and an empty tooltip.
 */
#include "features/fund_detail/charts/radar_chart_item.h"

#include "features/fund_detail/charts/detail_chart_style.h"

#include <QPainter>

namespace varnelo {

namespace {

constexpr double _kRingAlpha = 0.38;
constexpr double _kSpokeAlpha = 0.34;
constexpr double _kScoreFillAlpha = 0.26;
constexpr double _kScoreLineWidth = 2;
constexpr int _kNameFlags = Qt::AlignHCenter | Qt::AlignVCenter | Qt::TextWordWrap;

const std::vector<RadarMetric>& _noMetrics() {
    static const std::vector<RadarMetric> none;
    return none;
}

} // namespace

RadarMetricSet::RadarMetricSet(std::vector<RadarMetric> metrics)
    : metrics_(std::make_shared<const std::vector<RadarMetric>>(std::move(metrics))) {}

const std::vector<RadarMetric>& RadarMetricSet::metrics() const {
    // A default-constructed set holds no vector, so the shared empty one stands in and the
    // returned reference is valid in both cases.
    return metrics_ ? *metrics_ : _noMetrics();
}

bool RadarMetricSet::operator==(const RadarMetricSet& other) const {
    // Copies share one vector, so the pointer test settles them without comparing metrics. Going
    // through metrics() also makes a default-constructed set equal to one built from an empty
    // vector.
    return metrics_ == other.metrics_ || metrics() == other.metrics();
}

RadarChartItem::RadarChartItem(QQuickItem* parent)
    : DetailChartItem(parent)
    , nameFont_(chartFont(kRadarNameFontSize)) {
    nameFont_.setWeight(QFont::Medium);
    setPointerRules({.hoverSelects = false, .releaseClears = true});
}

void RadarChartItem::setMetrics(const RadarMetricSet& metrics) {
    if (metrics == metrics_) {
        return;
    }
    metrics_ = metrics;
    emit metricsChanged();
    invalidateChart();
}

void RadarChartItem::layoutChart(QSizeF size, const PaletteColors& palette) {
    highlight_ = palette.warning;
    geometry_ = layoutRadar(metrics_.metrics(), size, [this](const QString& name) {
        // Measured with the same font, width and flags that paintLayer draws with. If one of them
        // changed on one side only, the names would wrap differently from the rectangles reserved
        // for them.
        return chartWrappedTextSize(nameFont_, name, kRadarNameWidth, _kNameFlags);
    });
}

bool RadarChartItem::chartHasData() const {
    return !metrics_.isEmpty();
}

void RadarChartItem::paintLayer(QPainter& painter) const {
    if (!geometry_.drawable) {
        return;
    }
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(chartColor(highlight_, _kRingAlpha), 1));
    for (const QPolygonF& ring : geometry_.rings) {
        painter.drawPolygon(ring);
    }
    painter.setPen(QPen(chartColor(highlight_, _kSpokeAlpha), 1));
    for (const QPointF& end : geometry_.spokeEnds) {
        painter.drawLine(geometry_.centre, end);
    }
    // Filled without antialiasing (the raster engine's antialiased fill is slow); the outline
    // drawn next covers its edges.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setPen(Qt::NoPen);
    painter.setBrush(chartColor(highlight_, _kScoreFillAlpha));
    painter.drawPolygon(geometry_.scores);
    // Brings the antialiasing hint back to what it was before the fill, so the outline and the
    // names are not drawn with it switched off.
    painter.restore();
    QPen outline(chartColor(highlight_), _kScoreLineWidth);
    outline.setJoinStyle(Qt::RoundJoin);
    painter.setPen(outline);
    painter.setBrush(Qt::NoBrush);
    painter.drawPolygon(geometry_.scores);

    painter.setFont(nameFont_);
    painter.setPen(chartColor(highlight_));
    // names and nameRects run in parallel: entry i of one belongs to entry i of the other.
    for (std::size_t i = 0; i < geometry_.names.size(); ++i) {
        painter.drawText(geometry_.nameRects[i], _kNameFlags, geometry_.names[i]);
    }
}

void RadarChartItem::paintActive(QPainter& /*painter*/, int /*index*/) const {}

int RadarChartItem::indexAt(QPointF /*position*/) const {
    return -1;
}

DetailChartTooltip RadarChartItem::tooltipFor(int /*index*/) const {
    return {};
}

} // namespace varnelo
