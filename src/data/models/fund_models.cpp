/*
 * Turns loosely typed JSON records of funds, holdings, trades, plans and daily earnings into typed
 * objects and back, and does small sums on their figures. Reading goes through tolerant converters
 * such as asString and asDouble, which also accept numbers sent as text. Except for
 * DailyEarningPoint, the records keep the map they were read from, or for a trade as much of it as
 * writing needs, and toJson lays the typed fields over it, so keys that are not modelled survive.
 * Written forms drop nulls and non-finite numbers, apart from two fund keys that may stay null.
 * The only shared state that changes is the counter that numbers fund records.
 */
#include "data/models/fund_models.h"

#include "core/json/json_map.h"
#include "core/json/json_text.h"
#include "core/text/plain_text.h"
#include "core/text/unicode_text.h"
#include "shared/china_time.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <limits>

namespace varnelo {
namespace {

// A decimal floating-point literal: [sign] (digits [. digits] | . digits) [e [sign] digits].
std::optional<double> _parseDecimal(std::string_view text) {
    // The sign is taken off by hand because std::from_chars refuses a leading plus. A second sign
    // is then no digit, so "+-5" ends in nullopt.
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text == "NaN") {
        return std::numeric_limits<double>::quiet_NaN();
    }
    if (text == "Infinity") {
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    // This scan checks the grammar and counts digits; the counts of significant digits and leading
    // zeros serve only to tell overflow from underflow below. For "0.05" they are 0 significant
    // integer digits and 1 leading fraction zero.
    std::size_t pos = 0;
    std::size_t intDigits = 0;
    std::size_t significantIntDigits = 0;
    std::size_t leadingFractionZeros = 0;
    bool seenSignificant = false;
    while (pos < text.size() && isAsciiDigit(text[pos])) {
        seenSignificant = seenSignificant || text[pos] != '0';
        if (seenSignificant) {
            ++significantIntDigits;
        }
        ++pos;
        ++intDigits;
    }
    std::size_t fractionDigits = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        while (pos < text.size() && isAsciiDigit(text[pos])) {
            if (!seenSignificant && text[pos] == '0') {
                ++leadingFractionZeros;
            } else {
                seenSignificant = true;
            }
            ++pos;
            ++fractionDigits;
        }
    }
    // Refuses texts such as "." or "e5", which have no digit before the exponent.
    if (intDigits + fractionDigits == 0) {
        return std::nullopt;
    }
    long long exponent = 0;
    if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
        ++pos;
        bool negativeExponent = false;
        if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
            negativeExponent = text[pos] == '-';
            ++pos;
        }
        const std::size_t expStart = pos;
        while (pos < text.size() && isAsciiDigit(text[pos])) {
            // The value stops growing once it reaches 100000, so it stays at or below 999999 and a
            // long run of digits cannot overflow it. The remaining digits are still consumed, or
            // the check for the end of the text would fail.
            if (exponent < 100000) {
                exponent = exponent * 10 + (text[pos] - '0');
            }
            ++pos;
        }
        // An exponent mark without digits, as in "1e" or "1e+", makes the whole text invalid.
        if (pos == expStart) {
            return std::nullopt;
        }
        exponent = negativeExponent ? -exponent : exponent;
    }
    if (pos != text.size()) {
        return std::nullopt;
    }
    double value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec == std::errc::result_out_of_range) {
        // Too large becomes infinity and too small zero, as a double literal would.
        const long long magnitude = significantIntDigits > 0
                                        ? static_cast<long long>(significantIntDigits) + exponent
                                        : exponent - static_cast<long long>(leadingFractionZeros);
        // "1e400" gives 1 + 400 = 401 and so infinity; "0.001e-400" gives -400 - 2 = -402 and so
        // zero.
        value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (result.ec != std::errc() || result.ptr != text.data() + text.size()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

// Returns the value of the first key that is not null. A blank string counts as present and ends
// the search. The result is a reference, into the map when a key matched, so the map must outlive
// it.
const Json& _firstPresent(const Json& map, std::initializer_list<std::string_view> keys) {
    for (const auto key : keys) {
        const Json& value = jsonField(map, key);
        if (!value.is_null()) {
            return value;
        }
    }
    return jsonNull();
}

// Zero, negative values and NaN fail the comparison and become absent; positive infinity passes.
std::optional<double> _validValuationNav(const Json& value) {
    const auto number = asDouble(value);
    if (number && *number > 0) {
        return number;
    }
    return std::nullopt;
}

// Growth is in percent, so -99.9 is accepted while -100 and anything below it become absent, as
// does NaN.
std::optional<double> _validGrowth(const Json& value) {
    const auto number = asDouble(value);
    if (number && *number > -100) {
        return number;
    }
    return std::nullopt;
}

template <typename T>
Json _jsonOrNull(const std::optional<T>& value) {
    return value ? Json(*value) : Json();
}

// Text field that is absent when blank.
std::optional<std::string> _textOrAbsent(const Json& value) {
    // asString has already trimmed the text, so one made up of blanks ends up absent too.
    std::string text = asString(value);
    if (text.empty()) {
        return std::nullopt;
    }
    return text;
}

bool _isNonFiniteNumber(const Json& value) {
    return value.is_number_float() && !std::isfinite(value.get<double>());
}

// The written form of a record: nulls dropped (except under `keptNulls`, where null has a meaning
// of its own), and non-finite numbers too, since JSON text cannot hold them and a saved "null"
// would read back as absent anyway.
Json _withoutAbsentEntries(Json map, std::initializer_list<std::string_view> keptNulls = {}) {
    Json out = Json::object();
    for (auto it = map.begin(); it != map.end(); ++it) {
        const bool keptNull =
            it.value().is_null() &&
            std::find(keptNulls.begin(), keptNulls.end(), std::string_view(it.key())) != keptNulls.end();
        if ((it.value().is_null() && !keptNull) || _isNonFiniteNumber(it.value())) {
            continue;
        }
        // The map is this function's own copy, so its values can be moved out instead of copied.
        out[it.key()] = std::move(it.value());
    }
    return out;
}

using _Field = std::pair<std::string_view, Json>;

// The written form of a record: `raw` with `fields` assigned over it (a key of `raw` keeps its place,
// a new key is appended in field order), then absent entries dropped as above. Built in one pass:
// assigning key by key searches the map and copies its entries whenever it grows.
Json _overlayWithoutAbsentEntries(const Json& raw, std::initializer_list<_Field> fields) {
    // The same test serves for counting and for writing, so the capacity asked for matches the
    // entries appended.
    const auto present = [](const Json& value) { return !value.is_null() && !_isNonFiniteNumber(value); };
    // Which field, if any, replaces each entry of `raw`; the map is sized exactly before it is filled.
    std::vector<const Json*> values;
    // Holds pointers into `raw` and into `fields`, both of which live until the return, so no
    // value is copied before it is written.
    values.reserve(raw.size());
    std::vector<bool> assigned(fields.size(), false);
    // With raw keys code, x, memo and the fields id, code and a null memo, code and memo point at
    // the fields and x at raw. The null memo is then dropped and id is appended, which gives code,
    // x, id.
    for (auto it = raw.begin(); it != raw.end(); ++it) {
        const Json* value = &it.value();
        std::size_t index = 0;
        for (const _Field& field : fields) {
            if (field.first == it.key()) {
                // Marked even when the field is null: a null field removes the entry of `raw`
                // instead of leaving its old value in place.
                assigned[index] = true;
                value = &field.second;
                break;
            }
            ++index;
        }
        values.push_back(value);
    }
    // Sized to the entries written, not to every field: an encoded payload keeps these maps, and
    // a trade leaves most of its optional fields out.
    std::size_t kept = 0;
    for (const Json* value : values) {
        kept += present(*value) ? 1 : 0;
    }
    std::size_t fieldIndex = 0;
    for (const _Field& field : fields) {
        // The increment stands in the first operand because it must run for every field; behind
        // the && it would be skipped and the indexes would drift apart.
        kept += !assigned[fieldIndex++] && present(field.second) ? 1 : 0;
    }
    Json out = jsonMapWithCapacity(kept);
    std::size_t position = 0;
    for (auto it = raw.begin(); it != raw.end(); ++it, ++position) {
        if (present(*values[position])) {
            // Appending without a search works because keys come from `raw` once each, and the
            // fields added afterwards matched none of them.
            appendNewJsonEntry(out, it.key(), *values[position]);
        }
    }
    std::size_t index = 0;
    for (const _Field& field : fields) {
        if (!assigned[index++] && present(field.second)) {
            appendNewJsonEntry(out, std::string(field.first), field.second);
        }
    }
    return out;
}

} // namespace

std::string asString(const Json& value, std::string_view fallback) {
    // The fallback stands in for null only. A blank string gives an empty text, not the fallback,
    // and a list or map gives its JSON text.
    switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
        return std::string(fallback);
    case Json::value_t::string:
        return std::string(trimText(value.get_ref<const std::string&>()));
    case Json::value_t::number_integer:
        return std::to_string(value.get<std::int64_t>());
    // Kept apart from the signed case so that values above the signed 64-bit maximum keep their
    // digits.
    case Json::value_t::number_unsigned:
        return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float:
        return formatDouble(value.get<double>());
    case Json::value_t::boolean:
        return value.get<bool>() ? "true" : "false";
    case Json::value_t::array:
    case Json::value_t::object:
        return dumpJson(value);
    case Json::value_t::binary:
        break;
    }
    return {};
}

