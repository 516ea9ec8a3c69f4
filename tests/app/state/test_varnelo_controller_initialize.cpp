/*
 * Drives the controller's initialize() against test doubles for the account, the cache and the
 * persistence, and checks which state is shown, what is read and written, and in what order. A
 * typical test signs a user in, stores a payload, builds the controller with make(), with or
 * without a start-up state, and then runs initialize() to its end or holds it at a closed gate.
 * Results are read back from recorded calls, saves, publications and hook names. Those records
 * outlive a single controller, so tests that loop over cases reset what they count.
 */
#include "support/controller_fixture.h"

#include "data/services/portfolio/payload_codec.h"

using namespace varnelo;
using namespace varnelo::testing;

namespace {

using Strings = std::vector<std::string>;

class ControllerInitializeTest : public ControllerTest {};

} // namespace

TEST_F(ControllerInitializeTest, WithoutAStartUpStateTheControllerIsLoadingUntilTheFirstPublication) {
    make();
    EXPECT_TRUE(controller().isLoading());
    // The future is requested before initialize(), so it has to stay pending and be completed by
    // the later publication.
    PendingTask<std::shared_ptr<const VarneloDataState>> first(controller().firstState());
    EXPECT_FALSE(first.isDone());
    runTask(controller().initialize());
    ASSERT_TRUE(first.isDone());
    // Shared pointers compare by address: the future must deliver the very object the controller
    // now holds, not an equal copy.
    EXPECT_EQ(first.get(), controller().state());
}

TEST_F(ControllerInitializeTest, AStartUpStateIsPublishedAtOnceAndSeedsTheUsersBaseline) {
    account_.signIn("u1");
    store("u1", payloadWatching({"161725"}));
    const auto initial = startUpState("u1");
    // initialize() is never called in this test, so everything checked below has to come from
    // make() alone.
    make(initial);
    EXPECT_EQ(controller().state(), initial);
    EXPECT_TRUE(controller().hasPublishedStateForUser("u1"));
    EXPECT_FALSE(controller().hasPublishedStateForUser("u2"));
    EXPECT_EQ(runTask(controller().firstState()), initial);
    const auto baseline = persistence_.lastPersistedState("u1");
    // As decoded: nothing is encoded before the first frame.
    EXPECT_EQ(baseline, initial);
    EXPECT_TRUE(cache_.calls.empty());
}

// The start-up state goes once a later state is shown and saved: kept for the whole run, it held a
// whole decoded payload beside every later state.
TEST_F(ControllerInitializeTest, TheStartUpStateIsLetGoOnceALaterStateIsSaved) {
    account_.signIn("u1");
    store("u1", payloadWatching({"161725"}));
    std::shared_ptr<const VarneloDataState> initial = startUpState("u1");
    // The weak pointer watches the object without owning it. The local shared pointer is moved
    // into make() for the same reason: a copy left in the test would keep the state alive and
    // expired() could not become true.
    const std::weak_ptr<const VarneloDataState> startUp = initial;
    make(std::move(initial));
    runTask(controller().initialize());
    const auto edit = controller().state()->copyWith({.lastSyncMessage = "提示"});
    ASSERT_TRUE(runTask(controller().commit(edit)));
    ASSERT_FALSE(persistence_.saves.empty());
    // This holds only when the last owner is gone, so neither the controller, nor the persistence
    // baseline, nor a record in the fixture may still point at the start-up state.
    EXPECT_TRUE(startUp.expired());
}

