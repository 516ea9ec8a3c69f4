#include "core/platform/heap_release.h"

#include "core/async/run_on_pool.h"

#include <QThreadPool>

#include <atomic>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace varnelo {

void releaseFreedHeapMemory() {
#if defined(__GLIBC__)
    static std::atomic<bool> running{false};
    if (running.exchange(true)) {
        return;
    }
    // Off the UI thread: the trim walks every free block (100-200 ms after a merge of thousands of
    // trades), and the UI thread waits only if it allocates while the main arena is being trimmed.
    startOnPool(*QThreadPool::globalInstance(), [] {
        malloc_trim(0);
        running.store(false);
    });
#endif
}

} // namespace varnelo