std::optional<double> finiteNumber(std::optional<double> value) {
    return value && std::isfinite(*value) ? value : std::nullopt;
}

std::string normalizeCode(const Json& value) {
    return asString(value);
}

// Accepts numbers and numeric text, with percent signs ignored. The result can be NaN or infinite,
// since "NaN" and "Infinity" are read as such; finiteNumber filters those out where they matter.
std::optional<double> asDouble(const Json& value) {
    if (value.is_number()) {
        return value.get<double>();
    }
    if (!value.is_string()) {
        return std::nullopt;
    }
    const std::string_view trimmed = trimText(value.get_ref<const std::string&>());
    std::string cleaned;
    cleaned.reserve(trimmed.size());
    for (char c : trimmed) {
        if (c != '%') {
            cleaned += c;
        }
    }
    // Trimmed a second time because removing the sign can expose a blank: "12.5 %" becomes "12.5 "
    // first.
    const std::string_view literal = trimText(cleaned);
    if (literal.empty()) {
        return std::nullopt;
    }
    return _parseDecimal(literal);
}

// The JSON type matters: the number 3.7 is cut to 3, but the text "3.7" gives nullopt. Out of
// range, an unsigned integer or a text gives nullopt, while a floating-point number is held at the
// nearest limit.
std::optional<std::int64_t> asInt(const Json& value) {
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        return value.get<std::int64_t>();
    }
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_float()) {
        // Cuts toward zero, so -3.7 becomes -3. NaN and infinities stay what they are and are
        // refused next.
        const double d = std::trunc(value.get<double>());
        if (!std::isfinite(d)) {
            return std::nullopt;
        }
        // As a double this literal is 2^63, one more than the largest signed value. The comparison
        // therefore has to include equality, or the cast below would overflow.
        if (d >= 9223372036854775807.0) {
            return std::numeric_limits<std::int64_t>::max();
        }
        if (d <= -9223372036854775808.0) {
            return std::numeric_limits<std::int64_t>::min();
        }
        return static_cast<std::int64_t>(d);
    }
    if (!value.is_string()) {
        return std::nullopt;
    }
    std::string_view text = trimText(value.get_ref<const std::string&>());
    // std::from_chars takes a minus but no plus. Once the plus is gone, "+-5" would read as -5,
    // hence the extra test.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') {
            return std::nullopt;
        }
    }
    if (text.empty() || (text.front() == '-' && text.size() == 1)) {
        return std::nullopt;
    }
    for (std::size_t i = text.front() == '-' ? 1 : 0; i < text.size(); ++i) {
        if (!isAsciiDigit(text[i])) {
            return std::nullopt;
        }
    }
    std::int64_t result = 0;
    // The text is known to be digits with at most one minus, so what can still fail here is the
    // range: "9223372036854775808" gives nullopt.
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), result);
    if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size()) {
        return std::nullopt;
    }
    return result;
}

