#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

namespace varnelo {

// The flows of a screen (a dialog, then a controller call, ...) run as detached tasks. Two rules hold
// for every one of them: after each wait it checks that its page still stands, and nothing it
// throws leaves it.

// Awaits `step`; none when `page` was destroyed meanwhile (the flow then stops without touching
// anything). A failure of `step` passes on.
template <typename T>
QCoro::Task<std::optional<T>> awaitWhileShown(QPointer<QObject> page, QCoro::Task<T> step) {
    T value = co_await std::move(step);
    if (!page) {
        co_return std::nullopt;
    }
    co_return std::optional<T>(std::move(value));
}

// Lets `flow` run to its end without anyone awaiting it. A failure (other than a cancellation) is
// handed to `showFailure` with its ready Chinese text while `page` still stands, and is logged with
// `description`; it never leaves the flow.
void runPageFlow(QPointer<QObject> page, QCoro::Task<> flow, QString description,
                 std::function<void(const QString& message)> showFailure);

} // namespace varnelo
