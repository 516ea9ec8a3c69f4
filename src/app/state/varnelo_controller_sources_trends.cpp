/*
 * Chooses valuation sources for tracked funds and keeps the stored snapshots of rising or falling
 * runs up to date. Trend codes enter a queue through the prefetch, and a single background drain
 * takes them out in batches, reads the local cache, asks the server and merges the answers into a
 * newly published fund map. Cooldowns, failure counts, remembered NAV keys and retry timers decide
 * when a code is asked for again. Local lookups run beside the queue under a generation of their
 * own. Since the user or the app state can change during a wait, results are checked against a
 * generation and the active user before they are merged.
 */
#include "app/state/varnelo_controller.h"

#include "app/services/automatic_valuation_source_service.h"
#include "app/services/controller_ports.h"
#include "core/async/capture.h"
#include "core/async/detach.h"
#include "core/errors/app_exception.h"
#include "core/json/json.h"
#include "core/log/log.h"
#include "core/text/unicode_text.h"
#include "data/services/trends/consecutive_trend_contract.h"
#include "data/services/trends/consecutive_trend_snapshot_service.h"
#include "shared/china_time.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace varnelo {

namespace {

using StatePtr = std::shared_ptr<const VarneloDataState>;

constexpr const char* kSnapshotKey = "consecutiveTrendSnapshot";
constexpr std::size_t kTrendBatchLimit = ConsecutiveTrendSnapshotService::kMaxBatchCodes;
constexpr Duration kTrendRest = std::chrono::seconds(300);
// Six hours instead of the usual five minutes, used when a batch fails with a compatibility error.
// Such a failure also gets no quick retry.
constexpr Duration kIncompatibleTrendRest = std::chrono::seconds(21600);
constexpr Duration kTrendRetryDelay = std::chrono::seconds(2);
constexpr int kTrendMaxFailuresInARow = 3;

// ---- Automatic valuation sources.

// `funds` with each selected fund's source written, unless the fund records a later selection
// date. Notes in `sourceChanged` when a written fund had another source.
FundMap _withSelections(const AutomaticValuationSourceService& sources, const FundMap& funds,
                        const AutomaticSourceSelectionResult& result, bool* sourceChanged) {
    // Works on a copy, so the map of an already published state stays as it is.
    FundMap next = funds;
    for (const auto& [code, selection] : result.selections) {
        const FundSummary* fund = funds.find(code);
        if (fund == nullptr) {
            continue;
        }
        const auto recorded = fund->raw().find("autoSourceSelectionDate");
        const std::string previous =
            recorded != fund->raw().end() ? normalizeChinaDateKey(*recorded) : std::string();
        // The keys are compared as text, which relies on normalized keys sorting in date order. A
        // selection for the same date still replaces the recorded one.
        if (!previous.empty() && previous > selection.tradeDate) {
            continue;
        }
        // The flag is raised here but not lowered, so the caller must start it at false.
        if (sourceChanged != nullptr && fund->dataSource() != selection.sourceId) {
            *sourceChanged = true;
        }
        next.insertOrAssign(code, sources.applySource(*fund, selection.sourceId, selection.tradeDate));
    }
    return next;
}

// ---- Consecutive trends: values derived from a fund and its stored snapshot map.

const Json* _storedSnapshot(const FundSummary& fund) {
    // The returned pointer leads into the fund's own JSON, so it must not outlive the fund or a
    // change to it. A value that is not an object counts as no snapshot.
    const Json& raw = fund.raw();
    const auto found = raw.find(kSnapshotKey);
    return found != raw.end() && found->is_object() ? &*found : nullptr;
}

// A missing key reads as empty text, so callers treat absent and blank fields alike.
std::string _trimmedText(const Json& map, const char* key) {
    const auto found = map.find(key);
    return found == map.end() ? std::string() : std::string(trimText(asString(*found)));
}

// Missing, malformed and negative values become 0. The text "4" gives 4, but "4 days" gives 0
// because the parse must use up the whole text. A JSON number with a fraction part, such as 4.0,
// gives 0 as well.
std::int64_t _snapshotDays(const Json* map) {
    if (map == nullptr) {
        return 0;
    }
    const auto found = map->find("days");
    if (found == map->end()) {
        return 0;
    }
    if (found->is_number_integer()) {
        return std::max<std::int64_t>(found->get<std::int64_t>(), 0);
    }
    if (found->is_string()) {
        const std::string text = found->get<std::string>();
        std::int64_t days = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), days);
        if (error == std::errc() && end == text.data() + text.size()) {
            return std::max<std::int64_t>(days, 0);
        }
    }
    return 0;
}

// No value means the age is unknown, which the prefetch treats as stale.
std::optional<Duration> _snapshotAge(const Json* map, Instant now) {
    if (map == nullptr) {
        return std::nullopt;
    }
    // A text without a zone is China time, like every zoneless time of the data (never the machine's).
    const std::optional<Instant> calculated = parseChinaInstant(_trimmedText(*map, "calculatedAt"));
    if (!calculated) {
        return std::nullopt;
    }
    // A calculation time ahead of the clock gives age zero rather than a negative one, so it
    // counts as fresh.
    return now > *calculated ? Duration(now - *calculated) : Duration::zero();
}

