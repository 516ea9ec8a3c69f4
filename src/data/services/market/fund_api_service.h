#pragma once

#include "core/async/clock.h"
#include "core/async/life_flag.h"
#include "core/async/single_flight.h"
#include "core/containers/shared_value.h"
#include "core/http/http_client.h"
#include "data/models/fund_models.h"
#include "data/services/market/fund_data_hosts.h"
#include "data/services/market/fund_fetch_result.h"
#include "data/services/market/fund_history_document.h"
#include "data/services/market/fund_history_snapshot.h"
#include "data/services/market/fund_request_scope.h"
#include "data/services/market/fund_top_holdings.h"
#include "data/services/market/valuation_ranking_round.h"

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace varnelo {

class IoFundApiServicePlatform;
class LocalCacheService;

// One entry of a summary cache; replaced whole, never changed. It expires after elapsed time (the
// clock's monotonic time), so a wall clock set back or forward neither keeps nor drops it early.
struct FundSummaryCacheEntry {
    FundSummary summary;
    Duration expiresAtMonotonic;
};

using FundSummaryCache = std::map<std::string, FundSummaryCacheEntry>;

// One fund found by FundApiService::searchFunds.
struct FundSearchResult {
    std::string code;
    std::string name;
    // The search source's category text; may be empty.
    std::string categoryDesc;

    bool operator==(const FundSearchResult&) const = default;
};

// Receives every ranking round a background round saved.
using RankingRoundHandler = std::function<void(const ValuationRankingRoundResult&)>;

// Receives the summaries of one batch of public refresh snapshots; the next batch waits for it.
using FundSnapshotBatchHandler = std::function<QCoro::Task<>(const std::vector<FundSummary>&)>;

// The one application-facing service for outside fund market data. The root scope creates one
// and keeps it for the whole run. It owns the HTTP client and the platform object that send the
// requests, and keeps the state that makes repeated refreshes cheap: 30 s summary caches, the
// per-source valuation failure counts and the empty-backfill cool-downs. Every fund-data operation
// takes the caller's FundRequestScope; tables of requests in flight are SingleFlightMaps keyed by
// FundFlightKey (text and the scope's token) or by text, as each operation says.
class FundApiService {
public:
    static constexpr Duration kSummaryCacheLifetime = std::chrono::seconds(30);
    // A source counts at most this many failures in a row.
    static constexpr int kMaxValuationSourceFailures = 3;
    // The newest history page a backfill loads.
    static constexpr int kLatestHistoryPageSize = 60;
    // How long a refresh waits for a history backfill before it builds the summary without it.
    static constexpr Duration kHistoryBackfillWait = std::chrono::seconds(3);
    // No backfill of a fund whose history sources answered without rows, for this long.
    static constexpr Duration kEmptyBackfillCooldown = std::chrono::seconds(900);
    // Codes per refresh-state request.
    static constexpr std::size_t kRefreshSnapshotBatch = 200;
    // How long a search waits for the platform's sources, and for the summary of a typed code.
    static constexpr Duration kSearchWait = std::chrono::seconds(4);

    // `localCacheService` serves the stored ranking rounds and must outlive the service; when it
    // is null the service makes one of its own over the process-wide stores. `hosts` are the
    // addresses every request goes to.
    FundApiService(Clock& clock, LocalCacheService* localCacheService, FundDataHosts hosts);
    ~FundApiService();
    FundApiService(const FundApiService&) = delete;
    FundApiService& operator=(const FundApiService&) = delete;

    // The client defaults of the fund-data requests: connect 10 s, send 10 s, receive 20 s, and up
    // to 30 requests on the wire per host (a refresh asks for many funds at once).
    static HttpClientOptions clientOptions();

    Clock& clock() const { return clock_; }
    HttpClient& httpClient() const { return *client_; }
    IoFundApiServicePlatform& platform() const { return *platform_; }
    const FundDataHosts& hosts() const;
    LocalCacheService& localCacheService() const { return *localCacheService_; }

    // Empties the three summary caches, the failure counts and the backfill cool-downs, after the
    // automatic source selection switched sources. Requests in flight go on and are cached.
    void clearRealtimeCaches();

    // ---- Frame of the fund-data operations.

    // The cached summary, while the entry is valid (also at the very instant of its expiry); an
    // expired entry is removed.
    std::optional<FundSummary> readFundSummaryCache(FundSummaryCache& cache, const std::string& key);
    // Stores `summary` for 30 s from now, replacing any entry under `key`.
    void writeFundSummaryCache(FundSummaryCache& cache, const std::string& key, const FundSummary& summary);

    // "161725:2,3": the code, ":" and the source ids joined by ",".
    static std::string sourceCacheKey(std::string_view code, const std::vector<int>& sourceIds);
    // "161725:3".
    static std::string valuationSourceFailureKey(std::string_view code, int sourceId);

    // One more failure of the source for the fund (at most 3 are counted).
    void recordValuationSourceFailure(std::string_view code, int sourceId);
    // Forgets the counts of every source of the fund.
    void clearValuationSourceFailures(std::string_view code);
    // The first source in `sourceIds` with fewer than 3 failures; when all have 3, the fund's
    // counts are cleared and the first source is tried again.
    int resolveValuationAttemptSource(std::string_view code, const std::vector<int>& sourceIds);
    int valuationSourceFailureCount(std::string_view code, int sourceId) const;

    // ---- Valuation sources.

    // The fund's source list (see resolveFundValuationSourceIds) from its `dataSource`, name and raw
    // "valuationSource"; [2, 3] without a record.
    static std::vector<int> resolveSourceIds(const std::optional<FundSummary>& summary);
    // The source list joined by "," ("2,3").
    static std::string valuationPolicyKey(const std::optional<FundSummary>& summary);
    // The source whose estimate of the record's NAV date came closest to its official change (see
    // IoFundApiServicePlatform::selectBestValuationSource), among the sources its name allows; the
    // stored preference plays no part. None, without a request, when the record has no NAV date or
    // no finite change.
    QCoro::Task<std::optional<int>> selectBestValuationSource(FundSummary summary, FundRequestScope scope);

    // ---- History pages.

    // One page of the fund's NAV history (page 1-based, `pageSize` rows; see
    // IoFundApiServicePlatform::fetchFundHistoryRaw for its sources). Identical calls of one scope
    // (or outside any scope) share the request in flight; fails with the raw history's failure.
    QCoro::Task<FundHistoryPage> fetchFundHistoryPage(std::string code, int page, int pageSize,
                                                      FundRequestScope scope);
    // Page 1 of 10 rows, for the local trend service.
    QCoro::Task<FundHistoryPage> fetchRecentHistoryForTrend(std::string code, FundRequestScope scope);
    // Page requests in flight.
    std::size_t historyPagesInFlight() const { return historyPagesInFlight_.size(); }

    // ---- Per-fund data script.

    // The script variables of the fund for the local trend service (never fails; see
    // IoFundApiServicePlatform::fetchFundPingzhongData).
    QCoro::Task<Json> fetchFundPingzhongDataForTrend(std::string code, FundRequestScope scope);

    // ---- Realtime summary and fetch results. The refresh executor runs each inside a request scope
    // of 12 s and merges the result (FundRealtimeMergeService).

    // A full summary of the fund: estimate and official NAV side by side (see
    // IoFundApiServicePlatform::fetchFundRealtimeData) joined with its recent history (the held rows of
    // `current` and a backfill waited for at most 3 s). Cached 30 s per code and source list; callers of
    // one scope (or outside any scope) share the request in flight. Failures pass through unchanged.
    QCoro::Task<FundSummary> fetchFundRealtimeSummary(std::string code, std::optional<FundSummary> current,
                                                      FundRequestScope scope);
    // The fund's estimate from the one source its failure counts allow (see
    // resolveValuationAttemptSource), its record naming that source ("dataSource", "valuationSource").
    // Served from the 30 s cache unless `force`, the held record is valuation-pending, or the cached
    // record's history is thin. A failure of the source counts against it; one caused by the scope
    // (cancelled, timed out, ended) does not. A success clears the fund's counts.
    QCoro::Task<FundFetchResult> fetchFundValuationResult(std::string code, bool force,
                                                          std::optional<FundSummary> current,
                                                          FundRequestScope scope);
    // The fund's official NAV (see IoFundApiServicePlatform::fetchFundRealNavData), cached 30 s while
    // no newer NAV date is expected. Its failures count against no source.
    QCoro::Task<FundFetchResult> fetchFundRealNavResult(std::string code, bool force, FundRequestScope scope);
    // Whether a cached official NAV is complete and not older than the NAV date expected by now.
    bool isCurrentRealNavCache(const FundSummary& summary) const;
    std::size_t realtimeSummariesInFlight() const { return realtimeSummariesInFlight_.size(); }

    // ---- Recent history.

    // The snapshot of the newest history page (page 1 of 60 rows); the empty snapshot on any failure.
    QCoro::Task<HistorySnapshot> fetchLatestHistory(std::string code, FundRequestScope scope);
    // A fresh newest page for a fund whose held history is not recent or full enough (see
    // hasRecentHistory), unless a cool-down holds it back; the empty snapshot otherwise. Backfills of
    // one fund and scope share the run in flight, which goes on (and keeps the cool-down table
    // current) when a caller stops waiting. When the history sources answer without rows the fund is
    // held back 900 s from the start of that backfill; a backfill with rows lifts it; a backfill that
    // could not reach the sources, or whose scope was cancelled, leaves it as it was.
    QCoro::Task<HistorySnapshot> backfillRecentHistoryIfNeeded(std::string code,
                                                               std::optional<FundSummary> current,
                                                               FundRequestScope scope);
    std::size_t historyBackfillsInFlight() const { return historyBackfillsInFlight_.size(); }

    // ---- Public refresh snapshots.

    // The web API's refresh snapshots of `codes` (normalised, empty ones and repeats dropped) as
    // summaries (see fundRefreshSnapshotSummary, `funds` being the held records), in batches of 200
    // asked one after the other; `onBatch` gets each batch with summaries and is waited for (its
    // failure ends the call). A failed batch does not stop the others; the call fails, with the first
    // failure, only when every batch failed (or with CancelledException once the scope is cancelled).
    QCoro::Task<std::vector<FundSummary>> fetchFundRefreshSnapshots(std::vector<std::string> codes,
                                                                    SharedValue<FundMap> funds,
                                                                    FundSnapshotBatchHandler onBatch,
                                                                    FundRequestScope scope);

    // ---- Search.

    // Funds for a typed query: the platform's rows (see IoFundApiServicePlatform::searchFunds, waited
    // for at most 4 s) that name a fund, as code, name and category; failing that, for five or six
    // digits, the realtime summary of that code when it has a real name (at most 4 s). Never fails:
    // a failure of the platform search is logged, one of the summary is ignored.
    QCoro::Task<std::vector<FundSearchResult>> searchFunds(std::string query, FundRequestScope scope);

    // ---- Fund detail, top holdings, rating and per-fund artifacts (the detail screen calls these
    // outside any request scope; requests in flight are shared across callers).

    // Everything the detail screen shows of a fund as one summary: the estimate of the fund's own
    // sources (`summary` decides them), the newest history page, the category, the per-fund script,
    // the period returns and the rating, fetched one after the other. The estimate's answering
    // source is not carried into the result ("dataSource" and "valuationSource" are dropped), so
    // merging it never switches the held record's source. Fails only when every part came back
    // empty, with the collected failure texts joined by "；" ("基金详情暂无可用数据" when none).
    // Calls for the same code and source list share the fetch in flight.
    QCoro::Task<FundSummary> fetchFundDetail(std::string code, std::optional<FundSummary> summary);
    std::size_t fundDetailsInFlight() const { return fundDetailsInFlight_.size(); }
    // The valuation document of the detail fetch (the JSON inside "jsonpgz(...)"); fails with the
    // sources' failure or "Fund valuation payload parse failed".
    QCoro::Task<Json> fetchFundDetailJson(std::string code, std::vector<int> sourceIds);
    // The fund's category from the platform search (waited for at most 4 s); "" when none is found
    // or on any failure.
    QCoro::Task<std::string> fetchFundCategoryDesc(std::string code);

    // The fund's ten largest holdings and its asset allocation (see fund_top_holdings.h). When the
    // payload has no allocation the script is asked once more and read leniently. Never fails on
    // outside trouble. Shared per code ("161725|10||").
    QCoro::Task<FundTopHoldingsData> fetchFundTopHoldings(std::string code);
    // {"rating": the rating data}, or the empty map when there is none. Shared per code.
    QCoro::Task<Json> fetchFundRatingArtifact(std::string code);
    // The per-fund artifacts (see buildPingzhongArtifacts): the script first, then the period
    // returns; a failed part is left out. Shared per code.
    QCoro::Task<Json> fetchFundPingzhongArtifacts(std::string code);

    // ---- Valuation ranking rounds (the market ranking page; see valuation_ranking_round.h).

    static constexpr Duration kRankingRoundSpacing = std::chrono::seconds(300);
    static constexpr int kRankingFetchTries = 4;
    // Rows of the focus page enriched at the same time.
    static constexpr std::size_t kRankingEnrichBatch = 6;

    // The stored round; none when there is none. Database failures are thrown.
    QCoro::Task<std::optional<ValuationRankingRoundResult>> getCachedRankingRound();
    // Whether the round's page was fetched less than 300 s ago (true instants; a stamp in the future
    // is not fresh).
    bool isRankingRoundFresh(const std::optional<ValuationRankingRoundResult>& round, int page) const;
    // Brings one page (clamped to 1..5) up to date: the stored round when the page is fresh or the
    // fetch gives nothing for it, else the round with the fetched page merged over the stored one,
    // saved. Calls for the same page share the run in flight. A round the store refuses (too large)
    // fails with "估值排行缓存过大，未能保存"; database failures are thrown.
    QCoro::Task<std::optional<ValuationRankingRoundResult>> refreshRankingPage(int page);
    std::size_t rankingPagesInFlight() const { return rankingPagesInFlight_.size(); }
    // Refreshes the whole round on a later turn of the event loop: one fetch (up to 4 tries, 1, 2 and
    // 3 s apart), the focus page (clamped to 1..5) enriched and saved first, then the other pages in
    // order, each saved and handed to `onRoundUpdated`, then the final round. `shouldContinue` is
    // asked before every step; false stops the round. Refused while a round runs, or within 300 s
    // (on the monotonic clock) of the last round that was started, unless that one stopped early or
    // failed. A failure, a refused save included, is logged and ends the round.
    void refreshRankingRoundBackground(RankingRoundHandler onRoundUpdated, int focusPage,
                                       std::function<bool()> shouldContinue);
    bool isRankingRoundRunning() const {
        return runningRankingRounds_.contains(std::string(kRankingRoundKey));
    }
    // The focus page's rows merged with their fallback rows and, for rows whose estimate or
    // official NAV is due now, with a fresh realtime summary (6 rows at a time; a failed summary
    // leaves the row merged).
    QCoro::Task<ValuationRankingResult> enrichRankingResult(ValuationRankingResult result,
                                                            std::optional<ValuationRankingResult> fallback);

    FundSummaryCache& realtimeSummaryCache() { return realtimeSummaryCache_; }
    FundSummaryCache& valuationSummaryCache() { return valuationSummaryCache_; }
    FundSummaryCache& realNavSummaryCache() { return realNavSummaryCache_; }
    // Fund code to the clock's monotonic time before which no history backfill of it runs.
    std::map<std::string, Duration>& emptyBackfillCooldowns() { return emptyBackfillCooldowns_; }

private:
    enum class HistoryLoad { rows, noRows, unreachable };
    struct LatestHistory {
        HistorySnapshot snapshot;
        HistoryLoad load = HistoryLoad::unreachable;
    };
    QCoro::Task<LatestHistory> _loadLatestHistory(std::string code, FundRequestScope scope);
    QCoro::Task<HistorySnapshot> _backfill(std::string code, std::shared_ptr<const FundSummary> current,
                                           FundRequestScope scope);
    // The backfill, waited for at most 3 s (the empty snapshot then), merged with the held rows.
    QCoro::Task<HistorySnapshot>
    _recentHistoryFor(std::string code, std::shared_ptr<const FundSummary> current, FundRequestScope scope);
    QCoro::Task<FundSummary> _fetchFundRealtimeSummaryInternal(std::string code, std::vector<int> sourceIds,
                                                               std::shared_ptr<const FundSummary> current,
                                                               FundRequestScope scope);

    QCoro::Task<FundSummary> _fetchFundDetailInternal(std::string code, std::vector<int> sourceIds);
    QCoro::Task<FundTopHoldingsData> _fetchFundTopHoldingsInternal(std::string code);
    QCoro::Task<std::optional<ValuationRankingResult>> _fetchRankingPage(int pageSize);
    QCoro::Task<std::optional<ValuationRankingRoundResult>> _refreshRankingPageInternal(int page);
    QCoro::Task<bool> _refreshRankingRoundBackgroundInternal(RankingRoundHandler onRoundUpdated,
                                                             int focusPage,
                                                             std::function<bool()> shouldContinue);
    QCoro::Task<> _runRankingRound(RankingRoundHandler onRoundUpdated, int focusPage,
                                   std::function<bool()> shouldContinue);
    // Saves the round under the round key; throws when the store refuses it.
    QCoro::Task<> _saveRankingRound(const ValuationRankingRoundResult& round);
    QCoro::Task<Json> _enrichRankingRow(Json row);

    Clock& clock_;
    std::unique_ptr<HttpClient> client_;
    std::unique_ptr<IoFundApiServicePlatform> platform_;
    // Set only when no local cache was given.
    std::unique_ptr<LocalCacheService> ownLocalCacheService_;
    // The given one or ownLocalCacheService_; read only by the ranking rounds.
    LocalCacheService* localCacheService_ = nullptr;
    std::map<std::string, Duration> emptyBackfillCooldowns_;
    FundSummaryCache realtimeSummaryCache_;
    FundSummaryCache valuationSummaryCache_;
    FundSummaryCache realNavSummaryCache_;
    std::map<std::string, int> valuationSourceFailureCounts_;
    SingleFlightMap<FundFlightKey, FundHistoryPage> historyPagesInFlight_;
    SingleFlightMap<FundFlightKey, FundSummary> realtimeSummariesInFlight_;
    SingleFlightMap<FundFlightKey, HistorySnapshot> historyBackfillsInFlight_;
    SingleFlightMap<std::string, FundSummary> fundDetailsInFlight_;
    SingleFlightMap<std::string, FundTopHoldingsData> topHoldingsInFlight_;
    SingleFlightMap<std::string, Json> ratingArtifactsInFlight_;
    SingleFlightMap<std::string, Json> pingzhongArtifactsInFlight_;
    SingleFlightMap<std::string, std::optional<ValuationRankingRoundResult>> rankingPagesInFlight_;
    std::set<std::string> runningRankingRounds_;
    // Round key to the monotonic time its last background round started.
    std::map<std::string, Duration> rankingRoundStartTimes_;
    // Last member: ended first, so a fetch whose wait outlives the service ends at that wait.
    LifeFlag life_;
};

} // namespace varnelo
