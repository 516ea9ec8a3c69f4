/*
 * Host requests are carried out through Win32 calls, with the hotkey as the only one that leaves
 * state behind. A registered id, its chord and the event filter belong together: registration
 * stores the id, the filter compares each WM_HOTKEY with it and fires the callback, and the
 * destructor releases both. Registration and message reading must happen on the same thread,
 * because a hotkey without a window posts to the thread that registered it. Autostart, title bar
 * colours, version and links are read or written afresh on each call.
 */
#include "core/platform/windows_host_platform.h"

#include "core/errors/app_exception.h"
#include "core/text/unicode_text.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QDir>

#include <dwmapi.h>
#include <shellapi.h>
#include <windows.h>

#include <string>
#include <vector>

namespace varnelo {
namespace {

constexpr const wchar_t* kRunKeyPath = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kRunValueName = L"Varnelo";
// Attribute numbers of newer SDKs, spelled out so older headers build too.
constexpr DWORD kDwmUseImmersiveDarkMode = 20;
constexpr DWORD kDwmCaptionColor = 35;
constexpr DWORD kDwmTextColor = 36;

UINT _winModifiers(const HotkeyChord& chord) {
    // MOD_NOREPEAT keeps a held key from sending WM_HOTKEY again and again.
    UINT modifiers = MOD_NOREPEAT;
    if (chord.has(HotkeyChord::ctrl)) {
        modifiers |= MOD_CONTROL;
    }
    if (chord.has(HotkeyChord::alt)) {
        modifiers |= MOD_ALT;
    }
    if (chord.has(HotkeyChord::shift)) {
        modifiers |= MOD_SHIFT;
    }
    if (chord.has(HotkeyChord::win)) {
        modifiers |= MOD_WIN;
    }
    return modifiers;
}

// Letters and digits need no table, as virtual-key codes for A to Z and 0 to 9 equal the
// upper-case characters that the chord stores. Function keys are consecutive: F5 gives VK_F1 + 4,
// which is VK_F5.
UINT _winVirtualKey(const HotkeyChord& chord) {
    switch (chord.kind) {
    case HotkeyChord::KeyKind::letter:
    case HotkeyChord::KeyKind::digit:
        return static_cast<UINT>(chord.key);
    case HotkeyChord::KeyKind::function:
        return static_cast<UINT>(VK_F1 + chord.key - 1);
    }
    return 0;
}

// COLORREF is 0x00BBGGRR.
COLORREF _winColorRef(std::uint32_t argb) {
    // The alpha byte is dropped and red and blue change places: 0xff112233 becomes 0x00332211.
    return RGB((argb >> 16) & 0xff, (argb >> 8) & 0xff, argb & 0xff);
}

// Returns the full path of the running executable, or an empty string on failure, which callers
// must check.
std::wstring _winProgramPath() {
    std::vector<wchar_t> buffer(MAX_PATH);
    while (true) {
        const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            return {};
        }
        // A path that does not fit is cut and the returned length equals the buffer size, so only
        // a smaller length proves the path complete. Otherwise the buffer doubles, from 260 to 520
        // characters and on.
        if (length < buffer.size()) {
            return std::wstring(buffer.data(), length);
        }
        buffer.resize(buffer.size() * 2);
    }
}

// Looks up one named string in a loaded version resource, using the first language listed there.
// The pointers that VerQueryValueW hands out lead into block, so the result is copied before
// returning. A missing entry gives an empty string.
std::string _winVersionString(const std::vector<BYTE>& block, const wchar_t* name) {
    struct Translation {
        WORD language;
        WORD codePage;
    };
    Translation* translations = nullptr;
    UINT size = 0;
    if (!VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translations),
                        &size) ||
        size < sizeof(Translation)) {
        return {};
    }
    wchar_t path[128];
    // The string table is named by language and code page as eight hex digits: 0x0409 and 0x04b0
    // give \StringFileInfo\040904b0\ProductVersion.
    swprintf(path, 128, L"\\StringFileInfo\\%04x%04x\\%ls", translations[0].language,
             translations[0].codePage, name);
    wchar_t* value = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(block.data(), path, reinterpret_cast<void**>(&value), &length) || length == 0) {
        return {};
    }
    return QString::fromWCharArray(value).toStdString();
}

} // namespace

// WM_HOTKEY comes to the thread's queue (no window is given to RegisterHotKey); Qt's dispatcher
// shows every message of the queue to native event filters.
class WindowsHostPlatform::HotkeyFilter final : public QAbstractNativeEventFilter {
public:
    explicit HotkeyFilter(WindowsHostPlatform& host)
        : host_(host) {}

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
        if (eventType != "windows_generic_MSG") {
            return false;
        }
        const MSG* msg = static_cast<const MSG*>(message);
        // An id of 0 means no hotkey is registered. Comparing ids also drops a message still
        // queued for a hotkey that has since been replaced.
        if (msg->message != WM_HOTKEY || host_.registeredId_ == 0 ||
            static_cast<int>(msg->wParam) != host_.registeredId_) {
            return false;
        }
        host_.fireHotkey();
        // Returning true marks the message as handled, so Qt does not process it further.
        return true;
    }