// The load of a start-up state still shown starts from it: the stored payload is not read again,
// and with nothing to mark the published state shares the start-up state's collections (one decoded
// copy in memory). A due marker still marks, decodes and saves the payload.
TEST_F(ControllerInitializeTest, TheLoadStartsFromTheStartUpStateInsteadOfTheStoredPayload) {
    struct Case {
        const char* name;
        bool valuationDayDue;
    };
    for (const Case c : {Case{"markers current", false}, Case{"a new valuation day", true}}) {
        SCOPED_TRACE(c.name);
        account_.signIn("u1");
        Json payload = payloadWatching({"000051", "161725"});
        payload["transactions"] =
            json(R"({"161725":[{"id":"t1","type":"buy","share":100,"date":"2026-02-02"}]})");
        payload["customSettings"] = json(R"({"kept":true})");
        store("u1", payload);
        if (c.valuationDayDue) {
            // A stored day other than kToday makes the marker due, so this case expects one save
            // whose valuationDayMarked equals kToday.
            cache_.valuationDays["u1"] = "2026-01-01";
        }
        const auto initial = startUpState("u1");
        make(initial);
        // Reads made while the start-up state was built must not count against the load, so the
        // record starts afresh here.
        cache_.calls.clear();
        runTask(controller().initialize());

        EXPECT_EQ(std::count(cache_.calls.begin(), cache_.calls.end(), "loadPayload:u1"), 0);
        const auto& state = *controller().state();
        EXPECT_EQ(watchCodesOf(state), (Strings{"000051", "161725"}));
        ASSERT_EQ(state.transactions->find("161725")->size(), 1u);
        EXPECT_EQ(state.rawPayload->at("customSettings"), json(R"({"kept":true})"));
        EXPECT_EQ(controller().hooksStartingWith("firstCloudLoad"), Strings{"firstCloudLoad:u1"});
        if (c.valuationDayDue) {
            EXPECT_EQ(state.rawPayload->value("valuationDayMarked", ""), kToday);
            ASSERT_EQ(persistence_.saves.size(), 1u);
            EXPECT_EQ(persistence_.written.at("u1").value("valuationDayMarked", ""), kToday);
        } else {
            // Equal contents would not be enough: isSameAs asks whether both states share one
            // collection, which a second decode of the same payload would fail.
            EXPECT_TRUE(state.fundsByCode.isSameAs(initial->fundsByCode));
            EXPECT_TRUE(state.transactions.isSameAs(initial->transactions));
            EXPECT_TRUE(state.rawPayload.isSameAs(initial->rawPayload));
            EXPECT_TRUE(persistence_.saves.empty());
        }
        // Held work is let through and pending saves are drained while the controller still
        // exists. The save record is emptied last, so a late save cannot count in the next case.
        openAllGates();
        runTask(persistence_.drainFuture());
        controller_.reset();
        persistence_.saves.clear();
    }
}

TEST_F(ControllerInitializeTest, SignedOutPublishesTheEmptyStateAndReadsNothing) {
    make();
    runTask(controller().initialize());
    ASSERT_EQ(publications().states.size(), 1u);
    const auto& state = *publications().states.front();
    EXPECT_EQ(publications().messages(), Strings{kSignedOutText});
    EXPECT_TRUE(state.fundsByCode->empty());
    EXPECT_TRUE(state.rawPayload->empty());
    EXPECT_EQ(state.refreshWindow, MarketRefreshWindow::valuationSessionMorning);
    EXPECT_FALSE(controller().loadedUserId().has_value());
    EXPECT_FALSE(controller().isSignedIn());
    // Without a user there is no key to read under, so the cache must not be touched at all, not
    // even for the markers.
    EXPECT_TRUE(cache_.calls.empty());
    EXPECT_TRUE(persistence_.saves.empty());
    EXPECT_TRUE(controller().hooks.empty());
}

TEST_F(ControllerInitializeTest, TwoCallsShareOneLoad) {
    account_.signIn("u1");
    store("u1", payloadWatching({"161725"}));
    make();
    // The closed gate keeps the first load inside loadPayload, so the second call arrives while it
    // is still running. One waiter instead of two shows that the second call joined the first
    // load.
    cache_.loadPayloadGate.close();
    PendingTask<void> first(controller().initialize());
    PendingTask<void> second(controller().initialize());
    EXPECT_EQ(cache_.loadPayloadGate.waiting(), 1);
    cache_.loadPayloadGate.open();
    ASSERT_TRUE(first.wait());
    ASSERT_TRUE(second.wait());
    EXPECT_EQ(std::count(cache_.calls.begin(), cache_.calls.end(), "loadPayload:u1"), 1);
    EXPECT_EQ(publications().states.size(), 1u);
}

