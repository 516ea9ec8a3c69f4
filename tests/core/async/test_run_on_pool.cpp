#include "core/async/run_on_pool.h"
#include "core/errors/app_exception.h"
#include "support/pending_task.h"

#include <QThread>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif

using namespace varnelo;
using varnelo::testing::PendingTask;

namespace {

// A failure that remembers on which thread it went away.
class TracedFailure : public std::runtime_error {
public:
    TracedFailure(std::atomic<int>* freedOffThread, QThread* home)
        : std::runtime_error("行情读取失败")
        , freedOffThread_(freedOffThread)
        , home_(home) {}
    TracedFailure(const TracedFailure&) = default;
    ~TracedFailure() override {
        if (QThread::currentThread() != home_) {
            freedOffThread_->fetch_add(1);
        }
    }

private:
    std::atomic<int>* freedOffThread_;
    QThread* home_;
};

// Both threads on one core: the awaiting thread, woken when the job says it is finished, may then
// run (and let go of the failure) before the pool thread gets back to its job. That is the order in
// which a job still holding the outcome after it reported would free the failure on the pool
// thread; it comes often on a busy machine, not every time.
void pinTo([[maybe_unused]] int core) {
#if defined(__linux__)
    cpu_set_t cores;
    CPU_ZERO(&cores);
    CPU_SET(core, &cores);
    pthread_setaffinity_np(pthread_self(), sizeof(cores), &cores);
#endif
}

int currentCore() {
#if defined(__linux__)
    return sched_getcpu();
#else
    return 0;
#endif
}

struct CoreAffinity {
#if defined(__linux__)
    cpu_set_t saved{};
    CoreAffinity() {
        pthread_getaffinity_np(pthread_self(), sizeof(saved), &saved);
    }
    ~CoreAffinity() {
        pthread_setaffinity_np(pthread_self(), sizeof(saved), &saved);
    }
#endif
};

// Awaits the work and describes its failure at once, letting go of it as soon as it is read.
QCoro::Task<std::string> describeFailure(QCoro::Task<int> work) {
    try {
        co_await std::move(work);
    } catch (...) {
        co_return describeError(std::current_exception());
    }
    co_return "no failure";
}

} // namespace

// The job must let go of what it hands over before it reports: a failure read on the awaiting
// thread and then freed on the pool thread is a data race.
TEST(RunOnPool, AFailureGoesAwayOnTheAwaitingThread) {
    const CoreAffinity restore;
    const int core = currentCore();
    pinTo(core);
    QThreadPool pool;
    pool.setMaxThreadCount(1);
    std::atomic<int> freedOffThread{0};
    QThread* const home = QThread::currentThread();
    for (int round = 0; round < 200; ++round) {
        PendingTask<std::string> described(
            describeFailure(runOnPool(pool, [&freedOffThread, home, core]() -> int {
                pinTo(core);
                throw TracedFailure(&freedOffThread, home);
            })));
        ASSERT_TRUE(described.wait());
        EXPECT_EQ(described.get(), "行情读取失败");
    }
    pool.waitForDone();
    EXPECT_EQ(freedOffThread.load(), 0);
}

// The value, or the failure as thrown, reaches the awaiting caller.
TEST(RunOnPool, HandsBackTheValueOrTheFailure) {
    QThreadPool pool;
    PendingTask<std::string> value(
        runOnPool(pool, [text = std::string("净值")]() { return text + "已更新"; }));
    ASSERT_TRUE(value.wait());
    EXPECT_EQ(value.get(), "净值已更新");

    PendingTask<int> failed(runOnPool(pool, []() -> int { throw AppException("数据库忙"); }));
    ASSERT_TRUE(failed.wait());
    EXPECT_EQ(describeError(failed.error()), "数据库忙");
}
