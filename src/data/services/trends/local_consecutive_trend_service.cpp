/*
 * Works out funds' rise/fall streaks on the device from daily NAV rows, and downloads rows for
 * funds whose stored ones give no answer. loadLocalSnapshots reads the history cache and lets
 * _snapshotFromRows turn each fund's rows into a snapshot or nothing. refreshMissingTails starts
 * from that result, then runs _refreshTail for the remaining codes, which fetches, stores and
 * computes one fund at a time into a shared _TailRun. Each run remembers the generation it started
 * in and compares it after its waits, so cancelPendingRequests turns a running refresh into an
 * empty result instead of an error.
 */
#include "data/services/trends/local_consecutive_trend_service.h"

#include "core/async/capture.h"
#include "core/async/concurrency.h"
#include "core/json/json_text.h"
#include "data/models/fund_models.h"
#include "data/services/market/fund_api_service.h"
#include "data/services/trends/consecutive_trend_contract.h"
#include "data/services/trends/consecutive_trend_service.h"
#include "shared/china_time.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace varnelo {
namespace {

// Fetched rows in the JSON shape that both the history cache and _snapshotFromRows take, whichever
// source they came from.
struct _OfficialTrendHistory {
    std::vector<Json> rows;
    // True when the fund has older days than these rows, so a streak reaching the oldest row may
    // have begun earlier.
    bool hasMoreBefore = false;
};

// Trimmed six-digit codes, each once, in their first order.
std::vector<std::string> _prepareCodes(const std::vector<std::string>& codes) {
    // Insertion into `seen` fails for a repeated code, so 161725, 000001, 161725 gives 161725,
    // 000001. Text that is no fund code is dropped silently, and the result may be empty.
    std::vector<std::string> prepared;
    std::set<std::string> seen;
    for (const std::string& code : codes) {
        std::string normalized = normalizeCode(Json(code));
        if (isConsecutiveTrendFundCode(normalized) && seen.insert(normalized).second) {
            prepared.push_back(std::move(normalized));
        }
    }
    return prepared;
}

// Leaves "growth" out when the change is missing or not finite, so that readers see a day without
// a known change rather than a change of 0. The caller must have checked that `nav` is finite.
Json _historyRow(std::string date, double nav, const std::optional<double>& growth) {
    Json row = Json::object();
    row["date"] = std::move(date);
    row["nav"] = nav;
    if (finiteNumber(growth)) {
        row["growth"] = *growth;
    }
    return row;
}

// "Data_netWorthTrend" points as rows, in the script's order; the script holds the whole history.
std::vector<Json> _rowsFromScript(const Json& variables, const Clock& clock) {
    std::vector<Json> rows;
    // A missing or malformed list gives no rows, which _fetchOfficialRows treats like a failed
    // script and answers with the history page.
    const Json& points = jsonField(variables, "Data_netWorthTrend");
    if (!points.is_array()) {
        return rows;
    }
    for (const Json& point : points) {
        if (!point.is_object()) {
            continue;
        }
        // The day is taken in China time, since a UTC date could be one day early: 16:00 UTC on 1
        // May is already 2 May in China. A point whose x cannot be read leaves the text empty for
        // the date check below.
        std::string dateText;
        if (const auto x = asInt(jsonField(point, "x"))) {
            if (const auto instant = epochInstantOf(static_cast<double>(*x))) {
                dateText = chinaWallDateKey(toChinaTime(*instant));
            }
        }
        auto date = normalizeConsecutiveTrendDate(dateText, clock, true);
        const std::optional<double> nav = asDouble(jsonField(point, "y"));
        if (!date || !finiteNumber(nav)) {
            continue;
        }
        // A point without a usable equityReturn is still kept, as a row with a NAV and no growth.
        rows.push_back(_historyRow(std::move(*date), *nav, asDouble(jsonField(point, "equityReturn"))));
    }
    return rows;
}

// The rows that settle a fund's streak: its whole history from the per-fund data script, else the
// newest history page. A cancelled scope ends the fetch before the fallback.
QCoro::Task<_OfficialTrendHistory>
_fetchOfficialRows(LocalConsecutiveTrendService::ScriptFetcher scriptFetcher,
                   LocalConsecutiveTrendService::RecentHistoryFetcher recentHistoryFetcher, std::string code,
                   FundRequestScope scope, const Clock* clock) {
    // The fallback stands after this block because co_await is not allowed inside a catch handler.
    // It is reached both when the script fails and when it yields no usable rows.
    try {
        QCoro::Task<Json> fetchingScript = scriptFetcher(code, scope);
        const Json variables = co_await std::move(fetchingScript);
        std::vector<Json> rows = _rowsFromScript(variables, *clock);
        if (!rows.empty()) {
            co_return _OfficialTrendHistory{std::move(rows), false};
        }
    } catch (...) {
        // The history page is the fallback of every script failure.
    }
    // The catch above swallows a cancellation too, so it has to be raised again here; otherwise a
    // cancelled fetch would go on to request the history page.
    if (scope.currentToken()) {
        scope.currentToken()->throwIfCancelled();
    }
    QCoro::Task<FundHistoryPage> fetchingPage = recentHistoryFetcher(code, scope);
    const FundHistoryPage page = co_await std::move(fetchingPage);
    _OfficialTrendHistory history;
    for (const FundHistoryRow& row : page.rows) {
        // A page row without a readable NAV carries 0: such a row must never be stored as history.
        if (!row.date.empty() && std::isfinite(row.nav) && row.nav != 0) {
            history.rows.push_back(_historyRow(row.date, row.nav, row.growth));
        }
    }
    // Either sign is enough: page 1 of 3, or a single page with 20 rows out of 25 records. The
    // count uses the page's rows before filtering, so rows dropped above do not make a complete
    // history look partial.
    history.hasMoreBefore =
        page.page < page.pages || static_cast<std::int64_t>(page.rows.size()) < page.records;
    co_return history;
}

// Whether the rows reach the fund's known NAV date (or it knows none): only such rows are stored.
bool _isNewerThanLocal(const std::vector<Json>& rows, const std::string& navDate, const Clock& clock) {
    const auto known = normalizeConsecutiveTrendDate(navDate, clock, false);
    if (!known) {
        return true;
    }
    // Date keys are compared as text, which gives the latest day whatever order the rows come in.
    // Reaching the known date is enough: for a known 10 May, rows ending on 10 May pass and rows
    // ending on 9 May do not.
    std::string newest;
    for (const Json& row : rows) {
        newest = std::max(newest, consecutiveTrendValueText(jsonField(row, "date")));
    }
    return newest >= *known;
}

// Gives 1, 0 or -1: for -0.4 the comparisons yield 0 - 1 = -1.
int _sign(double value) {
    return (value > 0) - (value < 0);
}

// Whether the last day before the NAV date moved the other way, so no streak can end on it.
bool _hasExplicitDirectionBreak(const std::vector<Json>& rows, const std::string& navDate, double growth,
                                const Clock& clock) {
    // Keyed by date, so the days end up sorted whatever the order of the rows, and a later row for
    // the same day replaces the earlier one. Days without a finite change are left out.
    std::map<std::string, double> changes;
    for (const Json& row : rows) {
        if (!row.is_object()) {
            continue;
        }
        const auto date =
            normalizeConsecutiveTrendDate(consecutiveTrendValueText(jsonField(row, "date")), clock, true);
        const std::optional<double> change = asDouble(jsonField(row, "growth"));
        if (date && finiteNumber(change)) {
            changes[*date] = *change;
        }
    }
    // lower_bound finds the first day not before the NAV date, so the entry ahead of it is the
    // last earlier day, even if the NAV date itself has no row. With no earlier day there is
    // nothing to step back to, and std::prev would be invalid.
    const auto before = changes.lower_bound(navDate);
    if (before == changes.begin()) {
        return false;
    }
    // A previous change of -0.5 against a growth of 0.8 compares -1 with 1 and is a break; a flat
    // previous day is not counted as one.
    const double previous = std::prev(before)->second;
    return previous != 0 && _sign(previous) != _sign(growth);
}

// 15:30 UTC (23:30 in China) of the NAV date, when everything of that day is known; now otherwise.
std::string _snapshotCalculatedAt(const std::string& date, const Clock& clock) {
    // A time derived from the date makes recomputing the same streak give an equal snapshot, as
    // calculatedAt takes part in the snapshot's comparison. An unreadable date loses this and gets
    // the current time.
    const auto day = parseDateKey(date);
    if (!day) {
        return toIsoUtc(clock.now());
    }
    return toIsoUtc(Instant(*day) + std::chrono::hours(15) + std::chrono::minutes(30));
}

} // namespace

