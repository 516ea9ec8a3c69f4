/*
 * Exercises the coroutine helpers that share, order, cancel and time asynchronous work, mostly
 * without real waiting. Tests start tasks with detach(), hold them at a gate or on a fake clock,
 * release them and compare the strings that collect() recorded. Results often arrive inside the
 * releasing call itself, so many checks follow it directly. The last tests use the system clock or
 * later turns of the event loop, where runTask() blocks until a task has ended.
 */
#include "core/async/cancel_token.h"
#include "core/async/detach.h"
#include "core/async/generation_counter.h"
#include "core/async/later_turn.h"
#include "core/async/run_task.h"
#include "core/async/serial_chain.h"
#include "core/async/single_flight.h"
#include "core/errors/app_exception.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace varnelo;
using namespace std::chrono_literals;
using varnelo::testing::FakeClock;
using varnelo::testing::utcInstant;

namespace {

// A hand-completed step: tasks wait on it until the test resolves it.
struct Gate {
    SharedResult<> result;
    QCoro::Task<> wait() const { co_await result.wait(); }
    // Waiters resume inside setValue(), so their effects are visible as soon as open() returns.
    // The value stays set, and a later wait() passes straight through.
    void open() { result.setValue(); }
};

// Turns the outcome of a task into one string: its number, "ok" for a task without a value, or
// "error:" and the message. The coroutine owns the task but holds a plain pointer to the vector,
// which must outlive it.
template <typename T>
QCoro::Task<> collect(QCoro::Task<T> task, std::vector<std::string>* out) {
    try {
        // The branch has to be chosen at compile time, because std::to_string() cannot take a void
        // result.
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            out->push_back("ok");
        } else {
            out->push_back(std::to_string(co_await std::move(task)));
        }
    } catch (const std::exception& e) {
        out->push_back(std::string("error:") + e.what());
    }
}

} // namespace

TEST(SharedResult, EveryWaiterGetsTheValue) {
    SharedResult<int> shared;
    std::vector<std::string> seen;
    for (int i = 0; i < 3; ++i) {
        detach(collect(shared.wait(), &seen), "test");
    }
    EXPECT_TRUE(seen.empty());
    shared.setValue(7);
    EXPECT_EQ(seen, (std::vector<std::string>{"7", "7", "7"}));
    EXPECT_EQ(runTask(shared.wait()), 7); // a late waiter too
}

TEST(SerialChain, RunsJobsInCallOrderAndIsolatesFailures) {
    SerialChain chain;
    Gate first;
    std::vector<std::string> order;
    std::vector<std::string> results;
    // The lambda is a temporary, and a coroutine reads its captures through the closure even after
    // suspending. The chain therefore has to keep the job alive until it ends, well past this
    // statement.
    detach(collect(chain.run<int>([&]() -> QCoro::Task<int> {
               order.push_back("first-start");
               co_await first.wait();
               order.push_back("first-end");
               throw AppException("第一步失败");
           }),
                   &results),
           "test");
    detach(collect(chain.run<int>([&]() -> QCoro::Task<int> {
               order.push_back("second");
               co_return 2;
           }),
                   &results),
           "test");
    // Counts the job that is running as well as the one waiting.
    EXPECT_EQ(chain.pending(), 2);
    EXPECT_EQ(order, (std::vector<std::string>{"first-start"})); // the second waits its turn
    // This one call finishes the first job, which fails, and then runs the second: a failure must
    // not block the chain or reach another job's caller.
    first.open();
    EXPECT_EQ(order, (std::vector<std::string>{"first-start", "first-end", "second"}));
    // The test does not fix which caller hears first, so the results are sorted; "2" comes before
    // "error".
    std::sort(results.begin(), results.end());
    EXPECT_EQ(results, (std::vector<std::string>{"2", "error:第一步失败"}));
    EXPECT_EQ(chain.pending(), 0);
    EXPECT_EQ(runTask(chain.run<int>([]() -> QCoro::Task<int> { co_return 3; })), 3);
}