// The fund's NAV date as a trend date (future dates allowed); none when it is not one.
std::optional<std::string> _trendNavDate(const FundSummary& fund, const Clock& clock) {
    if (!fund.jzrq()) {
        return std::nullopt;
    }
    std::string_view date = trimText(*fund.jzrq());
    // Cuts off a time after the date: "2024-05-07 15:00" becomes "2024-05-07".
    if (date.size() > 10) {
        date = date.substr(0, 10);
    }
    return normalizeConsecutiveTrendDate(date, clock, true);
}

// NaN and infinity count as missing, so the later comparisons with zero work on real numbers.
std::optional<double> _finiteZzl(const FundSummary& fund) {
    if (fund.zzl() && std::isfinite(*fund.zzl())) {
        return fund.zzl();
    }
    return std::nullopt;
}

// Identifies one published figure by date and daily change. If the change for the same date is
// corrected from 1.2 to 1.3, the key differs and the prefetch sees a new figure.
std::optional<std::string> _realNavKey(const FundSummary& fund, const Clock& clock) {
    const std::optional<std::string> date = _trendNavDate(fund, clock);
    const std::optional<double> zzl = _finiteZzl(fund);
    if (!date || !zzl) {
        return std::nullopt;
    }
    return *date + ":" + asString(Json(*zzl));
}

// Tells whether a snapshot still describes the fund: valid payload, same code, same NAV date, and
// a direction that agrees with the daily change. A confirmed "up" fits a change of 0.8, but not
// one of 0 or -0.3.
bool _isCurrentSnapshot(const FundSummary& fund, const Json* map, const Clock& clock) {
    if (map == nullptr || !isValidConsecutiveTrendSnapshotPayload(*map) ||
        asString(map->value("code", Json())) != fund.code()) {
        return false;
    }
    const std::string navDate = _trimmedText(*map, "navDate");
    const std::optional<std::string> fundDate = _trendNavDate(fund, clock);
    const std::optional<double> zzl = _finiteZzl(fund);
    if (navDate.empty() || !fundDate || navDate != *fundDate || !zzl) {
        return false;
    }
    const std::string status = _trimmedText(*map, "status");
    const std::string direction = _trimmedText(*map, "direction");
    if (status == kTrendStatusConfirmed) {
        return (direction == "up" && *zzl > 0) || (direction == "down" && *zzl < 0);
    }
    // On a day without change there is no direction to confirm, so an incomplete snapshot with
    // zero days is the matching one.
    return status == kTrendStatusIncomplete && _snapshotDays(map) == 0 && *zzl == 0;
}

// Looks for signs that the fund's stored snapshot no longer fits. Used after a failed request,
// where true keeps the cached snapshot from being applied.
bool _shouldRevalidate(const FundSummary& fund) {
    const Json* map = _storedSnapshot(fund);
    if (map == nullptr) {
        return true;
    }
    const std::string navDate = _trimmedText(*map, "navDate");
    const std::string_view jzrq = fund.jzrq() ? trimText(*fund.jzrq()) : std::string_view();
    // The fund's date may carry a time behind it, hence the prefix test instead of equality.
    if (navDate.empty() || jzrq.empty() || !jzrq.starts_with(navDate)) {
        return true;
    }
    const std::optional<double> zzl = _finiteZzl(fund);
    // With matching dates and no usable daily change, nothing contradicts the stored direction.
    if (!zzl) {
        return false;
    }
    if (*zzl == 0) {
        return true;
    }
    return _trimmedText(*map, "direction") != (*zzl > 0 ? "up" : "down");
}

// The calculation time is left out on purpose of the comparison's result: a recalculation that
// reaches the same values counts as the same snapshot, and so causes no new publication.
bool _sameSnapshot(const Json& stored, const ConsecutiveTrendSnapshot& incoming) {
    return _trimmedText(stored, "version") == incoming.version &&
           _trimmedText(stored, "status") == incoming.status &&
           _trimmedText(stored, "direction") == incoming.direction.value_or("") &&
           _snapshotDays(&stored) == incoming.days &&
           _trimmedText(stored, "navDate") == incoming.navDate.value_or("");
}

// Decides whether an incoming snapshot is ignored: when it says the same, when it is unavailable
// while the stored one is confirmed, or when it is older. Stored "2024-05-07" stays against
// incoming "2024-05-06". If either date is missing, age does not count.
bool _keepsStoredSnapshot(const Json& stored, const ConsecutiveTrendSnapshot& incoming) {
    if (_sameSnapshot(stored, incoming)) {
        return true;
    }
    if (_trimmedText(stored, "status") == kTrendStatusConfirmed &&
        incoming.status == kTrendStatusUnavailable) {
        return true;
    }
    const std::string storedDate = _trimmedText(stored, "navDate");
    const std::string incomingDate(trimText(incoming.navDate.value_or("")));
    return !storedDate.empty() && !incomingDate.empty() && incomingDate < storedDate;
}