bool asBool(const Json& value) {
    if (value.is_boolean()) {
        return value.get<bool>();
    }
    if (value.is_number()) {
        // NaN is not equal to zero, so it counts as true.
        return value.get<double>() != 0.0;
    }
    // Only "true", in whatever case, and "1" count as true after trimming; "yes" and blank text
    // are false.
    if (value.is_string()) {
        const std::string lowered = toLowerAscii(trimText(value.get_ref<const std::string&>()));
        return lowered == "true" || lowered == "1";
    }
    return false;
}

Json cloneJsonMap(const Json& map) {
    return map.is_object() ? Json(map) : Json::object();
}

// The incoming map wins, except where it would erase something: a null, or an empty list over a
// filled one. {"a":{"x":1},"b":[1]} merged with {"a":{"y":2},"b":[],"c":null} gives
// {"a":{"x":1,"y":2},"b":[1]}.
Json mergeJsonMapsPreserveExisting(const Json& base, const Json& incoming) {
    Json result = base.is_object() ? base : Json::object();
    if (!incoming.is_object()) {
        return result;
    }
    for (auto it = incoming.begin(); it != incoming.end(); ++it) {
        const Json& value = it.value();
        if (value.is_null()) {
            continue;
        }
        auto existing = result.find(it.key());
        if (existing == result.end()) {
            // A new key takes the value whole, including nulls nested inside it; those are skipped
            // only where two maps are merged.
            result[it.key()] = value;
            continue;
        }
        // Maps merge entry by entry, so an empty incoming map leaves a filled one as it was.
        if (existing->is_object() && value.is_object()) {
            *existing = mergeJsonMapsPreserveExisting(*existing, value);
            continue;
        }
        // Lists are not merged element by element: a filled incoming list replaces the existing
        // one completely.
        if (existing->is_array() && value.is_array() && value.empty() && !existing->empty()) {
            continue;
        }
        *existing = value;
    }
    return result;
}

