/*
 * Redirects Qt's process-wide message handler into the capture object that is currently active.
 * The static handler finds that object through a global pointer, and one mutex guards both the
 * pointer and the lines. Captures must not overlap, since there is a single active pointer.
 */
#include "support/log_capture.h"

#include <QLoggingCategory>

#include <mutex>

namespace varnelo::testing {
namespace {
// Guards g_active and its lines: the handler runs on whichever thread logs.
std::mutex g_linesMutex;
LogCapture* g_active = nullptr;
} // namespace

LogCapture::LogCapture() {
    {
        // The lock ends with this block, before the handler that takes the same non-recursive
        // mutex is installed.
        const std::lock_guard<std::mutex> lock(g_linesMutex);
        g_active = this;
    }
    previous_ = qInstallMessageHandler(&LogCapture::_handler);
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=true"));
}

LogCapture::~LogCapture() {
    qInstallMessageHandler(previous_);
    QLoggingCategory::setFilterRules(QString());
    const std::lock_guard<std::mutex> lock(g_linesMutex);
    g_active = nullptr;
}

QStringList LogCapture::lines() const {
    const std::lock_guard<std::mutex> lock(g_linesMutex);
    return lines_;
}

bool LogCapture::contains(const QString& fragment) const {
    // Searches the copy that lines() returns, so the mutex is not held during the loop.
    for (const auto& line : lines()) {
        if (line.contains(fragment)) {
            return true;
        }
    }
    return false;
}

void LogCapture::_handler(QtMsgType, const QMessageLogContext& context, const QString& message) {
    QString line =
        QString::fromUtf8(context.category ? context.category : "default") + QStringLiteral(": ") + message;
    const std::lock_guard<std::mutex> lock(g_linesMutex);
    if (g_active) {
        g_active->lines_.append(std::move(line));
    }
}

} // namespace varnelo::testing
