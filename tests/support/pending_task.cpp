/*
 * Lets a test wait in real time for asynchronous work and turn a captured failure into text.
 */
#include "support/pending_task.h"

#include "core/errors/app_exception.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

namespace varnelo::testing {

bool processEventsUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    QElapsedTimer elapsed;
    elapsed.start();
    // The condition is tested before the time limit, so one that already holds succeeds even with
    // a zero timeout.
    while (!condition()) {
        if (elapsed.elapsed() >= timeout.count()) {
            return false;
        }
        QEventLoop loop;
        QTimer::singleShot(2, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

std::string cancelReasonOf(const std::exception_ptr& error) {
    if (!error) {
        return "not a cancellation: no failure";
    }
    // Rethrowing is how the type behind an exception_ptr is found; anything not derived from
    // std::exception escapes to the caller.
    try {
        std::rethrow_exception(error);
    } catch (const CancelledException& e) {
        return e.reason();
    } catch (const std::exception& e) {
        return std::string("not a cancellation: ") + e.what();
    }
}

} // namespace varnelo::testing
