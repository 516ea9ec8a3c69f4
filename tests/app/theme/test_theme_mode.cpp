/*
 * Checks how a theme mode name is cleaned up, cycled, loaded and saved. Text from outside passes
 * through normalizeThemeMode, which gives one of five modes, and nextThemeMode steps through them
 * in a ring. The controller starts dark, takes its stored mode when initialize() is called, and
 * afterwards writes each change back to the store. A fake store supplies the stored values and the
 * read and write failures.
 */
#include "app/theme/app_theme_mode_controller.h"
#include "app/theme/theme_mode.h"
#include "support/fake_key_value_store.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

namespace varnelo {
namespace {

using testing::FakeKeyValueStore;

TEST(ThemeMode, NormalisesModesAndLegacyNames) {
    // Surrounding blanks are trimmed, but case counts: "Dark" is not "dark" and falls to
    // steel-blue like any unknown name. Of the old names here, pale-indigo alone maps to something
    // other than steel-blue.
    const std::pair<const char*, const char*> cases[] = {
        {"mist-purple", "mist-purple"},
        {"almond-warm", "almond-warm"},
        {"steel-blue", "steel-blue"},
        {"  coral-ivory \t", "coral-ivory"},
        {"dark", "dark"},
        {"pale-indigo", "mist-purple"},
        {"light", "steel-blue"},
        {"default", "steel-blue"},
        {"mica-blue", "steel-blue"},
        {"paper-gray", "steel-blue"},
        {"blue-gray", "steel-blue"},
        {"beige-brown", "steel-blue"},
        {"Dark", "steel-blue"},
        {"", "steel-blue"},
        {"sepia", "steel-blue"},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(normalizeThemeMode(QString::fromUtf8(input)), QString::fromUtf8(expected));
    }
}

TEST(ThemeMode, CyclesThroughAllFiveAndBackAndTreatsUnknownAsSteelBlue) {
    QString mode = QStringLiteral("mist-purple");
    QStringList seen;
    for (int i = 0; i < 5; ++i) {
        mode = nextThemeMode(mode);
        seen.append(mode);
    }
    // The extra parentheses keep the commas of the list from being split into macro arguments.
    EXPECT_EQ(seen, (QStringList{"almond-warm", "steel-blue", "coral-ivory", "dark", "mist-purple"}));
    // An unknown mode counts as steel-blue, whose successor is coral-ivory.
    EXPECT_EQ(nextThemeMode(QStringLiteral("whatever")), QStringLiteral("coral-ivory"));
}

TEST(AppThemeModeController, ReadsTheStoredModeOrTheLegacyFlag) {
    // An empty optional means the key is not written at all, which differs from storing an empty
    // text or false.
    struct Case {
        const char* name;
        std::optional<std::string> mode;
        std::optional<bool> legacyFlag;
        std::optional<std::string> legacyText; // a legacy key that is not a flag
        const char* expected;
    };
    // With nothing stored the result is dark, but an unreadable name such as "neon" gives
    // steel-blue: the mode key exists, so it is normalised and the legacy flag is not consulted.
    const Case cases[] = {
        {"nothing stored", std::nullopt, std::nullopt, std::nullopt, "dark"},
        {"legacy false", std::nullopt, false, std::nullopt, "steel-blue"},
        {"legacy true", std::nullopt, true, std::nullopt, "dark"},
        {"legacy key of another kind", std::nullopt, std::nullopt, "yes", "dark"},
        {"mode wins over the legacy flag", "almond-warm", false, std::nullopt, "almond-warm"},
        {"mode with blanks", " coral-ivory ", std::nullopt, std::nullopt, "coral-ivory"},
        {"legacy mode name", "pale-indigo", std::nullopt, std::nullopt, "mist-purple"},
        {"unknown mode", "neon", std::nullopt, std::nullopt, "steel-blue"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeKeyValueStore store;
        if (c.mode) {
            store.setString(AppThemeModeController::kModeKey, *c.mode);
        }
        if (c.legacyFlag) {
            store.setBool(AppThemeModeController::kLegacyDarkKey, *c.legacyFlag);
        }
        // This writes the same key as the flag above, so a case sets at most one of the two.
        if (c.legacyText) {
            store.setString(AppThemeModeController::kLegacyDarkKey, *c.legacyText);
        }
        AppThemeModeController controller(store);
        // Before initialize() the stored value has no effect.
        EXPECT_EQ(controller.mode(), QStringLiteral("dark"));
        controller.initialize();
        EXPECT_EQ(controller.mode(), QString::fromUtf8(c.expected));
    }
}

TEST(AppThemeModeController, AFailedReadLeavesDark) {
    FakeKeyValueStore store;
    // The stored mode is not dark, so a dark result shows that the failed read left the starting
    // mode alone.
    store.setString(AppThemeModeController::kModeKey, "steel-blue");
    store.failReads();
    AppThemeModeController controller(store);
    controller.initialize();
    EXPECT_EQ(controller.mode(), QStringLiteral("dark"));
}

TEST(AppThemeModeController, CycleShowsTheNextModeAtOnceAndStoresIt) {
    FakeKeyValueStore store;
    store.setString(AppThemeModeController::kModeKey, "coral-ivory");
    AppThemeModeController controller(store);
    controller.initialize();
    // Created after initialize(), so the signal count covers the cycle alone.
    QSignalSpy changes(&controller, &AppThemeModeController::modeChanged);

    // An empty string means the write succeeded; a failure returns its message.
    EXPECT_EQ(controller.cycle(), QString());
    EXPECT_EQ(controller.mode(), QStringLiteral("dark"));
    EXPECT_TRUE(controller.isDark());
    EXPECT_EQ(store.getString(AppThemeModeController::kModeKey), "dark");
    EXPECT_EQ(changes.count(), 1);

    // The normalised name is what gets stored: " beige-brown " is trimmed and then mapped to
    // steel-blue.
    EXPECT_EQ(controller.setMode(QStringLiteral(" beige-brown ")), QString());
    EXPECT_EQ(store.getString(AppThemeModeController::kModeKey), "steel-blue");
}

TEST(AppThemeModeController, AFailedWriteKeepsTheNewModeAndReportsTheFailure) {
    FakeKeyValueStore store;
    AppThemeModeController controller(store);
    store.failWrites("磁盘已满");
    const QString failure = controller.setMode(QStringLiteral("almond-warm"));
    EXPECT_TRUE(failure.contains(QStringLiteral("磁盘已满"))) << failure.toStdString();
    EXPECT_EQ(controller.mode(), QStringLiteral("almond-warm"));
    // The new mode lives in memory alone: the key stays absent, so healing the store does not
    // bring a late write.
    store.heal();
    EXPECT_FALSE(store.contains(AppThemeModeController::kModeKey));
}

} // namespace
} // namespace varnelo
