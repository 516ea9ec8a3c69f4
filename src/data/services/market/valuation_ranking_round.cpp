/*
 * Turns a ranking reply into rows, cuts them into numbered pages, and stores and restores a whole
 * round of pages as JSON. A reply is validated and renamed to the ranking row keys first, and the
 * resulting slice is what gets cut into pages. Each page carries its own fetch time, which the
 * freshness check prefers over the round's time. Reading a stored round is lenient and drops
 * damaged pages one at a time, while reading a reply throws when it has no usable rows.
 */
#include "data/services/market/valuation_ranking_round.h"

#include "core/errors/app_exception.h"
#include "core/json/json_map.h"
#include "core/json/json_text.h"
#include "data/models/fund_models.h"
#include "shared/china_time.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace varnelo {
namespace {

// The limit is exclusive: a stamp 299 s old is fresh, one exactly 300 s old is not.
constexpr auto kFreshFor = std::chrono::seconds(300);

Json _instantText(const std::optional<Instant>& instant) {
    return instant ? Json(toIsoUtc(*instant)) : Json();
}

// A page's "allRecords": an integer as is, another number truncated, a trimmed text parsed.
std::int64_t _pageRecords(const Json& value) {
    return asInt(value).value_or(0);
}

// The whole key must be a number that fits an int: "3" gives 3, while "", "3a" and an overflowing
// number give nothing. The range is not checked here, so "0" or "7" is also accepted.
std::optional<int> _pageNumber(std::string_view key) {
    int number = 0;
    const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), number);
    if (error != std::errc() || end != key.data() + key.size()) {
        return std::nullopt;
    }
    return number;
}

} // namespace

std::string rankingPageKey(int page) {
    // Appended in place: GCC 12 warns (array-bounds) on the temporary of a chained operator+ here.
    std::string key(kRankingRoundKey);
    key += "&page=";
    key += std::to_string(page);
    return key;
}

int clampRankingPage(int page) {
    return std::clamp(page, 1, kRankingMaxPages);
}

// Adding 19 before the division rounds up: 41 funds give 60 / 20 = 3 pages. For 101 funds the
// division gives 6 and the limit brings it down to 5.
int rankingTotalPages(std::int64_t allRecords) {
    if (allRecords <= 0) {
        return kRankingMaxPages;
    }
    const std::int64_t pages = (allRecords + kRankingPageSize - 1) / kRankingPageSize;
    return static_cast<int>(std::min<std::int64_t>(kRankingMaxPages, pages));
}

bool isRankingRoundFresh(const std::optional<ValuationRankingRoundResult>& round, int page, Instant now) {
    if (!round) {
        return false;
    }
    const auto found = round->pages.find(page);
    // A page stored without rows counts as missing, so it is never reported fresh however recent
    // its stamp.
    if (found == round->pages.end() || found->second.rows.empty()) {
        return false;
    }
    // The page's own stamp wins because pages of one round can have been fetched at different
    // times; the round's stamp only fills in for a page that has none.
    const std::optional<Instant> stamp = found->second.fetchedAt ? found->second.fetchedAt : round->cachedAt;
    if (!stamp) {
        return false;
    }
    const Duration age = now - *stamp;
    // A stamp later than `now`, for example after the clock was set back, gives a negative age and
    // is treated as stale.
    return age >= Duration::zero() && age < kFreshFor;
}

Json serializeRankingRound(const ValuationRankingRoundResult& round) {
    Json pages = jsonMapWithCapacity(round.pages.size());
    for (const auto& [number, page] : round.pages) {
        Json rows = Json::array();
        // The JSON value has no reserve of its own, so the room is made on the array inside it.
        rows.get_ref<Json::array_t&>().reserve(page.rows.size());
        for (const Json& row : page.rows) {
            rows.push_back(row);
        }
        Json object = Json::object();
        object["allRecords"] = page.allRecords;
        object["rows"] = std::move(rows);
        object["fetchedAt"] = _instantText(page.fetchedAt);
        // Page numbers are unique in the source map, so no two entries get the same key text.
        appendNewJsonEntry(pages, std::to_string(number), std::move(object));
    }
    Json map = Json::object();
    map["cachedAt"] = _instantText(round.cachedAt);
    map["roundStartedAt"] = _instantText(round.roundStartedAt);
    map["roundCompletedAt"] = _instantText(round.roundCompletedAt);
    map["isComplete"] = round.isComplete;
    map["allRecords"] = round.allRecords;
    map["totalPages"] = round.totalPages;
    map["pages"] = std::move(pages);
    return map;
}

