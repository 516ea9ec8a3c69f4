/*
 * Brings the refresh ledger in line with a fund state and saves it when that changed something and
 * a user is given. prepare() notes the current ledger and generation when called, then queues a
 * step on chain_, so steps run one after another and a step whose ledger was replaced meanwhile
 * does nothing. A step edits the shared ledger object in place and hands the cache a stored form
 * made at that moment. Saves that are not awaited go onto saves_. Since preparations feed that
 * second chain, waiting for idle has to go through the chains in that order.
 */
#include "app/services/fund_refresh_ledger_coordinator.h"

#include "app/services/controller_ports.h"
#include "core/async/detach.h"
#include "core/json/json.h"
#include "core/log/step_probe.h"
#include "data/models/varnelo_data_state.h"
#include "data/services/refresh/fund_realtime_merge_service.h"
#include "data/services/refresh/fund_refresh_policy.h"
#include "data/services/refresh/refresh_schedule_service.h"
#include "shared/china_time.h"

#include <functional>
#include <memory>
#include <vector>

namespace varnelo {

FundRefreshLedgerCoordinator::FundRefreshLedgerCoordinator(MarketDataPort& marketData,
                                                           LocalCachePort& localCache,
                                                           const FundRealtimeMergeService& realtimeMerge,
                                                           std::string releaseIdentity)
    : marketData_(marketData)
    , localCache_(localCache)
    , realtimeMerge_(realtimeMerge)
    , releaseIdentity_(std::move(releaseIdentity))
    , ledger_(std::make_shared<FundRefreshLedger>()) {}

// Puts a new object in place instead of assigning into the old one, so a preparation already past
// its check, for example one waiting for its save, still finishes on the ledger it holds and
// cannot touch the new one.
void FundRefreshLedgerCoordinator::replace(FundRefreshLedger ledger) {
    generation_.bump();
    ledger_ = std::make_shared<FundRefreshLedger>(std::move(ledger));
}

QCoro::Task<> FundRefreshLedgerCoordinator::prepare(std::shared_ptr<const VarneloDataState> state,
                                                    Instant now, std::optional<std::string> userId,
                                                    bool awaitSave) {
    // What was current when the preparation was asked for: a replacement before its turn voids it.
    const std::shared_ptr<FundRefreshLedger> captured = ledger_;
    const std::uint64_t generation = generation_.current();
    // A lambda coroutine reads its captures through the closure object, not from its own frame, so
    // the closure has to stay alive until the step ends.
    std::function<QCoro::Task<>()> step = [this, captured, generation, state = std::move(state), now,
                                           userId = std::move(userId), awaitSave]() -> QCoro::Task<> {
        // Tested when the step's turn comes, not when it is queued. A replacement after this point
        // no longer stops the step.
        if (!generation_.isCurrent(generation) || ledger_ != captured) {
            co_return;
        }
        auto preparing = _prepareLedger(captured, state, now, userId, awaitSave);
        co_await std::move(preparing);
    };
    auto running = chain_.run<void>(std::move(step));
    co_await std::move(running);
}

QCoro::Task<> FundRefreshLedgerCoordinator::_idle(SerialChain preparations, SerialChain saves) {
    auto preparing = preparations.idle();
    co_await std::move(preparing);
    // Asked for only after the preparations have ended, because a running one can still add a save
    // to this chain.
    auto saving = saves.idle();
    co_await std::move(saving);
}

// Everything before the save runs without a suspension point, so other UI thread code sees the
// ledger either before or after the whole preparation. The shared pointer is taken by value to
// keep the ledger alive if replace() drops it in the meantime.
QCoro::Task<> FundRefreshLedgerCoordinator::_prepareLedger(std::shared_ptr<FundRefreshLedger> ledgerPtr,
                                                           std::shared_ptr<const VarneloDataState> state,
                                                           Instant now, std::optional<std::string> userId,
                                                           bool awaitSave) {
    FundRefreshLedger& ledger = *ledgerPtr;
    bool changed = false;
    {
        const ScopedStep step("ledger preparation");
        // Each step says whether it changed an entry: a copy of the ledger to compare against cost
        // as much as the steps themselves at 1,000 funds.
        const std::vector<std::string> tracked = scopes_.trackedFundCodes(*state).values();
        changed = ledger.retainCodes(tracked);

        // The two valuation targets are not interchangeable: the migration gets the default one,
        // while the policy keys and prepareTargets get the funds' one.
        const std::string defaultValuationTarget = resolveValuationTargetDate(now);
        const std::string fundValuationTarget = resolveFundValuationTargetDate(now);
        const std::string realNavTarget = resolveRealNavTargetDate(now);

        // A fund's source key, worked out once (it matches the fund's name against the sources).
        FundRefreshLedger::TextsByCode sourceKeys;
        sourceKeys.reserve(tracked.size());
        for (const std::string& code : tracked) {
            sourceKeys.insertOrAssign(code, marketData_.valuationPolicyKey(state->fundsByCode->find(code)));
        }

        // The call stands left of the || here and in the steps below. The other way round, an
        // earlier change would short-circuit it and the step would be skipped.
        changed = ledger.migrateLegacyMetadata(*state->fundsByCode, sourceKeys, realNavTarget,
                                               releaseIdentity_, defaultValuationTarget) ||
                  changed;

        // Collected before prepareTargets gives the entries their valuation target, since after
        // that an empty target no longer tells a new fund from a known one.
        std::vector<std::string> newCodes;
        for (const std::string& code : tracked) {
            const FundRefreshLedgerEntry* entry = ledger.entryFor(code);
            if (entry == nullptr || entry->valuationTargetDate.empty()) {
                newCodes.push_back(code);
            }
        }

        FundRefreshLedger::TextsByCode policyKeys;
        policyKeys.reserve(tracked.size());
        for (const auto& [code, sourceKey] : sourceKeys) {
            policyKeys.insertOrAssign(code, _resolvePolicyKey(ledger, code, state->fundsByCode->find(code),
                                                              sourceKey, fundValuationTarget));
        }
        // Every prepared fund takes the funds' valuation target.
        changed =
            ledger.prepareTargets(policyKeys, realNavTarget, releaseIdentity_, fundValuationTarget, {}) ||
            changed;

        if (isFinalValuationVerificationDue(now)) {
            const ChinaWallTime chinaNow = toChinaTime(now);
            std::vector<std::string> pending;
            for (const std::string& code : newCodes) {
                // Only funds new in this run are looked at. With new funds A and B, of which A
                // alone has a strict close snapshot, just B is marked pending.
                if (realtimeMerge_.resolveValuationCompletionState(state->fundsByCode->find(code),
                                                                   chinaNow) !=
                    ValuationCompletionState::strictCloseSnapshot) {
                    pending.push_back(code);
                }
            }
            changed = ledger.markPending(pending) || changed;
        }
    }

    if (userId && changed) {
        // A copy: in-place changes made while the save waits stay out of the stored text.
        auto saving = [&] {
            // The probe's scope ends with the lambda, so it covers building the stored form and
            // calling the save, but not the wait for it.
            const ScopedStep step("ledger save hand-off");
            return localCache_.saveFundRefreshLedger(ledger.storedForm(), *userId);
        }();
        // An awaited save holds chain_ until it ends. One handed off lets the next preparation
        // start while it is still under way.
        if (!awaitSave) {
            // Saves land in call order whoever waits for them; idle() still waits for this one.
            auto pending = std::make_shared<QCoro::Task<>>(std::move(saving));
            // std::function needs a copyable callable and a Task can only be moved, hence the
            // shared pointer around it.
            std::function<QCoro::Task<>()> job = [pending]() -> QCoro::Task<> {
                co_await std::move(*pending);
            };
            auto queued = saves_.run<void>(std::move(job));
            detach(std::move(queued), "刷新账本保存失败");
            co_return;
        }
        // A failure here reaches the caller of prepare(), but the ledger in memory keeps its
        // changes.
        co_await std::move(saving);
    }
}

// Must run before prepareTargets, as it compares the target date the entry still carries. Say the
// entry holds key "k1" for source 1 and the current key is "k2": the result is "k1" while the fund
// is on source 1 and the target date is the same, and "k2" once either differs. A missing entry,
// fund, key or source id also gives the current key.
std::string FundRefreshLedgerCoordinator::_resolvePolicyKey(const FundRefreshLedger& ledger,
                                                            const std::string& code, const FundSummary* fund,
                                                            const std::string& currentKey,
                                                            const std::string& valuationTargetDate) const {
    const FundRefreshLedgerEntry* entry = ledger.entryFor(code);
    if (entry != nullptr && fund != nullptr && !entry->policyKey.empty() &&
        entry->valuationTargetDate == valuationTargetDate && entry->actualSourceId &&
        *entry->actualSourceId == fund->dataSource()) {
        return entry->policyKey;
    }
    return currentKey;
}

} // namespace varnelo
