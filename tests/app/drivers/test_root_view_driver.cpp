/*
 * Checks how the root view's driver turns app lifecycle states and sessions into controller calls
 * and activity reports. Lifecycle changes go to the controller and the shared foreground state,
 * and a return also resumes and reports. While in the foreground, a timer asks for the completion
 * refresh every 30 seconds. The report callback only stores what it was given and answers true.
 */
#include "app/drivers/app_foreground_state.h"
#include "app/drivers/root_view_driver.h"
#include "app/drivers/shell_controller_fake.h"
#include "support/fake_clock.h"

#include <gtest/gtest.h>

namespace varnelo::testing {
namespace {

using namespace std::chrono_literals;
using Journal = std::vector<std::string>;

class RootViewDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Starting may call the controller and report by itself, so both records are emptied after
        // it and not before.
        driver_.start();
        // Only what the test does afterwards counts.
        controller_.journal.clear();
        reports_.clear();
    }

    FakeClock clock_{utcInstant(2026, 3, 2, 2)};
    ShellControllerFake controller_;
    AppForegroundState foreground_;
    Journal reports_;
    // The callback writes to reports_, which is declared earlier and therefore outlives the
    // driver.
    RootViewDriver driver_{clock_, controller_, foreground_,
                           [this](std::string identity) -> QCoro::Task<bool> {
                               reports_.push_back(std::move(identity));
                               co_return true;
                           },
                           "1.2.0+7"};
};

TEST_F(RootViewDriverTest, LifecycleTable) {
    using S = AppLifecycleState;
    struct Case {
        const char* name;
        std::vector<S> states;
        Journal calls;
        int reports;
        bool foreground;
    };
    // Only a repeat of the same state is dropped: hidden after inactive is passed on although the
    // app is in the background already. The order of the calls counts too, with "foreground:true"
    // before "resume".
    const Case cases[] = {
        {"inactive twice is one change", {S::inactive, S::inactive}, {"foreground:false"}, 0, false},
        {"inactive then hidden are two",
         {S::inactive, S::hidden},
         {"foreground:false", "foreground:false"},
         0,
         false},
        {"back to resumed",
         {S::paused, S::resumed},
         {"foreground:false", "foreground:true", "resume"},
         1,
         true},
        {"resumed at the start is no change", {S::resumed}, {}, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh objects for each row, so no calls or lifecycle state carry over. This driver is
        // not started, so the single report in the third row comes from the return alone.
        ShellControllerFake controller;
        AppForegroundState foreground;
        int reports = 0;
        RootViewDriver driver(
            clock_, controller, foreground,
            [&reports](std::string) -> QCoro::Task<bool> {
                ++reports;
                co_return true;
            },
            "1.2.0+7");
        for (S state : c.states) {
            driver.handleLifecycleState(state);
        }
        EXPECT_EQ(controller.journal, c.calls);
        EXPECT_EQ(reports, c.reports);
        EXPECT_EQ(foreground.isForeground(), c.foreground);
    }
}

TEST_F(RootViewDriverTest, TimersWorkOnlyInTheForeground) {
    clock_.advance(60s);
    // Runs at 30 s and 60 s make 2, while the same minute brings a single report.
    EXPECT_EQ(controller_.count("completion"), 2);
    EXPECT_EQ(reports_, Journal{"1.2.0+7"});

    driver_.handleLifecycleState(AppLifecycleState::inactive);
    clock_.advance(5min);
    EXPECT_EQ(controller_.count("completion"), 2);
    EXPECT_EQ(reports_.size(), 1U);

    driver_.handleLifecycleState(AppLifecycleState::resumed);
    EXPECT_EQ(reports_.size(), 2U) << "a return reports at once";
    clock_.advance(30s);
    // The timer begins anew on the return, so the third run comes a full 30 s later.
    EXPECT_EQ(controller_.count("completion"), 3);
}

TEST_F(RootViewDriverTest, SessionsGoToTheControllerAndASignedInOneReportsActivity) {
    AppSessionState signedIn;
    signedIn.userId = "u1";
    signedIn.isSignedIn = true;
    driver_.handleSession(signedIn);
    driver_.handleSession(AppSessionState::signedOut());
    EXPECT_EQ(controller_.journal, (Journal{"session:u1", "session:none"}));
    // Two sessions but one report: the signed-out one only reaches the controller.
    EXPECT_EQ(reports_.size(), 1U);
}

TEST_F(RootViewDriverTest, NothingReachesTheControllerAfterDispose) {
    driver_.dispose();
    driver_.handleLifecycleState(AppLifecycleState::inactive);
    driver_.handleSession(AppSessionState::signedOut());
    clock_.advance(10min);
    EXPECT_TRUE(controller_.journal.empty());
    EXPECT_TRUE(reports_.empty());
}

} // namespace
} // namespace varnelo::testing
