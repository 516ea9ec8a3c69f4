/*
 * Writes Json values as compact text, reads text back into Json, and offers comparison and field
 * look-up on the result. Writing goes through the recursive _dump, which appends to one string and
 * sends strings and keys through _appendEscaped. Reading first checks the nesting depth, then
 * repairs invalid UTF-8 if needed, and lets nlohmann's SAX parser drive _ExactSizeBuilder; a
 * discarded value marks failure inside and becomes nullopt at parseJson. The depth check must stay
 * ahead of parsing, because _dump and jsonDeepEquals use a stack frame for each level of a parsed
 * value.
 */
#include "core/json/json_text.h"

#include "core/text/unicode_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <vector>

namespace varnelo {
namespace {

// Lays a double out without an exponent and always with a decimal point when finite, so 3.0 is
// written "3.0" and reads back as a floating number, not as the integer 3.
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
    // from_chars accepts a minus sign but not a plus, so the "+" of "1.5e+03" is stepped over
    // first.
    std::from_chars(sci.data() + ePos + 1 + (sci[ePos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                    exponent);
    // The mantissa without its point: "1.25" becomes "125", and the exponent alone then decides
    // where the point goes.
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
        // 0.00125 arrives as digits "125" with exponent -3, so two zeros follow the point before
        // the digits.
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
    } else if (exponent + 1 >= digitCount) {
        // 1500 arrives as digits "15" with exponent 3: four integer places are needed, so two
        // zeros are added, then ".0". Zero itself takes this branch and gives "0.0".
        out += digits;
        out.append(static_cast<std::size_t>(exponent + 1 - digitCount), '0');
        out += ".0";
    } else {
        // 12.5 arrives as digits "125" with exponent 1, so the first two digits go before the
        // point and the rest after it.
        out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
        out += '.';
        out.append(digits, static_cast<std::size_t>(exponent + 1));
    }
}

void _appendEscaped(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    // An empty `repaired` means the text was already valid and is read in place, without a copy.
    const std::string repaired = isValidUtf8(text) ? std::string() : repairUtf8(text);
    const std::string_view safe = repaired.empty() ? text : std::string_view(repaired);
    out += '"';
    std::size_t runStart = 0;
    for (std::size_t i = 0; i < safe.size(); ++i) {
        // As a signed char, the bytes of a multi-byte character would be negative and pass for
        // control characters; unsigned, they are copied through unchanged.
        const auto c = static_cast<unsigned char>(safe[i]);
        if (c >= 0x20 && c != '"' && c != '\\') {
            continue;
        }
        // Plain characters are copied as whole runs, each flushed when an escape interrupts it.
        // For a"b this appends a, then the escaped quote, and the append after the loop adds b.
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
    // Room enough for any 64-bit integer, which takes at most 20 characters with its sign, so the
    // conversion cannot run out of space.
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
            // JSON has no spelling for NaN or infinity. The names _appendDouble writes for them
            // are reached only through formatDouble.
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
        // JSON has no binary type, so the bytes are dropped and null keeps the text parseable.
        out += "null";
        return;
    }
}

// Counts brackets in the raw text without building anything. It judges depth only: unbalanced or
// otherwise malformed text may pass and is then refused by the parser. Working on bytes is enough,
// because quotes, backslashes and brackets never occur inside a multi-byte UTF-8 character.
bool _nestingWithinLimit(std::string_view text) {
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                // Skips the escaped character, so \" does not end the string and brackets after it
                // are still taken as text.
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

// Builds the parsed value as nlohmann's own DOM parser does (same values, number kinds and key
// order; a repeated key keeps its first place and takes the last value), but makes each map and
// list once at its final size: the DOM parser grows every map's vector entry by entry, and a large
// payload's parse on a pool thread spent most of its time growing that thread's heap page by page.
class _ExactSizeBuilder final {
public:
    bool null() { return _add(Json(nullptr)); }
    bool boolean(bool value) { return _add(Json(value)); }
    bool number_integer(Json::number_integer_t value) { return _add(Json(value)); }
    bool number_unsigned(Json::number_unsigned_t value) { return _add(Json(value)); }
    bool number_float(Json::number_float_t value, const Json::string_t&) { return _add(Json(value)); }
    // The lexer reuses its buffer: a copy is made at the text's own size.
    bool string(Json::string_t& value) { return _add(Json(value)); }
    bool binary(Json::binary_t& value) { return _add(Json(Json::binary_t(value))); }
    bool start_object(std::size_t) { return _open(); }
    // Keys wait here until end_object pairs them with their values, as the map's size is not known
    // before then.
    bool key(Json::string_t& value) {
        keys_.push_back(value);
        return true;
    }
    // By now every nested map or list has shrunk to a single value, so the values and keys from
    // the open marks onwards pair up one to one. For {"a":1,"b":[2,3]} they are 1 and [2,3]
    // against "a" and "b".
    bool end_object() {
        const Open open = _close();
        Json map(Json::value_t::object);
        auto& entries = map.get_ref<Json::object_t&>();
        entries.reserve(values_.size() - open.values);
        for (std::size_t i = open.values, k = open.keys; i < values_.size(); ++i, ++k) {
            const auto same = std::find_if(entries.begin(), entries.end(),
                                           [&](const auto& entry) { return entry.first == keys_[k]; });
            // {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}.
            if (same != entries.end()) {
                same->second = std::move(values_[i]);
            } else {
                entries.emplace_back(std::move(keys_[k]), std::move(values_[i]));
            }
        }
        // Drops the moved-from entries before the finished map is added, so that it takes their
        // place as one value of the surrounding map or list.
        values_.resize(open.values);
        keys_.resize(open.keys);
        return _add(std::move(map));
    }
    bool start_array(std::size_t) { return _open(); }
    // Only values are cut back: a list has no keys of its own, and maps inside it have already
    // removed theirs.
    bool end_array() {
        const Open open = _close();
        Json list(Json::value_t::array);
        auto& items = list.get_ref<Json::array_t&>();
        items.reserve(values_.size() - open.values);
        std::move(values_.begin() + static_cast<std::ptrdiff_t>(open.values), values_.end(),
                  std::back_inserter(items));
        values_.resize(open.values);
        return _add(std::move(list));
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    // A complete document leaves exactly one value, its root; any other count is reported as
    // discarded.
    Json take() { return values_.size() == 1 ? std::move(values_.front()) : Json(Json::value_t::discarded); }

private:
    bool _add(Json value) {
        values_.push_back(std::move(value));
        return true;
    }
    // Where an open map's or list's values and keys begin.
    struct Open {
        std::size_t values;
        std::size_t keys;
    };
    bool _open() {
        // For [1,{"a":2}] the list opens at 0 values and the map at 1. Closing the map turns the 2
        // into {"a":2}, and closing the list then gathers both values from 0.
        open_.push_back({values_.size(), keys_.size()});
        return true;
    }
    Open _close() {
        const Open open = open_.back();
        open_.pop_back();
        return open;
    }
    // The values and keys of every map and list still open, innermost last: one pair of vectors
    // reused for the whole document.
    std::vector<Json> values_;
    std::vector<std::string> keys_;
    std::vector<Open> open_;
};

Json _parseExactSize(std::string_view text) {
    _ExactSizeBuilder builder;
    // The parser wants the whole text to be one value, so text left over after it is a failure
    // too.
    if (!Json::sax_parse(text.begin(), text.end(), &builder)) {
        return Json(Json::value_t::discarded);
    }
    return builder.take();
}

bool _numbersEqual(const Json& a, const Json& b) {
    if (a.is_number_float() || b.is_number_float()) {
        // An integer and a floating number compare as doubles, so 1 equals 1.0.
        return a.get<double>() == b.get<double>();
    }
    if (a.is_number_unsigned() && b.is_number_unsigned()) {
        return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    }
    if (a.is_number_unsigned() || b.is_number_unsigned()) {
        const Json& u = a.is_number_unsigned() ? a : b;
        const Json& s = a.is_number_unsigned() ? b : a;
        const auto sv = s.get<std::int64_t>();
        // The sign is tested before the cast, which would otherwise turn -1 into
        // 18446744073709551615 and match that unsigned value.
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

// Adds to what `out` already holds, so larger texts can be put together in one buffer without a
// temporary string for each value.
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
    // Valid text is parsed in place; only text with broken UTF-8 pays for a repaired copy, and it
    // is then parsed rather than refused.
    if (isValidUtf8(text)) {
        parsed = _parseExactSize(text);
    } else {
        parsed = _parseExactSize(repairUtf8(text));
    }
    if (parsed.is_discarded()) {
        return std::nullopt;
    }
    return parsed;
}

bool jsonDeepEquals(const Json& a, const Json& b) {
    // Must come before the type comparison, as the number kinds are distinct types and a signed 1
    // would otherwise differ from an unsigned 1.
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
        // Equal sizes keep bIt in range while aIt advances. As keys within a map are unique,
        // finding every key of `a` in `b` then proves that `b` has no others.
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
            // Order does not count: {"a":1,"b":2} equals {"b":2,"a":1}. bIt still moves on by one,
            // so later keys are again tried at their own position first.
            const auto found = b.find(aIt.key());
            if (found == b.end() || !jsonDeepEquals(aIt.value(), found.value())) {
                return false;
            }
        }
        return true;
    }
    return a == b;
}

// One shared null that lives until the program ends, so the look-ups below can return a reference
// even when there is nothing to refer to.
const Json& jsonNull() {
    static const Json kNull;
    return kNull;
}

// Never throws for a wrong type or an absent key; both give the shared null, just as a key holding
// null looks. Otherwise the reference points into `map` and is valid only while that map lives
// unchanged, so do not pass a temporary and keep the result.
const Json& jsonField(const Json& map, std::string_view key) {
    if (!map.is_object()) {
        return jsonNull();
    }
    const auto it = map.find(key);
    return it == map.end() ? jsonNull() : *it;
}

// A first key that is present but null also falls back: {"a":null,"b":2} asked for "a" or else "b"
// gives 2. Values such as false, 0 or an empty string count as present.
const Json& jsonFieldOr(const Json& map, std::string_view key, std::string_view fallbackKey) {
    const Json& value = jsonField(map, key);
    return value.is_null() ? jsonField(map, fallbackKey) : value;
}

} // namespace varnelo
