#pragma once

#include "app/theme/palette_colors.h"
#include "core/async/clock.h"

#include <QColor>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

class QJSEngine;
class QQmlEngine;

namespace varnelo {

class AppThemeModeController;

// The colours of the current theme, read by every screen as the QML singleton `AppPalette`. A mode
// change moves every colour linearly to the new theme's in 200 ms, on the injected clock.
//
// Besides the stored colours it offers the names the watch-list and detail screens use, as
// read-only aliases of stored colours that share their change signal. One name differs in meaning:
// `accent` is the pager and chart blue; the brand colour under the screens' name is `brandAccent`
// (the same as `primary`).
class AppPalette : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString mode READ mode NOTIFY modeChanged)
    Q_PROPERTY(bool dark READ isDark NOTIFY modeChanged)
    Q_PROPERTY(double shadowAlpha READ shadowAlpha NOTIFY modeChanged)
    // Error text and its box fill: fixed per brightness (no theme of ours defines one).
    Q_PROPERTY(QColor error READ error NOTIFY modeChanged)
    Q_PROPERTY(QColor errorSoft READ errorSoft NOTIFY modeChanged)
    Q_PROPERTY(QColor primary READ primary NOTIFY colorsChanged)
    Q_PROPERTY(QColor primaryStrong READ primaryStrong NOTIFY colorsChanged)
    Q_PROPERTY(QColor primarySoft READ primarySoft NOTIFY colorsChanged)
    Q_PROPERTY(QColor surfaceMuted READ surfaceMuted NOTIFY colorsChanged)
    Q_PROPERTY(QColor surfaceStrong READ surfaceStrong NOTIFY colorsChanged)
    Q_PROPERTY(QColor surfaceAlt READ surfaceAlt NOTIFY colorsChanged)
    Q_PROPERTY(QColor textPrimary READ textPrimary NOTIFY colorsChanged)
    Q_PROPERTY(QColor textSecondary READ textSecondary NOTIFY colorsChanged)
    Q_PROPERTY(QColor textHint READ textHint NOTIFY colorsChanged)
    Q_PROPERTY(QColor border READ border NOTIFY colorsChanged)
    Q_PROPERTY(QColor selectedBackground READ selectedBackground NOTIFY colorsChanged)
    Q_PROPERTY(QColor rise READ rise NOTIFY colorsChanged)
    Q_PROPERTY(QColor fall READ fall NOTIFY colorsChanged)
    Q_PROPERTY(QColor warning READ warning NOTIFY colorsChanged)
    Q_PROPERTY(QColor accent READ accent NOTIFY colorsChanged)
    Q_PROPERTY(QColor surface READ surface NOTIFY colorsChanged)
    Q_PROPERTY(QColor pageBackground READ pageBackground NOTIFY colorsChanged)
    Q_PROPERTY(QColor strongFill READ strongFill NOTIFY colorsChanged)
    Q_PROPERTY(QColor brandAccent READ brandAccent NOTIFY colorsChanged)
    Q_PROPERTY(QColor accentStrong READ accentStrong NOTIFY colorsChanged)
    Q_PROPERTY(QColor accentSoft READ accentSoft NOTIFY colorsChanged)
    Q_PROPERTY(QColor inputFill READ inputFill NOTIFY colorsChanged)
    Q_PROPERTY(QColor subtleFill READ subtleFill NOTIFY colorsChanged)
    Q_PROPERTY(QColor panelFill READ panelFill NOTIFY colorsChanged)
    Q_PROPERTY(QColor textMuted READ textMuted NOTIFY colorsChanged)
    Q_PROPERTY(QColor softFill READ softFill NOTIFY colorsChanged)
    Q_PROPERTY(QColor selectionFill READ selectionFill NOTIFY colorsChanged)
    Q_PROPERTY(QColor highlight READ highlight NOTIFY colorsChanged)
    Q_PROPERTY(QColor info READ info NOTIFY colorsChanged)

