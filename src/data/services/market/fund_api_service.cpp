/*
 * Answers requests for fund summaries, valuations, official values, history, details, holdings,
 * search and valuation rankings on top of a platform data source. Several fetches follow one path:
 * normalise the code, look in a short-lived memory cache, join a running fetch with the same key,
 * then ask the platform and build a FundSummary from its payload. Caches, failure counts and
 * cool-downs are members, so code that resumes after a wait checks a life watch before it touches
 * them. Ranking rounds live in the local cache service and are refreshed page by page or by one
 * detached background round.
 */
#include "data/services/market/fund_api_service.h"

#include "core/async/capture.h"
#include "core/async/detach.h"
#include "core/async/later_turn.h"
#include "core/async/race.h"
#include "core/json/json_text.h"
#include "core/log/log.h"
#include "core/storage/key_value_store.h"
#include "core/text/plain_text.h"
#include "data/services/local/local_cache_service.h"
#include "data/services/market/fund_api_service_platform.h"
#include "data/services/market/fund_data_source.h"
#include "data/services/market/fund_detail_summary.h"
#include "data/services/market/fund_rating_artifacts.h"
#include "data/services/market/fund_refresh_snapshot.h"
#include "data/services/market/ranking_row_merge.h"
#include "data/services/refresh/ashare_calendar.h"
#include "data/services/refresh/fund_realtime_merge_service.h"
#include "data/services/refresh/fund_refresh_metadata.h"
#include "data/services/refresh/fund_refresh_policy.h"
#include "shared/china_time.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace varnelo {
namespace {

// Null for a missing summary. The pointer looks into the optional, so it is good only until that
// optional is moved from, changed or destroyed.
const FundSummary* _pointer(const std::optional<FundSummary>& summary) {
    return summary ? &*summary : nullptr;
}

// The held record, shared by the steps of one fetch: it can carry large detail modules, so it is
// moved in once instead of copied into every step.
std::shared_ptr<const FundSummary> _shared(std::optional<FundSummary> summary) {
    return summary ? std::make_shared<const FundSummary>(std::move(*summary)) : nullptr;
}

// Goes through asString, as the codes read from payloads do, so that a caller's code and a
// payload's code are normalised alike before they are compared.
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
    // A cancelled token decides whatever type the error has, since a cancelled request may also
    // surface as an ordinary failure.
    if (scope.currentToken() && scope.currentToken()->isCancelled()) {
        return true;
    }
    try {
        // The type inside an exception_ptr can only be examined by throwing it again. Everything
        // but CancelledException is put down to the source.
        std::rethrow_exception(error);
    } catch (const CancelledException&) {
        return true;
    } catch (...) {
        return false;
    }
}

// Both bounds are inclusive, and only ASCII digits count.
bool _isDigitsOfLength(std::string_view text, std::size_t from, std::size_t to) {
    return text.size() >= from && text.size() <= to && std::all_of(text.begin(), text.end(), isAsciiDigit);
}

// A search row that names a fund: code and name, or a fund category.
std::optional<FundSearchResult> _searchResult(const Json& row) {
    const Json& category = jsonField(row, "CATEGORY");
    // One sign is enough. The category number is accepted both as a JSON number and as text,
    // because the two would not compare equal.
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
    // A row accepted by its category alone may spell its keys differently. The first non-empty
    // name wins, and a row that still lacks a code or a name afterwards is dropped.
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

// Uses the given cache service without owning it, or creates and owns one over the shared stores
// when the pointer is null. Member initialisers run in the order of declaration in the class, so
// client_ must stay declared before platform_, which is made from it, and ownLocalCacheService_
// before the pointer that falls back to it.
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

// Called while the constructor is still initialising members, so it must not depend on the state
// of the service.
HttpClientOptions FundApiService::clientOptions() {
    HttpClientOptions options;
    options.connectTimeout = std::chrono::seconds(10);
    options.sendTimeout = std::chrono::seconds(10);
    options.receiveTimeout = std::chrono::seconds(20);
    options.maxConnectionsPerHost = 30;
    return options;
}

// Forgets the summaries, the failure counts and the cool-downs together, so the next request asks
// again, beginning with the first source in the list. Fetches already running are not stopped and
// may still write their results afterwards.
void FundApiService::clearRealtimeCaches() {
    realtimeSummaryCache_.clear();
    valuationSummaryCache_.clear();
    realNavSummaryCache_.clear();
    valuationSourceFailureCounts_.clear();
    emptyBackfillCooldowns_.clear();
}

// Returns a copy of the entry. It still counts at the exact instant of its expiry and is erased by
// the first read after that; an expired entry that nobody reads stays until it is replaced or the
// cache is cleared.
std::optional<FundSummary> FundApiService::readFundSummaryCache(FundSummaryCache& cache,
                                                                const std::string& key) {
    const auto found = cache.find(key);
    if (found == cache.end()) {
        return std::nullopt;
    }
    if (clock_.monotonicNow() > found->second.expiresAtMonotonic) {
        cache.erase(found);
        return std::nullopt;
    }
    return found->second.summary;
}

void FundApiService::writeFundSummaryCache(FundSummaryCache& cache, const std::string& key,
                                           const FundSummary& summary) {
    // The expiry is on the monotonic clock, so setting the wall clock neither lengthens nor
    // shortens the life of an entry.
    cache.insert_or_assign(key,
                           FundSummaryCacheEntry{summary, clock_.monotonicNow() + kSummaryCacheLifetime});
}

// The code, a colon and the joined source ids. The ids belong to the key because the same fund
// asked from other sources is a different answer, and clearValuationSourceFailures relies on the
// colon to find all keys of one fund.
std::string FundApiService::sourceCacheKey(std::string_view code, const std::vector<int>& sourceIds) {
    std::string key(code);
    key += ':';
    key += joinValuationSourceIds(sourceIds);
    return key;
}

std::string FundApiService::valuationSourceFailureKey(std::string_view code, int sourceId) {
    return sourceCacheKey(code, {sourceId});
}

// A pair not seen before starts at zero. The count stops at kMaxValuationSourceFailures, the value
// at which resolveValuationAttemptSource passes the source over.
void FundApiService::recordValuationSourceFailure(std::string_view code, int sourceId) {
    int& count = valuationSourceFailureCounts_[valuationSourceFailureKey(code, sourceId)];
    count = std::clamp(count + 1, 0, kMaxValuationSourceFailures);
}

void FundApiService::clearValuationSourceFailures(std::string_view code) {
    // The colon ends the code, so clearing "00001" leaves an entry such as "000011:3" alone,
    // although that key begins with the same digits.
    std::string prefix(code);
    prefix += ':';
    std::erase_if(valuationSourceFailureCounts_,
                  [&](const auto& entry) { return entry.first.starts_with(prefix); });
}

// Picks the first source, in the given order, whose failure count is below the limit: with ids 3
// and 5 and source 3 at the limit, 5 is asked. When every source is at the limit the counts are
// cleared and the first one gets another chance, so a fund is not shut out for good.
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

// Looks the key up with find, so that asking for a count does not create an entry.
int FundApiService::valuationSourceFailureCount(std::string_view code, int sourceId) const {
    const auto found = valuationSourceFailureCounts_.find(valuationSourceFailureKey(code, sourceId));
    return found == valuationSourceFailureCounts_.end() ? 0 : found->second;
}

std::vector<int> FundApiService::resolveSourceIds(const std::optional<FundSummary>& summary) {
    if (!summary) {
        // Without a held record the resolver gets three nulls and has to fall back on its
        // defaults.
        return resolveFundValuationSourceIds(Json(), Json(), Json());
    }
    return resolveFundValuationSourceIds(Json(summary->dataSource()), Json(summary->name()),
                                         jsonField(summary->raw(), "valuationSource"));
}

// The same text that fetchFundValuationResult puts into its result as the policy key, so a result
// can be compared with what the held record asks for now.
std::string FundApiService::valuationPolicyKey(const std::optional<FundSummary>& summary) {
    return joinValuationSourceIds(resolveSourceIds(summary));
}

// Gives the platform the record's own daily change and its date as the reference for choosing a
// source. Without a readable date or a finite change there is no reference, and the answer is none
// before any request is made.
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

// Callers that ask for the same code, page and page size under the same scope key share one
// running fetch. Page and size are part of the key because "110011|1|10" and "110011|1|20" hold
// different rows.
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

// Asks for the first page with ten rows. Going through fetchFundHistoryPage lets it join a running
// fetch of that same page.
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
    // Of the held record only its sources go into the key. A cached summary is therefore returned
    // whatever other values `current` carries.
    std::vector<int> sourceIds = resolveSourceIds(current);
    const std::string key = sourceCacheKey(code, sourceIds);
    if (auto cached = readFundSummaryCache(realtimeSummaryCache_, key)) {
        co_return std::move(*cached);
    }
    // The held record is moved in once and shared by the steps. A caller that joins a fetch
    // already running gets the summary built with the first caller's record, not with its own.
    std::function<QCoro::Task<FundSummary>()> start = [this, life = life_.watch(), code, sourceIds,
                                                       held = _shared(std::move(current)), scope,
                                                       key]() -> QCoro::Task<FundSummary> {
        QCoro::Task<FundSummary> fetching = _fetchFundRealtimeSummaryInternal(code, sourceIds, held, scope);
        FundSummary summary = co_await std::move(fetching);
        // The reply may come after the service has gone, and the next line writes to one of its
        // members.
        life.throwIfGone();
        writeFundSummaryCache(realtimeSummaryCache_, key, summary);
        co_return summary;
    };
    QCoro::Task<FundSummary> running = realtimeSummariesInFlight_.run(scope.flightKey(key), std::move(start));
    co_return co_await std::move(running);
}

