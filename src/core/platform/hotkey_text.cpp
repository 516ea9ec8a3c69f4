/*
 * Parsing turns a typed shortcut into a HotkeyChord or refuses it as a whole. The text is trimmed
 * and lowercased, cut at each plus sign, and every piece is tried first as a modifier and then as
 * the one key. Modifiers gather as bits while the key fills kind and key, and a last check weighs
 * the two together. No state outlives a call, so a refusal leaves nothing to undo.
 */
#include "core/platform/hotkey_text.h"

#include "core/text/unicode_text.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace varnelo {
namespace {

std::string _hotkeyLower(std::string_view text) {
    std::string lower(trimText(text));
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

std::optional<HotkeyChord::Modifier> _hotkeyModifier(const std::string& name) {
    if (name == "ctrl" || name == "control") {
        return HotkeyChord::ctrl;
    }
    if (name == "alt") {
        return HotkeyChord::alt;
    }
    if (name == "shift") {
        return HotkeyChord::shift;
    }
    if (name == "win" || name == "super" || name == "meta") {
        return HotkeyChord::win;
    }
    return std::nullopt;
}

bool _readHotkeyKey(const std::string& name, HotkeyChord& chord) {
    if (name.size() == 1 && name[0] >= 'a' && name[0] <= 'z') {
        chord.kind = HotkeyChord::KeyKind::letter;
        // Stored in upper case although the name is lower case: "v" gives 'A' + 21, which is 'V'.
        chord.key = 'A' + (name[0] - 'a');
        return true;
    }
    if (name.size() == 1 && name[0] >= '0' && name[0] <= '9') {
        chord.kind = HotkeyChord::KeyKind::digit;
        chord.key = name[0];
        return true;
    }
    // A lone "f" was already taken as a letter. At most two digits reach stoi, so it cannot
    // overflow; "f05" fails on its leading zero and "f25" on the range below.
    if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f' &&
        std::all_of(name.begin() + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        name[1] != '0') {
        const int number = std::stoi(name.substr(1));
        if (number >= 1 && number <= 24) {
            chord.kind = HotkeyChord::KeyKind::function;
            chord.key = number;
            return true;
        }
    }
    return false;
}

} // namespace

std::optional<HotkeyChord> parseHotkeyText(std::string_view text) {
    const std::string lower = _hotkeyLower(text);
    if (lower.empty()) {
        return std::nullopt;
    }
    std::vector<std::string> names;
    std::size_t start = 0;
    while (true) {
        const std::size_t plus = lower.find('+', start);
        // For the last piece plus is npos, and substr cuts the oversized count at the end of the
        // text. "ctrl++v" yields an empty middle name, which is neither modifier nor key and so
        // refuses the text.
        names.push_back(_hotkeyLower(std::string_view(lower).substr(start, plus - start)));
        if (plus == std::string::npos) {
            break;
        }
        start = plus + 1;
    }
    HotkeyChord chord;
    bool haveKey = false;
    for (const std::string& name : names) {
        if (const auto modifier = _hotkeyModifier(name)) {
            if (chord.has(*modifier)) {
                return std::nullopt;
            }
            chord.modifiers |= *modifier;
            continue;
        }
        if (haveKey || !_readHotkeyKey(name, chord)) {
            return std::nullopt;
        }
        haveKey = true;
    }
    if (!haveKey) {
        return std::nullopt;
    }
    // Shift alone does not count: "shift+a" is refused, while "shift+f5" and plain "f5" pass.
    const bool strongModifier =
        chord.has(HotkeyChord::ctrl) || chord.has(HotkeyChord::alt) || chord.has(HotkeyChord::win);
    if (!strongModifier && chord.kind != HotkeyChord::KeyKind::function) {
        return std::nullopt;
    }
    return chord;
}

} // namespace varnelo
