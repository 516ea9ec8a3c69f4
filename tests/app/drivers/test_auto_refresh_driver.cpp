/*
 * Drives the refresh timer with a fake clock and reads the outcome from the fake controller's
 * journal. Starting, a settings change and a return to the foreground each give one run at once,
 * followed by one every 30 seconds. Going to the background, switching off and disposing must each
 * stop the runs.
 */
#include "app/drivers/app_foreground_state.h"
#include "app/drivers/auto_refresh_driver.h"
#include "app/drivers/shell_controller_fake.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

namespace varnelo::testing {
namespace {

using namespace std::chrono_literals;

class AutoRefreshDriverTest : public ::testing::Test {
protected:
    int refreshes() const { return controller_.count("refresh"); }

    FakeClock clock_{utcInstant(2026, 3, 2, 2)};
    ShellControllerFake controller_;
    AppForegroundState foreground_;
    // Declared last, so it is built after the three objects it is given and destroyed before them.
    AutoRefreshDriver driver_{clock_, controller_, foreground_};
};

TEST_F(AutoRefreshDriverTest, RunsOnceAtOnceThenEveryThirtySecondsWithTheUsersInterval) {
    EXPECT_EQ(refreshes(), 0) << "nothing runs before the root view starts it";
    driver_.start();
    EXPECT_EQ(controller_.journal.front(), "interval:30");
    EXPECT_EQ(refreshes(), 1);
    clock_.advance(29s);
    EXPECT_EQ(refreshes(), 1);
    clock_.advance(1s);
    EXPECT_EQ(refreshes(), 2);
    // Two ticks fit into 60 s, so the count goes from 2 to 4.
    clock_.advance(60s);
    EXPECT_EQ(refreshes(), 4);

    // The user's interval reaches the controller; the tick stays 30 s.
    driver_.setSettings({.autoRefresh = true, .refreshIntervalMinutes = 2});
    // The run at once is the last entry, so the new interval stands just before it: the controller
    // must know it before it refreshes.
    EXPECT_EQ(controller_.journal[controller_.journal.size() - 2], "interval:120");
    EXPECT_EQ(refreshes(), 5) << "a settings change rebuilds: one run at once";
    clock_.advance(30s);
    EXPECT_EQ(refreshes(), 6);
}

TEST_F(AutoRefreshDriverTest, BackgroundAndSwitchingOffStopTheTicksAtOnce) {
    driver_.start();
    foreground_.setForeground(false);
    EXPECT_FALSE(driver_.isTicking());
    clock_.advance(5min);
    EXPECT_EQ(refreshes(), 1);

    foreground_.setForeground(true);
    EXPECT_EQ(refreshes(), 2) << "back in the foreground: one run at once";
    clock_.advance(30s);
    EXPECT_EQ(refreshes(), 3);

    driver_.setSettings({.autoRefresh = false, .refreshIntervalMinutes = 0.5});
    EXPECT_FALSE(driver_.isTicking());
    clock_.advance(5min);
    EXPECT_EQ(refreshes(), 3);
    driver_.setSettings({.autoRefresh = true, .refreshIntervalMinutes = 0.5});
    EXPECT_EQ(refreshes(), 4);

    driver_.dispose();
    // Toggling the foreground would start a run at once if the driver still listened.
    foreground_.setForeground(false);
    foreground_.setForeground(true);
    clock_.advance(5min);
    EXPECT_EQ(refreshes(), 4) << "nothing after dispose";
}

TEST_F(AutoRefreshDriverTest, AFailedRunIsLoggedAndTheNextTickRunsAsUsual) {
    controller_.failing = {"refresh"};
    LogCapture logs;
    driver_.start();
    EXPECT_TRUE(logs.contains(QStringLiteral("自动刷新失败: 模拟失败")));
    clock_.advance(30s);
    // The fake journals a call before it throws, so the failed run at the start counts as well.
    EXPECT_EQ(refreshes(), 2);
}

} // namespace
} // namespace varnelo::testing
