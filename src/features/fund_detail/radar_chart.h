#pragma once

#include "core/json/json_fwd.h"

#include <QPointF>
#include <QPolygonF>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace varnelo {

// The evaluation radar of the compare tab ("业绩评价"): metrics of the per-fund script's evaluation
// map ({"categories", "data", "avr"}, read through performanceEvaluationDataOf) and the radar's
// geometry. Plain functions.

struct RadarMetric {
    std::string name; // trimmed; "--" for none
    double score = 0; // 0 when unreadable (none, "NaN", "Infinity")

    bool operator==(const RadarMetric&) const = default;
};

// One metric per index of the shorter of "categories" and "data"; none when either is missing,
// not a list or empty.
std::vector<RadarMetric> radarMetricsOf(const Json& evaluation);
// "avr" as a finite number ("72.5", "72.5%" and 72.5 alike); none when it does not read.
std::optional<double> radarCompositeScore(const Json& evaluation);
// "综合评分 72.50"; empty without a composite score.
std::string radarCompositeText(const Json& evaluation);

inline constexpr double kRadarNameWidth = 80;
inline constexpr double kRadarNameFontSize = 12;
inline constexpr double kRadarNameDistance = 26;

// The size of a metric's name wrapped within 80 px in the name font.
using RadarNameSize = std::function<QSizeF(const QString&)>;

struct RadarGeometry {
    bool drawable = false; // at least one metric
    QPointF centre;
    double radius = 0;
    std::vector<double> angles;   // radians; the first axis up, the rest clockwise on screen
    std::vector<QPolygonF> rings; // k = 1 … 4 at k ÷ 4 of the radius
    std::vector<QPointF> spokeEnds;
    QPolygonF scores; // at clamp(score, 0, 100) ÷ 100 of the radius
    std::vector<QString> names;
    std::vector<QRectF> nameRects; // centred at radius + 26 on their axes
};

// Centre (W ÷ 2, H ÷ 2 + 6), radius min(0.28 W, 0.3 H).
RadarGeometry layoutRadar(const std::vector<RadarMetric>& metrics, QSizeF size,
                          const RadarNameSize& nameSize);
// The point at `distance` from the centre on the axis of `angle`.
QPointF radarPoint(const RadarGeometry& geometry, double angle, double distance);

} // namespace varnelo