TEST_F(ControllerInitializeTest, AUserSwitchDuringTheLoadPublishesOnlyTheNewUser) {
    account_.signIn("a");
    store("a", payloadWatching({"161725"}));
    store("b", payloadWatching({"000051"}));
    make();
    cache_.loadPayloadGate.close();
    PendingTask<void> loading(controller().initialize());
    ASSERT_EQ(cache_.loadPayloadGate.waiting(), 1);
    // The user changes while the payload of "a" is still being read. Once the gate opens, the load
    // must notice this, drop what it read and start over for "b".
    account_.signIn("b");
    cache_.loadPayloadGate.open();
    ASSERT_TRUE(loading.wait());
    loading.get();

    // Both reads appear in call order, but the single publication below carries only 000051, the
    // fund of "b".
    EXPECT_EQ(journalOf({"loadPayload"}), (Strings{"loadPayload:a", "loadPayload:b"}));
    ASSERT_EQ(publications().states.size(), 1u);
    EXPECT_EQ(watchCodesOf(*publications().states.front()), Strings{"000051"});
    EXPECT_EQ(controller().loadedUserId(), "b");
    EXPECT_TRUE(controller().hasPublishedStateForUser("b"));
    EXPECT_TRUE(persistence_.saves.empty());
}

TEST_F(ControllerInitializeTest, AStartWithCurrentMarkersWritesNothing) {
    loaded("u1", payloadWatching({"161725"}));
    // A second start over the same stores: the ledger written by the first is already current.
    cache_.calls.clear();
    persistence_.seeded.clear();
    make();
    runTask(controller().initialize());
    // The streamed text is evaluated only when the expectation fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(cache_.writes().empty()) << cache_.writes().front();
    EXPECT_TRUE(persistence_.saves.empty());
    // The loaded state becomes the baseline without a save: the user is seeded once, and the
    // baseline is the published object itself.
    EXPECT_EQ(persistence_.seeded, Strings{"u1"});
    EXPECT_EQ(persistence_.lastPersistedState("u1"), controller().state());
}

