#include "data/services/market/fund_api_service.h"

#include "core/json/json_text.h"
#include "core/storage/key_value_store.h"
#include "data/services/local/local_cache_service.h"
#include "data/services/market/fund_api_service_platform.h"
#include "data/services/market/fund_data_source.h"
#include "shared/china_time.h"

#include <algorithm>
#include <cmath>

namespace varnelo {

FundApiService::FundApiService(Clock& clock, LocalCacheService* localCacheService, FundDataHosts hosts)
    : clock_(clock)
    , client_(std::make_unique<HttpClient>(clock, clientOptions()))
    , platform_(createPlatformFundApiService(*client_, std::move(hosts)))
    , ownLocalCacheService_(localCacheService
                                ? nullptr
                                : std::make_unique<LocalCacheService>(KeyValueStore::shared(), clock,
                                                                      AppCacheDatabase::shared()))
    , localCacheService_(localCacheService ? localCacheService : ownLocalCacheService_.get()) {}

FundApiService::~FundApiService() = default;

const FundDataHosts& FundApiService::hosts() const {
    return platform_->hosts();
}

HttpClientOptions FundApiService::clientOptions() {
    HttpClientOptions options;
    options.connectTimeout = std::chrono::seconds(10);
    options.sendTimeout = std::chrono::seconds(10);
    options.receiveTimeout = std::chrono::seconds(20);
    options.maxConnectionsPerHost = 30;
    return options;
}

void FundApiService::clearRealtimeCaches() {
    realtimeSummaryCache_.clear();
    valuationSummaryCache_.clear();
    realNavSummaryCache_.clear();
    valuationSourceFailureCounts_.clear();
    emptyBackfillCooldowns_.clear();
}

std::optional<FundSummary> FundApiService::readFundSummaryCache(FundSummaryCache& cache,
                                                                const std::string& key) {
    const auto found = cache.find(key);
    if (found == cache.end()) {
        return std::nullopt;
    }
    if (clock_.now() > found->second.expiresAt) {
        cache.erase(found);
        return std::nullopt;
    }
    return found->second.summary;
}

void FundApiService::writeFundSummaryCache(FundSummaryCache& cache, const std::string& key,
                                           const FundSummary& summary) {
    cache.insert_or_assign(key, FundSummaryCacheEntry{summary, clock_.now() + kSummaryCacheLifetime});
}

std::string FundApiService::sourceCacheKey(std::string_view code, const std::vector<int>& sourceIds) {
    std::string key(code);
    key += ':';
    key += joinValuationSourceIds(sourceIds);
    return key;
}

std::string FundApiService::valuationSourceFailureKey(std::string_view code, int sourceId) {
    return sourceCacheKey(code, {sourceId});
}

void FundApiService::recordValuationSourceFailure(std::string_view code, int sourceId) {
    int& count = valuationSourceFailureCounts_[valuationSourceFailureKey(code, sourceId)];
    count = std::clamp(count + 1, 0, kMaxValuationSourceFailures);
}

void FundApiService::clearValuationSourceFailures(std::string_view code) {
    std::string prefix(code);
    prefix += ':';
    std::erase_if(valuationSourceFailureCounts_,
                  [&](const auto& entry) { return entry.first.starts_with(prefix); });
}

int FundApiService::resolveValuationAttemptSource(std::string_view code, const std::vector<int>& sourceIds) {
    if (sourceIds.empty()) {
        return 2; // never asked for: every fund has at least the Sina sources
    }
    for (const int sourceId : sourceIds) {
        if (valuationSourceFailureCount(code, sourceId) < kMaxValuationSourceFailures) {
            return sourceId;
        }
    }
    clearValuationSourceFailures(code);
    return sourceIds.front();
}

int FundApiService::valuationSourceFailureCount(std::string_view code, int sourceId) const {
    const auto found = valuationSourceFailureCounts_.find(valuationSourceFailureKey(code, sourceId));
    return found == valuationSourceFailureCounts_.end() ? 0 : found->second;
}

std::vector<int> FundApiService::resolveSourceIds(const std::optional<FundSummary>& summary) {
    if (!summary) {
        return resolveFundValuationSourceIds(Json(), Json(), Json());
    }
    return resolveFundValuationSourceIds(Json(summary->dataSource()), Json(summary->name()),
                                         jsonField(summary->raw(), "valuationSource"));
}

std::string FundApiService::valuationPolicyKey(const std::optional<FundSummary>& summary) {
    return joinValuationSourceIds(resolveSourceIds(summary));
}

QCoro::Task<std::optional<int>> FundApiService::selectBestValuationSource(FundSummary summary,
                                                                          FundRequestScope scope) {
    const std::string navDate = normalizeChinaDateKey(std::string_view(summary.jzrq().value_or("")));
    const std::optional<double> change = summary.zzl();
    if (navDate.empty() || !change || !std::isfinite(*change)) {
        co_return std::nullopt;
    }
    QCoro::Task<std::optional<int>> selecting = platform_->selectBestValuationSource(
        summary.code(), valuationSourceIdsForFund(Json(summary.name())), navDate, *change, std::move(scope));
    co_return co_await std::move(selecting);
}

QCoro::Task<FundHistoryPage> FundApiService::fetchFundHistoryPage(std::string code, int page, int pageSize,
                                                                  FundRequestScope scope) {
    code = asString(Json(code));
    const FundFlightKey key =
        scope.flightKey(code + '|' + std::to_string(page) + '|' + std::to_string(pageSize));
    std::function<QCoro::Task<FundHistoryPage>()> start = [this, code, page, pageSize,
                                                           scope]() -> QCoro::Task<FundHistoryPage> {
        QCoro::Task<std::string> fetching = platform_->fetchFundHistoryRaw(code, page, pageSize, scope);
        const std::string document = co_await std::move(fetching);
        co_return parseFundHistoryPage(document, page, pageSize);
    };
    QCoro::Task<FundHistoryPage> running = historyPagesInFlight_.run(key, std::move(start));
    co_return co_await std::move(running);
}

QCoro::Task<FundHistoryPage> FundApiService::fetchRecentHistoryForTrend(std::string code,
                                                                        FundRequestScope scope) {
    QCoro::Task<FundHistoryPage> fetching = fetchFundHistoryPage(std::move(code), 1, 10, std::move(scope));
    co_return co_await std::move(fetching);
}

QCoro::Task<Json> FundApiService::fetchFundPingzhongDataForTrend(std::string code, FundRequestScope scope) {
    QCoro::Task<Json> fetching = platform_->fetchFundPingzhongData(std::move(code), std::move(scope));
    co_return co_await std::move(fetching);
}

} // namespace varnelo
