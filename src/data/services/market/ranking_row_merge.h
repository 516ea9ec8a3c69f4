#pragma once

#include "core/json/json_fwd.h"

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace varnelo {

class FundSummary;

// The keys every merged ranking row carries, in the order they are written: numbers as
// floating-point values, "jzrq" and "gztime" as trimmed texts, null where nothing was found.
inline constexpr const char* kRankingMergedKeys[] = {"dwjz",   "jzrq", "gsz",    "gszzl",
                                                     "gztime", "zzl",  "lastNav"};

// A ranking row's fund code: "bzdm", else "FCODE", else "code" (trimmed texts; "" when none).
std::string extractRankingRowCode(const Json& row);

// The first candidate whose text form (trimmed; none for null) is not empty.
std::optional<std::string> pickRankingText(const std::vector<const Json*>& candidates);
// The first candidate that reads as a finite number: a number, or a text with every "%" removed
// that parses; other values are skipped.
std::optional<double> pickRankingNumeric(const std::vector<const Json*>& candidates);

// The new row over its fallback row (the new row's keys win, nulls included), then the seven
// merged keys picked field by field from the new row first, its upper-case aliases next and the
// fallback's last. Without a fallback the row comes back unchanged.
Json mergeRankingRowWithFallback(const Json& row, const Json* fallback);

// Rows indexed by code (see extractRankingRowCode): a row without a code is left out, and a later
// row of the same code replaces an earlier one. The pointers point into `rows`.
class RankingRowIndex {
public:
    explicit RankingRowIndex(const std::vector<Json>* rows);
    const Json* find(const std::string& code) const;

private:
    std::unordered_map<std::string, const Json*> byCode_;
};

// Every row of `rows` merged with the fallback row of its code (order kept).
std::vector<Json> mergeRankingRowsWithFallback(const std::vector<Json>& rows,
                                               const std::vector<Json>* fallback);

// The summary a ranking row stands for: each summary key from the first of its row keys whose
// value is not null (an empty text still wins).
FundSummary mapRankingRow(const Json& row);

// `row` with the seven merged keys set from `merged` (null where it has none); every other key,
// "valuationSource" included, stays.
Json rankingRowWithSummaryFields(const Json& row, const FundSummary& merged);

} // namespace varnelo
