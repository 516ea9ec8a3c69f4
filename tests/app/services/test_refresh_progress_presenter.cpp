/*
 * Checks how RefreshProgressPresenter thins out a quick run of states. The first state goes out at
 * once, and those submitted in the next 16 ms replace one another until the newest is published at
 * the end of that interval. flush() waits for such a pending state, and dispose() drops it. The
 * tests record each publication with its time and move a fake clock by hand, so the results are
 * exact to the millisecond.
 */
#include "app/services/refresh_progress_presenter.h"
#include "core/async/run_task.h"
#include "support/fake_clock.h"
#include "support/pending_task.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnelo::testing {
namespace {

using namespace std::chrono_literals;

class PresenterTest : public ::testing::Test {
protected:
    // Each publication as "state@milliseconds since the start".
    std::vector<std::string> published;
    // Declared before start_ and presenter_ because both use it when they are initialized.
    // published stands above them for the same reason: the callback writes to it as long as the
    // presenter lives.
    FakeClock clock_{utcInstant(2026, 3, 2, 2)};
    const Instant start_ = clock_.now();
    RefreshProgressPresenter<std::string> presenter_{
        clock_, [this](std::string state) {
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - start_).count();
            published.push_back(state + "@" + std::to_string(ms));
        }};
};

TEST_F(PresenterTest, StatesWithinTheIntervalCollapseIntoTheNewestOne) {
    presenter_.submit("first");
    clock_.advance(1ms);
    presenter_.submit("second");
    clock_.advance(2ms);
    presenter_.submit("third");
    clock_.advance(2ms);
    // Submitted at 5 ms, after states at 0, 1 and 3 ms. The next 10 ms lead to 15 ms with nothing
    // published, and one more reaches 16. The later submissions do not restart the interval.
    presenter_.submit("fourth");
    EXPECT_EQ(published, (std::vector<std::string>{"first@0"}));
    clock_.advance(10ms);
    EXPECT_EQ(published, (std::vector<std::string>{"first@0"}));
    clock_.advance(1ms);
    EXPECT_EQ(published, (std::vector<std::string>{"first@0", "fourth@16"}));
}

TEST_F(PresenterTest, AStateAfterTheIntervalIsPublishedAtOnce) {
    presenter_.submit("first");
    // 20 ms is past the 16 ms interval, so the state goes out during submit() with no timer to
    // wait for.
    clock_.advance(20ms);
    presenter_.submit("second");
    EXPECT_EQ(published, (std::vector<std::string>{"first@0", "second@20"}));
}

TEST_F(PresenterTest, FlushWaitsForThePendingStateAndReturnsAtOnceWithoutOne) {
    presenter_.submit("first");
    // "first" is already out, so nothing is pending and this ends without the clock moving.
    runTask(presenter_.flush());
    clock_.advance(4ms);
    presenter_.submit("second");
    PendingTask<void> flushing(presenter_.flush());
    EXPECT_FALSE(flushing.isDone());
    // 4 + 12 = 16 ms after "first". The interval runs from the last publication, not from the
    // submission or the flush.
    clock_.advance(12ms);
    EXPECT_TRUE(flushing.isDone());
    EXPECT_EQ(published, (std::vector<std::string>{"first@0", "second@16"}));
}

TEST_F(PresenterTest, DisposeDropsThePendingStateAndReleasesAWaitingFlush) {
    presenter_.submit("first");
    presenter_.submit("second");
    PendingTask<void> flushing(presenter_.flush());
    presenter_.dispose();
    EXPECT_TRUE(flushing.isDone());
    // A state submitted after dispose() is ignored: even a full second later the list still holds
    // "first" alone.
    presenter_.submit("late");
    clock_.advance(1s);
    EXPECT_EQ(published, (std::vector<std::string>{"first@0"}));
}

TEST(PresenterClockStep, AWallClockStepNeitherStretchesNorSkipsTheInterval) {
    // A time resync between two submissions: the pending state still goes out 16 ms after the
    // first one, and a flush waiting for it ends then.
    for (const Duration step : {Duration(-1h), Duration(-5min), Duration(24h)}) {
        SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(step).count());
        FakeClock clock(utcInstant(2026, 3, 2, 2));
        // The times are taken from the monotonic clock here, since setNow() below moves the wall
        // clock and would put the whole step into the recorded milliseconds.
        const Duration start = clock.monotonicNow();
        std::vector<std::string> published;
        RefreshProgressPresenter<std::string> presenter(clock, [&](std::string state) {
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonicNow() - start).count();
            published.push_back(state + "@" + std::to_string(ms));
        });
        presenter.submit("first");
        clock.advance(4ms);
        clock.setNow(clock.now() + step);
        presenter.submit("second");
        PendingTask<void> flushing(presenter.flush());
        // 4 + 11 = 15 ms, one short of the interval. A wait worked out from the wall clock would
        // have grown by the backward steps or been over already after the forward one.
        clock.advance(11ms);
        EXPECT_FALSE(flushing.isDone());
        EXPECT_EQ(published, (std::vector<std::string>{"first@0"}));
        clock.advance(1ms);
        EXPECT_TRUE(flushing.isDone());
        EXPECT_EQ(published, (std::vector<std::string>{"first@0", "second@16"}));
    }
}

} // namespace
} // namespace varnelo::testing
