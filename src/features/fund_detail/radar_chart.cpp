/*
 * Turns an evaluation map into named scores and lays them out as plain radar geometry for a given
 * size. The metrics keep their order from parsing through layout, and rings, spoke ends, score
 * vertices and name boxes all go through radarPoint with one shared list of angles. Centre, radius
 * and angles therefore have to be set before any point is computed.
 */
#include "features/fund_detail/radar_chart.h"

#include "core/json/json.h"
#include "core/json/json_text.h"
#include "data/models/fund_models.h"
#include "features/common/form_numbers.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace varnelo {

namespace {

constexpr int _kRings = 4;

bool _nonEmptyList(const Json& value) {
    return value.is_array() && !value.empty();
}

} // namespace

std::vector<RadarMetric> radarMetricsOf(const Json& evaluation) {
    const Json& categories = jsonField(evaluation, "categories");
    const Json& scores = jsonField(evaluation, "data");
    std::vector<RadarMetric> metrics;
    if (!_nonEmptyList(categories) || !_nonEmptyList(scores)) {
        return metrics;
    }
    // Names and scores pair by index, so the tail of the longer list is dropped: five names with
    // four scores give four metrics.
    const std::size_t count = std::min(categories.size(), scores.size());
    for (std::size_t i = 0; i < count; ++i) {
        RadarMetric metric;
        metric.name = categories[i].is_null() ? std::string("--") : asString(categories[i]);
        // An unreadable score keeps its metric at 0, so the axis stays and its vertex falls on the
        // centre.
        metric.score = finiteNumber(asDouble(scores[i])).value_or(0);
        metrics.push_back(std::move(metric));
    }
    return metrics;
}

std::optional<double> radarCompositeScore(const Json& evaluation) {
    return finiteNumber(asDouble(jsonField(evaluation, "avr")));
}

std::string radarCompositeText(const Json& evaluation) {
    const auto score = radarCompositeScore(evaluation);
    return score ? "综合评分 " + formatFixed(*score, 2) : std::string();
}

QPointF radarPoint(const RadarGeometry& geometry, double angle, double distance) {
    return {geometry.centre.x() + std::cos(angle) * distance,
            geometry.centre.y() + std::sin(angle) * distance};
}

RadarGeometry layoutRadar(const std::vector<RadarMetric>& metrics, QSizeF size,
                          const RadarNameSize& nameSize) {
    RadarGeometry geometry;
    geometry.centre = QPointF(size.width() / 2, size.height() / 2 + 6);
    geometry.radius = std::min(0.28 * size.width(), 0.3 * size.height());
    const std::size_t count = metrics.size();
    if (count == 0) {
        // Leaves before the division by count below; centre and radius are already set, drawable
        // stays false.
        return geometry;
    }
    geometry.drawable = true;
    for (std::size_t i = 0; i < count; ++i) {
        // Four metrics give -90, 0, 90 and 180 degrees; y grows downwards on screen, so -90 points
        // up.
        geometry.angles.push_back(static_cast<double>(i) * 2 * std::numbers::pi / static_cast<double>(count) -
                                  std::numbers::pi / 2);
    }
    for (int k = 1; k <= _kRings; ++k) {
        QPolygonF ring;
        for (const double angle : geometry.angles) {
            ring.append(radarPoint(geometry, angle, geometry.radius * k / _kRings));
        }
        geometry.rings.push_back(std::move(ring));
    }
    for (std::size_t i = 0; i < count; ++i) {
        const double angle = geometry.angles[i];
        geometry.spokeEnds.push_back(radarPoint(geometry, angle, geometry.radius));
        // Clamped only for drawing, the metric keeps its raw score: 72.5 lies at 0.725 of the
        // radius, 120 on the outermost ring.
        geometry.scores.append(
            radarPoint(geometry, angle, std::clamp(metrics[i].score, 0.0, 100.0) / 100 * geometry.radius));
        const QString name = QString::fromStdString(metrics[i].name);
        const QSizeF box = nameSize(name);
        const QPointF at = radarPoint(geometry, angle, geometry.radius + kRadarNameDistance);
        geometry.names.push_back(name);
        geometry.nameRects.emplace_back(at.x() - box.width() / 2, at.y() - box.height() / 2, box.width(),
                                        box.height());
    }
    return geometry;
}

} // namespace varnelo
