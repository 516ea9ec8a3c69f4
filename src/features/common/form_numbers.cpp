/*
 * Reads typed figures strictly and formats numbers for display. Input is trimmed, checked against
 * a plain decimal grammar, and only then converted by from_chars, so the grammar decides what
 * counts as a number and the conversion only supplies its value. Figures too extreme for a double
 * are sorted into too large or invalid by their digits. For output, formatSigned builds on
 * formatFixed, and both round the same way so that sign and digits agree.
 */
#include "features/common/form_numbers.h"

#include "core/json/json_text.h"
#include "core/text/unicode_text.h"
#include "data/models/fund_models.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

namespace varnelo {
namespace {

bool _isFormDigit(char c) {
    return c >= '0' && c <= '9';
}

// Skips a run of digits from `pos`; the number of digits skipped.
std::size_t _skipFormDigits(std::string_view text, std::size_t& pos) {
    const std::size_t start = pos;
    while (pos < text.size() && _isFormDigit(text[pos])) {
        ++pos;
    }
    return pos - start;
}

// [sign] (digits [. digits] | . digits) [(e|E) [sign] digits], nothing else.
bool _isPlainDecimal(std::string_view text) {
    std::size_t pos = 0;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        ++pos;
    }
    // Digits on both sides of the point are counted together, so "5." and ".5" pass while "." and
    // a lone sign fail.
    std::size_t digits = _skipFormDigits(text, pos);
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        digits += _skipFormDigits(text, pos);
    }
    if (digits == 0) {
        return false;
    }
    if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
        ++pos;
        if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
            ++pos;
        }
        // An exponent mark needs at least one digit after it: "1e" and "1e+" are refused.
        if (_skipFormDigits(text, pos) == 0) {
            return false;
        }
    }
    return pos == text.size();
}

// Whether an unsigned plain decimal is 1 or more, read from its digits and exponent (for texts
// beyond a double, which from_chars does not give back).
bool _isAboveOne(std::string_view literal) {
    std::size_t pos = 0;
    while (pos < literal.size() && literal[pos] == '0') {
        ++pos;
    }
    // The power of ten of the first nonzero digit: 2 for "123.4", -3 for "0.005". The exponent is
    // added later, so "0.005e3" ends at 0 and counts as 1 or more.
    long long order = 0;
    const std::size_t integerDigits = _skipFormDigits(literal, pos);
    if (integerDigits > 0) {
        order = static_cast<long long>(integerDigits) - 1;
    } else {
        if (pos < literal.size() && literal[pos] == '.') {
            ++pos;
        }
        const std::size_t start = pos;
        while (pos < literal.size() && literal[pos] == '0') {
            ++pos;
        }
        if (pos == literal.size() || !_isFormDigit(literal[pos])) {
            return false; // zero
        }
        order = -static_cast<long long>(pos - start) - 1;
    }
    const std::size_t e = literal.find_first_of("eE");
    if (e != std::string_view::npos) {
        std::string_view exponent = literal.substr(e + 1);
        const bool negative = !exponent.empty() && exponent.front() == '-';
        if (!exponent.empty() && (exponent.front() == '-' || exponent.front() == '+')) {
            exponent.remove_prefix(1);
        }
        long long value = 0;
        for (const char c : exponent) {
            // The cap keeps a very long exponent from overflowing; value * 10 never passes ten
            // billion before it is cut back.
            value = std::min<long long>(value * 10 + (c - '0'), 1'000'000'000);
        }
        order += negative ? -value : value;
    }
    return order >= 0;
}

} // namespace

FormFigure readFormFigure(std::string_view text) {
    std::string_view literal = trimText(text);
    if (literal.empty()) {
        return {};
    }
    if (!_isPlainDecimal(literal)) {
        return {.status = FormFigureStatus::invalid};
    }
    bool negative = false;
    // from_chars takes no leading "+", so the sign is removed here and put back on the result.
    // This also leaves _isAboveOne the unsigned text it expects.
    if (literal.front() == '+' || literal.front() == '-') {
        negative = literal.front() == '-';
        literal.remove_prefix(1);
    }
    double value = 0;
    const auto [end, error] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
    // "1e400" is reported as too large and "1e-400" as invalid.
    if (error == std::errc::result_out_of_range) {
        // Beyond a double: far too large, or so small it can only be a typing slip.
        return {.status = _isAboveOne(literal) ? FormFigureStatus::tooLarge : FormFigureStatus::invalid};
    }
    if (error != std::errc() || end != literal.data() + literal.size() || !std::isfinite(value)) {
        return {.status = FormFigureStatus::invalid};
    }
    // The value is still unsigned here, so one comparison covers both signs; exactly 10000000000
    // is accepted.
    if (value > kFormFigureLimit) {
        return {.status = FormFigureStatus::tooLarge};
    }
    return {.status = FormFigureStatus::number, .value = negative ? -value : value};
}

std::optional<double> readFormNumber(std::string_view text) {
    return readFormFigure(text).value;
}

std::string formFigureLimitText(std::string_view fieldName) {
    return std::string(fieldName) + "不能超过 100 亿";
}

std::string storedNumberFieldText(std::optional<double> value) {
    if (!value || !std::isfinite(*value)) {
        return {};
    }
    return formatDouble(*value);
}

std::string formatFixed(std::optional<double> value, int decimals) {
    // At most 20 decimals keeps the longest result, 309 integer digits plus sign, point and
    // decimals, within the 400-character buffer, so to_chars cannot run out of room.
    if (!value || !std::isfinite(*value) || decimals < 0 || decimals > 20) {
        return "--";
    }
    // Rounded before printing because to_chars alone would round the exact binary value, which can
    // lie just below a decimal half.
    double rounded = roundToDecimals(*value, decimals);
    if (rounded == 0) {
        rounded = 0; // no "-0.00"
    }
    std::array<char, 400> buffer{};
    const auto written = std::to_chars(buffer.data(), buffer.data() + buffer.size(), rounded,
                                       std::chars_format::fixed, decimals);
    return std::string(buffer.data(), written.ptr);
}

std::string formatSigned(std::optional<double> value, PlusSign rule, int decimals) {
    std::string text = formatFixed(value, decimals);
    // "--" also stands for a missing value, so this return must come before *value is read below.
    if (text == "--" || text.starts_with('-')) {
        return text;
    }
    // Uses the same rounding as the printed text, so 0.004 at 2 decimals counts as zero and gets
    // no "+" under aboveZero.
    const bool isZero = roundToDecimals(*value, decimals) == 0;
    if (rule == PlusSign::fromZero || !isZero) {
        text.insert(text.begin(), '+');
    }
    return text;
}

} // namespace varnelo
