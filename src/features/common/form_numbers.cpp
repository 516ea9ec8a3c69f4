#include "features/common/form_numbers.h"

#include "core/json/json_text.h"
#include "core/text/unicode_text.h"
#include "data/models/fund_models.h"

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
        if (_skipFormDigits(text, pos) == 0) {
            return false;
        }
    }
    return pos == text.size();
}

} // namespace

std::optional<double> readFormNumber(std::string_view text) {
    std::string_view literal = trimText(text);
    if (!_isPlainDecimal(literal)) {
        return std::nullopt;
    }
    bool negative = false;
    if (literal.front() == '+' || literal.front() == '-') {
        negative = literal.front() == '-';
        literal.remove_prefix(1);
    }
    double value = 0;
    const auto [end, error] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
    if (error != std::errc() || end != literal.data() + literal.size() || !std::isfinite(value)) {
        // Out of range: too large for a double, or too small to be anything but a typing slip.
        return std::nullopt;
    }
    return negative ? -value : value;
}

std::string storedNumberFieldText(std::optional<double> value) {
    if (!value || !std::isfinite(*value)) {
        return {};
    }
    return formatDouble(*value);
}

std::string formatFixed(std::optional<double> value, int decimals) {
    if (!value || !std::isfinite(*value) || decimals < 0 || decimals > 20) {
        return "--";
    }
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
    if (text == "--" || text.starts_with('-')) {
        return text;
    }
    const bool isZero = roundToDecimals(*value, decimals) == 0;
    if (rule == PlusSign::fromZero || !isZero) {
        text.insert(text.begin(), '+');
    }
    return text;
}

} // namespace varnelo
