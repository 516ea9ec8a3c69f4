#include "core/platform/heap_release.h"

#include <QElapsedTimer>
#include <QSemaphore>
#include <QThread>
#include <QThreadPool>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace varnelo;

#if defined(__GLIBC__)

namespace {

void waitForReleases() {
    QElapsedTimer waited;
    waited.start();
    while (isReleasingFreedHeapMemory() && waited.elapsed() < 10000) {
        QThread::msleep(2);
    }
    ASSERT_FALSE(isReleasingFreedHeapMemory());
}

// Many small blocks, each touched: they come from the heap's arenas, not mappings of their own.
std::vector<std::unique_ptr<char[]>> heldBlocks(std::size_t count) {
    std::vector<std::unique_ptr<char[]>> blocks;
    blocks.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        blocks.emplace_back(new char[4096]);
        blocks.back()[0] = static_cast<char>(i);
        blocks.back()[4095] = static_cast<char>(i);
    }
    return blocks;
}

constexpr std::size_t kThreshold = std::size_t{16} * 1024 * 1024;

// Keeps the global pool's only thread busy, so a release asked for meanwhile is still pending.
class BusyPool {
public:
    BusyPool() {
        QThreadPool& pool = *QThreadPool::globalInstance();
        oldMax_ = pool.maxThreadCount();
        pool.setMaxThreadCount(1);
        pool.start([this] {
            started_.release();
            finish_.acquire();
        });
        started_.acquire();
    }
    ~BusyPool() {
        finish_.release();
        QThreadPool::globalInstance()->waitForDone();
        QThreadPool::globalInstance()->setMaxThreadCount(oldMax_);
    }

private:
    int oldMax_ = 0;
    QSemaphore started_;
    QSemaphore finish_;
};

} // namespace

// The sanitizers' allocators replace the C library's heap, whose bytes in use this reads.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST(HeapRelease, ReleasesWhatWasFreedAfterTheLastReleaseEvenWithoutGrowth) {
    // Held across a release, then freed: the resident set does not grow, the freed blocks stay.
    auto blocks = heldBlocks(8192); // 32 MiB
    releaseFreedHeapMemory();
    waitForReleases();
    blocks.clear();
    {
        const BusyPool busy;
        releaseFreedHeapMemoryIfGrown(kThreshold);
        EXPECT_TRUE(isReleasingFreedHeapMemory());
    }
    waitForReleases();
}

// While other runs go on, their growth is no reason for a release; what was freed is.
TEST(HeapRelease, ReleasesOnShrinkOnlyWhatWasFreedNotWhatGrew) {
    releaseFreedHeapMemory();
    waitForReleases();
    auto grown = heldBlocks(8192);
    {
        const BusyPool busy;
        releaseFreedHeapMemoryIfShrunk(kThreshold);
        EXPECT_FALSE(isReleasingFreedHeapMemory());
    }
    releaseFreedHeapMemory();
    waitForReleases();
    grown.clear();
    {
        const BusyPool busy;
        releaseFreedHeapMemoryIfShrunk(kThreshold);
        EXPECT_TRUE(isReleasingFreedHeapMemory());
    }
    waitForReleases();
}
#endif

TEST(HeapRelease, SkipsTheReleaseWhenNothingWasFreedOrGrown) {
    auto blocks = heldBlocks(8192);
    releaseFreedHeapMemory();
    waitForReleases();
    {
        const BusyPool busy;
        releaseFreedHeapMemoryIfGrown(kThreshold);
        EXPECT_FALSE(isReleasingFreedHeapMemory());
    }
    blocks.clear();
    releaseFreedHeapMemory();
    waitForReleases();
}

#endif
