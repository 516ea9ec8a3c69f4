#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace varnelo {

// True for the code points that count as white space when a text is trimmed: the ASCII controls
// 9-13, the blank, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000 and U+FEFF.
bool isTrimmableSpace(char32_t codePoint);

// The text without leading and trailing white space (see isTrimmableSpace). Expects UTF-8.
std::string_view trimText(std::string_view text);

bool isValidUtf8(std::string_view text);

// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string repairUtf8(std::string_view text);

// ASCII letters lower-cased; other bytes unchanged.
std::string toLowerAscii(std::string_view text);

// Text order: the order of the texts' UTF-16 code units, so a character above U+FFFF (a surrogate
// pair) sorts before U+E000..U+FFFF, unlike plain byte order. Expects UTF-8.
bool utf16Less(std::string_view a, std::string_view b);
void sortInTextOrder(std::vector<std::string>& texts);

} // namespace varnelo
