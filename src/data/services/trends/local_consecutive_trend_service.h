#pragma once

#include "core/async/generation_counter.h"
#include "core/json/json_fwd.h"
#include "data/services/local/fund_sequence_cache_service.h"
#include "data/services/market/fund_history_document.h"
#include "data/services/market/fund_request_scope.h"
#include "data/services/trends/consecutive_trend_snapshot_service.h"

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace varnelo {

class Clock;
class FundApiService;

// Computes consecutive-trend snapshots on the device from official NAV history, so a fund can show
// its badge without the product's web API: from the history rows cache alone, or, for the funds
// that stay without a snapshot, from rows fetched anew (per-fund data script first, else the first
// history page of 10 rows). Every call remembers the generation it started in; cancelPendingRequests
// makes all running calls give an empty result and aborts their requests.
class LocalConsecutiveTrendService {
public:
    // The parsed per-fund data script of a fund (empty when anything failed).
    using ScriptFetcher = std::function<QCoro::Task<Json>(std::string code, FundRequestScope scope)>;
    // Page 1 of 10 rows of a fund's NAV history, newest first.
    using RecentHistoryFetcher =
        std::function<QCoro::Task<FundHistoryPage>(std::string code, FundRequestScope scope)>;
    using FailedCodesCallback = std::function<void(std::vector<std::string> failedCodes)>;

    static constexpr std::size_t kMaxFetchWorkers = 3;
    static constexpr Duration kFetchTimeout = std::chrono::seconds(20);

    LocalConsecutiveTrendService(Clock& clock, AppCacheDatabase database, ScriptFetcher scriptFetcher,
                                 RecentHistoryFetcher recentHistoryFetcher);
    LocalConsecutiveTrendService(const LocalConsecutiveTrendService&) = delete;
    LocalConsecutiveTrendService& operator=(const LocalConsecutiveTrendService&) = delete;

    // The service as the app builds it: over the fund data service's script and recent-history
    // fetchers (the fund data service must outlive it).
    static std::unique_ptr<LocalConsecutiveTrendService>
    overFundApiService(Clock& clock, AppCacheDatabase database, FundApiService& fundApi);

    // Snapshots from the stored history rows alone (at most 10 per fund, one query for all codes);
    // codes are trimmed, six-digit ones kept once each. "unavailable" snapshots are left out. Never
    // fails: an empty map when reading fails.
    QCoro::Task<TrendSnapshotsByCode> loadLocalSnapshots(std::vector<std::string> codes,
                                                         LatestOfficialNavs latest);

    // loadLocalSnapshots, then for the funds without a snapshot (those in `priorityCodes` first) the
    // official rows fetched anew, at most 3 funds at a time and 20 s each; fetched rows that reach
    // the fund's NAV date are stored. `onFailed` gets the funds whose fetch failed (possibly none)
    // unless no fetch was needed or the call was cancelled. Never fails: an empty map when cancelled.
    QCoro::Task<TrendSnapshotsByCode> refreshMissingTails(std::vector<std::string> codes,
                                                          LatestOfficialNavs latest,
                                                          FailedCodesCallback onFailed,
                                                          std::vector<std::string> priorityCodes = {});

    // Running calls give an empty result; their requests are aborted.
    void cancelPendingRequests();

    // Fetches still running (their request scopes).
    std::size_t pendingFetches() const { return requests_.pendingCount(); }

private:
    struct _TailRun;

    // Fetches one fund's rows, stores them when they reach its NAV date and computes its snapshot.
    QCoro::Task<> _refreshTail(std::shared_ptr<_TailRun> run, std::string code);
    std::optional<ConsecutiveTrendSnapshot> _snapshotFromRows(const std::string& code, bool moreBefore,
                                                              const std::vector<Json>& rows,
                                                              const LatestOfficialNav* latest) const;

    Clock& clock_;
    FundSequenceCacheService historyCache_;
    ScriptFetcher scriptFetcher_;
    RecentHistoryFetcher recentHistoryFetcher_;
    FundRequestGroup requests_;
    GenerationCounter generation_;
};

} // namespace varnelo
