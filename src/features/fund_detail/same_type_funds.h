#pragma once

#include "core/json/json_fwd.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnelo {

class FundSummary;

// The same-type funds of the detail screen's compare tab: peer groups, one per period button, from
// the fund's cached "sameTypeSnapshot" module or else the per-fund script's "swithSameType" (a list
// of lists of texts, or the script's apostrophe literal as text, read as data). Plain functions.

// One peer: "code_name_change" with any "_" of the name kept; the change in percent over the
// group's period, none when it does not read as a finite number.
struct SameTypeFundItem {
    std::string code;
    std::string name;
    std::optional<double> periodChange;

    bool operator==(const SameTypeFundItem&) const = default;
};

using SameTypeFundGroup = std::vector<SameTypeFundItem>;

inline constexpr std::size_t kSameTypeGroupLimit = 20;

// The groups of the fund shown: "groups" of its "sameTypeSnapshot" when present (even an empty
// list, which never falls back), else "swithSameType" of its "pingzhongdata" block.
std::vector<SameTypeFundGroup> buildSameTypeFundGroups(const FundSummary* fund, const Json& pingzhongdata);
// The groups of one value: a list (list form), a non-blank text (the script's literal), anything
// else none.
std::vector<SameTypeFundGroup> sameTypeFundGroupsOf(const Json& value);
// "code_name_change": fewer than three parts give none.
std::optional<SameTypeFundItem> parseSameTypeEntry(std::string_view entry);
// Blank and repeated names (trimmed; the first wins) dropped; at most 20 entries.
SameTypeFundGroup deduplicateSameTypeFunds(const SameTypeFundGroup& items);

// "近1年", "近2年", "近3年", "近5年", "今年来", then "周期6", "周期7", ...
std::string sameTypePeriodLabel(int index);
// The period shown: `index` within 0 .. groupCount − 1, else 0.
int clampSameTypePeriod(int index, int groupCount);
// The time of every row: "MM-dd HH:mm" of a date-time, a short text (a date) unchanged, a long one
// its characters 5 .. 15, "-- --" for none or blank.
std::string formatSameTypeTimestamp(const std::optional<std::string>& text);
// The fund's valuation time, else its NAV date, formatted.
std::string sameTypeTimestampOf(const FundSummary* fund);
// The badge: "+1.20%", "-1.23%", a missing change "+0.00%"; it rises when the change is 0 or more.
std::string sameTypeChangeText(std::optional<double> change);
bool sameTypeChangeRises(std::optional<double> change);

} // namespace varnelo