// The latest official NAVs of the funds with a NAV date and a finite daily change.
LatestOfficialNavs _latestOfficialNavs(const std::vector<const FundSummary*>& funds) {
    LatestOfficialNavs navs;
    for (const FundSummary* fund : funds) {
        // Null entries are allowed because a caller passes on the results of map lookups, which
        // may find nothing.
        if (fund == nullptr || !fund->jzrq()) {
            continue;
        }
        const std::string_view date = trimText(*fund->jzrq());
        const std::optional<double> zzl = _finiteZzl(*fund);
        if (!date.empty() && zzl) {
            navs[fund->code()] = {.navDate = std::string(date), .growth = *zzl};
        }
    }
    return navs;
}

std::vector<ConsecutiveTrendSnapshot> _values(const TrendSnapshotsByCode& snapshots) {
    std::vector<ConsecutiveTrendSnapshot> values;
    values.reserve(snapshots.size());
    for (const auto& [code, snapshot] : snapshots) {
        values.push_back(snapshot);
    }
    return values;
}

// Rethrowing is how the type behind an exception pointer is found out. The pointer must not be
// null, which std::rethrow_exception does not allow.
bool _isCompatibilityFailure(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const ConsecutiveTrendCompatibilityException&) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

// ---- Automatic valuation sources.

AutomaticValuationSourceService& VarneloController::valuationSources() {
    // Created on first use. Cancelling requests does not create it, since without a service
    // nothing can be pending.
    if (!valuationSources_) {
        valuationSources_ = std::make_unique<AutomaticValuationSourceService>(clock_, fundApi_);
    }
    return *valuationSources_;
}

void VarneloController::cancelAutomaticSourceRequests() {
    if (valuationSources_) {
        valuationSources_->cancelPendingRequests();
    }
}

// Keeps to one run at a time. A request during a run or a manual sync is remembered as a single
// flag, so several of them collapse into one further run.
void VarneloController::scheduleAutomaticValuationSourceSelection() {
    if (disposed_ || !appForeground_) {
        return;
    }
    if (manualSyncRunning_ || sourceSelectionFuture_) {
        sourceSelectionPending_ = true;
        return;
    }
    sourceSelectionPending_ = false;
    SharedResult<> flight;
    // Stored before the task is called, because a QCoro task starts running at once and may finish
    // without suspending. Set afterwards, the slot would then stay occupied.
    sourceSelectionFuture_ = flight;
    detach(_runAutomaticSourceSelection(flight), "自动选源后台任务失败");
}

QCoro::Task<> VarneloController::_runAutomaticSourceSelection(SharedResult<> flight) {
    auto selecting = capture<void>(_refreshAutomaticValuationSources());
    const Captured<void> outcome = co_await std::move(selecting);
    if (outcome.error) {
        debugPrintFailure("自动选源后台任务失败", outcome.error);
    }
    // Frees the slot if it still holds this run, and does so before waiters are told, so that one
    // of them can start a new run straight away.
    if (sourceSelectionFuture_ && *sourceSelectionFuture_ == flight) {
        sourceSelectionFuture_.reset();
    }
    flight.setValue();
    if (!disposed_ && sourceSelectionPending_) {
        scheduleAutomaticValuationSourceSelection();
    }
    _releaseHeapAfterRun();
}

QCoro::Task<> VarneloController::_refreshAutomaticValuationSources() {
    if (disposed_ || !appForeground_) {
        co_return;
    }
    const std::uint64_t generation = refreshGeneration_.current();
    const StatePtr state = published_;
    const std::optional<std::string> userId = _activeUserId();
    if (!state || !userId || loadedUserId_ != userId) {
        co_return;
    }
    // Checked after the waits below. Going to the background or changing the user bumps the
    // refresh generation, so a selection made for the earlier situation is dropped.
    const auto canCommit = [this, generation, userId] {
        return _canCommitMarketRefresh(generation, userId, userId) && published_ != nullptr;
    };
    AutomaticValuationSourceService& sources = valuationSources();
    auto selecting = sources.select(state->fundsByCode, fundScopes_.trackedFundCodes(*state), *userId);
    const AutomaticSourceSelectionResult result = co_await std::move(selecting);
    if (!result.hasSelections() || !canCommit()) {
        co_return;
    }
    // The ledger is prepared for the new sources first; an edit published meanwhile is then kept by
    // writing the selections again onto the state published after the wait.
    const StatePtr first = published_;
    FundMap firstFunds = _withSelections(sources, *first->fundsByCode, result, nullptr);
    auto preparing = prepareRefreshLedger(
        first->copyWith({.fundsByCode = SharedValue<FundMap>(std::move(firstFunds))}), *userId, clock_.now());
    co_await std::move(preparing);
    if (!canCommit()) {
        co_return;
    }
    const StatePtr latest = published_;
    bool sourceChanged = false;
    // The change flag is measured against the state that is about to be replaced, not against the
    // one the selection started from.
    FundMap funds = _withSelections(sources, *latest->fundsByCode, result, &sourceChanged);
    auto persisting =
        persistLocalState(latest->copyWith({.fundsByCode = SharedValue<FundMap>(std::move(funds))}), *userId);
    co_await std::move(persisting);
    // The caches are cleared before the refresh starts, so it does not reuse quotes fetched under
    // the former source. If just the selection date moved, neither step is needed.
    if (sourceChanged && canCommit()) {
        fundApi_.clearRealtimeCaches();
        runScheduledRefreshDetached("自动数据源切换", ScheduledRefreshTrigger::resume);
    }
}

