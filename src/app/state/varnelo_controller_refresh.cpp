/*
 * Refreshes the market data of the tracked funds. runScheduledRefresh keeps one flight at a time
 * and queues the strongest trigger that arrives meanwhile; a pass resolves the schedule window,
 * prepares the ledger, picks the modes and runs them one after another. A mode run ranks the due
 * funds, fetches them in chunks and merges the answers onto the state published by then, so that
 * edits made meanwhile survive. Waits can let in a sign-out, a sync or an edit, so the run checks
 * canCommit and rebases after them. Public snapshots reach the published funds by their own path.
 */
#include "app/state/varnelo_controller.h"

#include "app/services/automatic_valuation_source_service.h"
#include "app/services/controller_ports.h"
#include "app/services/fund_refresh_executor.h"
#include "app/services/fund_refresh_ledger_coordinator.h"
#include "app/services/fund_refresh_policy_service.h"
#include "app/services/refresh_progress_presenter.h"
#include "app/services/refresh_status_formatter.h"
#include "core/async/capture.h"
#include "core/async/detach.h"
#include "core/async/later_turn.h"
#include "core/async/run_on_pool.h"
#include "core/json/json.h"
#include "core/json/json_text.h"
#include "core/log/log.h"
#include "core/log/step_probe.h"
#include "core/platform/heap_release.h"
#include "core/text/unicode_text.h"
#include "data/services/portfolio/holding_platform_service.h"
#include "data/services/refresh/fund_refresh_policy.h"

#include <QThreadPool>

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <span>
#include <string_view>
#include <tuple>

namespace varnelo {

namespace {

using StatePtr = std::shared_ptr<const VarneloDataState>;

// What a refresh run carries from its progress fund onto the latest published fund.
constexpr std::array<std::string_view, 14> kRealtimeKeys = {
    "dwjz",
    "jzrq",
    "gsz",
    "gszzl",
    "gztime",
    "zzl",
    "lastNav",
    "valuationPendingRefresh",
    "realNavPendingRefresh",
    "releaseRefreshIdentity",
    "closeValuationVerifiedDate",
    "closeValuationFinalizationMethod",
    "closeValuationPolicyVersion",
    "closeValuationSourceId",
};

// How long a touch lifts a fund in the batch order. Older touches are removed when the next batch
// is started, not by a timer.
constexpr Duration kTouchLifetime = std::chrono::seconds(300);
constexpr int kChunkSize = 30;
constexpr int kRealNavWindowChunkSize = 20;
// Fetches a chunk starts in one turn of the event loop: handing 30 requests to Qt at once held the
// loop for 8-17 ms, 10 up to 7 ms on a cold first turn, and the replies come back only a latency
// later anyway.
constexpr std::size_t kFetchStartsPerTurn = 5;
constexpr int kMaxBatchTotal = 1048576;

// Cold start and manual share the top rank. higherPriorityRefreshTrigger replaces only on a
// strictly higher rank, so of these two the one that was queued first stays.
int _queueRank(ScheduledRefreshTrigger trigger) {
    switch (trigger) {
    case ScheduledRefreshTrigger::periodic:
        return 0;
    case ScheduledRefreshTrigger::resume:
        return 1;
    case ScheduledRefreshTrigger::cloudHydration:
        return 2;
    case ScheduledRefreshTrigger::coldStart:
    case ScheduledRefreshTrigger::manual:
        return 3;
    }
    return 0;
}

bool _isRealNavWindow(MarketRefreshWindow window) {
    return window == MarketRefreshWindow::realNavSessionWarmup ||
           window == MarketRefreshWindow::realNavSessionPeak ||
           window == MarketRefreshWindow::realNavSessionLate;
}

bool _isCompletionWindow(MarketRefreshWindow window) {
    return window == MarketRefreshWindow::valuationCloseSnapshot ||
           window == MarketRefreshWindow::valuationFrozenAfterClose || _isRealNavWindow(window);
}

// Triggers that bypass the fetch caches.
bool _forcesFetch(ScheduledRefreshTrigger trigger) {
    return trigger == ScheduledRefreshTrigger::coldStart || trigger == ScheduledRefreshTrigger::manual ||
           trigger == ScheduledRefreshTrigger::cloudHydration;
}

// A null value counts as absent, which is what makes the merge below remove such a key. The result
// points into `map` and is good only while that map stands unchanged.
const Json* _presentValue(const Json& map, std::string_view key) {
    const auto found = map.find(std::string(key));
    return found == map.end() || found->is_null() ? nullptr : &*found;
}

// A name equal to the code counts as no name. If the latest fund 000001 is named "000001" and the
// run brought "Growth", the result is "Growth"; a real name on the latest fund wins over whatever
// the run brought.
std::string _mergedName(const FundSummary& latest, const FundSummary& progress) {
    if (!trimText(latest.name()).empty() && latest.name() != latest.code()) {
        return latest.name();
    }
    if (!trimText(progress.name()).empty() && progress.name() != progress.code()) {
        return progress.name();
    }
    return latest.name();
}

// Where the estimate came from: carried with it only while nobody chose another source meanwhile.
constexpr std::array<std::string_view, 2> kSourceKeys = {"dataSource", "valuationSource"};

// Whether the run's source of `progress` goes onto `latest`: the latest fund still holds the source
// the run fetched with (a source chosen since is newer than the run's answer).
bool _carriesSource(const FundSummary& latest, const FundSummary& progress,
                    const FundSourcesAtFetch* sourcesAtFetch) {
    if (sourcesAtFetch == nullptr || latest.dataSource() == progress.dataSource()) {
        return false;
    }
    // Fetched with source A and answered by B, the fund takes B while the latest one still holds
    // A. If it holds C by now, C stays. A fund with no noted fetch keeps its source as well.
    const auto fetchedWith = sourcesAtFetch->find(latest.code());
    return fetchedWith != sourcesAtFetch->end() && fetchedWith->second == latest.dataSource();
}

// The latest fund with the progress fund's realtime keys; a key absent or null there is removed
// (evidence dropped by the run must not come back). The latest fund itself when nothing differs.
FundSummary _mergeRealtimeFieldsOntoLatest(const FundSummary& latest, const FundSummary& progress,
                                           const FundSourcesAtFetch* sourcesAtFetch) {
    if (latest.identity() == progress.identity()) {
        return latest;
    }
    const Json& latestMap = latest.raw();
    const Json& progressMap = progress.raw();
    const std::string name = _mergedName(latest, progress);
    const bool source = _carriesSource(latest, progress, sourcesAtFetch);
    // This pass only looks for a difference, so that an unchanged fund is returned as it is and no
    // map is copied. A stored code that differs from latest.code() counts as one, since the copy
    // below writes the code back.
    bool differs = source || name != latest.name() || asString(jsonField(latestMap, "code")) != latest.code();
    for (const std::string_view key : kRealtimeKeys) {
        if (differs) {
            break;
        }
        const Json* wanted = _presentValue(progressMap, key);
        const auto held = latestMap.find(std::string(key));
        // A wanted value differs when the key is missing or holds something else. With no wanted
        // value, any stored entry differs, even a null one, because the copy below would erase it.
        differs = wanted != nullptr ? held == latestMap.end() || *held != *wanted : held != latestMap.end();
    }
    if (!differs) {
        return latest;
    }
    Json map = latestMap;
    for (const std::string_view key : kRealtimeKeys) {
        if (const Json* wanted = _presentValue(progressMap, key)) {
            map[std::string(key)] = *wanted;
        } else {
            map.erase(std::string(key));
        }
    }
    if (source) {
        // Unlike a realtime key, a source key that the progress fund lacks is not erased: the
        // latest fund keeps its own value.
        for (const std::string_view key : kSourceKeys) {
            if (const Json* wanted = _presentValue(progressMap, key)) {
                map[std::string(key)] = *wanted;
            }
        }
    }
    map["name"] = name;
    map["code"] = latest.code();
    return FundSummary::fromJson(map);
}

// A refresh run's progress: the state as last built plus the funds answered since, kept apart so
// that an answer costs only its own fund. The state's fund map is rebuilt (one copy) only when the
// whole state is asked for (a rebase, the end of the run). A publication in line with the published
// state needs only the funds answered since the last one: those are kept apart as well.
class _RefreshRunProgress {
public:
    explicit _RefreshRunProgress(StatePtr state)
        : state_(std::move(state)) {}

