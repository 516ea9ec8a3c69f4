/*
 * Drives a controller through session events, foreground changes, sign-out and disposal, and
 * checks what it publishes, what it stores and in what order. Many tests load a user through the
 * fixture, clear the recorded hooks, cache calls or journal, take one action and compare what was
 * recorded since. Where order matters, a closed gate parks the controller inside a step so that
 * the half-finished state can be examined; opening the gate lets the pending task run on. An
 * advance of the refresh generation is the sign that earlier refresh work was voided.
 */
#include "support/controller_fixture.h"

using namespace varnelo;
using namespace varnelo::testing;

namespace {

using Strings = std::vector<std::string>;

class ControllerSessionsTest : public ControllerTest {
protected:
    AppSessionState sessionOf(const std::string& userId) {
        return AppSessionState{userId, userId + "@example.com", true};
    }
};

} // namespace

TEST_F(ControllerSessionsTest, TheLoadedUserSignedInAgainChangesNothing) {
    loaded("u1", payloadWatching({"161725"}));
    // The records are emptied after loading, so the empty checks below speak only of the repeated
    // session event.
    controller().hooks.clear();
    cache_.calls.clear();
    const auto generation = controller().refreshGeneration();
    const auto published = controller().state();
    runTask(controller().handleSessionChanged(sessionOf("u1")));
    EXPECT_EQ(controller().refreshGeneration(), generation);
    EXPECT_TRUE(cache_.calls.empty());
    EXPECT_TRUE(controller().hooks.empty());
    EXPECT_EQ(controller().state(), published);
}

TEST_F(ControllerSessionsTest, TheSameUserWhileStillLoadingJoinsTheLoadWithoutVoidingRefreshes) {
    account_.signIn("u1");
    store("u1", payloadWatching({"161725"}));
    make();
    // Past the point where the load takes the user on, before it publishes.
    cache_.ledgerSaveGate.close();
    PendingTask<void> loading(controller().initialize());
    // The checks that follow mean something only while the first load is parked here, with the
    // user taken on and the new state not yet published.
    ASSERT_EQ(cache_.ledgerSaveGate.waiting(), 1);
    ASSERT_EQ(controller().loadedUserId(), "u1");
    const auto generation = controller().refreshGeneration();
    PendingTask<void> repeated(controller().handleSessionChanged(sessionOf("u1")));
    EXPECT_EQ(controller().refreshGeneration(), generation);
    EXPECT_TRUE(controller().hooksStartingWith("cancel").empty());
    cache_.ledgerSaveGate.open();
    ASSERT_TRUE(loading.wait());
    ASSERT_TRUE(repeated.wait());
    // One payload read for two calls shows that the second call joined the running load instead of
    // starting its own.
    EXPECT_EQ(std::count(cache_.calls.begin(), cache_.calls.end(), "loadPayload:u1"), 1);
    EXPECT_TRUE(controller().hasPublishedStateForUser("u1"));
}

TEST_F(ControllerSessionsTest, AnotherUserVoidsTheOldWorkThenLoadsAndPublishes) {
    loaded("a", payloadWatching({"161725"}));
    store("b", payloadWatching({"000051"}));
    controller().hooks.clear();
    const auto generation = controller().refreshGeneration();
    account_.signIn("b");
    runTask(controller().handleSessionChanged(account_.session));
    EXPECT_EQ(controller().refreshGeneration(), generation + 1);
    // Only the first three hooks are compared, because loading b may record more behind them. The
    // old user's work has to be cancelled before anything is started for the new one.
    const Strings before(controller().hooks.begin(), controller().hooks.begin() + 3);
    // The parentheses around the list keep the preprocessor from splitting the macro's arguments
    // at the commas inside the braces. Lists with a single element do without them.
    EXPECT_EQ(before, (Strings{"cancelRefreshFetches", "cancelSourceRequests", "resetTrendQueue"}));
    EXPECT_EQ(controller().loadedUserId(), "b");
    EXPECT_TRUE(controller().hasPublishedStateForUser("b"));
    EXPECT_EQ(watchCodesOf(*controller().state()), Strings{"000051"});
}

