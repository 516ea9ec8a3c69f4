#pragma once

// In-process fakes of the controller's collaborators. Every fake records its calls in order, and
// the calls a test needs to stop at wait at a Gate the test opens when it chooses: "an edit while
// the load runs" is then an exact script, not a race.

#include "app/services/controller_ports.h"
#include "app/state/varnelo_controller.h"
#include "core/async/serial_chain.h"
#include "core/async/shared_result.h"
#include "core/errors/app_exception.h"
#include "core/json/json.h"
#include "core/json/json_text.h"
#include "data/models/varnelo_data_state.h"
#include "data/services/local/notification_service.h"
#include "data/services/refresh/fund_refresh_ledger.h"
#include "data/services/sync/cloud_document_normalization.h"
#include "data/services/sync/user_config_sync_service.h"
#include "data/services/trends/consecutive_trend_contract.h"
#include "data/services/trends/consecutive_trend_snapshot_service.h"
#include "shared/china_time.h"

#include <QObject>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace varnelo::testing {

// Calls pass while it is open and wait while it is closed; opening it resumes every waiting call
// (inside open(), in the order they arrived).
class Gate {
public:
    void close() {
        if (!closed_) {
            closed_ = true;
            release_ = SharedResult<>();
        }
    }
    void open() {
        if (closed_) {
            closed_ = false;
            SharedResult<> release = release_;
            release.setValue();
        }
    }
    bool isClosed() const { return closed_; }
    int waiting() const { return *waiting_; }

    QCoro::Task<> pass() {
        if (!closed_) {
            co_return;
        }
        const SharedResult<> release = release_;
        const auto waiting = waiting_;
        ++*waiting;
        co_await release.wait();
        --*waiting;
    }

private:
    bool closed_ = false;
    SharedResult<> release_;
    std::shared_ptr<int> waiting_ = std::make_shared<int>(0);
};

// Throws the next scripted failure, if any.
inline void throwScripted(std::deque<std::exception_ptr>& failures) {
    if (!failures.empty()) {
        std::exception_ptr failure = failures.front();
        failures.pop_front();
        std::rethrow_exception(failure);
    }
}

inline std::exception_ptr failure(const std::string& message) {
    return std::make_exception_ptr(AppException(message));
}

class FakeAccount final : public AccountPort {
public:
    AppSessionState session = AppSessionState::signedOut();
    std::vector<std::string> calls;
    // The user a successful sign-in operation signs in.
    std::string userOnSignIn = "u1";
    std::deque<std::exception_ptr> signInFailures;
    Gate signOutGate;

    void signIn(const std::string& userId) {
        session = AppSessionState{userId, userId + "@example.com", true};
    }
    void signOutNow() { session = AppSessionState::signedOut(); }

    AppSessionState currentSession() const override { return session; }
    QCoro::Task<> sendOtp(std::string email) override {
        calls.push_back("sendOtp:" + email);
        co_return;
    }
    QCoro::Task<> verifyOtp(std::string email, std::string code, OtpType type) override {
        calls.push_back("verifyOtp:" + email + ":" + code + ":" + std::string(enumValueName(type)));
        throwScripted(signInFailures);
        signIn(userOnSignIn);
        co_return;
    }
    QCoro::Task<UsernameLoginResult> signInWithUsername(std::string identifier, std::string) override {
        calls.push_back("signInWithUsername:" + identifier);
        throwScripted(signInFailures);
        signIn(userOnSignIn);
        co_return UsernameLoginResult{.passwordChangeRequired = true};
    }
    QCoro::Task<RegistrationStartResult> startRegistration(std::string email, std::string,
                                                           std::string username) override {
        calls.push_back("startRegistration:" + email + ":" + username);
        co_return RegistrationStartResult{.needsEmailVerification = true};
    }
    QCoro::Task<> finalizeRegistration(std::string, std::string username) override {
        calls.push_back("finalizeRegistration:" + username);
        throwScripted(signInFailures);
        signIn(userOnSignIn);
        co_return;
    }
    QCoro::Task<> signOut() override {
        calls.push_back("signOut");
        co_await signOutGate.pass();
        signOutNow();
    }
};

// The local records, kept in memory. The two refresh markings report a change the way the real
// service decides it (another release identity stored; another valuation day stored) and mark
// what they changed with a top-level key, so a test sees which payload was written.
class FakeLocalCache final : public LocalCachePort {
public:
    std::map<std::string, Json> payloads;
    std::map<std::string, FundRefreshLedger> ledgers;
    std::map<std::string, SyncMeta> syncMeta;
    std::map<std::string, std::string> releaseIdentities;
    std::map<std::string, std::string> valuationDays;
    std::map<std::string, std::vector<Json>> fallbackIntents;
    // Users whose local data took their cloud document in.
    std::set<std::string> cloudHydrated;
    std::string deviceId = "device-1";
    std::vector<std::string> calls;
    // When set, every call is also noted here (one order across several fakes).
    std::vector<std::string>* journal = nullptr;

