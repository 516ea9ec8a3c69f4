#include "core/async/paced_resumer.h"
#include "core/errors/app_exception.h"
#include "support/pending_task.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace varnelo;
using namespace std::chrono_literals;
using varnelo::testing::PendingTask;
using varnelo::testing::processEventsUntil;

namespace {

struct PacedWait {
    PacedResumer& resumer;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) const { resumer.resumeLater(handle); }
    void await_resume() const noexcept {}
};

using Log = std::vector<std::string>;

// Logs "|" on each turn, `turns` times: a posted call that posts itself again, as other events do.
void markTurns(Log& log, int turns) {
    if (turns <= 0) {
        return;
    }
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [&log, turns] {
            log.push_back("|");
            markTurns(log, turns - 1);
        },
        Qt::QueuedConnection);
}

// Waits `waits` times and logs its number after each; then fails if asked to.
QCoro::Task<> pacedWaiter(PacedResumer& resumer, int number, Log& log, int waits = 1, bool fail = false) {
    for (int i = 0; i < waits; ++i) {
        co_await PacedWait{resumer};
        log.push_back(std::to_string(number));
    }
    if (fail) {
        throw AppException("失败");
    }
}

} // namespace

TEST(PacedResumer, ResumesAFewToATurnFirstComeFirstResumed) {
    PacedResumer resumer(4, "test resume");
    Log log;
    std::vector<std::unique_ptr<PendingTask<void>>> waiters;
    // The first waits twice: its second wait joins the queue behind the other nine.
    for (int i = 0; i < 10; ++i) {
        waiters.push_back(std::make_unique<PendingTask<void>>(pacedWaiter(resumer, i, log, i == 0 ? 2 : 1)));
    }
    EXPECT_EQ(resumer.waitingCount(), 10u);
    markTurns(log, 4);
    ASSERT_TRUE(processEventsUntil([&] { return log.size() == 15; }, 10s));
    EXPECT_EQ(log, (Log{"0", "1", "2", "3", "|", "4", "5", "6", "7", "|", "8", "9", "0", "|", "|"}));
    EXPECT_EQ(resumer.waitingCount(), 0u);
}

TEST(PacedResumer, AFailingCallerLeavesTheOthersToResume) {
    PacedResumer resumer(4, "test resume");
    Log log;
    std::vector<std::unique_ptr<PendingTask<void>>> waiters;
    for (int i = 0; i < 6; ++i) {
        waiters.push_back(std::make_unique<PendingTask<void>>(pacedWaiter(resumer, i, log, 1, i == 1)));
    }
    ASSERT_TRUE(processEventsUntil([&] { return log.size() == 6; }, 10s));
    EXPECT_EQ(log, (Log{"0", "1", "2", "3", "4", "5"}));
    // The failure went to the caller's own awaiter, not through the queue.
    EXPECT_THROW(waiters[1]->get(), AppException);
    EXPECT_FALSE(waiters[5]->error());
    // The queue still posts its turns.
    PendingTask<void> later(pacedWaiter(resumer, 6, log));
    EXPECT_TRUE(later.wait(10s));
}

TEST(PacedResumer, ANestedEventLoopInAResumeStillResumesTheRest) {
    PacedResumer resumer(4, "test resume");
    Log log;
    std::vector<std::unique_ptr<PendingTask<void>>> waiters;
    // The first caller waits, inside its resume, for the last one (as a blocking run of a task would).
    waiters.push_back(std::make_unique<PendingTask<void>>([](PacedResumer& paced, Log& out) -> QCoro::Task<> {
        co_await PacedWait{paced};
        out.push_back("0");
        out.push_back(processEventsUntil([&out] { return out.size() == 10; }, 10s) ? "all" : "stuck");
    }(resumer, log)));
    for (int i = 1; i < 10; ++i) {
        waiters.push_back(std::make_unique<PendingTask<void>>(pacedWaiter(resumer, i, log)));
    }
    ASSERT_TRUE(processEventsUntil([&] { return log.size() == 11; }, 20s));
    EXPECT_EQ(log, (Log{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "all"}));
}