    // An answered fund hides the one in state_, which may be older until state() folds the answers
    // in. The pointer leads into one of these maps, so use it before the next setFund, state() or
    // replace.
    const FundSummary* find(std::string_view code) const {
        if (const FundSummary* fund = answered_.find(code)) {
            return fund;
        }
        return state_->fundsByCode->find(code);
    }
    // The source the fund held when its fetch started (the first fetch of the run counts).
    void noteFetch(const std::string& code, const FundSummary* fund) {
        if (fund != nullptr) {
            sourcesAtFetch_.try_emplace(code, fund->dataSource());
        }
    }
    const FundSourcesAtFetch* sourcesAtFetch() const { return &sourcesAtFetch_; }
    // Goes into both maps because they are emptied at different times: answered_ when state()
    // folds it in, unpublished_ when a publication succeeds.
    void setFund(const std::string& code, FundSummary fund) {
        unpublished_.insertOrAssign(code, fund);
        answered_.insertOrAssign(code, std::move(fund));
    }
    void change(VarneloDataStateChanges changes) { state_ = state_->copyWith(std::move(changes)); }
    // Replaces the whole state (a rebase onto a newer published one); answered funds stay answered.
    void replace(StatePtr state) {
        state_ = std::move(state);
        everyFundUnpublished_ = true;
    }
    // The run's status fields as they stand; its fund map may lack the funds answered since the
    // last call of state().
    const VarneloDataState& status() const { return *state_; }
    const StatePtr& state() {
        if (!answered_.empty()) {
            FundMap funds = *state_->fundsByCode;
            for (const auto& [code, fund] : answered_) {
                funds.insertOrAssign(code, fund);
            }
            // Emptied because the new state holds these funds now. unpublished_ stays as it is:
            // folding the answers in publishes nothing.
            answered_ = FundMap();
            state_ = state_->copyWith({.fundsByCode = std::move(funds)});
        }
        return state_;
    }
    // The funds to carry onto the published state; none means every fund of the run (after a rebase).
    const FundMap* unpublishedFunds() const { return everyFundUnpublished_ ? nullptr : &unpublished_; }
    void markPublished() {
        unpublished_ = FundMap();
        everyFundUnpublished_ = false;
    }

private:
    StatePtr state_;
    FundMap answered_;
    FundMap unpublished_;
    FundSourcesAtFetch sourcesAtFetch_;
    // While this is set, unpublishedFunds() returns null and the callers merge the run's whole
    // fund map. markPublished lowers it.
    bool everyFundUnpublished_ = false;
};

// Outcomes of one chunk in the order they complete.
struct OutcomeInbox {
    std::deque<FundRefreshFetchOutcome> arrived;
    std::optional<SharedResult<>> signal;