    Gate loadPayloadGate;
    Gate loadLedgerGate;
    Gate ledgerSaveGate;
    std::deque<std::exception_ptr> loadPayloadFailures;
    std::deque<std::exception_ptr> loadLedgerFailures;
    std::deque<std::exception_ptr> releaseIdentityFailures;
    std::deque<std::exception_ptr> clearFailures;
    std::deque<std::exception_ptr> fallbackIntentFailures;
    std::deque<std::exception_ptr> ledgerSaveFailures;
    std::deque<std::exception_ptr> removeIntentFailures;

    // Writes of any kind, in order.
    std::vector<std::string> writes() const {
        std::vector<std::string> out;
        for (const std::string& call : calls) {
            if (call.starts_with("save") || call.starts_with("clearUserPayload")) {
                out.push_back(call);
            }
        }
        return out;
    }

    QCoro::Task<Json> loadPayload(std::string userId) override {
        _note("loadPayload:" + userId);
        co_await loadPayloadGate.pass();
        throwScripted(loadPayloadFailures);
        const auto found = payloads.find(userId);
        co_return found == payloads.end() ? Json::object() : found->second;
    }
    QCoro::Task<FundRefreshLedger> loadFundRefreshLedger(std::string userId) override {
        _note("loadFundRefreshLedger:" + userId);
        co_await loadLedgerGate.pass();
        throwScripted(loadLedgerFailures);
        const auto found = ledgers.find(userId);
        co_return found == ledgers.end() ? FundRefreshLedger() : found->second;
    }
    QCoro::Task<SyncMeta> loadSyncMeta(std::string userId) override {
        _note("loadSyncMeta:" + userId);
        const auto found = syncMeta.find(userId);
        co_return found == syncMeta.end() ? SyncMeta() : found->second;
    }
    QCoro::Task<MarkedPayload> markReleaseRefreshIfNeeded(Json payload, std::string releaseIdentity,
                                                          std::string userId) override {
        _note("markReleaseRefreshIfNeeded:" + userId);
        if (releaseIdentities[userId] == releaseIdentity) {
            co_return MarkedPayload{std::move(payload), false};
        }
        payload["releaseMarkedFor"] = releaseIdentity;
        co_return MarkedPayload{std::move(payload), true};
    }
    QCoro::Task<MarkedPayload> clearStaleValuationIfNeeded(Json payload, Instant now,
                                                           std::string userId) override {
        _note("clearStaleValuationIfNeeded:" + userId);
        const std::string today = chinaWallDateKey(toChinaTime(now));
        if (valuationDays[userId] == today) {
            co_return MarkedPayload{std::move(payload), false};
        }
        payload["valuationDayMarked"] = today;
        co_return MarkedPayload{std::move(payload), true};
    }
    QCoro::Task<> saveReleaseRefreshIdentity(std::string releaseIdentity, std::string userId) override {
        _note("saveReleaseRefreshIdentity:" + userId);
        throwScripted(releaseIdentityFailures);
        releaseIdentities[userId] = releaseIdentity;
        co_return;
    }
    bool hasCloudHydration(std::string_view userId) const override {
        return cloudHydrated.contains(std::string(userId));
    }
    void saveCloudHydration(std::string_view userId) override {
        _note("saveCloudHydration:" + std::string(userId));
        cloudHydrated.insert(std::string(userId));
    }
    QCoro::Task<> saveValuationDayMarker(Instant now, std::string userId) override {
        _note("saveValuationDayMarker:" + userId);
        valuationDays[userId] = chinaWallDateKey(toChinaTime(now));
        co_return;
    }
    QCoro::Task<> saveFundRefreshLedger(FundRefreshLedger ledger, std::string userId) override {
        _note("saveFundRefreshLedger:" + userId);
        co_await ledgerSaveGate.pass();
        throwScripted(ledgerSaveFailures);
        ledgers[userId] = std::move(ledger);
    }
    QCoro::Task<> clearUserPayload(std::string userId) override {
        _note("clearUserPayload:" + userId);
        throwScripted(clearFailures);
        payloads.erase(userId);
        cloudHydrated.erase(userId);
        syncMeta.erase(userId);
        valuationDays.erase(userId);
        ledgers.erase(userId);
        co_return;
    }
    QCoro::Task<> saveSyncFallbackIntent(Json intent, std::string userId) override {
        _note("saveSyncFallbackIntent:" + userId);
        throwScripted(fallbackIntentFailures);
        fallbackIntents[userId].push_back(std::move(intent));
        co_return;
    }
    // A copy: QCoro moves out of a member handed to co_return.
    QCoro::Task<std::string> getOrCreateDeviceId() override { co_return std::string(deviceId); }
    // Reads of the fallback intents: a step's last look for local edits before it pulls the cloud.
    int fallbackIntentReads = 0;
    QCoro::Task<std::vector<Json>> loadSyncFallbackIntents(std::string userId) override {
        ++fallbackIntentReads;
        const auto found = fallbackIntents.find(userId);
        co_return found == fallbackIntents.end() ? std::vector<Json>() : found->second;
    }
    QCoro::Task<> removeSyncFallbackIntent(std::string intentId, std::string userId) override {
        _note("removeSyncFallbackIntent:" + intentId);
        throwScripted(removeIntentFailures);
        std::erase_if(fallbackIntents[userId],
                      [&intentId](const Json& intent) { return asString(intent["intentId"]) == intentId; });
        co_return;
    }

private:
    void _note(std::string call) {
        if (journal != nullptr) {
            journal->push_back(call);
        }
        calls.push_back(std::move(call));
    }
};

