#include "core/json/json_text.h"

#include "core/text/unicode_text.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace varnelo {
namespace {

void _appendDouble(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-Infinity" : "Infinity";
        return;
    }
    // Shortest round-trip digits in scientific form, then laid out in plain decimal.
    char buf[64];
    const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(result.ptr - buf));
    bool negative = false;
    if (!sci.empty() && sci.front() == '-') {
        negative = true;
        sci.remove_prefix(1);
    }
    const std::size_t ePos = sci.find('e');
    const std::string_view mantissa = sci.substr(0, ePos);
    int exponent = 0;
    std::from_chars(sci.data() + ePos + 1 + (sci[ePos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                    exponent);
    std::string digits;
    digits.reserve(mantissa.size());
    for (char c : mantissa) {
        if (c != '.') {
            digits += c;
        }
    }
    if (negative) {
        out += '-';
    }
    const int digitCount = static_cast<int>(digits.size());
    if (exponent < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
    } else if (exponent + 1 >= digitCount) {
        out += digits;
        out.append(static_cast<std::size_t>(exponent + 1 - digitCount), '0');
        out += ".0";
    } else {
        out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
        out += '.';
        out.append(digits, static_cast<std::size_t>(exponent + 1));
    }
}

void _appendEscaped(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    const std::string repaired = isValidUtf8(text) ? std::string() : repairUtf8(text);
    const std::string_view safe = repaired.empty() ? text : std::string_view(repaired);
    out += '"';
    std::size_t runStart = 0;
    for (std::size_t i = 0; i < safe.size(); ++i) {
        const auto c = static_cast<unsigned char>(safe[i]);
        if (c >= 0x20 && c != '"' && c != '\\') {
            continue;
        }
        out.append(safe, runStart, i - runStart);
        runStart = i + 1;
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default:
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    out.append(safe, runStart, safe.size() - runStart);
    out += '"';
}

template <typename Int>
void _appendInteger(std::string& out, Int value) {
    char buf[24];
    const auto result = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, result.ptr);
}

void _dump(std::string& out, const Json& value) {
    switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
        out += "null";
        return;
    case Json::value_t::boolean:
        out += value.get<bool>() ? "true" : "false";
        return;
    case Json::value_t::number_integer:
        _appendInteger(out, value.get<std::int64_t>());
        return;
    case Json::value_t::number_unsigned:
        _appendInteger(out, value.get<std::uint64_t>());
        return;
    case Json::value_t::number_float: {
        const double d = value.get<double>();
        if (std::isfinite(d)) {
            _appendDouble(out, d);
        } else {
            out += "null";
        }
        return;
    }
    case Json::value_t::string:
        _appendEscaped(out, value.get_ref<const std::string&>());
        return;
    case Json::value_t::array: {
        out += '[';
        bool first = true;
        for (const auto& item : value) {
            if (!first) {
                out += ',';
            }
            first = false;
            _dump(out, item);
        }
        out += ']';
        return;
    }
    case Json::value_t::object: {
        out += '{';
        bool first = true;
        for (const auto& [key, item] : value.items()) {
            if (!first) {
                out += ',';
            }
            first = false;
            _appendEscaped(out, key);
            out += ':';
            _dump(out, item);
        }
        out += '}';
        return;
    }
    case Json::value_t::binary:
        out += "null";
        return;
    }
}

bool _nestingWithinLimit(std::string_view text) {
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxJsonDepth) {
                return false;
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

bool _numbersEqual(const Json& a, const Json& b) {
    if (a.is_number_float() || b.is_number_float()) {
        return a.get<double>() == b.get<double>();
    }
    if (a.is_number_unsigned() && b.is_number_unsigned()) {
        return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    }
    if (a.is_number_unsigned() || b.is_number_unsigned()) {
        const Json& u = a.is_number_unsigned() ? a : b;
        const Json& s = a.is_number_unsigned() ? b : a;
        const auto sv = s.get<std::int64_t>();
        return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
    }
    return a.get<std::int64_t>() == b.get<std::int64_t>();
}

} // namespace

std::string formatDouble(double value) {
    std::string out;
    _appendDouble(out, value);
    return out;
}

std::string dumpJson(const Json& value) {
    std::string out;
    out.reserve(256);
    _dump(out, value);
    return out;
}

void appendJsonText(std::string& out, const Json& value) {
    _dump(out, value);
}

void appendJsonString(std::string& out, std::string_view text) {
    _appendEscaped(out, text);
}

std::optional<Json> parseJson(std::string_view text) {
    if (!_nestingWithinLimit(text)) {
        return std::nullopt;
    }
    Json parsed;
    if (isValidUtf8(text)) {
        parsed = Json::parse(text.begin(), text.end(), nullptr, false);
    } else {
        const std::string repaired = repairUtf8(text);
        parsed = Json::parse(repaired.begin(), repaired.end(), nullptr, false);
    }
    if (parsed.is_discarded()) {
        return std::nullopt;
    }
    return parsed;
}

bool jsonDeepEquals(const Json& a, const Json& b) {
    if (a.is_number() && b.is_number()) {
        return _numbersEqual(a, b);
    }
    if (a.type() != b.type()) {
        return false;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) {
            return false;
        }
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!jsonDeepEquals(a[i], b[i])) {
                return false;
            }
        }
        return true;
    }
    if (a.is_object()) {
        if (a.size() != b.size()) {
            return false;
        }
        auto bIt = b.begin();
        for (auto aIt = a.begin(); aIt != a.end(); ++aIt, ++bIt) {
            // Same position first (the common case); otherwise a look-up by key.
            if (bIt.key() == aIt.key()) {
                if (!jsonDeepEquals(aIt.value(), bIt.value())) {
                    return false;
                }
                continue;
            }
            const auto found = b.find(aIt.key());
            if (found == b.end() || !jsonDeepEquals(aIt.value(), found.value())) {
                return false;
            }
        }
        return true;
    }
    return a == b;
}

const Json& jsonNull() {
    static const Json kNull;
    return kNull;
}

const Json& jsonField(const Json& map, std::string_view key) {
    if (!map.is_object()) {
        return jsonNull();
    }
    const auto it = map.find(key);
    return it == map.end() ? jsonNull() : *it;
}

const Json& jsonFieldOr(const Json& map, std::string_view key, std::string_view fallbackKey) {
    const Json& value = jsonField(map, key);
    return value.is_null() ? jsonField(map, fallbackKey) : value;
}

} // namespace varnelo
