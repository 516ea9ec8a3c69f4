/*
 * Blends the charts' fixed light and dark colours by how light the palette's surface is, and hands
 * the result to painters as plain values and to QML through a singleton. DetailChartStyle calls
 * detailChartColors once at construction and again in _follow when the palette signals a change.
 * It keeps the last result in colors_ and emits colorsChanged only when the new one differs.
 */
#include "features/fund_detail/charts/detail_chart_style.h"

#include "app/theme/app_palette.h"

#include <QQmlEngine>

#include <algorithm>

namespace varnelo {

namespace {

// The colours on a white card, as the screen names them, and their counterparts on a dark one.
constexpr DetailChartColors _kOnLight{0xFFECEEF3, 0xFF7A7A7A, 0xFFD8DCE5, 0xFFFFFFFF,
                                      0xFF555555, 0x120F172A, 0,          0xFFFFFFFF};
// The values are positional, in the field order of DetailChartColors, so a field added or moved
// there has to be added or moved in both tables.
constexpr DetailChartColors _kOnDark{0xFF2A2A2A, 0xFF8A8A8A, 0xFF3C3C3C, 0xFF121212,
                                     0xFFB4B4B4, 0x66000000, 0,          0xFFFFFFFF};
constexpr int _kSelectedShadowAlpha = 0x29;

// 0 on a dark surface, 1 on a light one, smooth in between (while the theme changes).
double _lightWeight(QRgb surface) {
    const double lightness = qGray(surface) / 255.0;
    // Lightness up to 0.25 gives 0 and from 0.75 on gives 1; a grey of 128 is 0.502, so t is 0.504
    // and the smoothed weight about 0.506.
    const double t = std::clamp((lightness - 0.25) / 0.5, 0.0, 1.0);
    return t * t * (3 - 2 * t);
}

} // namespace

double detailChartLightWeight(const PaletteColors& palette) {
    return _lightWeight(palette.surface);
}

QColor chartColor(QRgb color, double alpha) {
    QColor result = QColor::fromRgba(color);
    // Multiplies the colour's own alpha instead of replacing it: 0x66 is 0.4, so an `alpha` of 0.5
    // gives 0.2.
    result.setAlphaF(static_cast<float>(result.alphaF() * alpha));
    return result;
}

DetailChartColors detailChartColors(const PaletteColors& palette) {
    const double t = _lightWeight(palette.surface);
    DetailChartColors colors;
    colors.grid = lerpArgb(_kOnDark.grid, _kOnLight.grid, t);
    colors.axisText = lerpArgb(_kOnDark.axisText, _kOnLight.axisText, t);
    colors.hoverLine = lerpArgb(_kOnDark.hoverLine, _kOnLight.hoverLine, t);
    colors.markerRing = palette.surface;
    colors.tooltipText = lerpArgb(_kOnDark.tooltipText, _kOnLight.tooltipText, t);
    colors.tooltipShadow = lerpArgb(_kOnDark.tooltipShadow, _kOnLight.tooltipShadow, t);
    colors.selectedShadow =
        (palette.primary & 0x00FFFFFFU) | (static_cast<QRgb>(_kSelectedShadowAlpha) << 24);
    colors.onAccent = _kOnLight.onAccent;
    return colors;
}

AppPalette* qmlAppPalette(QQmlEngine* engine) {
    if (!engine) {
        return nullptr;
    }
    // Looked up each time: the type is registered only once the module was first imported.
    const int typeId = qmlTypeId("Varnelo", 1, 0, "AppPalette");
    return typeId < 0 ? nullptr : engine->singletonInstance<AppPalette*>(typeId);
}

DetailChartStyle::DetailChartStyle(AppPalette* palette, QObject* parent)
    : QObject(parent)
    , palette_(palette) {
    // Without a palette the colours are computed once and then stay fixed, since no signal is
    // connected.
    colors_ = detailChartColors(palette_ ? palette_->colors() : paletteColorsForMode(QString()));
    if (palette_) {
        connect(palette_, &AppPalette::colorsChanged, this, &DetailChartStyle::_follow);
    }
}

DetailChartStyle* DetailChartStyle::create(QQmlEngine* engine, QJSEngine* /*scriptEngine*/) {
    return new DetailChartStyle(qmlAppPalette(engine));
}

void DetailChartStyle::_follow() {
    const DetailChartColors colors = detailChartColors(palette_->colors());
    if (colors == colors_) {
        return;
    }
    colors_ = colors;
    emit colorsChanged();
}

} // namespace varnelo