// The writer of local state, with baselines recorded the way the real coordinator does.
class FakePersistence final : public StatePersistencePort {
public:
    struct Save {
        std::string userId;
        SharedValue<Json> payload;
        std::shared_ptr<const VarneloDataState> state;
        bool recordAsPersistedBaseline = true;
        bool clearLastSyncMessage = false;
    };
    // Every save asked for, in order (recorded before it waits at the gate).
    std::vector<Save> saves;
    // The payload last written per user.
    std::map<std::string, Json> written;
    // The stored payloads the local cache reads (its `payloads`): a write lands there too, as the
    // app's writer saves into the store the cache loads from.
    std::map<std::string, Json>* store = nullptr;
    std::map<std::string, std::shared_ptr<const VarneloDataState>, std::less<>> baselines;
    Gate gate;
    std::deque<std::exception_ptr> failures;
    std::vector<std::string>* journal = nullptr;
    // Called with each save as it is asked for (before it waits its turn).
    std::function<void(const Save&)> onPersist;

    QCoro::Task<> persist(std::string userId, SharedValue<Json> payload,
                          std::shared_ptr<const VarneloDataState> state, FundRefreshLedger,
                          bool recordAsPersistedBaseline, bool clearLastSyncMessage) override {
        saves.push_back({userId, payload, state, recordAsPersistedBaseline, clearLastSyncMessage});
        if (onPersist) {
            const Save asked = saves.back();
            onPersist(asked);
        }
        if (journal != nullptr) {
            journal->push_back("persist:" + userId);
        }
        // One write at a time, in request order, as the real writer does.
        std::function<QCoro::Task<>()> write = [this, userId, payload, state,
                                                recordAsPersistedBaseline]() -> QCoro::Task<> {
            co_await gate.pass();
            throwScripted(failures);
            written[userId] = *payload;
            if (store != nullptr) {
                (*store)[userId] = *payload;
            }
            if (recordAsPersistedBaseline) {
                baselines[userId] = state->copyWith({.rawPayload = payload});
            }
        };
        auto writing = chain_.run<void>(std::move(write));
        co_await std::move(writing);
    }
    std::shared_ptr<const VarneloDataState> lastPersistedState(std::string_view userId) const override {
        const auto found = baselines.find(userId);
        return found == baselines.end() ? nullptr : found->second;
    }
    void seedPersistedState(const std::string& userId,
                            std::shared_ptr<const VarneloDataState> state) override {
        seeded.push_back(userId);
        baselines[userId] = std::move(state);
    }
    void forgetUser(std::string_view userId) override {
        forgotten.emplace_back(userId);
        if (const auto found = baselines.find(userId); found != baselines.end()) {
            baselines.erase(found);
        }
    }
    QCoro::Task<> drainFuture() override {
        drainCalls++;
        auto idle = chain_.idle();
        co_await std::move(idle);
    }

    std::vector<std::string> seeded;
    std::vector<std::string> forgotten;
    int drainCalls = 0;

private:
    SerialChain chain_;
};

// The pending-operation queue, in memory.
class FakeSyncQueue final : public SyncQueuePort {
public:
    struct Stored {
        SyncOperationRecord record;
        Json snapshot;
    };
    std::map<std::string, std::vector<Stored>> pending;
    // Every operation stored, in order.
    std::vector<Stored> enqueued;
    std::vector<std::string> synced;
    std::int64_t lastPulled = 0;
    std::deque<std::exception_ptr> enqueueFailures;
    Gate enqueueGate;