// State of one refreshMissingTails call, shared by its workers. Each of them holds the shared_ptr,
// so it lives until the last one ends. Nothing guards the fields, so the workers must resume on
// one thread.
struct LocalConsecutiveTrendService::_TailRun {
    std::uint64_t generation = 0;
    LatestOfficialNavs latest;
    // Begins with the snapshots found locally; the workers add theirs.
    TrendSnapshotsByCode results;
    // Codes whose fetch ended in an error. A fund whose fetched rows merely settle nothing is not
    // listed.
    std::vector<std::string> failed;
};

LocalConsecutiveTrendService::LocalConsecutiveTrendService(Clock& clock, AppCacheDatabase database,
                                                           ScriptFetcher scriptFetcher,
                                                           RecentHistoryFetcher recentHistoryFetcher)
    : clock_(clock)
    , historyCache_(std::move(database))
    , scriptFetcher_(std::move(scriptFetcher))
    , recentHistoryFetcher_(std::move(recentHistoryFetcher))
    , requests_(clock) {}

// Both fetchers hold `fundApi` by reference, so it must outlive the returned service and its
// running fetches.
std::unique_ptr<LocalConsecutiveTrendService>
LocalConsecutiveTrendService::overFundApiService(Clock& clock, AppCacheDatabase database,
                                                 FundApiService& fundApi) {
    ScriptFetcher script = [&fundApi](std::string code, FundRequestScope scope) {
        return fundApi.fetchFundPingzhongDataForTrend(std::move(code), std::move(scope));
    };
    RecentHistoryFetcher recent = [&fundApi](std::string code, FundRequestScope scope) {
        return fundApi.fetchRecentHistoryForTrend(std::move(code), std::move(scope));
    };
    return std::make_unique<LocalConsecutiveTrendService>(clock, std::move(database), std::move(script),
                                                          std::move(recent));
}