public:
    static constexpr Duration kTransition = std::chrono::milliseconds(200);
    // Time between two animation steps (about one frame).
    static constexpr Duration kTransitionStep = std::chrono::milliseconds(16);

    // Starts in `mode` without an animation. `clock` must outlive the palette.
    explicit AppPalette(Clock& clock, const QString& mode = QStringLiteral("dark"),
                        QObject* parent = nullptr);
    ~AppPalette() override;

    // Makes `palette` the `AppPalette` singleton of `engine`'s QML (before the first QML that uses
    // it is loaded). Without one the engine makes a dark palette of its own on the system clock.
    static void installInto(QQmlEngine& engine, AppPalette& palette);
    static AppPalette* create(QQmlEngine* engine, QJSEngine* scriptEngine);

    QString mode() const { return mode_; }
    bool isDark() const;
    double shadowAlpha() const;
    QColor error() const;
    QColor errorSoft() const;

    // The colours shown now (between two themes while a change animates).
    const PaletteColors& colors() const { return shown_; }
    bool isAnimating() const { return animating_; }

    // Switches to `mode` (normalised) with the 200 ms transition; the mode itself changes at once.
    void setMode(const QString& mode);
    // Switches without a transition (the first theme of a run).
    void setModeImmediately(const QString& mode);

    // Background, border and text of a tag badge for a tag theme name ("background", "border",
    // "text" as colours).
    Q_INVOKABLE QVariantMap tagColors(const QString& themeName) const;

    QColor primary() const { return QColor::fromRgba(shown_.primary); }
    QColor primaryStrong() const { return QColor::fromRgba(shown_.primaryStrong); }
    QColor primarySoft() const { return QColor::fromRgba(shown_.primarySoft); }
    QColor surfaceMuted() const { return QColor::fromRgba(shown_.surfaceMuted); }
    QColor surfaceStrong() const { return QColor::fromRgba(shown_.surfaceStrong); }
    QColor surfaceAlt() const { return QColor::fromRgba(shown_.surfaceAlt); }
    QColor textPrimary() const { return QColor::fromRgba(shown_.textPrimary); }
    QColor textSecondary() const { return QColor::fromRgba(shown_.textSecondary); }
    QColor textHint() const { return QColor::fromRgba(shown_.textHint); }
    QColor border() const { return QColor::fromRgba(shown_.border); }
    QColor selectedBackground() const { return QColor::fromRgba(shown_.selectedBackground); }
    QColor rise() const { return QColor::fromRgba(shown_.rise); }
    QColor fall() const { return QColor::fromRgba(shown_.fall); }
    QColor warning() const { return QColor::fromRgba(shown_.warning); }
    QColor accent() const { return QColor::fromRgba(shown_.accent); }
    QColor surface() const { return QColor::fromRgba(shown_.surface); }
    QColor pageBackground() const { return QColor::fromRgba(shown_.pageBackground); }
    QColor strongFill() const { return QColor::fromRgba(shown_.strongFill); }

    QColor brandAccent() const { return primary(); }
    QColor accentStrong() const { return primaryStrong(); }
    QColor accentSoft() const { return primarySoft(); }
    QColor inputFill() const { return surfaceMuted(); }
    QColor subtleFill() const { return surfaceStrong(); }
    QColor panelFill() const { return surfaceAlt(); }
    QColor textMuted() const { return textSecondary(); }
    QColor softFill() const { return surfaceAlt(); }
    QColor selectionFill() const { return selectedBackground(); }
    QColor highlight() const { return warning(); }
    QColor info() const { return accent(); }

signals:
    void modeChanged();
    void colorsChanged();

private:
    void _step();
    void _show(const PaletteColors& colors);

    Clock& clock_;
    QString mode_;
    PaletteColors shown_;
    PaletteColors from_;
    PaletteColors target_;
    Duration startedAt_{};
    bool animating_ = false;
    TimerHandle stepTimer_;
};

// Makes `palette` show the controller's mode now (no transition) and move to each later mode with
// the transition. `controller` must outlive `palette`.
void followThemeMode(AppPalette& palette, AppThemeModeController& controller);

} // namespace varnelo