// ---- Consecutive-trend queue.

bool VarneloController::_isActiveTrendUser(const std::string& userId) const {
    // Being signed in is not enough: the data loaded in the controller must belong to the same
    // user, or snapshots could be merged into another user's funds.
    return !disposed_ && appForeground_ && _activeUserId() == userId && loadedUserId_ == userId;
}

// Deferring leaves the codes in the queue. Nothing here wakes the drain, so
// startConsecutiveTrendDrain() has to be called again once the blocking condition has passed.
bool VarneloController::_shouldDeferConsecutiveTrendDrain() const {
    const std::optional<std::string> signedIn = _activeUserId();
    return !appForeground_ || !signedIn || loadedUserId_ != signedIn || manualSyncRunning_ ||
           refreshRunChain_ || scheduledRefreshFuture_;
}

// Sorts out which funds need a trend request and queues them without duplicates. Funds with a
// current snapshot are skipped when it is long enough or young enough; a new NAV figure, a forced
// call or an old snapshot overrides the cooldown.
void VarneloController::prefetchConsecutiveTrendsForFunds(const std::vector<FundSummary>& funds,
                                                          bool forceRefresh, bool prioritize) {
    if (disposed_ || !_activeUserId()) {
        return;
    }
    const Instant now = clock_.now();
    std::vector<std::string> priority;
    const auto inPriority = [&priority](const std::string& code) {
        return std::find(priority.begin(), priority.end(), code) != priority.end();
    };
    for (const FundSummary& fund : funds) {
        const std::string& code = fund.code();
        if (code.empty()) {
            continue;
        }
        const Json* stored = _storedSnapshot(fund);
        const bool current = _isCurrentSnapshot(fund, stored, clock_);
        // A matching run of four or more days is left alone, even on a forced call. A run of three
        // days goes on to the age check.
        if (current && _snapshotDays(stored) > 3) {
            continue;
        }
        const std::optional<Duration> age = _snapshotAge(stored, now);
        // A matching snapshot that is 120 seconds old is skipped; at 300 seconds it is due again.
        if (!forceRefresh && current && age && *age < kTrendRest) {
            continue;
        }
        const std::optional<std::string> realNavKey = _realNavKey(fund, clock_);
        bool changed = forceRefresh;
        // The remembered key is consulted when the stored snapshot does not fit the fund. A key
        // not seen before means a new figure has come in that has not been asked about.
        if (!changed && !current && realNavKey) {
            const auto known = trendRealNavKeys_.find(code);
            changed = known == trendRealNavKeys_.end() || known->second != *realNavKey;
        }
        const bool stale = !age || *age >= kTrendRest;
        if (changed) {
            if (realNavKey) {
                trendRealNavKeys_[code] = *realNavKey;
            }
            trendCooldownUntil_.erase(code);
            forcedTrendCodes_.insert(code);
        } else if (stale) {
            // Old or undated snapshots are forced too, which makes the request go out without a
            // known version for the code.
            trendCooldownUntil_.erase(code);
            forcedTrendCodes_.insert(code);
        } else if (const auto cooldown = trendCooldownUntil_.find(code);
                   cooldown != trendCooldownUntil_.end() && cooldown->second > clock_.monotonicNow()) {
            // Reached when the snapshot is young but does not fit the fund, and no new figure has
            // come in. Here the cooldown prevents asking for the same thing again and again.
            continue;
        }

        // The set also holds codes whose batch is in flight, so membership alone does not mean
        // that the code is still in the queue.
        if (!queuedTrendCodes_.contains(code)) {
            queuedTrendCodes_.insert(code);
            if (prioritize) {
                priority.push_back(code);
            } else {
                trendQueue_.push_back(code);
            }
            continue;
        }
        // The same fund may be given twice; its code already has a place.
        if (inPriority(code)) {
            continue;
        }
        const auto waiting = std::find(trendQueue_.begin(), trendQueue_.end(), code);
        if (waiting == trendQueue_.end()) {
            // Its batch is in flight: fetch it once more after that batch.
            trendQueue_.push_front(code);
        } else if (prioritize) {
            // Moves a waiting code from its old place to the priority block.
            trendQueue_.erase(waiting);
            priority.push_back(code);
        }
    }
    // Inserted as one block to keep the given order: with C and D waiting, new codes A and B give
    // A, B, C, D. Pushing them to the front one by one would reverse them.
    trendQueue_.insert(trendQueue_.begin(), priority.begin(), priority.end());
    startConsecutiveTrendDrain();
}