TEST_F(ControllerSessionsTest, ASignOutFromTheStreamPublishesTheEmptyStateAndKeepsTheStore) {
    loaded("u1", payloadWatching({"161725"}));
    cache_.calls.clear();
    account_.signOutNow();
    runTask(controller().handleSessionChanged(account_.session));
    const auto& state = *controller().state();
    EXPECT_EQ(state.lastSyncMessage, kSignedOutText);
    EXPECT_TRUE(state.fundsByCode->empty());
    EXPECT_EQ(state.refreshWindow, MarketRefreshWindow::valuationSessionMorning);
    EXPECT_FALSE(controller().loadedUserId().has_value());
    EXPECT_FALSE(controller().hasPublishedStateForUser("u1"));
    EXPECT_FALSE(controller().hydratedUserId().has_value());
    EXPECT_TRUE(controller().refreshLedger().entries().empty());
    // A sign-out that arrives as a session event makes no cache call, so u1's payload stays
    // stored. The explicit signOut() differs: it clears the user's local data.
    EXPECT_TRUE(cache_.calls.empty());
    EXPECT_TRUE(cache_.payloads.contains("u1"));
}

TEST_F(ControllerSessionsTest, LeavingTheForegroundTwiceActsOnce) {
    loaded("u1", payloadWatching({"161725"}));
    controller().hooks.clear();
    const auto generation = controller().refreshGeneration();
    controller().setAppForeground(false);
    controller().setAppForeground(false);
    // The second call finds the controller already in the background, so the generation moves by
    // one, not two, and each hook is recorded once.
    EXPECT_EQ(controller().refreshGeneration(), generation + 1);
    EXPECT_EQ(controller().hooks,
              (Strings{"cancelRefreshFetches", "cancelSourceRequests", "resetTrendQueue"}));
    controller().hooks.clear();
    controller().setAppForeground(true);
    EXPECT_TRUE(controller().isAppForeground());
    // Returning to the foreground only flips the flag here; flushing and refreshing belong to
    // resumeFromBackground().
    EXPECT_TRUE(controller().hooks.empty());
    EXPECT_EQ(controller().refreshGeneration(), generation + 1);
}

TEST_F(ControllerSessionsTest, ResumeWhileSignedOutDoesNothing) {
    make();
    // No account is signed in before this, so initialising leaves the controller without a user.
    runTask(controller().initialize());
    controller().hooks.clear();
    runTask(controller().resumeFromBackground());
    EXPECT_TRUE(controller().hooks.empty());
}

TEST_F(ControllerSessionsTest, ResumeFlushesBeforeRefreshingAndHydratesAfterBothEnd) {
    loaded("u1", payloadWatching({"161725"}));
    controller().hooks.clear();
    controller().refreshGate.close();
    controller().reconcileGate.close();
    PendingTask<void> resuming(controller().resumeFromBackground());
    // With both gates closed, the list shows how far resuming gets on its own: the flush precedes
    // the refresh, and reconciling starts although the refresh has not ended.
    EXPECT_EQ(controller().hooks, (Strings{"trendQueue:1:prioritize", "publicSnapshots:u1:only:resume",
                                           "flush", "refresh:resume", "reconcile"}));
    controller().reconcileGate.open();
    // The end of reconciling alone is not enough; hydration also waits for the refresh, which is
    // still held.
    EXPECT_TRUE(controller().hooksStartingWith("refresh:cloudHydration").empty());
    controller().refreshGate.open();
    ASSERT_TRUE(resuming.wait());
    const Strings tail(controller().hooks.end() - 3, controller().hooks.end());
    EXPECT_EQ(tail, (Strings{"refreshed:resume", "refresh:cloudHydration", "refreshed:cloudHydration"}));
}

