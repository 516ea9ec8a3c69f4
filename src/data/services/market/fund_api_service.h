#pragma once

#include "core/async/clock.h"
#include "core/async/single_flight.h"
#include "core/http/http_client.h"
#include "data/models/fund_models.h"
#include "data/services/market/fund_data_hosts.h"
#include "data/services/market/fund_history_document.h"
#include "data/services/market/fund_request_scope.h"

#include <QCoro/QCoroTask>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnelo {

class IoFundApiServicePlatform;
class LocalCacheService;

// One entry of a summary cache; replaced whole, never changed.
struct FundSummaryCacheEntry {
    FundSummary summary;
    Instant expiresAt;
};

using FundSummaryCache = std::map<std::string, FundSummaryCacheEntry>;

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

    FundSummaryCache& realtimeSummaryCache() { return realtimeSummaryCache_; }
    FundSummaryCache& valuationSummaryCache() { return valuationSummaryCache_; }
    FundSummaryCache& realNavSummaryCache() { return realNavSummaryCache_; }
    // Fund code to the instant before which no history backfill of it runs.
    std::map<std::string, Instant>& emptyBackfillCooldowns() { return emptyBackfillCooldowns_; }

private:
    Clock& clock_;
    std::unique_ptr<HttpClient> client_;
    std::unique_ptr<IoFundApiServicePlatform> platform_;
    // Set only when no local cache was given.
    std::unique_ptr<LocalCacheService> ownLocalCacheService_;
    // The given one or ownLocalCacheService_; read only by the ranking rounds.
    LocalCacheService* localCacheService_ = nullptr;
    std::map<std::string, Instant> emptyBackfillCooldowns_;
    FundSummaryCache realtimeSummaryCache_;
    FundSummaryCache valuationSummaryCache_;
    FundSummaryCache realNavSummaryCache_;
    std::map<std::string, int> valuationSourceFailureCounts_;
    SingleFlightMap<FundFlightKey, FundHistoryPage> historyPagesInFlight_;
};

} // namespace varnelo
