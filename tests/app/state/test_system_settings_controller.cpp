/*
 * Checks how system settings travel between the store, the host platform and the published
 * settings object. The order differs by setting: hotkey and auto start go to the host first and
 * are published and stored only if it accepts, while the refresh interval and the switches are
 * published first and then saved. Each test seeds the fakes before it makes the controller,
 * because the stored values are read and applied to the host during the load that
 * makeSettingsController waits for.
 */
#include "app/state/system_settings_controller.h"

#include "core/async/run_task.h"
#include "core/errors/app_exception.h"
#include "support/fake_host_platform.h"
#include "support/fake_key_value_store.h"
#include "support/pending_task.h"

#include <gtest/gtest.h>

using namespace varnelo;
using namespace varnelo::testing;

namespace {

class SystemSettingsControllerTest : public ::testing::Test {
protected:
    // Runs the load to its end, so a test that needs different stored values or a host refusal at
    // start must set them before this call.
    std::unique_ptr<AppSystemSettingsController> makeSettingsController() {
        auto controller = std::make_unique<AppSystemSettingsController>(service_);
        runTask(controller->loaded());
        return controller;
    }

    // Turns the outcome into text, so one comparison covers both whether the update failed and
    // with which message. Only AppException is caught; another exception type would end the test.
    std::string updateFailure(QCoro::Task<> task) {
        try {
            runTask(std::move(task));
        } catch (const AppException& error) {
            return error.what();
        }
        return "no failure";
    }

    FakeKeyValueStore store_;
    FakeHostPlatform host_;
    // Declared last because it is built from store_ and host_, which must be constructed before it
    // and destroyed after it.
    AppSystemSettingsService service_{store_, host_};
};

} // namespace

TEST_F(SystemSettingsControllerTest, StartPublishesTheStoredSettingsAndAppliesThemToTheHost) {
    store_.setString("varnelo_system_hotkey", "Ctrl + Alt + F12");
    store_.setBool("varnelo_system_auto_start", true);
    const int writesBefore = store_.writeCount();
    auto controller = makeSettingsController();
    ASSERT_NE(controller->settings(), nullptr);
    EXPECT_EQ(controller->settings()->hotkey, "Ctrl + Alt + F12");
    // Exactly two calls, auto start before the hotkey; the next test relies on this order, as a
    // refused first call stops the second.
    ASSERT_EQ(host_.calls().size(), 2u);
    EXPECT_EQ(host_.calls()[0].method, "setAutoStart");
    EXPECT_TRUE(host_.calls()[0].enabled);
    EXPECT_EQ(host_.calls()[1].text, "Ctrl + Alt + F12");
    EXPECT_EQ(store_.writeCount(), writesBefore);
}

TEST_F(SystemSettingsControllerTest, RefusedAutoStartAtStartSkipsTheHotkeyAndChangesNothing) {
    store_.setBool("varnelo_system_auto_start", true);
    host_.answerAutoStart(false);
    const int writesBefore = store_.writeCount();
    auto controller = makeSettingsController();
    EXPECT_TRUE(controller->settings()->autoStart);
    ASSERT_EQ(host_.calls().size(), 1u);
    EXPECT_EQ(host_.calls()[0].method, "setAutoStart");
    EXPECT_EQ(store_.writeCount(), writesBefore);
}

TEST_F(SystemSettingsControllerTest, HotkeyIsPublishedOnlyAfterTheHostTookItAndARefusalKeepsTheOldOne) {
    auto controller = makeSettingsController();
    std::vector<std::string> published;
    QObject::connect(
        controller.get(), &AppSystemSettingsController::settingsChanged,
        [&](std::shared_ptr<const AppSystemSettings> settings) { published.push_back(settings->hotkey); });

    // Keeps the host's answer back, so the update is caught halfway: the default hotkey must still
    // be shown and no change signalled.
    host_.hold();
    PendingTask<void> update(controller->updateHotkey("  Ctrl + Alt + F9 "));
    EXPECT_EQ(controller->settings()->hotkey, "Ctrl + Alt + V");
    EXPECT_TRUE(published.empty());
    host_.release();
    ASSERT_TRUE(update.wait());
    update.get();
    // The surrounding spaces are trimmed before the text reaches the settings, the store and the
    // host.
    EXPECT_EQ(controller->settings()->hotkey, "Ctrl + Alt + F9");
    EXPECT_EQ(store_.getString("varnelo_system_hotkey"), "Ctrl + Alt + F9");
    EXPECT_EQ(host_.calls().back().text, "Ctrl + Alt + F9");

    host_.answerHotkey(false);
    EXPECT_EQ(updateFailure(controller->updateHotkey("Ctrl + Alt + Q")), "快捷键无效或已被其他程序占用");
    EXPECT_EQ(controller->settings()->hotkey, "Ctrl + Alt + F9");
    EXPECT_EQ(store_.getString("varnelo_system_hotkey"), "Ctrl + Alt + F9");
    // One entry for two updates: the refused one emitted no signal.
    EXPECT_EQ(published, std::vector<std::string>{"Ctrl + Alt + F9"});

    // The empty text turns the hotkey off and is stored as such.
    runTask(controller->updateHotkey("   "));
    EXPECT_EQ(store_.getString("varnelo_system_hotkey"), "");
}

TEST_F(SystemSettingsControllerTest, AutoStartRefusalChangesNothing) {
    auto controller = makeSettingsController();
    host_.answerAutoStart(false);
    EXPECT_EQ(updateFailure(controller->updateAutoStart(true)), "开机自启设置失败");
    EXPECT_FALSE(controller->settings()->autoStart);
    EXPECT_FALSE(store_.contains("varnelo_system_auto_start"));
    // The refusal set above covers one call only, so the same request now goes through.
    runTask(controller->updateAutoStart(true));
    EXPECT_TRUE(controller->settings()->autoStart);
    EXPECT_EQ(store_.getBool("varnelo_system_auto_start"), true);
}

TEST_F(SystemSettingsControllerTest, IntervalIsNormalisedAndAFailedSaveLeavesTheNewValuePublished) {
    auto controller = makeSettingsController();
    // 1.5 is not kept as given: the value published and stored is 1.0.
    runTask(controller->updateRefreshInterval(1.5));
    EXPECT_EQ(controller->settings()->refreshIntervalMinutes, 1.0);
    EXPECT_EQ(store_.getDouble("varnelo_system_refresh_interval_minutes"), 1.0);
    // A save writes the other settings too, not just the one that changed; the checks below depend
    // on this.
    EXPECT_EQ(store_.getString("varnelo_system_timestamp_source"), "local");

    store_.failWrites("磁盘已满");
    EXPECT_EQ(updateFailure(controller->updateAutoRefresh(false)), "磁盘已满");
    EXPECT_FALSE(controller->settings()->autoRefresh);
    // Still the true written by the interval's save above, while the published value is already
    // false.
    EXPECT_EQ(store_.getBool("varnelo_system_auto_refresh"), true);
    store_.heal();
    runTask(controller->updateAutoCheckUpdates(false));
    EXPECT_EQ(store_.getBool("varnelo_system_auto_check_updates"), false);
    // The later save of another setting also carries the autoRefresh value whose own save had
    // failed.
    EXPECT_EQ(store_.getBool("varnelo_system_auto_refresh"), false);
}
