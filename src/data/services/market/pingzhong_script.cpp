#include "data/services/market/pingzhong_script.h"

#include "core/json/json.h"
#include "core/json/json_text.h"
#include "core/text/plain_text.h"
#include "core/text/unicode_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace varnelo {
namespace {

bool _isIdentifierChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isAsciiDigit(c) || c == '_' || c == '$';
}

// Byte length of the white-space code point at `pos`, 0 when there is none.
std::size_t _spaceLength(std::string_view text, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        return isTrimmableSpace(lead) ? 1 : 0;
    }
    std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (length == 0 || pos + length > text.size()) {
        return 0;
    }
    char32_t codePoint = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(pos + i) & 0xC0) != 0x80) {
            return 0;
        }
        codePoint = (codePoint << 6) | (byte(pos + i) & 0x3F);
    }
    return isTrimmableSpace(codePoint) ? length : 0;
}

std::size_t _skipSpaces(std::string_view text, std::size_t pos) {
    while (pos < text.size()) {
        const std::size_t length = _spaceLength(text, pos);
        if (length == 0) {
            break;
        }
        pos += length;
    }
    return pos;
}

// Splits off one leading sign; true when it was "-".
bool _takeSign(std::string_view& text) {
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        const bool negative = text.front() == '-';
        text.remove_prefix(1);
        return negative;
    }
    return false;
}

