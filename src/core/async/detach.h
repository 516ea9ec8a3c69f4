#pragma once

#include "core/errors/app_exception.h"
#include "core/log/log.h"

#include <QCoro/QCoroTask>

#include <string>

namespace varnelo {

namespace detail {
template <typename T>
QCoro::Task<> guardDetached(QCoro::Task<T> task, std::string description) {
    try {
        co_await std::move(task);
    } catch (const CancelledException&) {
        // A cancelled background step is an expected end, not a failure.
    } catch (...) {
        debugPrintFailure(description, std::current_exception());
    }
}
} // namespace detail

// Lets a task run on without anyone awaiting it. Its failure is caught and printed with
// `description` (a Chinese text) instead of vanishing.
template <typename T>
void detach(QCoro::Task<T> task, std::string description) {
    detail::guardDetached<T>(std::move(task), std::move(description));
}

} // namespace varnelo
