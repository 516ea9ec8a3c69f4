/*
 * Checks the desktop settings on two sides: loading and saving them in a key-value store, and
 * handing hotkey, autostart and title bar to the host platform. Loading fills absent keys with
 * defaults and brings the refresh interval to an allowed value. The host can refuse or throw; a
 * refusal becomes a fixed text for the user, while the text of a thrown failure is passed on as it
 * is. The autostart tests at the end use the null host on a temporary folder and so work on real
 * files.
 */
#include "data/services/app/system_settings_service.h"

#include "core/async/run_task.h"
#include "core/errors/app_exception.h"
#include "core/platform/null_host_platform.h"
#include "support/fake_host_platform.h"
#include "support/fake_key_value_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace varnelo;
using namespace varnelo::testing;

namespace {

// Runs the task and returns the message of its AppException, or "no failure" when it succeeds;
// other exceptions go through and fail the test. The task is taken by value and moved on because a
// QCoro task cannot be copied.
std::string settingsFailureText(QCoro::Task<> task) {
    try {
        runTask(std::move(task));
    } catch (const AppException& error) {
        return error.what();
    }
    return "no failure";
}

} // namespace

TEST(NormalizeRefreshInterval, NearestAllowedValueTiesToTheSmaller) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The allowed values are 0.5, 1, 2 and 5. 0.75 is equally far from 0.5 and 1 and goes to 0.5;
    // 3.5 is 1.5 away from both 2 and 5 and goes to 2, while 3.6 is nearer to 5. Finite values
    // outside the range end at the closer edge, but plus infinity gives 0.5 like NaN, not 5.
    const std::pair<double, double> cases[] = {
        {0.5, 0.5}, {1.0, 1.0},  {2.0, 2.0}, {5.0, 5.0},  {0.75, 0.5}, {0.8, 1.0}, {1.5, 1.0},  {3.5, 2.0},
        {3.6, 5.0}, {10.0, 5.0}, {0.0, 0.5}, {-3.0, 0.5}, {nan, 0.5},  {inf, 0.5}, {-inf, 0.5},
    };
    for (const auto& [minutes, expected] : cases) {
        SCOPED_TRACE(minutes);
        EXPECT_EQ(normalizeRefreshIntervalMinutes(minutes), expected);
    }
}

TEST(SystemSettingsService, NoStoredKeysGiveTheDefaults) {
    FakeKeyValueStore store;
    FakeHostPlatform host;
    const AppSystemSettings settings = runTask(AppSystemSettingsService(store, host).load());
    EXPECT_EQ(settings.hotkey, "Ctrl + Alt + V");
    EXPECT_FALSE(settings.autoStart);
    EXPECT_TRUE(settings.autoRefresh);
    EXPECT_EQ(settings.refreshIntervalMinutes, 0.5);
    EXPECT_TRUE(settings.autoCheckUpdates);
    EXPECT_EQ(settings.timestampSource, AppTimestampSource::local);
    // The interval is kept in minutes and may be a fraction: 0.5 gives 30 seconds, and 5.0 below
    // gives 300.
    EXPECT_EQ(settings.refreshInterval(), std::chrono::seconds(30));
    EXPECT_EQ(AppSystemSettings{}.copyWith({.refreshIntervalMinutes = 5.0}).refreshInterval(),
              std::chrono::seconds(300));
}

TEST(SystemSettingsService, StoredValuesAreReadAndTheIntervalNormalisedOnTheWayInAndOut) {
    FakeKeyValueStore store;
    FakeHostPlatform host;
    AppSystemSettingsService service(store, host);
    // These key names are the stored format. Renaming one would make values saved earlier look
    // absent and fall back to the defaults.
    store.setString("varnelo_system_hotkey", "");
    store.setBool("varnelo_system_auto_start", true);
    store.setBool("varnelo_system_auto_refresh", false);
    // 0.8 is 0.2 away from 1.0 but 0.3 away from 0.5, so it has to load as 1.0.
    store.setDouble("varnelo_system_refresh_interval_minutes", 0.8);
    store.setBool("varnelo_system_auto_check_updates", false);

    AppSystemSettings settings = runTask(service.load());
    // A stored empty hotkey stays empty (the user turned it off).
    EXPECT_EQ(settings.hotkey, "");
    EXPECT_TRUE(settings.autoStart);
    EXPECT_FALSE(settings.autoRefresh);
    EXPECT_EQ(settings.refreshIntervalMinutes, 1.0);
    EXPECT_FALSE(settings.autoCheckUpdates);

    store.setDouble("varnelo_system_refresh_interval_minutes", 10.0);
    EXPECT_EQ(runTask(service.load()).refreshIntervalMinutes, 5.0);

    // The save writes the normalised interval and "local" every time.
    settings.refreshIntervalMinutes = 0.8;
    runTask(service.save(settings));
    EXPECT_EQ(store.getDouble("varnelo_system_refresh_interval_minutes"), 1.0);
    EXPECT_EQ(store.getString("varnelo_system_timestamp_source"), "local");
    EXPECT_EQ(store.getString("varnelo_system_hotkey"), "");
    // With the key removed, only a fresh write can bring it back, so a save that skipped unchanged
    // values would fail here.
    store.remove("varnelo_system_timestamp_source");
    runTask(service.save(settings));
    EXPECT_EQ(store.getString("varnelo_system_timestamp_source"), "local");
    // The caller asked for 0.8 but the store holds 1.0, so the expected copy is adjusted before
    // the whole struct is compared.
    EXPECT_EQ(runTask(service.load()), settings.copyWith({.refreshIntervalMinutes = 1.0}));
}

