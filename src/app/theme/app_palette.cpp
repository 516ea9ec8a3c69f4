/*
 * Blends the theme's colours over time. A mode change records the colours on screen as the start,
 * the new mode's as the target and the clock's current time; each step then computes the blend
 * from the elapsed time and schedules the next, so a late step catches up instead of lengthening
 * the transition. Stored colours reach QML through _show, while values derived from the mode
 * switch at once with modeChanged.
 */
#include "app/theme/app_palette.h"

#include "app/theme/app_theme_mode_controller.h"
#include "app/theme/tag_theme_colors.h"
#include "app/theme/theme_mode.h"

#include <QJSEngine>
#include <QPointer>
#include <QQmlEngine>

#include <algorithm>

namespace varnelo {

namespace {

constexpr const char* _kInstalledPaletteProperty = "_varneloAppPalette";

} // namespace

AppPalette::AppPalette(Clock& clock, const QString& mode, QObject* parent)
    : QObject(parent)
    , clock_(clock)
    , mode_(normalizeThemeMode(mode))
    , shown_(paletteColorsForMode(mode_))
    , from_(shown_)
    , target_(shown_) {}

AppPalette::~AppPalette() {
    // The pending step captures this, so it must not fire once the palette is gone.
    stepTimer_.cancel();
}

void AppPalette::installInto(QQmlEngine& engine, AppPalette& palette) {
    QJSEngine::setObjectOwnership(&palette, QJSEngine::CppOwnership);
    // The QPointer reads as null after the palette is destroyed, which sends create to its
    // fallback instead of a dangling object.
    engine.setProperty(_kInstalledPaletteProperty, QVariant::fromValue(QPointer<QObject>(&palette)));
}

AppPalette* AppPalette::create(QQmlEngine* engine, QJSEngine* /*scriptEngine*/) {
    const QVariant installed = engine->property(_kInstalledPaletteProperty);
    if (auto* palette = qobject_cast<AppPalette*>(installed.value<QPointer<QObject>>().data())) {
        QJSEngine::setObjectOwnership(palette, QJSEngine::CppOwnership);
        return palette;
    }
    // The engine owns this one (QML pages loaded on their own, as in tests of a single component).
    return new AppPalette(Clock::system(), QString::fromLatin1(kDefaultThemeMode));
}

bool AppPalette::isDark() const {
    return isDarkThemeMode(mode_);
}

double AppPalette::shadowAlpha() const {
    return cardShadowAlpha(mode_);
}

QColor AppPalette::error() const {
    return QColor::fromRgba(isDark() ? 0xFFFF6B6B : 0xFFD93025);
}

QColor AppPalette::errorSoft() const {
    // The dark fill is the error red at alpha 0x33, 51/255 or 20 %, so the surface behind shows
    // through; the light one is opaque.
    return QColor::fromRgba(isDark() ? 0x33FF6B6B : 0xFFFDECEA);
}

void AppPalette::setMode(const QString& mode) {
    const QString normalized = normalizeThemeMode(mode);
    // During a transition even its own mode passes this check and restarts the 200 ms from the
    // colours on screen.
    if (normalized == mode_ && !animating_) {
        return;
    }
    const bool modeMoved = normalized != mode_;
    mode_ = normalized;
    // Starting from the shown colours rather than the old target avoids a jump when the mode
    // changes mid-transition.
    from_ = shown_;
    target_ = paletteColorsForMode(mode_);
    startedAt_ = clock_.monotonicNow();
    animating_ = true;
    stepTimer_.cancel();
    stepTimer_ = clock_.schedule(kTransitionStep, [this] { _step(); });
    if (modeMoved) {
        emit modeChanged();
    }
}

void AppPalette::setModeImmediately(const QString& mode) {
    const QString normalized = normalizeThemeMode(mode);
    stepTimer_.cancel();
    animating_ = false;
    const bool modeMoved = normalized != mode_;
    mode_ = normalized;
    target_ = paletteColorsForMode(mode_);
    from_ = target_;
    if (modeMoved) {
        emit modeChanged();
    }
    _show(target_);
}

QVariantMap AppPalette::tagColors(const QString& themeName) const {
    const TagThemeColors colors = tagThemeColors(themeName, shown_);
    return {{QStringLiteral("background"), QColor::fromRgba(colors.background)},
            {QStringLiteral("border"), QColor::fromRgba(colors.border)},
            {QStringLiteral("text"), QColor::fromRgba(colors.text)}};
}

void AppPalette::_step() {
    const Duration elapsed = clock_.monotonicNow() - startedAt_;
    if (elapsed >= kTransition) {
        // Cleared before _show so that slots of the last colorsChanged already see isAnimating()
        // as false.
        animating_ = false;
        _show(target_);
        return;
    }
    const double t = std::chrono::duration<double>(elapsed) / std::chrono::duration<double>(kTransition);
    _show(lerpPaletteColors(from_, target_, t));
    // The last step lands on the end of the transition, not a frame after it.
    stepTimer_ = clock_.schedule(std::min(kTransitionStep, kTransition - elapsed), [this] { _step(); });
}

void AppPalette::_show(const PaletteColors& colors) {
    if (colors == shown_) {
        return;
    }
    shown_ = colors;
    emit colorsChanged();
}

void followThemeMode(AppPalette& palette, AppThemeModeController& controller) {
    palette.setModeImmediately(controller.mode());
    // With the palette as context object, destroying it drops the connection and the lambda that
    // refers to it.
    QObject::connect(&controller, &AppThemeModeController::modeChanged, &palette,
                     [&palette, &controller] { palette.setMode(controller.mode()); });
}

} // namespace varnelo