// Three outcomes: a confirmed streak, an "incomplete" snapshot of 0 days when the rows prove a
// change of direction, or nothing when they cannot tell. Without `latest` the NAV date is empty
// and the growth null.
std::optional<ConsecutiveTrendSnapshot>
LocalConsecutiveTrendService::_snapshotFromRows(const std::string& code, bool moreBefore,
                                                const std::vector<Json>& rows,
                                                const LatestOfficialNav* latest) const {
    const std::string navDate = latest ? latest->navDate : std::string();
    const std::optional<double> growth = latest ? std::optional<double>(latest->growth) : std::nullopt;
    // The resolver takes a FundSummary, so the rows are wrapped in the JSON that
    // FundSummary::fromJson reads.
    Json history = Json::object();
    history["allRows"] = Json(rows);
    history["hasMoreBefore"] = moreBefore;
    Json map = Json::object();
    map["code"] = code;
    map["name"] = code;
    map["jzrq"] = navDate;
    map["zzl"] = finiteNumber(growth) ? Json(*growth) : Json();
    map["history"] = std::move(history);
    const FundSummary fund = FundSummary::fromJson(map);
    // The fund has no stored snapshot, so the history walk decides.
    if (const auto trend = resolveFundConsecutiveTrend(fund, clock_)) {
        ConsecutiveTrendSnapshot snapshot;
        snapshot.code = code;
        snapshot.direction = std::string(enumValueName(trend->type));
        snapshot.days = trend->days;
        snapshot.navDate = navDate;
        snapshot.status = kTrendStatusConfirmed;
        snapshot.source = kTrendSourceEastmoney;
        snapshot.version =
            buildConsecutiveTrendVersion(snapshot.days, snapshot.direction, navDate, kTrendStatusConfirmed);
        snapshot.calculatedAt = _snapshotCalculatedAt(navDate, clock_);
        return snapshot;
    }
    const auto normalized = normalizeConsecutiveTrendDate(navDate, clock_, true);
    if (!normalized || !finiteNumber(growth)) {
        return std::nullopt;
    }
    // The NAV day must itself be among the rows with a change. If the latest NAV is of 10 May and
    // the rows stop at 9 May, the result is nothing, and refreshMissingTails goes on to fetch the
    // fund.
    const bool navDayHasChange = std::any_of(rows.begin(), rows.end(), [&](const Json& row) {
        return row.is_object() &&
               normalizeConsecutiveTrendDate(consecutiveTrendValueText(jsonField(row, "date")), clock_,
                                             true) == normalized &&
               finiteNumber(asDouble(jsonField(row, "growth")));
    });
    if (!navDayHasChange || !_hasExplicitDirectionBreak(rows, *normalized, *growth, clock_)) {
        // The rows cannot settle the question.
        return std::nullopt;
    }
    // Direction stays absent. This still counts as an answer: loadLocalSnapshots returns it, so
    // refreshMissingTails does not fetch the fund again.
    ConsecutiveTrendSnapshot snapshot;
    snapshot.code = code;
    snapshot.days = 0;
    snapshot.navDate = normalized;
    snapshot.status = kTrendStatusIncomplete;
    snapshot.source = kTrendSourceEastmoney;
    snapshot.version = buildConsecutiveTrendVersion(0, std::nullopt, normalized, kTrendStatusIncomplete);
    snapshot.calculatedAt = _snapshotCalculatedAt(*normalized, clock_);
    return snapshot;
}

