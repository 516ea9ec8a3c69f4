/*
 * Checks the colour palette, its timed transitions, the tag colours and the application font. The
 * palette takes its time from a FakeClock, so a transition moves when a test advances the clock
 * and every halfway colour can be computed exactly. Expected halfway colours come from
 * lerpPaletteColors, which has its own test against hand-worked values. One test joins the palette
 * to a mode controller over a fake store, so a button press runs from controller to palette to
 * animation.
 */
#include "app/theme/app_fonts.h"
#include "app/theme/app_palette.h"
#include "app/theme/app_theme_mode_controller.h"
#include "app/theme/tag_theme_colors.h"
#include "app/theme/theme_mode.h"
#include "support/fake_clock.h"
#include "support/fake_key_value_store.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QRawFont>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include <chrono>

namespace varnelo {
namespace {

using testing::FakeClock;
using namespace std::chrono_literals;

// Reduces a colour to 8 bits per channel with alpha. QColor's own equality also compares the
// colour spec and 16-bit channels, so two colours that look the same could differ there.
QRgb argb(const QColor& color) {
    return color.rgba();
}

TEST(AppPalette, AliasesEqualTheirStoredColoursInEveryTheme) {
    FakeClock clock(testing::utcInstant(2026, 3, 2));
    for (const QString& mode : themeModes()) {
        SCOPED_TRACE(mode.toStdString());
        AppPalette palette(clock, mode);
        struct Alias {
            const char* name;
            QColor alias;
            QColor stored;
        };
        // The pairs are read from one palette at rest, so both sides belong to the same moment of
        // the same theme.
        const Alias aliases[] = {
            {"brandAccent", palette.brandAccent(), palette.primary()},
            {"accentStrong", palette.accentStrong(), palette.primaryStrong()},
            {"accentSoft", palette.accentSoft(), palette.primarySoft()},
            {"inputFill", palette.inputFill(), palette.surfaceMuted()},
            {"subtleFill", palette.subtleFill(), palette.surfaceStrong()},
            {"panelFill", palette.panelFill(), palette.surfaceAlt()},
            {"textMuted", palette.textMuted(), palette.textSecondary()},
            {"softFill", palette.softFill(), palette.surfaceAlt()},
            {"selectionFill", palette.selectionFill(), palette.selectedBackground()},
            {"highlight", palette.highlight(), palette.warning()},
            {"info", palette.info(), palette.accent()},
        };
        for (const Alias& a : aliases) {
            SCOPED_TRACE(a.name);
            EXPECT_EQ(argb(a.alias), argb(a.stored));
        }
        // The strong fill is stored: its own value in steel-blue, the strong surface elsewhere.
        if (mode != QLatin1String("steel-blue")) {
            EXPECT_EQ(argb(palette.strongFill()), argb(palette.surfaceStrong()));
        }
    }
}

TEST(AppPalette, SteelBlueGivesTheScreensTheirNineteenColours) {
    FakeClock clock(testing::utcInstant(2026, 3, 2));
    AppPalette p(clock, QStringLiteral("steel-blue"));
    // strongFill (E8EEF7) differs here from subtleFill (E6EEF8), which the alias test ties to
    // surfaceStrong. A strongFill that merely forwarded to surfaceStrong would fail in this table.
    const std::pair<const char*, QRgb> expected[] = {
        {"brandAccent", 0xFF3B6EA8},    {"accentStrong", 0xFF2F5D8B}, {"accentSoft", 0xFFE6EEF8},
        {"inputFill", 0xFFF0F4FA},      {"subtleFill", 0xFFE6EEF8},   {"panelFill", 0xFFF7F9FD},
        {"textPrimary", 0xFF202A44},    {"textMuted", 0xFF687287},    {"textSecondary", 0xFF687287},
        {"border", 0xFFDEE3F0},         {"softFill", 0xFFF7F9FD},     {"strongFill", 0xFFE8EEF7},
        {"selectionFill", 0xFFDFE9F6},  {"rise", 0xFFD24B40},         {"fall", 0xFF238C64},
        {"highlight", 0xFFF0B429},      {"info", 0xFF3B82F6},         {"surface", 0xFFFFFFFF},
        {"pageBackground", 0xFFF9FAFF},
    };
    for (const auto& [name, value] : expected) {
        // A name that is not a property gives an invalid QColor, which reads as opaque black and
        // matches no value in the table.
        SCOPED_TRACE(name);
        // Read through the property system, as QML does.
        EXPECT_EQ(argb(p.property(name).value<QColor>()), value);
    }
}

TEST(AppPalette, RiseIsRedAndFallIsGreenInEveryTheme) {
    for (const QString& mode : themeModes()) {
        SCOPED_TRACE(mode.toStdString());
        const PaletteColors& colors = paletteColorsForMode(mode);
        // In steel-blue, rise D24B40 has red 210 over green 75, and fall 238C64 has green 140 over
        // red 35.
        EXPECT_GT(qRed(colors.rise), qGreen(colors.rise));
        EXPECT_GT(qGreen(colors.fall), qRed(colors.fall));
    }
    EXPECT_EQ(paletteColorsForMode(QStringLiteral("unknown")),
              paletteColorsForMode(QStringLiteral("steel-blue")));
}

TEST(AppPalette, InterpolatesEveryChannelLinearly) {
    const PaletteColors& dark = paletteColorsForMode(QStringLiteral("dark"));
    const PaletteColors& steel = paletteColorsForMode(QStringLiteral("steel-blue"));
    // Both ends must be exact, with no rounding left over, and a fraction past 1 is held at the
    // target instead of overshooting it.
    EXPECT_EQ(lerpPaletteColors(dark, steel, 0.0), dark);
    EXPECT_EQ(lerpPaletteColors(dark, steel, 1.0), steel);
    EXPECT_EQ(lerpPaletteColors(dark, steel, 1.7), steel);

    // Halves round up: primary red is (22 + 59) / 2 = 40.5, giving 41 (0x29). The alpha of
    // primarySoft is (51 + 255) / 2 = 153 (0x99), and its colour channels are mixed without being
    // multiplied by alpha.
    const PaletteColors half = lerpPaletteColors(dark, steel, 0.5);
    // primary 0xFF1677FF -> 0xFF3B6EA8; primarySoft 0x331677FF -> 0xFFE6EEF8 (alpha moves too).
    EXPECT_EQ(half.primary, 0xFF2973D4u);
    EXPECT_EQ(half.primarySoft, qRgba(0x7E, 0xB3, 0xFC, 0x99));
    EXPECT_EQ(half.surface, qRgba(0x89, 0x89, 0x89, 0xFF));
}

TEST(AppPalette, AThemeChangeMovesTheColoursOver200MillisecondsOnTheClock) {
    FakeClock clock(testing::utcInstant(2026, 3, 2));
    AppPalette palette(clock, QStringLiteral("dark"));
    QSignalSpy modes(&palette, &AppPalette::modeChanged);
    QSignalSpy colours(&palette, &AppPalette::colorsChanged);
    // A copy, because the palette's own colours change while the clock advances.
    const PaletteColors dark = palette.colors();
    const PaletteColors& steel = paletteColorsForMode(QStringLiteral("steel-blue"));

    palette.setMode(QStringLiteral("steel-blue"));
    EXPECT_EQ(palette.mode(), QStringLiteral("steel-blue"));
    EXPECT_EQ(modes.count(), 1);
    EXPECT_EQ(palette.colors(), dark); // nothing moved before the first step

    // 96 of 200 ms is a fraction of 0.48, so the movement is linear in time, without easing.
    clock.advance(96ms);
    EXPECT_EQ(palette.colors(), lerpPaletteColors(dark, steel, 0.48));
    EXPECT_TRUE(palette.isAnimating());

    clock.advance(104ms);
    EXPECT_EQ(palette.colors(), steel);
    EXPECT_FALSE(palette.isAnimating());
    // Twelve or more signals in 200 ms means a step of about 17 ms at most. The count must then
    // stay fixed and no timer may remain, or an idle palette would keep waking the program.
    const auto stepsTaken = colours.count();
    EXPECT_GE(stepsTaken, 12);
    clock.advance(1s);
    EXPECT_EQ(colours.count(), stepsTaken);
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(AppPalette, AChangeDuringATransitionStartsFromTheColoursShown) {
    FakeClock clock(testing::utcInstant(2026, 3, 2));
    AppPalette palette(clock, QStringLiteral("dark"));
    palette.setMode(QStringLiteral("steel-blue"));
    clock.advance(96ms);
    const PaletteColors midway = palette.colors();

    // The new transition has its own 200 ms and starts at the midway colours. Starting from the
    // full steel-blue colours would make the screen jump.
    palette.setMode(QStringLiteral("dark"));
    clock.advance(96ms);
    EXPECT_EQ(palette.colors(),
              lerpPaletteColors(midway, paletteColorsForMode(QStringLiteral("dark")), 0.48));
    clock.advance(200ms);
    EXPECT_EQ(palette.colors(), paletteColorsForMode(QStringLiteral("dark")));
}

TEST(AppPalette, FollowsTheThemeButtonWithATransition) {
    FakeClock clock(testing::utcInstant(2026, 3, 2));
    testing::FakeKeyValueStore store;
    store.setString(AppThemeModeController::kModeKey, "mist-purple");
    AppThemeModeController controller(store);
    controller.initialize();
    AppPalette palette(clock);
    // Following takes over the controller's current mode at once, without a transition. The
    // controller is initialized first, so that mode is already the stored one.
    followThemeMode(palette, controller);
    EXPECT_EQ(palette.colors(), paletteColorsForMode(QStringLiteral("mist-purple")));
    EXPECT_FALSE(palette.isAnimating());

    controller.cycle();
    EXPECT_EQ(palette.mode(), QStringLiteral("almond-warm"));
    EXPECT_TRUE(palette.isAnimating());
    clock.advance(200ms);
    EXPECT_EQ(palette.colors(), paletteColorsForMode(QStringLiteral("almond-warm")));
}

TEST(TagThemeColors, NamedThemesUseTheTableAndOthersThePalette) {
    const PaletteColors& palette = paletteColorsForMode(QStringLiteral("almond-warm"));
    // Values are matched by position; fromPalette shows the order: surfaceMuted, border,
    // textSecondary.
    const TagThemeColors teal{0x9EC4FBF1, 0x8D0D9488, 0xFF0F766E};
    const TagThemeColors cyan{0x9ECFFAFE, 0x8D0891B2, 0xFF0E7490};
    const TagThemeColors fromPalette{palette.surfaceMuted, palette.border, palette.textSecondary};
    // Case is ignored but blanks are not trimmed: "TeAL" finds teal while " teal" falls back to
    // the palette. "blue" shares the cyan entry.
    const std::pair<const char*, TagThemeColors> cases[] = {
        {"teal", teal},
        {"TeAL", teal},
        {"blue", cyan},
        {"cyan", cyan},
        {"green", {0x94DCFCE7, 0x9E16A34A, 0xFF15803D}},
        {"rose", {0x9EFFE4E6, 0x84BE123C, 0xFFBE123C}},
        {"default", fromPalette},
        {"", fromPalette},
        {" teal", fromPalette},
        {"magenta", fromPalette},
    };
    for (const auto& [name, expected] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(tagThemeColors(QString::fromUtf8(name), palette), expected);
    }
}

TEST(AppFont, ChineseTextFindsAFontWithItsGlyphs) {
    const QStringList& families = appFontFamilies();
    // indexOf gives -1 for a missing name. Requiring at least 1 here keeps the next check honest:
    // a missing Noto entry would give -1 + 1 = 0, which could only match a sans-serif at the
    // front.
    ASSERT_GE(families.indexOf(QStringLiteral("sans-serif")), 1);
    EXPECT_EQ(families.indexOf(QStringLiteral("Noto Sans CJK SC")) + 1,
              families.indexOf(QStringLiteral("sans-serif")));
    EXPECT_EQ(families.first(), QStringLiteral("Microsoft YaHei"));

    // On this machine the Chinese fonts of Windows and macOS are missing: the fallback must carry
    // the characters (a box has no glyph in the font that is actually used).
    const QFont font = appFont();
    const QString text = QStringLiteral("基金排行估算涨幅");
    // Asks for the font chosen for Simplified Chinese, which need not be the first family in the
    // list.
    const QRawFont raw = QRawFont::fromFont(font, QFontDatabase::SimplifiedChinese);
    ASSERT_TRUE(raw.isValid());
    EXPECT_TRUE(raw.supportsCharacter(text.at(0))) << raw.familyName().toStdString();
    for (const QChar c : text) {
        EXPECT_TRUE(raw.supportsCharacter(c)) << raw.familyName().toStdString();
    }
}

} // namespace
} // namespace varnelo
