#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnelo {

class Clock;
class FundSummary;

enum class FundConsecutiveTrendType {
    up,
    down,
};

std::string_view enumValueName(FundConsecutiveTrendType value);
std::optional<FundConsecutiveTrendType> fundConsecutiveTrendTypeFromName(std::string_view name);
std::string enumText(FundConsecutiveTrendType value);

// The rise/fall badge of a fund: `days` (at least 3) trading days in a row moving one way, ending on
// the fund's latest official NAV date.
struct FundConsecutiveTrend {
    FundConsecutiveTrendType type = FundConsecutiveTrendType::up;
    std::int64_t days = 0;

    bool operator==(const FundConsecutiveTrend&) const = default;
};

// The fund's badge, from the fund record alone and without any request: from its stored snapshot
// ("consecutiveTrendSnapshot") when it holds a map, else from the official NAV rows of its history
// (the top-level "history" or "raw"."history", whichever holds more rows). `clock` bounds how far
// in the future a NAV date may lie.
std::optional<FundConsecutiveTrend> resolveFundConsecutiveTrend(const FundSummary& fund, const Clock& clock);

// The badge from the stored snapshot only: none unless it is a valid confirmed snapshot that still
// describes the fund's latest official NAV.
std::optional<FundConsecutiveTrend> resolveFundConsecutiveTrendSnapshot(const FundSummary& fund,
                                                                        const Clock& clock);

// A text that changes whenever an input of the resolution may have changed, so a list can keep the
// resolved badge per fund while it stays the same. Reads only the first and last row of each row
// list: O(1) per fund, whatever the length of the history. Lists are identified through the record's
// identity: a copy of a record has its key, a record read anew another one.
std::string fundConsecutiveTrendCacheKey(const FundSummary& fund);

} // namespace varnelo