// Builds the summary in two waits, first for the valuation payload and then for the recent
// history. A failed payload request reaches the caller, while a history that cannot be loaded in
// time only leaves the summary with the history the held record already has.
QCoro::Task<FundSummary>
FundApiService::_fetchFundRealtimeSummaryInternal(std::string code, std::vector<int> sourceIds,
                                                  std::shared_ptr<const FundSummary> current,
                                                  FundRequestScope scope) {
    const auto life = life_.watch();
    const std::string targetDate = resolveFundValuationTargetDate(clock_.now());
    QCoro::Task<Json> fetching =
        platform_->fetchFundRealtimeData(code, targetDate, std::move(sourceIds), scope);
    const Json payload = co_await std::move(fetching);
    life.throwIfGone();
    QCoro::Task<HistorySnapshot> loadingHistory = _recentHistoryFor(code, current, scope);
    FundDetailExtras extras;
    extras.history = co_await std::move(loadingHistory);
    life.throwIfGone();
    extras.categoryDesc = resolveFundType(current.get());
    FundSummary summary = buildFundSummaryFromDetailJson(code, payload, extras, chinaNow(clock_).date());
    logInfo(LogName::fundApiService,
            "[fund][summary][" + code + "] name=" + summary.name() + " dwjz=" + _logValue(summary.dwjz()) +
                " gsz=" + _logValue(summary.gsz()) + " gszzl=" + _logValue(summary.gszzl()) +
                " zzl=" + _logValue(summary.zzl()) + " gztime=" + _logValue(summary.gztime()));
    co_return summary;
}

// Asks exactly one source per call and reports it in the result, together with the start and end
// time. The second field of the result is false for a cached summary and true for a fetched one.
// Calls are not joined here: two at the same moment make two platform requests.
QCoro::Task<FundFetchResult> FundApiService::fetchFundValuationResult(std::string code, bool force,
                                                                      std::optional<FundSummary> current,
                                                                      FundRequestScope scope) {
    // A refresh cut short by the shut-down may get its reply after the service went: every step
    // after a wait stops there.
    const auto life = life_.watch();
    const Instant requestStartedAt = clock_.now();
    code = _trimmedCode(code);
    const std::vector<int> sourceIds = resolveSourceIds(current);
    const std::string policyKey = joinValuationSourceIds(sourceIds);
    // Must run before the key is made, since the key names the single source chosen here. A
    // summary from a later source in the list is thus not handed out as an answer of the first
    // one.
    const int attempt = resolveValuationAttemptSource(code, sourceIds);
    const std::string key = sourceCacheKey(code, {attempt});
    if (!force) {
        std::optional<FundSummary> cached = readFundSummaryCache(valuationSummaryCache_, key);
        // An unexpired entry is passed over when the held record still waits for its valuation, or
        // when the entry was stored without recent history. In both cases a new fetch may bring
        // what is missing.
        if (cached && !FundRefreshMetadata::valuationPending(_pointer(current)) &&
            hasRecentHistory(&*cached)) {
            co_return FundFetchResult{std::move(*cached), false,       policyKey, attempt, attempt,
                                      requestStartedAt,   clock_.now()};
        }
    }
    // The failure is captured instead of thrown, so that it can be counted against the source
    // before it is passed on to the caller.
    QCoro::Task<Captured<Json>> fetching = capture<Json>(platform_->fetchFundValuationData(
        code, resolveFundValuationTargetDate(clock_.now()), {attempt}, scope));
    Captured<Json> payload = co_await std::move(fetching);
    life.throwIfGone();
    if (payload.error) {
        // A cancelled attempt leaves the count alone. Otherwise leaving a page a few times would
        // be enough to rule out a source that works.
        if (!_endedByScope(payload.error, scope)) {
            recordValuationSourceFailure(code, attempt);
        }
        std::rethrow_exception(payload.error);
    }
    // One success clears the counts of all sources of the fund, not just of the one that answered,
    // so the next call begins again with the first source in the list.
    clearValuationSourceFailures(code);
    // `current` is moved from here, so the source list and the pending test above had to read it
    // first.
    const std::shared_ptr<const FundSummary> held = _shared(std::move(current));
    QCoro::Task<HistorySnapshot> loadingHistory = _recentHistoryFor(code, held, scope);
    FundDetailExtras extras;
    extras.history = co_await std::move(loadingHistory);
    life.throwIfGone();
    extras.categoryDesc = resolveFundType(held.get());
    // The summary takes a detour through its JSON form, so that the two source fields can be
    // overwritten before it is cached and returned.
    Json map = buildFundSummaryFromDetailJson(code, *payload.value, extras, chinaNow(clock_).date()).toJson();
    // The record names the source that was asked, whatever id the payload carried.
    map["dataSource"] = attempt;
    map["valuationSource"] = valuationSourceName(attempt);
    FundSummary summary = FundSummary::fromJson(map);
    writeFundSummaryCache(valuationSummaryCache_, key, summary);
    co_return FundFetchResult{std::move(summary), true,        policyKey, attempt, attempt,
                              requestStartedAt,   clock_.now()};
}