TEST(SingleFlight, ThreeCallersShareOneRunAndItsResult) {
    SingleFlight<int> flight;
    Gate gate;
    int runs = 0;
    // A named lambda that lives as long as the test, so its captures stay valid across the
    // suspension in the gate.
    const auto start = [&]() -> QCoro::Task<int> {
        ++runs;
        co_await gate.wait();
        co_return 42;
    };
    std::vector<std::string> results;
    for (int i = 0; i < 3; ++i) {
        detach(collect(flight.run(start), &results), "test");
    }
    // The first call started the work at once; the other two joined it.
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(flight.isRunning());
    gate.open();
    EXPECT_EQ(results, (std::vector<std::string>{"42", "42", "42"}));
    EXPECT_FALSE(flight.isRunning());
    // Afterwards the next call starts a new run.
    EXPECT_EQ(runTask(flight.run(start)), 42);
    // The gate is still open, so the second run ended without waiting. The count shows that the
    // old 42 was not simply handed out again.
    EXPECT_EQ(runs, 2);
}

TEST(SingleFlight, AFailureReachesEverySharer) {
    SingleFlight<> flight;
    Gate gate;
    std::vector<std::string> results;
    const auto start = [&]() -> QCoro::Task<> {
        co_await gate.wait();
        throw AppException("加载失败");
    };
    for (int i = 0; i < 3; ++i) {
        detach(collect(flight.run(start), &results), "test");
    }
    gate.open();
    // Parentheses pick the constructor for three copies of one string; braces would mean something
    // else.
    EXPECT_EQ(results, (std::vector<std::string>(3, "error:加载失败")));
    EXPECT_FALSE(flight.isRunning());
}

TEST(SingleFlightMap, SharesPerKeyAndKeepsANewerEntry) {
    SingleFlightMap<std::string, int> flights;
    Gate gateA;
    Gate gateB;
    int runsA = 0;
    std::vector<std::string> results;
    const auto startA = [&]() -> QCoro::Task<int> {
        ++runsA;
        co_await gateA.wait();
        co_return 1;
    };
    detach(collect(flights.run("a", startA), &results), "test");
    detach(collect(flights.run("a", startA), &results), "test");
    detach(collect(flights.run("b",
                               [&]() -> QCoro::Task<int> {
                                   co_await gateB.wait();
                                   co_return 2;
                               }),
                   &results),
           "test");
    EXPECT_EQ(runsA, 1);
    // Entries are counted per key, not per caller: three calls, two keys.
    EXPECT_EQ(flights.size(), 2u);
    // Dropping the map's entries (a cache reset) and starting again under "a": when the old run
    // ends it must not remove the newer entry.
    flights.clear();
    Gate gateNewer;
    detach(collect(flights.run("a",
                               [&]() -> QCoro::Task<int> {
                                   co_await gateNewer.wait();
                                   co_return 3;
                               }),
                   &results),
           "test");
    // The old run under "a" ends while the newer one holds that key. It may remove an entry only
    // if that entry is its own; otherwise a further call would start a duplicate run.
    gateA.open();
    EXPECT_TRUE(flights.contains("a"));
    gateNewer.open();
    gateB.open();
    // clear() forgets entries but stops no run, so callers from before it still get their results.
    // The order follows the gates: two sharers of the old "a", then the newer "a", then "b".
    EXPECT_EQ(results, (std::vector<std::string>{"1", "1", "3", "2"}));
    EXPECT_EQ(flights.size(), 0u);
}

TEST(CancelToken, RefusesWorkAndKeepsTheFirstReason) {
    CancelToken token;
    std::vector<std::string> heard;
    // The returned subscription has to be kept, since dropping it ends the listening.
    auto subscription = token.onCancel([&](const std::string& why) { heard.push_back(why); });
    EXPECT_NO_THROW(token.throwIfCancelled());
    token.cancel("refresh_interrupted");
    // A second cancel() neither replaces the reason nor calls the listener again.
    token.cancel("later");
    EXPECT_TRUE(token.isCancelled());
    EXPECT_EQ(token.reason(), "refresh_interrupted");
    EXPECT_EQ(heard, (std::vector<std::string>{"refresh_interrupted"}));
    try {
        token.throwIfCancelled();
        // Fails the test if no exception came; EXPECT_THROW alone could not check the reason
        // inside it.
        FAIL() << "expected a cancellation";
    } catch (const CancelledException& e) {
        EXPECT_EQ(e.reason(), "refresh_interrupted");
    }
    // A late listener hears at once.
    auto late = token.onCancel([&](const std::string& why) { heard.push_back("late:" + why); });
    EXPECT_EQ(heard.back(), "late:refresh_interrupted");
}

