/*
 * A global hotkey is held as a set of passive key grabs on the root window of a private xcb
 * connection. connect opens it and learns which modifier bits mean Alt, Super and Num Lock;
 * registerHotkey swaps one set of grabs for another; and a socket notifier drives _readEvents,
 * which matches key presses against keycodes_ and chordModifiers_. Waiting for any reply can move
 * events into xcb's own queue without waking the notifier, so methods that wait must drain that
 * queue afterwards. Autostart and links come from NullHostPlatform.
 */
#include "core/platform/x11_host_platform.h"

#include "core/text/unicode_text.h"

#include <QSocketNotifier>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace varnelo {
namespace {

constexpr xcb_keysym_t kX11NumLock = 0xff7f;
constexpr xcb_keysym_t kX11AltL = 0xffe9;
constexpr xcb_keysym_t kX11AltR = 0xffea;
constexpr xcb_keysym_t kX11SuperL = 0xffeb;
constexpr xcb_keysym_t kX11SuperR = 0xffec;
constexpr xcb_keysym_t kX11F1 = 0xffbe;

xcb_keysym_t _x11Keysym(const HotkeyChord& chord) {
    switch (chord.kind) {
    case HotkeyChord::KeyKind::letter:
        // Keysyms of Latin letters equal their character codes, and the lower-case one is the
        // unshifted symbol of a key: 'V' (0x56) becomes 'v' (0x76).
        return static_cast<xcb_keysym_t>('a' + (chord.key - 'A'));
    case HotkeyChord::KeyKind::digit:
        return static_cast<xcb_keysym_t>(chord.key);
    case HotkeyChord::KeyKind::function:
        // Function keysyms are consecutive, so F5 is 0xffbe + 4 = 0xffc2.
        return kX11F1 + static_cast<xcb_keysym_t>(chord.key - 1);
    }
    return 0;
}

// Waits for the server's answer and creates the atom if it does not exist yet. A failed request
// gives XCB_ATOM_NONE.
xcb_atom_t _x11Atom(xcb_connection_t* c, const char* name) {
    const xcb_intern_atom_cookie_t cookie =
        xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookie, nullptr);
    const xcb_atom_t atom = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}

} // namespace

// Owns the xcb connection and what was learned through it. The masks start at the customary bits
// and are replaced by connect.
struct X11HostPlatform::Connection {
    xcb_connection_t* c = nullptr;
    xcb_window_t root = 0;
    xcb_key_symbols_t* symbols = nullptr;
    std::uint16_t altMask = XCB_MOD_MASK_1;
    std::uint16_t superMask = XCB_MOD_MASK_4;
    std::uint16_t numLockMask = XCB_MOD_MASK_2;

    ~Connection() {
        // The symbol table was allocated on the connection, so it is freed before the connection
        // closes.
        if (symbols) {
            xcb_key_symbols_free(symbols);
        }
        if (c) {
            xcb_disconnect(c);
        }
    }

    // Which ModN bit holds a keysym, from the server's modifier map.
    std::uint16_t maskOf(std::initializer_list<xcb_keysym_t> keysyms, std::uint16_t fallback) const {
        xcb_get_modifier_mapping_reply_t* reply =
            xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr);
        if (!reply) {
            return fallback;
        }
        std::uint16_t found = 0;
        const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(reply);
        const int perModifier = reply->keycodes_per_modifier;
        for (int modifier = 0; modifier < 8 && found == 0; ++modifier) {
            for (int i = 0; i < perModifier && found == 0; ++i) {
                // The map is eight rows, one per modifier, of perModifier keycodes each. With four
                // per row, Mod1 (row 3) starts at index 12. A code of 0 is an unused slot.
                const xcb_keycode_t code = codes[modifier * perModifier + i];
                if (code == 0) {
                    continue;
                }
                // A keysym may sit in a shifted or second-group column, so the first four columns
                // are searched rather than the plain one alone.
                for (int column = 0; column < 4 && found == 0; ++column) {
                    const xcb_keysym_t sym = xcb_key_symbols_get_keysym(symbols, code, column);
                    if (std::find(keysyms.begin(), keysyms.end(), sym) != keysyms.end()) {
                        // Rows and mask bits share their order: a match in row 3 gives 1 << 3 = 8,
                        // which is XCB_MOD_MASK_1.
                        found = static_cast<std::uint16_t>(1u << modifier);
                    }
                }
            }
        }
        std::free(reply);
        return found != 0 ? found : fallback;
    }
};

