#pragma once

#include "core/async/clock.h"
#include "core/async/instant.h"
#include "core/containers/shared_value.h"
#include "data/models/fund_models.h"
#include "data/services/market/fund_request_scope.h"

#include <QCoro/QCoroTask>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace varnelo {

class MarketDataPort;

// The source chosen for a fund on the NAV date it was judged on.
struct AutomaticSourceSelection {
    std::string tradeDate;
    int sourceId = 0;

    bool operator==(const AutomaticSourceSelection&) const = default;
};

struct AutomaticSourceSelectionResult {
    // Fund code -> its selection.
    std::map<std::string, AutomaticSourceSelection> selections;

    bool hasSelections() const { return !selections.empty(); }
};

// Chooses each fund's valuation source once its official NAV is known (the source whose estimate
// came closest that day), writes a fund's source, and puts a cached fund's estimate and source back
// over a merged record whose answer came under an outdated source order. UI thread.
class AutomaticValuationSourceService {
public:
    static constexpr int kMaxWorkers = 8;
    static constexpr Duration kRequestTimeLimit = std::chrono::seconds(20);
    // A fund whose selection missed or failed is not asked again for its NAV date before this.
    static constexpr Duration kRetryPause = std::chrono::minutes(30);

    AutomaticValuationSourceService(Clock& clock, MarketDataPort& fundApi);

    // The best sources of the tracked funds that have a NAV date and a daily change above -100 %,
    // were not selected for that date yet and are not pausing; at most eight requests at a time.
    // Empty when cancelPendingRequests ran meanwhile. Never fails.
    QCoro::Task<AutomaticSourceSelectionResult> select(SharedValue<FundMap> fundsByCode, CodeSet tracked,
                                                       std::string userId);

    // The fund with "dataSource" = the id and the matching "valuationSource" (1 "fundgz", 2 "sina_ds2",
    // 3 "sina_ds3"), and "autoSourceSelectionDate" when a non-empty date is given; an id outside 1..3
    // leaves the fund as it is.
    FundSummary applySource(const FundSummary& fund, std::int64_t sourceId,
                            const std::optional<std::string>& selectionDate = std::nullopt) const;
    // `merged` with the cached fund's estimate (gsz, gszzl, gztime), source and valuation
    // verification keys; a key the cached fund lacks is removed. Without a cached fund, `merged`.
    FundSummary restoreSnapshot(const FundSummary* cached, const FundSummary& merged) const;

    // Ends every selection request in flight; selections running now give the empty result.
    void cancelPendingRequests();
    std::size_t pendingCount() const { return requests_.pendingCount(); }

private:
    struct _Run;

    QCoro::Task<> _selectOne(std::shared_ptr<_Run> run, std::string code, FundSummary fund,
                             std::string navDate);
    void _pruneRetryState(const FundMap& fundsByCode, const CodeSet& codes, const std::string& userId);

    Clock& clock_;
    MarketDataPort& fundApi_;
    FundRequestGroup requests_;
    // "user:code:navDate" -> the monotonic time before which that fund is not asked again (a wall
    // clock set back must not stretch the pause).
    std::map<std::string, Duration, std::less<>> retryTimes_;
    std::uint64_t selectionGeneration_ = 0;
};

} // namespace varnelo
