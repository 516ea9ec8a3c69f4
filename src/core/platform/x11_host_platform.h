#pragma once

#include "core/platform/hotkey_text.h"
#include "core/platform/null_host_platform.h"

#include <cstdint>
#include <memory>
#include <vector>

class QSocketNotifier;

namespace varnelo {

// The host on an X server: the global hotkey is a passive key grab on the root window (also with
// Caps Lock and Num Lock on), read on a connection of its own; the title bar's dark or light
// variant goes to the window manager as _GTK_THEME_VARIANT. Autostart and links as the null host.
class X11HostPlatform final : public NullHostPlatform {
public:
    // Connects to `display` (DISPLAY when null); null when no X server answers.
    static std::unique_ptr<X11HostPlatform> connect(const char* display = nullptr,
                                                    XdgAutostart autostart = XdgAutostart());
    ~X11HostPlatform() override;

    QCoro::Task<bool> registerHotkey(std::string text) override;
    QCoro::Task<> setTitleBarTheme(TitleBarTheme theme) override;

    // One round trip to the server, then every event it sent before is handled: what the server
    // did with input made before this call has been seen afterwards.
    void syncWithServer();

    struct Connection;

private:
    struct Grab {
        std::uint8_t keycode = 0;
        std::uint16_t modifiers = 0;
    };

    X11HostPlatform(std::unique_ptr<Connection> connection, XdgAutostart autostart);
    bool _grabChord(const HotkeyChord& chord, std::vector<Grab>& grabs);
    void _ungrab(const std::vector<Grab>& grabs);
    void _readEvents(bool queuedOnly);

    std::unique_ptr<Connection> connection_;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::optional<HotkeyChord> chord_;
    std::vector<Grab> grabs_;
    std::vector<std::uint8_t> keycodes_;
    std::uint16_t chordModifiers_ = 0;
    std::uint16_t relevantModifiers_ = 0;
};

} // namespace varnelo