    void push(FundRefreshFetchOutcome outcome) {
        arrived.push_back(std::move(outcome));
        if (signal) {
            // The signal is taken out of its slot before it is set: setting it may resume the
            // reader, which may store its next signal there, and a reset afterwards would lose
            // that one.
            SharedResult<> waking = *signal;
            signal.reset();
            waking.setValue();
        }
    }
};

// Holds the inbox through a shared pointer, so an answer that comes after the run has returned
// early still has somewhere to go; nobody reads it then.
QCoro::Task<> _deliverOutcome(QCoro::Task<FundRefreshFetchOutcome> fetching,
                              std::shared_ptr<OutcomeInbox> inbox) {
    FundRefreshFetchOutcome outcome = co_await std::move(fetching);
    inbox->push(std::move(outcome));
}

// Made for one reader at a time: the slot holds one signal, and a second waiting reader would
// overwrite that of the first. The loop looks at the queue again after each wake-up.
QCoro::Task<FundRefreshFetchOutcome> _nextOutcome(std::shared_ptr<OutcomeInbox> inbox) {
    while (inbox->arrived.empty()) {
        inbox->signal = SharedResult<>();
        const SharedResult<> signal = *inbox->signal;
        co_await signal.wait();
    }
    FundRefreshFetchOutcome outcome = std::move(inbox->arrived.front());
    inbox->arrived.pop_front();
    co_return outcome;
}

// Forgets the work in flight held in `field` when it is still `flight` (a newer one may have taken its
// place).
void _endFlight(std::optional<SharedResult<>>& field, const SharedResult<>& flight) {
    if (field && *field == flight) {
        field.reset();
    }
}

// Callers empty their field with _endFlight first. A waiter resumed from here then finds no flight
// in its place and can start the next one.
void _completeFlight(SharedResult<>& flight, const std::exception_ptr& error) {
    if (error) {
        flight.setError(error);
    } else {
        flight.setValue();
    }
}

} // namespace

ScheduledRefreshTrigger higherPriorityRefreshTrigger(std::optional<ScheduledRefreshTrigger> current,
                                                     ScheduledRefreshTrigger incoming) {
    if (!current) {
        return incoming;
    }
    return _queueRank(incoming) > _queueRank(*current) ? incoming : *current;
}

// Without an earlier fund, or when the new one lacks a date or a finite zzl, this is no change. An
// earlier fund that lacked either field does differ from a complete new one, so a first value
// counts.
bool hasFundRealNavChanged(const FundSummary* old, const FundSummary& next) {
    if (old == nullptr || !next.jzrq() || trimText(*next.jzrq()).empty() || !next.zzl() ||
        !std::isfinite(*next.zzl())) {
        return false;
    }
    return next.jzrq() != old->jzrq() || next.zzl() != old->zzl();
}

std::shared_ptr<const VarneloDataState>
mergeRefreshProgressWithLatestState(const VarneloDataState& latest, const VarneloDataState& progress,
                                    const OrderedStringSet* codes, const FundSourcesAtFetch* sourcesAtFetch) {
    // No codes means all funds of the progress state. Named codes that it does not hold are passed
    // over.
    if (codes == nullptr) {
        return mergeRefreshProgressWithLatestState(latest, progress, *progress.fundsByCode, sourcesAtFetch);
    }
    FundMap named;
    for (const std::string& code : *codes) {
        if (const FundSummary* fund = progress.fundsByCode->find(code)) {
            named.insertOrAssign(code, *fund);
        }
    }
    return mergeRefreshProgressWithLatestState(latest, progress, named, sourcesAtFetch);
}

std::shared_ptr<const VarneloDataState>
mergeRefreshProgressWithLatestState(const VarneloDataState& latest, const VarneloDataState& progress,
                                    const FundMap& funds, const FundSourcesAtFetch* sourcesAtFetch) {
    // Stays the latest state's own map unless a fund that it still holds differs from the run's.
    // The merge goes over funds that `latest` holds and adds none, so a fund removed during the
    // run does not come back with its answer.
    SharedValue<FundMap> merged = latest.fundsByCode;
    const bool carried = std::any_of(funds.begin(), funds.end(), [&latest](const auto& entry) {
        const FundSummary* held = latest.fundsByCode->find(entry.first);
        return held != nullptr && held->identity() != entry.second.identity();
    });
    if (carried) {
        FundMap next = *latest.fundsByCode;
        for (const auto& [code, progressFund] : funds) {
            if (FundSummary* held = next.find(code)) {
                *held = _mergeRealtimeFieldsOntoLatest(*held, progressFund, sourcesAtFetch);
            }
        }
        merged = std::move(next);
    }
    // The status fields come from the run, not from the latest state. A run without lastRefreshAt
    // keeps the latest time, while a run without a message clears the latest one through the extra
    // flag.
    return latest.copyWith({
        .fundsByCode = merged,
        .lastRefreshAt = progress.lastRefreshAt ? progress.lastRefreshAt : latest.lastRefreshAt,
        .lastSyncMessage = progress.lastSyncMessage,
        .refreshWindow = progress.refreshWindow,
        .clearLastSyncMessage = !progress.lastSyncMessage.has_value(),
    });
}

// ---- Ledger.

FundRefreshLedger& VarneloController::refreshLedger() {
    return ledgerCoordinator().ledger();
}

QCoro::Task<> VarneloController::prepareRefreshLedger(std::shared_ptr<const VarneloDataState> state,
                                                      std::optional<std::string> userId,
                                                      std::optional<Instant> now, bool awaitSave) {
    if (disposed_) {
        co_return;
    }
    const std::optional<std::string> sessionUser = _activeUserId();
    const std::optional<std::string> user = userId ? userId : sessionUser;
    // Without a userId the active user is taken. The ledger is prepared only when the requested,
    // the signed-in and the loaded user agree; with nobody signed in and nobody loaded all three
    // are empty, which passes too.
    if (sessionUser != user || loadedUserId_ != user) {
        co_return;
    }
    auto preparing =
        ledgerCoordinator().prepare(std::move(state), now.value_or(clock_.now()), user, awaitSave);
    co_await std::move(preparing);
}

QCoro::Task<> VarneloController::restoreRefreshLedgerForCurrentState(std::string userId) {
    if (_activeUserId() != userId || loadedUserId_ != userId || !published_) {
        co_return;
    }
    auto preparing = prepareRefreshLedger(published_, userId, clock_.now());
    co_await std::move(preparing);
}

// ---- Services.

FundRefreshPolicyService& VarneloController::refreshPolicy() {
    if (!refreshPolicy_) {
        refreshPolicy_ = std::make_unique<FundRefreshPolicyService>(realtimeMerge_, fundScopes_, clock_);
    }
    return *refreshPolicy_;
}

FundRefreshExecutor& VarneloController::refreshExecutor() {
    if (!refreshExecutor_) {
        refreshExecutor_ =
            std::make_unique<FundRefreshExecutor>(clock_, fundApi_, valuationSources(), realtimeMerge_);
    }
    return *refreshExecutor_;
}

void VarneloController::cancelRefreshFetches() {
    // The member is asked directly: going through refreshExecutor() would build an executor just
    // to cancel nothing.
    if (refreshExecutor_) {
        refreshExecutor_->cancelPending();
    }
}

// ---- Inputs from screens.

void VarneloController::updateUserValuationInterval(Duration interval) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(interval).count();
    // Any other interval falls back to 30 seconds: 120 stays 120, while 45 and 600 both become 30.
    const bool allowed = seconds == 30 || seconds == 60 || seconds == 120 || seconds == 300;
    userValuationInterval_ = std::chrono::seconds(allowed ? seconds : 30);
}

void VarneloController::markFundTouched(const Json& code) {
    std::string text(trimText(asString(code)));
    if (text.empty()) {
        return;
    }
    // Another touch overwrites the time, so the lifetime runs from the latest one.
    recentlyTouchedFunds_[std::move(text)] = clock_.monotonicNow();
}

void VarneloController::reportVisibleFunds(const std::vector<std::string>& codes) {
    CodeSet visible;
    for (const std::string& code : codes) {
        if (std::string normalized = normalizeCode(Json(code)); !normalized.empty()) {
            visible.insert(std::move(normalized));
        }
    }
    // Replaces the earlier report as a whole, so a fund missing from the new one no longer counts
    // as visible. This starts no refresh; the set is read when the next batch is ranked.
    visibleFundCodes_ = std::move(visible);
}

QCoro::Task<> VarneloController::runCompletionRefreshIfDue() {
    if (disposed_) {
        co_return;
    }
    auto resolving = refreshSchedule_.resolve(clock_.now());
    const RefreshScheduleDecision decision = co_await std::move(resolving);
    if (!_isCompletionWindow(decision.window)) {
        co_return;
    }
    // Goes in as periodic, the lowest rank: when a flight is already running, this call waits for
    // it and queues no further pass.
    auto refreshing = runScheduledRefresh(ScheduledRefreshTrigger::periodic);
    co_await std::move(refreshing);
}

// ---- Single-flight scheduled refresh.

void VarneloController::runScheduledRefreshDetached(std::string label, ScheduledRefreshTrigger trigger) {
    detach(runScheduledRefresh(trigger), "后台刷新失败 [" + label + "]");
}

void VarneloController::_deferRefreshForManualSync(ScheduledRefreshTrigger trigger) {
    // Only remembers the trigger. An equal or stronger one that was deferred before stays.
    deferredRefreshTrigger_ = higherPriorityRefreshTrigger(deferredRefreshTrigger_, trigger);
}