// Can be called at any time: it does nothing while a drain is running, while the queue is empty or
// while draining is deferred.
void VarneloController::startConsecutiveTrendDrain() {
    if (disposed_ || trendQueue_.empty() || _shouldDeferConsecutiveTrendDrain() || trendDrain_) {
        return;
    }
    SharedResult<> drain;
    trendDrain_ = drain;
    detach(_runConsecutiveTrendDrain(drain), "连涨连跌队列处理失败");
}

QCoro::Task<> VarneloController::_runConsecutiveTrendDrain(SharedResult<> drain) {
    auto draining = capture<void>(_drainConsecutiveTrendQueue());
    Captured<void> outcome = co_await std::move(draining);
    // The slot must be free before the restart below, or startConsecutiveTrendDrain() would take
    // this finished drain for a running one.
    if (trendDrain_ && *trendDrain_ == drain) {
        trendDrain_.reset();
    }
    drain.setValue();
    // Picks up codes that were queued after the loop made its last check.
    startConsecutiveTrendDrain();
    _releaseHeapAfterRun();
    // An error is rethrown last, so it cannot skip the clean-up and the restart.
    std::move(outcome).get();
}

QCoro::Task<> VarneloController::_drainConsecutiveTrendQueue() {
    while (true) {
        // Checked before each pass, because the previous one waited. The test for an empty queue
        // also protects the pass, which reads the front code without looking.
        if (disposed_ || trendQueue_.empty() || _shouldDeferConsecutiveTrendDrain()) {
            co_return;
        }
        const std::optional<std::string> userId = _activeUserId();
        if (!userId || loadedUserId_ != userId) {
            co_return;
        }
        auto pass = _drainConsecutiveTrendPass(*userId);
        const bool goOn = co_await std::move(pass);
        if (!goOn) {
            co_return;
        }
    }
}

