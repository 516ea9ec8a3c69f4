#include "core/platform/hotkey_text.h"

#include <gtest/gtest.h>

using namespace varnelo;

TEST(HotkeyText, ReadsKeyNamesJoinedByPlus) {
    using K = HotkeyChord::KeyKind;
    struct Case {
        const char* text;
        std::optional<HotkeyChord> expected;
    };
    const std::uint8_t ctrlAlt = HotkeyChord::ctrl | HotkeyChord::alt;
    const Case cases[] = {
        {"Ctrl + Alt + V", HotkeyChord{ctrlAlt, K::letter, 'V'}},
        {"ctrl+alt+v", HotkeyChord{ctrlAlt, K::letter, 'V'}},
        {"  Alt+Ctrl +  v ", HotkeyChord{ctrlAlt, K::letter, 'V'}},
        {"Control + Alt + 7", HotkeyChord{ctrlAlt, K::digit, '7'}},
        {"Ctrl + Alt + F12", HotkeyChord{ctrlAlt, K::function, 12}},
        {"Shift + Win + A", HotkeyChord{HotkeyChord::shift | HotkeyChord::win, K::letter, 'A'}},
        {"Super + F24", HotkeyChord{HotkeyChord::win, K::function, 24}},
        // A function key may stand alone or with Shift alone.
        {"F9", HotkeyChord{0, K::function, 9}},
        {"Shift + F1", HotkeyChord{HotkeyChord::shift, K::function, 1}},
        // No key, two keys, a repeated modifier, unknown names, empty parts.
        {"Ctrl + Alt", std::nullopt},
        {"Ctrl + Alt + V + X", std::nullopt},
        {"Ctrl + Ctrl + V", std::nullopt},
        {"Ctrl + Alt + Esc", std::nullopt},
        {"Ctrl + Alt + F25", std::nullopt},
        {"Ctrl + Alt + F0", std::nullopt},
        {"Ctrl + + V", std::nullopt},
        {"Ctrl + Alt + ", std::nullopt},
        // A plain or shifted character would be taken from every other program.
        {"V", std::nullopt},
        {"Shift + A", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseHotkeyText(c.text), c.expected);
    }
}
