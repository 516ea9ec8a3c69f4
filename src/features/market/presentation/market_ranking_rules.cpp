/*
 * Turns raw ranking rows into fund records, then sorts, merges and formats them for the ranking
 * table. A row passes through the alternatives table into mapRankingFundRow, and the resulting
 * FundSummary feeds the sort value and the backfill check. Rounds are merged page by page by time,
 * while the text, tone, badge and width functions work on values handed in. The functions keep no
 * state between calls beyond constant data, and those that depend on the current time take it as
 * `now`.
 */
#include "features/market/presentation/market_ranking_rules.h"

#include "core/json/json.h"
#include "core/json/json_map.h"
#include "core/text/unicode_text.h"
#include "data/services/refresh/fund_refresh_policy.h"
#include "features/common/grapheme_text.h"
#include "shared/china_market.h"

#include <QString>

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>
#include <utility>

namespace varnelo {

namespace {

// One field of the mapped record and the row keys it may arrive under, tried from first to last.
// The views do not own their text, so the table has to be built from string literals.
struct RankingKeyAlternatives {
    std::string_view key;
    std::vector<std::string_view> alternatives;
};

const std::array<RankingKeyAlternatives, 9>& _rankingRowAlternatives() {
    // The order carries meaning twice: within an entry the earlier alternative wins, and the
    // "code" entry has to stay first because rankingRowCode takes front(). Each key may appear
    // only once, since mapRankingFundRow appends without looking for duplicates.
    static const std::array<RankingKeyAlternatives, 9> table = {{
        {"code", {"bzdm", "FCODE", "code"}},
        {"name", {"jjjc", "SHORTNAME", "name"}},
        {"dwjz", {"dwjz", "DWJZ"}},
        {"jzrq", {"jzrq", "JZRQ"}},
        {"gsz", {"gsz", "GSZ"}},
        {"gszzl", {"gszzl", "GSZZL"}},
        {"gztime", {"gztime", "GZTIME"}},
        {"zzl", {"zzl", "ZZL", "jzzzl", "JZZZL", "rzdf", "RZDF", "navchgRt", "NAVCHGRT"}},
        {"lastNav", {"lastNav", "LASTNAV"}},
    }};
    return table;
}

// A readable value: non-null and finite.
std::optional<double> _rankingValue(std::optional<double> value) {
    return finiteNumber(value);
}

// The two-digit fields and the colon need six bytes with the terminator, so 9:05 gives "09:05"
// within the buffer.
std::string _hourMinute(const ChinaWallTime& time) {
    char text[8];
    std::snprintf(text, sizeof text, "%02d:%02d", time.hour(), time.minute());
    return text;
}

// Minute of the day, 970, from which a same-day estimate counts as final.
// formatEstimateDisplayTime spells the same moment out as "16:10", so the two have to change
// together.
constexpr int kRankingBackfillMinute = 16 * 60 + 10;

} // namespace

MarketSortState toggleMarketSort(MarketSortState current, MarketSortKey tapped) {
    if (current.key == tapped) {
        return {tapped, !current.ascending};
    }
    return {tapped, false};
}

unsigned sortTriangleColor(bool active, bool ascending, bool pointingUp, unsigned dimColor) {
    // Ascending lights the triangle pointing up and descending the one pointing down, so an active
    // header has exactly one lit triangle and an inactive one has none.
    return active && ascending == pointingUp ? kSortTriangleLit : dimColor;
}

namespace {

// The value a row gives for one mapped key: its first alternative present and not null.
const Json* _rankingRowValue(const Json& row, const RankingKeyAlternatives& entry) {
    for (const std::string_view alternative : entry.alternatives) {
        const auto found = row.find(alternative);
        // A null falls through to the next alternative: with "bzdm" null and "FCODE" set, the code
        // comes from "FCODE". An empty string counts as present and ends the search.
        if (found != row.end() && !found->is_null()) {
            // Points into `row`, so the result is usable only while the row lives unchanged.
            return &*found;
        }
    }
    return nullptr;
}

} // namespace

FundSummary mapRankingFundRow(const Json& row) {
    // Each key of the table once: appended without the search an assignment makes.
    Json map = jsonMapWithCapacity(_rankingRowAlternatives().size());
    // A row that is not an object leaves the map empty, and a field without a usable alternative
    // is left out instead of being stored as null.
    if (row.is_object()) {
        for (const auto& entry : _rankingRowAlternatives()) {
            if (const Json* value = _rankingRowValue(row, entry)) {
                appendNewJsonEntry(map, std::string(entry.key), *value);
            }
        }
    }
    return FundSummary::fromJson(map);
}

std::string rankingRowCode(const Json& row) {
    if (!row.is_object()) {
        return {};
    }
    // Looks up the code entry alone, which spares building a whole FundSummary when only the code
    // is wanted.
    const Json* value = _rankingRowValue(row, _rankingRowAlternatives().front());
    return value ? asString(*value) : std::string();
}

std::optional<double> rankingSortValue(const FundSummary& fund, MarketSortKey key) {
    return _rankingValue(key == MarketSortKey::estimate ? fund.gszzl() : fund.zzl());
}

std::vector<std::size_t> rankingSortOrder(const std::vector<std::optional<double>>& values, bool ascending) {
    std::vector<std::size_t> order(values.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    // A missing value is lower than every number.
    const auto lower = [&](std::size_t a, std::size_t b) {
        const auto& x = values[a];
        const auto& y = values[b];
        // Two missing values compare as equal, which keeps this a valid strict ordering. It also
        // relies on the numbers not being NaN; rankingSortValue drops those beforehand.
        return y && (!x || *x < *y);
    };
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return ascending ? lower(a, b) : lower(b, a); });
    return order;
}

