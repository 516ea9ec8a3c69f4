/*
 * Picks the host implementation for the running system and guards the way to the browser.
 * openWebLink passes an address to the host only after isOpenableWebLink accepts it; code calling
 * openUrl directly skips that check. The choice between Windows and other systems is made at
 * compile time, the one between X11 and the null host at run time.
 */
#include "core/platform/host_platform.h"

#include "core/http/http_request.h"
#include "core/log/log.h"
#include "core/platform/build_version.h"
#include "core/platform/null_host_platform.h"
#include "core/text/unicode_text.h"

#include <QUrl>

#if defined(Q_OS_WIN)
#include "core/platform/windows_host_platform.h"
#elif defined(VARNELO_HAS_X11_HOST)
#include "core/platform/x11_host_platform.h"
#endif

namespace varnelo {

bool isOpenableWebLink(std::string_view link) {
    const QString text = QString::fromUtf8(trimText(link));
    if (text.isEmpty()) {
        return false;
    }
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) {
        return false;
    }
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("https") ||
           (scheme == QLatin1String("http") && isLoopbackHost(url.host()));
}

bool openWebLink(HostPlatform& host, std::string_view link) {
    if (!isOpenableWebLink(link)) {
        // The address itself stays out of the log: it came from outside.
        logWarning(LogName::app, "链接不是 https 地址，已拒绝打开");
        return false;
    }
    // Trims and parses exactly as the check did, so the address opened is the address that was
    // checked.
    const QUrl url(QString::fromUtf8(trimText(link)), QUrl::StrictMode);
    return host.openUrl(url.toString(QUrl::FullyEncoded));
}

HostVersionInfo compiledVersionInfo() {
    return HostVersionInfo{kBuildVersionText, kBuildNumberText};
}

std::unique_ptr<HostPlatform> HostPlatform::createForSystem(const QString& qtPlatformName) {
#if defined(Q_OS_WIN)
    Q_UNUSED(qtPlatformName);
    return std::make_unique<WindowsHostPlatform>();
#else
#if defined(VARNELO_HAS_X11_HOST)
    if (qtPlatformName == QLatin1String("xcb")) {
        // An empty result from connect is not fatal: the program goes on with the null host after
        // one warning.
        if (auto x11 = X11HostPlatform::connect()) {
            return x11;
        }
        logWarning(LogName::app, "无法连接 X 服务器，全局快捷键不可用");
    }
#else
    Q_UNUSED(qtPlatformName);
#endif
    return std::make_unique<NullHostPlatform>();
#endif
}

} // namespace varnelo