QCoro::Task<bool> VarneloController::_drainConsecutiveTrendPass(std::string userId) {
    // The batch: codes of the head code's force state, in queue order, at most 200.
    const bool forceState = forcedTrendCodes_.contains(trendQueue_.front());
    std::vector<std::string> batch;
    std::deque<std::string> rest;
    for (std::string& code : trendQueue_) {
        if (batch.size() < kTrendBatchLimit && forcedTrendCodes_.contains(code) == forceState) {
            batch.push_back(std::move(code));
        } else {
            rest.push_back(std::move(code));
        }
    }
    trendQueue_ = std::move(rest);
    // Taken before the first wait. resetConsecutiveTrendQueue() bumps it, which tells this pass
    // that the queue it took its codes from is gone.
    const std::uint64_t generation = trendQueueGeneration_.current();
    // A copy for this batch, since the shared set can gain codes while the pass is waiting.
    CodeSet forced;
    for (const std::string& code : batch) {
        if (forcedTrendCodes_.contains(code)) {
            forced.insert(code);
        }
    }
    // Queued and forced codes are those still waiting once the pass is over (a code asked for again
    // while in flight went back into the queue).
    const auto finishPass = [this, generation] {
        // After a reset the sets belong to a new queue, and an old pass must not rebuild them.
        if (!trendQueueGeneration_.isCurrent(generation)) {
            return;
        }
        CodeSet queued;
        CodeSet stillForced;
        for (const std::string& code : trendQueue_) {
            queued.insert(code);
            if (forcedTrendCodes_.contains(code)) {
                stillForced.insert(code);
            }
        }
        queuedTrendCodes_ = std::move(queued);
        forcedTrendCodes_ = std::move(stillForced);
    };
    const auto holds = [this, &userId, generation] {
        return _isActiveTrendUser(userId) && trendQueueGeneration_.isCurrent(generation);
    };

    TrendSnapshotsByCode cached;
    {
        auto loading = capture<TrendSnapshotsByCode>(_untilDisposed(trendSnapshots_.loadCached(batch)));
        Captured<TrendSnapshotsByCode> loaded = co_await std::move(loading);
        // A failed cache read is not fatal: the request then goes out without known versions.
        if (loaded.error) {
            debugPrintFailure("连涨连跌本地缓存读取失败，继续请求服务端", loaded.error);
        } else {
            cached = std::move(*loaded.value);
        }
    }
    if (!holds()) {
        finishPass();
        co_return false;
    }

    KnownTrendVersions knownVersions;
    for (const auto& [code, snapshot] : cached) {
        // Forced codes are sent without a version, so the server is not told of a copy it could
        // call unchanged.
        if (!forced.contains(code)) {
            knownVersions[code] = snapshot.version;
        }
    }
    std::vector<const FundSummary*> batchFunds;
    for (const std::string& code : batch) {
        // These pointers lead into the published map. They are used up while building the request,
        // before the wait, after which a new publication could have freed that state.
        batchFunds.push_back(published_ ? published_->fundsByCode->find(code) : nullptr);
    }
    auto fetching = capture<ConsecutiveTrendBatchResult>(_untilDisposed(trendSnapshots_.fetchBatch(
        batch, !forced.empty(), std::move(knownVersions), _latestOfficialNavs(batchFunds))));
    Captured<ConsecutiveTrendBatchResult> fetched = co_await std::move(fetching);
    std::exception_ptr failure = fetched.error;

    if (!failure) {
        if (!holds()) {
            finishPass();
            co_return false;
        }
        const ConsecutiveTrendBatchResult& result = *fetched.value;
        std::vector<ConsecutiveTrendSnapshot> applied = result.snapshots;
        // For an unchanged code the answer carries no snapshot, so the cached one is applied in
        // its place.
        for (const std::string& code : result.unchangedCodes) {
            if (const auto found = cached.find(code); found != cached.end()) {
                applied.push_back(found->second);
            }
        }
        // Applied before saving, so the result is visible even if the local cache cannot be
        // written.
        _applyConsecutiveTrendSnapshots(applied);
        std::vector<ConsecutiveTrendSnapshot> valid;
        for (const ConsecutiveTrendSnapshot& snapshot : applied) {
            if (isValidConsecutiveTrendSnapshotPayload(snapshot.toJson())) {
                valid.push_back(snapshot);
            }
        }
        if (!valid.empty()) {
            auto saving = capture<void>(_untilDisposed(trendSnapshots_.save(std::move(valid))));
            const Captured<void> saved = co_await std::move(saving);
            if (saved.error) {
                debugPrintFailure("连涨连跌本地缓存保存失败，保留内存结果", saved.error);
            }
        }
        // The save was another wait. After a reset, the cooldowns and counts below would land in
        // the maps of the new queue.
        if (!trendQueueGeneration_.isCurrent(generation)) {
            co_return false;
        }
        const Duration restUntil = clock_.monotonicNow() + kTrendRest;
        // Holds freshly fetched snapshots, not the unchanged ones. The pointers stay valid because
        // the batch result lives until the end of the pass.
        std::map<std::string, const ConsecutiveTrendSnapshot*, std::less<>> fetchedByCode;
        for (const ConsecutiveTrendSnapshot& snapshot : result.snapshots) {
            fetchedByCode[snapshot.code] = &snapshot;
        }
        for (const std::string& code : batch) {
            const auto found = fetchedByCode.find(code);
            const ConsecutiveTrendSnapshot* snapshot = found != fetchedByCode.end() ? found->second : nullptr;
            if (result.failedCodes.contains(code) ||
                (snapshot != nullptr && (snapshot->status == kTrendStatusUnavailable ||
                                         snapshot->status == kTrendStatusIncomplete))) {
                // Forgetting the key makes the same figure look new again, so the next prefetch
                // may ask for it despite the cooldown if the fund still has no current snapshot.
                trendRealNavKeys_.erase(code);
            }
            if (snapshot != nullptr && published_) {
                if (const FundSummary* fund = published_->fundsByCode->find(code)) {
                    const Json map = snapshot->toJson();
                    // No cooldown is needed here, since the prefetch skips a fund with such a
                    // snapshot anyway.
                    if (_isCurrentSnapshot(*fund, &map, clock_) && _snapshotDays(&map) > 3) {
                        continue;
                    }
                }
            }
            // A request that went through ends the row of failures, even for codes it lists as
            // failed. The cooldown still applies to them.
            trendFailureCounts_.erase(code);
            trendCooldownUntil_[code] = restUntil;
        }
        finishPass();
        co_return true;
    }

    if (disposed_ || !appForeground_ || !holds()) {
        finishPass();
        co_return false;
    }
    // The request failed: the stored snapshots stand in where they still fit the fund.
    auto reloading = capture<TrendSnapshotsByCode>(_untilDisposed(trendSnapshots_.loadCached(batch)));
    Captured<TrendSnapshotsByCode> reloaded = co_await std::move(reloading);
    if (reloaded.error) {
        debugPrintFailure("连涨连跌失败回退时本地缓存读取失败", reloaded.error);
    }
    if (!holds()) {
        finishPass();
        co_return false;
    }
    if (reloaded.value && !reloaded.value->empty()) {
        std::vector<ConsecutiveTrendSnapshot> fallback;
        for (const auto& [code, snapshot] : *reloaded.value) {
            const FundSummary* fund = published_ ? published_->fundsByCode->find(code) : nullptr;
            if (fund == nullptr || !_shouldRevalidate(*fund)) {
                fallback.push_back(snapshot);
            }
        }
        _applyConsecutiveTrendSnapshots(fallback);
    }
    const bool incompatible = _isCompatibilityFailure(failure);
    // Measured on the monotonic clock, so a change of the system time neither shortens nor
    // lengthens the rest.
    const Duration restUntil = clock_.monotonicNow() + (incompatible ? kIncompatibleTrendRest : kTrendRest);
    for (const std::string& code : batch) {
        const FundSummary* fund = published_ ? published_->fundsByCode->find(code) : nullptr;
        if (fund != nullptr) {
            const Json* stored = _storedSnapshot(*fund);
            if (_isCurrentSnapshot(*fund, stored, clock_) && _snapshotDays(stored) > 3) {
                continue;
            }
        }
        const auto count = trendFailureCounts_.find(code);
        const int failures = count != trendFailureCounts_.end() ? count->second : 0;
        // Failures one to three store the counts 1, 2 and 3 and each schedule a retry. On the
        // fourth, 3 + 1 exceeds the limit: the count is cleared and the code just rests. An
        // incompatible answer goes there directly.
        if (failures + 1 > kTrendMaxFailuresInARow || incompatible) {
            trendFailureCounts_.erase(code);
            trendRealNavKeys_.erase(code);
        } else {
            trendFailureCounts_[code] = failures + 1;
            _scheduleConsecutiveTrendRetry(code, forced.contains(code), generation);
        }
        // Set even when a retry is scheduled. The retry timer puts the code straight into the
        // queue, so this rest does not hold it back.
        trendCooldownUntil_[code] = restUntil;
    }
    debugPrintFailure("连涨连跌批量核验失败，保留本地快照", failure);
    finishPass();
    // The failure has been dealt with for this batch, so the drain goes on with the remaining
    // codes.
    co_return true;
}