    QCoro::Task<std::vector<SyncOperationRecord>> pendingOperations(std::string userId) override {
        std::vector<SyncOperationRecord> out;
        for (const Stored& stored : pending[userId]) {
            out.push_back(stored.record);
        }
        co_return out;
    }
    QCoro::Task<> enqueueOperation(SyncOperationRecord record, Json snapshot) override {
        co_await enqueueGate.pass();
        throwScripted(enqueueFailures);
        std::vector<Stored>& rows = pending[record.userId.value_or("")];
        std::erase_if(rows,
                      [&record](const Stored& row) { return row.record.operationId == record.operationId; });
        enqueued.push_back({record, snapshot});
        rows.push_back({std::move(record), std::move(snapshot)});
    }
    QCoro::Task<std::optional<Json>> latestSnapshot(std::string userId) override {
        for (auto it = enqueued.rbegin(); it != enqueued.rend(); ++it) {
            if (it->record.userId.value_or("") == userId) {
                co_return it->snapshot;
            }
        }
        co_return std::nullopt;
    }
    QCoro::Task<std::int64_t> nextClientSeq(std::string, std::string) override { co_return ++sequence_; }
    QCoro::Task<> markSynced(std::vector<std::string> operationIds, std::string userId) override {
        for (const std::string& id : operationIds) {
            synced.push_back(id);
            std::erase_if(pending[userId], [&id](const Stored& row) { return row.record.operationId == id; });
        }
        co_return;
    }
    QCoro::Task<std::int64_t> lastPulledRevision(std::string) override { co_return lastPulled; }

private:
    std::int64_t sequence_ = 0;
};

// The cloud document client: records what reaches the cloud.
class FakeCloudFacts final : public CloudFactsPort {
public:
    struct Upload {
        std::string kind; // "document" or "preferences"
        std::string userId;
        Json body;
        bool takeover = false;
    };
    // What the cloud received, in order (recorded once the call passes the gate).
    std::vector<Upload> received;
    // Calls that reached the client, received or not.
    int calls = 0;
    Gate gate;
    std::deque<std::exception_ptr> failures;

    std::vector<Upload> documents() const {
        std::vector<Upload> out;
        std::copy_if(received.begin(), received.end(), std::back_inserter(out),
                     [](const Upload& upload) { return upload.kind == "document"; });
        return out;
    }

    // Whole-document uploads replace `document` (as the backend does), so a test sees what an
    // upload took away from the cloud.
    bool appliesUploads = false;

    QCoro::Task<std::int64_t> savePayload(std::string, Json document, std::string userId,
                                          bool forceTakeover) override {
        ++calls;
        ++writes;
        co_await gate.pass();
        throwScripted(failures);
        if (appliesUploads) {
            this->document = normalizeUserConfigPayloadFromCloud(document);
        }
        received.push_back({"document", userId, std::move(document), forceTakeover});
        co_return static_cast<std::int64_t>(received.size());
    }
    QCoro::Task<> saveFundPreferencePatches(Json patches, std::string userId) override {
        ++calls;
        ++writes;
        co_await gate.pass();
        throwScripted(failures);
        received.push_back({"preferences", userId, std::move(patches)});
    }

    // The pulled document (the preference poll's view of the cloud too), with the modules the
    // reply names as damaged or missing.
    Json document = Json::object();
    OrderedStringSet invalidModules;
    OrderedStringSet unavailableModules;
    std::int64_t latestEventId = 0;
    int eventIdReads = 0;
    int documentReads = 0;
    Gate pullGate;
    std::deque<std::exception_ptr> pollFailures;

    QCoro::Task<AppUserConfigPayload> fetchCurrentPayload(std::string) override {
        ++documentReads;
        co_await pullGate.pass();
        throwScripted(pollFailures);
        co_return AppUserConfigPayload{document, invalidModules, unavailableModules};
    }
    QCoro::Task<std::int64_t> fetchLatestNotificationPreferenceEventId(std::string) override {
        ++eventIdReads;
        throwScripted(pollFailures);
        co_return latestEventId;
    }
    // Writes started, the controller's and those a test makes elsewhere (the reminder card's).
    std::uint64_t writes = 0;
    std::uint64_t writesStarted() const override { return writes; }
};

// The local mirror of the reminder settings: what was saved, per user.
class FakeReminderSettings final : public ReminderSettingsPort {
public:
    std::vector<std::pair<std::string, Json>> saved;
    std::vector<std::pair<std::string, Json>> pendingSaved;
    std::deque<std::exception_ptr> failures;

    void saveSettings(const AppNotificationSettings& settings, std::string_view userId) override {
        throwScripted(failures);
        saved.emplace_back(userId, settings.toCloud());
    }
    void savePendingSettings(const AppNotificationSettings& settings, std::string_view userId) override {
        pendingSaved.emplace_back(userId, settings.toCloud());
    }
};

// Policy keys by fund code; "1,2,3" for a fund not listed or not known.
// Parks the call in `held` while `hold` is set, until releaseHeld lets the calls waiting then go.
inline QCoro::Task<> waitWhileHeld(bool hold, std::vector<SharedResult<>>& held) {
    if (!hold) {
        co_return;
    }
    SharedResult<> release;
    held.push_back(release);
    co_await release.wait();
}

