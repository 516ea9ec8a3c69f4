#pragma once

#include "core/async/capture.h"

#include <QCoro/QCoroTask>

#include <utility>

namespace varnelo {

// Runs a task to its end in a nested event loop and returns its value or rethrows its error
// (QCoro::waitFor would hang on an error). For tests, benchmarks and the entry point only.
template <typename T>
T runTask(QCoro::Task<T> task) {
    return QCoro::waitFor(capture<T>(std::move(task))).get();
}

} // namespace varnelo
