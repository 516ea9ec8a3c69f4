#pragma once

#include "core/json/json.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnelo {

// ---- Lenient JSON readers: a value of the wrong kind yields a neutral result, never a failure.

// Trimmed text form of the value; `fallback` (untrimmed) for null or a missing key.
std::string asString(const Json& value, std::string_view fallback = {});
// The fund code form: the trimmed text, nothing else.
std::string normalizeCode(const Json& value);
// Numbers, and texts such as "1.25%" or " 1.25 "; absent for anything else.
std::optional<double> asDouble(const Json& value);
// Integers, floating numbers truncated toward zero, and whole-number texts.
std::optional<std::int64_t> asInt(const Json& value);
// true, non-zero numbers, and the texts "true" and "1" (any case, trimmed).
bool asBool(const Json& value);

// An independent deep copy of a JSON map (a non-map gives an empty map).
Json cloneJsonMap(const Json& map);
// `base` updated by `incoming`, where a null never replaces a value and an empty list never
// replaces a non-empty list; nested maps merge by the same rules.
Json mergeJsonMapsPreserveExisting(const Json& base, const Json& incoming);

// The characters that betray a text decoded with the wrong character set, in test order.
// Shared by the display-text check and the payload decoder's name repair.
inline constexpr std::array<std::string_view, 16> kMojibakeMarkers = {
    "\u95CA", "\u95B9", "\u5A34", "\u95BA", "\u9420", "\u95BC", "\u95BB", "\u5A62",
    "\u93C6", "\u7EEE", "\u6FDE", "\u7BE0", "\u9864", "\u95BF", "\u951F", "\uFFFD",
};

bool looksLikeMojibake(std::string_view text);
// asString of the value, or "" when that text is garbled.
std::string sanitizeDisplayText(const Json& value);

// ---- FundSummary: one fund's snapshot over the whole map it was read from. Immutable: a change is
// made by writing a map and reading a new record, so keys the record does not model travel with it.
class FundSummary {
public:
    // The only way a record is made; never fails.
    static FundSummary fromJson(const Json& map);

    Json toJson() const;
    // This (cached) record combined with a newer snapshot of the same fund.
    FundSummary mergeLatest(const FundSummary& newer) const;

    const std::string& code() const { return code_; }
    // Never empty, free of garbled characters.
    const std::string& name() const { return name_; }
    std::optional<double> dwjz() const { return dwjz_; }
    const std::optional<std::string>& jzrq() const { return jzrq_; }
    std::optional<double> gsz() const { return gsz_; }
    std::optional<double> gszzl() const { return gszzl_; }
    const std::optional<std::string>& gztime() const { return gztime_; }
    std::optional<double> zzl() const { return zzl_; }
    std::optional<double> lastNav() const { return lastNav_; }
    std::optional<double> week1() const { return week1_; }
    std::optional<double> month1() const { return month1_; }
    std::optional<double> year1() const { return year1_; }
    std::optional<std::int64_t> confirmDays() const { return confirmDays_; }
    std::int64_t dataSource() const { return dataSource_; }
    bool showImageChart() const { return showImageChart_; }
    bool noValuation() const { return noValuation_; }
    // Every key of the source map, modelled or not, in its order.
    const Json& raw() const { return raw_; }

private:
    FundSummary() = default;

    std::string code_;
    std::string name_;
    std::optional<double> dwjz_;
    std::optional<std::string> jzrq_;
    std::optional<double> gsz_;
    std::optional<double> gszzl_;
    std::optional<std::string> gztime_;
    std::optional<double> zzl_;
    std::optional<double> lastNav_;
    std::optional<double> week1_;
    std::optional<double> month1_;
    std::optional<double> year1_;
    std::optional<std::int64_t> confirmDays_;
    std::int64_t dataSource_ = 1;
    bool showImageChart_ = false;
    bool noValuation_ = false;
    Json raw_ = Json::object();
};

} // namespace varnelo
