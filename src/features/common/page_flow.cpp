/*
 * Starts a page's coroutine without waiting for it and handles its end: cancellation is silent,
 * and other failures are logged and shown if the page still exists.
 */
#include "features/common/page_flow.h"

#include "core/errors/app_exception.h"
#include "core/log/log.h"

namespace varnelo {
namespace {

QCoro::Task<> _guardPageFlow(QPointer<QObject> page, QCoro::Task<> flow, QString description,
                             std::function<void(const QString&)> showFailure) {
    std::exception_ptr failure;
    try {
        co_await std::move(flow);
    } catch (const CancelledException&) {
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        co_return;
    }
    debugPrintFailure(description.toStdString(), failure);
    // The page may be destroyed while the flow runs; the QPointer is then null and the callback is
    // skipped.
    if (page && showFailure) {
        showFailure(QString::fromStdString(describeError(failure)));
    }
}

} // namespace

void runPageFlow(QPointer<QObject> page, QCoro::Task<> flow, QString description,
                 std::function<void(const QString&)> showFailure) {
    // Dropping the returned task does not stop the coroutine, which owns its arguments by value.
    _guardPageFlow(std::move(page), std::move(flow), std::move(description), std::move(showFailure));
}

} // namespace varnelo
