/*
 * Derives what the fund detail header shows (type text, rank tag, star rating, badge layout) from
 * a fund's cached JSON blocks. The functions taking a fund work down a fixed chain of sources and
 * stop at the first that gives a usable value, so the order of the steps and of the key tables is
 * the priority order. The tag list is built from the type and rank functions, and the star rating
 * falls back on the primary manager's entry. The layout, tone and star fill functions need no fund
 * and work from their arguments alone. Nothing here keeps state between calls, apart from constant
 * tables.
 */
#include "features/fund_detail/detail_header_rules.h"

#include "core/json/json.h"
#include "core/json/json_text.h"
#include "data/models/fund_models.h"
#include "features/common/form_numbers.h"
#include "features/common/grapheme_text.h"
#include "features/fund_detail/fund_detail_blocks.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

namespace varnelo {
namespace {

// Order matters in these tables, since lookups go front to back and the earlier key wins when a
// block holds several.
constexpr std::array<std::string_view, 7> kTypeKeys = {
    "categoryDesc", "CATEGORYDESC", "fundType", "fund_type", "FType", "ftype", "CATEGORY"};
constexpr std::array<std::string_view, 4> kOwnTypeKeys = {"categoryDesc", "CATEGORYDESC", "FType",
                                                          "fundtype"};
constexpr std::array<std::string_view, 5> kDetailRankKeys = {"Data_rateInSimilarPersent",
                                                             "rateInSimilarPersent", "rateInSimilarPercent",
                                                             "rankPercent", "rank_percent"};
// Unlike the detail block's table, this one has no "Data_rateInSimilarPersent": rankPercentTag has
// already tried the script's value under that key as the beyond tag.
constexpr std::array<std::string_view, 4> kScriptRankKeys = {"rateInSimilarPersent", "rateInSimilarPercent",
                                                             "rankPercent", "rank_percent"};
constexpr std::array<std::string_view, 4> kScriptStarKeys = {"star", "fundStar", "JJPJ", "rating"};
constexpr double kMaxStars = 5;
constexpr int kHeaderNameLength = 11;

// The first key present and not null decides: its trimmed text, none when that is empty.
template <std::size_t N>
std::optional<std::string> _typeFromBlock(const Json& block, const std::array<std::string_view, N>& keys) {
    for (const std::string_view key : keys) {
        const Json& value = jsonField(block, key);
        if (value.is_null()) {
            continue;
        }
        std::string text = asString(value);
        // An empty text ends the search here instead of moving on, so a later key of the same
        // block cannot override it. Only null or absent keys are passed over.
        if (text.empty()) {
            return std::nullopt;
        }
        return text;
    }
    return std::nullopt;
}

// A text that is a decimal number as a whole (after trimming).
std::optional<double> _strictDecimal(std::string_view text) {
    double value = 0;
    const char* end = text.data() + text.size();
    const auto [position, error] = std::from_chars(text.data(), end, value);
    // The position check refuses a partly numeric text such as "12abc", where from_chars stops
    // after "12". The finite check is needed because from_chars also accepts "inf" and "nan". A
    // leading "+" is not accepted, so "+5" is no decimal here.
    if (error != std::errc() || position != end || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

std::string _percentText(double value) {
    return formatFixed(value, 2) + "%";
}

// Tries the second spelling only when the first is null. The result is a reference into the script
// block, so it must not outlive the fund's data.
const Json& _scriptSimilarRate(const Json& script) {
    const Json& value = jsonField(script, "Data_rateInSimilarPersent");
    return value.is_null() ? jsonField(script, "data_rate_in_similar_persent") : value;
}

// A key whose value yields no percent is skipped and the next one tried, whereas _typeFromBlock
// stops at an empty text.
template <std::size_t N>
std::optional<std::string> _firstRankPercent(const Json& block, const std::array<std::string_view, N>& keys) {
    for (const std::string_view key : keys) {
        if (std::optional<std::string> percent = rankPercentFromAny(jsonField(block, key))) {
            return "同类前" + *percent;
        }
    }
    return std::nullopt;
}

int _starCount(const std::string& text) {
    static const std::string star = "★";
    int count = 0;
    // The star is several bytes long in UTF-8, so the search advances by its byte size, not by
    // one. "★★★" counts 3, and other characters between the stars are ignored.
    for (std::size_t at = text.find(star); at != std::string::npos; at = text.find(star, at + star.size())) {
        ++count;
    }
    return count;
}

} // namespace

std::string detailFundType(const FundSummary* fund) {
    if (const Json& detail = detailBlockOf(fund); !detail.empty()) {
        if (std::optional<std::string> type = _typeFromBlock(detail, kTypeKeys)) {
            return *type;
        }
    }
    // With a null fund both block readers give the empty map, so the null check can wait until
    // fund->raw() is needed.
    if (std::optional<std::string> type = _typeFromBlock(pingzhongdataOf(fund), kTypeKeys)) {
        return *type;
    }
    if (fund == nullptr) {
        return "--";
    }
    // This loop looks at the fund's top-level map only. The value found is returned even when its
    // text is empty, unlike in the two block lookups above.
    for (const std::string_view key : kOwnTypeKeys) {
        if (const Json& value = jsonField(fund->raw(), key); !value.is_null()) {
            return asString(value);
        }
    }
    // Top-level "FType" was already tried in the loop, so what this adds is an "FType" inside the
    // nested "raw" map.
    const Json& merged = detailRawField(fund, "FType");
    return merged.is_null() ? "--" : asString(merged);
}

// For [[1, 80], [2, 87.5]] the last pair is [2, 87.5] and the result is ">87.50%". Only the last
// entry is examined: if it is no pair or its second item is no finite number, earlier entries are
// not tried.
std::optional<std::string> beyondTag(const Json& value) {
    if (!value.is_array() || value.empty()) {
        return std::nullopt;
    }
    const Json& last = value.back();
    if (!last.is_array() || last.size() < 2) {
        return std::nullopt;
    }
    const std::optional<double> number = finiteNumber(asDouble(last[1]));
    if (!number) {
        return std::nullopt;
    }
    return ">" + _percentText(*number);
}

// Lists and maps are unwrapped by recursion until a number or text is reached. For [[1, 10], [2,
// 12.5]] the last pair is taken, then its last item, giving "12.50%". A map key that yields
// nothing lets the next key be tried.
std::optional<std::string> rankPercentFromAny(const Json& value) {
    if (value.is_number()) {
        const double number = value.get<double>();
        return std::isfinite(number) ? std::optional<std::string>(_percentText(number)) : std::nullopt;
    }
    if (value.is_string()) {
        std::string text = asString(value);
        if (text.empty()) {
            return std::nullopt;
        }
        if (text.back() == '%') {
            return text;
        }
        if (const std::optional<double> number = _strictDecimal(text)) {
            return _percentText(*number);
        }
        return text;
    }
    if (value.is_array()) {
        if (value.empty()) {
            return std::nullopt;
        }
        const Json& last = value.back();
        if (last.is_array() && !last.empty()) {
            return rankPercentFromAny(last.back());
        }
        return rankPercentFromAny(last);
    }
    if (value.is_object()) {
        for (const std::string_view key : {"value", "percent", "rate"}) {
            if (std::optional<std::string> percent = rankPercentFromAny(jsonField(value, key))) {
                return percent;
            }
        }
    }
    return std::nullopt;
}

std::optional<std::string> rankPercentTag(const FundSummary* fund) {
    const Json& script = pingzhongdataOf(fund);
    if (std::optional<std::string> beyond = beyondTag(_scriptSimilarRate(script))) {
        return beyond;
    }
    // The detail block comes before the script's own rank keys, although the script's beyond tag
    // comes before both.
    if (const Json& detail = detailRawField(fund, "detail"); detail.is_object()) {
        if (std::optional<std::string> tag = _firstRankPercent(detail, kDetailRankKeys)) {
            return tag;
        }
    }
    return _firstRankPercent(script, kScriptRankKeys);
}

std::vector<std::string> overviewTags(const FundSummary* fund) {
    std::vector<std::string> tags;
    std::string type = detailFundType(fund);
    if (!type.empty() && type != "--") {
        tags.push_back(std::move(type));
    }
    if (std::optional<std::string> rank = rankPercentTag(fund)) {
        tags.push_back(std::move(*rank));
    }
    return tags;
}

std::optional<Json> primaryManager(const FundSummary* fund) {
    const Json* list = &jsonField(managerSnapshotOf(fund), "rows");
    // The script's list is read only when "rows" is not an array. Of the chosen list only the
    // front entry counts, and it is returned as a copy.
    if (!list->is_array()) {
        list = &jsonField(pingzhongdataOf(fund), "Data_currentFundManager");
    }
    if (list->is_array() && !list->empty() && list->front().is_object()) {
        return list->front();
    }
    return std::nullopt;
}

double fundStarRating(const FundSummary* fund) {
    const Json& ratings = jsonField(ratingDataOf(fund), "Jjpj");
    if (ratings.is_object() && !ratings.empty()) {
        // Takes the highest count over the entries, not a sum or an average. A result of zero
        // stars means no rating and falls through to the manager.
        int most = 0;
        for (const auto& [key, entry] : ratings.items()) {
            if (entry.is_object()) {
                most = std::max(most, _starCount(asString(jsonField(entry, "pj"))));
            }
        }
        if (most > 0) {
            return std::min<double>(most, kMaxStars);
        }
    }
    if (const std::optional<Json> manager = primaryManager(fund)) {
        const std::optional<double> star = finiteNumber(asDouble(jsonField(*manager, "star")));
        // A manager star of zero or less counts as unknown, so the script keys still get their
        // turn.
        if (star && *star > 0) {
            return std::min(*star, kMaxStars);
        }
    }
    const Json& script = pingzhongdataOf(fund);
    std::optional<double> rating;
    for (const std::string_view key : kScriptStarKeys) {
        if (const Json& value = jsonField(script, key); !value.is_null()) {
            rating = finiteNumber(asDouble(value));
            // The first key that is not null ends the search even if it does not read as a number.
            // In that case the rating stays unset and the average below decides, while a readable
            // 0 is kept as 0.
            break;
        }
    }
    if (!rating) {
        const std::optional<double> average =
            finiteNumber(asDouble(jsonField(performanceEvaluationDataOf(fund, script), "avr")));
        // Dividing by 20 maps a 0 to 100 average onto five stars: 80 gives 4. Anything beyond that
        // range is clamped below.
        rating = average ? *average / 20 : 0;
    }
    return std::clamp(*rating, 0.0, kMaxStars);
}

std::string formatSignedPercent(std::optional<double> value, bool spaced) {
    if (!value || !std::isfinite(*value)) {
        return "--";
    }
    return formatSigned(value, PlusSign::fromZero) + (spaced ? " %" : "%");
}

QString limitHeaderFundName(const QString& name) {
    return firstGraphemes(name, kHeaderNameLength);
}

std::array<double, 5> ratingStarFills(double rating) {
    std::array<double, 5> fills{};
    for (std::size_t i = 0; i < fills.size(); ++i) {
        // A rating of 3.5 gives 1, 1, 1, 0.5, 0. The finite check is needed because clamp would
        // pass NaN through; infinity gives empty stars too.
        fills[i] = std::isfinite(rating) ? std::clamp(rating - static_cast<double>(i), 0.0, 1.0) : 0.0;
    }
    return fills;
}

// Each element has its own minimum width. At 370 with two tags, one tag and the year chip show,
// the today chip does not, and the gap is set.
BadgeRowLayout badgeRowLayout(double width, int tagCount) {
    BadgeRowLayout layout;
    if (width >= 430) {
        layout.visibleTagCount = tagCount;
    } else if (width >= 360) {
        layout.visibleTagCount = std::min(tagCount, 1);
    }
    layout.yearChip = width >= 300;
    layout.todayChip = width >= 380;
    layout.gap = tagCount > 0 || layout.yearChip;
    return layout;
}

QString overviewTagTone(int index) {
    static const std::array<QString, 4> tones = {QStringLiteral("brand"), QStringLiteral("info"),
                                                 QStringLiteral("rise"), QStringLiteral("highlight")};
    // The double modulo keeps a negative index in range: -1 % 4 is -1 in C++, which becomes 3 and
    // gives "highlight". Index 5 gives 1, "info".
    return tones[static_cast<std::size_t>(((index % 4) + 4) % 4)];
}

} // namespace varnelo