TEST_F(ControllerSessionsTest, SignOutWaitsForWritesThenRemovesTheUsersLocalData) {
    loaded("u1", payloadWatching({"161725"}));
    journal_.clear();
    persistence_.gate.close();
    // The edit's write is held at the persistence gate, so sign-out begins while data of u1 is
    // still being saved.
    PendingTask<bool> edit(
        controller().commit(controller().state()->copyWith({.lastSyncMessage = "已保存"})));
    PendingTask<void> signingOut(controller().signOut());
    EXPECT_EQ(account_.calls, Strings{"signOut"});
    EXPECT_TRUE(journalOf({"clear"}).empty()) << "a write of the user is still under way";
    persistence_.gate.open();
    ASSERT_TRUE(signingOut.wait());
    signingOut.get();

    // The edit is published before it is persisted, and the clear follows the write. In the
    // reverse order a late write could bring back the payload that sign-out had just removed. The
    // signed-out state comes last.
    EXPECT_EQ(journalOf({"persist", "clear", "publish"}),
              (Strings{"publish:已保存", "persist:u1", "clearUserPayload:u1",
                       "publish:" + std::string(kSignedOutText)}));
    EXPECT_EQ(persistence_.forgotten, Strings{"u1"});
    EXPECT_FALSE(cache_.payloads.contains("u1"));
    EXPECT_FALSE(controller().loadedUserId().has_value());
    EXPECT_TRUE(controller().state()->fundsByCode->empty());
}

TEST_F(ControllerSessionsTest, SignOutWaitsForALedgerSaveARefreshHandedOff) {
    loaded("u1", payloadWatching({"161725"}));
    // A refresh starts fetching without waiting for its prepared ledger's save.
    FundMap funds = *controller().state()->fundsByCode;
    // The watch set grows from 161725 alone to 161725 and 000051, and preparing a ledger for that
    // state starts a save.
    funds.insertOrAssign("000051", FundSummary::fromJson(Json{{"code", "000051"}, {"name", "基金000051"}}));
    CodeSet watch = *controller().state()->watchCodes;
    watch.insert("000051");
    const auto widened = controller().state()->copyWith({.fundsByCode = funds, .watchCodes = watch});
    cache_.ledgerSaveGate.close();
    // This returns although the gate is closed, so no caller is left waiting for the save;
    // sign-out has to find it by itself.
    runTask(controller().prepareRefreshLedger(widened, "u1", std::nullopt, false));
    ASSERT_EQ(cache_.ledgerSaveGate.waiting(), 1);

    PendingTask<void> signingOut(controller().signOut());
    int turns = 0;
    // The condition turns true on its 21st evaluation, which gives a sign-out that failed to wait
    // the time to reach the clear and be caught by the next check.
    processEventsUntil([&] { return ++turns > 20; });
    EXPECT_EQ(std::count(cache_.calls.begin(), cache_.calls.end(), "clearUserPayload:u1"), 0)
        << "the ledger's save is still under way";
    cache_.ledgerSaveGate.open();
    ASSERT_TRUE(signingOut.wait());
    signingOut.get();
    // The ledger landed first and went with the rest of the user's data.
    const Strings writes = cache_.writes();
    ASSERT_GE(writes.size(), 2U);
    EXPECT_EQ(Strings(writes.end() - 2, writes.end()),
              (Strings{"saveFundRefreshLedger:u1", "clearUserPayload:u1"}));
    EXPECT_FALSE(cache_.ledgers.contains("u1"));
}

TEST_F(ControllerSessionsTest, AFailedClearEndsSignOutBeforeInitialising) {
    loaded("u1", payloadWatching({"161725"}));
    cache_.clearFailures.push_back(failure("删除失败"));
    const auto published = controller().state();
    EXPECT_THROW(runTask(controller().signOut()), AppException);
    // Forgetting the user in persistence comes after the clear, so the failure leaves it undone,
    // and the state of u1 stays published.
    EXPECT_TRUE(persistence_.forgotten.empty());
    EXPECT_EQ(controller().state(), published);
}

