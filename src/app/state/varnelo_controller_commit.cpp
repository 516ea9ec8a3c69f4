#include "app/state/varnelo_controller.h"

#include "app/services/controller_ports.h"
#include "app/services/fund_refresh_ledger_coordinator.h"
#include "core/async/detach.h"
#include "core/async/run_on_pool.h"
#include "core/errors/app_exception.h"
#include "core/json/json.h"
#include "core/json/json_text.h"
#include "core/log/log.h"
#include "core/log/step_probe.h"
#include "core/text/unicode_text.h"
#include "data/services/refresh/fund_refresh_ledger.h"

#include <QThreadPool>

#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>

namespace varnelo {
namespace {

constexpr const char* kSignInToWriteMessage = "请先登录后再新增或修改数据";
constexpr const char* kEnqueueFailureMessage = "已保存本地，云端同步将在恢复后重试";

// Marks a synchronised edit as on its way into the queue until it is queued or given up.
class _QueueingEdit {
public:
    explicit _QueueingEdit(std::function<void()> end)
        : end_(std::move(end)) {}
    _QueueingEdit(const _QueueingEdit&) = delete;
    _QueueingEdit& operator=(const _QueueingEdit&) = delete;
    ~_QueueingEdit() { finish(); }
    void finish() {
        if (end_) {
            std::function<void()> end = std::move(end_);
            end_ = nullptr;
            end();
        }
    }

private:
    std::function<void()> end_;
};

// The stored form of an edit on its way to the queue (a "fallback intent"): the next flush queues
// it when no operation of it ever got there.
Json _editIntent(Instant now, const std::string& userId, const CommitOptions& options, const Json& patch) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    Json intent = Json::object();
    intent["intentId"] =
        "intent_" + std::to_string(micros) + "_" + options.entityType + "_" + options.entityId;
    intent["userId"] = userId;
    intent["entityType"] = options.entityType;
    intent["entityId"] = options.entityId;
    intent["opType"] = options.opType;
    intent["patch"] = patch;
    return intent;
}

} // namespace

void VarneloController::ensureSignedInForWrite() const {
    if (!isSignedIn()) {
        throw AppException(kSignInToWriteMessage);
    }
}