// Returns null if the display cannot be used. Every early return destroys the Connection, whose
// destructor copes with parts not yet set.
std::unique_ptr<X11HostPlatform> X11HostPlatform::connect(const char* display, XdgAutostart autostart) {
    auto connection = std::make_unique<Connection>();
    int screenNumber = 0;
    connection->c = xcb_connect(display, &screenNumber);
    // xcb_connect hands back an object even when it fails, so the error state has to be asked for,
    // and that object still needs disconnecting.
    if (!connection->c || xcb_connection_has_error(connection->c)) {
        return nullptr;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection->c));
    // The display name picks the screen, and its root window is where the grabs go; the roots can
    // only be walked in sequence.
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i) {
        xcb_screen_next(&screens);
    }
    if (screens.rem == 0) {
        return nullptr;
    }
    connection->root = screens.data->root;
    connection->symbols = xcb_key_symbols_alloc(connection->c);
    if (!connection->symbols) {
        return nullptr;
    }
    // maskOf reads the symbol table, so these calls must follow its allocation.
    connection->altMask = connection->maskOf({kX11AltL, kX11AltR}, XCB_MOD_MASK_1);
    connection->superMask = connection->maskOf({kX11SuperL, kX11SuperR}, XCB_MOD_MASK_4);
    connection->numLockMask = connection->maskOf({kX11NumLock}, XCB_MOD_MASK_2);
    return std::unique_ptr<X11HostPlatform>(new X11HostPlatform(std::move(connection), std::move(autostart)));
}

X11HostPlatform::X11HostPlatform(std::unique_ptr<Connection> connection, XdgAutostart autostart)
    : NullHostPlatform(std::move(autostart))
    , connection_(std::move(connection)) {
    // Caps Lock and Num Lock are left out on purpose: masking a press with this set removes them
    // before the comparison with chordModifiers_.
    relevantModifiers_ =
        XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | connection_->altMask | connection_->superMask;
    notifier_ =
        std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(connection_->c), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { _readEvents(false); });
}

X11HostPlatform::~X11HostPlatform() {
    // The notifier goes first, so it can no longer call into this object or watch a socket that is
    // about to close.
    notifier_.reset();
    _ungrab(grabs_);
    xcb_flush(connection_->c);
}

