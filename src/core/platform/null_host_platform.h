#pragma once

#include "core/platform/host_platform.h"
#include "core/platform/xdg_autostart.h"

namespace varnelo {

// The host where the system offers no global hotkey (offscreen, Wayland): a hotkey is refused
// (turning it off succeeds), the title bar is left to the window manager. Starting with the session
// goes through the XDG autostart folder; links open with xdg-open.
class NullHostPlatform : public HostPlatform {
public:
    explicit NullHostPlatform(XdgAutostart autostart = XdgAutostart());

    QCoro::Task<bool> registerHotkey(std::string text) override;
    QCoro::Task<bool> setAutoStart(bool enabled) override;
    QCoro::Task<> setTitleBarTheme(TitleBarTheme theme) override;
    HostVersionInfo versionInfo() const override;
    bool openUrl(const QString& url) override;

    const XdgAutostart& autostart() const { return autostart_; }

private:
    XdgAutostart autostart_;
};

} // namespace varnelo