TEST_F(ControllerSessionsTest, AccountForwardsInitialiseOnlyAfterASignIn) {
    make();
    runTask(controller().initialize());
    cache_.calls.clear();

    runTask(controller().sendOtp("a@example.com"));
    EXPECT_EQ(runTask(controller().startRegistration("a@example.com", "pw", "alice")).needsEmailVerification,
              true);
    // An empty call list stands for "not initialised": sending a code, or registering with
    // verification still due, signs nobody in and loads nothing.
    EXPECT_TRUE(cache_.calls.empty());

    account_.signInFailures.push_back(failure("验证码错误"));
    EXPECT_THROW(runTask(controller().verifyOtp("a@example.com", "000000")), AppException);
    EXPECT_TRUE(cache_.calls.empty());

    runTask(controller().verifyOtp("a@example.com", "123456"));
    EXPECT_EQ(account_.calls.back(), "verifyOtp:a@example.com:123456:email");
    EXPECT_TRUE(controller().hasPublishedStateForUser("u1"));

    account_.userOnSignIn = "u2";
    // A required password change does not hold back the load; u2's state is published all the
    // same.
    EXPECT_TRUE(runTask(controller().signInWithUsername("bob", "pw")).passwordChangeRequired);
    EXPECT_TRUE(controller().hasPublishedStateForUser("u2"));
}

TEST_F(ControllerSessionsTest, NothingIsPublishedAfterDispose) {
    account_.signIn("u1");
    store("u1", payloadWatching({"161725"}));
    make();
    PendingTask<std::shared_ptr<const VarneloDataState>> first(controller().firstState());
    // Holds the load at its payload read, so that dispose() falls in the middle of it.
    cache_.loadPayloadGate.close();
    PendingTask<void> loading(controller().initialize());
    controller().dispose();
    cache_.loadPayloadGate.open();
    ASSERT_TRUE(loading.wait());
    EXPECT_TRUE(publications().states.empty());
    // The load itself runs to its end, but with no state published the controller still counts as
    // loading.
    EXPECT_TRUE(controller().isLoading());
    ASSERT_TRUE(first.isDone());
    // A caller already waiting for the first state gets an error on disposal rather than waiting
    // forever.
    EXPECT_NE(first.error(), nullptr);
    EXPECT_FALSE(runTask(controller().commit(VarneloDataState::empty())));
}

// During a user switch the loaded user is already the new one while the old one's state is still
// shown: nothing built on that state is saved or uploaded as the new user's, and the new user's
// preference event waits for the new user's own state.
TEST_F(ControllerSessionsTest, NothingBuiltOnTheOldUsersShownStateIsSavedForTheNewUser) {
    loaded("a", payloadWatching({"161725"}));
    controller().runSyncHooks = true;
    store("b", payloadWatching({"000051"}));
    cache_.ledgerSaveGate.close();
    account_.signIn("b");
    PendingTask<void> switching(controller().handleSessionChanged(account_.session));
    // These three checks pin down the window under test: b is the loaded user while the shown
    // state still watches a's 161725.
    ASSERT_EQ(cache_.ledgerSaveGate.waiting(), 1);
    ASSERT_EQ(controller().loadedUserId(), "b");
    ASSERT_EQ(watchCodesOf(*controller().state()), Strings{"161725"});
    const std::size_t saves = persistence_.saves.size();

    const Json memo = json(R"({"kind":"fund_preferences","patches":[{"code":"161725","memo":"别人的"}],
                               "userId":"b"})");
    // The four calls up to the flush run inside that window. The first three name b, which matches
    // the loaded user, so comparing ids with loadedUserId() would let them through; what must stop
    // them is that the shown state belongs to a.
    runTask(controller().applyRemoteNotificationPreferenceEvent(memo));
    runTask(controller().cacheFundDetailSnapshot(
        FundSummary::fromJson(json(R"({"code":"161725","name":"基金161725","dwjz":1.2})")), "b"));
    runTask(controller().cacheFundDetailArtifacts("161725", json(R"({"managers":[]})"), "b"));
    runTask(controller().flushPendingSyncOperations());
    EXPECT_EQ(persistence_.saves.size(), saves);
    EXPECT_TRUE(cloud_.received.empty());

    cache_.ledgerSaveGate.open();
    ASSERT_TRUE(switching.wait());
    EXPECT_TRUE(controller().hasPublishedStateForUser("b"));
    EXPECT_EQ(watchCodesOf(*controller().state()), Strings{"000051"});
    // Saves made for a are passed over. One for b that contained 161725 would mean that a's watch
    // list had been written under b's id.
    for (const FakePersistence::Save& save : persistence_.saves) {
        if (save.userId == "b") {
            EXPECT_EQ(watchCodesIn(*save.payload), Strings{"000051"}) << dumpJson(*save.payload);
        }
    }
}