QCoro::Task<> VarneloController::runScheduledRefresh(ScheduledRefreshTrigger trigger) {
    if (disposed_ || !appForeground_) {
        co_return;
    }
    if (manualSyncRunning_) {
        _deferRefreshForManualSync(trigger);
        co_return;
    }
    if (initializeFuture_) {
        const SharedResult<> initializing = *initializeFuture_;
        // A failed load is reported to initialize's own caller.
        auto waiting = capture<void>(initializing.wait());
        co_await std::move(waiting);
        // Disposal or a manual sync may have begun during the wait, so both are checked again
        // before a flight is stored.
        if (disposed_) {
            co_return;
        }
        if (manualSyncRunning_) {
            _deferRefreshForManualSync(trigger);
            co_return;
        }
    }
    if (!scheduledRefreshFuture_) {
        SharedResult<> flight;
        // Stored before the run is started: a QCoro task runs at once up to its first wait, and a
        // trigger that comes in during that stretch has to find the flight.
        scheduledRefreshFuture_ = flight;
        // Captured so that the steps below also follow a failure. Otherwise the flight would never
        // settle and its waiters would hang. The error then goes to the waiters through
        // _completeFlight and to this caller through get().
        auto running = capture<void>(_runScheduledRefreshUntilSettled(trigger));
        Captured<void> outcome = co_await std::move(running);
        _endFlight(scheduledRefreshFuture_, flight);
        startConsecutiveTrendDrain();
        _releaseHeapAfterRun();
        _completeFlight(flight, outcome.error);
        std::move(outcome).get();
        co_return;
    }
    // A periodic trigger is content with the flight in progress. Any other asks for a further
    // pass, which the running flight takes up itself when its current pass ends.
    if (trigger != ScheduledRefreshTrigger::periodic) {
        queuedRefreshTrigger_ = higherPriorityRefreshTrigger(queuedRefreshTrigger_, trigger);
    }
    const SharedResult<> inFlight = *scheduledRefreshFuture_;
    co_await inFlight.wait();
    // A flight that failed leaves the queued trigger behind. The first waiter to resume takes it
    // out of the slot and runs it; the others then find the slot empty or a new flight, and
    // return.
    if (!scheduledRefreshFuture_ && queuedRefreshTrigger_) {
        const ScheduledRefreshTrigger queued = *std::exchange(queuedRefreshTrigger_, std::nullopt);
        auto next = runScheduledRefresh(queued);
        co_await std::move(next);
    }
}

QCoro::Task<> VarneloController::_runScheduledRefreshUntilSettled(ScheduledRefreshTrigger trigger) {
    std::optional<ScheduledRefreshTrigger> next = trigger;
    while (next && !disposed_) {
        if (manualSyncRunning_) {
            _deferRefreshForManualSync(*next);
            co_return;
        }
        auto pass = _runScheduledRefreshOnce(*next);
        co_await std::move(pass);
        if (disposed_) {
            co_return;
        }
        // Triggers that arrive during one pass collapse into a single further pass: a resume and a
        // manual one give one pass, with manual.
        next = std::exchange(queuedRefreshTrigger_, std::nullopt);
    }
}

QCoro::Task<> VarneloController::_runScheduledRefreshOnce(ScheduledRefreshTrigger trigger) {
    if (disposed_ || !appForeground_) {
        co_return;
    }
    if (manualSyncRunning_) {
        _deferRefreshForManualSync(trigger);
        co_return;
    }
    const std::optional<std::string> userId = _activeUserId();
    if (!userId || loadedUserId_ != userId) {
        co_return;
    }
    const Instant now = clock_.now();
    auto resolving = refreshSchedule_.resolve(now);
    const RefreshScheduleDecision decision = co_await std::move(resolving);
    if (!_userHolds(*userId)) {
        co_return;
    }
    if (published_) {
        // The run needs the prepared ledger, not its save: the fetches start without waiting for the
        // disk (the run's own local save writes the ledger again).
        auto preparing = prepareRefreshLedger(published_, *userId, now, false);
        co_await std::move(preparing);
        if (!_userHolds(*userId)) {
            co_return;
        }
    }
    // Read only after the waits above, so that the modes are chosen from the newest state. Without
    // one the list stays empty and no mode runs.
    const StatePtr state = published_;
    const FundRefreshTrigger fundTrigger = toFundRefreshTrigger(trigger);
    std::vector<FundRefreshMode> modes;
    if (state) {
        FundRefreshPolicyService& policy = refreshPolicy();
        // A state that was never refreshed gets a valuation run in whatever window it is, provided
        // it tracks a fund.
        const bool forcedFirstValuation =
            !state->lastRefreshAt && !fundScopes_.trackedFundCodes(*state).empty();
        // A trigger other than periodic raises the catch-up. The flag is a member so that later
        // periodic passes can go on with it while a fund is still incomplete.
        if (trigger != ScheduledRefreshTrigger::periodic && policy.countIncompleteRealNav(*state, now) > 0) {
            daytimeRealNavCatchUp_ = true;
        }
        const bool realNavCatchUp = daytimeRealNavCatchUp_ && policy.countIncompleteRealNav(*state, now) >= 1;
        if (state->refreshWindow != decision.window) {
            _publish(state->copyWith({.refreshWindow = decision.window}));
        }
        // Real NAV goes first when both modes are due. The modes run one after another, so the
        // valuation run starts from a state that already has the real NAV answers.
        if (decision.shouldRefreshRealNav || realNavCatchUp) {
            modes.push_back(FundRefreshMode::realNav);
        }
        if (forcedFirstValuation || decision.shouldRefreshValuation ||
            policy.countValuationCandidates(*state, decision, refreshLedger(), now, fundTrigger) > 0) {
            modes.push_back(FundRefreshMode::valuation);
        }
        // With neither mode due a valuation run goes all the same. The need is then resolved fund
        // by fund, and an empty batch ends the run without a fetch.
        if (modes.empty()) {
            modes.push_back(FundRefreshMode::valuation);
        }
    }
    for (const FundRefreshMode mode : modes) {
        // A failed mode throws out of this loop, so a later mode and the source selection below
        // are skipped.
        auto running = _refreshTrackedFundsUnified(decision, _forcesFetch(trigger), mode, fundTrigger);
        co_await std::move(running);
    }
    scheduleAutomaticValuationSourceSelection();
}

QCoro::Task<> VarneloController::_refreshTrackedFundsUnified(RefreshScheduleDecision decision, bool force,
                                                             FundRefreshMode mode,
                                                             FundRefreshTrigger fundTrigger) {
    const std::optional<SharedResult<>> previous = refreshRunChain_;
    SharedResult<> link;
    // The new link is stored before the wait for the previous one, so that a third caller lines up
    // behind the second and not beside it. Runs therefore go one at a time, in the order of their
    // calls.
    refreshRunChain_ = link;
    if (previous) {
        // A failed earlier run does not hold this one back.
        auto waiting = capture<void>(previous->wait());
        co_await std::move(waiting);
    }
    auto running = capture<void>(_refreshAllHoldingsInternal(decision, force, mode, fundTrigger));
    Captured<void> outcome = co_await std::move(running);
    _endFlight(refreshRunChain_, link);
    startConsecutiveTrendDrain();
    _releaseHeapAfterRun();
    _completeFlight(link, outcome.error);
    std::move(outcome).get();
}

