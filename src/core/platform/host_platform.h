#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QtGlobal>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace varnelo {

// The installed version and build number, as texts exactly as the build or the version resource
// gives them (untrimmed).
struct HostVersionInfo {
    std::string version;
    std::string buildNumber;
};

// The colours of the window's title bar, each a 32-bit ARGB value.
struct TitleBarTheme {
    std::uint32_t backgroundColor = 0;
    std::uint32_t foregroundColor = 0;
    bool dark = false;
};

// What the application asks of the operating system. Calls run on the UI thread; the three
// settings calls are asynchronous like the host channel they stand for, and a failure of the host
// itself (not a refusal) is thrown.
class HostPlatform {
public:
    virtual ~HostPlatform() = default;

    // Registers the global hotkey in place of the previous one: true when the host holds it now.
    // False for a text that is no hotkey (parseHotkeyText) or a combination another program holds;
    // the previous hotkey then stays. The empty text (after trimming) unregisters and succeeds, so
    // the user can turn the hotkey off.
    virtual QCoro::Task<bool> registerHotkey(std::string text) = 0;
    // Turns starting with the user's session on or off: true when applied.
    virtual QCoro::Task<bool> setAutoStart(bool enabled) = 0;
    // Colours the title bar of the main window (nothing before a window is set).
    virtual QCoro::Task<> setTitleBarTheme(TitleBarTheme theme) = 0;
    // The installed version and build number; throws AppException when they cannot be read.
    virtual HostVersionInfo versionInfo() const = 0;
    // Hands an address to the system's browser; false when the system refused it. Callers check
    // the address first (openWebLink).
    virtual bool openUrl(const QString& url) = 0;

    // What the hotkey does (show, raise and activate the window). Runs on the UI thread.
    void setHotkeyAction(std::function<void()> action) { hotkeyAction_ = std::move(action); }
    // The main window's native handle (a window id on X11, an HWND on Windows).
    void setMainWindow(quintptr handle) { mainWindow_ = handle; }
    quintptr mainWindow() const { return mainWindow_; }

    // The host for this machine: Windows on Windows; on Linux the X11 host when Qt runs on "xcb"
    // and the X server answers, else the null host (offscreen, Wayland).
    static std::unique_ptr<HostPlatform> createForSystem(const QString& qtPlatformName);

protected:
    void fireHotkey() const {
        if (hotkeyAction_) {
            hotkeyAction_();
        }
    }

private:
    std::function<void()> hotkeyAction_;
    quintptr mainWindow_ = 0;
};

// True for an address the browser may be handed: https with a host, or http to a loopback host.
// Everything else (file:, ms-msdt:, search-ms:, javascript:, plain http to another machine) is
// refused, because a link from outside must not start another handler on this machine.
bool isOpenableWebLink(std::string_view link);

// Opens `link` (trimmed) with the host when isOpenableWebLink; otherwise logs one line and does
// nothing. True when the host opened it.
bool openWebLink(HostPlatform& host, std::string_view link);

// The version compiled into this build (the project version and the build number setting).
HostVersionInfo compiledVersionInfo();

} // namespace varnelo