TEST(CancelToken, DroppedSubscriptionIsNotCalled) {
    CancelToken token;
    int calls = 0;
    {
        // The subscription is destroyed at the end of this block, before the token is cancelled.
        auto subscription = token.onCancel([&](const std::string&) { ++calls; });
    }
    token.cancel("x");
    EXPECT_EQ(calls, 0);
}

TEST(CancelGroup, CancelsEveryLiveTokenItHandedOut) {
    CancelGroup group;
    auto a = group.newToken();
    auto b = group.newToken();
    b.cancel("own");
    // A token cancelled on its own no longer counts as live, and cancelAll() below leaves its
    // reason alone.
    EXPECT_EQ(group.liveCount(), 1u);
    group.cancelAll("refresh_interrupted");
    EXPECT_EQ(a.reason(), "refresh_interrupted");
    EXPECT_EQ(b.reason(), "own");
    // The group stays usable: cancelAll() affects tokens already handed out, not later ones.
    auto fresh = group.newToken();
    EXPECT_FALSE(fresh.isCancelled());
}

TEST(GenerationCounter, TellsStaleResults) {
    GenerationCounter generation;
    // Work remembers the number it started under and compares it when done; a bump in between
    // marks its result as stale.
    const auto started = generation.current();
    EXPECT_TRUE(generation.isCurrent(started));
    generation.bump();
    EXPECT_FALSE(generation.isCurrent(started));
}

TEST(FakeClockSleep, TimeMovesOnlyWhenAdvanced) {
    FakeClock clock(utcInstant(2024, 3, 4, 1, 0));
    std::vector<std::string> results;
    detach(collect(clock.sleep(30s), &results), "test");
    clock.advance(29s);
    EXPECT_TRUE(results.empty());
    clock.advance(1s);
    EXPECT_EQ(results, (std::vector<std::string>{"ok"}));
    EXPECT_EQ(clock.now(), utcInstant(2024, 3, 4, 1, 0, 30));
}

