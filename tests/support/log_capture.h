#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace varnelo::testing {

// Collects every Qt log line written while it lives ("category: message"), for tests that
// assert a failure was logged rather than dropped. Lines may come from any thread (workers, Qt's
// own threads with every debug category on): they are collected under a lock.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QStringList lines() const;
    bool contains(const QString& fragment) const;

private:
    static void _handler(QtMsgType type, const QMessageLogContext& context, const QString& message);
    QtMessageHandler previous_;
    QStringList lines_;
};

} // namespace varnelo::testing