// A decimal integer that fits 64 bits: [+-] digits.
std::optional<std::int64_t> _integerLiteral(std::string_view text) {
    const bool negative = _takeSign(text);
    if (!isAsciiDigits(text)) {
        return std::nullopt;
    }
    std::uint64_t magnitude = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (result.ec != std::errc() || magnitude > kMax + (negative ? 1 : 0)) {
        return std::nullopt;
    }
    return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

// A finite decimal number: [+-] (digits [. [digits]] | . digits) [e [+-] digits].
std::optional<double> _decimalLiteral(std::string_view text) {
    const bool negative = _takeSign(text);
    const std::size_t exponent = text.find_first_of("eE");
    const std::string_view mantissa = text.substr(0, exponent);
    const std::size_t point = mantissa.find('.');
    const std::string_view whole = mantissa.substr(0, point);
    const std::string_view fraction =
        point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
    if ((!whole.empty() && !isAsciiDigits(whole)) || (!fraction.empty() && !isAsciiDigits(fraction)) ||
        whole.size() + fraction.size() == 0) {
        return std::nullopt;
    }
    if (exponent != std::string_view::npos) {
        std::string_view power = text.substr(exponent + 1);
        _takeSign(power);
        if (!isAsciiDigits(power)) {
            return std::nullopt;
        }
    }
    double value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec != std::errc() || result.ptr != text.data() + text.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

Json _readValue(std::string_view value) {
    if (value.front() == '[' || value.front() == '{') {
        if (auto decoded = parseJson(value)) {
            return std::move(*decoded);
        }
    }
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        return std::string(value.substr(1, value.size() - 2));
    }
    if (const auto integer = _integerLiteral(value)) {
        return *integer;
    }
    if (const auto number = _decimalLiteral(value)) {
        return *number;
    }
    return std::string(value);
}

std::optional<std::size_t> _variableIndex(std::string_view name) {
    for (std::size_t i = 0; i < kPingzhongScriptVariables.size(); ++i) {
        if (kPingzhongScriptVariables[i] == name) {
            return i;
        }
    }
    return std::nullopt;
}

// Where the value of a `var <name> =` at `found` starts (after the "="), and which listed name it
// assigns; none when the text there is no such assignment.
std::optional<std::pair<std::size_t, std::size_t>> _assignmentAt(std::string_view text, std::size_t found) {
    const std::size_t nameStart = _skipSpaces(text, found + 3);
    if (nameStart == found + 3) {
        return std::nullopt;
    }
    std::size_t nameEnd = nameStart;
    while (nameEnd < text.size() && _isIdentifierChar(text[nameEnd])) {
        ++nameEnd;
    }
    const std::size_t equals = _skipSpaces(text, nameEnd);
    if (nameEnd == nameStart || equals >= text.size() || text[equals] != '=') {
        return std::nullopt;
    }
    const auto index = _variableIndex(text.substr(nameStart, nameEnd - nameStart));
    if (!index) {
        return std::nullopt;
    }
    return std::pair{*index, equals + 1};
}

// Just past the line break that ends the line at `pos` (the end of the text without one).
std::size_t _lineEnd(std::string_view text, std::size_t pos) {
    while (pos < text.size() && text[pos] != '\n' && text[pos] != '\r') {
        ++pos;
    }
    return std::min(pos + 1, text.size());
}

// Just past the literal whose text starts at `pos` and which `quote` closes; none when the text ends
// first, or, when `endsAtLine`, just past the line break that comes first.
std::optional<std::size_t> _literalEnd(std::string_view text, std::size_t pos, char quote, bool endsAtLine) {
    while (pos < text.size()) {
        if (text[pos] == quote) {
            return pos + 1;
        }
        if (text[pos] == '\\') {
            pos += 2;
        } else if (endsAtLine && (text[pos] == '\n' || text[pos] == '\r')) {
            return pos + 1;
        } else {
            ++pos;
        }
    }
    return std::nullopt;
}

// The same for a literal that ends at its line end when it is not closed before.
std::size_t _lineLiteralEnd(std::string_view text, std::size_t pos, char quote) {
    return _literalEnd(text, pos, quote, true).value_or(text.size());
}

// One pass over the text, string literals and comments skipped as a unit: every value runs from its
// "=" to the next ";" outside them, so each character is looked at a bounded number of times however
// many assignments are left open (a hostile reply of "var name = 1 " repeated stays linear).
Json _parse(std::string_view text) {
    constexpr std::size_t kUnset = std::string_view::npos;
    std::array<std::size_t, kPingzhongScriptVariables.size()> valueStart;
    std::array<std::size_t, kPingzhongScriptVariables.size()> valueEnd;
    valueStart.fill(kUnset);
    valueEnd.fill(kUnset);
    // Listed names whose first assignment waits for its ";".
    std::vector<std::size_t> open;
    // Where a search for a closing backtick or "*/" first came up empty (none yet: the end).
    std::size_t unclosedBacktick = text.size();
    std::size_t unclosedComment = text.size();
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char c = text[pos];
        if (c == ';') {
            for (const std::size_t index : open) {
                valueEnd[index] = pos;
            }
            open.clear();
            ++pos;
            continue;
        }
        if (c == '"' || c == '\'') {
            // A string literal that is not closed on its line ends there.
            pos = _lineLiteralEnd(text, pos + 1, c);
            continue;
        }
        if (c == '`') {
            // A backtick literal spans lines when it closes; one still open at the end of the text ends
            // at its own line end, so a stray backtick costs only its own value. Once a search found no
            // closing backtick, none after it can find one either: later ones skip the search.
            const auto closed = pos < unclosedBacktick ? _literalEnd(text, pos + 1, c, false) : std::nullopt;
            if (!closed) {
                unclosedBacktick = std::min(unclosedBacktick, pos);
            }
            pos = closed ? *closed : _lineLiteralEnd(text, pos + 1, c);
            continue;
        }
        if (c == '/' && pos + 1 < text.size() && text[pos + 1] == '*') {
            // A block comment without its "*/" ends at its line end, like the literals.
            const std::size_t close =
                pos < unclosedComment ? text.find("*/", pos + 2) : std::string_view::npos;
            if (close == std::string_view::npos) {
                unclosedComment = std::min(unclosedComment, pos);
            }
            pos = close != std::string_view::npos ? close + 2 : _lineEnd(text, pos + 2);
            continue;
        }
        if (c == '/' && pos + 1 < text.size() && text[pos + 1] == '/') {
            const std::size_t lineEnd = text.find('\n', pos + 2);
            pos = lineEnd == std::string_view::npos ? text.size() : lineEnd + 1;
            continue;
        }
        if (c == 'v' && text.substr(pos, 3) == "var") {
            // Only the first assignment of a name counts; one without a ";" has no value.
            if (const auto assignment = _assignmentAt(text, pos);
                assignment && valueStart[assignment->first] == kUnset) {
                valueStart[assignment->first] = assignment->second;
                open.push_back(assignment->first);
            }
        }
        ++pos;
    }
    Json variables = Json::object();
    for (std::size_t i = 0; i < kPingzhongScriptVariables.size(); ++i) {
        if (valueEnd[i] == kUnset) {
            continue;
        }
        const std::string_view value = trimText(text.substr(valueStart[i], valueEnd[i] - valueStart[i]));
        if (!value.empty()) {
            variables[std::string(kPingzhongScriptVariables[i])] = _readValue(value);
        }
    }
    return variables;
}

} // namespace

Json parsePingzhongScript(std::string_view text) {
    if (text.empty()) {
        return Json::object();
    }
    if (!isValidUtf8(text)) {
        const std::string repaired = repairUtf8(text);
        return _parse(repaired);
    }
    return _parse(text);
}

} // namespace varnelo
