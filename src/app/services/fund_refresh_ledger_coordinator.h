#pragma once

#include "app/services/fund_scope_service.h"
#include "core/async/generation_counter.h"
#include "core/async/instant.h"
#include "core/async/serial_chain.h"
#include "data/services/refresh/fund_refresh_ledger.h"

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>
#include <string>

namespace varnelo {

class FundRealtimeMergeService;
class LocalCachePort;
class MarketDataPort;
struct VarneloDataState;

// Owns the controller's current refresh ledger and brings it in line with a state before every
// refresh and after every change of the fund set or of the funds' sources. Preparations run one at
// a time in call order; each works on the ledger that was current when it was asked for and does
// nothing once that ledger has been replaced. A ledger that changed is saved for the user. The
// refresh engine reads and updates the same ledger object in place. UI thread only.
class FundRefreshLedgerCoordinator {
public:
    // The collaborators must outlive the coordinator and every preparation it started.
    FundRefreshLedgerCoordinator(MarketDataPort& marketData, LocalCachePort& localCache,
                                 const FundRealtimeMergeService& realtimeMerge, std::string releaseIdentity);

    // The current ledger; preparations and the refresh engine change it in place.
    FundRefreshLedger& ledger() { return *ledger_; }
    const FundRefreshLedger& ledger() const { return *ledger_; }

    // Makes `ledger` current; preparations queued for the previous one are skipped.
    void replace(FundRefreshLedger ledger);

    // Queues a preparation for `state` at `now`; completes when it has run, with its error when it
    // failed (a failure never blocks the next preparation). Without a user nothing is saved. With
    // `awaitSave` false a changed ledger's save is handed off and not waited for: its failure is only
    // logged (the next local save writes the ledger again).
    QCoro::Task<> prepare(std::shared_ptr<const VarneloDataState> state, Instant now,
                          std::optional<std::string> userId, bool awaitSave = true);

    // Completes when every preparation queued so far has ended, and every save it handed off.
    QCoro::Task<> idle() const { return _idle(chain_, saves_); }

    std::uint64_t generation() const { return generation_.current(); }

private:
    // Chains by value: they share their state with the coordinator's and outlive it.
    static QCoro::Task<> _idle(SerialChain preparations, SerialChain saves);
    QCoro::Task<> _prepareLedger(std::shared_ptr<FundRefreshLedger> ledger,
                                 std::shared_ptr<const VarneloDataState> state, Instant now,
                                 std::optional<std::string> userId, bool awaitSave);
    // The policy key a fund is prepared under: the key it was verified under while that source
    // is still its source, else its current key.
    std::string _resolvePolicyKey(const FundRefreshLedger& ledger, const std::string& code,
                                  const FundSummary* fund, const std::string& currentKey,
                                  const std::string& valuationTargetDate) const;

    MarketDataPort& marketData_;
    LocalCachePort& localCache_;
    const FundRealtimeMergeService& realtimeMerge_;
    const FundScopeService scopes_{};
    const std::string releaseIdentity_;
    std::shared_ptr<FundRefreshLedger> ledger_;
    SerialChain chain_;
    // Saves handed off without being waited for: a sign-out waits for them before it clears the user.
    SerialChain saves_;
    GenerationCounter generation_;
};

} // namespace varnelo
