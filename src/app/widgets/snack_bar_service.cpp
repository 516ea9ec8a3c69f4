/*
 * Messages join a queue in show and leave it through _showNext, which starts a timer whose expiry
 * calls dismiss, which calls _showNext again until the queue is empty. The showing_ flag tells
 * whether current_ is on display, so show starts a message only when none is running.
 */
#include "app/widgets/snack_bar_service.h"

namespace varnelo {

SnackBarService::SnackBarService(Clock& clock, QObject* parent)
    : QObject(parent)
    , clock_(clock) {}

SnackBarService::~SnackBarService() {
    // The scheduled callback holds `this`, so it must not run after destruction.
    timer_.cancel();
}

void SnackBarService::show(const QString& text) {
    show(text, kDefaultDuration);
}

void SnackBarService::show(const QString& text, Duration duration) {
    if (text.trimmed().isEmpty()) {
        return;
    }
    queue_.push_back({text, duration});
    if (!showing_) {
        _showNext();
    }
}

void SnackBarService::dismiss() {
    if (!showing_) {
        return;
    }
    timer_.cancel();
    showing_ = false;
    _showNext();
    // If a message followed, _showNext has already emitted currentChanged.
    if (!showing_) {
        emit currentChanged();
    }
}

void SnackBarService::clear() {
    queue_.clear();
    timer_.cancel();
    if (showing_) {
        showing_ = false;
        emit currentChanged();
    }
}

QStringList SnackBarService::queuedTexts() const {
    QStringList texts;
    for (const Message& message : queue_) {
        texts.append(message.text);
    }
    return texts;
}

void SnackBarService::_showNext() {
    if (queue_.empty()) {
        return;
    }
    current_ = std::move(queue_.front());
    queue_.pop_front();
    showing_ = true;
    timer_ = clock_.schedule(current_.duration, [this] { dismiss(); });
    emit currentChanged();
    emit shown(current_.text);
}

} // namespace varnelo
