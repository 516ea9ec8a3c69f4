#pragma once

#include "core/async/clock.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <deque>

namespace varnelo {

// The app's snack bars: messages wait in a queue and show one at a time, each for its duration
// (4 s unless given), on the injected clock. The QML host (SnackBarHost) only draws `text`.
class SnackBarService : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("created by the app scope")
    Q_PROPERTY(QString text READ text NOTIFY currentChanged)
    Q_PROPERTY(bool showing READ isShowing NOTIFY currentChanged)

public:
    static constexpr Duration kDefaultDuration = std::chrono::seconds(4);

    // `clock` must outlive the service.
    explicit SnackBarService(Clock& clock, QObject* parent = nullptr);
    ~SnackBarService() override;

    // Queues a message (plain text); a blank one is ignored.
    Q_INVOKABLE void show(const QString& text);
    void show(const QString& text, Duration duration);
    // Ends the message shown now; the next one in the queue follows at once.
    Q_INVOKABLE void dismiss();
    // Drops the message shown and every waiting one.
    void clear();

    QString text() const { return showing_ ? current_.text : QString(); }
    bool isShowing() const { return showing_; }
    // The texts still waiting, oldest first.
    QStringList queuedTexts() const;

signals:
    void currentChanged();
    // Each message as it appears.
    void shown(const QString& text);

private:
    struct Message {
        QString text;
        Duration duration{};
    };
    void _showNext();

    Clock& clock_;
    std::deque<Message> queue_;
    Message current_;
    bool showing_ = false;
    TimerHandle timer_;
};

} // namespace varnelo
