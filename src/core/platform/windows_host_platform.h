#pragma once

#include "core/platform/host_platform.h"
#include "core/platform/hotkey_text.h"

#include <memory>
#include <optional>

namespace varnelo {

// The host on Windows: RegisterHotKey (WM_HOTKEY read by a native event filter of the UI thread),
// the HKCU Run value with the quoted program path, the DWM title-bar colours, and the executable's
// version resource. Compiled on Windows only.
class WindowsHostPlatform final : public HostPlatform {
public:
    WindowsHostPlatform();
    ~WindowsHostPlatform() override;

    QCoro::Task<bool> registerHotkey(std::string text) override;
    QCoro::Task<bool> setAutoStart(bool enabled) override;
    QCoro::Task<> setTitleBarTheme(TitleBarTheme theme) override;
    HostVersionInfo versionInfo() const override;
    bool openUrl(const QString& url) override;

    class HotkeyFilter;

private:
    std::unique_ptr<HotkeyFilter> filter_;
    std::optional<HotkeyChord> chord_;
    int registeredId_ = 0;
    int nextId_ = 1;
};

} // namespace varnelo
