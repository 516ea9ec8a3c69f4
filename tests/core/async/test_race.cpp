/*
 * Checks how a pending run ends when its own value, a cancelled token or a time limit gets there
 * first. HandRun supplies a run that stays suspended until the test sets its result, so each race
 * is decided by the order of the test's own calls, and a PendingTask keeps the outcome for
 * inspection. Limits run on a fake clock and expire when the test advances it. The last test uses
 * capture, which turns a coroutine's value or failure into an object that can be looked at
 * afterwards.
 */
#include "core/async/capture.h"
#include "core/async/race.h"
#include "core/async/run_task.h"
#include "support/fake_clock.h"
#include "support/pending_task.h"

#include <gtest/gtest.h>

#include <string>

using namespace varnelo;
using namespace std::chrono_literals;
using varnelo::testing::cancelReasonOf;
using varnelo::testing::FakeClock;
using varnelo::testing::PendingTask;
using varnelo::testing::utcInstant;

namespace {

// A run the test ends by hand, remembering whether it was started.
struct HandRun {
    SharedResult<int> result;
    bool started = false;
    std::function<QCoro::Task<int>()> starter() {
        // The closure holds just `this`, so the HandRun has to outlive the coroutine. The tests
        // declare it before the task that uses it, which makes it go last.
        return [this]() -> QCoro::Task<int> {
            started = true;
            co_return co_await result.wait();
        };
    }
};

} // namespace

TEST(RaceCancel, WhicheverEndsFirstDecides) {
    struct Case {
        const char* name;
        bool cancelFirst;
        bool cancelBeforeStart;
    };
    const Case cases[] = {
        {"value first", false, false},
        {"cancel first", true, false},
        {"cancelled before the call", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HandRun run;
        CancelToken token;
        if (c.cancelBeforeStart) {
            token.cancel("early");
        }
        PendingTask<int> raced(raceCancel<int>(run.starter(), token));
        // raceCancel takes a starter and not a task already under way, so a token cancelled
        // beforehand can keep the run from starting at all.
        EXPECT_EQ(run.started, !c.cancelBeforeStart);
        if (c.cancelFirst) {
            token.cancel("early");
            ASSERT_TRUE(raced.isDone());
            EXPECT_EQ(cancelReasonOf(raced.error()), "early");
            run.result.setValue(5); // the late value goes nowhere
        } else {
            run.result.setValue(5);
            // The value is already in: this cancellation must leave the 5 in place and not turn
            // into a failure.
            token.cancel("late");
            ASSERT_TRUE(raced.isDone());
            EXPECT_EQ(raced.get(), 5);
        }
    }
}

TEST(WithTimeLimit, ExpiryDecidesOnlyWhenTheLimitPassesFirst) {
    FakeClock clock(utcInstant(2026, 2, 27, 7));
    {
        HandRun run;
        PendingTask<int> limited(withTimeLimit<int>(run.starter(), clock, 3s, [] { return -1; }));
        // One microsecond short of the limit nothing may happen yet; the next one completes the 3
        // s and the handler's -1 becomes the result.
        clock.advance(3s - 1us);
        EXPECT_FALSE(limited.isDone());
        clock.advance(1us);
        ASSERT_TRUE(limited.isDone());
        EXPECT_EQ(limited.get(), -1);
        run.result.setValue(5);
        EXPECT_EQ(limited.get(), -1);
    }
    {
        HandRun run;
        // With no handler given, the expiry reaches the caller as a TimeoutException that carries
        // the limit.
        PendingTask<int> limited(withTimeLimit<int>(run.starter(), clock, 3s));
        clock.advance(3s);
        try {
            limited.get();
            ADD_FAILURE() << "no time-out";
        } catch (const TimeoutException& e) {
            EXPECT_EQ(e.limit(), Duration(3s));
            EXPECT_STREQ(e.what(), "操作超时");
        }
        run.result.setValue(5);
    }
    {
        HandRun run;
        bool expired = false;
        PendingTask<int> limited(withTimeLimit<int>(run.starter(), clock, 3s, [&] {
            expired = true;
            return -1;
        }));
        run.result.setValue(5);
        EXPECT_EQ(limited.get(), 5);
        EXPECT_EQ(clock.pendingTimers(), 0u); // the limit's timer went with the result
        clock.advance(10s);
        EXPECT_FALSE(expired);
    }
}

TEST(WithTimeLimit, TheExpiryResultWinsOverWhatTheHandlerSetsOff) {
    // The handler cancels the token the run races against: the run ends at once with the
    // cancellation, yet the handler's own failure is the result.
    FakeClock clock(utcInstant(2026, 2, 27, 7));
    HandRun run;
    CancelToken token;
    std::function<QCoro::Task<int>()> raced = [&] { return raceCancel<int>(run.starter(), token); };
    PendingTask<int> limited(withTimeLimit<int>(raced, clock, 3s, [&]() -> int {
        token.cancel("refresh_timeout");
        throw AppException("基金刷新超时");
    }));
    clock.advance(3s);
    run.result.setValue(5);
    ASSERT_TRUE(limited.isDone());
    EXPECT_THROW(
        try { limited.get(); } catch (const CancelledException&) {
            ADD_FAILURE() << "the cancellation overtook";
        },
        AppException);
}

TEST(Capture, HoldsTheValueOrTheError) {
    const auto ok = runTask(capture<int>([]() -> QCoro::Task<int> { co_return 7; }()));
    EXPECT_FALSE(ok.error);
    EXPECT_EQ(ok.value, 7);
    const auto failed = runTask(capture<int>([]() -> QCoro::Task<int> {
        throw AppException("失败");
        // Not reached, but it makes the lambda a coroutine: the throw then lands in the task
        // instead of leaving the call itself.
        co_return 0;
    }()));
    EXPECT_TRUE(failed.error);
    EXPECT_FALSE(failed.value.has_value());
    EXPECT_THROW(runTask(capture<void>([]() -> QCoro::Task<> {
                     throw AppException("失败");
                     co_return;
                 }()))
                     .get(),
                 AppException);
}
