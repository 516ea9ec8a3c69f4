#pragma once

#include <QRgb>
#include <QString>

#include <array>

namespace varnelo {

// The stored colours of one theme, in their field order, as 32-bit ARGB values. The last one,
// strongFill, is the strong fill of the watch-list and detail screens: its own value in
// "steel-blue", the theme's surfaceStrong elsewhere.
#define VARNELO_PALETTE_FIELDS(X)                                                                            \
    X(primary)                                                                                               \
    X(primaryStrong)                                                                                         \
    X(primarySoft)                                                                                           \
    X(surfaceMuted)                                                                                          \
    X(surfaceStrong)                                                                                         \
    X(surfaceAlt)                                                                                            \
    X(textPrimary)                                                                                           \
    X(textSecondary)                                                                                         \
    X(textHint)                                                                                              \
    X(border)                                                                                                \
    X(selectedBackground)                                                                                    \
    X(rise)                                                                                                  \
    X(fall)                                                                                                  \
    X(warning)                                                                                               \
    X(accent)                                                                                                \
    X(surface)                                                                                               \
    X(pageBackground)                                                                                        \
    X(strongFill)

struct PaletteColors {
#define VARNELO_PALETTE_MEMBER(name) QRgb name = 0;
    VARNELO_PALETTE_FIELDS(VARNELO_PALETTE_MEMBER)
#undef VARNELO_PALETTE_MEMBER

    bool operator==(const PaletteColors&) const = default;
};

// The colours of a mode (normalised first, so any text gives a palette).
const PaletteColors& paletteColorsForMode(const QString& mode);

// Each channel of each colour moved linearly from `from` (t = 0) to `to` (t = 1), rounded; t is
// clamped to 0..1.
PaletteColors lerpPaletteColors(const PaletteColors& from, const PaletteColors& to, double t);
QRgb lerpArgb(QRgb from, QRgb to, double t);

// Opacity of card shadows: 0.16 in the dark mode, 0.08 in the light ones.
double cardShadowAlpha(const QString& mode);

} // namespace varnelo