TEST(SystemSettingsService, HostRefusalsBecomeTheUsersTextsAndHostFailuresPassUnchanged) {
    FakeKeyValueStore store;
    FakeHostPlatform host;
    AppSystemSettingsService service(store, host);

    // The host says no here without throwing. The service must turn that into an exception,
    // otherwise the caller would believe that the hotkey works.
    host.answerHotkey(false);
    EXPECT_EQ(settingsFailureText(service.registerHotkey("  Ctrl + Alt + V ")),
              "快捷键无效或已被其他程序占用");
    // The host gets the trimmed text.
    EXPECT_EQ(host.calls().back().text, "Ctrl + Alt + V");
    host.answerAutoStart(false);
    EXPECT_EQ(settingsFailureText(service.setAutoStart(true)), "开机自启设置失败");
    // A thrown failure keeps the host's own text; replacing it with the refusal message would hide
    // the real cause.
    host.failHotkey("宿主通道不可用");
    EXPECT_EQ(settingsFailureText(service.registerHotkey("Ctrl + Alt + V")), "宿主通道不可用");
    host.failTitleBar("标题栏通道不可用");
    EXPECT_EQ(settingsFailureText(service.setTitleBarTheme(0xff000000, true, 0xffffffff)),
              "标题栏通道不可用");
    // The fake records a call even when it then fails, so the arguments can still be read. Both
    // colours use the top bit and are therefore compared as unsigned numbers.
    EXPECT_EQ(host.calls().back().theme.backgroundColor, 0xff000000u);
    EXPECT_EQ(host.calls().back().theme.foregroundColor, 0xffffffffu);
    EXPECT_TRUE(host.calls().back().theme.dark);
}

TEST(SystemSettingsService, RefusedAutoStartLeavesTheHotkeyUnregistered) {
    FakeKeyValueStore store;
    FakeHostPlatform host;
    AppSystemSettingsService service(store, host);
    host.answerAutoStart(false);
    // Autostart is set first and its refusal ends the run, so the single recorded call shows that
    // the hotkey was not tried.
    EXPECT_EQ(settingsFailureText(service.applyDesktopSettings(AppSystemSettings{})), "开机自启设置失败");
    ASSERT_EQ(host.calls().size(), 1u);
    EXPECT_EQ(host.calls()[0].method, "setAutoStart");

    // The refusal was good for one call only, so this run succeeds without a new answer. The list
    // of calls still holds the earlier one, which puts the new calls at 1 and 2.
    runTask(service.applyDesktopSettings(
        AppSystemSettings{}.copyWith({.hotkey = "Ctrl + Alt + F12", .autoStart = true})));
    ASSERT_EQ(host.calls().size(), 3u);
    EXPECT_TRUE(host.calls()[1].enabled);
    EXPECT_EQ(host.calls()[2].text, "Ctrl + Alt + F12");
}

TEST(SystemSettingsService, AutostartEntryRoundTripOnDisk) {
    // The temporary folder takes the place of the user's configuration folder, so the real
    // autostart entries stay untouched, and it is deleted at the end of the test.
    QTemporaryDir config;
    // The space in the path is the point here: without quotes in the Exec line the command would
    // be split at it.
    const QString program = QStringLiteral("/opt/Varnelo app/Varnelo");
    NullHostPlatform host{XdgAutostart(config.path(), program)};
    FakeKeyValueStore store;
    AppSystemSettingsService service(store, host);
    const QString entry = config.path() + QStringLiteral("/autostart/varnelo.desktop");

    runTask(service.setAutoStart(true));
    QFile file(entry);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    // Closed before the entry is removed below, because some systems refuse to delete an open
    // file.
    file.close();
    EXPECT_TRUE(text.startsWith(QStringLiteral("[Desktop Entry]\n")));
    // The line breaks on both sides make sure that a whole line matches and not just part of a
    // longer one.
    EXPECT_TRUE(text.contains(QStringLiteral("\nExec=\"/opt/Varnelo app/Varnelo\"\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("\nType=Application\n")));
    EXPECT_TRUE(host.autostart().isEnabled());

    runTask(service.setAutoStart(false));
    EXPECT_FALSE(QFile::exists(entry));
    // Turning off what is already off succeeds.
    runTask(service.setAutoStart(false));

    // The null host has no global hotkey, but turning it off succeeds.
    EXPECT_EQ(settingsFailureText(service.registerHotkey("Ctrl + Alt + V")), "快捷键无效或已被其他程序占用");
    // runTask throws when the task fails, so returning from it is the check.
    runTask(service.registerHotkey(""));
}

TEST(SystemSettingsService, AutostartFailsWhenItsFolderIsAPlainFile) {
    QTemporaryDir config;
    // A plain file with the folder's name keeps the folder from being created. Unlike removed
    // write permissions, this also works for a user who may write everywhere.
    QFile blocker(config.path() + QStringLiteral("/autostart"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.write("not a folder");
    blocker.close();
    NullHostPlatform host{XdgAutostart(config.path(), QStringLiteral("/opt/Varnelo/Varnelo"))};
    FakeKeyValueStore store;
    AppSystemSettingsService service(store, host);

    // A failed write gives the same text as a refusal by the host, so the user sees one message
    // for both.
    EXPECT_EQ(settingsFailureText(service.setAutoStart(true)), "开机自启设置失败");
    // The file in the way must still be there; the service may not delete it to make room for its
    // folder.
    EXPECT_TRUE(QFileInfo(config.path() + QStringLiteral("/autostart")).isFile());
}