inline void releaseHeld(std::vector<SharedResult<>>& held) {
    std::vector<SharedResult<>> released = std::exchange(held, {});
    for (SharedResult<>& call : released) {
        call.setValue();
    }
}

class FakeMarketData final : public MarketDataPort {
public:
    std::map<std::string, std::string> policyKeys;

    std::string valuationPolicyKey(const FundSummary* fund) const override {
        if (fund != nullptr) {
            if (const auto found = policyKeys.find(fund->code()); found != policyKeys.end()) {
                return found->second;
            }
        }
        return "1,2,3";
    }

    // ---- Portfolio operations.
    // Realtime summaries by code; a code not listed fails. Each fetch waits at the gate.
    std::map<std::string, Json> realtimeSummaries;
    std::vector<std::string> realtimeCalls;
    Gate realtimeGate;
    // The web search's rows for every query, unless a failure is scripted.
    std::vector<Json> searchRows;
    std::deque<std::exception_ptr> searchFailures;
    std::vector<std::string> searchCalls;

    QCoro::Task<FundSummary> fetchFundRealtimeSummary(std::string code, std::optional<FundSummary>) override {
        realtimeCalls.push_back(code);
        co_await realtimeGate.pass();
        const auto found = realtimeSummaries.find(code);
        if (found == realtimeSummaries.end()) {
            throw AppException("行情获取失败");
        }
        co_return FundSummary::fromJson(found->second);
    }
    QCoro::Task<std::vector<Json>> searchFunds(std::string query) override {
        searchCalls.push_back(query);
        throwScripted(searchFailures);
        co_return std::vector<Json>(searchRows);
    }

    // ---- Refresh fetches. Each fetch answers from `answer` (by default an estimate of `today` or
    // an official NAV of `navDate`, see below) unless its code is in `failingCodes`; while `holdFetches`
    // is set, fetches wait until releaseFetches() lets the ones waiting at that moment go.
    struct Fetch {
        std::string kind; // "valuation" or "realNav"
        std::string code;
        bool force = false;
    };
    std::vector<Fetch> fetches;
    std::function<FundSummary(const Fetch&)> answer;
    std::set<std::string> failingCodes;
    bool holdFetches = false;
    int inFlight = 0;
    int peakInFlight = 0;
    std::string estimateTime = "2026-03-02 10:00:00";
    std::string navDate = "2026-02-27";
    // When set, answers carry the request's start and reply times on this clock (else the epoch,
    // which no final estimate can be verified at).
    const Clock* clock = nullptr;
    // The source an estimate is asked for and answered by.
    int estimateSourceId = 1;

    int heldFetches() const { return static_cast<int>(held_.size()); }
    // Lets every fetch waiting now go (fetches started meanwhile wait for the next release).
    void releaseFetches() { releaseHeld(held_); }

    QCoro::Task<FundFetchResult> fetchFundValuationResult(std::string code, bool force,
                                                          std::optional<FundSummary>,
                                                          FundRequestScope) override {
        auto fetching = _fetch(Fetch{"valuation", std::move(code), force});
        co_return co_await std::move(fetching);
    }
    QCoro::Task<FundFetchResult> fetchFundRealNavResult(std::string code, bool force,
                                                        FundRequestScope) override {
        auto fetching = _fetch(Fetch{"realNav", std::move(code), force});
        co_return co_await std::move(fetching);
    }

    // ---- Public refresh snapshots: each batch handed on in turn; a scripted failure ends the call.
    std::vector<std::vector<FundSummary>> snapshotBatches;
    std::deque<std::exception_ptr> snapshotFailures;
    std::vector<std::vector<std::string>> snapshotRequests;

    QCoro::Task<std::vector<FundSummary>>
    fetchFundRefreshSnapshots(std::vector<std::string> codes, SharedValue<FundMap>,
                              std::function<QCoro::Task<>(const std::vector<FundSummary>&)> onBatch,
                              FundRequestScope) override {
        snapshotRequests.push_back(codes);
        throwScripted(snapshotFailures);
        std::vector<FundSummary> all;
        for (const std::vector<FundSummary>& batch : snapshotBatches) {
            auto handing = onBatch(batch);
            co_await std::move(handing);
            all.insert(all.end(), batch.begin(), batch.end());
        }
        co_return all;
    }

private:
    QCoro::Task<FundFetchResult> _fetch(Fetch fetch) {
        fetches.push_back(fetch);
        peakInFlight = std::max(peakInFlight, ++inFlight);
        const Instant startedAt = clock != nullptr ? clock->now() : Instant{};
        auto waiting = waitWhileHeld(holdFetches, held_);
        co_await std::move(waiting);
        --inFlight;
        if (failingCodes.contains(fetch.code)) {
            throw AppException("行情请求失败");
        }
        FundSummary summary = answer ? answer(fetch) : _defaultAnswer(fetch);
        FundFetchResult result{.summary = summary,
                               .fromNetwork = true,
                               .requestStartedAt = startedAt,
                               .respondedAt = clock != nullptr ? clock->now() : Instant{}};
        if (fetch.kind == "valuation") {
            result.policyKey = valuationPolicyKey(&summary);
            result.requestedSourceId = estimateSourceId;
            result.actualSourceId = estimateSourceId;
        } else {
            result.policyKey = "realNav";
        }
        co_return result;
    }
    FundSummary _defaultAnswer(const Fetch& fetch) const {
        if (fetch.kind == "valuation") {
            return FundSummary::fromJson(
                Json{{"code", fetch.code}, {"gsz", 1.1}, {"gszzl", 1.0}, {"gztime", estimateTime}});
        }
        return FundSummary::fromJson(
            Json{{"code", fetch.code}, {"dwjz", 1.05}, {"jzrq", navDate}, {"zzl", 0.5}, {"lastNav", 1.04}});
    }