void VarneloController::_scheduleConsecutiveTrendRetry(std::string code, bool forced,
                                                       std::uint64_t generation) {
    // Drops timers that have already fired, so the list does not grow with each failure.
    std::erase_if(trendRetryTimers_, [](const TimerHandle& timer) { return !timer.isActive(); });
    trendRetryTimers_.push_back(clock_.schedule(kTrendRetryDelay, [this, code, forced, generation] {
        // A reset after scheduling makes the retry pointless, as its code belongs to a queue that
        // has been cleared.
        if (disposed_ || !trendQueueGeneration_.isCurrent(generation)) {
            return;
        }
        if (std::find(trendQueue_.begin(), trendQueue_.end(), code) == trendQueue_.end()) {
            trendQueue_.push_front(code);
        }
        // The finished pass took the code out of this set, so it is entered again along with its
        // force state. Otherwise a prefetch would queue it a second time.
        queuedTrendCodes_.insert(code);
        if (forced) {
            forcedTrendCodes_.insert(code);
        }
        startConsecutiveTrendDrain();
    }));
}

void VarneloController::_applyConsecutiveTrendSnapshots(
    const std::vector<ConsecutiveTrendSnapshot>& snapshots) {
    if (!published_) {
        return;
    }
    // The map is copied when the first real change turns up. If the stored snapshots are all kept,
    // nothing is copied or published.
    std::optional<FundMap> funds;
    for (const ConsecutiveTrendSnapshot& snapshot : snapshots) {
        // Once a copy exists it is read instead, so a second snapshot for the same code is
        // compared with the first and not with the old value.
        const FundSummary* fund =
            funds ? funds->find(snapshot.code) : published_->fundsByCode->find(snapshot.code);
        if (fund == nullptr) {
            continue;
        }
        if (const Json* stored = _storedSnapshot(*fund);
            stored != nullptr && _keepsStoredSnapshot(*stored, snapshot)) {
            continue;
        }
        Json map = fund->raw();
        map[kSnapshotKey] = snapshot.toJson();
        if (!funds) {
            funds = *published_->fundsByCode;
        }
        funds->insertOrAssign(snapshot.code, FundSummary::fromJson(map));
    }
    if (funds) {
        _publish(published_->copyWith({.fundsByCode = SharedValue<FundMap>(std::move(*funds))}));
    }
}

// Fills in cached snapshots for funds that have none and leaves existing ones alone. It works on
// the given state and publishes nothing; without a change the same pointer comes back. A failed
// cache read reaches the caller.
QCoro::Task<StatePtr> VarneloController::hydrateConsecutiveTrendSnapshots(StatePtr state) {
    if (!state || state->fundsByCode->empty()) {
        co_return state;
    }
    std::vector<std::string> codes;
    codes.reserve(state->fundsByCode->size());
    for (const auto& [code, fund] : *state->fundsByCode) {
        codes.push_back(code);
    }
    auto loading = trendSnapshots_.loadCached(std::move(codes));
    const TrendSnapshotsByCode cached = co_await std::move(loading);
    std::optional<FundMap> funds;
    for (const auto& [code, snapshot] : cached) {
        const FundSummary* fund = state->fundsByCode->find(code);
        if (fund == nullptr || _storedSnapshot(*fund) != nullptr) {
            continue;
        }
        Json map = fund->raw();
        map[kSnapshotKey] = snapshot.toJson();
        if (!funds) {
            funds = *state->fundsByCode;
        }
        funds->insertOrAssign(code, FundSummary::fromJson(map));
    }
    if (!funds) {
        co_return state;
    }
    co_return state->copyWith({.fundsByCode = SharedValue<FundMap>(std::move(*funds))});
}

