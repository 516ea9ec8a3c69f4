/*
 * Looks up the badge colours of a tag by its theme name in a fixed table and falls back to colours
 * of the current palette. The named colours do not depend on the theme; the fallback does.
 */
#include "app/theme/tag_theme_colors.h"

#include "app/theme/palette_colors.h"

#include <array>
#include <string_view>

namespace varnelo {

namespace {

struct _NamedTagColors {
    std::string_view name;
    TagThemeColors colors;
};

// Each row gives background, border and text. The first two are translucent (0x9E is 158 of 255,
// about 62 %), so the badge takes on some of the surface below it; the text is opaque.
constexpr std::array<_NamedTagColors, 14> _kTagThemes = {{
    {"green", {0x94DCFCE7, 0x9E16A34A, 0xFF15803D}},
    {"orange", {0x9EFFEDD5, 0x8CEA580C, 0xFFB45309}},
    {"purple", {0x9EF3E8FF, 0x8D7E3AF2, 0xFF7E22CE}},
    {"red", {0x9EFFE4E6, 0x8DE11D48, 0xFFBE123C}},
    {"blue", {0x9ECFFAFE, 0x8D0891B2, 0xFF0E7490}},
    {"cyan", {0x9ECFFAFE, 0x8D0891B2, 0xFF0E7490}},
    {"sky", {0x9EE0F2FE, 0x8D0EA5E9, 0xFF0284C7}},
    {"amber", {0x9EFEF3C7, 0x8CD97706, 0xFFB45309}},
    {"lime", {0x9EECFCCB, 0x8C65A30D, 0xFF4D7C0F}},
    {"teal", {0x9EC4FBF1, 0x8D0D9488, 0xFF0F766E}},
    {"indigo", {0x9EE0E7FF, 0x854F46E5, 0xFF4338CA}},
    {"violet", {0x9EEDE9FE, 0x847C3AED, 0xFF6D28D9}},
    {"pink", {0x9EFCE7F3, 0x84DB2777, 0xFFBE185D}},
    {"rose", {0x9EFFE4E6, 0x84BE123C, 0xFFBE123C}},
}};

} // namespace

TagThemeColors tagThemeColors(const QString& name, const PaletteColors& palette) {
    const QByteArray lower = name.toLower().toUtf8();
    // The view points into `lower`, which therefore has to stay alive through the loop.
    const std::string_view key(lower.constData(), static_cast<std::size_t>(lower.size()));
    for (const auto& entry : _kTagThemes) {
        if (entry.name == key) {
            return entry.colors;
        }
    }
    return {palette.surfaceMuted, palette.border, palette.textSecondary};
}

} // namespace varnelo
