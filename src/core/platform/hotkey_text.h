#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnelo {

// A global hotkey: modifiers and one key, as the hosts register it.
struct HotkeyChord {
    enum Modifier : std::uint8_t { ctrl = 1, alt = 2, shift = 4, win = 8 };
    enum class KeyKind { letter, digit, function };

    std::uint8_t modifiers = 0;
    KeyKind kind = KeyKind::letter;
    // 'A'..'Z' for letters, '0'..'9' for digits, 1..24 for function keys.
    int key = 0;

    bool has(Modifier modifier) const { return (modifiers & modifier) != 0; }
    bool operator==(const HotkeyChord&) const = default;
};

// Reads a hotkey text of key names joined by "+" ("Ctrl + Alt + V"; any case, spaces optional).
// Modifiers: Ctrl (Control), Alt, Shift, Win (Super, Meta); the key: a letter, a digit or F1..F24.
// Exactly one key; no modifier twice; and at least one of Ctrl, Alt and Win unless the key is a
// function key, so that a grab never takes a plain or shifted character away from every other
// program. nullopt for anything else, the empty text included.
std::optional<HotkeyChord> parseHotkeyText(std::string_view text);

} // namespace varnelo