// Official values do not depend on a valuation source, so the cache key is the code alone, both
// source fields of the result are none, and the fixed text "realNav" stands in place of a policy
// key.
QCoro::Task<FundFetchResult> FundApiService::fetchFundRealNavResult(std::string code, bool force,
                                                                    FundRequestScope scope) {
    const auto life = life_.watch();
    const Instant requestStartedAt = clock_.now();
    code = _trimmedCode(code);
    if (!force) {
        if (std::optional<FundSummary> cached = readFundSummaryCache(realNavSummaryCache_, code)) {
            // An entry can be unexpired and still out of date, once a newer official value is due.
            // It is then erased and fetched again rather than served until its lifetime ends.
            if (isCurrentRealNavCache(*cached)) {
                co_return FundFetchResult{std::move(*cached), false,        "realNav",
                                          std::nullopt,       std::nullopt, requestStartedAt,
                                          clock_.now()};
            }
            realNavSummaryCache_.erase(code);
        }
    }
    // A failure goes straight to the caller. It is not counted against any valuation source, since
    // none was asked.
    QCoro::Task<Json> fetching = platform_->fetchFundRealNavData(code, scope);
    const Json payload = co_await std::move(fetching);
    life.throwIfGone();
    FundSummary summary = buildFundSummaryFromDetailJson(code, payload, {}, chinaNow(clock_).date());
    writeFundSummaryCache(realNavSummaryCache_, code, summary);
    co_return FundFetchResult{std::move(summary), true,        "realNav", std::nullopt, std::nullopt,
                              requestStartedAt,   clock_.now()};
}

bool FundApiService::isCurrentRealNavCache(const FundSummary& summary) const {
    // The expected date is worked out from the China time of each call, so the same entry can pass
    // now and fail later in the day.
    return isRealNavSnapshotComplete(&summary, latestExpectedRealNavDate(chinaNow(clock_)));
}

// ---- Recent history.

QCoro::Task<FundApiService::LatestHistory> FundApiService::_loadLatestHistory(std::string code,
                                                                              FundRequestScope scope) {
    // Every fetch failure becomes a load state instead of an exception. An error that says the
    // fund has no history gives noRows and any other error gives unreachable; _backfill needs the
    // difference, because only noRows starts a cool-down.
    QCoro::Task<Captured<FundHistoryPage>> fetching = capture<FundHistoryPage>(
        fetchFundHistoryPage(std::move(code), 1, kLatestHistoryPageSize, std::move(scope)));
    const Captured<FundHistoryPage> page = co_await std::move(fetching);
    if (page.error) {
        co_return LatestHistory{
            {}, isFundHistoryEmpty(page.error) ? HistoryLoad::noRows : HistoryLoad::unreachable};
    }
    HistorySnapshot snapshot = historySnapshotFromPage(*page.value);
    // A page that arrived but yielded no usable rows counts as noRows too.
    const HistoryLoad load = snapshot.rows.empty() ? HistoryLoad::noRows : HistoryLoad::rows;
    co_return LatestHistory{std::move(snapshot), load};
}

// Drops the load state, so an empty snapshot may mean a fund without rows or a source that could
// not be reached. Cool-downs are neither asked nor set on this path.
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

