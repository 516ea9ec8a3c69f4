#pragma once

#include "core/async/run_on_pool.h"

#include <type_traits>
#include <utility>

class QThreadPool;

namespace varnelo {

// The one thread that runs every database statement of the process, so connections are never used
// from two threads and the UI thread never waits on disk.
QThreadPool& sqliteWorkerPool();

// Runs `work` on the database worker and resumes the caller on its own thread with the value, or
// rethrows the exception `work` threw.
template <typename F>
QCoro::Task<std::invoke_result_t<F&>> runOnSqliteWorker(F work) {
    return runOnPool(sqliteWorkerPool(), std::move(work));
}

} // namespace varnelo