private:
    WindowsHostPlatform& host_;
};

WindowsHostPlatform::WindowsHostPlatform()
    : filter_(std::make_unique<HotkeyFilter>(*this)) {
    // The filter can only be installed on an existing application object, so the host has to be
    // created after it for hotkeys to arrive.
    if (QCoreApplication* app = QCoreApplication::instance()) {
        app->installNativeEventFilter(filter_.get());
    }
}

WindowsHostPlatform::~WindowsHostPlatform() {
    if (registeredId_ != 0) {
        UnregisterHotKey(nullptr, registeredId_);
    }
    // The application may already be gone at this point. If it is not, the filter has to leave its
    // list before filter_ is destroyed.
    if (QCoreApplication* app = QCoreApplication::instance()) {
        app->removeNativeEventFilter(filter_.get());
    }
}

QCoro::Task<bool> WindowsHostPlatform::registerHotkey(std::string text) {
    const std::string_view trimmed = trimText(text);
    if (trimmed.empty()) {
        if (registeredId_ != 0) {
            UnregisterHotKey(nullptr, registeredId_);
            registeredId_ = 0;
        }
        chord_.reset();
        co_return true;
    }
    const auto chord = parseHotkeyText(trimmed);
    if (!chord) {
        co_return false;
    }
    // Registering the same combination again under another id would be refused by the system while
    // the first is held, so an unchanged chord succeeds early.
    if (chord_ && *chord_ == *chord && registeredId_ != 0) {
        co_return true;
    }
    // The new one first under a new id, so that a refusal keeps the previous hotkey.
    const int id = nextId_++;
    if (!RegisterHotKey(nullptr, id, _winModifiers(*chord), _winVirtualKey(*chord))) {
        co_return false;
    }
    // The old id is released only once the new one is held; until then registeredId_ still names
    // the old hotkey.
    if (registeredId_ != 0) {
        UnregisterHotKey(nullptr, registeredId_);
    }
    registeredId_ = id;
    chord_ = chord;
    co_return true;
}

QCoro::Task<bool> WindowsHostPlatform::setAutoStart(bool enabled) {
    HKEY key = nullptr;
    // Opens the key or creates it if absent, asking for write access only.
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kRunKeyPath, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
        co_return false;
    }
    bool ok = false;
    if (enabled) {
        const std::wstring path = _winProgramPath();
        if (!path.empty()) {
            // Quoted, so a path with spaces cannot be read as another program plus arguments.
            const std::wstring command = L"\"" + path + L"\"";
            // The size is in bytes and includes the terminating null, as REG_SZ data requires: a
            // command of 10 characters is stored as 22 bytes.
            ok = RegSetValueExW(key, kRunValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                                static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
        }
    } else {
        const LSTATUS status = RegDeleteValueW(key, kRunValueName);
        // A value that was not there already means autostart is off, so this counts as success.
        ok = status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND;
    }
    RegCloseKey(key);
    co_return ok;
}

QCoro::Task<> WindowsHostPlatform::setTitleBarTheme(TitleBarTheme theme) {
    const HWND window = reinterpret_cast<HWND>(mainWindow());
    // Before a main window exists there is nothing to colour, and the request is not kept for
    // later.
    if (window == nullptr) {
        co_return;
    }
    const BOOL dark = theme.dark ? TRUE : FALSE;
    const COLORREF caption = _winColorRef(theme.backgroundColor);
    const COLORREF text = _winColorRef(theme.foregroundColor);
    // Older Windows versions refuse the attributes they do not know; the title bar then keeps the
    // system colours.
    DwmSetWindowAttribute(window, kDwmUseImmersiveDarkMode, &dark, sizeof(dark));
    DwmSetWindowAttribute(window, kDwmCaptionColor, &caption, sizeof(caption));
    DwmSetWindowAttribute(window, kDwmTextColor, &text, sizeof(text));
    co_return;
}

HostVersionInfo WindowsHostPlatform::versionInfo() const {
    const std::wstring path = _winProgramPath();
    DWORD handle = 0;
    // An empty path or a size of 0 both mean that no version resource can be read.
    const DWORD size = path.empty() ? 0 : GetFileVersionInfoSizeW(path.c_str(), &handle);
    if (size == 0) {
        throw AppException("无法读取应用版本信息");
    }
    std::vector<BYTE> block(size);
    if (!GetFileVersionInfoW(path.c_str(), 0, size, block.data())) {
        throw AppException("无法读取应用版本信息");
    }
    HostVersionInfo info;
    info.version = _winVersionString(block, L"ProductVersion");
    info.buildNumber = _winVersionString(block, L"BuildNumber");
    // The version is required, while a missing build number is passed on as an empty string.
    if (info.version.empty()) {
        throw AppException("无法读取应用版本信息");
    }
    return info;
}

bool WindowsHostPlatform::openUrl(const QString& url) {
    const std::wstring address = url.toStdWString();
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", address.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // ShellExecuteW reports success as a value above 32 and failures as smaller ones; it is no
    // real handle.
    return result > 32;
}

} // namespace varnelo