void sortRankingFunds(std::vector<FundSummary>& funds, MarketSortState sort) {
    std::vector<std::optional<double>> values;
    values.reserve(funds.size());
    // The values are read before any fund is moved from; the order then names each index once, so
    // every fund is moved exactly once.
    for (const FundSummary& fund : funds) {
        values.push_back(rankingSortValue(fund, sort.key));
    }
    std::vector<FundSummary> sorted;
    sorted.reserve(funds.size());
    for (const std::size_t index : rankingSortOrder(values, sort.ascending)) {
        sorted.push_back(std::move(funds[index]));
    }
    funds = std::move(sorted);
}

bool rankingFundNeedsBackfill(const FundSummary& fund, const ChinaWallTime& now) {
    if (!hasCompleteRealNavSnapshot(fund)) {
        return true;
    }
    if (!fund.gsz() || !fund.gszzl() || !fund.gztime()) {
        return true;
    }
    // Before 16:10, or on a day that is not a weekday here, any present estimate will do, even one
    // stamped on an earlier day.
    if (!isAshareWeekday(now) || chinaMinutesOfDay(now) < kRankingBackfillMinute) {
        return false;
    }
    // The check above has already returned for a missing gztime. At 16:30 on a weekday a stamp of
    // 15:00 today asks for a new fetch, as does an unreadable one, while 16:10 today does not.
    const auto estimated = parseChinaDateTime(*fund.gztime());
    return !estimated || estimated->date() != now.date() ||
           chinaMinutesOfDay(*estimated) < kRankingBackfillMinute;
}

bool rankingRoundHasRows(const std::optional<ValuationRankingRoundResult>& round, int page) {
    if (!round) {
        return false;
    }
    const auto slice = round->pages.find(page);
    return slice != round->pages.end() && !slice->second.rows.empty();
}

bool rankingRoundNeedsBackfill(const std::optional<ValuationRankingRoundResult>& round, int page,
                               const ChinaWallTime& now) {
    // This has to come before the row check: any_of over no rows is false and would pass an empty
    // page as up to date, and at() would throw for a page the round lacks.
    if (!rankingRoundHasRows(round, page)) {
        return true;
    }
    const auto& rows = round->pages.at(page).rows;
    return std::any_of(rows.begin(), rows.end(), [&](const Json& row) {
        return rankingFundNeedsBackfill(mapRankingFundRow(row), now);
    });
}