// Loads the latest history only when the held record has none and no cool-down is running; calls
// for the same code and scope key share the fetch. An empty snapshot therefore does not prove that
// the fund has no history: it is also the answer when nothing was asked.
QCoro::Task<HistorySnapshot> FundApiService::_backfill(std::string code,
                                                       std::shared_ptr<const FundSummary> current,
                                                       FundRequestScope scope) {
    code = _trimmedCode(code);
    if (hasRecentHistory(current.get())) {
        co_return HistorySnapshot{};
    }
    // Elapsed time: a wall clock set back must not stretch the cool-down.
    const Duration now = clock_.monotonicNow();
    if (const auto found = emptyBackfillCooldowns_.find(code);
        found != emptyBackfillCooldowns_.end() && now < found->second) {
        co_return HistorySnapshot{};
    }
    std::function<QCoro::Task<HistorySnapshot>()> start = [this, life = life_.watch(), code, scope,
                                                           now]() -> QCoro::Task<HistorySnapshot> {
        QCoro::Task<LatestHistory> loading = _loadLatestHistory(code, scope);
        LatestHistory latest = co_await std::move(loading);
        life.throwIfGone();
        // A cancelled fetch changes no cool-down, and neither does an unreachable source, so the
        // next call may try again at once.
        const bool cancelled = scope.currentToken() && scope.currentToken()->isCancelled();
        if (!cancelled && latest.load == HistoryLoad::noRows) {
            // Counted from the moment of the call: `now` was read before the fetch began, so a
            // slow reply uses up part of the cool-down.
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

// Waits for the backfill for at most kHistoryBackfillWait and merges what came with the history of
// the held record. When the wait runs out the merge gets an empty snapshot, so the summary is
// delayed by a slow history request only up to that limit.
QCoro::Task<HistorySnapshot> FundApiService::_recentHistoryFor(std::string code,
                                                               std::shared_ptr<const FundSummary> current,
                                                               FundRequestScope scope) {
    // Everything is captured by value, because the backfill can still be running when this
    // coroutine has returned.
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
    const auto life = life_.watch();
    // Keeps the codes in the order of their first appearance; the set only detects repeats. Codes
    // that normalise to an empty text are dropped.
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
    // The batches run one after the other, and a failed batch does not keep the later ones from
    // being asked. The last batch is cut at the end of the list.
    for (std::size_t from = 0; from < normalized.size(); from += kRefreshSnapshotBatch) {
        const auto to = std::min(normalized.size(), from + kRefreshSnapshotBatch);
        std::vector<std::string> batch(normalized.begin() + static_cast<std::ptrdiff_t>(from),
                                       normalized.begin() + static_cast<std::ptrdiff_t>(to));
        QCoro::Task<Captured<std::vector<Json>>> fetching =
            capture<std::vector<Json>>(platform_->fetchFundRefreshSnapshots(std::move(batch), scope));
        const Captured<std::vector<Json>> items = co_await std::move(fetching);
        life.throwIfGone();
        if (items.error) {
            // A cancelled scope ends the whole run here. Any other error costs only this batch,
            // and just the first one is kept for the case that no batch succeeds.
            throwIfScopeCancelled(scope);
            if (!firstFailure) {
                firstFailure = items.error;
            }
            continue;
        }
        anyFetched = true;
        std::vector<FundSummary> summaries;
        const std::chrono::sys_days today = chinaNow(clock_).date();
        for (const Json& raw : *items.value) {
            // Implausible dates are taken out before the summary is made from the item, so they
            // are not carried into it.
            const Json item = withoutImplausibleSnapshotDates(raw, today);
            const FundSummary* held = funds->find(asString(jsonField(item, "code")));
            if (std::optional<FundSummary> summary = fundRefreshSnapshotSummary(item, held)) {
                summaries.push_back(std::move(*summary));
            }
        }
        // Copied rather than moved, since the handler below is given the same vector.
        all.insert(all.end(), summaries.begin(), summaries.end());
        // The handler is awaited, so the next batch is not requested before it has finished, and
        // an exception from it ends the run.
        if (!summaries.empty() && onBatch) {
            QCoro::Task<> handing = onBatch(summaries);
            co_await std::move(handing);
            life.throwIfGone();
        }
    }
    // Part of an answer is worth more than an error: with three batches of which one fails, the
    // funds of the other two are returned. The first failure is thrown only when no batch was
    // answered at all.
    if (!anyFetched && firstFailure) {
        std::rethrow_exception(firstFailure);
    }
    co_return all;
}

// ---- Search.

QCoro::Task<std::vector<FundSearchResult>> FundApiService::searchFunds(std::string query,
                                                                       FundRequestScope scope) {
    const auto life = life_.watch();
    query = _trimmedCode(query);
    if (query.empty()) {
        co_return std::vector<FundSearchResult>{};
    }
    // The platform search comes first, under a time limit. Only when it fails or names no fund is
    // the query itself tried as a fund code.
    std::function<QCoro::Task<std::vector<Json>>()> searching = [this, query, scope]() {
        return platform_->searchFunds(query, scope);
    };
    QCoro::Task<Captured<std::vector<Json>>> platformSearch = capture<std::vector<Json>>(
        withTimeLimit<std::vector<Json>>(std::move(searching), clock_, kSearchWait));
    const Captured<std::vector<Json>> rows = co_await std::move(platformSearch);
    life.throwIfGone();
    if (rows.error) {
        logFailure(LogName::fundApiService, "基金搜索主链路失败: keyword=" + query, rows.error);
    } else {
        std::vector<FundSearchResult> results;
        for (const Json& row : *rows.value) {
            if (std::optional<FundSearchResult> result = _searchResult(row)) {
                results.push_back(std::move(*result));
            }
        }
        // Rows may have come without naming a usable fund. An empty list is treated like a failed
        // search, so the look-up by code still gets its turn.
        if (!results.empty()) {
            co_return results;
        }
    }
    // Only five or six digits are worth a summary request: "11001" and "110011" go on, while
    // "1100" or a name gives an empty list here.
    if (!_isDigitsOfLength(query, 5, 6)) {
        co_return std::vector<FundSearchResult>{};
    }
    std::function<QCoro::Task<FundSummary>()> summarizing = [this, query, scope]() {
        return fetchFundRealtimeSummary(query, std::nullopt, scope);
    };
    QCoro::Task<Captured<FundSummary>> summaryTask =
        capture<FundSummary>(withTimeLimit<FundSummary>(std::move(summarizing), clock_, kSearchWait));
    const Captured<FundSummary> summary = co_await std::move(summaryTask);
    // A name equal to the code is taken for a missing name, so such a summary is not offered as a
    // hit. A failed look-up also ends as an empty list, not as an error.
    if (summary.value && !summary.value->code().empty() && !summary.value->name().empty() &&
        summary.value->name() != summary.value->code()) {
        co_return std::vector<FundSearchResult>{{summary.value->code(), summary.value->name(), {}}};
    }
    co_return std::vector<FundSearchResult>{};
}

} // namespace varnelo

namespace varnelo {
namespace {

// "a；b" of the collected failure texts.
std::string _joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            text += separator;
        }
        text += parts[i];
    }
    return text;
}

// Null and every other value that is not a map count as empty, so a missing part and an empty part
// are treated alike.
bool _isEmptyMap(const Json& value) {
    return !value.is_object() || value.empty();
}

// The category a search result gives for `code`, or "".
std::string _categoryOf(const Json& result, const std::string& code) {
    std::string resultCode = asString(jsonField(result, "code"));
    if (resultCode.empty()) {
        resultCode = asString(jsonField(result, "CODE"));
    }
    if (resultCode != code) {
        return {};
    }
    // "基金" is just the general word for a fund and says nothing about its kind, so it is handled
    // like an empty category.
    const auto usable = [](const std::string& text) { return !text.empty() && text != "基金"; };
    const Json& baseInfo = jsonField(result, "FundBaseInfo");
    if (baseInfo.is_object()) {
        for (const char* key : {"FTYPE", "fundtype", "FUNDTYPE", "jjlx"}) {
            const Json& value = jsonField(baseInfo, key);
            // The first key that is present decides. If its text is not usable the remaining keys
            // are not tried, and the search goes on with categoryDesc below.
            if (!value.is_null()) {
                if (std::string category = asString(value); usable(category)) {
                    return category;
                }
                break;
            }
        }
    }
    const Json& desc = jsonField(result, "categoryDesc");
    // Only a null categoryDesc gives way to CATEGORYDESC. An empty text under the first key is
    // kept and ends in an empty category.
    std::string category = asString(desc.is_null() ? jsonField(result, "CATEGORYDESC") : desc);
    return usable(category) ? category : std::string();
}

// The row with the realtime summary merged in by the realtime merge rules; none when the merge fails.
std::optional<Json> _rankingRowWithDetail(const Json& row, const FundSummary& detail,
                                          const ChinaWallTime& now) {
    try {
        const FundRealtimeMergeService merging;
        const RefreshScheduleDecision& decision = resolveRefreshSchedule(now);
        const FundSummary current = mapRankingRow(row);
        // The flags are worked out from the row before the merge, so they tell which kinds of
        // figures the row itself was lacking, and the merge is told the same.
        const FundRealtimeDecision flags = merging.buildRealtimeDiagnostics(&current, decision, now);
        const FundSummary merged = merging.mergeFundRealtime(&current, decision, detail, now,
                                                             flags.needsRealNav, flags.needsValuation);
        return rankingRowWithSummaryFields(row, merged);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

// ---- Fund detail.

QCoro::Task<FundSummary> FundApiService::fetchFundDetail(std::string code,
                                                         std::optional<FundSummary> summary) {
    code = _trimmedCode(code);
    // Only the sources of `summary` are used. There is no memory cache on this path: calls at the
    // same time share one fetch, and a call after its end loads every part again.
    std::vector<int> sourceIds = resolveSourceIds(summary);
    const std::string key = sourceCacheKey(code, sourceIds);
    std::function<QCoro::Task<FundSummary>()> start = [this, code, sourceIds]() {
        return _fetchFundDetailInternal(code, sourceIds);
    };
    QCoro::Task<FundSummary> running = fundDetailsInFlight_.run(key, std::move(start));
    co_return co_await std::move(running);
}

// Gathers the parts one after the other: realtime detail, history, category, script, period
// returns and rating. A failure of the detail or of the period returns is noted and the work goes
// on, and the history and category helpers turn their own failures into empty values. The fetch
// gives up only when no part brought any figures, and then throws the noted failures as one text.
QCoro::Task<FundSummary> FundApiService::_fetchFundDetailInternal(std::string code,
                                                                  std::vector<int> sourceIds) {
    // The detail of a page closed at shut-down may still run when the service goes (the shut-down
    // waits only so long): each step after a wait stops there.
    const auto life = life_.watch();
    std::vector<std::string> failures;
    QCoro::Task<Captured<Json>> fetchingDetail = capture<Json>(fetchFundDetailJson(code, sourceIds));
    Captured<Json> fetched = co_await std::move(fetchingDetail);
    life.throwIfGone();
    Json detail = Json::object();
    if (fetched.error) {
        failures.push_back("实时详情：" + describeError(fetched.error));
        logFailure(LogName::fundApiService, "[fund][detail][" + code + "] 实时详情获取失败", fetched.error);
    } else {
        detail = std::move(*fetched.value);
        // The source that happened to answer is no choice of the user's: merged into the held
        // record it would switch the fund's valuation source.
        detail.erase("dataSource");
        detail.erase("valuationSource");
    }
    // The parts run under default scopes. fetchFundDetail takes no scope, and several callers may
    // share the result, so no single caller's cancellation reaches these requests.
    QCoro::Task<HistorySnapshot> loadingHistory = fetchLatestHistory(code, FundRequestScope());
    FundDetailExtras extras;
    extras.history = co_await std::move(loadingHistory);
    life.throwIfGone();
    QCoro::Task<std::string> categorizing = fetchFundCategoryDesc(code);
    extras.categoryDesc = co_await std::move(categorizing);
    life.throwIfGone();
    QCoro::Task<Json> fetchingScript = platform_->fetchFundPingzhongData(code, FundRequestScope());
    extras.pingzhong = co_await std::move(fetchingScript);
    life.throwIfGone();
    QCoro::Task<Captured<Json>> fetchingReturns =
        capture<Json>(platform_->fetchFundPeriodReturnsData(code, FundRequestScope()));
    Captured<Json> returns = co_await std::move(fetchingReturns);
    life.throwIfGone();
    if (returns.error) {
        failures.push_back("阶段收益：" + describeError(returns.error));
        logFailure(LogName::fundApiService, "[fund][detail][" + code + "] 阶段收益获取失败", returns.error);
    } else {
        extras.periodReturns = std::move(*returns.value);
    }
    QCoro::Task<Json> fetchingRating = platform_->fetchFundRatingData(code, FundRequestScope());
    extras.rating = co_await std::move(fetchingRating);
    life.throwIfGone();

    // The category is left out of this test: a fund of which only the category is known has no
    // figures to show.
    if (_isEmptyMap(detail) && !extras.history.latest && _isEmptyMap(extras.pingzhong) &&
        _isEmptyMap(extras.periodReturns) && _isEmptyMap(extras.rating)) {
        throw AppException(failures.empty() ? std::string("基金详情暂无可用数据") : _joined(failures, "；"));
    }
    // These pointers look into `extras` and serve only the log line below; null stands for a
    // history without that row.
    const HistoryItem* latest = extras.history.latest ? &*extras.history.latest : nullptr;
    const HistoryItem* previous = extras.history.previous ? &*extras.history.previous : nullptr;
    logInfo(LogName::fundApiService,
            "[fund][detail][parsed][" + code + "] dwjz=" + _logValue(asDouble(jsonField(detail, "dwjz"))) +
                " gszzl=" + _logValue(asDouble(jsonField(detail, "gszzl"))) +
                " historyLatest=" + _logValue(latest ? std::optional<double>(latest->nav) : std::nullopt) +
                "/" + _logValue(latest ? latest->growth : std::nullopt) +
                " historyPrev=" + _logValue(previous ? std::optional<double>(previous->nav) : std::nullopt));
    FundSummary summary = buildFundSummaryFromDetailJson(code, detail, extras, chinaNow(clock_).date());
    logInfo(LogName::fundApiService,
            "[fund][detail][summary][" + code + "] name=" + summary.name() +
                " dwjz=" + _logValue(summary.dwjz()) + " gsz=" + _logValue(summary.gsz()) +
                " gszzl=" + _logValue(summary.gszzl()) + " zzl=" + _logValue(summary.zzl()) +
                " gztime=" + _logValue(summary.gztime()));
    co_return summary;
}

// Fetches the raw reply, logs its start and decodes the JSON between the brackets. The caller,
// _fetchFundDetailInternal, captures the exception thrown for an unreadable reply and carries on
// without this part.
QCoro::Task<Json> FundApiService::fetchFundDetailJson(std::string code, std::vector<int> sourceIds) {
    QCoro::Task<std::string> fetching =
        platform_->fetchFundDetailRaw(code, std::move(sourceIds), FundRequestScope());
    const std::string text = co_await std::move(fetching);
    constexpr std::size_t kPreview = 2000;
    // The length is counted in QString units instead of bytes. A Chinese character of three bytes
    // counts as one, and the preview is not cut in the middle of its bytes.
    const std::size_t length =
        static_cast<std::size_t>(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).size());
    std::string preview = text;
    if (length > kPreview) {
        preview =
            QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).left(kPreview).toStdString() +
            "...";
    }
    logInfo(LogName::fundApiService,
            "[fund][detail][raw][" + code + "] length=" + std::to_string(length) + " preview=" + preview);
    // The JSON is wrapped in a call. Taking the first "(" and the last ")" leaves brackets inside
    // the JSON alone: for cb({"a":1}); they are at 2 and 10, so seven characters from position 3
    // on are decoded.
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || open >= close) {
        throw AppException("Fund valuation payload parse failed");
    }
    std::optional<Json> document = parseJson(std::string_view(text).substr(open + 1, close - open - 1));
    if (!document || !document->is_object()) {
        throw AppException("Fund valuation payload parse failed");
    }
    co_return std::move(*document);
}