// ---- Mode run.

bool VarneloController::_canCommitMarketRefresh(std::uint64_t generation,
                                                const std::optional<std::string>& loadedUser,
                                                const std::optional<std::string>& signedInUser) const {
    // Checked with the values that held when the run began. Once the generation, the user, the
    // foreground or the manual sync has changed, the remaining answers of the run are void and it
    // returns without saving them.
    return !disposed_ && appForeground_ && !manualSyncRunning_ && refreshGeneration_.isCurrent(generation) &&
           _activeUserId() == signedInUser && loadedUserId_ == loadedUser;
}

void VarneloController::_updateDaytimeRealNavCatchUpState(const VarneloDataState& state,
                                                          const RefreshScheduleDecision& decision,
                                                          FundRefreshMode mode, Instant now) {
    // On a trading day outside the real NAV window, with candidates left, a realNav run raises the
    // flag and a valuation run leaves it as it was. In all other cases it is lowered.
    if (decision.isTradingDay && !decision.shouldRefreshRealNav &&
        refreshPolicy().countRealNavCandidates(state, decision, refreshLedger(), now) != 0) {
        daytimeRealNavCatchUp_ = daytimeRealNavCatchUp_ || mode == FundRefreshMode::realNav;
        return;
    }
    daytimeRealNavCatchUp_ = false;
}

// Follows a finished round and can only lower the flag, once the catch-up has no candidates left
// or the schedule itself covers real NAV.
void VarneloController::_updateDaytimeRealNavCatchUpAfterRound(const VarneloDataState& state,
                                                               const RefreshScheduleDecision& decision,
                                                               Instant now) {
    if (daytimeRealNavCatchUp_ &&
        (!decision.isTradingDay || decision.shouldRefreshRealNav ||
         refreshPolicy().countRealNavCandidates(state, decision, refreshLedger(), now) < 1)) {
        daytimeRealNavCatchUp_ = false;
    }
}

void VarneloController::_cleanupRecentTouches() {
    const Duration now = clock_.monotonicNow();
    std::erase_if(recentlyTouchedFunds_,
                  [now](const auto& touch) { return touch.second < now - kTouchLifetime; });
}

// What ranks a due fund, gathered once per run: holdings, visible and recently touched funds.
struct VarneloController::RefreshBatchRanking {
    CodeSet held;
    CodeSet groupHoldings;
    CodeSet visible;
    CodeSet touched;
    ChinaWallTime chinaTime;
    Instant now;
    // Due funds with their rank, in code order.
    std::vector<std::pair<int, std::string>> ranked;
};

VarneloController::RefreshBatchRanking VarneloController::_startRefreshBatch(const VarneloDataState& state) {
    _cleanupRecentTouches();
    const Instant now = clock_.now();
    RefreshBatchRanking ranking{.chinaTime = toChinaTime(now), .now = now};
    ranking.groupHoldings = fundScopes_.groupHoldingCodes(state);
    for (const auto& [key, holding] : *state.holdings) {
        // A holding with no shares left does not make its fund a held one; it can still get the
        // top rank through a group holding.
        if (holding.share() > 0) {
            ranking.held.insert(holdingCodeFromKey(key));
        }
    }
    // Visible and touched funds are copied because planning may pause between slices. A screen
    // that reports other funds meanwhile does not change the order within this batch.
    ranking.visible = visibleFundCodes_;
    for (const auto& [code, touchedAt] : recentlyTouchedFunds_) {
        ranking.touched.insert(code);
    }
    return ranking;
}

void VarneloController::_rankRefreshBatch(RefreshBatchRanking& ranking, const VarneloDataState& state,
                                          const RefreshScheduleDecision& decision, FundRefreshMode mode,
                                          std::span<const std::string> codes,
                                          FundRefreshTrigger fundTrigger) {
    FundRefreshPolicyService& policy = refreshPolicy();
    for (const std::string& code : codes) {
        const FundRefreshNeed need =
            policy.resolveNeed(state, code, decision, refreshLedger(), mode, ranking.chinaTime, ranking.now,
                               fundTrigger, userValuationInterval_);
        // A fund that needs neither kind of refresh is left out, however high it would rank.
        if (!need.runValuation && !need.runRealNav) {
            continue;
        }
        // The first match decides: 0 for held funds, 1 for visible, touched or stale ones, 2 for
        // the rest. A held fund that is also visible stays at 0.
        int priority = 2;
        if (ranking.held.contains(code) || ranking.groupHoldings.contains(code)) {
            priority = 0;
        } else if (ranking.visible.contains(code) || ranking.touched.contains(code) || need.stale) {
            priority = 1;
        }
        ranking.ranked.emplace_back(priority, code);
    }
}

std::vector<std::string> VarneloController::_finishRefreshBatch(RefreshBatchRanking& ranking) {
    // Pairs sort by rank and then by code: (1, 000002), (0, 000009), (0, 000003) come out as
    // 000003, 000009, 000002. The slices in which they were ranked leave no trace in the order.
    std::stable_sort(ranking.ranked.begin(), ranking.ranked.end());
    std::vector<std::string> batch;
    batch.reserve(ranking.ranked.size());
    for (auto& [priority, code] : ranking.ranked) {
        // Moves the codes out of `ranking`, which is used up afterwards.
        batch.push_back(std::move(code));
    }
    return batch;
}

// Plans in one go, without giving the event loop a turn. planRefreshBatch takes the same three
// steps but spreads the ranking over several turns.
std::vector<std::string> VarneloController::buildRefreshBatch(const VarneloDataState& state,
                                                              const RefreshScheduleDecision& decision,
                                                              FundRefreshMode mode,
                                                              const std::vector<std::string>& sortedCodes,
                                                              FundRefreshTrigger fundTrigger) {
    RefreshBatchRanking ranking = _startRefreshBatch(state);
    _rankRefreshBatch(ranking, state, decision, mode, sortedCodes, fundTrigger);
    return _finishRefreshBatch(ranking);
}

QCoro::Task<std::vector<std::string>> VarneloController::planRefreshBatch(
    std::shared_ptr<const VarneloDataState> state, RefreshScheduleDecision decision, FundRefreshMode mode,
    std::vector<std::string> sortedCodes, FundRefreshTrigger fundTrigger, std::size_t sliceSize) {
    RefreshBatchRanking ranking = _startRefreshBatch(*state);
    // The span looks into sortedCodes, which the coroutine holds by value, so it stays valid
    // across the waits below.
    const std::span<const std::string> codes(sortedCodes);
    // A slice of 0 would keep the offset from moving and the loop would not end.
    const std::size_t slice = std::max<std::size_t>(sliceSize, 1);
    for (std::size_t offset = 0; offset < codes.size(); offset += slice) {
        // With a slice of 20, 45 codes wait for a turn before offsets 0, 20 and 40, while 15 codes
        // are ranked at once without any wait.
        if (offset > 0 || codes.size() > slice) {
            // Planning a thousand funds at once would hold the event loop for many frames. A long
            // batch starts on a turn of its own too: the run's start has already filled this one.
            auto turning = _untilDisposed(laterTurn());
            co_await std::move(turning);
        }
        const ScopedStep step("batch plan");
        _rankRefreshBatch(ranking, *state, decision, mode,
                          codes.subspan(offset, std::min(slice, codes.size() - offset)), fundTrigger);
    }
    co_return _finishRefreshBatch(ranking);
}

