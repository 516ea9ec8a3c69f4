/*
 * Moves the controller between signed-in, signed-out, background and disposed states. Work that
 * must stop is cut off by bumping a generation and cancelling requests, so a result that arrives
 * late can be told apart as stale. The resume path checks the user again after its waits, because
 * the session can change while a coroutine is suspended. Account calls that can change the session
 * go through the auth service first and run initialize() afterwards.
 */
#include "app/state/varnelo_controller.h"

#include "app/services/controller_ports.h"
#include "app/services/fund_refresh_ledger_coordinator.h"
#include "core/async/capture.h"
#include "core/errors/app_exception.h"
#include "core/json/json.h"
#include "data/services/refresh/fund_refresh_ledger.h"

namespace varnelo {

// A repeated event for the user who is already loaded and published changes nothing. A new user
// drops the work under way and is initialized; a sign-out also clears the per-user fields and
// publishes an empty state.
QCoro::Task<> VarneloController::handleSessionChanged(AppSessionState session) {
    if (disposed_) {
        co_return;
    }
    // A missing or empty user id counts as signed out, even when the session says it is signed in.
    const std::optional<std::string> user =
        session.isSignedIn && session.userId && !session.userId->empty() ? session.userId : std::nullopt;
    if (!user || user != loadedUserId_) {
        // A user change or a sign-out: nothing under way belongs to the new situation.
        refreshGeneration_.bump();
        cancelRefreshFetches();
        seenPreferenceEventIds_.clear();
        cancelAutomaticSourceRequests();
        preferencePollFailures_ = 0;
        preferencePollBackoffUntil_.reset();
    }
    if (user) {
        if (user != loadedUserId_ || !published_) {
            resetConsecutiveTrendQueue();
            _cancelPendingSyncRetry();
            auto initializing = initialize();
            co_await std::move(initializing);
        }
        co_return;
    }

    _cancelPendingSyncRetry();
    loadedUserId_.reset();
    publishedUserId_.reset();
    hydratedUserId_.reset();
    ledgerCoordinator().replace(FundRefreshLedger());
    initialHydrationScheduled_ = false;
    hasHoldings_ = false;
    visibleFundCodes_ = CodeSet();
    recentlyTouchedFunds_.clear();
    resetConsecutiveTrendQueue();
    // An empty state is published rather than none, and it carries over the current refresh
    // window.
    _publish(VarneloDataState::empty()->copyWith({
        .lastSyncMessage = "未登录状态下不保留本地数据",
        .refreshWindow = published_ ? published_->refreshWindow : MarketRefreshWindow::idle,
    }));
}

// Going to the background stops the work at once. Coming back just records the flag here; the
// catching up is done by resumeFromBackground().
void VarneloController::setAppForeground(bool foreground) {
    if (disposed_ || foreground == appForeground_) {
        return;
    }
    appForeground_ = foreground;
    if (foreground) {
        return;
    }
    refreshGeneration_.bump();
    queuedRefreshTrigger_.reset();
    cancelRefreshFetches();
    cancelAutomaticSourceRequests();
    resetConsecutiveTrendQueue();
}

QCoro::Task<> VarneloController::resumeFromBackground() {
    const std::optional<std::string> session = _activeUserId();
    if (disposed_ || !session) {
        co_return;
    }
    const std::string user = *session;
    if (user != loadedUserId_ || !published_) {
        auto initializing = initialize();
        co_await std::move(initializing);
    }
    if (!_userHolds(user)) {
        co_return;
    }
    // The local pointer keeps this state alive across the wait, even if another one is published
    // meanwhile.
    if (const std::shared_ptr<const VarneloDataState> state = published_) {
        std::vector<FundSummary> funds;
        funds.reserve(state->fundsByCode->size());
        for (const auto& [code, fund] : *state->fundsByCode) {
            funds.push_back(fund);
        }
        // Not forced, but placed ahead of the codes already queued.
        prefetchConsecutiveTrendsForFunds(funds, false, true);
        auto preparing = prepareRefreshLedger(state, user);
        co_await std::move(preparing);
    }
    if (!_userHolds(user)) {
        co_return;
    }
    auto hydrating = hydratePublicSnapshotsThenRefresh(user, false, ScheduledRefreshTrigger::resume);
    co_await std::move(hydrating);
    if (!_userHolds(user)) {
        co_return;
    }
    auto flushing = flushPendingSyncOperations();
    co_await std::move(flushing);
    if (!_userHolds(user)) {
        co_return;
    }
    // Side by side; both have ended before the hydration refresh starts.
    auto refreshing = capture<void>(runScheduledRefresh(ScheduledRefreshTrigger::resume));
    // Capturing holds back an error from either task, so a failure in one does not stop this
    // coroutine from waiting for the other.
    auto reconciling = capture<void>(reconcileRemoteBusinessFactsSilently());
    Captured<void> refreshed = co_await std::move(refreshing);
    Captured<void> reconciled = co_await std::move(reconciling);
    // Errors surface here, after both tasks have ended. If both failed, the caller sees the one
    // from the refresh.
    std::move(refreshed).get();
    std::move(reconciled).get();
    if (!_userHolds(user)) {
        co_return;
    }
    auto hydrationRefresh = runScheduledRefresh(ScheduledRefreshTrigger::cloudHydration);
    co_await std::move(hydrationRefresh);
}

void VarneloController::dispose() {
    if (disposed_) {
        return;
    }
    // Set before the cancelling below, so code that runs as a result of it already finds the
    // controller disposed. A second dispose returns early.
    disposed_ = true;
    refreshGeneration_.bump();
    // The controller's own versions: a dispose cancels for real whatever a subclass records.
    VarneloController::cancelRefreshFetches();
    manualSyncRunning_ = false;
    sourceSelectionPending_ = false;
    if (pendingSyncRetryTimer_) {
        pendingSyncRetryTimer_->cancel();
    }
    if (remoteApplyRetryTimer_) {
        remoteApplyRetryTimer_->cancel();
    }
    VarneloController::cancelAutomaticSourceRequests();
    VarneloController::resetConsecutiveTrendQueue();
    // Every step still waiting ends now, while the controller exists; none is resumed later.
    disposeToken_.cancel("disposed");
    // Whoever still waits for the first publication gets an exception instead of waiting without
    // end.
    firstPublication_.setError(std::make_exception_ptr(CancelledException("disposed")));
}

// The user id is read before the sign-out, since it is needed afterwards to clear that user's
// stored payload. The order matters: ledger preparations and queued writes finish first, or a late
// write could bring back what was just removed.
QCoro::Task<> VarneloController::signOut() {
    const std::optional<std::string> user = _activeUserId();
    auto signingOut = authService_.signOut();
    co_await std::move(signingOut);
    // No write of the user's state may still be under way when it is removed.
    auto preparations = ledgerCoordinator().idle();
    co_await std::move(preparations);
    auto draining = localPersistence_.drainFuture();
    co_await std::move(draining);
    if (user) {
        auto clearing = localCache_.clearUserPayload(*user);
        co_await std::move(clearing);
        localPersistence_.forgetUser(*user);
    }
    auto initializing = initialize();
    co_await std::move(initializing);
}

QCoro::Task<> VarneloController::sendOtp(std::string email) {
    auto sending = authService_.sendOtp(std::move(email));
    co_await std::move(sending);
}

// If the auth service throws, initialize() is not reached and the error goes to the caller.
QCoro::Task<> VarneloController::verifyOtp(std::string email, std::string code, OtpType type) {
    auto verifying = authService_.verifyOtp(std::move(email), std::move(code), type);
    co_await std::move(verifying);
    auto initializing = initialize();
    co_await std::move(initializing);
}

// The result is handed back after initialize() has finished, not as soon as the service answers.
QCoro::Task<UsernameLoginResult> VarneloController::signInWithUsername(std::string identifier,
                                                                       std::string password) {
    auto signingIn = authService_.signInWithUsername(std::move(identifier), std::move(password));
    const UsernameLoginResult result = co_await std::move(signingIn);
    auto initializing = initialize();
    co_await std::move(initializing);
    co_return result;
}

// Does not run initialize(); finalizeRegistration() does that once the sign-up is completed.
QCoro::Task<RegistrationStartResult>
VarneloController::startRegistration(std::string email, std::string password, std::string username) {
    auto starting =
        authService_.startRegistration(std::move(email), std::move(password), std::move(username));
    co_return co_await std::move(starting);
}

QCoro::Task<> VarneloController::finalizeRegistration(std::string password, std::string username) {
    auto finalizing = authService_.finalizeRegistration(std::move(password), std::move(username));
    co_await std::move(finalizing);
    auto initializing = initialize();
    co_await std::move(initializing);
}

} // namespace varnelo
