/*
 * Host requests are answered without a native window-system connection: hotkeys are refused, the
 * title bar call does nothing, and autostart and links are handed to XdgAutostart and a separate
 * process.
 */
#include "core/platform/null_host_platform.h"

#include "core/text/unicode_text.h"

#include <QProcess>

namespace varnelo {

NullHostPlatform::NullHostPlatform(XdgAutostart autostart)
    : autostart_(std::move(autostart)) {}

QCoro::Task<bool> NullHostPlatform::registerHotkey(std::string text) {
    // Blank text means turning the hotkey off, which holds already; other text is refused.
    co_return trimText(text).empty();
}

QCoro::Task<bool> NullHostPlatform::setAutoStart(bool enabled) {
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
    co_return autostart_.apply(enabled);
#else
    // Without the XDG folder, switching off succeeds because nothing was switched on, and
    // switching on is refused.
    co_return !enabled;
#endif
}

QCoro::Task<> NullHostPlatform::setTitleBarTheme(TitleBarTheme) {
    co_return;
}

HostVersionInfo NullHostPlatform::versionInfo() const {
    return compiledVersionInfo();
}

bool NullHostPlatform::openUrl(const QString& url) {
    // The address is one argument of its own: no shell reads it.
    return QProcess::startDetached(QStringLiteral("xdg-open"), {url});
}

} // namespace varnelo