// Searches with the code as the keyword and takes the first result that has this very code and a
// usable category. A failed search, like one without a match, gives an empty text, so the detail
// can still be built without a category.
QCoro::Task<std::string> FundApiService::fetchFundCategoryDesc(std::string code) {
    code = _trimmedCode(code);
    std::function<QCoro::Task<std::vector<Json>>()> searching = [this, code]() {
        return platform_->searchFunds(code, FundRequestScope());
    };
    QCoro::Task<Captured<std::vector<Json>>> limited = capture<std::vector<Json>>(
        withTimeLimit<std::vector<Json>>(std::move(searching), clock_, kSearchWait));
    const Captured<std::vector<Json>> results = co_await std::move(limited);
    if (results.error) {
        co_return std::string();
    }
    for (const Json& result : *results.value) {
        if (std::string category = _categoryOf(result, code); !category.empty()) {
            co_return category;
        }
    }
    co_return std::string();
}

// ---- Top holdings, rating and per-fund artifacts.

QCoro::Task<FundTopHoldingsData> FundApiService::fetchFundTopHoldings(std::string code) {
    code = _trimmedCode(code);
    // Calls for the same code at the same time share one fetch; nothing is kept once it has ended.
    std::function<QCoro::Task<FundTopHoldingsData>()> start = [this, code]() {
        return _fetchFundTopHoldingsInternal(code);
    };
    QCoro::Task<FundTopHoldingsData> running = topHoldingsInFlight_.run(code + "|10||", std::move(start));
    co_return co_await std::move(running);
}