QCoro::Task<bool> VarneloController::commit(std::shared_ptr<const VarneloDataState> state,
                                            CommitOptions options) {
    if (disposed_) {
        co_return false;
    }
    const std::optional<std::string> user = _activeUserId();
    std::optional<_QueueingEdit> queueing;
    if (options.syncRemote) {
        // Only onto the session user's own published data: while another user's state is still on
        // screen (a user switch is loading) an edit would carry that user's data into this one's.
        if (!user || loadedUserId_ != user || publishedUserId_ != user) {
            co_return false;
        }
        ++businessMutationVersion_;
        // Merges of cloud data wait until this edit is in the queue, which protects it.
        _beginQueueingEdit();
        queueing.emplace([this] { _endQueueingEdit(); });
        if (state->isSyncingFromCloud) {
            state = state->copyWith({.isSyncingFromCloud = false, .clearSyncOverlayMessage = true});
        }
    }

    const Json patch = options.operationPatch.value_or(Json{{"source", "apk"}});
    // The edit's intent is on disk before the edit is: when the process ends between the local save
    // and the queue, the next start queues and sends the edit instead of loading it and letting the
    // cloud's older copy overwrite it.
    std::optional<std::string> aheadIntentId;
    if (options.syncRemote) {
        Json intent = _editIntent(clock_.now(), *user, options, patch);
        const std::string intentId = asString(jsonField(intent, "intentId"));
        try {
            auto writing = localCache_.saveSyncFallbackIntent(std::move(intent), *user);
            co_await std::move(writing);
            aheadIntentId = intentId;
        } catch (...) {
            debugPrintFailure("同步预写意图保存失败", std::current_exception());
        }
    }
    try {
        auto persisting = persistLocalState(state, options.syncRemote ? user : std::nullopt);
        co_await std::move(persisting);
    } catch (...) {
        // Nothing of the edit is kept, so there is nothing to send either.
        if (aheadIntentId) {
            detach(localCache_.removeSyncFallbackIntent(*aheadIntentId, *user), "同步预写意图撤回失败");
        }
        throw;
    }
    if (!options.syncRemote) {
        co_return !disposed_;
    }
    const std::string userId = *user;
    if (!_userHolds(userId)) {
        // The intent stays: the user's next load sends the edit.
        co_return false;
    }

    std::optional<std::vector<std::string>> operationIds;
    std::exception_ptr enqueueFailure;
    try {
        auto enqueueing =
            _enqueueSyncOperation(state, options.entityId, options.entityType, options.opType, patch, userId);
        operationIds = co_await std::move(enqueueing);
    } catch (...) {
        enqueueFailure = std::current_exception();
    }
    if (!enqueueFailure && !operationIds) {
        co_return false;
    }

    if (enqueueFailure) {
        if (_userHolds(userId) && aheadIntentId) {
            // The intent written ahead stays and is sent by the retry.
            schedulePendingSyncRetry(userId);
        } else if (_userHolds(userId)) {
            try {
                auto saving = localCache_.saveSyncFallbackIntent(
                    _editIntent(clock_.now(), userId, options, patch), userId);
                co_await std::move(saving);
                schedulePendingSyncRetry(userId);
            } catch (...) {
                debugPrintFailure("同步入队与恢复意图保存均失败", std::current_exception());
            }
        }
        if (_userHolds(userId) && published_) {
            // Onto the state published now: an edit made during the wait stays.
            const auto failed = published_->copyWith(
                {.lastSyncMessage = options.remoteFailureMessage.value_or(kEnqueueFailureMessage)});
            try {
                auto persistingFailure = persistLocalState(failed, userId);
                co_await std::move(persistingFailure);
            } catch (...) {
                debugPrintFailure("同步失败提示保存失败", std::current_exception());
            }
        }
        debugPrintFailure("同步操作入队失败，已转入恢复意图", enqueueFailure);
        co_return false;
    }
    queueing->finish();
    if (aheadIntentId) {
        // In the queue now. Should the removal fail, the next flush queues the intent once more
        // under its own id: the same document goes up again, nothing is lost.
        try {
            auto removing = localCache_.removeSyncFallbackIntent(*aheadIntentId, userId);
            co_await std::move(removing);
        } catch (...) {
            debugPrintFailure("同步预写意图撤回失败", std::current_exception());
        }
    }

    std::function<QCoro::Task<bool>()> upload = [this, userId, options,
                                                 ids = *operationIds]() -> QCoro::Task<bool> {
        bool uploaded = false;
        try {
            std::optional<Json> preferencePatches;
            if (options.preferencePatchSync && options.operationPatch) {
                preferencePatches = Json::array({*options.operationPatch});
            }
            const bool mayClearRemote = options.opType == "delete" || options.opType == "clear";
            auto syncing =
                _syncCurrentUserPayload(mayClearRemote, userId, std::move(preferencePatches), ids, true,
                                        options.remoteSuccessMessage, options.remoteFailureMessage);
            uploaded = co_await std::move(syncing);
            if (!uploaded) {
                if (_activeUserId() == userId && loadedUserId_ == userId) {
                    schedulePendingSyncRetry(userId);
                }
                co_return false;
            }
            auto resetting = resetPendingSyncRetryIfQueueDrained(userId);
            co_await std::move(resetting);
            co_return true;
        } catch (...) {
            if (!uploaded && _activeUserId() == userId && loadedUserId_ == userId) {
                schedulePendingSyncRetry(userId);
            }
            debugPrintFailure("同步队列执行失败，已安排重试", std::current_exception());
            co_return false;
        }
    };
    auto chained = syncQueueChain_.run<bool>(std::move(upload));
    co_return co_await std::move(chained);
}

bool VarneloController::_onlyFundsDifferFromPublished(const VarneloDataState& state) const {
    if (!published_) {
        return false;
    }
    const VarneloDataState& shown = *published_;
    return state.rawPayload.isSameAs(shown.rawPayload) && state.watchCodes.isSameAs(shown.watchCodes) &&
           state.holdings.isSameAs(shown.holdings) && state.transactions.isSameAs(shown.transactions) &&
           state.dcaPlans.isSameAs(shown.dcaPlans) && state.groups.isSameAs(shown.groups) &&
           state.tags.isSameAs(shown.tags) && state.clearedHoldings.isSameAs(shown.clearedHoldings);
}