QCoro::Task<> VarneloController::_refreshAllHoldingsInternal(RefreshScheduleDecision decision, bool force,
                                                             FundRefreshMode mode,
                                                             FundRefreshTrigger fundTrigger) {
    if (disposed_ || !appForeground_) {
        co_return;
    }
    // Read before the first wait: canCommit compares with it later, so a generation that moves on
    // during planning or fetching ends this run.
    const std::uint64_t generation = refreshGeneration_.current();
    if (manualSyncRunning_) {
        co_return;
    }
    // Not const: the run hands it to the pool to be freed at its end.
    StatePtr base = published_;
    if (!base) {
        co_return;
    }
    // The two users are equal from here on. Both are kept because canCommit compares each with its
    // own source, and sign-in and loading can change apart.
    const std::optional<std::string> signedInUser = _activeUserId();
    const std::optional<std::string> loadedUser = loadedUserId_;
    if (!signedInUser || signedInUser != loadedUser) {
        co_return;
    }
    const auto canCommit = [this, generation, loadedUser, signedInUser] {
        return _canCommitMarketRefresh(generation, loadedUser, signedInUser);
    };
    // The same instant goes into each fund's plan, fetch and apply and becomes lastRefreshAt, so a
    // long run is dated by its start and not by its last answer.
    const Instant now = clock_.now();
    const ChinaWallTime chinaTime = toChinaTime(now);
    const CodeSet tracked = fundScopes_.trackedFundCodes(*base);
    if (tracked.empty()) {
        co_return;
    }
    _updateDaytimeRealNavCatchUpState(*base, decision, mode, now);
    std::vector<std::string> sortedCodes = tracked.values();
    std::sort(sortedCodes.begin(), sortedCodes.end());
    auto planning = planRefreshBatch(base, decision, mode, std::move(sortedCodes), fundTrigger);
    const std::vector<std::string> batch = co_await std::move(planning);
    if (!canCommit()) {
        co_return;
    }
    // Nothing is due: apart from the flag, only the schedule window is brought up to date, and no
    // message or save follows.
    if (batch.empty()) {
        hasHoldings_ = false;
        const StatePtr current = published_ ? published_ : base;
        if (current->refreshWindow != decision.window) {
            _publish(current->copyWith({.refreshWindow = decision.window}));
        }
        co_return;
    }

    const RefreshStatusFormatter formatter;
    const std::string scope = formatter.scope();
    const int candidates = static_cast<int>(batch.size());
    _publish(base->copyWith({
        .lastSyncMessage = formatter.message(0, decision, mode, "开始刷新", scope, candidates),
        .refreshWindow = decision.window,
    }));
    // A raised hasHoldings_ gives this run chunks of 30 even in a real NAV window, where a realNav
    // run would otherwise take 20. It is lowered right after, so it serves one run.
    const int chunkSize = hasHoldings_ ? kChunkSize
                          : (mode == FundRefreshMode::realNav && _isRealNavWindow(decision.window))
                              ? kRealNavWindowChunkSize
                              : kChunkSize;
    hasHoldings_ = false;
    _RefreshRunProgress progress(published_ ? published_ : base);
    // Rounds up: 61 candidates in chunks of 30 give (61 + 29) / 30 = 3 batches.
    const int batchTotal = std::clamp((candidates + chunkSize - 1) / chunkSize, 1, kMaxBatchTotal);

    // The published state the progress state was last brought in line with; a rebase is needed only
    // when something else was published since.
    StatePtr syncedWith = published_;
    // The presenter only paces publications; what goes out is the progress as it stands then.
    std::function<void(bool)> publishProgress = [this, canCommit, &syncedWith, &progress](bool) {
        if (!canCommit()) {
            return;
        }
        // Taken before _publish changes published_. Only a publication made in line moves
        // syncedWith on: otherwise the progress still lacks what was published elsewhere, and the
        // next rebase has to bring it in.
        const bool wasInLine = published_ == syncedWith;
        // In line, the published state lacks only the funds answered since; else carry every fund.
        const FundMap* unpublished = wasInLine ? progress.unpublishedFunds() : nullptr;
        const StatePtr merged = [&] {
            const ScopedStep step("progress merge");
            return !published_ ? progress.state()
                   : unpublished != nullptr
                       ? mergeRefreshProgressWithLatestState(*published_, progress.status(), *unpublished,
                                                             progress.sourcesAtFetch())
                       : mergeRefreshProgressWithLatestState(*published_, *progress.state(), nullptr,
                                                             progress.sourcesAtFetch());
        }();
        _publish(merged);
        // The funds count as published only when this very state is the published one now. If not,
        // they stay noted for the next attempt.
        if (published_ == merged) {
            progress.markPublished();
            if (wasInLine) {
                syncedWith = merged;
            }
        }
    };
    // Declared after progress and syncedWith, which its callback refers to, so it is destroyed
    // before them.
    RefreshProgressPresenter<bool> presenter(clock_, std::move(publishProgress));
    // Disposal releases a run waiting for its last publication and cancels the presenter's timer.
    const CancelSubscription releasedOnDispose =
        disposeToken_.onCancel([&presenter](const std::string&) { presenter.dispose(); });

    // responses counts the outcomes received, applied those that brought a result, and updated
    // those whose result changed the fund. An outcome marked both timed out and failed counts as a
    // timeout only.
    int responses = 0;
    int applied = 0;
    int updated = 0;
    int timeouts = 0;
    int failures = 0;
    int chunkNumber = 0;
    const auto statusText = [&](const char* result, bool withChunk) {
        RefreshStatusCounts counts{.updated = updated, .timeoutCount = timeouts, .errorCount = failures};
        if (withChunk) {
            counts.batchIndex = chunkNumber;
            counts.batchTotal = batchTotal;
        }
        return formatter.message(responses, decision, mode, result, scope, candidates, counts);
    };
    const auto rebase = [this, &progress, &syncedWith] {
        if (published_ && published_ != syncedWith) {
            const ScopedStep step("progress rebase");
            // state() folds the answers in first, so find() afterwards gives the merged fund, with
            // any edit made meanwhile, and not the answer as it was applied. replace() also makes
            // the next publication carry all funds again.
            progress.replace(mergeRefreshProgressWithLatestState(*published_, *progress.state(), nullptr,
                                                                 progress.sourcesAtFetch()));
            syncedWith = published_;
        }
    };

    FundRefreshExecutor& executor = refreshExecutor();
    // The next chunk starts only when the answers of this one are in, which bounds the number of
    // fetches under way to one chunk.
    for (std::size_t offset = 0; offset < batch.size(); offset += static_cast<std::size_t>(chunkSize)) {
        if (!canCommit()) {
            presenter.dispose();
            co_return;
        }
        ++chunkNumber;
        const std::size_t end = std::min(batch.size(), offset + static_cast<std::size_t>(chunkSize));
        const auto inbox = std::make_shared<OutcomeInbox>();
        // Each fetch starts from the newest fund (its source is what the answer is measured against).
        rebase();
        for (std::size_t sliceStart = offset; sliceStart < end; sliceStart += kFetchStartsPerTurn) {
            if (sliceStart > offset) {
                try {
                    auto turning = _untilDisposed(laterTurn());
                    co_await std::move(turning);
                } catch (...) {
                    presenter.dispose();
                    throw;
                }
                if (!canCommit()) {
                    presenter.dispose();
                    co_return;
                }
                rebase();
            }
            const ScopedStep step("chunk fetch start");
            // A chunk of 12 funds starts 5, 5 and 2 fetches, with a turn of the event loop between
            // the groups.
            for (std::size_t i = sliceStart; i < std::min(end, sliceStart + kFetchStartsPerTurn); ++i) {
                const std::string& code = batch[i];
                const FundSummary* fund = progress.find(code);
                if (fund == nullptr) {
                    // A fund removed since the run began is still fetched from its old record. Its
                    // answer does no harm: merging onto the published state adds no funds.
                    fund = base->fundsByCode->find(code);
                }
                const RealtimeRefreshPlan plan = refreshPolicy().plan(
                    fund, code, decision, mode, refreshLedger(), now, fundTrigger, userValuationInterval_);
                progress.noteFetch(code, fund);
                // A copy goes to the fetch, because `fund` points into a map that a rebase during
                // the fetch may replace.
                std::optional<FundSummary> held =
                    fund != nullptr ? std::optional<FundSummary>(*fund) : std::nullopt;
                auto fetching =
                    executor.fetch(code, std::move(held), decision, force, refreshLedger(), plan, now, mode);
                // Started and not awaited, so the fetches overlap. The loop below takes their
                // outcomes from the inbox in the order of arrival.
                detach(_deliverOutcome(std::move(fetching), inbox), "基金刷新结果投递失败");
            }
        }
        // Counts answers, not positions: outcome.code names the fund that was answered. As many
        // outcomes are taken as fetches were started, so none is left over for the next chunk.
        for (std::size_t received = offset; received < end; ++received) {
            auto waiting = _nextOutcome(inbox);
            const FundRefreshFetchOutcome outcome = co_await std::move(waiting);
            const ScopedStep step("outcome");
            if (!canCommit()) {
                presenter.dispose();
                co_return;
            }
            if (outcome.timedOut) {
                ++timeouts;
            } else if (outcome.failed) {
                ++failures;
            }
            // Comes before the fund is looked up: an edit may have been published during the wait,
            // and apply has to start from the fund as it is now.
            rebase();
            ++responses;
            // An answer without a result only moves the status text; the fund and lastRefreshAt
            // stay as they are.
            if (!outcome.result) {
                progress.change({
                    .lastSyncMessage = statusText("刷新进行中", true),
                    .refreshWindow = decision.window,
                });
                presenter.submit(true);
                continue;
            }
            const FundSummary* fund = progress.find(outcome.code);
            if (fund == nullptr) {
                fund = base->fundsByCode->find(outcome.code);
            }
            // The optional carries the result out of the try block, which is there to dispose the
            // presenter before an error leaves the run.
            std::optional<FundRefreshApplyResult> applying;
            try {
                const ScopedStep step("outcome apply");
                applying = executor.apply(fund, decision, refreshLedger(), chinaTime, outcome, now);
            } catch (...) {
                presenter.dispose();
                throw;
            }
            FundRefreshApplyResult& result = *applying;
            // Has to be asked before setFund, which may replace the record that `fund` points to.
            const bool realNavChanged = hasFundRealNavChanged(fund, result.summary);
            progress.setFund(outcome.code, result.summary);
            if (result.changed) {
                ++updated;
            }
            progress.change({
                .lastRefreshAt = now,
                .lastSyncMessage = statusText("刷新进行中", true),
                .refreshWindow = decision.window,
            });
            presenter.submit(true);
            if (realNavChanged) {
                prefetchConsecutiveTrendsForFunds({result.summary}, true, true);
            }
            ++applied;
        }
        progress.change({.lastSyncMessage = statusText("刷新进行中", true)});
        presenter.submit(true);
        if (!canCommit()) {
            presenter.dispose();
            co_return;
        }
    }

    // The last progress goes out now: the run's outcome follows at once, and waiting out the
    // throttle's interval for it would only delay the end of every run.
    presenter.publishPendingNow();
    // Ended before the final merge, so that no paced publication can follow the run's outcome and
    // put the progress text back.
    presenter.dispose();
    if (!canCommit()) {
        co_return;
    }
    if (applied > 0) {
        _updateDaytimeRealNavCatchUpAfterRound(*progress.state(), decision, now);
        // One timeout or failure is enough to turn the message of a completed run into that of a
        // partial one.
        const std::string result =
            timeouts == 0 && failures == 0 ? formatter.completed(decision) : std::string("本轮补全完成");
        if (canCommit()) {
            // The run's outcome on the newest published state.
            const auto finalState = [&]() -> StatePtr {
                const ScopedStep step("final merge");
                const FundMap* unpublished = published_ == syncedWith ? progress.unpublishedFunds() : nullptr;
                const StatePtr latest =
                    !published_ ? progress.state()
                    : unpublished != nullptr
                        ? mergeRefreshProgressWithLatestState(*published_, progress.status(), *unpublished,
                                                              progress.sourcesAtFetch())
                        : mergeRefreshProgressWithLatestState(*published_, *progress.state(), nullptr,
                                                              progress.sourcesAtFetch());
                return latest->copyWith({.lastSyncMessage = statusText(result.c_str(), false)});
            };
            StatePtr saving = finalState();
            PersistOptions options;
            if (saving->fundsByCode->size() >= offThreadEncodeFunds_) {
                // Encoding a thousand funds would hold the event loop for frames: it runs on the pool.
                // Whatever is published meanwhile is newer than this run's outcome; the save is then
                // built on it again and encoded here, so it never writes an older state over it.
                const StatePtr seen = published_;
                QThreadPool& pool =
                    payloadEncodePool_ != nullptr ? *payloadEncodePool_ : *QThreadPool::globalInstance();
                // Shared from the start: handing it on copies a pointer, never the payload.
                auto encoding = _untilDisposed(runOnPool(
                    pool, [codec = codec_, saving] { return SharedValue<Json>(codec.encode(*saving)); }));
                // The pool job holds its own copy of the codec and a shared hold on the state, so
                // it reads nothing of the controller while this run waits.
                SharedValue<Json> payload = co_await std::move(encoding);
                if (!canCommit()) {
                    co_return;
                }
                if (!_publishedMovedOn(seen, *loadedUser)) {
                    options.encodedPayload = std::move(payload);
                } else {
                    saving = finalState();
                }
            }
            // Takes place before base, syncedWith and progress are moved into the pool job below.
            // After that move the run must not read them again, and the presenter whose callback
            // refers to them is already disposed.
            _handOffRefreshSave(std::move(saving), *loadedUser, std::move(options));
            // Mostly the run's last hold on the funds as they were before it and on its own states:
            // freeing a thousand funds' records took the UI thread milliseconds at the run's end.
            // States are immutable and shared through atomic counts. Their small blocks then wait in
            // the main heap's fast lists, which the UI thread's next large allocation sorted (2-4 ms
            // at N = 1,000): the pool sorts them.
            startOnPool(*QThreadPool::globalInstance(),
                        [letGo = std::make_shared<std::tuple<StatePtr, StatePtr, _RefreshRunProgress>>(
                             std::move(base), std::move(syncedWith), std::move(progress))]() mutable {
                            // The order matters: the records have to be freed first, or there
                            // would be no freed blocks to sort yet.
                            letGo.reset();
                            consolidateFreedHeapBlocks();
                        });
        }
        co_return;
    }
    // Reached only when no answer was applied. After a timeout or failure the newest state is
    // saved with a failure message and keeps its lastRefreshAt; with neither, nothing is saved.
    if (timeouts > 0 || failures > 0) {
        updated = 0;
        const StatePtr current = published_ ? published_ : base;
        _handOffRefreshSave(current->copyWith({
                                .lastSyncMessage = statusText("本轮补全失败", false),
                                .refreshWindow = decision.window,
                            }),
                            *loadedUser, {});
    }
    // No answer was applied, so the funds as they stood at the start still show what is left to
    // catch up.
    _updateDaytimeRealNavCatchUpAfterRound(*base, decision, now);
}

