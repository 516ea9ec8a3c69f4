#pragma once

#include <QString>

#include <string_view>

namespace varnelo {

// '0' to '9' only: never another script's digits, and no locale involved.
constexpr bool isAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}

// A text of one or more ASCII digits and nothing else.
bool isAsciiDigits(std::string_view text);

// A base address ready for a path to be appended: trimmed of white space, every trailing "/" removed.
QString withoutTrailingSlash(const QString& base);

} // namespace varnelo
