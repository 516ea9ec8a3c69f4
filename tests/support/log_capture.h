#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace varnelo::testing {

// Collects every Qt log line written while it lives ("category: message"), for tests that
// assert a failure was logged rather than dropped.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const QStringList& lines() const { return lines_; }
    bool contains(const QString& fragment) const;

private:
    static void _handler(QtMsgType type, const QMessageLogContext& context, const QString& message);
    QtMessageHandler previous_;
    QStringList lines_;
};

} // namespace varnelo::testing