// Codes absent from the result are those the stored rows could not settle.
QCoro::Task<TrendSnapshotsByCode>
LocalConsecutiveTrendService::loadLocalSnapshots(std::vector<std::string> codes, LatestOfficialNavs latest) {
    codes = _prepareCodes(codes);
    TrendSnapshotsByCode result;
    if (codes.empty()) {
        co_return result;
    }
    try {
        QCoro::Task<std::map<std::string, std::vector<Json>>> reading =
            historyCache_.loadFundHistories(codes);
        const std::map<std::string, std::vector<Json>> stored = co_await std::move(reading);
        // Lets `rows` refer to an empty list without copying the stored ones; a fund with no
        // stored rows takes the same path as the others.
        static const std::vector<Json> kNoRows;
        for (const std::string& code : codes) {
            const auto found = stored.find(code);
            const std::vector<Json>& rows = found == stored.end() ? kNoRows : found->second;
            // Fewer stored rows than asked for means the cache holds the fund's whole history.
            const bool moreBefore = rows.size() >= kTrendHistoryRowsPerFund;
            const auto entry = latest.find(code);
            auto snapshot =
                _snapshotFromRows(code, moreBefore, rows, entry == latest.end() ? nullptr : &entry->second);
            if (snapshot && snapshot->status != kTrendStatusUnavailable) {
                result.insert_or_assign(code, std::move(*snapshot));
            }
        }
    } catch (...) {
        // A failure drops the snapshots already computed as well and is not passed on, so
        // refreshMissingTails then sees all its codes as missing.
        co_return TrendSnapshotsByCode();
    }
    co_return result;
}