TEST(FakeClockSleep, TimersFireInDueOrderSeeingTheirOwnTime) {
    FakeClock clock(utcInstant(2024, 3, 4));
    std::vector<std::string> fired;
    // The handle returned by schedule() is ignored here and the timer still fires, so unlike a
    // token's subscription it needs an explicit cancel().
    clock.schedule(20s, [&] {
        fired.push_back("20:" + std::to_string((clock.now() - utcInstant(2024, 3, 4)).count()));
    });
    clock.schedule(10s, [&] {
        fired.push_back("10");
        // Armed during the advance, at 10 s, and due at 15 s. The same advance(60s) must pick it
        // up, ahead of the timer at 20 s.
        clock.schedule(5s, [&] { fired.push_back("15"); });
    });
    auto cancelled = clock.schedule(12s, [&] { fired.push_back("12"); });
    cancelled.cancel();
    clock.advance(60s);
    // The callback sees the clock at its own due time, 20 s or 20000000 microseconds, and not at
    // the 60 s the advance ends on.
    EXPECT_EQ(fired, (std::vector<std::string>{"10", "15", "20:20000000"}));
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(FakeClockSleep, AWallClockStepMovesNoArmedTimer) {
    // Like Qt's timers: a timer armed for 60 s fires after 60 s of elapsed time, whatever the wall
    // clock is set to meanwhile; the monotonic clock ignores the step too.
    const Instant start = utcInstant(2024, 3, 4, 12, 0);
    struct Case {
        const char* name;
        Duration step;
    };
    const Case cases[] = {{"back one hour", -1h}, {"back five minutes", -5min}, {"forward one day", 24h}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock(start);
        std::vector<Instant> firedAt;
        clock.schedule(60s, [&] { firedAt.push_back(clock.now()); });
        clock.advance(20s);
        const Duration monotonicBefore = clock.monotonicNow();
        // Moves the wall clock alone. 20 of the 60 seconds have elapsed, so 40 remain in each
        // case.
        clock.setNow(clock.now() + c.step);
        EXPECT_EQ(clock.monotonicNow(), monotonicBefore);
        EXPECT_EQ(clock.nextDueIn(), std::optional<Duration>(40s));
        // The due time is given in wall time, so it shifts along with the step.
        EXPECT_EQ(clock.nextDue(), clock.now() + 40s);
        // After the step of one day the wall clock is far past the original due time, yet nothing
        // may fire.
        clock.runDue();
        clock.advance(39s);
        EXPECT_TRUE(firedAt.empty());
        clock.advance(1s);
        // Fires after 60 s of elapsed time but reads the stepped clock: one hour back gives
        // 11:01:00 for a start at 12:00.
        EXPECT_EQ(firedAt, (std::vector<Instant>{start + 60s + c.step}));
        EXPECT_EQ(clock.monotonicNow(), monotonicBefore + 40s);
    }
}

TEST(FakeClockSleep, AdvanceToMovesByTheWallDistanceAfterAStep) {
    FakeClock clock(utcInstant(2024, 3, 4, 12, 0));
    std::vector<std::string> fired;
    clock.schedule(30min, [&] { fired.push_back("30min"); });
    // The step back lets no time elapse, so the timer still has its full 30 minutes.
    clock.setNow(utcInstant(2024, 3, 4, 11, 0));
    clock.advanceTo(utcInstant(2024, 3, 4, 11, 29)); // 29 minutes elapse
    EXPECT_TRUE(fired.empty());
    clock.advanceTo(utcInstant(2024, 3, 4, 10, 0)); // behind now: nothing elapses
    EXPECT_TRUE(fired.empty());
    EXPECT_EQ(clock.now(), utcInstant(2024, 3, 4, 11, 29));
    // One more minute makes 30 elapsed, so the timer fires at 11:30 on the wall clock, not at the
    // 12:30 it was first due.
    clock.advanceTo(utcInstant(2024, 3, 4, 11, 30));
    EXPECT_EQ(fired, (std::vector<std::string>{"30min"}));
}

TEST(FakeClockSleep, CancelledTokenEndsASleepEarly) {
    FakeClock clock(utcInstant(2024, 3, 4));
    CancelToken token;
    std::vector<std::string> results;
    detach(collect(clock.sleep(300s, token), &results), "test");
    // Cancelling ends the sleep with an error inside this call; the clock never moves.
    token.cancel("refresh_timeout");
    EXPECT_EQ(results, (std::vector<std::string>{"error:操作已取消"}));
    EXPECT_EQ(clock.pendingTimers(), 0u);                              // the timer went with it
    EXPECT_THROW(runTask(clock.sleep(1s, token)), CancelledException); // refused at once
}

TEST(SystemClockSleep, ResumesOnTheEventLoop) {
    const auto before = Clock::system().now();
    runTask(Clock::system().sleep(20ms));
    // Just a lower bound, since a busy machine may wake the task later.
    EXPECT_GE(Clock::system().now() - before, 20ms);
}

TEST(Detach, LogsAFailureInsteadOfDroppingIt) {
    varnelo::testing::LogCapture logs;
    detach(
        []() -> QCoro::Task<> {
            // Puts the failure after detach() has returned, when no caller is left to catch it.
            // The closure is gone by then too, which is harmless because it captures nothing.
            co_await laterTurn();
            throw AppException("后台任务失败");
        }(),
        "刷新估值失败");
    // The detached task itself waits for a later turn, so the event loop has to run before the log
    // is read.
    runTask(laterTurn());
    runTask(laterTurn());
    EXPECT_TRUE(logs.contains(QStringLiteral("刷新估值失败: 后台任务失败")));
}

TEST(RunTask, RethrowsTheTaskError) {
    EXPECT_THROW(runTask([]() -> QCoro::Task<int> {
                     // The suspension makes the task fail from within the event loop, so runTask()
                     // has to carry the exception back to its caller.
                     co_await Clock::system().sleep(1ms);
                     throw AppException("失败");
                 }()),
                 AppException);
}