// Takes the asset allocation from the holdings payload when that has one. Otherwise the fund's
// script is fetched to supply the allocation, while the holdings themselves still come from the
// payload.
QCoro::Task<FundTopHoldingsData> FundApiService::_fetchFundTopHoldingsInternal(std::string code) {
    const auto life = life_.watch();
    QCoro::Task<Json> fetching = platform_->fetchFundHoldingsData(code, FundRequestScope());
    const Json payload = co_await std::move(fetching);
    life.throwIfGone();
    const Json& allocation = jsonField(payload, "assetAllocation");
    if (allocation.is_array() && !allocation.empty()) {
        co_return topHoldingsFromPayload(payload);
    }
    // The script once more, its last values read leniently ("12.5%" counts here).
    QCoro::Task<Json> fetchingScript = platform_->fetchFundPingzhongData(code, FundRequestScope());
    const Json script = co_await std::move(fetchingScript);
    // Without a series in the script the holdings are returned all the same, just with no
    // replacement for the allocation.
    if (jsonField(jsonField(script, "Data_assetAllocation"), "series").is_array()) {
        const Json slices = extractAssetAllocationFromPingzhong(script, true);
        co_return topHoldingsFromPayload(payload, &slices);
    }
    co_return topHoldingsFromPayload(payload);
}

// Wraps the rating as {"rating": ...}. When there is none the map is empty, so an absent rating
// shows as a missing key and not as an empty value.
QCoro::Task<Json> FundApiService::fetchFundRatingArtifact(std::string code) {
    code = _trimmedCode(code);
    std::function<QCoro::Task<Json>()> start = [this, code]() -> QCoro::Task<Json> {
        QCoro::Task<Json> fetching = platform_->fetchFundRatingData(code, FundRequestScope());
        Json data = co_await std::move(fetching);
        if (_isEmptyMap(data)) {
            co_return Json::object();
        }
        Json artifact = Json::object();
        artifact["rating"] = std::move(data);
        co_return artifact;
    };
    QCoro::Task<Json> running = ratingArtifactsInFlight_.run(code, std::move(start));
    co_return co_await std::move(running);
}

// Builds the artifacts from the script and the period returns, one fetch per code at a time. An
// error from the script request ends the call, while the period returns are optional.
QCoro::Task<Json> FundApiService::fetchFundPingzhongArtifacts(std::string code) {
    code = _trimmedCode(code);
    std::function<QCoro::Task<Json>()> start = [this, life = life_.watch(), code]() -> QCoro::Task<Json> {
        QCoro::Task<Json> fetchingScript = platform_->fetchFundPingzhongData(code, FundRequestScope());
        const Json script = co_await std::move(fetchingScript);
        life.throwIfGone();
        QCoro::Task<Captured<Json>> fetchingReturns =
            capture<Json>(platform_->fetchFundPeriodReturnsData(code, FundRequestScope()));
        const Captured<Json> returns = co_await std::move(fetchingReturns);
        life.throwIfGone();
        // A failed returns request has no value, so an empty map takes its place and the artifacts
        // are built from the script alone.
        co_return buildPingzhongArtifacts(script, returns.value.value_or(Json::object()),
                                          chinaNow(clock_).date());
    };
    QCoro::Task<Json> running = pingzhongArtifactsInFlight_.run(code, std::move(start));
    co_return co_await std::move(running);
}

// ---- Valuation ranking rounds.

QCoro::Task<std::optional<ValuationRankingRoundResult>> FundApiService::getCachedRankingRound() {
    QCoro::Task<std::optional<Json>> loading =
        localCacheService_->loadRankingCacheEntry(std::string(kRankingRoundKey));
    const std::optional<Json> stored = co_await std::move(loading);
    if (!stored) {
        co_return std::nullopt;
    }
    co_return parseRankingRoundCache(*stored);
}

bool FundApiService::isRankingRoundFresh(const std::optional<ValuationRankingRoundResult>& round,
                                         int page) const {
    // The namespace has to be written out: inside the class the bare name would find this
    // two-argument member and not the free function.
    return varnelo::isRankingRoundFresh(round, page, clock_.now());
}

// Asks for `pageSize` rows in a single request; the pages of a round are cut from that list later.
// A failure is logged and becomes none, which leaves it to the caller to try again or to stay with
// the stored round.
QCoro::Task<std::optional<ValuationRankingResult>> FundApiService::_fetchRankingPage(int pageSize) {
    const auto life = life_.watch();
    QCoro::Task<Captured<ValuationRankingResult>> fetching =
        capture<ValuationRankingResult>(platform_->fetchFundValuationRankingData(pageSize));
    Captured<ValuationRankingResult> fetched = co_await std::move(fetching);
    life.throwIfGone();
    if (fetched.error) {
        logFailure(LogName::fundApiService, "估值排行页面抓取失败: type=1, sort=3, order=desc, page=1",
                   fetched.error);
        co_return std::nullopt;
    }
    // A reply without a time gets the present one, because the round takes its cachedAt from here.
    if (!fetched.value->fetchedAt) {
        fetched.value->fetchedAt = clock_.now();
    }
    co_return std::move(*fetched.value);
}

// Turns the refusal of a round that is too large into an exception, so that callers do not go on
// to return or announce a round that was not stored.
QCoro::Task<> FundApiService::_saveRankingRound(const ValuationRankingRoundResult& round) {
    QCoro::Task<bool> saving = localCacheService_->saveRankingCacheEntry(std::string(kRankingRoundKey),
                                                                         serializeRankingRound(round));
    if (!co_await std::move(saving)) {
        throw AppException("估值排行缓存过大，未能保存");
    }
}

QCoro::Task<std::optional<ValuationRankingRoundResult>> FundApiService::refreshRankingPage(int page) {
    // Clamped before the key is made, so that a page number out of range joins the fetch of the
    // page it is mapped to.
    page = clampRankingPage(page);
    std::function<QCoro::Task<std::optional<ValuationRankingRoundResult>>()> start = [this, page]() {
        return _refreshRankingPageInternal(page);
    };
    QCoro::Task<std::optional<ValuationRankingRoundResult>> running =
        rankingPagesInFlight_.run(rankingPageKey(page), std::move(start));
    co_return co_await std::move(running);
}

