#pragma once

#include <QObject>

namespace varnelo {

// Whether the application is in the foreground. Starts true; only the root view's lifecycle handling
// writes it. The drivers and screens follow its changes.
class AppForegroundState : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool foreground READ isForeground NOTIFY foregroundChanged)

public:
    explicit AppForegroundState(QObject* parent = nullptr)
        : QObject(parent) {}

    bool isForeground() const { return foreground_; }
    // Emits foregroundChanged only on a change.
    void setForeground(bool foreground) {
        if (foreground_ == foreground) {
            return;
        }
        foreground_ = foreground;
        emit foregroundChanged(foreground_);
    }

signals:
    void foregroundChanged(bool foreground);

private:
    bool foreground_ = true;
};

} // namespace varnelo
