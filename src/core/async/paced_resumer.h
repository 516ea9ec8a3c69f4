#pragma once

#include "core/log/step_probe.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

#include <coroutine>
#include <cstddef>
#include <deque>

namespace varnelo {

// Resumes waiting coroutines on later turns of the event loop, at most `perTurn` a turn, first come
// first resumed: when many waits end in one go (a burst of replies), their callers' work is spread
// over several turns, so timers, input and repaints run in between. Each resume is a named step
// (core/log/step_probe.h). UI thread only: its turns are the application's posted calls. Without an
// application a handle resumes at once.
class PacedResumer {
public:
    PacedResumer(std::size_t perTurn, const char* stepName)
        : perTurn_(perTurn > 0 ? perTurn : 1)
        , stepName_(stepName) {}
    PacedResumer(const PacedResumer&) = delete;
    PacedResumer& operator=(const PacedResumer&) = delete;

    void resumeLater(std::coroutine_handle<> handle) {
        if (QCoreApplication::instance() == nullptr) {
            const ScopedStep step(stepName_);
            handle.resume();
            return;
        }
        waiting_.push_back(handle);
        _post();
    }

    std::size_t waitingCount() const { return waiting_.size(); }

private:
    // One posted call at a time; a posted call of an application that went away no longer counts.
    void _post() {
        QCoreApplication* app = QCoreApplication::instance();
        if (app == nullptr || postedTo_ == app) {
            return;
        }
        postedTo_ = app;
        QMetaObject::invokeMethod(
            app, [this] { _resumeBatch(); }, Qt::QueuedConnection);
    }

    void _resumeBatch() {
        postedTo_ = nullptr;
        // Whatever stays queued (also after a resume that threw) gets a later turn.
        struct PostRest {
            PacedResumer& self;
            ~PostRest() {
                if (!self.waiting_.empty()) {
                    self._post();
                }
            }
        } postRest{*this};
        for (std::size_t left = perTurn_; left > 0 && !waiting_.empty(); --left) {
            const std::coroutine_handle<> handle = waiting_.front();
            waiting_.pop_front();
            // Posted before the resume when this batch will not take all: a resume that runs a nested
            // event loop then still lets the others resume in it.
            if (waiting_.size() >= left) {
                _post();
            }
            const ScopedStep step(stepName_);
            handle.resume();
        }
    }

    std::size_t perTurn_;
    const char* stepName_;
    std::deque<std::coroutine_handle<>> waiting_;
    QPointer<QCoreApplication> postedTo_;
};

} // namespace varnelo
