/*
 * Suspends the calling coroutine every time and resumes it from a call queued on the application
 * object, as a named step.
 */
#include "core/async/later_turn.h"

#include "core/log/step_probe.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <coroutine>

namespace varnelo {
namespace {

struct _LaterTurnAwaiter {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) const {
        // Queued explicitly: the default connection would call straight through on the
        // application's own thread.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [handle] {
                const ScopedStep step("later turn");
                handle.resume();
            },
            Qt::QueuedConnection);
    }
    void await_resume() const noexcept {}
};

} // namespace

QCoro::Task<> laterTurn() {
    co_await _LaterTurnAwaiter{};
}

} // namespace varnelo