QCoro::Task<> VarneloController::persistLocalState(std::shared_ptr<const VarneloDataState> state,
                                                   std::optional<std::string> userId,
                                                   PersistOptions options) {
    if (disposed_) {
        co_return;
    }
    if (options.expectedBusinessMutationVersion &&
        *options.expectedBusinessMutationVersion != businessMutationVersion_) {
        co_return;
    }
    if (options.expectedState && options.expectedState != published_) {
        co_return;
    }
    // A large state whose only change is in its funds (estimates, NAVs, trends) is published at once
    // with the payload it carries, as a refresh's progress is, and its own payload is encoded on the
    // pool: the codec's other sections of that payload are already this state's. Anything else
    // publishes its encoded payload, so whatever reads the published payload sees the edit.
    const bool encodeOnPool = !options.encodedPayload &&
                              state->fundsByCode->size() >= offThreadEncodeFunds_ &&
                              _onlyFundsDifferFromPublished(*state);
    // One immutable payload, shared by the published state, the writer and its baseline.
    std::optional<SharedValue<Json>> payload;
    if (!encodeOnPool) {
        const ScopedStep step("save encode");
        payload = options.encodedPayload ? *options.encodedPayload : SharedValue<Json>(codec_.encode(*state));
    }
    const std::optional<std::string> sessionUser = _activeUserId();
    if (userId && (sessionUser != userId || loadedUserId_ != userId)) {
        co_return;
    }
    if (!userId && sessionUser && loadedUserId_ != sessionUser) {
        // The data on hand is not the session user's (a user switch is loading): saving it under
        // the session user would hand one user's data to another.
        co_return;
    }
    const std::optional<std::string> user = userId ? userId : sessionUser;
    if (user && !options.loadedForUser && publishedUserId_ != user) {
        // Another user's state is still shown (a user switch is loading): anything built on it
        // would save that user's data under this one.
        co_return;
    }
    if (!payload && !user) {
        const ScopedStep step("save encode");
        payload = SharedValue<Json>(codec_.encode(*state));
    }
    const auto publishedForm =
        payload ? state->copyWith({.rawPayload = _keptPayload(*payload, *state)}) : state;
    if (!user) {
        if (options.publishState) {
            _publish(publishedForm);
        }
        co_return;
    }

    const std::shared_ptr<const VarneloDataState> previous = published_;
    const std::shared_ptr<const VarneloDataState> baseline = localPersistence_.lastPersistedState(*user);
    if (options.publishState) {
        _publish(publishedForm);
    }
    // Saves reach the writer in call order: one whose payload is still encoded on the pool holds
    // back every later one, or an older state would be written over a newer one.
    const SharedResult<> earlier = saveHandOffTail_;
    std::optional<SharedResult<>> mine;
    if (encodeOnPool || !earlier.isDone()) {
        mine.emplace();
        saveHandOffTail_ = *mine;
    }
    struct HandedOff {
        std::optional<SharedResult<>>& mine;
        ~HandedOff() {
            if (mine) {
                mine->setValue();
            }
        }
    } handedOff{mine};
    try {
        if (encodeOnPool) {
            QThreadPool& pool =
                payloadEncodePool_ != nullptr ? *payloadEncodePool_ : *QThreadPool::globalInstance();
            auto encoding = _untilDisposed(
                runOnPool(pool, [codec = codec_, state] { return SharedValue<Json>(codec.encode(*state)); }));
            payload = co_await std::move(encoding);
        }
        if (!earlier.isDone()) {
            auto waiting = _untilDisposed(earlier.wait());
            co_await std::move(waiting);
        }
        if (mine && (_activeUserId() != user || loadedUserId_ != user)) {
            // Signed out or switched while waiting: the user's stored data may be gone already.
            co_return;
        }
        auto saving = [&] {
            const ScopedStep step("save hand-off");
            // A state that keeps only the payload's residue goes in its published form: the
            // baseline then holds no second payload.
            const bool keepsResidue = !publishedForm->rawPayload.isSameAs(*payload) &&
                                      PayloadCodec::isResidue(*publishedForm->rawPayload);
            return localPersistence_.persist(*user, *payload, keepsResidue ? publishedForm : state,
                                             refreshLedger().storedForm(), options.recordAsPersistedBaseline,
                                             options.clearLastSyncMessage);
        }();
        // The writer has it in line: later saves may follow.
        if (mine) {
            std::exchange(mine, std::nullopt)->setValue();
        }
        co_await std::move(saving);
    } catch (...) {
        if (options.publishState && _userHolds(*user) && published_ == publishedForm) {
            _publish(baseline ? baseline : previous);
        }
        throw;
    }
}

SharedValue<Json> VarneloController::_keptPayload(const SharedValue<Json>& encoded,
                                                  const VarneloDataState& state) const {
    if (state.fundsByCode->size() < payloadResidueFunds_) {
        return encoded;
    }
    std::optional<Json> residue = codec_.residueOf(*encoded);
    return residue ? SharedValue<Json>(std::move(*residue)) : encoded;
}

Json VarneloController::encodeStateWithFundSnapshots(const VarneloDataState& state,
                                                     const Json* encoded) const {
    return encodeStateWithFundSnapshots(codec_, state, encoded);
}

Json VarneloController::encodeStateWithFundSnapshots(const PayloadCodec& codec, const VarneloDataState& state,
                                                     const Json* encoded) {
    Json payload =
        mergeJsonMapsPreserveExisting(*state.rawPayload, encoded != nullptr ? *encoded : codec.encode(state));
    std::vector<std::pair<std::string, Json>> records;
    records.reserve(state.fundsByCode->size());
    for (const auto& [key, fund] : *state.fundsByCode) {
        Json record = fund.toJson();
        std::string code = asString(jsonField(record, "code"));
        records.emplace_back(std::move(code), std::move(record));
    }
    std::stable_sort(records.begin(), records.end(),
                     [](const auto& a, const auto& b) { return utf16Less(a.first, b.first); });
    Json funds = Json::array();
    funds.get_ref<Json::array_t&>().reserve(records.size());
    for (auto& [code, record] : records) {
        funds.push_back(std::move(record));
    }
    payload["funds"] = std::move(funds);
    return payload;
}

} // namespace varnelo