TEST_F(ControllerInitializeTest, ChangedMarkersArePersistedOnceBeforePublishingThenSaved) {
    struct Case {
        const char* name;
        const char* storedRelease;
        const char* storedDay;
        bool identitySaveFails;
        Strings journal;
    };
    // The payload is persisted before any marker. Were a marker stored first and the payload save
    // then failed, the next start would take the marker as current although the payload on disk
    // was never marked.
    const Case cases[] = {
        {"new release",
         "1.1.0+3",
         kToday,
         false,
         {"persist:u1", "saveReleaseRefreshIdentity:u1", "publish:<none>"}},
        {"new valuation day",
         kRelease,
         "2026-02-27",
         false,
         {"persist:u1", "saveValuationDayMarker:u1", "publish:<none>"}},
        {"both",
         "1.1.0+3",
         "2026-02-27",
         false,
         {"persist:u1", "saveReleaseRefreshIdentity:u1", "saveValuationDayMarker:u1", "publish:<none>"}},
        {"identity save fails",
         "1.1.0+3",
         "2026-02-27",
         true,
         {"persist:u1", "saveReleaseRefreshIdentity:u1", "publish:<none>"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases run on one fixture, so entries of the previous case would otherwise show up in
        // this journal and in the save count.
        journal_.clear();
        persistence_.saves.clear();
        account_.signIn("u1");
        store("u1", payloadWatching({"161725"}), false);
        cache_.releaseIdentities["u1"] = c.storedRelease;
        cache_.valuationDays["u1"] = c.storedDay;
        // Both markers are stale in this case, yet its journal has no saveValuationDayMarker: a
        // failed identity save ends the marker writes, while the state is still published.
        if (c.identitySaveFails) {
            cache_.releaseIdentityFailures.push_back(failure("写入失败"));
        }
        make();
        runTask(controller().initialize());
        EXPECT_EQ(journalOf({"persist", "saveRelease", "saveValuation", "publish"}), c.journal);
        // One save is expected even when release and day are both due, so both marks must go into
        // the same payload.
        ASSERT_EQ(persistence_.saves.size(), 1u);
        // The marked payload went to disk, and the same state is published.
        const Json& written = *persistence_.saves.front().payload;
        // std::string makes this a comparison of text; two character pointers would be compared by
        // address. A stored "1.1.0+3" expects the mark, a stored kRelease expects none.
        EXPECT_EQ(written.contains("releaseMarkedFor"), std::string(c.storedRelease) != kRelease);
        EXPECT_EQ(PayloadCodec().encode(*controller().state()), written);
        EXPECT_TRUE(controller().hasPublishedStateForUser("u1"));
    }
}

TEST_F(ControllerInitializeTest, ALoadStartsTheWorkThatFollowsIt) {
    struct Case {
        const char* name;
        Json payload;
        Strings hooks;
    };
    // The numbers in the trend hooks follow the tracked funds: 2 for two codes, 0 for the empty
    // payload. The empty payload also drops the public snapshots and adds the overlay to the first
    // cloud load.
    const Case cases[] = {
        {"funds tracked",
         payloadWatching({"161725", "000051"}),
         {"storedTrends", "localTrends:2", "trendQueue:2", "sourceSelection", "flush",
          "publicSnapshots:u1:then:coldStart", "firstCloudLoad:u1"}},
        {"no business data: the first cloud load shows the overlay",
         Json::object(),
         {"storedTrends", "localTrends:0", "trendQueue:0", "sourceSelection", "flush",
          "firstCloudLoad:u1:overlay"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        loaded("u1", c.payload);
        // The whole list is compared, so a hook that is added, missing or started in another order
        // fails the case.
        EXPECT_EQ(controller().hooks, c.hooks);
        // An empty JSON object counts as no data, so the user is loaded but not reported as
        // hydrated.
        EXPECT_EQ(controller().hydratedUserId().has_value(), !c.payload.empty());
    }
}

TEST_F(ControllerInitializeTest, AFailedTrendRestoreKeepsTheLoadedState) {
    account_.signIn("u1");
    store("u1", payloadWatching({"161725"}));
    make();
    // The trend restore follows the load, so its failure must neither escape initialize() nor undo
    // the state already loaded.
    controller().trendHydrationFailures.push_back(failure("读取失败"));
    runTask(controller().initialize());
    ASSERT_NE(controller().state(), nullptr);
    EXPECT_EQ(watchCodesOf(*controller().state()), Strings{"161725"});
}

TEST_F(ControllerInitializeTest, AFailedLoadKeepsTheStartUpStateAndRecovers) {
    account_.signIn("u1");
    store("u1", payloadWatching({"161725"}));
    // The old message differs from kRecoveryText, so the check below proves that the recovery
    // replaced it.
    const auto initial = startUpState("u1")->copyWith({.lastSyncMessage = "旧提示"});
    make(initial);
    // The load starts from the start-up state; the ledger is what it still reads.
    cache_.loadLedgerFailures.push_back(failure("数据库读取失败"));
    runTask(controller().initialize());

    // The one entry is the recovery state; the start-up state shown by make() is not counted here.
    ASSERT_EQ(publications().states.size(), 1u);
    const auto& recovered = *controller().state();
    EXPECT_EQ(recovered.lastSyncMessage, kRecoveryText);
    // Shared watch codes show that the recovery is built on the start-up state rather than on an
    // empty one.
    EXPECT_TRUE(recovered.watchCodes.isSameAs(initial->watchCodes));
    EXPECT_TRUE(controller().hasPublishedStateForUser("u1"));
    // The prefix "refresh" also matches "refreshed", so this covers both the start and the end of
    // the refresh.
    EXPECT_EQ(controller().hooksStartingWith("refresh"),
              (Strings{"refresh:coldStart", "refreshed:coldStart"}));
    EXPECT_EQ(controller().hooksStartingWith("firstCloudLoad"), Strings{"firstCloudLoad:u1"});
    // The recovery neither saves, nor selects sources, nor flushes, nor loads public snapshots.
    EXPECT_TRUE(persistence_.saves.empty());
    EXPECT_TRUE(controller().hooksStartingWith("flush").empty());
    EXPECT_TRUE(controller().hooksStartingWith("sourceSelection").empty());
    EXPECT_TRUE(controller().hooksStartingWith("publicSnapshots").empty());
}

TEST_F(ControllerInitializeTest, AFailedLoadWithoutAStartUpStatePublishesWhatWasRead) {
    account_.signIn("u1");
    make();
    cache_.loadPayloadFailures.push_back(failure("数据库读取失败"));
    runTask(controller().initialize());
    ASSERT_NE(controller().state(), nullptr);
    EXPECT_EQ(controller().state()->lastSyncMessage, kRecoveryText);
    EXPECT_TRUE(controller().state()->fundsByCode->empty());
    // The user counts as loaded even though the payload read failed and the published state has no
    // funds.
    EXPECT_EQ(controller().loadedUserId(), "u1");
    // Nothing tracked: no refresh.
    EXPECT_TRUE(controller().hooksStartingWith("refresh").empty());
}

// An edit committed while the load waits is never reverted: the load rebuilds on it.
TEST_F(ControllerInitializeTest, AnEditDuringTheLoadIsKept) {
    struct Case {
        const char* name;
        std::function<Gate&()> gate;
    };
    // The explicit Gate& return type matters: without it each lambda would return a Gate by value,
    // and closing that would not hold the load.
    const Case cases[] = {
        {"while the ledger is read", [this]() -> Gate& { return cache_.loadLedgerGate; }},
        {"while the ledger is prepared", [this]() -> Gate& { return cache_.ledgerSaveGate; }},
        {"while the marked payload is saved", [this]() -> Gate& { return persistence_.gate; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        account_.signIn("u1");
        // A new release: the load marks the funds and writes the payload back.
        store("u1", payloadWatching({"161725"}), false);
        cache_.releaseIdentities["u1"] = "1.1.0+3";
        cache_.valuationDays["u1"] = kToday;
        // The previous case leaves a current ledger and current markers behind. Unless they are
        // reset, the load has no ledger to prepare and nothing to mark, and would not stop at the
        // later gates.
        cache_.ledgers.erase("u1");
        make(startUpState("u1"));
        Gate& gate = c.gate();
        gate.close();
        PendingTask<void> loading(controller().initialize());
        // Confirms that the load is parked at the chosen point before the edit is made; otherwise
        // the case would not test an overlap.
        ASSERT_EQ(gate.waiting(), 1);

        const auto base = controller().state();
        Json edited = PayloadCodec().encode(*base);
        edited["watchCodes"].push_back("000051");
        edited["funds"].push_back(Json{{"code", "000051"}, {"name", "沪深300"}});
        // The commit is kept pending instead of being run to its end, because with
        // persistence_.gate closed its own save can be held until the gate opens.
        PendingTask<bool> edit(controller().commit(
            PayloadCodec().decode(edited)->copyWith({.lastSyncMessage = "已加入全部 沪深300"})));
        gate.open();
        ASSERT_TRUE(loading.wait());
        ASSERT_TRUE(edit.wait());
        loading.get();

        const auto& state = *controller().state();
        // 000051 was appended after 161725 but comes out first, so the check expects the codes in
        // sorted order, here and on disk.
        EXPECT_EQ(watchCodesOf(state), (Strings{"000051", "161725"}));
        EXPECT_EQ(state.lastSyncMessage, "已加入全部 沪深300");
        // The edit came from the state shown during the load, so the new fund and the release mark
        // must be combined: losing either one means that the load or the edit overwrote the other.
        EXPECT_TRUE(state.rawPayload->contains("releaseMarkedFor"));
        const Json& onDisk = persistence_.written.at("u1");
        EXPECT_EQ(onDisk["watchCodes"], json(R"(["000051","161725"])"));
        EXPECT_TRUE(onDisk.contains("releaseMarkedFor"));
        // Rebuilding on the edit must not start the follow-up work a second time.
        EXPECT_EQ(controller().hooksStartingWith("firstCloudLoad").size(), 1u);
        controller_->hooks.clear();
        openAllGates();
    }
}