void VarneloController::_handOffRefreshSave(StatePtr state, std::string userId, PersistOptions options) {
    // Publishes the outcome and queues its save before it returns; the run ends without waiting for
    // the disk. The writer keeps the order of saves and the shut-down waits for its queue. The save's
    // coroutine waits only on the guarded persistence port, which ends its wait inside dispose while
    // the controller still stands; a failed write puts the saved state back as for any save.
    detach(persistLocalState(std::move(state), std::move(userId), std::move(options)),
           "刷新结果本地保存失败");
}

// ---- Public refresh snapshots.

QCoro::Task<> VarneloController::hydratePublicSnapshotsThenRefresh(std::string userId,
                                                                   bool refreshAfterHydration,
                                                                   ScheduledRefreshTrigger trigger) {
    // For another user, or before anything is published, the snapshots are skipped. The refresh
    // below has its own check and does not depend on them.
    if (published_ && _userHolds(userId)) {
        const StatePtr state = published_;
        std::vector<std::string> codes = fundScopes_.trackedFundCodes(*state).values();
        // The service may hand on a batch after disposal: the token outlives the controller.
        std::function<QCoro::Task<>(const std::vector<FundSummary>&)> onBatch =
            [this, disposal = disposeToken_,
             userId](const std::vector<FundSummary>& snapshots) -> QCoro::Task<> {
            // Comes before any use of `this`: after disposal it throws, and the controller is not
            // touched.
            disposal.throwIfCancelled();
            // The lambda is no coroutine itself: it passes on the task, which holds its own copies
            // of both arguments, so its captures are not read once the call has returned.
            return _applyPublicSnapshots(snapshots, userId);
        };
        try {
            auto fetching = _untilDisposed(fundApi_.fetchFundRefreshSnapshots(
                std::move(codes), state->fundsByCode, std::move(onBatch), FundRequestScope()));
            co_await std::move(fetching);
        } catch (...) {
            // Disposal ends the wait with an exception too, and that is no failure to report. Any
            // other error is logged, and the refresh below still starts.
            if (disposed_) {
                co_return;
            }
            debugPrintFailure("公共行情快照恢复失败，继续客户端补全", std::current_exception());
        }
    }
    if (refreshAfterHydration && _userHolds(userId)) {
        runScheduledRefreshDetached("公共快照核验完成", trigger);
    }
}