    std::vector<SharedResult<>> held_;

public:
    // ---- Automatic valuation sources: the answer of `bestSources` (none for a code not listed; a
    // code in `failingSelections` fails); while `holdSelections` is set, selections wait until
    // releaseSelections(). `peakSelections` is the most in flight at once.
    std::map<std::string, std::optional<int>> bestSources;
    std::set<std::string> failingSelections;
    std::vector<std::string> selectionCalls;
    bool holdSelections = false;
    int selectionsInFlight = 0;
    int peakSelections = 0;
    int realtimeCacheClears = 0;

    int heldSelections() const { return static_cast<int>(heldSelections_.size()); }
    void releaseSelections() { releaseHeld(heldSelections_); }

    QCoro::Task<std::optional<int>> selectBestValuationSource(FundSummary fund, FundRequestScope) override {
        selectionCalls.push_back(fund.code());
        peakSelections = std::max(peakSelections, ++selectionsInFlight);
        auto waiting = waitWhileHeld(holdSelections, heldSelections_);
        co_await std::move(waiting);
        --selectionsInFlight;
        if (failingSelections.contains(fund.code())) {
            throw AppException("选源请求失败");
        }
        const auto found = bestSources.find(fund.code());
        co_return found != bestSources.end() ? found->second : std::nullopt;
    }
    void clearRealtimeCaches() override { ++realtimeCacheClears; }

private:
    std::vector<SharedResult<>> heldSelections_;
};

// The consecutive-trend services in process. Stored snapshots live in `stored`; a web API batch
// answers with `answer` (by default a confirmed 3-day snapshot per code, see below) after passing
// `batchGate`, unless a failure is scripted; cancelRemoteRequests makes batches waiting at the gate
// fail with a cancellation, as the real service does.
class FakeTrendSnapshots final : public ConsecutiveTrendPort {
public:
    struct Batch {
        std::vector<std::string> codes;
        bool force = false;
        KnownTrendVersions knownVersions;
        LatestOfficialNavs latest;
    };
    TrendSnapshotsByCode stored;
    std::deque<std::exception_ptr> loadFailures;
    std::vector<Batch> batches;
    std::function<ConsecutiveTrendBatchResult(const Batch&)> answer;
    std::deque<std::exception_ptr> batchFailures;
    Gate batchGate;
    std::deque<std::exception_ptr> saveFailures;
    std::vector<std::vector<ConsecutiveTrendSnapshot>> saves;
    int remoteCancels = 0;
    int localCancels = 0;
    // Local computation: the snapshots it gives, the codes it reports as failed, its calls.
    TrendSnapshotsByCode localSnapshots;
    std::vector<std::string> localFailedCodes;
    std::vector<std::vector<std::string>> localCalls;

    // A snapshot valid for a fund with that NAV date and a rising change.
    static ConsecutiveTrendSnapshot
    confirmedUp(const std::string& code, std::int64_t days, const std::string& navDate,
                const std::string& calculatedAt = "2026-03-02T02:00:00.000Z") {
        ConsecutiveTrendSnapshot snapshot{.code = code,
                                          .direction = "up",
                                          .days = days,
                                          .navDate = navDate,
                                          .status = kTrendStatusConfirmed,
                                          .source = kTrendSourceEastmoney,
                                          .calculatedAt = calculatedAt};
        snapshot.version = buildConsecutiveTrendVersion(days, snapshot.direction, navDate, snapshot.status);
        return snapshot;
    }

