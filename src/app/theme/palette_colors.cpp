/*
 * Holds the colour set of each theme, picks one by mode name and blends two of them for a gradual
 * change. paletteColorsForMode normalises the text, takes its position in themeModes() and uses
 * that as the index into a table built on the first call, so the table and that list must keep the
 * same order. lerpPaletteColors goes through the shared field list and sends each colour to
 * lerpArgb, which blends the four channels separately.
 */
#include "app/theme/palette_colors.h"

#include "app/theme/theme_mode.h"

#include <algorithm>
#include <cmath>

namespace varnelo {

namespace {

PaletteColors _mistPurple() {
    PaletteColors c;
    c.primary = 0xFF5B5BD6;
    c.primaryStrong = 0xFF4F4FC8;
    c.primarySoft = 0xFFECEAFF;
    c.surfaceMuted = 0xFFF1F0FF;
    c.surfaceStrong = 0xFFECEAFF;
    c.surfaceAlt = 0xFFF7F6FE;
    c.textPrimary = 0xFF24213B;
    c.textSecondary = 0xFF6D6A80;
    c.textHint = 0xFF6D6A80;
    c.border = 0xFFDEDCF2;
    c.selectedBackground = 0xFFEAE7FF;
    c.rise = 0xFFD94B54;
    c.fall = 0xFF228F71;
    c.warning = 0xFFF0B429;
    c.accent = 0xFF5B5BD6;
    c.surface = 0xFFFFFFFF;
    c.pageBackground = 0xFFF8F7FF;
    // Must come after surfaceStrong is set: higher up it would copy the member's initial 0, a
    // fully transparent black.
    c.strongFill = c.surfaceStrong;
    return c;
}

PaletteColors _almondWarm() {
    PaletteColors c;
    c.primary = 0xFFA45A20;
    c.primaryStrong = 0xFF8F4A1A;
    c.primarySoft = 0xFFF5E6D1;
    c.surfaceMuted = 0xFFFFF4E8;
    c.surfaceStrong = 0xFFF5E6D1;
    c.surfaceAlt = 0xFFFFF8F1;
    c.textPrimary = 0xFF3B2A1C;
    c.textSecondary = 0xFF796B5E;
    c.textHint = 0xFF796B5E;
    c.border = 0xFFEBDDCB;
    c.selectedBackground = 0xFFF0DCC3;
    c.rise = 0xFFCC4E3B;
    c.fall = 0xFF258C67;
    c.warning = 0xFFF0B429;
    c.accent = 0xFFA45A20;
    c.surface = 0xFFFFFFFF;
    c.pageBackground = 0xFFFFFBF6;
    c.strongFill = c.surfaceStrong;
    return c;
}

PaletteColors _steelBlue() {
    PaletteColors c;
    c.primary = 0xFF3B6EA8;
    c.primaryStrong = 0xFF2F5D8B;
    c.primarySoft = 0xFFE6EEF8;
    c.surfaceMuted = 0xFFF0F4FA;
    c.surfaceStrong = 0xFFE6EEF8;
    c.surfaceAlt = 0xFFF7F9FD;
    c.textPrimary = 0xFF202A44;
    c.textSecondary = 0xFF687287;
    c.textHint = 0xFF687287;
    c.border = 0xFFDEE3F0;
    c.selectedBackground = 0xFFDFE9F6;
    c.rise = 0xFFD24B40;
    c.fall = 0xFF238C64;
    c.warning = 0xFFF0B429;
    c.accent = 0xFF3B82F6;
    c.surface = 0xFFFFFFFF;
    c.pageBackground = 0xFFF9FAFF;
    // Its own value, slightly off this theme's surfaceStrong (0xFFE6EEF8), so a change to one does
    // not carry over to the other.
    c.strongFill = 0xFFE8EEF7;
    return c;
}

PaletteColors _coralIvory() {
    PaletteColors c;
    c.primary = 0xFFC65A4C;
    c.primaryStrong = 0xFFB24B40;
    c.primarySoft = 0xFFFFE4E0;
    c.surfaceMuted = 0xFFFFF0EF;
    c.surfaceStrong = 0xFFFFE4E0;
    c.surfaceAlt = 0xFFFFF7F6;
    c.textPrimary = 0xFF3A2528;
    c.textSecondary = 0xFF7B6669;
    c.textHint = 0xFF7B6669;
    c.border = 0xFFF0DADA;
    c.selectedBackground = 0xFFF5DBD8;
    c.rise = 0xFFD94F45;
    c.fall = 0xFF238C64;
    c.warning = 0xFFF0B429;
    c.accent = 0xFFC65A4C;
    c.surface = 0xFFFFFFFF;
    c.pageBackground = 0xFFFFF8F8;
    c.strongFill = c.surfaceStrong;
    return c;
}

PaletteColors _dark() {
    PaletteColors c;
    c.primary = 0xFF1677FF;
    c.primaryStrong = 0xFF4096FF;
    // Alpha 0x33 is 51 of 255, or 20 %: this tint lets what lies under it show through, while the
    // light themes use an opaque primarySoft.
    c.primarySoft = 0x331677FF;
    c.surfaceMuted = 0xFF171717;
    c.surfaceStrong = 0xFF242424;
    c.surfaceAlt = 0xFF141414;
    c.textPrimary = 0xFFE8E8E8;
    c.textSecondary = 0xFF8A8A8A;
    c.textHint = 0xFF8A8A8A;
    c.border = 0xFF242424;
    c.selectedBackground = 0xFF182335;
    c.rise = 0xFFF04C64;
    c.fall = 0xFF20B985;
    c.warning = 0xFFD6A900;
    c.accent = 0xFF1677FF;
    c.surface = 0xFF121212;
    c.pageBackground = 0xFF0D0D0D;
    c.strongFill = c.surfaceStrong;
    return c;
}

// Rounds to the nearest step, halves away from zero: 0 to 255 at t = 0.5 gives 127.5, so 128.
// Truncation would make the blend lean towards the lower value.
int _lerpChannel(int from, int to, double t) {
    return std::clamp(static_cast<int>(std::lround(from + (to - from) * t)), 0, 255);
}

} // namespace

const PaletteColors& paletteColorsForMode(const QString& mode) {
    // Same order as themeModes(): a theme added, removed or moved there needs the same change
    // here. The array is static, so the returned reference stays valid after the call.
    static const std::array<PaletteColors, 5> palettes = {_mistPurple(), _almondWarm(), _steelBlue(),
                                                          _coralIvory(), _dark()};
    // The normalised name is in the list, so indexOf does not return -1; unknown text becomes
    // "steel-blue", index 2.
    const auto index = themeModes().indexOf(normalizeThemeMode(mode));
    return palettes.at(static_cast<std::size_t>(index));
}

QRgb lerpArgb(QRgb from, QRgb to, double t) {
    t = std::clamp(t, 0.0, 1.0);
    // Alpha is blended like the colours: primarySoft from a light theme to the dark one at t = 0.5
    // goes from 255 to 51 through 153.
    return qRgba(_lerpChannel(qRed(from), qRed(to), t), _lerpChannel(qGreen(from), qGreen(to), t),
                 _lerpChannel(qBlue(from), qBlue(to), t), _lerpChannel(qAlpha(from), qAlpha(to), t));
}

PaletteColors lerpPaletteColors(const PaletteColors& from, const PaletteColors& to, double t) {
    PaletteColors result;
// Expands to one assignment per listed field, so a new field is blended without a change here, but
// it stays 0 until each palette function sets it.
#define VARNELO_PALETTE_LERP(name) result.name = lerpArgb(from.name, to.name, t);
    VARNELO_PALETTE_FIELDS(VARNELO_PALETTE_LERP)
#undef VARNELO_PALETTE_LERP
    return result;
}

double cardShadowAlpha(const QString& mode) {
    return isDarkThemeMode(mode) ? 0.16 : 0.08;
}

} // namespace varnelo
