#include "support/log_capture.h"

#include <QLoggingCategory>

namespace varnelo::testing {
namespace {
LogCapture* g_active = nullptr;
}

LogCapture::LogCapture()
    : previous_(qInstallMessageHandler(&LogCapture::_handler)) {
    g_active = this;
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=true"));
}

LogCapture::~LogCapture() {
    g_active = nullptr;
    qInstallMessageHandler(previous_);
    QLoggingCategory::setFilterRules(QString());
}

bool LogCapture::contains(const QString& fragment) const {
    for (const auto& line : lines_) {
        if (line.contains(fragment)) {
            return true;
        }
    }
    return false;
}

void LogCapture::_handler(QtMsgType, const QMessageLogContext& context, const QString& message) {
    if (g_active) {
        g_active->lines_.append(QString::fromUtf8(context.category ? context.category : "default") +
                                QStringLiteral(": ") + message);
    }
}

} // namespace varnelo::testing