QCoro::Task<> VarneloController::prefetchLocalConsecutiveTrends(std::vector<FundSummary> funds) {
    const std::optional<std::string> userId = _activeUserId();
    if (disposed_ || !appForeground_ || !userId || loadedUserId_ != userId) {
        co_return;
    }
    // Makes earlier local lookups stale, including those of refreshLocalConsecutiveTrends(), which
    // shares this generation. The newest call wins.
    const std::uint64_t generation = localTrendGeneration_.bump();
    std::vector<std::string> codes;
    std::vector<const FundSummary*> given;
    for (const FundSummary& fund : funds) {
        codes.push_back(fund.code());
        // Points into the parameter, which lives in the coroutine frame and so survives the wait.
        given.push_back(&fund);
    }
    auto loading =
        _untilDisposed(trendSnapshots_.loadLocalSnapshots(std::move(codes), _latestOfficialNavs(given)));
    const TrendSnapshotsByCode snapshots = co_await std::move(loading);
    if (localTrendGeneration_.isCurrent(generation) && _isActiveTrendUser(*userId) && !snapshots.empty()) {
        _applyConsecutiveTrendSnapshots(_values(snapshots));
    }
}

QCoro::Task<> VarneloController::refreshLocalConsecutiveTrends(std::vector<FundSummary> funds,
                                                               std::vector<std::string> priorityCodes) {
    const std::optional<std::string> userId = _activeUserId();
    if (disposed_ || !appForeground_ || manualSyncRunning_ || !userId || loadedUserId_ != userId) {
        co_return;
    }
    const std::uint64_t generation = localTrendGeneration_.bump();
    const Duration started = clock_.monotonicNow();
    std::vector<const FundSummary*> due;
    for (const FundSummary& fund : funds) {
        const auto retry = localTrendRetryAfter_.find(fund.code());
        // Funds whose last local refresh failed stay out until their time has come; the exact
        // moment already counts as due.
        if (retry == localTrendRetryAfter_.end() || retry->second <= started) {
            due.push_back(&fund);
        }
    }
    LatestOfficialNavs inputs = _latestOfficialNavs(due);
    if (inputs.empty()) {
        co_return;
    }
    std::vector<std::string> codes;
    // Taken from the inputs rather than the funds, so codes without a NAV date or a finite daily
    // change are not asked for.
    for (const auto& [code, nav] : inputs) {
        codes.push_back(code);
    }
    // The service may call it after disposal: the token outlives the controller, `this` may not.
    std::function<void(std::vector<std::string>)> onFailed = [this, disposal = disposeToken_, generation,
                                                              started](std::vector<std::string> failed) {
        // The token is tested first, because reading the generation already needs a living
        // controller.
        if (disposal.isCancelled() || !localTrendGeneration_.isCurrent(generation)) {
            return;
        }
        for (std::string& code : failed) {
            // Counted from the start of the refresh, not from the failure: started at 1000
            // seconds, the code is due again at 1300.
            localTrendRetryAfter_[std::move(code)] = started + kTrendRest;
        }
    };
    auto refreshing = _untilDisposed(trendSnapshots_.refreshMissingTails(
        std::move(codes), std::move(inputs), std::move(onFailed), std::move(priorityCodes)));
    const TrendSnapshotsByCode snapshots = co_await std::move(refreshing);
    if (localTrendGeneration_.isCurrent(generation) && _isActiveTrendUser(*userId) && !snapshots.empty()) {
        _applyConsecutiveTrendSnapshots(_values(snapshots));
    }
}

// Empties the queue for a new user, the background or disposal. Bumping both generations makes
// coroutines that are still waiting drop their results. The drain slot is left alone: a running
// drain frees it itself and then starts again if codes have been queued meanwhile.
void VarneloController::resetConsecutiveTrendQueue() {
    trendSnapshots_.cancelRemoteRequests();
    trendSnapshots_.cancelLocalRequests();
    localTrendGeneration_.bump();
    localTrendRetryAfter_.clear();
    trendQueueGeneration_.bump();
    queuedTrendCodes_ = {};
    trendQueue_.clear();
    forcedTrendCodes_ = {};
    trendCooldownUntil_.clear();
    trendFailureCounts_.clear();
    trendRealNavKeys_.clear();
    for (TimerHandle& timer : trendRetryTimers_) {
        timer.cancel();
    }
    trendRetryTimers_.clear();
}

} // namespace varnelo
