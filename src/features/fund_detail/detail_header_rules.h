#pragma once

#include "core/json/json_fwd.h"

#include <QString>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace varnelo {

class FundSummary;

// What the detail header derives from a fund's cached blocks. Plain functions: a missing block or
// a value of the wrong kind counts as absent, nothing fails.

// The fund's type; "--" when nothing is known. A present key with an empty text ends a block's
// key list (the next block is tried, not the next key); the fund's own raw map is the last word,
// where an empty text stays empty.
std::string detailFundType(const FundSummary* fund);
// ">" and the second item of the list's last pair with two decimals and "%" ("Data_rateInSimilarPersent").
std::optional<std::string> beyondTag(const Json& value);
// A percent from any value: a number with two decimals and "%", a text ending in "%" as it is, a
// decimal text formatted, another text as it is; a list by its last element, a map by its
// "value", "percent" or "rate". None for empty texts and other kinds.
std::optional<std::string> rankPercentFromAny(const Json& value);
// The rank tag: the beyond tag, else "同类前" and the first percent of the detail block's rank
// keys, else of the script's.
std::optional<std::string> rankPercentTag(const FundSummary* fund);
// 0 to 2 tags: the type (unless empty or "--"), then the rank tag.
std::vector<std::string> overviewTags(const FundSummary* fund);
// The primary manager: the first map of the manager snapshot's "rows", else of the script's
// "Data_currentFundManager"; none otherwise.
std::optional<Json> primaryManager(const FundSummary* fund);
// 0 to 5: the most "★" of a rating "pj", else the manager's "star", else the script's star keys,
// else the evaluation average ÷ 20.
double fundStarRating(const FundSummary* fund);
// "+" from zero, two decimals and "%" (" %" when spaced); "--" for none.
std::string formatSignedPercent(std::optional<double> value, bool spaced = false);
// The header shows at most 11 user-perceived characters of a name, without an ellipsis.
QString limitHeaderFundName(const QString& name);
// The fill fraction of each of the five stars.
std::array<double, 5> ratingStarFills(double rating);

// What the badge row shows at the width it has.
struct BadgeRowLayout {
    int visibleTagCount = 0;
    bool yearChip = false;
    bool todayChip = false;
    // The gap between the stars and the tags: any tag of the fund (shown or not) or a chip.
    bool gap = false;

    bool operator==(const BadgeRowLayout&) const = default;
};
BadgeRowLayout badgeRowLayout(double width, int tagCount);

// The tone of tag `index`: "brand", "info", "rise", "highlight" in turn.
QString overviewTagTone(int index);

} // namespace varnelo
