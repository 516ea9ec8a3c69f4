#pragma once

#include "core/async/instant.h"
#include "core/json/json_fwd.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnelo {

// The ranking round the market page shows: funds by estimated change, pages of 20 rows, at most 5.
inline constexpr std::string_view kRankingRoundKey = "type=1&sort=3&order=desc&pageSize=20";
inline constexpr int kRankingPageSize = 20;
inline constexpr int kRankingMaxPages = 5;
// Rows one fetch asks for: the whole round.
inline constexpr int kRankingFetchSize = kRankingPageSize * kRankingMaxPages;

// One slice of the ranking (one fetch, or one page of it), rows in rank order.
struct ValuationRankingResult {
    std::vector<Json> rows;
    // Funds in the whole ranking as the source reports them; 0 when it gives none.
    std::int64_t allRecords = 0;
    std::optional<Instant> fetchedAt;
};

// One stored round: the pages known so far and when they changed.
struct ValuationRankingRoundResult {
    std::map<int, ValuationRankingResult> pages;
    std::int64_t allRecords = 0;
    int totalPages = kRankingMaxPages;
    std::optional<Instant> cachedAt;
    std::optional<Instant> roundStartedAt;
    std::optional<Instant> roundCompletedAt;
    bool isComplete = false;
};

// "type=1&sort=3&order=desc&pageSize=20&page=3".
std::string rankingPageKey(int page);
// `page` clamped to 1..5.
int clampRankingPage(int page);
// Pages a round of `allRecords` funds should hold: min(5, ceil(allRecords / 20)), 5 when not positive.
int rankingTotalPages(std::int64_t allRecords);

// Whether the round holds `page` with rows whose stamp (the page's fetchedAt, else the round's
// cachedAt) is at most 300 s before `now` and not after it.
bool isRankingRoundFresh(const std::optional<ValuationRankingRoundResult>& round, int page, Instant now);

// The stored form: "cachedAt", "roundStartedAt", "roundCompletedAt" (ISO-8601 in UTC or null),
// "isComplete", "allRecords", "totalPages", "pages" ("1".."5" to {"allRecords", "rows", "fetchedAt"}).
Json serializeRankingRound(const ValuationRankingRoundResult& round);
// A stored round; none when "pages" is not a map or no page in it reads (a page needs a number
// key and a "rows" list). A missing "totalPages" is the largest page number present.
std::optional<ValuationRankingRoundResult> parseRankingRoundCache(const Json& map);
// A date-time value: ISO-8601 date or date-time (a blank may stand for "T"); with "Z" or an
// offset it is that instant, without a zone China time (a bare date is its China midnight).
std::optional<Instant> parseRankingDateTime(const Json& value);

// The ranking request's reply as a ranking: accepted only when "success" is exactly true and
// "data"."rows" is a list. Rows become ranking rows ("bzdm" from "code", "jjjc" from "name", "dwjz"
// from "netValue", "jzrq" from "navDate", "zzl" from "dailyGrowth", "gsz" from "estimateNav",
// "gszzl" from "estimateChange", "gztime" from "estimateTime", "valuationSource" "sina_ds2");
// allRecords is "data"."total", else the number of rows; fetchedAt "data"."fetchedAt" when it
// reads. Throws AppException "网页版排行接口响应无效" or "网页版排行接口未返回有效数据" (no row).
ValuationRankingResult readValuationRankingReply(const std::optional<Json>& reply);

// The fetched rows cut into pages of 20 (at most 5), each with the fetch's allRecords and fetchedAt.
std::map<int, ValuationRankingResult> cutRankingPages(const ValuationRankingResult& fetched,
                                                      std::int64_t allRecords);

} // namespace varnelo
