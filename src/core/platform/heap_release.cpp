#include "core/platform/heap_release.h"

#include "core/async/run_on_pool.h"

#include <QThreadPool>

#include <atomic>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace varnelo {

#if defined(__GLIBC__)
namespace {

// 0: none runs; 1: one runs; 2: one runs and another was asked for meanwhile.
std::atomic<int> trimRequests{0};

void _startTrim() {
    // Off the UI thread: the trim walks every free block (100-200 ms after a merge of thousands of
    // trades), and the UI thread waits only if it allocates while the main arena is being trimmed.
    startOnPool(*QThreadPool::globalInstance(), [] {
        malloc_trim(0);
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

} // namespace varnelo
