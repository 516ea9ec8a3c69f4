/*
 * Asks the market data port for the best valuation source of each eligible fund, and rewrites the
 * source fields in a fund's raw JSON. A selection prunes old pauses, filters the funds, lets a
 * limited number of workers put their answers into a shared run record, and turns that record into
 * the result. A generation counter, raised on cancellation, tells a resumed coroutine that its run
 * is out of date. Pauses after misses outlive a run in retryTimes_, while applySource and
 * restoreSnapshot touch none of this state and return new funds.
 */
#include "app/services/automatic_valuation_source_service.h"

#include "app/services/controller_ports.h"
#include "core/async/capture.h"
#include "core/async/concurrency.h"
#include "core/json/json.h"
#include "data/models/fund_models.h"
#include "data/services/refresh/fund_refresh_metadata.h"
#include "shared/china_time.h"

#include <array>
#include <cmath>
#include <functional>
#include <set>
#include <string_view>

namespace varnelo {

namespace {

// Id 2 is served by the default branch. applySource, the only caller, has already turned away ids
// outside 1..3.
std::string_view _sourceName(std::int64_t sourceId) {
    switch (sourceId) {
    case 1:
        return "fundgz";
    case 3:
        return "sina_ds3";
    default:
        return "sina_ds2";
    }
}

std::string _retryKey(std::string_view userId, std::string_view code, std::string_view navDate) {
    std::string key;
    // The 2 is for the two colons: parts of 4, 6 and 10 characters need 22.
    key.reserve(userId.size() + code.size() + navDate.size() + 2);
    key.append(userId).append(":").append(code).append(":").append(navDate);
    return key;
}

// An empty result means there is no NAV date to judge the fund on. Keys and comparisons both go
// through this function, so they use the same form of the date.
std::string _navDateKey(const FundSummary& fund) {
    return fund.jzrq() ? normalizeChinaDateKey(std::string_view(*fund.jzrq())) : std::string();
}

struct _Candidate {
    std::string code;
    FundSummary fund;
    std::string navDate;
};

struct _Record {
    std::string code;
    int sourceId = 0;
    std::string tradeDate;
};

} // namespace

// Shared by the workers of one select call. The generation is the one at its start and is compared
// again after each wait.
struct AutomaticValuationSourceService::_Run {
    std::string userId;
    std::uint64_t generation = 0;
    std::vector<_Record> records;
};

AutomaticValuationSourceService::AutomaticValuationSourceService(Clock& clock, MarketDataPort& fundApi)
    : clock_(clock)
    , fundApi_(fundApi)
    , requests_(clock) {}

void AutomaticValuationSourceService::cancelPendingRequests() {
    // Raised before the requests are cancelled, so a coroutine resumed by the cancellation already
    // sees a newer generation and does not record a pause for it.
    ++selectionGeneration_;
    requests_.cancelPending();
}

void AutomaticValuationSourceService::_pruneRetryState(const FundMap& fundsByCode, const CodeSet& codes,
                                                       const std::string& userId) {
    std::set<std::string, std::less<>> current;
    for (const std::string& code : codes) {
        const FundSummary* fund = fundsByCode.find(code);
        if (fund == nullptr) {
            continue;
        }
        if (std::string navDate = _navDateKey(*fund); !navDate.empty()) {
            current.insert(_retryKey(userId, code, navDate));
        }
    }
    // The colon belongs to the prefix: without it, user "u1" would also match the keys of "u10".
    const std::string prefix = userId + ":";
    const Duration now = clock_.monotonicNow();
    // Drops pauses of other users, pauses that are over, and those whose fund is no longer tracked
    // or has moved to another NAV date. This keeps the map from growing with each new date.
    std::erase_if(retryTimes_, [&](const auto& entry) {
        return !entry.first.starts_with(prefix) || entry.second <= now || !current.contains(entry.first);
    });
}

QCoro::Task<AutomaticSourceSelectionResult>
AutomaticValuationSourceService::select(SharedValue<FundMap> fundsByCode, CodeSet tracked,
                                        std::string userId) {
    auto run = std::make_shared<_Run>();
    run->userId = userId;
    // Taken before the first wait, so a cancellation at any later point shows as a difference.
    run->generation = selectionGeneration_;
    _pruneRetryState(*fundsByCode, tracked, userId);

    const Duration now = clock_.monotonicNow();
    std::vector<_Candidate> candidates;
    for (const std::string& code : tracked) {
        const FundSummary* fund = fundsByCode->find(code);
        if (fund == nullptr) {
            continue;
        }
        std::string navDate = _navDateKey(*fund);
        // The finite check is needed on its own, since NaN would pass the comparison with -100. At
        // -100 the factor 1 + zzl / 100 is 0, so no positive value is left.
        if (navDate.empty() || !fund->zzl() || !std::isfinite(*fund->zzl()) || *fund->zzl() <= -100) {
            continue;
        }
        const auto retry = retryTimes_.find(_retryKey(userId, code, navDate));
        // A pause ending exactly now is over, which agrees with the <= in _pruneRetryState.
        if (retry != retryTimes_.end() && retry->second > now) {
            continue;
        }
        // applySource writes this date. Once the fund gets a newer NAV date the two differ and it
        // becomes a candidate again.
        const auto selected = fund->raw().find("autoSourceSelectionDate");
        if (selected != fund->raw().end() && asString(*selected) == navDate) {
            continue;
        }
        candidates.push_back({code, *fund, std::move(navDate)});
    }
    if (candidates.empty()) {
        co_return AutomaticSourceSelectionResult{};
    }

    // The lambda is not a coroutine itself. It hands the run and the candidate's parts by value to
    // _selectOne, whose frame then owns them across its waits.
    std::function<QCoro::Task<>(_Candidate)> step = [this, run](_Candidate candidate) {
        return _selectOne(run, std::move(candidate.code), std::move(candidate.fund),
                          std::move(candidate.navDate));
    };
    auto working = forEachConcurrently<_Candidate>(std::move(candidates), kMaxWorkers, std::move(step));
    co_await std::move(working);
    // After a cancellation even answers that had already arrived are dropped, so the caller does
    // not get a partial selection.
    if (selectionGeneration_ != run->generation) {
        co_return AutomaticSourceSelectionResult{};
    }
    AutomaticSourceSelectionResult result;
    for (const _Record& record : run->records) {
        const FundSummary* fund = fundsByCode->find(record.code);
        if (fund == nullptr || _navDateKey(*fund) != record.tradeDate) {
            continue;
        }
        result.selections[record.code] = {.tradeDate = record.tradeDate, .sourceId = record.sourceId};
    }
    co_return result;
}

QCoro::Task<> AutomaticValuationSourceService::_selectOne(std::shared_ptr<_Run> run, std::string code,
                                                          FundSummary fund, std::string navDate) {
    // A candidate may have waited for a free worker: with 20 candidates and 8 workers, 12 start
    // later. If the run was cancelled by then, no request is made.
    if (selectionGeneration_ != run->generation) {
        co_return;
    }
    const std::string key = _retryKey(run->userId, code, navDate);
    std::function<QCoro::Task<std::optional<int>>(FundRequestScope)> action =
        [this, fund](FundRequestScope scope) { return fundApi_.selectBestValuationSource(fund, scope); };
    // Turns an exception into a stored error, so one failing fund does not end the work on the
    // others.
    auto requesting =
        capture<std::optional<int>>(requests_.run<std::optional<int>>(kRequestTimeLimit, action));
    Captured<std::optional<int>> outcome = co_await std::move(requesting);
    // Must come before retryTimes_ is touched: a cancelled request is not a miss and must not make
    // the fund wait.
    if (selectionGeneration_ != run->generation) {
        co_return;
    }
    // Three cases count as no answer: an error, no stored value, and a stored value that names no
    // source. A miss at monotonic second 100 blocks the fund until second 1900.
    if (outcome.error || !outcome.value || !*outcome.value) {
        // A miss or a failure: ask again for this NAV date only after a pause.
        retryTimes_[key] = clock_.monotonicNow() + kRetryPause;
        co_return;
    }
    retryTimes_.erase(key);
    run->records.push_back({std::move(code), **outcome.value, std::move(navDate)});
}

// Works on a copy of the raw JSON and builds a new fund from it, so the other keys are carried
// over and the given fund stays unchanged.
FundSummary
AutomaticValuationSourceService::applySource(const FundSummary& fund, std::int64_t sourceId,
                                             const std::optional<std::string>& selectionDate) const {
    if (sourceId < 1 || sourceId > 3) {
        return fund;
    }
    Json map = fund.raw();
    map["dataSource"] = sourceId;
    map["valuationSource"] = std::string(_sourceName(sourceId));
    // Without a date, an earlier autoSourceSelectionDate stays in place, and select goes on
    // comparing against it.
    if (selectionDate && !selectionDate->empty()) {
        map["autoSourceSelectionDate"] = *selectionDate;
    }
    return FundSummary::fromJson(map);
}

FundSummary AutomaticValuationSourceService::restoreSnapshot(const FundSummary* cached,
                                                             const FundSummary& merged) const {
    if (cached == nullptr) {
        return merged;
    }
    Json map = merged.raw();
    const Json& source = cached->raw();
    // Erasing matters as much as setting: a merged value left where the cached fund has none would
    // stand beside an estimate and source it does not belong to.
    const auto setOrErase = [&map](std::string_view key, const std::optional<Json>& value) {
        if (value) {
            map[std::string(key)] = *value;
        } else {
            map.erase(std::string(key));
        }
    };
    const auto optionalJson = [](const auto& value) -> std::optional<Json> {
        return value ? std::optional<Json>(Json(*value)) : std::nullopt;
    };
    // The estimate goes through the typed getters, whereas the keys in the loop below are copied
    // from the cached raw JSON as they are.
    setOrErase("gsz", optionalJson(cached->gsz()));
    setOrErase("gszzl", optionalJson(cached->gszzl()));
    setOrErase("gztime", optionalJson(cached->gztime()));
    map["dataSource"] = cached->dataSource();
    // autoSourceSelectionDate is not in this list, so the merged fund keeps its own value for it.
    static constexpr std::array<std::string_view, 6> kSourceKeys = {
        "valuationSource",
        FundRefreshMetadata::kValuationPendingKey,
        FundRefreshMetadata::kVerifiedDateKey,
        FundRefreshMetadata::kFinalizationMethodKey,
        FundRefreshMetadata::kPolicyVersionKey,
        FundRefreshMetadata::kSourceIdKey,
    };
    for (const std::string_view key : kSourceKeys) {
        const auto found = source.find(std::string(key));
        setOrErase(key, found != source.end() ? std::optional<Json>(*found) : std::nullopt);
    }
    return FundSummary::fromJson(map);
}

} // namespace varnelo