std::optional<ValuationRankingRoundResult> parseRankingRoundCache(const Json& map) {
    const Json& pages = jsonField(map, "pages");
    if (!pages.is_object()) {
        return std::nullopt;
    }
    ValuationRankingRoundResult round;
    for (auto it = pages.begin(); it != pages.end(); ++it) {
        const std::optional<int> number = _pageNumber(it.key());
        const Json& rows = jsonField(it.value(), "rows");
        // A page with a bad key or without a row list is skipped alone; the other pages of the
        // round are still restored.
        if (!number || !rows.is_array()) {
            continue;
        }
        ValuationRankingResult page;
        // Elements that are not maps are dropped, and a page left with no rows is still kept.
        for (const Json& row : rows) {
            if (row.is_object()) {
                page.rows.push_back(row);
            }
        }
        page.allRecords = _pageRecords(jsonField(it.value(), "allRecords"));
        page.fetchedAt = parseRankingDateTime(jsonField(it.value(), "fetchedAt"));
        round.pages.insert_or_assign(*number, std::move(page));
    }
    if (round.pages.empty()) {
        return std::nullopt;
    }
    round.allRecords = asInt(jsonField(map, "allRecords")).value_or(0);
    const std::optional<std::int64_t> totalPages = asInt(jsonField(map, "totalPages"));
    // The stored number is clamped to the int range before the cast, so a huge value cannot wrap.
    // Without one the highest page number is used; reading the last entry needs the check above
    // that `pages` is not empty, and the lower bound of 1 covers a highest key of "0" or below.
    round.totalPages = totalPages
                           ? static_cast<int>(std::clamp<std::int64_t>(*totalPages, INT32_MIN, INT32_MAX))
                           : std::max(1, round.pages.rbegin()->first);
    round.cachedAt = parseRankingDateTime(jsonField(map, "cachedAt"));
    round.roundStartedAt = parseRankingDateTime(jsonField(map, "roundStartedAt"));
    round.roundCompletedAt = parseRankingDateTime(jsonField(map, "roundCompletedAt"));
    const Json& complete = jsonField(map, "isComplete");
    // Anything but a boolean true, including the text "true" or the number 1, reads as not
    // complete.
    round.isComplete = complete.is_boolean() && complete.get<bool>();
    return round;
}

std::optional<Instant> parseRankingDateTime(const Json& value) {
    const std::string text = asString(value);
    if (text.empty()) {
        return std::nullopt;
    }
    if (auto instant = parseChinaInstant(text)) {
        return instant;
    }
    // The length test keeps this branch to a plain ten-character date. A longer text that the
    // parser above refused gives no value, not a midnight.
    if (const auto day = parseDateKey(text); day && text.size() == 10) {
        // Midnight in China.
        return Instant(*day) - std::chrono::hours(8);
    }
    return std::nullopt;
}

// With no reply both references point at a JSON null, so a missing reply ends in the same
// exception as a malformed one.
ValuationRankingResult readValuationRankingReply(const std::optional<Json>& reply) {
    const Json& data = reply ? jsonField(*reply, "data") : jsonNull();
    const Json& success = reply ? jsonField(*reply, "success") : jsonNull();
    const Json& rows = jsonField(data, "rows");
    if (!success.is_boolean() || !success.get<bool>() || !data.is_object() || !rows.is_array()) {
        throw AppException("网页版排行接口响应无效");
    }
    ValuationRankingResult result;
    result.rows.reserve(rows.size());
    for (const Json& item : rows) {
        if (!item.is_object()) {
            continue;
        }
        Json row = Json::object();
        // Values are copied as they arrive, numbers or texts alike, and a field the item lacks
        // does not drop the row. Conversion is left to the code that reads the rows.
        row["bzdm"] = jsonField(item, "code");
        row["jjjc"] = jsonField(item, "name");
        row["dwjz"] = jsonField(item, "netValue");
        row["jzrq"] = jsonField(item, "navDate");
        row["zzl"] = jsonField(item, "dailyGrowth");
        row["gsz"] = jsonField(item, "estimateNav");
        row["gszzl"] = jsonField(item, "estimateChange");
        row["gztime"] = jsonField(item, "estimateTime");
        row["valuationSource"] = "sina_ds2";
        result.rows.push_back(std::move(row));
    }
    // A list whose elements were all skipped fails like an empty one, so a returned result has at
    // least one row.
    if (result.rows.empty()) {
        throw AppException("网页版排行接口未返回有效数据");
    }
    // The row count stands in only when "total" does not read as an integer; a total of 0 is kept,
    // and rankingTotalPages then assumes the full five pages.
    result.allRecords =
        asInt(jsonField(data, "total")).value_or(static_cast<std::int64_t>(result.rows.size()));
    result.fetchedAt = parseRankingDateTime(jsonField(data, "fetchedAt"));
    return result;
}

// For 45 rows, page 1 takes rows 0 to 19, page 2 rows 20 to 39 and page 3 rows 40 to 44; page 4
// would start at 60, so the loop stops. No rows give an empty map, and rows past the first 100 are
// left out.
std::map<int, ValuationRankingResult> cutRankingPages(const ValuationRankingResult& fetched,
                                                      std::int64_t allRecords) {
    std::map<int, ValuationRankingResult> pages;
    for (int page = 1; page <= kRankingMaxPages; ++page) {
        const std::size_t from = static_cast<std::size_t>(page - 1) * kRankingPageSize;
        if (from >= fetched.rows.size()) {
            break;
        }
        const std::size_t to = std::min(fetched.rows.size(), from + kRankingPageSize);
        ValuationRankingResult slice;
        slice.rows.assign(fetched.rows.begin() + static_cast<std::ptrdiff_t>(from),
                          fetched.rows.begin() + static_cast<std::ptrdiff_t>(to));
        // The total comes from the argument, not from `fetched`, so the caller decides which count
        // the pages carry.
        slice.allRecords = allRecords;
        slice.fetchedAt = fetched.fetchedAt;
        pages.emplace(page, std::move(slice));
    }
    return pages;
}

} // namespace varnelo
