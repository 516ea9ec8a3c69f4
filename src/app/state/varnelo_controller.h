#pragma once

#include "app/services/disposal_guarded_ports.h"
#include "app/services/fund_scope_service.h"
#include "app/services/ocr_import_service.h"
#include "core/async/clock.h"
#include "core/async/generation_counter.h"
#include "core/async/instant.h"
#include "core/async/race.h"
#include "core/async/serial_chain.h"
#include "core/async/shared_result.h"
#include "core/containers/ordered_set.h"
#include "core/supabase/supabase_auth.h"
#include "data/models/varnelo_data_state.h"
#include "data/services/local/local_cache_service.h"
#include "data/services/portfolio/payload_codec.h"
#include "data/services/portfolio/portfolio_calculator.h"
#include "data/services/refresh/fund_realtime_merge_service.h"
#include "data/services/refresh/refresh_schedule_service.h"
#include "data/services/sync/supabase_auth_service.h"

#include <QCoro/QCoroTask>
#include <QObject>

class QThreadPool;

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace varnelo {

class AccountPort;
class AutomaticValuationSourceService;
class BusinessSyncPayloadService;
class CloudFactsPort;
class ConsecutiveTrendPort;
struct ConsecutiveTrendSnapshot;
class FundRefreshExecutor;
class FundRefreshLedger;
class FundRefreshLedgerCoordinator;
class FundRefreshPolicyService;
class LocalCachePort;
class MarketDataPort;
class ReminderSettingsPort;
class StatePersistencePort;
class SyncQueuePort;
struct AppUserConfigPayload;
struct FundTradeRequest;
struct SyncOperationRecord;

// What the controller is built from. The collaborators must outlive it.
struct VarneloControllerDependencies {
    Clock& clock;
    AccountPort& account;
    LocalCachePort& localCache;
    StatePersistencePort& persistence;
    SyncQueuePort& syncQueue;
    CloudFactsPort& cloudFacts;
    MarketDataPort& marketData;
    // Sync topic: the local mirror of the reminder settings that preference events carry.
    ReminderSettingsPort& reminderSettings;
    // Trend topic: stored, fetched and locally computed consecutive-trend snapshots.
    ConsecutiveTrendPort& trends;
    // The version, "+" and the build number.
    std::string releaseIdentity;
    // The state decoded before the first frame; null when there is none.
    std::shared_ptr<const VarneloDataState> initialState;
};

// The named arguments of VarneloController::commit.
struct CommitOptions {
    // A business edit for the cloud; false for local-only changes (status texts, caches).
    bool syncRemote = false;
    std::string entityType = "config";
    std::string entityId = "snapshot";
    // "patch", "upsert", "replace" or "delete"; "delete" and "clear" may clear the cloud document.
    std::string opType = "patch";
    // None stands for {"source": "apk"}.
    std::optional<Json> operationPatch;
    // Only fund preference fields changed: the patch may go up as a preference patch.
    bool preferencePatchSync = false;
    std::optional<std::string> remoteSuccessMessage;
    std::optional<std::string> remoteFailureMessage;
};

// The named arguments of VarneloController::persistLocalState.
struct PersistOptions {
    // Publish the state before saving it.
    bool publishState = true;
    bool recordAsPersistedBaseline = true;
    // Remove the stored last sync message too.
    bool clearLastSyncMessage = false;
    // Do nothing unless the business mutation version still has this value.
    std::optional<std::int64_t> expectedBusinessMutationVersion;
    // Do nothing unless this very state is still the published one (null: no expectation).
    std::shared_ptr<const VarneloDataState> expectedState;
    // The state was just loaded for the user and is not published yet: saved even while another
    // user's state is still shown. Every other save needs the user's own state on screen.
    bool loadedForUser = false;
    // The codec's payload of this very state, when the caller encoded it already (off the UI thread).
    std::optional<SharedValue<Json>> encodedPayload;
};

// The hub of the application and the only writer of business state. It loads and publishes the
// signed-in user's state, applies every edit through one commit path (publish, save locally,
// queue for the cloud, upload), and follows sessions, foreground and sign-out. The published
// value is loading (null) until a first state exists, then always a state; every publication goes
// out through stateChanged. Everything runs on the UI thread.
//
// The code is split by topic: varnelo_controller.cpp (construction, publishing, guards),
// _initialize.cpp, _commit.cpp, _sessions.cpp, _sync.cpp (queue and uploads), _refresh.cpp (ledger,
// refresh engine), _sources_trends.cpp, _hydration.cpp. Members marked "hook" are the entry points
// of topics built on top of this core; until then they do nothing. They are virtual so tests can
// watch them being called.
//
// Every asynchronous step that started for a user goes on after each wait only while the user
// still holds (_userHolds): not disposed, and both the session's user and loadedUserId_ are still
// that user; otherwise it ends without publishing or saving anything.
class VarneloController : public QObject {
    Q_OBJECT

public:
    explicit VarneloController(VarneloControllerDependencies dependencies, QObject* parent = nullptr);
    ~VarneloController() override;
    VarneloController(const VarneloController&) = delete;
    VarneloController& operator=(const VarneloController&) = delete;

    // ---- Published state.

    // The published state; null while loading.
    std::shared_ptr<const VarneloDataState> state() const { return published_; }
    bool isLoading() const { return published_ == nullptr; }
    // Completes once a state is published, with the state published then (at once, with the state
    // shown now, when one exists); fails with CancelledException when the controller is disposed before.
    QCoro::Task<std::shared_ptr<const VarneloDataState>> firstState() const;

    // ---- Construction and initialisation.

    // Loads the session user's local state and publishes it. Single flight: a second call waits
    // for the running load, then loads again when the session user changed meanwhile.
    QCoro::Task<> initialize();
    bool isSignedIn() const;
    // The account service's current login, read anew at every call; never fails.
    AppSessionState currentSession() const;
    // True when the user is the session's user, the user last published for, and a state exists.
    bool hasPublishedStateForUser(const std::string& userId) const;
    // The published state while it is the signed-in user's own; null otherwise (also while an
    // older user's state is still shown).
    std::shared_ptr<const VarneloDataState> publishedStateOfSignedInUser() const;
    // The user whose business data the controller holds (the active user).
    const std::optional<std::string>& loadedUserId() const { return loadedUserId_; }
    bool isDisposed() const { return disposed_; }

    // ---- Sessions, foreground and sign-out.

    QCoro::Task<> handleSessionChanged(AppSessionState session);
    void setAppForeground(bool foreground);
    bool isAppForeground() const { return appForeground_; }
    QCoro::Task<> resumeFromBackground();
    // No state is published afterwards, and nothing further is done.
    void dispose();
    QCoro::Task<> signOut();

    // Account operations; every error of the account service passes unchanged.
    QCoro::Task<> sendOtp(std::string email);
    QCoro::Task<> verifyOtp(std::string email, std::string code, OtpType type = OtpType::email);
    QCoro::Task<UsernameLoginResult> signInWithUsername(std::string identifier, std::string password);
    QCoro::Task<RegistrationStartResult> startRegistration(std::string email, std::string password,
                                                           std::string username);
    QCoro::Task<> finalizeRegistration(std::string password, std::string username);

    // ---- Commit path and local persistence.

    // Fails with "请先登录后再新增或修改数据" unless signed in; the first call of every business edit.
    void ensureSignedInForWrite() const;
    // The one path of every business edit: publishes and saves the state, queues the cloud
    // operation and waits for its upload (behind every upload queued before). True when a local
    // change was saved or a synchronised edit reached the cloud. A synchronised edit is refused
    // (false, nothing saved) unless the session user's own data is loaded and published.
    QCoro::Task<bool> commit(std::shared_ptr<const VarneloDataState> state, CommitOptions options = {});
    // The one way a changed state is published together with its local save. Fails with the
    // save's error, after putting back the last persisted state when nothing newer was published.
    QCoro::Task<> persistLocalState(std::shared_ptr<const VarneloDataState> state,
                                    std::optional<std::string> userId = std::nullopt,
                                    PersistOptions options = {});
    // The state's business payload with full fund records (every fund of fundsByCode, by code).
    // `encoded`: the state's encode when the caller has one already.
    Json encodeStateWithFundSnapshots(const VarneloDataState& state, const Json* encoded = nullptr) const;
    // The same with `codec`: it reads nothing of the controller (a pool thread's merge uses it).
    static Json encodeStateWithFundSnapshots(const PayloadCodec& codec, const VarneloDataState& state,
                                             const Json* encoded);
    // Counts synchronised edits; status writes started before an edit do nothing after it.
    std::int64_t businessMutationVersion() const { return businessMutationVersion_; }

    // ---- Portfolio: watch list and groups, holdings, trades and plans, display rows, search,
    // screenshot import, detail caches (varnelo_controller_portfolio.cpp). Every write demands a
    // signed-in user, does nothing while no state is published, and completes after commit.

    // Adds the funds to "all" (empty target) or to a group; nothing at all for an empty list.
    QCoro::Task<> addFundsToScope(std::vector<FundSummary> funds, std::string targetGroupId);
    // Adds the fund to "all" unless it is in the pool, then refreshes it; the state's record of the
    // code afterwards (none without a state).
    QCoro::Task<std::optional<FundSummary>> addFundToAllAndRefresh(FundSummary fund);
    QCoro::Task<> removeFundFromAll(std::string code);
    QCoro::Task<> removeFundFromGroup(std::string code, std::string groupId);
    QCoro::Task<> moveFundToGroup(std::string code, std::optional<std::string> sourceGroupId,
                                  std::string targetGroupId);
    // The new group's id; none without a state.
    QCoro::Task<std::optional<std::string>> createPortfolioGroup(std::string name);
    // The whole group list in the user's order (maps with "id", "name", "codes").
    QCoro::Task<> savePortfolioGroups(JsonList groups);
    QCoro::Task<> updateFundMemo(std::string code, std::string memo);
    // True when the edit reached the cloud; false without a state or for a fund not followed.
    QCoro::Task<bool> updateFundReminder(std::string code, std::optional<double> changeRange,
                                         std::optional<double> navTarget);
    JsonList portfolioGroups(const VarneloDataState& state) const;
    bool isInAllFundPool(const VarneloDataState& state, std::string_view code) const;
    std::vector<std::string> relatedGroupNamesForFund(const VarneloDataState& state,
                                                      std::string_view code) const;
    CodeSet observationCodesForScope(const VarneloDataState& state) const;

    // Sets the holding of the fund on the platform. Refuses a negative share count, and a share or
    // unit cost that is not a finite number (InvalidArgumentException), changing nothing. The unit
    // cost may be negative (profit taken beyond what is still invested).
    QCoro::Task<> saveHolding(FundSummary fund, std::string platform, double share, double cost,
                              std::optional<std::string> firstPurchaseDate);
    QCoro::Task<> deleteHolding(std::string code, std::string platform);
    // Records a buy or a sell; ignores a share count not above 0 and a negative or non-finite amount or fee.
    QCoro::Task<> applyFundTrade(FundTradeRequest trade);
    QCoro::Task<> saveDcaPlan(DcaPlan plan);
    QCoro::Task<> removeDcaPlan(std::string planId);
    QCoro::Task<> deleteFundTransaction(std::string code, std::string transactionId);

    std::vector<FundSummary> buildAllFundRowsForScope(const VarneloDataState& state,
                                                      std::optional<std::string> groupId,
                                                      std::string_view scope) const;
    HoldingMap buildDisplayHoldingsForScope(const VarneloDataState& state, std::optional<std::string> groupId,
                                            std::string_view scope) const;
    std::vector<PortfolioRowModel>
    buildDisplayPortfolioRowsForScope(const VarneloDataState& state, std::string_view scope,
                                      std::optional<std::string> groupId = {}) const;
    std::vector<PortfolioRowModel> buildPortfolioRowsForGroup(const VarneloDataState& state,
                                                              std::optional<std::string> groupId,
                                                              std::optional<std::string> platform = {}) const;
    PortfolioSummary buildPortfolioSummary(const VarneloDataState& state, std::optional<std::string> groupId,
                                           std::optional<std::string> platform = {}) const;

    // Web search results and the followed funds that match, ranked; never fails.
    QCoro::Task<std::vector<FundSummary>> searchFunds(std::string query);

    // Funds recognised on screenshots into "all" (empty group id), a group, or, with `holdingsInput`
    // (code -> {"holdAmounts", "holdGains"}), holdings on `platform`; a fund whose amount builds no
    // holding goes to the group, or to "all" without one. Gives where the funds went (empty when
    // nothing was imported: no state, or the user changed meanwhile).
    QCoro::Task<ScannedFundsImport> addScannedFundsToScope(std::vector<FundSummary> funds,
                                                           std::optional<std::string> targetGroupId,
                                                           std::optional<std::string> platform,
                                                           Json holdingsInput);

    // What the detail screen loaded for a followed fund, kept in its record and saved locally only;
    // nothing unless `userId` is still the session's and the active user.
    QCoro::Task<> cacheFundDetailSnapshot(FundSummary fund, std::string userId);
    QCoro::Task<> cacheFundDetailArtifacts(std::string code, Json artifacts, std::string userId);

    // ---- Refresh ledger.

    FundRefreshLedgerCoordinator& ledgerCoordinator();
    FundRefreshLedger& refreshLedger();
    // Prepares the ledger for `state` when the session user and loadedUserId_ are `userId` (none:
    // the session user) at `now` (none: the current instant). With `awaitSave` false the save of a
    // changed ledger is handed off, not waited for.
    QCoro::Task<> prepareRefreshLedger(std::shared_ptr<const VarneloDataState> state,
                                       std::optional<std::string> userId = std::nullopt,
                                       std::optional<Instant> now = std::nullopt, bool awaitSave = true);
    QCoro::Task<> restoreRefreshLedgerForCurrentState(std::string userId);
    // Incremented to void every refresh result in flight.
    std::uint64_t refreshGeneration() const { return refreshGeneration_.current(); }

    // ---- Refresh engine (varnelo_controller_refresh.cpp).

    // A `periodic` refresh when the current window is one of the close or real-NAV windows.
    QCoro::Task<> runCompletionRefreshIfDue();
    // Whole seconds of `interval`; 30, 60, 120 and 300 stay, anything else becomes 30.
    void updateUserValuationInterval(Duration interval);
    Duration userValuationInterval() const { return userValuationInterval_; }
    // A fund the user acted on ranks higher in refreshes for 300 s; a blank code is ignored.
    void markFundTouched(const Json& code);
    // The codes the watch-list page shows now (replaces the previous report).
    void reportVisibleFunds(const std::vector<std::string>& codes);
    const CodeSet& visibleFundCodes() const { return visibleFundCodes_; }
    // Official NAVs are still missing on a trading day outside the real-NAV windows.
    bool daytimeRealNavCatchUp() const { return daytimeRealNavCatchUp_; }
    std::optional<ScheduledRefreshTrigger> queuedRefreshTrigger() const { return queuedRefreshTrigger_; }
    std::optional<ScheduledRefreshTrigger> deferredRefreshTrigger() const { return deferredRefreshTrigger_; }
    // The due funds of `mode` among `sortedCodes` in refresh order: held (share above 0, or a group
    // holding) first, then visible, touched within 300 s or stale, then the rest; by code within a
    // rank. Drops touches older than 300 s.
    std::vector<std::string> buildRefreshBatch(const VarneloDataState& state,
                                               const RefreshScheduleDecision& decision, FundRefreshMode mode,
                                               const std::vector<std::string>& sortedCodes,
                                               FundRefreshTrigger fundTrigger);
    // The same batch, planned `sliceSize` funds at a time with a turn of the event loop before each
    // slice (none when all fit in one). What ranks a fund (holdings, visible and touched funds) is
    // taken at the start.
    static constexpr std::size_t kRefreshPlanningSlice = 100;
    QCoro::Task<std::vector<std::string>>
    planRefreshBatch(std::shared_ptr<const VarneloDataState> state, RefreshScheduleDecision decision,
                     FundRefreshMode mode, std::vector<std::string> sortedCodes,
                     FundRefreshTrigger fundTrigger, std::size_t sliceSize = kRefreshPlanningSlice);
    FundRefreshPolicyService& refreshPolicy();
    FundRefreshExecutor& refreshExecutor();
    // From this many funds on, a refresh run encodes its final save off the UI thread, and so does a
    // save that changes only funds (below, the encoding costs less than the hand-over).
    static constexpr std::size_t kOffThreadEncodeFunds = 200;
    // The pool that encodes large saves, and from how many funds on (the global
    // pool by default; tests hand in their own). The pool must outlive the controller's runs.
    void setPayloadEncodePool(QThreadPool* pool, std::size_t fromFunds = kOffThreadEncodeFunds) {
        payloadEncodePool_ = pool;
        offThreadEncodeFunds_ = fromFunds;
    }
    // From this many funds on, a published state and the persisted baseline keep only the residue of
    // their encoded payload (PayloadCodec::residueOf): its sections are the state's facts again, and
    // a 500-fund payload held them a second time at rest (11.5 MB). Below, the copy is not worth it.
    static constexpr std::size_t kPayloadResidueFunds = 200;
    void setPayloadResidueFunds(std::size_t fromFunds) { payloadResidueFunds_ = fromFunds; }

    // ---- Automatic valuation sources and the consecutive-trend queue
    // (varnelo_controller_sources_trends.cpp).

    AutomaticValuationSourceService& valuationSources();
    // A selection is running (its end starts the next one when one was asked for meanwhile).
    bool isSourceSelectionRunning() const { return sourceSelectionFuture_.has_value(); }
    // A scheduled refresh is running.
    bool isScheduledRefreshRunning() const { return scheduledRefreshFuture_.has_value(); }
    // Snapshots computed from freshly fetched official history for the given funds whose local
    // computation did not fail within the last 300 s, applied to the published state.
    QCoro::Task<> refreshLocalConsecutiveTrends(std::vector<FundSummary> funds,
                                                std::vector<std::string> priorityCodes = {});
    // The codes waiting for a web API batch, head first, and those of them to fetch without known
    // versions.
    const std::deque<std::string>& trendQueue() const { return trendQueue_; }
    const CodeSet& forcedTrendCodes() const { return forcedTrendCodes_; }
    bool isTrendDrainRunning() const { return trendDrain_.has_value(); }
    // A save is still on its way to the writer (its payload encoding on the pool, or a save behind
    // it): the shut-down lets it reach the writer before the dispose, which would drop it.
    bool isSaveHandOffPending() const { return !saveHandOffTail_.isDone(); }

    // ---- Hooks of the topics built on this core (public members of those topics).

    // Hook: the single-flight scheduled refresh.
    virtual QCoro::Task<>
    runScheduledRefresh(ScheduledRefreshTrigger trigger = ScheduledRefreshTrigger::periodic);
    // Hook: uploads the queued operations of the session user.
    virtual QCoro::Task<> flushPendingSyncOperations();
    // Hook: queues the funds for consecutive-trend snapshots; returns at once.
    virtual void prefetchConsecutiveTrendsForFunds(const std::vector<FundSummary>& funds,
                                                   bool forceRefresh = false, bool prioritize = false);
    // Hook: a queued silent pull and merge of the cloud document.
    virtual QCoro::Task<> reconcileRemoteBusinessFactsSilently(bool fromRealtimeReconnect = false);
    // Hook: applies a reminder-preference event of another device.
    virtual QCoro::Task<> applyRemoteNotificationPreferenceEvent(Json event);

    // The user id whose published data has taken that user's cloud document in (a first cloud load,
    // reconcile, pull, conflict merge or takeover push succeeded, now or in an earlier run: the
    // record is kept per user by LocalCachePort until the user's local data are cleared). Whole-
    // document uploads and cloud clears are made only for that user.
    const std::optional<std::string>& hydratedUserId() const { return hydratedUserId_; }

    // ---- Sync queue, retries and preference events (varnelo_controller_sync.cpp,
    // varnelo_controller_preferences.cpp).

    // The fallback poll of the reminder-settings feed: reads the cloud document when the newest
    // preference event id changed and applies its reminder settings and fund preferences. Never
    // fails; returns at once during the back-off after failures (1, 2, 4, 8, then 15 minutes).
    QCoro::Task<> refreshNotificationPreferencesFromCloud();
    // Failed uploads since the queue last drained; the next retry waits 30 s x 2^min(count - 1, 4).
    int pendingSyncRetryCount() const { return pendingSyncRetryCount_; }
    bool hasPendingSyncRetry() const { return pendingSyncRetryTimer_.has_value(); }
    // The end of the preference poll's back-off on the clock's monotonic time; none while polls may run.
    const std::optional<Duration>& preferencePollBackoffUntil() const { return preferencePollBackoffUntil_; }
    // A status text of a local edit not yet in the cloud.
    static bool isPendingSyncFailureMessage(std::string_view text);
    // A status text of a failed pull or check of the cloud document.
    static bool isRemoteBusinessFailureMessage(std::string_view text);

    // ---- Remote hydration and silent reconcile (varnelo_controller_hydration.cpp).

    // The first cloud load after a local load (run on a later turn by scheduleInitialRemoteHydration;
    // public so tests can await it). Never fails: failures become the status text.
    QCoro::Task<> runInitialRemoteHydration(std::optional<SyncMeta> syncMeta, std::string userId,
                                            bool showSyncOverlay);
    // Yields the candidate state merged onto the state published at that moment.
    using RemoteStateRebuild = std::function<QCoro::Task<std::shared_ptr<const VarneloDataState>>(
        std::shared_ptr<const VarneloDataState>)>;

    // Predicates on a pulled cloud document.
    static bool isExplicitlyClearedBusinessPayload(const Json& document);
    // Meaningful or explicitly cleared.
    static bool remoteContainsCoreFacts(const Json& document);
    // The reply's unavailable modules that are core modules, in the reply's order.
    static std::vector<std::string> unavailableCoreModules(const AppUserConfigPayload& payload);
    static bool hasCompleteEmptyRemoteBusinessModules(const Json& document);
    // No core module missing, and business data, a clearing mark, or a complete empty reply.
    static bool isUsableRemoteBusinessPayload(const AppUserConfigPayload& payload);
    static bool hasRemoteBusinessIntegrityProblems(const AppUserConfigPayload& payload);
    // The JSON texts are identical (key order counts).
    static bool jsonEquals(const Json& a, const Json& b);

    // ---- Manual sync (varnelo_controller_manual_sync.cpp).

    // Replaces the cloud document by the local data (with takeover). Without core business data
    // only fund notes and reminders go up, unless `confirmedClear` lets the cloud be cleared.
    // False when not run or overtaken; failures with a ready text are thrown for the page to show.
    QCoro::Task<bool> pushLocalToRemote(bool confirmedClear = false);
    // Replaces the local business data by the cloud document, guarded against losing local edits
    // and against damaged documents, verified after the write (rolled back on a mismatch).
    QCoro::Task<bool> pullRemoteToLocal();
    // The published raw payload holds business data; false without a state.
    bool hasMeaningfulBusinessData() const;
    bool isManualSyncRunning() const { return manualSyncRunning_; }
    // Undoes a pull whose written result failed its check: while `pulled` is still shown and the
    // user holds, `previous` is saved and shown again (three tries, 25 ms apart). Public for tests:
    // the merge's canonical output makes that check hard to fail from outside.
    QCoro::Task<> rollbackPublishedRemotePayload(std::shared_ptr<const VarneloDataState> previous,
                                                 std::shared_ptr<const VarneloDataState> pulled,
                                                 std::string userId);
    // The fund preference patches of a document (memo, reminders) for funds that carry any.
    static Json fundPreferencePatchesForPayload(const Json& document);
    static bool isSafeAuthoritativeRemotePayload(const Json& document,
                                                 const OrderedStringSet& invalidModules);

signals:
    void stateChanged(std::shared_ptr<const VarneloDataState> state);

protected:
    // ---- Steps of the other topics, virtual so tests can record them (and run the real one).

    // Public refresh snapshots of the tracked funds, then (when asked) a refresh with `trigger`.
    virtual QCoro::Task<>
    hydratePublicSnapshotsThenRefresh(std::string userId, bool refreshAfterHydration = true,
                                      ScheduledRefreshTrigger trigger = ScheduledRefreshTrigger::coldStart);
    // The first cloud load after a local load; returns at once.
    virtual void scheduleInitialRemoteHydration(std::optional<SyncMeta> syncMeta, std::string userId,
                                                bool showSyncOverlay);
    virtual void scheduleAutomaticValuationSourceSelection();
    // Applies trend snapshots computed from cached history.
    virtual QCoro::Task<> prefetchLocalConsecutiveTrends(std::vector<FundSummary> funds);
    // The state with its stored trend snapshots put into the funds.
    virtual QCoro::Task<std::shared_ptr<const VarneloDataState>>
    hydrateConsecutiveTrendSnapshots(std::shared_ptr<const VarneloDataState> state);
    virtual void resetConsecutiveTrendQueue();
    // Cancels the refresh executor's fund requests in flight.
    virtual void cancelRefreshFetches();
    virtual void cancelAutomaticSourceRequests();
    // Arms the upload retry timer for the user.
    virtual void schedulePendingSyncRetry(std::string userId);
    virtual QCoro::Task<> resetPendingSyncRetryIfQueueDrained(std::string userId);

    // ---- Refresh engine.

    // Starts draining the consecutive-trend queue after a refresh.
    virtual void startConsecutiveTrendDrain();

    // A refresh nobody waits for; its failure prints "后台刷新失败 [label]: error".
    void runScheduledRefreshDetached(std::string label, ScheduledRefreshTrigger trigger);

    // The business-data predicate of a document: some business module holds data.
    static bool hasMeaningfulBusinessPayload(const Json& document);
    // Some core business module of an upload document holds data ("funds" alone does not count).
    static bool hasCoreBusinessPayload(const Json& document);
    // Refusal of a whole-document upload that would clear the cloud without the user's confirmation.
    static constexpr const char* kNoCoreDataMessage =
        "本地没有核心业务数据，已阻止覆盖云端；如需清空云端，请完成二次确认";
    // Marks the document as a deliberate clear of the cloud ("businessSyncState" "cleared" at `now`).
    static void markPayloadAsExplicitlyCleared(Json& document, Instant now);

    // The merge of cloud documents and the upload document (created on first use).
    BusinessSyncPayloadService& syncPayloads();

private:
    // What a failed load had read so far, for the recovery.
    struct LoadProgress {
        // The stored payload as read.
        std::optional<Json> payload;
        std::optional<SyncMeta> syncMeta;
        // The stored payload existed (a non-empty map).
        bool storedPayload = false;
    };

    // ---- Guards and publishing (varnelo_controller.cpp).
    std::optional<std::string> _activeUserId() const;
    bool _userHolds(const std::string& userId) const;
    // _userHolds, and the published state is that user's: a step that saves or uploads what is
    // published checks this (during a user switch the loaded user is already the new one while the
    // old one's state is still shown).
    bool _publishedHolds(const std::string& userId) const;
    QCoro::Task<MarketRefreshWindow> _currentRefreshWindow() const;
    void _publish(std::shared_ptr<const VarneloDataState> state);
    // What `state` keeps of its freshly encoded payload: the payload itself, or its residue.
    SharedValue<Json> _keptPayload(const SharedValue<Json>& encoded, const VarneloDataState& state) const;
    void _publishForUser(std::shared_ptr<const VarneloDataState> state, std::optional<std::string> userId);
    void _cancelPendingSyncRetry();
    void _setLoadedUser(const std::string& userId);

    // ---- Initialisation (varnelo_controller_initialize.cpp).
    QCoro::Task<> _initializeInternal();
    QCoro::Task<> _loadSignedInUser(std::string userId, LoadProgress& progress);
    QCoro::Task<> _recoverFromLoadFailure(std::string userId, std::optional<std::string> previousUser,
                                          LoadProgress progress);
    void _startAfterLoad(const std::shared_ptr<const VarneloDataState>& state, const std::string& userId);
    // The state with its stored trend snapshots; on failure the state as given, the failure printed.
    QCoro::Task<std::shared_ptr<const VarneloDataState>>
    _withStoredTrendSnapshots(std::shared_ptr<const VarneloDataState> state, std::string failureText);
    // True when the state carries the published payload and differs from the published state only
    // in its funds (and fields the codec does not write).
    bool _onlyFundsDifferFromPublished(const VarneloDataState& state) const;
    // True when a state of this user was published since `seen` (an edit, a status text), which a
    // step about to publish must build on instead of overwriting it.
    bool _publishedMovedOn(const std::shared_ptr<const VarneloDataState>& seen,
                           const std::string& userId) const;
    // `task` (a collaborator's, never one of the controller's own) raced against disposal: dispose
    // makes the waiting step fail at once with CancelledException, while the controller still
    // exists, and the task goes on unawaited. A step waiting on it can then never be resumed into a
    // destroyed controller.
    template <typename T>
    QCoro::Task<T> _untilDisposed(QCoro::Task<T> task) {
        auto held = std::make_shared<QCoro::Task<T>>(std::move(task));
        std::function<QCoro::Task<T>()> start = [held]() { return std::move(*held); };
        return raceCancel<T>(std::move(start), disposeToken_);
    }

    // ---- Sync queue (varnelo_controller_sync.cpp).
    QCoro::Task<std::optional<std::vector<std::string>>>
    _enqueueSyncOperation(std::shared_ptr<const VarneloDataState> state, std::string entityId,
                          std::string entityType, std::string opType, Json patch, std::string userId,
                          std::optional<std::string> stableOperationId = std::nullopt);
    QCoro::Task<bool> _syncCurrentUserPayload(bool mayClearRemote, std::string userId,
                                              std::optional<Json> preferencePatches,
                                              std::vector<std::string> operationIds, bool updateStatus,
                                              std::optional<std::string> successMessage,
                                              std::optional<std::string> failureMessage);
    // The upload of the published state's whole document; on a version conflict the cloud
    // document is pulled and merged (pending edits kept) and the upload made once more.
    QCoro::Task<> _uploadWholeDocument(bool mayClearRemote, std::string userId);
    // Pulls the cloud document and merges it into the published state, keeping every edit not yet
    // in the cloud; false when that could not be done safely now.
    QCoro::Task<bool> _mergeCloudDocumentAfterConflict(std::string userId);
    // The state of a payload merged from cloud data, keeping the times, texts, overlay and refresh
    // window of the state it was merged into.
    std::shared_ptr<const VarneloDataState> _stateFromMergedPayload(Json merged,
                                                                    const VarneloDataState& shown) const;
    static std::shared_ptr<const VarneloDataState>
    _stateFromMergedPayload(const PayloadCodec& codec, Json merged, const VarneloDataState& shown);
    // A merge of the cloud document with a large state (a document of many trades: 250-350 ms) runs
    // on the pool that encodes large saves, from as many funds on, so the UI thread keeps turning.
    // Its work reads only copies and shared immutable states: the controller may go meanwhile.
    bool _mergesOnPool(const VarneloDataState& state) const;
    QThreadPool& _mergePool() const;
    // `merge()`, on the merge pool when `onPool`, else at once.
    template <typename F>
    QCoro::Task<std::invoke_result_t<F&>> _mergeOnPoolOrHere(bool onPool, F merge);
    // Records the cloud version an upload produced as the one the local state holds.
    void _rememberUploadedVersion(std::int64_t cloudVersion, const std::string& userId);
    QCoro::Task<> _flushJob(std::string userId);
    QCoro::Task<> _recordPendingSyncSuccess(std::string userId, std::int64_t version);
    QCoro::Task<> _recordRemoteSyncFailure(std::string userId, std::string message,
                                           std::optional<std::int64_t> version,
                                           std::shared_ptr<const VarneloDataState> expectedState = nullptr);
    QCoro::Task<>
    _clearStaleRemoteSyncFailure(std::string userId, std::int64_t version,
                                 std::shared_ptr<const VarneloDataState> expectedState = nullptr);
    QCoro::Task<> _restoreSyncFallbackIntents(std::string userId);
    // Queued operations or fallback intents exist.
    QCoro::Task<bool> _hasPendingLocalSyncFacts(std::string userId);
    // Every edit of the user not yet in the cloud: the queued operations and the fallback intents
    // (as operations), read once no committed edit is still on its way into the queue.
    QCoro::Task<std::vector<SyncOperationRecord>> _unsyncedEdits(std::string userId);
    // None when some operation needs the whole document.
    std::optional<Json>
    _preferencePatchesForPendingOperations(const std::vector<SyncOperationRecord>& operations,
                                           const VarneloDataState& state) const;
    // Edits between their commit and their place in the queue (or among the fallback intents).
    void _beginQueueingEdit();
    void _endQueueingEdit();
    QCoro::Task<> _applyPreferenceEvent(std::string userId, Json event);
    QCoro::Task<> _pollNotificationPreferences(std::string userId, std::int64_t version);

    // ---- Remote hydration (varnelo_controller_hydration.cpp).
    // Records that the user's local data took the cloud document in (in memory and per user on disk).
    void _recordCloudHydration(const std::string& userId);
    // The stored record says the user's local data took the cloud document in.
    bool _storedDataHydrated(const std::string& userId) const;
    static std::shared_ptr<const VarneloDataState>
    _hydratedCandidate(const BusinessSyncPayloadService& merger, const PayloadCodec& codec, Json localPayload,
                       const AppUserConfigPayload& remote, bool meaningful, const VarneloDataState& shown,
                       const std::optional<SyncMeta>& syncMeta);
    void _stopForPendingEdits(const std::string& userId, const std::string& refreshLabel);
    void _hideOverlayAfterFirstLoad(bool shown, const std::string& userId);
    // `freshPull`: its own pull, never one shared with another taker.
    QCoro::Task<> _reconcileJob(std::string userId, bool freshPull);
    // The cloud document for a taker that merges it in (the first cloud load, a silent reconcile):
    // a pull of the same user started at the same mutation version shortly before, with no cloud
    // write started since, is shared while in flight or while its taker still holds it; otherwise
    // a new pull.
    QCoro::Task<std::shared_ptr<const AppUserConfigPayload>> _pullCloudDocumentShared(std::string userId,
                                                                                      std::int64_t version);
    QCoro::Task<bool> _persistRemoteStateAtomically(std::shared_ptr<const VarneloDataState> candidate,
                                                    std::int64_t expectedVersion,
                                                    std::shared_ptr<const VarneloDataState> baseState,
                                                    RemoteStateRebuild rebuild, std::string userId);
    void _scheduleRemoteApplyRetry(const std::string& userId);
    // Completes once no refresh mode run is going (each one publishes its progress every 16 ms).
    QCoro::Task<> _refreshRunsEnded();
    // Called as each background run ends: after the saves handed off by then have landed, the heap
    // gives back what the runs freed (once none is left), or what this one freed (while others go on).
    void _releaseHeapAfterRun();
    QCoro::Task<> _releaseHeapAfterSaves();
    bool _backgroundRunsQuiet() const;
    // Prepares the ledger for `prepared`, then writes `build` of the state published then.
    QCoro::Task<bool> _writeMergedRemoteState(std::shared_ptr<const VarneloDataState> prepared,
                                              std::int64_t version, RemoteStateRebuild build,
                                              std::string userId);
    // Up to three tries 25 ms apart; the third failure passes on.
    QCoro::Task<> _withRollbackRetries(std::function<QCoro::Task<>()> attempt);
    QCoro::Task<> _rollbackRejectedRemotePayload(std::shared_ptr<const VarneloDataState> fallback,
                                                 std::string userId);

    // ---- Manual sync (varnelo_controller_manual_sync.cpp).
    QCoro::Task<bool> _runManualSyncExclusive(std::function<QCoro::Task<bool>(std::string)> action,
                                              ScheduledRefreshTrigger trigger, std::string userId);
    void _setSyncOverlayVisible(bool visible);
    QCoro::Task<bool> _pushLocalToRemote(std::string userId, bool confirmedClear);
    QCoro::Task<bool> _pushJob(std::string userId, bool confirmedClear);
    QCoro::Task<std::vector<SyncOperationRecord>> _loadPendingOperationsForRemotePull(std::string userId);
    QCoro::Task<bool> _hasUnrestoredSyncFallbackIntent(std::string userId);
    QCoro::Task<bool> _pullRemoteToLocal(std::string userId);

    // ---- Portfolio (varnelo_controller_portfolio.cpp).
    // Commits a business edit for the cloud with its upload texts.
    QCoro::Task<bool> _commitEdit(std::shared_ptr<const VarneloDataState> state, std::string entityType,
                                  std::string entityId, std::string opType, std::optional<Json> patch,
                                  std::optional<std::string> successMessage,
                                  std::optional<std::string> failureMessage, bool preferencePatch = false);
    // The fund's record in the published state, else `given`.
    FundSummary _currentFund(const FundSummary& given) const;
    // The followed fund's record a detail cache may update; null unless the load's user still holds.
    const FundSummary* _fundForDetailCache(const std::string& code, const std::string& userId) const;

    // ---- Refresh engine (varnelo_controller_refresh.cpp).
    void _deferRefreshForManualSync(ScheduledRefreshTrigger trigger);
    QCoro::Task<> _runScheduledRefreshUntilSettled(ScheduledRefreshTrigger trigger);
    QCoro::Task<> _runScheduledRefreshOnce(ScheduledRefreshTrigger trigger);
    QCoro::Task<> _refreshTrackedFundsUnified(RefreshScheduleDecision decision, bool force,
                                              FundRefreshMode mode, FundRefreshTrigger fundTrigger);
    QCoro::Task<> _refreshAllHoldingsInternal(RefreshScheduleDecision decision, bool force,
                                              FundRefreshMode mode, FundRefreshTrigger fundTrigger);
    QCoro::Task<> _applyPublicSnapshots(std::vector<FundSummary> snapshots, std::string userId);
    // A mode run's final save: the outcome is published and the save queued when this returns; the
    // write is not awaited (its failure is logged).
    void _handOffRefreshSave(std::shared_ptr<const VarneloDataState> state, std::string userId,
                             PersistOptions options);
    bool _canCommitMarketRefresh(std::uint64_t generation, const std::optional<std::string>& loadedUser,
                                 const std::optional<std::string>& signedInUser) const;
    void _updateDaytimeRealNavCatchUpState(const VarneloDataState& state,
                                           const RefreshScheduleDecision& decision, FundRefreshMode mode,
                                           Instant now);
    void _updateDaytimeRealNavCatchUpAfterRound(const VarneloDataState& state,
                                                const RefreshScheduleDecision& decision, Instant now);
    void _cleanupRecentTouches();
    struct RefreshBatchRanking;
    RefreshBatchRanking _startRefreshBatch(const VarneloDataState& state);
    void _rankRefreshBatch(RefreshBatchRanking& ranking, const VarneloDataState& state,
                           const RefreshScheduleDecision& decision, FundRefreshMode mode,
                           std::span<const std::string> codes, FundRefreshTrigger fundTrigger);
    static std::vector<std::string> _finishRefreshBatch(RefreshBatchRanking& ranking);

    // ---- Automatic valuation sources and the consecutive-trend queue
    // (varnelo_controller_sources_trends.cpp).
    QCoro::Task<> _runAutomaticSourceSelection(SharedResult<> flight);
    QCoro::Task<> _refreshAutomaticValuationSources();
    bool _shouldDeferConsecutiveTrendDrain() const;
    bool _isActiveTrendUser(const std::string& userId) const;
    QCoro::Task<> _runConsecutiveTrendDrain(SharedResult<> drain);
    QCoro::Task<> _drainConsecutiveTrendQueue();
    // One pass; false when the drain must end.
    QCoro::Task<bool> _drainConsecutiveTrendPass(std::string userId);
    void _scheduleConsecutiveTrendRetry(std::string code, bool forced, std::uint64_t generation);
    // Writes the snapshots into the published state's funds and publishes it; saves nothing.
    void _applyConsecutiveTrendSnapshots(const std::vector<ConsecutiveTrendSnapshot>& snapshots);

    // ---- Collaborators and stateless services.
    Clock& clock_;
    // Cancelled by dispose: releases every step of the controller still waiting (see _untilDisposed).
    CancelToken disposeToken_;
    // The collaborators below are reached through these, so every wait on them ends at dispose.
    DisposalGuardedAccount guardedAccount_;
    DisposalGuardedLocalCache guardedLocalCache_;
    DisposalGuardedPersistence guardedPersistence_;
    DisposalGuardedSyncQueue guardedSyncQueue_;
    DisposalGuardedCloudFacts guardedCloudFacts_;
    AccountPort& authService_;
    LocalCachePort& localCache_;
    StatePersistencePort& localPersistence_;
    SyncQueuePort& syncQueue_;
    CloudFactsPort& userConfigSync_;
    MarketDataPort& fundApi_;
    ReminderSettingsPort& notificationSettings_;
    ConsecutiveTrendPort& trendSnapshots_;
    const PayloadCodec codec_{};
    QThreadPool* payloadEncodePool_ = nullptr;
    std::size_t offThreadEncodeFunds_ = kOffThreadEncodeFunds;
    std::size_t payloadResidueFunds_ = kPayloadResidueFunds;
    // Done once the last save asked for is in the writer's line (persistLocalState).
    SharedResult<> saveHandOffTail_ = [] {
        SharedResult<> done;
        done.setValue();
        return done;
    }();
    const PortfolioCalculator calculator_{};
    const FundRealtimeMergeService realtimeMerge_{};
    const RefreshScheduleService refreshSchedule_{};
    const FundScopeService fundScopes_{};
    const std::string releaseIdentity_;
    // Created on first use.
    std::unique_ptr<BusinessSyncPayloadService> syncPayloads_;
    std::unique_ptr<FundRefreshLedgerCoordinator> ledgerCoordinator_;
    // Refresh services, created on first use.
    std::unique_ptr<AutomaticValuationSourceService> valuationSources_;
    std::unique_ptr<FundRefreshPolicyService> refreshPolicy_;
    std::unique_ptr<FundRefreshExecutor> refreshExecutor_;

    // ---- Published value.
    std::shared_ptr<const VarneloDataState> published_;
    // Set at the first publication. Not the state itself: a start-up state kept here for good held its
    // whole decoded payload beside every later state.
    SharedResult<> firstPublication_;
    // The start-up state handed in at construction, until the first load takes it: a load that finds
    // it still published starts from it instead of reading and decoding the stored payload again.
    std::weak_ptr<const VarneloDataState> startupState_;

    // ---- The fields of the controller, in the order of its design; each topic documents its own.
    std::optional<SharedResult<>> initializeFuture_;
    std::optional<SharedResult<>> refreshRunChain_;
    std::optional<SharedResult<>> scheduledRefreshFuture_;
    std::optional<ScheduledRefreshTrigger> queuedRefreshTrigger_;
    SerialChain manualSyncChain_;
    bool manualSyncRunning_ = false;
    GenerationCounter refreshGeneration_;
    std::optional<ScheduledRefreshTrigger> deferredRefreshTrigger_;
    std::optional<SharedResult<>> sourceSelectionFuture_;
    bool sourceSelectionPending_ = false;
    bool disposed_ = false;
    bool appForeground_ = true;
    SerialChain syncQueueChain_;
    SerialChain reconcileChain_;
    struct SharedCloudPull {
        std::string userId;
        std::int64_t mutationVersion = 0;
        // Any write to the cloud since (the reminder card's too) makes the pull too old to share.
        std::uint64_t cloudWrites = 0;
        Duration startedAt{};
        // While in flight.
        std::optional<SharedResult<std::shared_ptr<const AppUserConfigPayload>>> flight;
        // Once pulled, while a taker holds it.
        std::weak_ptr<const AppUserConfigPayload> document;
    };
    std::optional<SharedCloudPull> sharedCloudPull_;
    std::optional<SharedResult<>> preferencePollFuture_;
    std::map<std::string, std::int64_t, std::less<>> seenPreferenceEventIds_;
    int preferencePollFailures_ = 0;
    // Spacing and back-off on monotonic time: a wall clock set back must not stretch them.
    std::optional<Duration> preferencePollBackoffUntil_;
    std::optional<Duration> lastReconnectReconcileAt_;
    std::int64_t lastAppliedPreferenceEventId_ = 0;
    std::map<std::string, std::vector<Json>, std::less<>> bufferedPreferenceEvents_;
    std::optional<TimerHandle> pendingSyncRetryTimer_;
    int pendingSyncRetryCount_ = 0;
    bool initialHydrationScheduled_ = false;
    std::int64_t businessMutationVersion_ = 0;
    std::optional<std::string> loadedUserId_;
    std::optional<std::string> preferenceEventUserId_;
    std::optional<std::string> publishedUserId_;
    bool hasHoldings_ = false;
    bool daytimeRealNavCatchUp_ = false;
    Duration userValuationInterval_ = std::chrono::seconds(30);
    CodeSet visibleFundCodes_;
    // Code -> monotonic time of the touch.
    std::map<std::string, Duration, std::less<>> recentlyTouchedFunds_;
    // The consecutive-trend queue.
    CodeSet queuedTrendCodes_;
    std::deque<std::string> trendQueue_;
    CodeSet forcedTrendCodes_;
    // Code -> monotonic end of its rest.
    std::map<std::string, Duration, std::less<>> trendCooldownUntil_;
    std::map<std::string, int, std::less<>> trendFailureCounts_;
    std::optional<SharedResult<>> trendDrain_;
    GenerationCounter trendQueueGeneration_;
    GenerationCounter localTrendGeneration_;
    std::map<std::string, std::string, std::less<>> trendRealNavKeys_;
    // Code -> monotonic time before which its local trend is not computed again.
    std::map<std::string, Duration, std::less<>> localTrendRetryAfter_;
    // The 2 s retries of failed codes (cancelled by a reset).
    std::vector<TimerHandle> trendRetryTimers_;
    // See hydratedUserId().
    std::optional<std::string> hydratedUserId_;
    // Applies a cloud document again after its write kept losing against other publications.
    std::optional<TimerHandle> remoteApplyRetryTimer_;

    // ---- Sync queue and preference events.
    // Preference events apply one after another, so an older one never lands after a newer one.
    SerialChain preferenceEventChain_;
    int editsBeingQueued_ = 0;
    // Done whenever editsBeingQueued_ is 0.
    SharedResult<> editsQueued_;
};

// ---- Refresh engine helpers (varnelo_controller_refresh.cpp).

// The trigger a running refresh keeps queued: `incoming` only when none is queued or its rank is
// strictly higher (periodic 0, resume 1, cloudHydration 2, coldStart and manual 3).
ScheduledRefreshTrigger higherPriorityRefreshTrigger(std::optional<ScheduledRefreshTrigger> current,
                                                     ScheduledRefreshTrigger incoming);
// The valuation source each fund held when a refresh run asked for its estimate, by code.
using FundSourcesAtFetch = std::map<std::string, std::int64_t, std::less<>>;
// `latest` with the refresh run's estimates, NAVs and refresh flags of `progress` carried onto the
// funds it still holds (a realtime key absent or null in the progress fund is removed), and the
// run's lastRefreshAt, status text and window. Funds added, removed or edited meanwhile stay as
// the user left them. Funds the run did not change are shared, not copied. With `codes`, only those
// funds are carried (the ones answered since `latest` last took the run's progress in); without,
// every fund of `progress`. With `sourcesAtFetch`, a fund's source ("dataSource", "valuationSource")
// is carried too when the latest fund still holds the source the run fetched it with: the estimate's
// evidence then names the fund's own source, and a source chosen meanwhile is never written over.
std::shared_ptr<const VarneloDataState>
mergeRefreshProgressWithLatestState(const VarneloDataState& latest, const VarneloDataState& progress,
                                    const OrderedStringSet* codes = nullptr,
                                    const FundSourcesAtFetch* sourcesAtFetch = nullptr);
// The same with the funds to carry given apart (the status fields still come from `progress`): the
// fund map of `latest` is copied once, and only when one of `funds` differs from the fund it holds.
std::shared_ptr<const VarneloDataState>
mergeRefreshProgressWithLatestState(const VarneloDataState& latest, const VarneloDataState& progress,
                                    const FundMap& funds, const FundSourcesAtFetch* sourcesAtFetch = nullptr);
// The official NAV moved: the old fund exists, the new one has a NAV date and a finite daily change,
// and the date or the change differs.
bool hasFundRealNavChanged(const FundSummary* old, const FundSummary& next);

} // namespace varnelo

Q_DECLARE_METATYPE(std::shared_ptr<const varnelo::VarneloDataState>)