QCoro::Task<> VarneloController::_applyPublicSnapshots(std::vector<FundSummary> snapshots,
                                                       std::string userId) {
    if (!_userHolds(userId) || snapshots.empty() || !published_) {
        co_return;
    }
    auto resolving = refreshSchedule_.resolve(clock_.now());
    const RefreshScheduleDecision decision = co_await std::move(resolving);
    if (!_userHolds(userId) || !published_) {
        co_return;
    }
    std::vector<FundSummary> changed;
    // The published state with the snapshots merged into the funds it holds.
    const auto mergedOnto = [this, &snapshots, &decision, &changed](const StatePtr& state) {
        // Emptied on each call: a second merge onto a newer state would otherwise list the funds
        // of the first one again.
        changed.clear();
        const ChinaWallTime chinaTime = chinaNow(clock_);
        FundMap funds = *state->fundsByCode;
        for (const FundSummary& snapshot : snapshots) {
            FundSummary* held = funds.find(snapshot.code());
            // Only funds the state holds take a snapshot; one for an unknown code is passed over
            // and adds no fund.
            if (held == nullptr) {
                continue;
            }
            FundSummary merged =
                realtimeMerge_.mergeFundRealtime(held, decision, snapshot, chinaTime, true, true);
            // Compared while `held` still has the old values; the assignment below overwrites them
            // in the copied map.
            if (hasFundRealNavChanged(held, merged)) {
                changed.push_back(merged);
            }
            *held = std::move(merged);
        }
        return state->copyWith({.fundsByCode = std::move(funds)});
    };
    // Remembers the state that `next` is built on, so that a publication during the ledger's
    // preparation can be noticed afterwards.
    const StatePtr seen = published_;
    StatePtr next = mergedOnto(seen);
    auto preparing = prepareRefreshLedger(next, userId);
    co_await std::move(preparing);
    if (!_userHolds(userId) || !published_) {
        co_return;
    }
    if (_publishedMovedOn(seen, userId)) {
        // An edit was published while the ledger was prepared: build on it instead of reverting it.
        next = mergedOnto(published_);
    }
    // Awaited, unlike the save at the end of a refresh run: the trend work below starts only once
    // this call has finished, and a failure here skips it.
    auto persisting = persistLocalState(next, userId);
    co_await std::move(persisting);
    // Lists the funds from the last merge made, so after a rebuild it matches the state that was
    // saved.
    if (!changed.empty()) {
        prefetchConsecutiveTrendsForFunds(changed, true, true);
        std::vector<std::string> changedCodes;
        for (const FundSummary& fund : changed) {
            changedCodes.push_back(fund.code());
        }
        auto local = refreshLocalConsecutiveTrends(changed, std::move(changedCodes));
        co_await std::move(local);
    }
}

} // namespace varnelo
