#include "data/services/market/fund_api_service.h"

#include "core/async/capture.h"
#include "core/async/race.h"
#include "core/json/json_text.h"
#include "core/log/log.h"
#include "core/storage/key_value_store.h"
#include "data/services/local/local_cache_service.h"
#include "data/services/market/fund_api_service_platform.h"
#include "data/services/market/fund_data_source.h"
#include "data/services/market/fund_detail_summary.h"
#include "data/services/market/fund_refresh_snapshot.h"
#include "data/services/refresh/ashare_calendar.h"
#include "data/services/refresh/fund_refresh_metadata.h"
#include "data/services/refresh/fund_refresh_policy.h"
#include "shared/china_time.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace varnelo {
namespace {

const FundSummary* _pointer(const std::optional<FundSummary>& summary) {
    return summary ? &*summary : nullptr;
}

// The held record, shared by the steps of one fetch: it can carry large detail modules, so it is
// moved in once instead of copied into every step.
std::shared_ptr<const FundSummary> _shared(std::optional<FundSummary> summary) {
    return summary ? std::make_shared<const FundSummary>(std::move(*summary)) : nullptr;
}

std::string _trimmedCode(const std::string& code) {
    return asString(Json(code));
}

std::string _logValue(const std::optional<double>& value) {
    return value ? formatDouble(*value) : std::string("null");
}

std::string _logValue(const std::optional<std::string>& value) {
    return value ? *value : std::string("null");
}

// Whether a failed fetch was ended by its own scope (cancelled, timed out or finished) rather than
// by the source: such an attempt says nothing about the source.
bool _endedByScope(const std::exception_ptr& error, const FundRequestScope& scope) {
    if (scope.currentToken() && scope.currentToken()->isCancelled()) {
        return true;
    }
    try {
        std::rethrow_exception(error);
    } catch (const CancelledException&) {
        return true;
    } catch (...) {
        return false;
    }
}

bool _isDigitsOfLength(std::string_view text, std::size_t from, std::size_t to) {
    return text.size() >= from && text.size() <= to &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A search row that names a fund: code and name, or a fund category.
std::optional<FundSearchResult> _searchResult(const Json& row) {
    const Json& category = jsonField(row, "CATEGORY");
    const bool isFund =
        (!asString(jsonField(row, "code")).empty() && !asString(jsonField(row, "name")).empty()) ||
        (category.is_number_integer() && category.get<std::int64_t>() == 700) ||
        (category.is_string() && category.get<std::string>() == "700") ||
        asString(jsonField(row, "CATEGORYDESC")) == "基金";
    if (!isFund) {
        return std::nullopt;
    }
    FundSearchResult result;
    result.code = asString(jsonField(row, "code"));
    if (result.code.empty()) {
        result.code = asString(jsonField(row, "CODE"));
    }
    for (const char* key : {"name", "NAME", "SHORTNAME"}) {
        if (result.name.empty()) {
            result.name = asString(jsonField(row, key));
        }
    }
    result.categoryDesc = asString(jsonField(row, "CATEGORYDESC"));
    if (result.code.empty() || result.name.empty()) {
        return std::nullopt;
    }
    return result;
}

} // namespace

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

namespace varnelo {

// ---- Realtime summary and fetch results.

QCoro::Task<FundSummary> FundApiService::fetchFundRealtimeSummary(std::string code,
                                                                  std::optional<FundSummary> current,
                                                                  FundRequestScope scope) {
    code = _trimmedCode(code);
    std::vector<int> sourceIds = resolveSourceIds(current);
    const std::string key = sourceCacheKey(code, sourceIds);
    if (auto cached = readFundSummaryCache(realtimeSummaryCache_, key)) {
        co_return std::move(*cached);
    }
    std::function<QCoro::Task<FundSummary>()> start = [this, code, sourceIds,
                                                       held = _shared(std::move(current)), scope,
                                                       key]() -> QCoro::Task<FundSummary> {
        QCoro::Task<FundSummary> fetching = _fetchFundRealtimeSummaryInternal(code, sourceIds, held, scope);
        FundSummary summary = co_await std::move(fetching);
        writeFundSummaryCache(realtimeSummaryCache_, key, summary);
        co_return summary;
    };
    QCoro::Task<FundSummary> running = realtimeSummariesInFlight_.run(scope.flightKey(key), std::move(start));
    co_return co_await std::move(running);
}

QCoro::Task<FundSummary>
FundApiService::_fetchFundRealtimeSummaryInternal(std::string code, std::vector<int> sourceIds,
                                                  std::shared_ptr<const FundSummary> current,
                                                  FundRequestScope scope) {
    const std::string targetDate = resolveFundValuationTargetDate(clock_.now());
    QCoro::Task<Json> fetching =
        platform_->fetchFundRealtimeData(code, targetDate, std::move(sourceIds), scope);
    const Json payload = co_await std::move(fetching);
    QCoro::Task<HistorySnapshot> loadingHistory = _recentHistoryFor(code, current, scope);
    FundDetailExtras extras;
    extras.history = co_await std::move(loadingHistory);
    extras.categoryDesc = resolveFundType(current.get());
    FundSummary summary = buildFundSummaryFromDetailJson(code, payload, extras, chinaNow(clock_).date());
    logInfo(LogName::fundApiService,
            "[fund][summary][" + code + "] name=" + summary.name() + " dwjz=" + _logValue(summary.dwjz()) +
                " gsz=" + _logValue(summary.gsz()) + " gszzl=" + _logValue(summary.gszzl()) +
                " zzl=" + _logValue(summary.zzl()) + " gztime=" + _logValue(summary.gztime()));
    co_return summary;
}

QCoro::Task<FundFetchResult> FundApiService::fetchFundValuationResult(std::string code, bool force,
                                                                      std::optional<FundSummary> current,
                                                                      FundRequestScope scope) {
    const Instant requestStartedAt = clock_.now();
    code = _trimmedCode(code);
    const std::vector<int> sourceIds = resolveSourceIds(current);
    const std::string policyKey = joinValuationSourceIds(sourceIds);
    const int attempt = resolveValuationAttemptSource(code, sourceIds);
    const std::string key = sourceCacheKey(code, {attempt});
    if (!force) {
        std::optional<FundSummary> cached = readFundSummaryCache(valuationSummaryCache_, key);
        if (cached && !FundRefreshMetadata::valuationPending(_pointer(current)) &&
            hasRecentHistory(&*cached)) {
            co_return FundFetchResult{std::move(*cached), false,       policyKey, attempt, attempt,
                                      requestStartedAt,   clock_.now()};
        }
    }
    QCoro::Task<Captured<Json>> fetching = capture<Json>(platform_->fetchFundValuationData(
        code, resolveFundValuationTargetDate(clock_.now()), {attempt}, scope));
    Captured<Json> payload = co_await std::move(fetching);
    if (payload.error) {
        if (!_endedByScope(payload.error, scope)) {
            recordValuationSourceFailure(code, attempt);
        }
        std::rethrow_exception(payload.error);
    }
    clearValuationSourceFailures(code);
    const std::shared_ptr<const FundSummary> held = _shared(std::move(current));
    QCoro::Task<HistorySnapshot> loadingHistory = _recentHistoryFor(code, held, scope);
    FundDetailExtras extras;
    extras.history = co_await std::move(loadingHistory);
    extras.categoryDesc = resolveFundType(held.get());
    Json map = buildFundSummaryFromDetailJson(code, *payload.value, extras, chinaNow(clock_).date()).toJson();
    // The record names the source that was asked, whatever id the payload carried.
    map["dataSource"] = attempt;
    map["valuationSource"] = valuationSourceName(attempt);
    FundSummary summary = FundSummary::fromJson(map);
    writeFundSummaryCache(valuationSummaryCache_, key, summary);
    co_return FundFetchResult{std::move(summary), true,        policyKey, attempt, attempt,
                              requestStartedAt,   clock_.now()};
}

QCoro::Task<FundFetchResult> FundApiService::fetchFundRealNavResult(std::string code, bool force,
                                                                    FundRequestScope scope) {
    const Instant requestStartedAt = clock_.now();
    code = _trimmedCode(code);
    if (!force) {
        if (std::optional<FundSummary> cached = readFundSummaryCache(realNavSummaryCache_, code)) {
            if (isCurrentRealNavCache(*cached)) {
                co_return FundFetchResult{std::move(*cached), false,        "realNav",
                                          std::nullopt,       std::nullopt, requestStartedAt,
                                          clock_.now()};
            }
            realNavSummaryCache_.erase(code);
        }
    }
    QCoro::Task<Json> fetching = platform_->fetchFundRealNavData(code, scope);
    const Json payload = co_await std::move(fetching);
    FundSummary summary = buildFundSummaryFromDetailJson(code, payload, {}, chinaNow(clock_).date());
    writeFundSummaryCache(realNavSummaryCache_, code, summary);
    co_return FundFetchResult{std::move(summary), true,        "realNav", std::nullopt, std::nullopt,
                              requestStartedAt,   clock_.now()};
}

bool FundApiService::isCurrentRealNavCache(const FundSummary& summary) const {
    return isRealNavSnapshotComplete(&summary, latestExpectedRealNavDate(chinaNow(clock_)));
}

// ---- Recent history.

QCoro::Task<FundApiService::LatestHistory> FundApiService::_loadLatestHistory(std::string code,
                                                                              FundRequestScope scope) {
    QCoro::Task<Captured<FundHistoryPage>> fetching = capture<FundHistoryPage>(
        fetchFundHistoryPage(std::move(code), 1, kLatestHistoryPageSize, std::move(scope)));
    const Captured<FundHistoryPage> page = co_await std::move(fetching);
    if (page.error) {
        co_return LatestHistory{
            {}, isFundHistoryEmpty(page.error) ? HistoryLoad::noRows : HistoryLoad::unreachable};
    }
    HistorySnapshot snapshot = historySnapshotFromPage(*page.value);
    const HistoryLoad load = snapshot.rows.empty() ? HistoryLoad::noRows : HistoryLoad::rows;
    co_return LatestHistory{std::move(snapshot), load};
}

QCoro::Task<HistorySnapshot> FundApiService::fetchLatestHistory(std::string code, FundRequestScope scope) {
    QCoro::Task<LatestHistory> loading = _loadLatestHistory(_trimmedCode(code), std::move(scope));
    LatestHistory latest = co_await std::move(loading);
    co_return std::move(latest.snapshot);
}

QCoro::Task<HistorySnapshot> FundApiService::backfillRecentHistoryIfNeeded(std::string code,
                                                                           std::optional<FundSummary> current,
                                                                           FundRequestScope scope) {
    QCoro::Task<HistorySnapshot> running =
        _backfill(std::move(code), _shared(std::move(current)), std::move(scope));
    co_return co_await std::move(running);
}

QCoro::Task<HistorySnapshot> FundApiService::_backfill(std::string code,
                                                       std::shared_ptr<const FundSummary> current,
                                                       FundRequestScope scope) {
    code = _trimmedCode(code);
    if (hasRecentHistory(current.get())) {
        co_return HistorySnapshot{};
    }
    const Instant now = clock_.now();
    if (const auto found = emptyBackfillCooldowns_.find(code);
        found != emptyBackfillCooldowns_.end() && now < found->second) {
        co_return HistorySnapshot{};
    }
    std::function<QCoro::Task<HistorySnapshot>()> start = [this, code, scope,
                                                           now]() -> QCoro::Task<HistorySnapshot> {
        QCoro::Task<LatestHistory> loading = _loadLatestHistory(code, scope);
        LatestHistory latest = co_await std::move(loading);
        const bool cancelled = scope.currentToken() && scope.currentToken()->isCancelled();
        if (!cancelled && latest.load == HistoryLoad::noRows) {
            emptyBackfillCooldowns_[code] = now + kEmptyBackfillCooldown;
        } else if (!cancelled && latest.load == HistoryLoad::rows) {
            emptyBackfillCooldowns_.erase(code);
        }
        co_return std::move(latest.snapshot);
    };
    QCoro::Task<HistorySnapshot> running =
        historyBackfillsInFlight_.run(scope.flightKey(code), std::move(start));
    co_return co_await std::move(running);
}

QCoro::Task<HistorySnapshot> FundApiService::_recentHistoryFor(std::string code,
                                                               std::shared_ptr<const FundSummary> current,
                                                               FundRequestScope scope) {
    std::function<QCoro::Task<HistorySnapshot>()> backfill = [this, code, current, scope]() {
        return _backfill(code, current, scope);
    };
    // The backfill goes on after the wait ends; only this summary is built without it.
    std::function<HistorySnapshot()> empty = [] { return HistorySnapshot{}; };
    QCoro::Task<HistorySnapshot> waiting =
        withTimeLimit<HistorySnapshot>(std::move(backfill), clock_, kHistoryBackfillWait, std::move(empty));
    const HistorySnapshot fetched = co_await std::move(waiting);
    co_return mergeHistoryWithCurrent(current.get(), fetched);
}

// ---- Public refresh snapshots.

QCoro::Task<std::vector<FundSummary>>
FundApiService::fetchFundRefreshSnapshots(std::vector<std::string> codes, SharedValue<FundMap> funds,
                                          FundSnapshotBatchHandler onBatch, FundRequestScope scope) {
    std::vector<std::string> normalized;
    std::set<std::string> seen;
    for (const std::string& raw : codes) {
        std::string code = normalizeCode(Json(raw));
        if (!code.empty() && seen.insert(code).second) {
            normalized.push_back(std::move(code));
        }
    }
    std::vector<FundSummary> all;
    std::exception_ptr firstFailure;
    bool anyFetched = false;
    for (std::size_t from = 0; from < normalized.size(); from += kRefreshSnapshotBatch) {
        const auto to = std::min(normalized.size(), from + kRefreshSnapshotBatch);
        std::vector<std::string> batch(normalized.begin() + static_cast<std::ptrdiff_t>(from),
                                       normalized.begin() + static_cast<std::ptrdiff_t>(to));
        QCoro::Task<Captured<std::vector<Json>>> fetching =
            capture<std::vector<Json>>(platform_->fetchFundRefreshSnapshots(std::move(batch), scope));
        const Captured<std::vector<Json>> items = co_await std::move(fetching);
        if (items.error) {
            throwIfScopeCancelled(scope);
            if (!firstFailure) {
                firstFailure = items.error;
            }
            continue;
        }
        anyFetched = true;
        std::vector<FundSummary> summaries;
        for (const Json& item : *items.value) {
            const FundSummary* held = funds->find(asString(jsonField(item, "code")));
            if (std::optional<FundSummary> summary = fundRefreshSnapshotSummary(item, held)) {
                summaries.push_back(std::move(*summary));
            }
        }
        all.insert(all.end(), summaries.begin(), summaries.end());
        if (!summaries.empty() && onBatch) {
            QCoro::Task<> handing = onBatch(summaries);
            co_await std::move(handing);
        }
    }
    if (!anyFetched && firstFailure) {
        std::rethrow_exception(firstFailure);
    }
    co_return all;
}

// ---- Search.

QCoro::Task<std::vector<FundSearchResult>> FundApiService::searchFunds(std::string query,
                                                                       FundRequestScope scope) {
    query = _trimmedCode(query);
    if (query.empty()) {
        co_return std::vector<FundSearchResult>{};
    }
    std::function<QCoro::Task<std::vector<Json>>()> searching = [this, query, scope]() {
        return platform_->searchFunds(query, scope);
    };
    QCoro::Task<Captured<std::vector<Json>>> platformSearch = capture<std::vector<Json>>(
        withTimeLimit<std::vector<Json>>(std::move(searching), clock_, kSearchWait));
    const Captured<std::vector<Json>> rows = co_await std::move(platformSearch);
    if (rows.error) {
        logFailure(LogName::fundApiService, "基金搜索主链路失败: keyword=" + query, rows.error);
    } else {
        std::vector<FundSearchResult> results;
        for (const Json& row : *rows.value) {
            if (std::optional<FundSearchResult> result = _searchResult(row)) {
                results.push_back(std::move(*result));
            }
        }
        if (!results.empty()) {
            co_return results;
        }
    }
    if (!_isDigitsOfLength(query, 5, 6)) {
        co_return std::vector<FundSearchResult>{};
    }
    std::function<QCoro::Task<FundSummary>()> summarizing = [this, query, scope]() {
        return fetchFundRealtimeSummary(query, std::nullopt, scope);
    };
    QCoro::Task<Captured<FundSummary>> summaryTask =
        capture<FundSummary>(withTimeLimit<FundSummary>(std::move(summarizing), clock_, kSearchWait));
    const Captured<FundSummary> summary = co_await std::move(summaryTask);
    if (summary.value && !summary.value->code().empty() && !summary.value->name().empty() &&
        summary.value->name() != summary.value->code()) {
        co_return std::vector<FundSearchResult>{{summary.value->code(), summary.value->name(), {}}};
    }
    co_return std::vector<FundSearchResult>{};
}

} // namespace varnelo
