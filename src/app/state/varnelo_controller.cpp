/*
 * Wires the controller to its services and ties the published data state to the user it belongs
 * to. Three user ids are compared throughout: the session's, read afresh on each call,
 * `loadedUserId_` and `publishedUserId_`. They can differ while users change, so a state counts as
 * a user's only when the ids agree. A publication stores the state, emits `stateChanged` and last
 * completes `firstPublication_`, which `firstState()` waits on.
 */
#include "app/state/varnelo_controller.h"

#include "app/services/automatic_valuation_source_service.h"
#include "app/services/business_sync_payload_service.h"
#include "app/services/controller_ports.h"
#include "app/services/fund_refresh_executor.h"
#include "app/services/fund_refresh_ledger_coordinator.h"
#include "app/services/fund_refresh_policy_service.h"
#include "core/errors/app_exception.h"
#include "core/json/json.h"
#include "core/log/step_probe.h"

namespace varnelo {

// The account, local cache, persistence, sync queue and cloud facts are reached through guards
// sharing `disposeToken_`; the services are built on those guards, not on the raw dependencies.
// Market data, reminder settings and trends are used directly.
VarneloController::VarneloController(VarneloControllerDependencies dependencies, QObject* parent)
    : QObject(parent)
    , clock_(dependencies.clock)
    , guardedAccount_(dependencies.account, disposeToken_)
    , guardedLocalCache_(dependencies.localCache, disposeToken_)
    , guardedPersistence_(dependencies.persistence, disposeToken_)
    , guardedSyncQueue_(dependencies.syncQueue, disposeToken_)
    , guardedCloudFacts_(dependencies.cloudFacts, disposeToken_)
    , authService_(guardedAccount_)
    , localCache_(guardedLocalCache_)
    , localPersistence_(guardedPersistence_)
    , syncQueue_(guardedSyncQueue_)
    , userConfigSync_(guardedCloudFacts_)
    , fundApi_(dependencies.marketData)
    , notificationSettings_(dependencies.reminderSettings)
    , trendSnapshots_(dependencies.trends)
    , releaseIdentity_(std::move(dependencies.releaseIdentity)) {
    // Qt needs the type registered to carry it through queued connections.
    qRegisterMetaType<std::shared_ptr<const VarneloDataState>>();
    editsQueued_.setValue();
    if (dependencies.initialState) {
        // Taken over without a signal, since nothing can be connected to an object still being
        // constructed. `firstState()` completes at once for such a start. With nobody signed in,
        // both user ids stay empty and the state belongs to no user.
        published_ = dependencies.initialState;
        startupState_ = published_;
        firstPublication_.setValue();
        loadedUserId_ = _activeUserId();
        publishedUserId_ = loadedUserId_;
        if (loadedUserId_) {
            // The baseline is only shown again after a failed save: the state as decoded serves, as
            // it does after a load (an encode here would cost the first frame a whole payload).
            localPersistence_.seedPersistedState(*loadedUserId_, published_);
            // The start-up state is decoded from the user's stored payload, which took the cloud
            // document in during an earlier run.
            if (published_->rawPayload->is_object() && !published_->rawPayload->empty() &&
                _storedDataHydrated(*loadedUserId_)) {
                hydratedUserId_ = loadedUserId_;
            }
        }
    }
}

VarneloController::~VarneloController() {
    dispose();
}

QCoro::Task<std::shared_ptr<const VarneloDataState>> VarneloController::firstState() const {
    // A call made after the first publication gets the newest state, not the first one.
    const SharedResult<> first = firstPublication_;
    co_await first.wait();
    // Waiters resume inside the first publication: the state it just published.
    co_return published_;
}

AppSessionState VarneloController::currentSession() const {
    return authService_.currentSession();
}

bool VarneloController::isSignedIn() const {
    return _activeUserId().has_value();
}

bool VarneloController::hasPublishedStateForUser(const std::string& userId) const {
    // When the session has moved from A to B while A's state is still published, this is false for
    // both: A is no longer active and B has nothing published.
    return !userId.empty() && _activeUserId() == userId && publishedUserId_ == userId &&
           published_ != nullptr;
}

std::shared_ptr<const VarneloDataState> VarneloController::publishedStateOfSignedInUser() const {
    // One read of the session: the user is the active one by construction.
    const std::optional<std::string> user = _activeUserId();
    return user && publishedUserId_ == *user ? published_ : nullptr;
}

std::optional<std::string> VarneloController::_activeUserId() const {
    const AppSessionState session = authService_.currentSession();
    // A session flagged as signed in but without a usable id counts as signed out, so callers
    // never receive an empty id.
    if (!session.isSignedIn || !session.userId || session.userId->empty()) {
        return std::nullopt;
    }
    return session.userId;
}

bool VarneloController::_userHolds(const std::string& userId) const {
    // Meant to be asked again after a wait, since disposal, a sign-out or a change of user can
    // each happen in between.
    return !disposed_ && loadedUserId_ == userId && _activeUserId() == userId;
}

bool VarneloController::_publishedHolds(const std::string& userId) const {
    // Stricter than `_userHolds`: the user's data may be loaded while the state on show is still
    // another user's.
    return _userHolds(userId) && published_ != nullptr && publishedUserId_ == userId;
}

QCoro::Task<MarketRefreshWindow> VarneloController::_currentRefreshWindow() const {
    auto resolving = refreshSchedule_.resolve(clock_.now());
    const RefreshScheduleDecision decision = co_await std::move(resolving);
    co_return decision.window;
}

void VarneloController::_publish(std::shared_ptr<const VarneloDataState> state) {
    if (disposed_ || !state) {
        return;
    }
    const ScopedStep step("publication");
    published_ = std::move(state);
    // A slot may publish again during the signal and replace `published_`; this copy keeps the
    // state being announced alive until the emit ends.
    const std::shared_ptr<const VarneloDataState> published = published_;
    emit stateChanged(published);
    firstPublication_.setValue();
}

void VarneloController::_publishForUser(std::shared_ptr<const VarneloDataState> state,
                                        std::optional<std::string> userId) {
    if (disposed_) {
        return;
    }
    // Set before the signal, so slots asking whose state is published get the new owner. Pass a
    // non-null state: `_publish` drops a null one after the id has already moved.
    publishedUserId_ = std::move(userId);
    _publish(std::move(state));
}

void VarneloController::_cancelPendingSyncRetry() {
    if (pendingSyncRetryTimer_) {
        pendingSyncRetryTimer_->cancel();
    }
    pendingSyncRetryTimer_.reset();
    // Back to zero, so the next series of retries does not inherit this one's count.
    pendingSyncRetryCount_ = 0;
}

void VarneloController::_setLoadedUser(const std::string& userId) {
    // Compared before the id is overwritten. Loading A again keeps its hydrated mark; going from A
    // to B clears it.
    if (loadedUserId_ != userId) {
        // Another user's data never counts as hydrated for this one.
        hydratedUserId_.reset();
    }
    loadedUserId_ = userId;
}

FundRefreshLedgerCoordinator& VarneloController::ledgerCoordinator() {
    // Built on first use and kept, so every caller shares one coordinator.
    if (!ledgerCoordinator_) {
        ledgerCoordinator_ = std::make_unique<FundRefreshLedgerCoordinator>(fundApi_, localCache_,
                                                                            realtimeMerge_, releaseIdentity_);
    }
    return *ledgerCoordinator_;
}

} // namespace varnelo