    QCoro::Task<TrendSnapshotsByCode> loadCached(std::vector<std::string> codes) override {
        throwScripted(loadFailures);
        TrendSnapshotsByCode found;
        for (const std::string& code : codes) {
            if (const auto entry = stored.find(code); entry != stored.end()) {
                found.insert(*entry);
            }
        }
        co_return found;
    }
    QCoro::Task<ConsecutiveTrendBatchResult> fetchBatch(std::vector<std::string> codes, bool forceRefresh,
                                                        KnownTrendVersions knownVersions,
                                                        LatestOfficialNavs latest) override {
        batches.push_back({codes, forceRefresh, std::move(knownVersions), std::move(latest)});
        const Batch batch = batches.back();
        const int cancels = remoteCancels;
        co_await batchGate.pass();
        if (remoteCancels != cancels) {
            throw CancelledException(ConsecutiveTrendSnapshotService::kCancelReason);
        }
        throwScripted(batchFailures);
        if (answer) {
            co_return answer(batch);
        }
        ConsecutiveTrendBatchResult result;
        for (const std::string& code : codes) {
            const auto nav = batch.latest.find(code);
            result.snapshots.push_back(confirmedUp(
                code, 3, nav != batch.latest.end() ? nav->second.navDate : std::string("2026-02-27")));
        }
        co_return result;
    }
    QCoro::Task<> save(std::vector<ConsecutiveTrendSnapshot> snapshots) override {
        throwScripted(saveFailures);
        for (const ConsecutiveTrendSnapshot& snapshot : snapshots) {
            stored[snapshot.code] = snapshot;
        }
        saves.push_back(std::move(snapshots));
        co_return;
    }
    void cancelRemoteRequests() override { ++remoteCancels; }
    QCoro::Task<TrendSnapshotsByCode> loadLocalSnapshots(std::vector<std::string> codes,
                                                         LatestOfficialNavs) override {
        localCalls.push_back(codes);
        co_return TrendSnapshotsByCode(localSnapshots);
    }
    QCoro::Task<TrendSnapshotsByCode>
    refreshMissingTails(std::vector<std::string> codes, LatestOfficialNavs,
                        std::function<void(std::vector<std::string>)> onFailed,
                        std::vector<std::string>) override {
        localCalls.push_back(codes);
        std::vector<std::string> failed;
        for (const std::string& code : codes) {
            if (std::find(localFailedCodes.begin(), localFailedCodes.end(), code) != localFailedCodes.end()) {
                failed.push_back(code);
            }
        }
        onFailed(std::move(failed));
        co_return TrendSnapshotsByCode(localSnapshots);
    }
    void cancelLocalRequests() override { ++localCancels; }
};

// The fakes of every collaborator but the market data, and a controller's dependencies over them.
struct FakeCollaborators {
    FakeAccount account;
    FakeLocalCache cache;
    FakePersistence persistence;
    FakeSyncQueue queue;
    FakeCloudFacts cloud;
    FakeReminderSettings reminderSettings;
    FakeTrendSnapshots trends;

    VarneloControllerDependencies dependencies(Clock& clock, MarketDataPort& market,
                                               std::shared_ptr<const VarneloDataState> initialState,
                                               std::string releaseIdentity) {
        return {
            .clock = clock,
            .account = account,
            .localCache = cache,
            .persistence = persistence,
            .syncQueue = queue,
            .cloudFacts = cloud,
            .marketData = market,
            .reminderSettings = reminderSettings,
            .trends = trends,
            .releaseIdentity = std::move(releaseIdentity),
            .initialState = std::move(initialState),
        };
    }
};

// The controller with its hooks recorded ("refresh:coldStart", "flush", ...) instead of run.
class ObservedController : public VarneloController {
public:
    using VarneloController::runScheduledRefreshDetached;
    using VarneloController::VarneloController;
    // Disposed while the hooks below still exist: steps ended by the dispose may pass through them.
    ~ObservedController() override { dispose(); }

    std::vector<std::string> hooks;
    // The sync topic's hooks (flush, retry timer, preference events) run for real after being recorded.
    bool runSyncHooks = false;
    // The first cloud load and the silent reconcile run for real after being recorded.
    bool runHydrationHooks = false;
    // Scheduled refreshes and the cancel of their fetches run for real after being recorded.
    bool runRefreshHooks = false;
    // The source selection and the trend queue (queueing, reset, cancels) run for real.
    bool runSourceAndTrendHooks = false;
    // Each refresh and reconcile waits here when closed.
    Gate refreshGate;
    Gate reconcileGate;
    std::deque<std::exception_ptr> trendHydrationFailures;

    std::vector<std::string> hooksStartingWith(std::string_view prefix) const {
        std::vector<std::string> out;
        for (const std::string& hook : hooks) {
            if (hook.starts_with(prefix)) {
                out.push_back(hook);
            }
        }
        return out;
    }