// Grabs each keycode of the chord under every lock variant and records in grabs those that
// succeeded. It reports false if even one was refused, and leaves undoing the partial set to the
// caller. Once grabbing was tried, chordModifiers_ and keycodes_ describe the new chord even on
// failure, which is why registerHotkey saves them beforehand.
bool X11HostPlatform::_grabChord(const HotkeyChord& chord, std::vector<Grab>& grabs) {
    xcb_connection_t* c = connection_->c;
    std::uint16_t modifiers = 0;
    if (chord.has(HotkeyChord::ctrl)) {
        modifiers |= XCB_MOD_MASK_CONTROL;
    }
    if (chord.has(HotkeyChord::shift)) {
        modifiers |= XCB_MOD_MASK_SHIFT;
    }
    if (chord.has(HotkeyChord::alt)) {
        modifiers |= connection_->altMask;
    }
    if (chord.has(HotkeyChord::win)) {
        modifiers |= connection_->superMask;
    }
    // Several keys may carry the same symbol, so a list ended by XCB_NO_SYMBOL comes back. Null
    // means that the current layout has no such key.
    xcb_keycode_t* codes = xcb_key_symbols_get_keycode(connection_->symbols, _x11Keysym(chord));
    if (!codes) {
        return false;
    }
    std::vector<std::uint8_t> keycodes;
    for (xcb_keycode_t* code = codes; *code != XCB_NO_SYMBOL; ++code) {
        // Grabbing one keycode twice would record it twice, so duplicates are dropped.
        if (std::find(keycodes.begin(), keycodes.end(), *code) == keycodes.end()) {
            keycodes.push_back(*code);
        }
    }
    std::free(codes);
    if (keycodes.empty()) {
        return false;
    }
    // The key counts with Caps Lock and Num Lock on as well: the server matches modifiers exactly.
    const std::uint16_t lockVariants[] = {
        0, XCB_MOD_MASK_LOCK, connection_->numLockMask,
        static_cast<std::uint16_t>(XCB_MOD_MASK_LOCK | connection_->numLockMask)};
    bool ok = true;
    for (const std::uint8_t keycode : keycodes) {
        // Two keycodes give eight grabs. For Ctrl+V with the usual Num Lock bit, the modifiers are
        // 0x04, 0x06, 0x14 and 0x16.
        for (const std::uint16_t variant : lockVariants) {
            const Grab grab{keycode, static_cast<std::uint16_t>(modifiers | variant)};
            const xcb_void_cookie_t cookie =
                xcb_grab_key_checked(c, 1, connection_->root, grab.modifiers, grab.keycode,
                                     XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
            // Another client holding the combination answers BadAccess.
            if (xcb_generic_error_t* error = xcb_request_check(c, cookie)) {
                std::free(error);
                ok = false;
            } else {
                grabs.push_back(grab);
            }
        }
    }
    chordModifiers_ = modifiers;
    keycodes_ = keycodes;
    return ok;
}

// The requests are only queued here; callers flush to send them.
void X11HostPlatform::_ungrab(const std::vector<Grab>& grabs) {
    for (const Grab& grab : grabs) {
        xcb_ungrab_key(connection_->c, grab.keycode, connection_->root, grab.modifiers);
    }
}

QCoro::Task<bool> X11HostPlatform::registerHotkey(std::string text) {
    const std::string_view trimmed = trimText(text);
    if (trimmed.empty()) {
        _ungrab(grabs_);
        grabs_.clear();
        chord_.reset();
        keycodes_.clear();
        xcb_flush(connection_->c);
        co_return true;
    }
    const auto chord = parseHotkeyText(trimmed);
    if (!chord) {
        co_return false;
    }
    // An unchanged chord is already grabbed, so nothing is sent.
    if (chord_ && *chord_ == *chord) {
        co_return true;
    }
    const auto previousKeycodes = keycodes_;
    const auto previousModifiers = chordModifiers_;
    std::vector<Grab> grabs;
    // The new grabs are taken while the old ones still stand, so a refusal never leaves the user
    // without the previous hotkey.
    const bool ok = _grabChord(*chord, grabs);
    if (!ok) {
        // The previous hotkey stays.
        _ungrab(grabs);
        keycodes_ = previousKeycodes;
        chordModifiers_ = previousModifiers;
    } else {
        _ungrab(grabs_);
        grabs_ = std::move(grabs);
        chord_ = chord;
    }
    // Sends the ungrab requests of either branch.
    xcb_flush(connection_->c);
    // Replies may have pulled events into the connection's queue, where the socket no longer shows them.
    _readEvents(true);
    co_return ok;
}

void X11HostPlatform::_readEvents(bool queuedOnly) {
    xcb_connection_t* c = connection_->c;
    int fire = 0;
    // With queuedOnly the socket is left alone and only events already in memory are taken. Either
    // way the loop runs until nothing is left, and each event is freed here.
    while (xcb_generic_event_t* event = queuedOnly ? xcb_poll_for_queued_event(c) : xcb_poll_for_event(c)) {
        if ((event->response_type & 0x7f) == XCB_KEY_PRESS) {
            const auto* press = reinterpret_cast<const xcb_key_press_event_t*>(event);
            // The top bit of response_type marks events sent by other clients and is masked off
            // above. Ctrl+V with Caps Lock on has state 0x06, which the mask reduces to 0x04, the
            // stored modifiers.
            const bool ours =
                chord_ && std::find(keycodes_.begin(), keycodes_.end(), press->detail) != keycodes_.end() &&
                (press->state & relevantModifiers_) == chordModifiers_;
            fire += ours ? 1 : 0;
        }
        std::free(event);
    }
    // Presses are counted first and fired after the queue is drained, so a handler that changes
    // the hotkey cannot alter the values the loop compares with.
    for (int i = 0; i < fire; ++i) {
        fireHotkey();
    }
}

void X11HostPlatform::syncWithServer() {
    xcb_connection_t* c = connection_->c;
    // The focus itself is of no interest. The server handles requests in order, so once this reply
    // is here, events caused by earlier requests on this connection have arrived and sit in the
    // queue.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    _readEvents(true);
}

QCoro::Task<> X11HostPlatform::setTitleBarTheme(TitleBarTheme theme) {
    const auto window = static_cast<xcb_window_t>(mainWindow());
    if (window == 0) {
        co_return;
    }
    xcb_connection_t* c = connection_->c;
    const xcb_atom_t variant = _x11Atom(c, "_GTK_THEME_VARIANT");
    const xcb_atom_t utf8 = _x11Atom(c, "UTF8_STRING");
    // Atom 0 is no valid property name or type, so a failed lookup ends the call with the window
    // unchanged.
    if (variant == XCB_ATOM_NONE || utf8 == XCB_ATOM_NONE) {
        co_return;
    }
    const char* value = theme.dark ? "dark" : "light";
    // The format of 8 means single bytes, and the length leaves out the terminating null: 4 for
    // "dark", 5 for "light".
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, variant, utf8, 8,
                        static_cast<uint32_t>(std::strlen(value)), value);
    xcb_flush(c);
    // The two atom lookups waited for replies, so a hotkey press may have been queued meanwhile.
    _readEvents(true);
}

} // namespace varnelo