// Returns the stored round when it is fresh for this page. Otherwise the whole list is fetched and
// just this page of the round is replaced and stored. When the fetch fails, or the list ends
// before the page, the old round is returned, which may be none.
QCoro::Task<std::optional<ValuationRankingRoundResult>>
FundApiService::_refreshRankingPageInternal(int page) {
    const auto life = life_.watch();
    QCoro::Task<std::optional<ValuationRankingRoundResult>> loading = getCachedRankingRound();
    std::optional<ValuationRankingRoundResult> cached = co_await std::move(loading);
    life.throwIfGone();
    if (isRankingRoundFresh(cached, page)) {
        co_return cached;
    }
    QCoro::Task<std::optional<ValuationRankingResult>> fetching = _fetchRankingPage(kRankingFetchSize);
    const std::optional<ValuationRankingResult> fetched = co_await std::move(fetching);
    life.throwIfGone();
    // Pages count from 1, so page 1 skips no rows and page 3 skips two pages of them. A page of 0
    // would wrap round to a huge offset, which is why the number has to be clamped beforehand.
    const std::size_t skip = static_cast<std::size_t>(page - 1) * kRankingPageSize;
    if (!fetched || skip >= fetched->rows.size()) {
        co_return cached;
    }
    ValuationRankingResult merged;
    const std::size_t end = std::min(fetched->rows.size(), skip + kRankingPageSize);
    const std::vector<Json> slice(fetched->rows.begin() + static_cast<std::ptrdiff_t>(skip),
                                  fetched->rows.begin() + static_cast<std::ptrdiff_t>(end));
    const ValuationRankingResult* fallback = nullptr;
    if (cached) {
        if (const auto found = cached->pages.find(page); found != cached->pages.end()) {
            fallback = &found->second;
        }
    }
    merged.rows = mergeRankingRowsWithFallback(slice, fallback ? &fallback->rows : nullptr);
    merged.allRecords = fetched->allRecords;
    merged.fetchedAt = fetched->fetchedAt;

    ValuationRankingRoundResult round;
    if (cached) {
        round.pages = cached->pages;
    }
    // The other pages keep their older rows, while the record count, the page count and cachedAt
    // of the whole round now come from this fetch.
    round.pages.insert_or_assign(page, merged);
    round.allRecords = merged.allRecords;
    round.totalPages = rankingTotalPages(merged.allRecords);
    round.cachedAt = merged.fetchedAt;
    // Refreshing one page does not begin a new round, so the start and completion times are
    // carried over. Only a round without a start time gets the present one.
    round.roundStartedAt = cached && cached->roundStartedAt ? cached->roundStartedAt : clock_.now();
    round.roundCompletedAt = cached ? cached->roundCompletedAt : std::nullopt;
    // The round stays complete only if it was so before and its pages still cover the total: with
    // five stored pages and a total that has grown to six, it is incomplete again.
    round.isComplete =
        cached && cached->isComplete && round.pages.size() >= static_cast<std::size_t>(round.totalPages);
    QCoro::Task<> saving = _saveRankingRound(round);
    co_await std::move(saving);
    co_return round;
}

// Starts a round and returns without waiting for it. The call does nothing while a round is
// running or when the last one began less than kRankingRoundSpacing ago; the caller is not told
// which was the case.
void FundApiService::refreshRankingRoundBackground(RankingRoundHandler onRoundUpdated, int focusPage,
                                                   std::function<bool()> shouldContinue) {
    focusPage = clampRankingPage(focusPage);
    const std::string key(kRankingRoundKey);
    if (runningRankingRounds_.contains(key)) {
        return;
    }
    // Spaced on the monotonic clock: a wall clock set back must not hold rounds back.
    const Duration now = clock_.monotonicNow();
    // A round that failed or was stopped has had its start time removed by _runRankingRound, so
    // the spacing holds only after a round that ran to its end.
    if (const auto found = rankingRoundStartTimes_.find(key);
        found != rankingRoundStartTimes_.end() && now - found->second < kRankingRoundSpacing) {
        return;
    }
    // Both marks are set before the round is detached, so a second call finds them even if the
    // first round has not got past its opening wait.
    runningRankingRounds_.insert(key);
    rankingRoundStartTimes_[key] = now;
    detach(_runRankingRound(std::move(onRoundUpdated), focusPage, std::move(shouldContinue)),
           "排行后台预热失败");
}

// Runs one round and tidies up the marks set by refreshRankingRoundBackground. The running mark
// goes on success, failure and stop alike, because as long as it stays no other round can begin.
// The start time goes only when the round did not finish.
QCoro::Task<> FundApiService::_runRankingRound(RankingRoundHandler onRoundUpdated, int focusPage,
                                               std::function<bool()> shouldContinue) {
    // The shut-down waits only so long for a round (its pauses add up to 6 s): a round whose
    // service went ends at its next step.
    const auto life = life_.watch();
    const std::string key(kRankingRoundKey);
    // Puts the work off to a later turn, so the caller of refreshRankingRoundBackground gets
    // control back before the round begins.
    QCoro::Task<> waiting = laterTurn();
    co_await std::move(waiting);
    if (!life.alive()) {
        co_return;
    }
    QCoro::Task<Captured<bool>> running = capture<bool>(_refreshRankingRoundBackgroundInternal(
        std::move(onRoundUpdated), focusPage, std::move(shouldContinue)));
    const Captured<bool> outcome = co_await std::move(running);
    // When the service has gone its members must not be touched, so the marks are not tidied up
    // here.
    if (!life.alive()) {
        co_return;
    }
    if (outcome.error) {
        rankingRoundStartTimes_.erase(key);
        logFailure(LogName::fundApiService, "排行后台预热失败: key=" + key, outcome.error);
    } else if (!*outcome.value) {
        rankingRoundStartTimes_.erase(key);
    }
    runningRankingRounds_.erase(key);
}