QCoro::Task<TrendSnapshotsByCode>
LocalConsecutiveTrendService::refreshMissingTails(std::vector<std::string> codes, LatestOfficialNavs latest,
                                                  FailedCodesCallback onFailed,
                                                  std::vector<std::string> priorityCodes) {
    // Read before the first wait, so that a cancellation during any later one makes the comparison
    // fail.
    const std::uint64_t generation = generation_.current();
    codes = _prepareCodes(codes);
    if (codes.empty()) {
        co_return TrendSnapshotsByCode();
    }
    const std::vector<std::string> priority = _prepareCodes(priorityCodes);
    // Moves the priority codes to the front while both groups keep their order: codes A, B, C, D
    // with priority C, A become A, C, B, D. Priority codes that were not asked for are ignored.
    std::stable_partition(codes.begin(), codes.end(), [&priority](const std::string& code) {
        return std::find(priority.begin(), priority.end(), code) != priority.end();
    });
    auto run = std::make_shared<_TailRun>();
    run->generation = generation;
    run->latest = std::move(latest);
    QCoro::Task<TrendSnapshotsByCode> loading = loadLocalSnapshots(codes, run->latest);
    run->results = co_await std::move(loading);
    if (!generation_.isCurrent(generation)) {
        co_return TrendSnapshotsByCode();
    }
    std::vector<std::string> missing;
    std::copy_if(codes.begin(), codes.end(), std::back_inserter(missing),
                 [&run](const std::string& code) { return !run->results.contains(code); });
    // Nothing to fetch, so `onFailed` is not called on this path.
    if (missing.empty()) {
        co_return TrendSnapshotsByCode(run->results);
    }
    std::function<QCoro::Task<>(std::string)> refresh = [this, run](std::string code) {
        return _refreshTail(run, std::move(code));
    };
    QCoro::Task<> refreshing =
        forEachConcurrently<std::string>(std::move(missing), kMaxFetchWorkers, refresh);
    co_await std::move(refreshing);
    if (!generation_.isCurrent(generation)) {
        co_return TrendSnapshotsByCode();
    }
    // Called once after all workers have ended, with an empty list if no fetch failed; a cancelled
    // run does not reach it.
    if (onFailed) {
        onFailed(run->failed);
    }
    co_return TrendSnapshotsByCode(run->results);
}

// Handles one fund and reports through `run`, either in `results`, in `failed`, or in neither when
// the rows settle nothing.
QCoro::Task<> LocalConsecutiveTrendService::_refreshTail(std::shared_ptr<_TailRun> run, std::string code) {
    // Codes still waiting for a worker when the run is cancelled end here, before anything is
    // sent.
    if (!generation_.isCurrent(run->generation)) {
        co_return;
    }
    const auto entry = run->latest.find(code);
    // Points into the run's map, which stays valid across the waits because this coroutine holds
    // `run` and the map is not changed once the workers start.
    const LatestOfficialNav* latest = entry == run->latest.end() ? nullptr : &entry->second;
    std::function<QCoro::Task<_OfficialTrendHistory>(FundRequestScope)> fetch =
        [this, code](FundRequestScope scope) {
            return _fetchOfficialRows(scriptFetcher_, recentHistoryFetcher_, code, std::move(scope), &clock_);
        };
    // The error comes back as a value, so one fund's failure or timeout does not end the work on
    // the others.
    QCoro::Task<Captured<_OfficialTrendHistory>> fetching =
        capture<_OfficialTrendHistory>(requests_.run<_OfficialTrendHistory>(kFetchTimeout, std::move(fetch)));
    Captured<_OfficialTrendHistory> outcome = co_await std::move(fetching);
    // Must come before the error check, or fetches aborted by cancelPendingRequests would be
    // recorded as failed funds.
    if (!generation_.isCurrent(run->generation)) {
        co_return;
    }
    if (outcome.error) {
        run->failed.push_back(code);
        co_return;
    }
    const _OfficialTrendHistory& history = *outcome.value;
    const std::string navDate = latest ? latest->navDate : std::string();
    // Rows that end before the known NAV date are not stored, but the computation below still uses
    // them.
    if (!history.rows.empty() && _isNewerThanLocal(history.rows, navDate, clock_)) {
        // A failed save is logged by the cache and does not stop the computation.
        QCoro::Task<bool> saving =
            historyCache_.saveFundHistories(FundHistoryRowsByCode{{code, history.rows}});
        co_await std::move(saving);
        if (!generation_.isCurrent(run->generation)) {
            co_return;
        }
    }
    if (auto snapshot = _snapshotFromRows(code, history.hasMoreBefore, history.rows, latest);
        snapshot && snapshot->status != kTrendStatusUnavailable) {
        run->results.insert_or_assign(code, std::move(*snapshot));
    }
}

void LocalConsecutiveTrendService::cancelPendingRequests() {
    // The generation goes first: a worker resumed by the abort then already finds its run outdated
    // and leaves without recording a failure.
    generation_.bump();
    requests_.cancelPending();
}

} // namespace varnelo
