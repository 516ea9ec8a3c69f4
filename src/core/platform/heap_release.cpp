#include "core/platform/heap_release.h"

#include "core/async/run_on_pool.h"

#include <QThreadPool>

#include <atomic>
#include <cstdio>

#if defined(__GLIBC__)
#include <malloc.h>
#include <unistd.h>
#endif

namespace varnelo {

#if defined(__GLIBC__)
namespace {

// 0: none runs; 1: one runs; 2: one runs and another was asked for meanwhile.
std::atomic<int> trimRequests{0};
// The resident bytes and the heap's bytes in use when the last trim ended, 0 before the first.
std::atomic<long long> residentAfterTrim{0};
std::atomic<long long> inUseAfterTrim{0};

// The process's resident bytes (/proc/self/statm), -1 when unknown.
long long _residentBytes() {
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) {
        return -1;
    }
    long long size = 0;
    long long resident = -1;
    if (std::fscanf(statm, "%lld %lld", &size, &resident) != 2) {
        resident = -1;
    }
    std::fclose(statm);
    return resident < 0 ? -1 : resident * static_cast<long long>(sysconf(_SC_PAGESIZE));
}

// Bytes the heap's arenas hand out now (blocks of their own mappings not included).
long long _heapBytesInUse() {
    return static_cast<long long>(mallinfo2().uordblks);
}

void _startTrim() {
    // Off the UI thread: the trim walks every free block (100-200 ms after a merge of thousands of
    // trades), and the UI thread waits only if it allocates while the main arena is being trimmed.
    startOnPool(*QThreadPool::globalInstance(), [] {
        malloc_trim(0);
        residentAfterTrim.store(_residentBytes());
        inUseAfterTrim.store(_heapBytesInUse());
        // What was freed while this one ran is given back by one more, never by more than one.
        int expected = 1;
        if (!trimRequests.compare_exchange_strong(expected, 0)) {
            trimRequests.store(1);
            _startTrim();
        }
    });
}

} // namespace
#endif

void releaseFreedHeapMemory() {
#if defined(__GLIBC__)
    int current = trimRequests.load();
    while (current < 2 && !trimRequests.compare_exchange_weak(current, current + 1)) {
    }
    if (current == 0) {
        _startTrim();
    }
#endif
}

#if defined(__GLIBC__)
namespace {

bool _heapShrunkSinceTrim(long long threshold) {
    return inUseAfterTrim.load() - _heapBytesInUse() >= threshold;
}

} // namespace
#endif

void releaseFreedHeapMemoryIfGrown(std::size_t bytes) {
#if defined(__GLIBC__)
    const auto threshold = static_cast<long long>(bytes);
    const long long resident = _residentBytes();
    // Blocks freed after the last trim stay resident without the resident set growing: a large
    // transient dropped just after a trim (the cloud document held until its load's end).
    if (resident < 0 || resident - residentAfterTrim.load() >= threshold || _heapShrunkSinceTrim(threshold)) {
        releaseFreedHeapMemory();
    }
#else
    (void)bytes;
#endif
}

void releaseFreedHeapMemoryIfShrunk(std::size_t bytes) {
#if defined(__GLIBC__)
    if (_heapShrunkSinceTrim(static_cast<long long>(bytes))) {
        releaseFreedHeapMemory();
    }
#else
    (void)bytes;
#endif
}

void consolidateFreedHeapBlocks() {
#if defined(__GLIBC__)
    // glibc has no call for it alone: mallopt consolidates the main heap before it sets a value, and
    // this one is glibc's default limit of the fast lists (64 * sizeof(size_t) / 4), never changed here.
    mallopt(M_MXFAST, static_cast<int>(64 * sizeof(std::size_t) / 4));
#endif
}

bool isReleasingFreedHeapMemory() {
#if defined(__GLIBC__)
    return trimRequests.load() != 0;
#else
    return false;
#endif
}

} // namespace varnelo
