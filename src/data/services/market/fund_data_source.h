#pragma once

#include "core/json/json_fwd.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnelo {

// The valuation sources: 1 "fundgz" (Tiantian Fund, ETF feeder funds only), 2 "sina_ds2" and
// 3 "sina_ds3" (the two estimate series of Sina Finance, every fund). The product web API serves
// an estimate for each id as well: the id names the series, not the host.
inline constexpr int kFundgzSourceId = 1;
inline constexpr int kSinaDs2SourceId = 2;
inline constexpr int kSinaDs3SourceId = 3;

// "fundgz" for 1, "sina_ds3" for 3, "sina_ds2" for anything else (what a record stores beside the id).
std::string valuationSourceName(int sourceId);
// 1, 2 or 3 for "fundgz", "sina_ds2", "sina_ds3"; none for any other name.
std::optional<int> valuationSourceIdFromName(std::string_view name);

// [1, 2, 3] for a fund whose name marks an ETF feeder fund ("ETF" and "联接" or "连接" in either
// order, any case), otherwise [2, 3]. A null name matches nothing.
std::vector<int> valuationSourceIdsForFund(const Json& name);

// The integer 1, 2 or 3 (given as a number or as a decimal text) as it is; anything else is 2
// (a floating number too, even 3.0).
int normalizeActiveValuationSourceId(const Json& value);

// The stored source of a record: its `dataSource`, except that 1 counts only together with the
// name "fundgz" (a record that never had a source chosen says 1 by default).
int resolveStoredValuationSourceId(const Json& dataSource, const Json& valuationSource);

// A fund's source list (its valuation policy): the preferred source when allowed for the fund (else
// the first allowed one), then the other allowed sources in order. Never empty, no repeats.
std::vector<int> resolveFundValuationSourceIds(const Json& dataSource, const Json& name,
                                               const Json& valuationSource);

// The source list written as "2,3": the key the refresh ledger records with a verification.
std::string joinValuationSourceIds(const std::vector<int>& sourceIds);

} // namespace varnelo