ValuationRankingRoundResult mergeRankingRoundsByPage(std::optional<ValuationRankingRoundResult> current,
                                                     ValuationRankingRoundResult incoming,
                                                     std::vector<ValuationRankingResult>* dropped) {
    if (!current) {
        return incoming;
    }
    ValuationRankingRoundResult merged = std::move(*current);
    // Slice times are read against the rounds as they came in.
    const std::optional<Instant> currentCachedAt = merged.cachedAt;
    // Pages found only in the current round stay as they are, so merging never removes a page.
    for (auto& [number, slice] : incoming.pages) {
        const auto held = merged.pages.find(number);
        if (held == merged.pages.end()) {
            merged.pages.emplace(number, std::move(slice));
            continue;
        }
        const auto heldTime = held->second.fetchedAt ? held->second.fetchedAt : currentCachedAt;
        const auto incomingTime = slice.fetchedAt ? slice.fetchedAt : incoming.cachedAt;
        // With no time on either side the incoming slice wins; with a time on one side only, that
        // side wins. Equal times keep the held slice.
        const bool replace =
            (!heldTime && !incomingTime) || (incomingTime && (!heldTime || *heldTime < *incomingTime));
        if (replace) {
            // Swapping leaves the loser in `slice` whichever side won, so the push below hands
            // over the right one in both cases.
            std::swap(held->second, slice);
        }
        if (dropped) {
            dropped->push_back(std::move(slice));
        }
    }
    const bool incomingNewer =
        incoming.cachedAt && (!currentCachedAt || *currentCachedAt < *incoming.cachedAt);
    // Decided apart from the slices: an incoming round that is not newer can still add or replace
    // pages while the totals and completion state stay with the current round.
    if (incomingNewer) {
        merged.allRecords = incoming.allRecords;
        merged.totalPages = incoming.totalPages;
        merged.roundStartedAt = incoming.roundStartedAt;
        merged.roundCompletedAt = incoming.roundCompletedAt;
        merged.isComplete = incoming.isComplete;
        merged.cachedAt = incoming.cachedAt;
    }
    return merged;
}

std::vector<int> rankingPagerPages(int totalPages) {
    const int total = totalPages >= 1 && totalPages <= kRankingMaxPages ? totalPages : kRankingMaxPages;
    std::vector<int> pages;
    for (int page = 1; page <= total; ++page) {
        pages.push_back(page);
    }
    return pages;
}

std::string formatRankingNav(std::optional<double> value) {
    const auto nav = _rankingValue(value);
    if (!nav) {
        return "--";
    }
    return QString::number(*nav, 'f', 3).toStdString();
}

std::string formatRankingChange(std::optional<double> value) {
    const auto change = _rankingValue(value);
    if (!change) {
        return "--";
    }
    // -0.0 is a change of 0: "+0.00%", never "+-0.00%".
    const double shown = *change == 0 ? 0.0 : *change;
    return (shown >= 0 ? "+" : "") + QString::number(shown, 'f', 2).toStdString() + "%";
}

std::optional<ChinaWallTime> readEstimateTime(const std::optional<std::string>& gztime) {
    if (!gztime || trimText(*gztime).empty()) {
        return std::nullopt;
    }
    return parseChinaDateTime(*gztime);
}

std::string formatEstimateDisplayTime(const std::optional<ChinaWallTime>& estimated,
                                      std::optional<Instant> fetchedAt, const ChinaWallTime& now) {
    if (estimated) {
        // A stamp of 16:25 today shows as "16:10", while 16:25 on another day shows as it is.
        if (estimated->date() == now.date() && chinaMinutesOfDay(*estimated) >= kRankingBackfillMinute) {
            return "16:10";
        }
        return _hourMinute(*estimated);
    }
    // Reached for an unreadable gztime as well as a missing one, since both arrive here as no
    // time.
    if (fetchedAt) {
        return _hourMinute(toChinaTime(*fetchedAt));
    }
    return "--";
}

std::string formatEstimateDisplayTime(const std::optional<std::string>& gztime,
                                      std::optional<Instant> fetchedAt, const ChinaWallTime& now) {
    return formatEstimateDisplayTime(readEstimateTime(gztime), fetchedAt, now);
}