bool looksLikeMojibake(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    // One marker anywhere in the text is enough to reject all of it.
    for (const auto marker : kMojibakeMarkers) {
        if (text.find(marker) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

// Garbled text comes back empty, like missing text, so a caller needs a single test before it
// falls back to something else.
std::string sanitizeDisplayText(const Json& value) {
    std::string text = asString(value);
    if (text.empty() || looksLikeMojibake(text)) {
        return {};
    }
    return text;
}

FundSummary FundSummary::fromJson(const Json& map) {
    static std::atomic<std::uint64_t> lastIdentity{0};
    auto fields = std::make_shared<Fields>();
    Fields& fund = *fields;
    // The atomic increment gives each parsed record a number of its own, starting at 1, even when
    // two maps are equal or two threads parse at once. A record made by mergeLatest gets a new one
    // too, because it is parsed here.
    fund.identity_ = ++lastIdentity;
    fund.raw_ = map.is_object() ? map : Json::object();
    // Bound after raw_ is filled: every field below is read from the stored copy, which is an
    // empty map if the input was none.
    const Json& raw = fund.raw_;
    fund.code_ = asString(_firstPresent(raw, {"code", "CODE", "fundCode", "fund_code"}));

    fund.name_ = sanitizeDisplayText(_firstPresent(raw, {"name", "NAME"}));
    if (fund.name_.empty()) {
        // Picks "NAME" when "name" is present but blank or garbled.
        fund.name_ = sanitizeDisplayText(_firstPresent(raw, {"NAME", "name"}));
    }
    // Last resort: the code stands in for the name, and a fixed placeholder when the code is empty
    // as well. mergeLatest relies on this when it compares name and code.
    if (fund.name_.empty()) {
        fund.name_ = fund.code_.empty() ? std::string("未命名基金") : fund.code_;
    }

    fund.dwjz_ = asDouble(jsonField(raw, "dwjz"));
    if (std::string jzrq = normalizeChinaDateKey(jsonField(raw, "jzrq")); !jzrq.empty()) {
        fund.jzrq_ = std::move(jzrq);
    }
    // Stricter than dwjz_ above: a zero or negative gsz becomes absent, whereas dwjz_ takes
    // whatever number was read.
    fund.gsz_ = _validValuationNav(jsonField(raw, "gsz"));
    fund.gszzl_ = _validGrowth(jsonField(raw, "gszzl"));
    if (std::string gztime = asString(jsonField(raw, "gztime")); !gztime.empty()) {
        fund.gztime_ = std::move(gztime);
    }
    fund.zzl_ = _validGrowth(jsonField(raw, "zzl"));
    fund.lastNav_ = asDouble(jsonField(raw, "lastNav"));
    fund.week1_ = asDouble(_firstPresent(raw, {"week1", "week"}));
    // The two short keys differ in one letter: "syl_1y" fills month1_ and "syl_1n" fills year1_.
    fund.month1_ = asDouble(_firstPresent(raw, {"month1", "syl_1y"}));
    fund.year1_ = asDouble(_firstPresent(raw, {"year1", "syl_1n"}));
    fund.confirmDays_ = asInt(jsonField(raw, "confirmDays"));
    // A missing or unreadable source counts as 1, so the field alone does not tell whether the map
    // had the key.
    fund.dataSource_ = asInt(jsonField(raw, "dataSource")).value_or(1);
    fund.showImageChart_ = asBool(jsonField(raw, "showImageChart"));
    fund.noValuation_ = asBool(jsonField(raw, "noValuation"));
    FundSummary record;
    record.fields_ = std::move(fields);
    return record;
}

Json FundSummary::toJson() const {
    const Fields& self = *fields_;
    // Starting from the stored map keeps the keys this class does not model. A field that is
    // absent is assigned null and then dropped, so a "gsz" of 0 in the stored map is missing from
    // the written form. A record read from "fundCode" is written with "code" beside it.
    Json map = self.raw_;
    map["code"] = self.code_;
    map["name"] = self.name_;
    map["dwjz"] = _jsonOrNull(self.dwjz_);
    map["jzrq"] = _jsonOrNull(self.jzrq_);
    map["gsz"] = _jsonOrNull(self.gsz_);
    map["gszzl"] = _jsonOrNull(self.gszzl_);
    map["gztime"] = _jsonOrNull(self.gztime_);
    map["zzl"] = _jsonOrNull(self.zzl_);
    map["lastNav"] = _jsonOrNull(self.lastNav_);
    map["week1"] = _jsonOrNull(self.week1_);
    map["month1"] = _jsonOrNull(self.month1_);
    map["year1"] = _jsonOrNull(self.year1_);
    map["confirmDays"] = _jsonOrNull(self.confirmDays_);
    map["dataSource"] = self.dataSource_;
    map["showImageChart"] = self.showImageChart_;
    map["noValuation"] = self.noValuation_;

    // The two reminder keys keep their null: it means "cleared".
    return _withoutAbsentEntries(std::move(map), {"reminderChangeRange", "reminderNavTarget"});
}

// Lays `newer` over this record and parses the result. "Newer" means the argument: no dates are
// compared, so the caller decides which record wins. The code stays that of this record.
FundSummary FundSummary::mergeLatest(const FundSummary& newer) const {
    const Fields& self = *fields_;
    const Fields& next = *newer.fields_;
    // The merge compares stored values only, so an incoming "gsz" of 0 replaces a cached 1.23 at
    // this point. The picks below work on parsed fields, where that 0 is absent, and put 1.23
    // back.
    Json merged = mergeJsonMapsPreserveExisting(self.raw_, next.raw_);
    merged["code"] = self.code_;
    const bool newerNameUsable =
        !next.name_.empty() && next.name_ != next.code_ && !looksLikeMojibake(next.name_);
    merged["name"] = newerNameUsable ? next.name_ : self.name_;

    const auto pick = [](const auto& newerValue, const auto& cachedValue) {
        return _jsonOrNull(newerValue ? newerValue : cachedValue);
    };
    const auto pickNumber = [](std::optional<double> newerValue, std::optional<double> cachedValue) {
        // Falls back to the cached number when the new one is absent, NaN or infinite; if neither
        // is finite the key becomes null and reads back as absent.
        return _jsonOrNull(finiteNumber(newerValue) ? newerValue : finiteNumber(cachedValue));
    };
    merged["dwjz"] = pickNumber(next.dwjz_, self.dwjz_);
    merged["jzrq"] = pick(next.jzrq_, self.jzrq_);
    merged["gsz"] = pickNumber(next.gsz_, self.gsz_);
    merged["gszzl"] = pickNumber(next.gszzl_, self.gszzl_);
    merged["gztime"] = pick(next.gztime_, self.gztime_);
    merged["zzl"] = pickNumber(next.zzl_, self.zzl_);
    merged["lastNav"] = pickNumber(next.lastNav_, self.lastNav_);
    merged["week1"] = pickNumber(next.week1_, self.week1_);
    merged["month1"] = pickNumber(next.month1_, self.month1_);
    merged["year1"] = pickNumber(next.year1_, self.year1_);
    merged["confirmDays"] = pick(next.confirmDays_, self.confirmDays_);
    // These three fields have defaults, so a record that never mentioned them looks like one that
    // set 1 or false. Asking the stored map keeps such a default from overwriting the cached
    // value.
    if (next.raw_.contains("dataSource")) {
        merged["dataSource"] = next.dataSource_;
    }
    if (next.raw_.contains("showImageChart")) {
        merged["showImageChart"] = next.showImageChart_;
    }
    if (next.raw_.contains("noValuation")) {
        merged["noValuation"] = next.noValuation_;
    }
    // Parsing again applies the range checks and rebuilds the typed fields from the merged map.
    // The keys set above are the first ones fromJson looks for, so leftover aliases such as "NAME"
    // or "week" do not override them.
    return fromJson(merged);
}

HoldingEntry HoldingEntry::fromJson(Json map) {
    HoldingEntry entry;
    entry.raw_ = map.is_object() ? std::move(map) : Json::object();
    const Json& raw = entry.raw_;
    entry.share_ = asDouble(jsonField(raw, "share")).value_or(0);
    const auto totalCost = asDouble(_firstPresent(raw, {"costAmount", "cost_amount"}));
    // The total decides when it is known: 100 shares and a total of 150 give a unit cost of 1.5,
    // whatever "cost" says. Without shares there is nothing to divide by, so the stored unit cost
    // is used.
    entry.cost_ = entry.share_ > 0 && totalCost ? *totalCost / entry.share_
                                                : asDouble(jsonField(raw, "cost")).value_or(0);
    // Computed after cost_, which it needs when no total was stored: 100 shares at 1.5 give 150.
    entry.costAmount_ = totalCost ? *totalCost : entry.share_ * entry.cost_;
    entry.firstPurchaseDate_ =
        _textOrAbsent(_firstPresent(raw, {"firstPurchaseDate", "first_purchase_date"}));
    entry.remark_ = _textOrAbsent(_firstPresent(raw, {"remark", "memo"}));
    return entry;
}

Json HoldingEntry::toJson() const {
    // The first purchase date travels in raw under the key it was read from.
    return _overlayWithoutAbsentEntries(raw_, {
                                                  {"share", share_},
                                                  {"cost", cost_},
                                                  {"costAmount", costAmount_},
                                                  {"remark", _jsonOrNull(remark_)},
                                              });
}

namespace {

// The keys a trade models, in the order its written form appends them.
constexpr std::array<std::string_view, 17> kTradeKeys = {
    "id",        "code",          "type",        "share",   "amount",       "price",
    "fee",       "date",          "timestamp",   "groupId", "platformId",   "memo",
    "dcaPlanId", "scheduledDate", "grossAmount", "isDca",   "isHistoryOnly"};
// Written whatever the map held.
constexpr std::array<std::string_view, 7> kTradeKeysAlwaysWritten = {
    "id", "code", "type", "date", "timestamp", "isDca", "isHistoryOnly"};

// How the written form of a trade read from `map` comes about. It depends on nothing but the fields
// when every key is modelled, in written order (the codec's "code" first allowed), and a written key
// the map lacks would be appended after all of them anyway; then the map need not be kept (thousands
// of trades held it beside their fields).
enum class _TradeLayout { ownMap, writtenOrder, codeFirst };

// Looks for each key of the map only behind the place of the previous one, which proves the order
// in one pass. Keys code, id, type, date, timestamp give codeFirst: the missing "isDca" and
// "isHistoryOnly" belong after timestamp anyway. Keys id, type give ownMap, because "code" would
// belong between them but be appended at the end.
_TradeLayout _tradeLayout(const Json& map) {
    auto it = map.begin();
    const bool codeFirst = it != map.end() && it.key() == "code";
    if (codeFirst) {
        ++it;
    }
    std::size_t next = 0;
    for (; it != map.end(); ++it) {
        const auto found = std::find(kTradeKeys.begin() + static_cast<std::ptrdiff_t>(next), kTradeKeys.end(),
                                     std::string_view(it.key()));
        if (found == kTradeKeys.end()) {
            return _TradeLayout::ownMap; // a key of another version, or one out of order
        }
        // One past the matched key, so after the loop `next` marks the end of the stretch in which
        // a missing key would lie out of place.
        next = static_cast<std::size_t>(found - kTradeKeys.begin()) + 1;
    }
    for (std::string_view key : kTradeKeysAlwaysWritten) {
        const auto index = static_cast<std::size_t>(std::find(kTradeKeys.begin(), kTradeKeys.end(), key) -
                                                    kTradeKeys.begin());
        // Only the always-written keys matter here: a missing optional key stays absent in the
        // written form and so has no place to lose.
        if (index < next && !map.contains(key)) {
            return _TradeLayout::ownMap; // appended at the end, not in its own place
        }
    }
    return codeFirst ? _TradeLayout::codeFirst : _TradeLayout::writtenOrder;
}

} // namespace

TransactionEntry TransactionEntry::fromJson(Json map) {
    TransactionEntry trade;
    if (!map.is_object()) {
        map = Json::object();
    }
    // Refers to `map` itself, so every read through it has to happen before the map is moved into
    // `rare` below.
    const Json& raw = map;
    trade.id_ = asString(jsonField(raw, "id"));
    trade.code_ = asString(_firstPresent(raw, {"code", "fundCode"}));
    trade.type_ = asString(jsonField(raw, "type"));
    // The bit in present_ records that a number was read; without it a stored 0 and a missing
    // value would look the same in the plain double.
    const auto readNumber = [&](const char* key, std::uint8_t bit, double& into) {
        if (const auto number = asDouble(jsonField(raw, key))) {
            into = *number;
            trade.present_ |= bit;
        }
    };
    readNumber("share", kShare, trade.share_);
    readNumber("amount", kAmount, trade.amount_);
    readNumber("price", kPrice, trade.price_);
    readNumber("fee", kFee, trade.fee_);
    trade.date_ = asString(jsonField(raw, "date"));
    // A missing or unreadable timestamp becomes 0, and toJson writes that 0.
    trade.timestamp_ = asInt(jsonField(raw, "timestamp")).value_or(0);
    trade.platformId_ = _textOrAbsent(jsonField(raw, "platformId"));
    trade.memo_ = _textOrAbsent(jsonField(raw, "memo"));
    trade.isDca_ = asBool(jsonField(raw, "isDca"));
    trade.isHistoryOnly_ = asBool(jsonField(raw, "isHistoryOnly"));
    Rare rare{
        .groupId = _textOrAbsent(jsonField(raw, "groupId")),
        .dcaPlanId = _textOrAbsent(jsonField(raw, "dcaPlanId")),
        .scheduledDate = _textOrAbsent(jsonField(raw, "scheduledDate")),
        .grossAmount = asDouble(jsonField(raw, "grossAmount")),
        .raw = nullptr,
    };
    const _TradeLayout layout = _tradeLayout(map);
    trade.codeFirst_ = layout == _TradeLayout::codeFirst;
    // The map is kept only when the written form cannot be rebuilt from the fields, for instance
    // because of the alias "fundCode" or a key out of order.
    if (layout == _TradeLayout::ownMap) {
        rare.raw = std::move(map);
    }
    // The extra block is allocated only if something in it is set; other trades leave the pointer
    // null and _rare() covers for it.
    if (rare.groupId || rare.dcaPlanId || rare.scheduledDate || rare.grossAmount || !rare.raw.is_null()) {
        trade.rare_ = std::make_shared<const Rare>(std::move(rare));
    }
    return trade;
}

const TransactionEntry::Rare& TransactionEntry::_rare() const {
    // One empty instance serves all trades without a block, so callers can read its fields without
    // testing the pointer.
    static const Rare kNone{};
    return rare_ ? *rare_ : kNone;
}

// Tells whether reading this map and writing it again would leave its values unchanged. It checks
// each value against the form toJson gives it; a key that is not modelled passes with any value
// that is neither null nor non-finite.
bool TransactionEntry::isWrittenForm(const Json& map) {
    if (!map.is_object()) {
        return false;
    }
    const auto isTrimmedText = [](const Json& value) {
        // trimText returns a part of the same text, so equal sizes mean nothing was cut off.
        return value.is_string() && trimText(value.get_ref<const std::string&>()).size() ==
                                        value.get_ref<const std::string&>().size();
    };
    // A map lacking an always-written field would get it appended.
    constexpr const auto& kAlwaysWritten = kTradeKeysAlwaysWritten;
    // Keys in a map are distinct, so counting the matches is enough to know that all seven are
    // there.
    std::size_t alwaysWritten = 0;
    for (auto it = map.begin(); it != map.end(); ++it) {
        const std::string& key = it.key();
        const Json& value = it.value();
        if (value.is_null() || _isNonFiniteNumber(value)) {
            return false;
        }
        bool fits = true;
        if (key == "id" || key == "code" || key == "type" || key == "date") {
            fits = isTrimmedText(value);
        } else if (key == "share" || key == "amount" || key == "price" || key == "fee" ||
                   key == "grossAmount") {
            // An integer 5 does not fit, since the field is a double and would be written as a
            // floating-point number.
            fits = value.is_number_float();
        } else if (key == "timestamp") {
            fits = value.is_number_integer() && asInt(value).has_value();
        } else if (key == "groupId" || key == "platformId" || key == "memo" || key == "dcaPlanId" ||
                   key == "scheduledDate") {
            // Unlike "id" or "date", these fields may not be empty: blank text is read as absent
            // and would vanish from the written form.
            fits = isTrimmedText(value) && !value.get_ref<const std::string&>().empty();
        } else if (key == "isDca" || key == "isHistoryOnly") {
            fits = value.is_boolean();
        }
        if (!fits) {
            return false;
        }
        if (std::find(kAlwaysWritten.begin(), kAlwaysWritten.end(), key) != kAlwaysWritten.end()) {
            ++alwaysWritten;
        }
    }
    return alwaysWritten == kAlwaysWritten.size();
}

bool TransactionEntry::sameAs(const TransactionEntry& other) const {
    // Compares written forms, so an absent number differs from 0, and keys that are not modelled
    // count when the map was kept.
    return jsonDeepEquals(toJson(), other.toJson());
}

Json TransactionEntry::toJson() const {
    static const Json kNoKeys = Json::object();
    // The null only reserves the first place for "code"; the field list below supplies the value.
    static const Json kCodeFirst = Json::object({{"code", nullptr}});
    // With the kept map, or one of the two fixed layouts, as its base, the overlay returns the
    // keys in the order they were read.
    const Rare& rare = _rare();
    return _overlayWithoutAbsentEntries(!rare.raw.is_null() ? rare.raw
                                        : codeFirst_        ? kCodeFirst
                                                            : kNoKeys,
                                        {
                                            {"id", id_},
                                            {"code", code_},
                                            {"type", type_},
                                            {"share", _jsonOrNull(share())},
                                            {"amount", _jsonOrNull(amount())},
                                            {"price", _jsonOrNull(price())},
                                            {"fee", _jsonOrNull(fee())},
                                            {"date", date_},
                                            {"timestamp", timestamp_},
                                            {"groupId", _jsonOrNull(rare.groupId)},
                                            {"platformId", _jsonOrNull(platformId_)},
                                            {"memo", _jsonOrNull(memo_)},
                                            {"dcaPlanId", _jsonOrNull(rare.dcaPlanId)},
                                            {"scheduledDate", _jsonOrNull(rare.scheduledDate)},
                                            {"grossAmount", _jsonOrNull(rare.grossAmount)},
                                            {"isDca", isDca_},
                                            {"isHistoryOnly", isHistoryOnly_},
                                        });
}

DcaPlan DcaPlan::fromJson(Json map) {
    DcaPlan plan;
    plan.raw_ = map.is_object() ? std::move(map) : Json::object();
    const Json& raw = plan.raw_;
    plan.id_ = asString(jsonField(raw, "id"));
    plan.code_ = asString(jsonField(raw, "code"));
    plan.platformId_ = asString(jsonField(raw, "platformId"));
    plan.holdingKey_ = asString(jsonField(raw, "holdingKey"));
    plan.enabled_ = asBool(jsonField(raw, "enabled"));
    plan.grossAmount_ = asDouble(jsonField(raw, "grossAmount")).value_or(0);
    plan.feeRate_ = asDouble(jsonField(raw, "feeRate")).value_or(0);
    // Applies to a missing or null cycle only; a blank one stays empty.
    plan.cycle_ = asString(jsonField(raw, "cycle"), "monthly");
    plan.startDate_ = asString(jsonField(raw, "startDate"));
    plan.weeklyDay_ = asInt(jsonField(raw, "weeklyDay"));
    plan.monthlyDay_ = asInt(jsonField(raw, "monthlyDay"));
    // A plan without a version counts as version 1, and toJson then writes that number out.
    plan.scheduleVersion_ = asInt(jsonField(raw, "scheduleVersion")).value_or(1);
    plan.lastGeneratedNominalDate_ = _textOrAbsent(jsonField(raw, "lastGeneratedNominalDate"));
    plan.createdAt_ = asString(jsonField(raw, "createdAt"));
    plan.updatedAt_ = asString(jsonField(raw, "updatedAt"));
    return plan;
}

// Fields with defaults are written even if the stored map lacked them, so "cycle" and
// "scheduleVersion" appear after the first save. Only the three optional fields given as null can
// drop out for being absent.
Json DcaPlan::toJson() const {
    return _overlayWithoutAbsentEntries(
        raw_, {
                  {"id", id_},
                  {"code", code_},
                  {"platformId", platformId_},
                  {"holdingKey", holdingKey_},
                  {"enabled", enabled_},
                  {"grossAmount", grossAmount_},
                  {"feeRate", feeRate_},
                  {"cycle", cycle_},
                  {"startDate", startDate_},
                  {"weeklyDay", _jsonOrNull(weeklyDay_)},
                  {"monthlyDay", _jsonOrNull(monthlyDay_)},
                  {"scheduleVersion", scheduleVersion_},
                  {"lastGeneratedNominalDate", _jsonOrNull(lastGeneratedNominalDate_)},
                  {"createdAt", createdAt_},
                  {"updatedAt", updatedAt_},
              });
}

// Keeps no copy of the map, so keys other than these four are lost when the point is written
// again. Missing earnings become 0, while a missing rate or base cost stays absent.
DailyEarningPoint DailyEarningPoint::fromJson(const Json& map) {
    return DailyEarningPoint{
        .date = asString(jsonField(map, "date")),
        .earnings = asDouble(jsonField(map, "earnings")).value_or(0),
        .rate = asDouble(jsonField(map, "rate")),
        .baseCostAmount = asDouble(jsonField(map, "baseCostAmount")),
    };
}

Json DailyEarningPoint::toJson() const {
    Json map = Json::object();
    map["date"] = date;
    map["earnings"] = earnings;
    map["rate"] = _jsonOrNull(rate);
    map["baseCostAmount"] = _jsonOrNull(baseCostAmount);
    return _withoutAbsentEntries(std::move(map));
}

std::optional<double> calculateHoldingProfitRate(std::optional<double> profit, double cost) {
    // Without a finite profit and a finite cost other than zero there is no rate, which is not the
    // same as a rate of 0. A profit of -20 on a cost of -100 gives -20 percent.
    if (!profit || !std::isfinite(*profit) || !std::isfinite(cost) || cost == 0) {
        return std::nullopt;
    }
    // A loss stays negative whatever the sign of the cost.
    return *profit / std::abs(cost) * 100;
}

// Takes out the sold shares at average cost: a cost of 150 for 100 shares with 40 sold leaves 150
// - 1.5 * 40 = 90. Input that is not finite, or a share count of zero or less, leaves the cost
// unchanged.
double calculateRemainingCostAmountAfterSell(double costAmount, double sharesHeld, double sharesSold) {
    if (!std::isfinite(costAmount) || !std::isfinite(sharesHeld) || !std::isfinite(sharesSold) ||
        !(sharesHeld > 0) || !(sharesSold > 0)) {
        return costAmount;
    }
    // Selling more than is held counts as selling everything: 120 of 100 becomes 100.
    const double sold = std::clamp(sharesSold, 0.0, sharesHeld);
    if (sharesHeld - sold > 0) {
        return costAmount - costAmount / sharesHeld * sold;
    }
    // Returned as an exact 0 instead of being computed, so no rounding remainder is left once the
    // position is closed.
    return 0;
}

// Rounds on the decimal digits of the stored double, not by multiplying, which would round once
// more on the way. So 1.005 to two places gives 1, because the double lies slightly below 1.005,
// while 0.125 gives 0.13. A non-finite value or a count outside 0 to 20 comes back unchanged.
double roundToDecimals(double value, int decimals) {
    if (!std::isfinite(value) || decimals < 0 || decimals > 20) {
        return value;
    }
    // The exact decimal expansion of the double (at most 309 integer and 1074 fraction digits), then
    // half away from zero on it: an exact tie such as 0.125 goes up, as the cloud's writers round.
    static constexpr int kExactDigits = 1074;
    // Room for the longest case, 309 digits, the point and 1074 digits, which is 1384 characters.
    std::array<char, 1400> text{};
    const auto written = std::to_chars(text.data(), text.data() + text.size(), std::fabs(value),
                                       std::chars_format::fixed, kExactDigits);
    std::string digits(text.data(), written.ptr);
    const std::size_t point = digits.find('.');
    // Index of the first digit dropped. It is always inside the text, since 1074 fraction digits
    // are written and at most 20 are kept.
    const std::size_t cut = point + 1 + static_cast<std::size_t>(decimals);
    const bool roundUp = digits[cut] >= '5';
    // With no decimals the point goes as well, so the carry below starts at the last integer
    // digit.
    digits.resize(decimals == 0 ? point : cut);
    // Adds one to the last kept digit and carries to the left past nines and the point. For 99.5
    // without decimals, "99" becomes "90", then "00", and the 1 put in front gives "100".
    if (roundUp) {
        std::size_t i = digits.size();
        while (i > 0) {
            --i;
            if (digits[i] == '.') {
                continue;
            }
            if (digits[i] != '9') {
                ++digits[i];
                break;
            }
            digits[i] = '0';
            if (i == 0) {
                digits.insert(digits.begin(), '1');
            }
        }
    }
    double result = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), result);
    // The digits were made from the absolute value, so the sign is put back here; halves therefore
    // round away from zero on both sides.
    return value < 0 ? -result : result;
}

} // namespace varnelo
