#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace varnelo {

class FundSummary;

// Writes a fund's valuation source, and puts a cached fund's estimate and source back over a merged
// record whose answer came under an outdated source order. The automatic choice of sources joins
// this service. Stateless; UI thread.
class AutomaticValuationSourceService {
public:
    // The fund with "dataSource" = the id and the matching "valuationSource" (1 "fundgz", 2 "sina_ds2",
    // 3 "sina_ds3"), and "autoSourceSelectionDate" when a non-empty date is given; an id outside 1..3
    // leaves the fund as it is.
    FundSummary applySource(const FundSummary& fund, std::int64_t sourceId,
                            const std::optional<std::string>& selectionDate = std::nullopt) const;
    // `merged` with the cached fund's estimate (gsz, gszzl, gztime), source and valuation
    // verification keys; a key the cached fund lacks is removed. Without a cached fund, `merged`.
    FundSummary restoreSnapshot(const FundSummary* cached, const FundSummary& merged) const;
};

} // namespace varnelo