std::string formatRankingMonthDay(const std::optional<std::string>& jzrq) {
    if (!jzrq || jzrq->empty()) {
        return "--";
    }
    const std::string key = normalizeChinaDateKey(std::string_view(*jzrq));
    if (!key.empty()) {
        // Relies on the key having the form YYYY-MM-DD: "2024-03-15" gives "03-15".
        return key.substr(5, 5);
    }
    // Goes through QString so that the length and the cut count UTF-16 units, not UTF-8 bytes, and
    // cannot split a multi-byte sequence.
    const QString text = QString::fromStdString(*jzrq);
    if (text.size() >= 10) {
        return text.mid(5, 5).toStdString();
    }
    return "--";
}

std::string rankingDisplayName(const std::string& name) {
    constexpr int kShownCharacters = 12;
    // Trimming comes first, so leading spaces do not use up any of the shown characters.
    return firstGraphemes(QString::fromStdString(std::string(trimText(name))), kShownCharacters)
        .toStdString();
}

MarketValueTone rankingValueTone(const std::string& changeText, std::optional<double> change) {
    if (changeText == "--") {
        return MarketValueTone::neutral;
    }
    // A change of -0.0 also passes as 0 or more, which matches the plus sign formatRankingChange
    // gives it.
    return _rankingValue(change).value_or(0) >= 0 ? MarketValueTone::rise : MarketValueTone::fall;
}

std::vector<MarketTagBadge> rankingTagsForCode(const JsonList& tags, const std::string& code) {
    std::vector<MarketTagBadge> badges;
    for (const Json& tag : tags) {
        if (!tag.is_object()) {
            continue;
        }
        const Json* codes = nullptr;
        // The first of the two keys that is not null decides. If its value is not an array the tag
        // is skipped, and "fundCodes" is not tried after it.
        for (const char* key : {"codes", "fundCodes"}) {
            const auto found = tag.find(key);
            if (found != tag.end() && !found->is_null()) {
                codes = &*found;
                break;
            }
        }
        if (!codes || !codes->is_array()) {
            continue;
        }
        const bool holds = std::any_of(codes->begin(), codes->end(),
                                       [&](const Json& value) { return asString(value) == code; });
        if (!holds) {
            continue;
        }
        // A tag without a name has no label to show and gives no badge, even when it holds the
        // code.
        const std::string name = asString(tag.value("name", Json()));
        if (name.empty()) {
            continue;
        }
        std::string theme = asString(tag.value("theme", Json()));
        badges.push_back({name, theme.empty() ? std::string("default") : std::move(theme)});
    }
    return badges;
}

bool isMarketCompact(double windowWidth) {
    return windowWidth < kMarketCompactWidth;
}

MarketColumnWidths resolveMarketColumnWidths(bool compact, double width) {
    MarketColumnWidths widths;
    // Raising a negative width to 0 keeps the upper bounds of the next clamps from falling below
    // their lower bound of 0, which std::clamp requires.
    const double available = std::max(0.0, width);
    widths.padding = compact ? 10 : 12;
    widths.gap = compact ? 8 : 10;
    const double inner = std::clamp(available - 2 * widths.padding, 0.0, available);
    // Four columns have three gaps between them. A compact width of 360 leaves 340 inside the
    // padding and 316 for the columns.
    const double content = std::clamp(inner - 3 * widths.gap, 0.0, inner);
    widths.nav = std::clamp(content * 0.14, 48.0, compact ? 56.0 : 62.0);
    widths.estimate = std::clamp(content * 0.20, 68.0, compact ? 82.0 : 92.0);
    widths.real = widths.estimate;
    const double minimumName = compact ? 96 : 124;
    const double values = widths.nav + widths.estimate + widths.real;
    // The value columns shrink to leave the name its minimum, but not below 72% of their size.
    // Compact at width 280, content is 236 and the values take 184, so the scale is 140 / 184,
    // about 0.76, and the name gets 96. Once the 0.72 floor holds, the name gives way instead.
    if (content < values + minimumName && values > 0) {
        const double scale = std::clamp((content - minimumName) / values, 0.72, 1.0);
        widths.nav *= scale;
        widths.estimate *= scale;
        widths.real *= scale;
    }
    // The name takes whatever remains: 316 - 48 - 68 - 68 = 132 for a compact width of 360. It
    // stops at 0 when the value columns alone exceed the content.
    widths.name = std::clamp(content - widths.nav - widths.estimate - widths.real, 0.0, content);
    return widths;
}

} // namespace varnelo