    QCoro::Task<> runScheduledRefresh(ScheduledRefreshTrigger trigger) override {
        hooks.push_back("refresh:" + std::string(enumValueName(trigger)));
        co_await refreshGate.pass();
        if (runRefreshHooks) {
            auto running = VarneloController::runScheduledRefresh(trigger);
            co_await std::move(running);
        }
        hooks.push_back("refreshed:" + std::string(enumValueName(trigger)));
    }
    QCoro::Task<> flushPendingSyncOperations() override {
        hooks.push_back("flush");
        if (runSyncHooks) {
            auto flushing = VarneloController::flushPendingSyncOperations();
            co_await std::move(flushing);
        }
    }
    void prefetchConsecutiveTrendsForFunds(const std::vector<FundSummary>& funds, bool forceRefresh,
                                           bool prioritize) override {
        hooks.push_back("trendQueue:" + std::to_string(funds.size()) + (forceRefresh ? ":force" : "") +
                        (prioritize ? ":prioritize" : ""));
        if (runSourceAndTrendHooks) {
            VarneloController::prefetchConsecutiveTrendsForFunds(funds, forceRefresh, prioritize);
        }
    }
    void scheduleAutomaticValuationSourceSelection() override {
        hooks.push_back("sourceSelection");
        if (runSourceAndTrendHooks) {
            VarneloController::scheduleAutomaticValuationSourceSelection();
        }
    }
    QCoro::Task<> reconcileRemoteBusinessFactsSilently(bool fromRealtimeReconnect) override {
        hooks.push_back("reconcile");
        co_await reconcileGate.pass();
        if (runHydrationHooks) {
            auto reconciling = VarneloController::reconcileRemoteBusinessFactsSilently(fromRealtimeReconnect);
            co_await std::move(reconciling);
        }
        hooks.push_back("reconciled");
    }
    QCoro::Task<> applyRemoteNotificationPreferenceEvent(Json event) override {
        hooks.push_back("preferenceEvent:" + dumpJson(event));
        if (runSyncHooks) {
            auto applying = VarneloController::applyRemoteNotificationPreferenceEvent(std::move(event));
            co_await std::move(applying);
        }
    }

protected:
    QCoro::Task<> hydratePublicSnapshotsThenRefresh(std::string userId, bool refreshAfterHydration,
                                                    ScheduledRefreshTrigger trigger) override {
        hooks.push_back("publicSnapshots:" + userId + (refreshAfterHydration ? ":then:" : ":only:") +
                        std::string(enumValueName(trigger)));
        co_return;
    }
    void scheduleInitialRemoteHydration(std::optional<SyncMeta> syncMeta, std::string userId,
                                        bool showSyncOverlay) override {
        hooks.push_back("firstCloudLoad:" + userId + (showSyncOverlay ? ":overlay" : ""));
        if (runHydrationHooks) {
            VarneloController::scheduleInitialRemoteHydration(std::move(syncMeta), std::move(userId),
                                                              showSyncOverlay);
        }
    }
    QCoro::Task<> prefetchLocalConsecutiveTrends(std::vector<FundSummary> funds) override {
        hooks.push_back("localTrends:" + std::to_string(funds.size()));
        co_return;
    }
    QCoro::Task<std::shared_ptr<const VarneloDataState>>
    hydrateConsecutiveTrendSnapshots(std::shared_ptr<const VarneloDataState> state) override {
        hooks.push_back("storedTrends");
        throwScripted(trendHydrationFailures);
        co_return state;
    }
    void resetConsecutiveTrendQueue() override {
        hooks.push_back("resetTrendQueue");
        if (runSourceAndTrendHooks) {
            VarneloController::resetConsecutiveTrendQueue();
        }
    }
    void cancelRefreshFetches() override {
        hooks.push_back("cancelRefreshFetches");
        if (runRefreshHooks) {
            VarneloController::cancelRefreshFetches();
        }
    }
    void cancelAutomaticSourceRequests() override {
        hooks.push_back("cancelSourceRequests");
        if (runSourceAndTrendHooks) {
            VarneloController::cancelAutomaticSourceRequests();
        }
    }
    void schedulePendingSyncRetry(std::string userId) override {
        hooks.push_back("retry:" + userId);
        if (runSyncHooks) {
            VarneloController::schedulePendingSyncRetry(std::move(userId));
        }
    }
};

// Every publication of a controller, in order.
class Publications {
public:
    explicit Publications(VarneloController& controller, std::vector<std::string>* journal = nullptr) {
        QObject::connect(&controller, &VarneloController::stateChanged, &context_,
                         [this, journal](std::shared_ptr<const VarneloDataState> state) {
                             if (journal != nullptr) {
                                 journal->push_back("publish:" + state->lastSyncMessage.value_or("<none>"));
                             }
                             states.push_back(std::move(state));
                         });
    }

    std::vector<std::shared_ptr<const VarneloDataState>> states;

    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& state : states) {
            out.push_back(state->lastSyncMessage.value_or("<none>"));
        }
        return out;
    }

private:
    QObject context_;
};

} // namespace varnelo::testing
