#pragma once

#include "app/theme/palette_colors.h"

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

class QJSEngine;
class QQmlEngine;

namespace varnelo {

class AppPalette;

// The fixed colours of the detail screen's charts and their cards. On the light themes (a white
// surface) they are the screen's own constants; on the dark theme they turn into darker
// counterparts, blended by the surface's lightness so they follow the palette's 200 ms change.
struct DetailChartColors {
    QRgb grid = 0;
    QRgb axisText = 0;
    QRgb hoverLine = 0;
    QRgb markerRing = 0;
    QRgb tooltipText = 0;
    QRgb tooltipShadow = 0;
    // The shadow of a selected range button: the brand colour, faint.
    QRgb selectedShadow = 0;
    QRgb onAccent = 0;

    bool operator==(const DetailChartColors&) const = default;
};

DetailChartColors detailChartColors(const PaletteColors& palette);
// A chart's ARGB colour with its alpha scaled by `alpha` (faded fills and lines).
QColor chartColor(QRgb color, double alpha = 1);
// 0 on a dark surface, 1 on a light one, smooth in between: how a chart blends its own fixed
// colours with their dark counterparts.
double detailChartLightWeight(const PaletteColors& palette);

// The palette the QML of `engine` reads as `AppPalette` (created on first use as QML would).
AppPalette* qmlAppPalette(QQmlEngine* engine);

// The same colours for QML, as the singleton `DetailChartStyle`.
class DetailChartStyle : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QColor tooltipText READ tooltipText NOTIFY colorsChanged)
    Q_PROPERTY(QColor tooltipShadow READ tooltipShadow NOTIFY colorsChanged)
    Q_PROPERTY(QColor selectedShadow READ selectedShadow NOTIFY colorsChanged)
    Q_PROPERTY(QColor onAccent READ onAccent NOTIFY colorsChanged)
    Q_PROPERTY(QColor markerRing READ markerRing NOTIFY colorsChanged)

public:
    explicit DetailChartStyle(AppPalette* palette, QObject* parent = nullptr);
    static DetailChartStyle* create(QQmlEngine* engine, QJSEngine* scriptEngine);

    QColor tooltipText() const { return QColor::fromRgba(colors_.tooltipText); }
    QColor tooltipShadow() const { return QColor::fromRgba(colors_.tooltipShadow); }
    QColor selectedShadow() const { return QColor::fromRgba(colors_.selectedShadow); }
    QColor onAccent() const { return QColor::fromRgba(colors_.onAccent); }
    QColor markerRing() const { return QColor::fromRgba(colors_.markerRing); }

signals:
    void colorsChanged();

private:
    void _follow();

    QPointer<AppPalette> palette_;
    DetailChartColors colors_;
};

} // namespace varnelo