// Loads the stored round, fetches the list with several tries, cuts it into pages and then stores
// and announces the round after each page. True means that the round reached its end; false means
// that the caller stopped it or that no rows came. Pages stored before a stop stay stored.
QCoro::Task<bool>
FundApiService::_refreshRankingRoundBackgroundInternal(RankingRoundHandler onRoundUpdated, int focusPage,
                                                       std::function<bool()> shouldContinue) {
    const auto life = life_.watch();
    // Asked after every wait: the service first, then the caller.
    const auto proceed = [&shouldContinue, &life] {
        // A service that has gone ends the round with an exception, while a caller who has lost
        // interest gives a plain false. Without a shouldContinue function the round simply goes
        // on.
        life.throwIfGone();
        return !shouldContinue || shouldContinue();
    };
    if (!proceed()) {
        co_return false;
    }
    QCoro::Task<std::optional<ValuationRankingRoundResult>> loading = getCachedRankingRound();
    const std::optional<ValuationRankingRoundResult> cached = co_await std::move(loading);
    life.throwIfGone();
    // The round begins with the stored pages, so the interim saves still contain the old version
    // of every page that has not been reached yet.
    std::map<int, ValuationRankingResult> work =
        cached ? cached->pages : std::map<int, ValuationRankingResult>{};
    int totalPages = cached && cached->totalPages > 0 ? cached->totalPages : kRankingMaxPages;
    const std::int64_t records = cached ? cached->allRecords : 0;
    const Instant startedAt = cached && cached->roundStartedAt ? *cached->roundStartedAt : clock_.now();

    std::optional<ValuationRankingResult> fetched;
    // An empty list counts as a failed try, just like an error. The pause grows with the number of
    // the try: 1 s after the first, 2 s after the second, and none after the last.
    for (int attempt = 1; attempt <= kRankingFetchTries; ++attempt) {
        if (!proceed()) {
            co_return false;
        }
        QCoro::Task<std::optional<ValuationRankingResult>> fetching = _fetchRankingPage(kRankingFetchSize);
        fetched = co_await std::move(fetching);
        life.throwIfGone();
        if (fetched && !fetched->rows.empty()) {
            break;
        }
        if (attempt < kRankingFetchTries) {
            QCoro::Task<> pausing = clock_.sleep(std::chrono::seconds(attempt));
            co_await std::move(pausing);
        }
    }
    if (!proceed() || !fetched || fetched->rows.empty()) {
        co_return false;
    }
    // A stored record count takes precedence, and the page count then stays that of the stored
    // round. Only when no count is stored are both taken from the new list.
    const std::int64_t allRecords = records > 0 ? records : fetched->allRecords;
    if (records <= 0) {
        totalPages = rankingTotalPages(allRecords);
    }
    std::map<int, ValuationRankingResult> fresh = cutRankingPages(*fetched, allRecords);
    // The merge with the old rows is done for all pages now, while `work` still holds the stored
    // version of each.
    for (auto& [number, page] : fresh) {
        const auto old = work.find(number);
        page.rows = mergeRankingRowsWithFallback(page.rows, old == work.end() ? nullptr : &old->second.rows);
    }
    // The focus page goes first, so that it is stored and announced before the others: with pages
    // 1 to 4 and focus 3 the order is 3, 1, 2, 4. A focus page that the new list does not reach is
    // left out.
    std::vector<int> order;
    if (fresh.contains(focusPage)) {
        order.push_back(focusPage);
    }
    for (const auto& [number, page] : fresh) {
        if (number != focusPage) {
            order.push_back(number);
        }
    }
    for (const int number : order) {
        if (!proceed()) {
            co_return false;
        }
        // `order` holds each key of `fresh` once, so the look-up finds an existing page and no
        // page is moved from twice.
        ValuationRankingResult page = std::move(fresh[number]);
        // Only the focus page is enriched, since that may cost a request per row. The other pages
        // are stored as they were cut and merged.
        if (number == focusPage) {
            const auto old = work.find(number);
            std::optional<ValuationRankingResult> fallback;
            if (old != work.end()) {
                // Copied, because `work` has to keep the old page until the new one is ready and
                // the caller still wants it.
                fallback = old->second;
            }
            QCoro::Task<ValuationRankingResult> enriching =
                enrichRankingResult(std::move(page), std::move(fallback));
            page = co_await std::move(enriching);
        }
        // Asked again because enriching may have taken a while. A stop here leaves the stored
        // round as it was after the previous page.
        if (!proceed()) {
            co_return false;
        }
        work.insert_or_assign(number, std::move(page));
        // The interim round leaves roundCompletedAt and isComplete unset; only the closing save
        // fills them in.
        ValuationRankingRoundResult interim;
        interim.pages = work;
        interim.allRecords = allRecords;
        interim.totalPages = totalPages;
        interim.cachedAt = fetched->fetchedAt;
        interim.roundStartedAt = startedAt;
        // Stored first and announced second, so a handler that reads the cache finds the pages it
        // is being told about. A failed save ends the round before the handler is called.
        QCoro::Task<> saving = _saveRankingRound(interim);
        co_await std::move(saving);
        life.throwIfGone();
        if (onRoundUpdated) {
            onRoundUpdated(interim);
        }
    }
    ValuationRankingRoundResult finished;
    finished.pages = std::move(work);
    finished.allRecords = allRecords;
    finished.totalPages = totalPages;
    finished.cachedAt = clock_.now();
    finished.roundCompletedAt = finished.cachedAt;
    finished.roundStartedAt = startedAt;
    // Counts the pages handled in this round, not those left in `work` from an earlier one: three
    // fetched pages out of a total of five are not complete, even when `work` holds five. The max
    // keeps a negative total from turning into a huge unsigned number.
    finished.isComplete = order.size() >= static_cast<std::size_t>(std::max(totalPages, 0));
    if (!proceed()) {
        co_return false;
    }
    QCoro::Task<> saving = _saveRankingRound(finished);
    co_await std::move(saving);
    life.throwIfGone();
    if (onRoundUpdated) {
        onRoundUpdated(finished);
    }
    co_return true;
}

// Fills up the rows from the fallback and, where figures are due, from a realtime summary. The
// result has the same rows in the same order, because the answer for row i goes into slot i
// whichever request ends first.
QCoro::Task<ValuationRankingResult>
FundApiService::enrichRankingResult(ValuationRankingResult result,
                                    std::optional<ValuationRankingResult> fallback) {
    const auto life = life_.watch();
    if (result.rows.empty()) {
        co_return result;
    }
    // The index is built over the rows of `fallback`, which this coroutine keeps until it ends.
    // Without a fallback it gets a null pointer.
    const RankingRowIndex index(fallback ? &fallback->rows : nullptr);
    std::vector<Json> rows(result.rows.size());
    for (std::size_t from = 0; from < rows.size(); from += kRankingEnrichBatch) {
        const std::size_t to = std::min(rows.size(), from + kRankingEnrichBatch);
        // The batch's rows are worked on together; the next batch waits for all of them.
        std::vector<QCoro::Task<Json>> batch;
        for (std::size_t i = from; i < to; ++i) {
            const Json& row = result.rows[i];
            // A QCoro task starts running as soon as it is created, so this loop sets the whole
            // batch going and the loop below only collects the results.
            batch.push_back(
                _enrichRankingRow(mergeRankingRowWithFallback(row, index.find(extractRankingRowCode(row)))));
        }
        for (std::size_t i = from; i < to; ++i) {
            rows[i] = co_await std::move(batch[i - from]);
        }
        life.throwIfGone();
    }
    result.rows = std::move(rows);
    co_return result;
}

// Gives the row back as it came when it has no code, when no figure is due, or when the summary
// cannot be fetched or merged, so a failed request for one fund does not cost the others of the
// page. The exception for a service that has gone is not held back.
QCoro::Task<Json> FundApiService::_enrichRankingRow(Json row) {
    const auto life = life_.watch();
    const FundSummary summary = mapRankingRow(row);
    const ChinaWallTime now = chinaNow(clock_);
    const FundRealtimeDecision due =
        FundRealtimeMergeService().buildRealtimeDiagnostics(&summary, resolveRefreshSchedule(now), now);
    if (summary.code().empty() || !(due.needsRealNav || due.needsValuation)) {
        co_return row;
    }
    // No held record is passed, so the default sources are asked. The result goes through the
    // realtime summary cache, which lets repeated rounds within its lifetime do without a new
    // request.
    QCoro::Task<Captured<FundSummary>> fetching =
        capture<FundSummary>(fetchFundRealtimeSummary(summary.code(), std::nullopt, FundRequestScope()));
    const Captured<FundSummary> detail = co_await std::move(fetching);
    life.throwIfGone();
    if (detail.error) {
        co_return row;
    }
    // The time is read again, because the wait may have crossed into another part of the refresh
    // schedule.
    std::optional<Json> merged = _rankingRowWithDetail(row, *detail.value, chinaNow(clock_));
    co_return merged ? std::move(*merged) : std::move(row);
}

} // namespace varnelo
