/*
 * Drives the controller's manual push and pull against the fixture's stores and checks what
 * reached the cloud, what was saved and what is shown. A test loads user u1, prepares the cloud
 * document or the stored data, then starts a sync as a pending task. Closing a gate before the
 * start holds the sync half way, so an edit, a queue entry or a refresh request can land while it
 * runs, and opening the gate lets it end. Counts and logs are taken or cleared after loading,
 * because loading may leave entries of its own. The later tests turn on the refresh, source
 * selection and trend hooks to see what a sync drops, delays or starts when it ends.
 */
#include "app/state/controller_fixture.h"

#include "core/errors/app_exception.h"
#include "data/services/portfolio/payload_codec.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>

using namespace varnelo;
using namespace varnelo::testing;
using namespace std::chrono_literals;

namespace {

// The status texts are compared whole with the last sync message, so a change of wording in the
// controller must be made here too.
constexpr const char* kPushed = "本地已覆盖云端";
constexpr const char* kNothingPushed = "本地没有核心业务数据，也没有基金备注或提醒，云端未改动";
constexpr const char* kPulled = "云端已覆盖本地";

// Adds the status text to the shared controller fixture; the guard tests for the pull derive from
// it as well.
class ManualSyncTest : public ControllerTest {
protected:
    std::string shownText() const { return controller_->state()->lastSyncMessage.value_or("<none>"); }
};

// ---- Push.

struct PushCase {
    std::string name;
    Json local;
    // Handed to the push as its argument; it makes a difference for local data that is empty, as
    // the last two rows show.
    bool confirmedClear = false;
    // "document", "preferences" or "" (nothing reached the cloud).
    std::string uploaded;
    std::string result; // the status text, or the error text
    // Whether the uploaded document must carry the business sync status "cleared".
    bool cleared = false;
};

// The last two rows push the same empty payload. Without the confirmation just the preferences go
// up and the text says the cloud was left as it was; with it a whole document goes up, marked as
// cleared.
TEST_F(ManualSyncTest, PushSaysWhatReallyWentUp) {
    const std::vector<PushCase> cases = {
        {"core data", payloadWatching({"000001"}), false, "document", kPushed},
        {"core data, confirmation not needed", payloadWatching({"000001"}), true, "document", kPushed},
        {"nothing at all", json(R"({"funds": [], "watchCodes": []})"), false, "preferences", kNothingPushed},
        {"clearing confirmed", json(R"({"funds": [], "watchCodes": []})"), true, "document", kPushed, true},
    };
    for (const PushCase& row : cases) {
        SCOPED_TRACE(row.name);
        // Emptied for each row, since the check for exactly one upload below would otherwise count
        // the uploads of earlier rows.
        cloud_.received.clear();
        loaded("u1", row.local);
        const auto outcome = PendingTask<bool>(controller().pushLocalToRemote(row.confirmedClear));
        ASSERT_TRUE(outcome.wait());
        // With no upload named, the row's result is compared with the error text instead of the
        // status text, and the checks on the upload are skipped.
        if (row.uploaded.empty()) {
            EXPECT_EQ(errorText(outcome.error()), row.result);
            EXPECT_TRUE(cloud_.received.empty());
            continue;
        }
        ASSERT_FALSE(outcome.error()) << errorText(outcome.error());
        EXPECT_TRUE(outcome.get());
        // An assertion rather than an expectation, because the lines after it index the first
        // upload.
        ASSERT_EQ(cloud_.received.size(), 1u);
        EXPECT_EQ(cloud_.received[0].kind, row.uploaded);
        // A takeover is expected for a document and must be absent when preferences alone went up.
        EXPECT_EQ(cloud_.received[0].takeover, row.uploaded == "document");
        EXPECT_EQ(shownText(), row.result);
        // The kind is tested first, so the body of a preferences upload is not searched for the
        // status. For the confirmed clearing both halves hold and the result is true; for core
        // data the status differs and it is false.
        EXPECT_EQ(row.uploaded == "document" &&
                      asString(cloud_.received[0].body["customSettings"]["businessSyncState"]["status"]) ==
                          "cleared",
                  row.cleared);
        EXPECT_FALSE(controller().state()->isSyncingFromCloud);
    }
}

// Holds a push at the cloud to look at the running flag and the overlay, then lets it finish. No
// other refresh is asked for here, so the push's own resume refresh is the one that must follow.
TEST_F(ManualSyncTest, APushIsFollowedByTheStrongerOfTheDeferredAndItsOwnRefresh) {
    loaded("u1", payloadWatching({"000001"}));
    // Drops what loading logged, so that the comparison of the whole refresh list below sees the
    // push alone.
    controller().hooks.clear();
    // Closed before the push starts; with an open gate the push could be over before the flags are
    // read.
    cloud_.gate.close();
    PendingTask<bool> push(controller().pushLocalToRemote(false));
    EXPECT_TRUE(controller().isManualSyncRunning());
    EXPECT_TRUE(controller().state()->isSyncingFromCloud);
    EXPECT_EQ(controller().state()->syncOverlayMessage, std::string("请稍候，正在同步您的数据"));
    cloud_.gate.open();
    ASSERT_TRUE(push.wait());
    // Comparing the list, not just looking for an entry, also catches a second refresh.
    EXPECT_EQ(controller().hooksStartingWith("refresh:"), std::vector<std::string>{"refresh:resume"});
    EXPECT_FALSE(controller().isManualSyncRunning());
    EXPECT_EQ(controller().hydratedUserId(), "u1");
}

// ---- Pull.

struct PullGuardCase {
    std::string name;
    // Runs after the local and cloud data are in place and just before the pull, and spoils one
    // thing the pull depends on.
    std::function<void(ManualSyncTest&)> before;
    std::string error;
};

// The table's lambdas are not members of the fixture, so the using lines make the two stores
// public for them. The lambdas take the base fixture and cast it down, which is valid because the
// test passes itself and is built on this class.
class PullGuards : public ManualSyncTest, public ::testing::WithParamInterface<PullGuardCase> {
public:
    using ManualSyncTest::cache_;
    using ManualSyncTest::cloud_;
};

// A refusal must end in an error, leave the saved and shown data alone, take the overlay away and
// still run the resume refresh.
TEST_P(PullGuards, RefuseWithTheirTextAndChangeNothing) {
    const PullGuardCase& row = GetParam();
    loaded("u1", payloadWatching({"000001"}));
    // The cloud watches another fund than the local data, so an overwrite that slipped through
    // would show in the watch codes.
    cloud_.document = cloudDocument({"000002"});
    row.before(*this);
    // Counted after the row's preparation, so only saves made by the pull can change the number.
    const std::size_t savesBefore = persistence_.saves.size();
    PendingTask<bool> pull(controller().pullRemoteToLocal());
    ASSERT_TRUE(pull.wait());
    EXPECT_EQ(errorText(pull.error()), row.error);
    EXPECT_EQ(persistence_.saves.size(), savesBefore);
    EXPECT_EQ(watchCodesIn(*controller().state()->rawPayload), std::vector<std::string>{"000001"});
    EXPECT_FALSE(controller().state()->isSyncingFromCloud);
    // The hook log is not cleared in this test, so the single resume refresh is counted from
    // loading onwards.
    EXPECT_EQ(controller().hooksStartingWith("refresh:resume").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PullGuards,
    ::testing::Values(
        PullGuardCase{"AnUnrestoredIntent",
                      [](ManualSyncTest& t) {
                          // An intent kept without its patch is enough to refuse the pull,
                          // although the queue itself is left empty here.
                          static_cast<PullGuards&>(t).cache_.fallbackIntents["u1"].push_back(
                              Json{{"intentId", "i-1"}, {"patchOmitted", true}});
                      },
                      "本地仍有未恢复的同步意图，本次远端覆盖已取消"},
        PullGuardCase{"DamagedHoldings",
                      [](ManualSyncTest& t) {
                          static_cast<PullGuards&>(t).cloud_.invalidModules = {"platformHoldings"};
                      },
                      "云端持仓模块损坏，本次覆盖已取消"},
        PullGuardCase{"DamagedGroupsAndTags",
                      [](ManualSyncTest& t) {
                          // Set as tags, groups but expected in the text as groups, tags: the
                          // message lists the modules alphabetically.
                          static_cast<PullGuards&>(t).cloud_.invalidModules = {"tags", "groups"};
                      },
                      "云端的 groups、tags 模块数据损坏，本次覆盖已取消"},
        PullGuardCase{"MissingTrades",
                      [](ManualSyncTest& t) {
                          auto& row = static_cast<PullGuards&>(t);
                          // The trades are taken out of the document and also reported as
                          // unavailable. The text must name the plan executions too, which are
                          // reported but not erased, again in alphabetical order.
                          row.cloud_.document.erase("transactions");
                          row.cloud_.unavailableModules = {"transactions", "dcaExecutions"};
                      },
                      "云端核心业务数据不完整（缺少 dcaExecutions、transactions），本次覆盖已取消"},
        PullGuardCase{
            "NoBusinessData",
            [](ManualSyncTest& t) { static_cast<PullGuards&>(t).cloud_.document = cloudDocument({}); },
            "云端暂无可安全覆盖的业务数据"}),
    [](const ::testing::TestParamInfo<PullGuardCase>& info) { return info.param.name; });

// A queue entry that appears while the cloud document is being fetched must fail the pull, even
// though the queue was empty when the pull began.
TEST_F(ManualSyncTest, AQueueChangeDuringThePullCancelsIt) {
    loaded("u1", payloadWatching({"000001"}));
    cloud_.document = cloudDocument({"000002"});
    // Holds the fetch, so the entry below falls between the start of the pull and its end.
    cloud_.pullGate.close();
    PendingTask<bool> pull(controller().pullRemoteToLocal());
    // The record belongs to the user whose data is being pulled and is put into the queue
    // directly, without an edit of the local state.
    SyncOperationRecord record;
    record.operationId = "op-1";
    record.userId = "u1";
    queue_.pending["u1"].push_back({record, Json::object()});
    cloud_.pullGate.open();
    ASSERT_TRUE(pull.wait());
    EXPECT_EQ(errorText(pull.error()), "同步期间本地同步队列发生变化，本次远端覆盖已取消");
}

// Unlike a bare queue change, a local edit during the pull is no error: the task ends normally
// with false, the edit stays and the status text asks for another try.
TEST_F(ManualSyncTest, AnEditDuringThePullWinsAndThePullYieldsFalse) {
    loaded("u1", payloadWatching({"000001"}));
    cloud_.document = cloudDocument({"000002"});
    cloud_.pullGate.close();
    PendingTask<bool> pull(controller().pullRemoteToLocal());
    // The edit starts from the shown state and adds the fund to both the watch codes and the fund
    // list, so the committed payload is consistent in itself.
    Json edited = controller().encodeStateWithFundSnapshots(*controller().state());
    edited["watchCodes"].push_back("110011");
    edited["funds"].push_back(Json{{"code", "110011"}});
    ASSERT_TRUE(runTask(controller().commit(
        PayloadCodec().decode(edited),
        {.syncRemote = true, .entityType = "fund", .entityId = "110011", .opType = "upsert"})));
    cloud_.pullGate.open();
    ASSERT_TRUE(pull.wait());
    ASSERT_FALSE(pull.error()) << errorText(pull.error());
    EXPECT_FALSE(pull.get());
    // The local 000001 and the edit's 110011 remain; the cloud's 000002 must not appear.
    EXPECT_EQ(watchCodesIn(*controller().state()->rawPayload),
              (std::vector<std::string>{"000001", "110011"}));
    EXPECT_FALSE(controller().state()->isSyncingFromCloud);
    EXPECT_EQ(shownText(), "同步未执行，本地或账号状态已发生变化，请重试");
}

// Changes the stored payload between the pull's write and its read back, and expects the pull to
// notice the difference and restore the earlier data.
TEST_F(ManualSyncTest, APullChecksWhatTheStoreHoldsAfterTheWriteAndRollsBackWhenItDiffers) {
    loaded("u1", payloadWatching({"000001"}));
    // A copy taken before the pull, as the stored entry itself is overwritten on the way.
    const Json before = cache_.payloads.at("u1");
    cloud_.document = cloudDocument({"000002", "000003"});
    // Closed after loading, so it stops the pull's read back and not the first read.
    cache_.loadPayloadGate.close();
    PendingTask<bool> pull(controller().pullRemoteToLocal());
    // The first of the two journal entries comes from loading the user, the second from the pull,
    // which is then waiting at the gate with its write already done.
    ASSERT_TRUE(processEventsUntil([this] {
        return std::count(journal_.begin(), journal_.end(), "loadPayload:u1") == 2;
    })) << "the pull reads the stored payload back after its write";
    EXPECT_EQ(watchCodesIn(cache_.payloads.at("u1")), (std::vector<std::string>{"000002", "000003"}));
    // The store lost a fund on the way.
    cache_.payloads["u1"]["watchCodes"] = Json::array({"000002"});
    cache_.loadPayloadGate.open();
    ASSERT_TRUE(pull.wait());
    // Compared by its beginning only; the rest of the text is printed if the check fails.
    EXPECT_TRUE(errorText(pull.error()).starts_with("云端业务覆盖校验失败：")) << errorText(pull.error());
    // Screen and store are checked apart, because the write had already replaced the stored
    // payload while the rollback has to cover both.
    EXPECT_EQ(watchCodesIn(*controller().state()->rawPayload), std::vector<std::string>{"000001"});
    EXPECT_EQ(watchCodesIn(cache_.payloads.at("u1")), watchCodesIn(before));
    EXPECT_FALSE(controller().state()->isSyncingFromCloud);
}

// The undisturbed pull: shown state and disk both end with the cloud's two funds, and exactly one
// refresh follows, with the cloud hydration trigger instead of the push's resume.
TEST_F(ManualSyncTest, APullReplacesTheLocalDataAndRefreshesWithCloudHydration) {
    loaded("u1", payloadWatching({"000001"}));
    cloud_.document = cloudDocument({"000002", "000003"});
    controller().hooks.clear();
    EXPECT_TRUE(runTask(controller().pullRemoteToLocal()));
    EXPECT_EQ(watchCodesIn(*controller().state()->rawPayload),
              (std::vector<std::string>{"000002", "000003"}));
    EXPECT_EQ(watchCodesIn(persistence_.written["u1"]), (std::vector<std::string>{"000002", "000003"}));
    EXPECT_EQ(shownText(), kPulled);
    EXPECT_FALSE(controller().state()->isSyncingFromCloud);
    EXPECT_EQ(controller().hooksStartingWith("refresh:"), std::vector<std::string>{"refresh:cloudHydration"});
}

// A pulled result that fails its check after the write is undone on disk and on screen.
struct PullRollbackCase {
    std::string name;
    // The number of write failures queued for the rollback. One is overcome by the next try, while
    // three use up all its tries.
    int failingWrites = 0;
    // Saves another state over the pulled one before the rollback, which then must leave it alone.
    bool newerStateShown = false;
    // What is shown and on disk afterwards: "previous", "pulled" or "newer".
    std::string shown;
    std::string onDisk;
    // Whether the rollback itself ends in an error.
    bool fails = false;
};

// Calls the rollback directly with the state before the pull and the pulled one. It may put the
// previous state back just as long as the pulled one is still shown.
TEST_F(ManualSyncTest, ARejectedPullIsRolledBackOnDiskAndOnScreen) {
    const std::vector<PullRollbackCase> cases = {
        {"the pulled state is still shown", 0, false, "previous", "previous"},
        {"a write fails once: tried again 25 ms later", 1, false, "previous", "previous"},
        {"every write fails", 3, false, "pulled", "pulled", true},
        {"a newer state is shown", 0, true, "newer", "newer"},
    };
    for (const PullRollbackCase& row : cases) {
        SCOPED_TRACE(row.name);
        loaded("u1", payloadWatching({"000001"}));
        // The states are held as shared pointers, so the comparison at the end asks for the very
        // same object and not for equal content.
        const auto previous = controller().state();
        runTask(controller().persistLocalState(PayloadCodec().decode(cloudDocument({"000002"})), "u1"));
        const auto pulled = controller().state();
        std::shared_ptr<const VarneloDataState> newer;
        if (row.newerStateShown) {
            runTask(controller().persistLocalState(PayloadCodec().decode(payloadWatching({"000003"})), "u1"));
            newer = controller().state();
        }
        // The newer entry stays null except in the row that saves a third state, which is also the
        // one row that looks it up.
        const std::map<std::string, std::shared_ptr<const VarneloDataState>> states = {
            {"previous", previous}, {"pulled", pulled}, {"newer", newer}};
        // Queued after the states above were saved; otherwise those saves would use up the
        // failures meant for the rollback.
        for (int i = 0; i < row.failingWrites; ++i) {
            persistence_.failures.push_back(failure("磁盘写入失败"));
        }
        const std::size_t savesBefore = persistence_.saves.size();
        const std::size_t timersBefore = clock_.pendingTimers();

        PendingTask<void> rollback(controller().rollbackPublishedRemotePayload(previous, pulled, "u1"));
        // One pass for each pause between tries. No failure gives no pass, one failure gives one,
        // and three give two, because the third try is the last and no pause follows it.
        for (int pause = 1; pause < row.failingWrites + 1 && pause < 3; ++pause) {
            // The failed write has been tried and the pause before the next try has begun.
            ASSERT_TRUE(processEventsUntil([this, savesBefore, timersBefore, pause] {
                return persistence_.saves.size() == savesBefore + pause &&
                       clock_.pendingTimers() > timersBefore;
            }));
            EXPECT_FALSE(rollback.isDone());
            // Stops 1 ms short of the 25 ms pause, where the number of tries must not have moved;
            // the next millisecond sets off the retry.
            clock_.advance(24ms);
            EXPECT_EQ(persistence_.saves.size(), savesBefore + pause) << "tried again too early";
            clock_.advance(1ms);
        }
        ASSERT_TRUE(rollback.wait());
        EXPECT_EQ(static_cast<bool>(rollback.error()), row.fails) << errorText(rollback.error());
        // With every write failing the pulled state stays on screen as well, so that screen and
        // disk still agree.
        EXPECT_EQ(controller().state(), states.at(row.shown));
        EXPECT_EQ(watchCodesIn(persistence_.written["u1"]), watchCodesIn(*states.at(row.onDisk)->rawPayload));
        // One try more than there are failures, at most three: 0 gives 1, 1 gives 2, 3 gives 3.
        // With a newer state shown nothing is written at all.
        EXPECT_EQ(persistence_.saves.size() - savesBefore,
                  row.newerStateShown ? 0u : static_cast<std::size_t>(std::min(row.failingWrites + 1, 3)));
    }
}

// ---- What runs beside a manual sync.

// A fund with an official NAV of Friday, a candidate for the source selection and the trend queue.
Json navFundManualSync(const std::string& code) {
    // The source starts as 1, so a selection that picks source 3 is visible in the fund
    // afterwards.
    return Json{
        {"code", code}, {"name", "基金" + code}, {"jzrq", "2026-02-27"}, {"zzl", 0.5}, {"dataSource", 1}};
}

struct SelectionDuringSyncCase {
    std::string name;
    bool askedDuringTheSync = false;
    // Selection calls expected beyond the one that was in flight before the sync.
    std::size_t selectionsAfter = 0;
};

// Starts a source selection and a trend batch, asks for one more of each, then pushes. The push
// must discard all of that work, late results included, and run a selection afterwards only if one
// was asked for while it ran.
TEST_F(ManualSyncTest, ASyncDropsTrendRequestsAndSelectionsAndRunsOnlyASelectionAskedForDuringIt) {
    const std::vector<SelectionDuringSyncCase> cases = {
        {"asked for before the sync only", false, 0},
        {"asked for during the sync", true, 1},
    };
    for (const SelectionDuringSyncCase& row : cases) {
        SCOPED_TRACE(row.name);
        Json local = json(R"({"funds":[],"watchCodes":["000001"]})");
        local["funds"].push_back(navFundManualSync("000001"));
        loaded("u1", local);
        // Turned on after loading, so that the selections and batches counted below are the ones
        // this test asks for.
        controller().runSourceAndTrendHooks = true;
        market_.selectionCalls.clear();
        market_.bestSources = {{"000001", 3}};
        market_.holdSelections = true;
        trends_.batches.clear();
        trends_.batchGate.close();

        // A selection in flight and one more asked for; a trend batch in flight and the code queued again.
        controller().scheduleAutomaticValuationSourceSelection();
        // The first request is held in flight, so this one starts no second call; it is the
        // waiting request the sync has to forget.
        controller().scheduleAutomaticValuationSourceSelection();
        ASSERT_EQ(market_.heldSelections(), 1);
        const FundSummary fund = *controller().state()->fundsByCode->find("000001");
        controller().prefetchConsecutiveTrendsForFunds({fund}, false, false);
        ASSERT_EQ(trends_.batches.size(), 1u);
        // The code's batch is still at the gate, so the code goes into the queue while the number
        // of batches stays at one.
        controller().prefetchConsecutiveTrendsForFunds({fund}, true, true);
        ASSERT_EQ(controller().trendQueue().size(), 1u);

        cloud_.gate.close();
        PendingTask<bool> push(controller().pushLocalToRemote(false));
        // Checked right after the start of the push, with the gate still closed: the queue is
        // emptied at the beginning of a sync and not at its end.
        EXPECT_TRUE(controller().trendQueue().empty());
        // The selection counts as over although its market call is still held, so a new request
        // during the sync is not mistaken for a repeat of the old one.
        ASSERT_TRUE(processEventsUntil([this] { return !controller().isSourceSelectionRunning(); }));
        // Lets the old batch answer in the middle of the sync; its result arrives late and must be
        // thrown away.
        trends_.batchGate.open();
        ASSERT_TRUE(processEventsUntil([this] { return !controller().isTrendDrainRunning(); }));
        if (row.askedDuringTheSync) {
            controller().scheduleAutomaticValuationSourceSelection();
        }
        // Still the first call alone: a selection asked for during the sync waits for its end.
        EXPECT_EQ(market_.selectionCalls.size(), 1u);
        // Holding is switched off before the release, otherwise the selection that follows the
        // sync would be held as well and the wait below would time out.
        market_.holdSelections = false;
        market_.releaseSelections();
        cloud_.gate.open();
        ASSERT_TRUE(push.wait());
        ASSERT_FALSE(push.error()) << errorText(push.error());
        ASSERT_TRUE(processEventsUntil([this] { return !controller().isSourceSelectionRunning(); }));
        // Waits for pending writes, so the checks below see the settled state and the next row
        // starts without leftovers.
        runTask(persistence_.drainFuture());

        EXPECT_EQ(market_.selectionCalls.size(), 1 + row.selectionsAfter);
        // In the first row the released old call had found source 3 too, but its answer is dropped
        // and the fund keeps 1.
        EXPECT_EQ(controller().state()->fundsByCode->find("000001")->dataSource(),
                  row.selectionsAfter > 0 ? 3 : 1);
        // The dropped batch was neither applied nor stored, and the code was not asked for again.
        EXPECT_EQ(trends_.batches.size(), 1u);
        EXPECT_TRUE(trends_.saves.empty());
        EXPECT_FALSE(
            controller().state()->fundsByCode->find("000001")->raw().contains("consecutiveTrendSnapshot"));
    }
}

// Covers the case in which the sync itself has to start the trend queue when it ends.
TEST_F(ManualSyncTest, TrendCodesQueuedDuringASyncGoOutWhenItEndsWithoutARefresh) {
    // No fund is tracked, so no refresh follows the sync to start the queue.
    loaded("u1", json(R"({"funds":[],"watchCodes":[]})"));
    controller().runSourceAndTrendHooks = true;
    controller().hooks.clear();
    cloud_.gate.close();
    PendingTask<bool> push(controller().pushLocalToRemote(false));
    // The code is not one of the tracked funds, so it can be queued without giving the sync a
    // reason to refresh.
    controller().prefetchConsecutiveTrendsForFunds({FundSummary::fromJson(navFundManualSync("000009"))},
                                                   false, false);
    // While the sync runs the code is only stored: it sits in the queue and no batch has gone out.
    EXPECT_TRUE(trends_.batches.empty());
    EXPECT_EQ(controller().trendQueue().size(), 1u);
    cloud_.gate.open();
    ASSERT_TRUE(push.wait());
    ASSERT_FALSE(push.error()) << errorText(push.error());
    EXPECT_TRUE(controller().hooksStartingWith("refresh:").empty());
    ASSERT_TRUE(processEventsUntil([this] { return !controller().isTrendDrainRunning(); }));
    ASSERT_EQ(trends_.batches.size(), 1u);
    EXPECT_EQ(trends_.batches[0].codes, std::vector<std::string>{"000009"});
}

struct RefreshAfterSyncCase {
    std::string name;
    bool pull = false;
    bool pullRefused = false;
    // The trigger asked for while the sync is held, or empty when nothing is asked.
    std::optional<ScheduledRefreshTrigger> requested;
    ScheduledRefreshTrigger ranAfter;
};

// A refresh asked for during a sync is put off and merged with the sync's own, so one real refresh
// runs afterwards with one trigger.
TEST_F(ManualSyncTest, ARefreshAskedForDuringASyncRunsOnceAfterItWithTheStrongerTrigger) {
    using T = ScheduledRefreshTrigger;
    // A push brings resume and a completed pull brings cloud hydration. Manual outranks both,
    // resume outranks a periodic tick, and cloud hydration outranks resume. A refused pull keeps
    // the periodic tick it was asked for and falls back to resume when nothing was asked.
    const std::vector<RefreshAfterSyncCase> cases = {
        {"push, nothing asked", false, false, std::nullopt, T::resume},
        {"push, a manual refresh asked", false, false, T::manual, T::manual},
        {"push, a periodic tick", false, false, T::periodic, T::resume},
        {"pull, a resume asked", true, false, T::resume, T::cloudHydration},
        {"pull, a manual refresh asked", true, false, T::manual, T::manual},
        {"refused pull, a periodic tick", true, true, T::periodic, T::periodic},
        {"refused pull, nothing asked", true, true, std::nullopt, T::resume},
    };
    for (const RefreshAfterSyncCase& row : cases) {
        SCOPED_TRACE(row.name);
        loaded("u1", payloadWatching({"000001"}));
        controller().runRefreshHooks = true;
        // A cloud document without funds is what makes the pull refuse; the row needs no other
        // preparation.
        cloud_.document = row.pullRefused ? cloudDocument({}) : cloudDocument({"000001", "000002"});
        controller().hooks.clear();
        market_.fetches.clear();

        // Both gates are closed because a row may be a push or a pull, and each waits at its own.
        cloud_.gate.close();
        cloud_.pullGate.close();
        PendingTask<bool> sync(row.pull ? controller().pullRemoteToLocal()
                                        : controller().pushLocalToRemote(false));
        if (row.requested) {
            // The request ends at once while the sync is still held, and the empty fetch list
            // after it shows that it was put off and not run.
            PendingTask<void> asked(controller().runScheduledRefresh(*row.requested));
            ASSERT_TRUE(asked.wait());
        }
        EXPECT_TRUE(market_.fetches.empty());
        cloud_.gate.open();
        cloud_.pullGate.open();
        ASSERT_TRUE(sync.wait());
        EXPECT_EQ(static_cast<bool>(sync.error()), row.pullRefused) << errorText(sync.error());

        const std::string ran = "refreshed:" + std::string(enumValueName(row.ranAfter));
        // The refresh runs on the test clock, which is moved in 16 ms steps up to 200 times, 3.2
        // seconds in all. The bound lets a refresh that never comes fail the test instead of
        // hanging it.
        for (int step = 0;
             step < 200 && controller().hooksStartingWith("refreshed:").size() < (row.requested ? 2u : 1u);
             ++step) {
            clock_.advance(16ms);
        }
        // A request that was put off logs its own end as well, so it comes first in the list and
        // the real refresh second. Without a request there is a single entry.
        std::vector<std::string> expected;
        if (row.requested) {
            expected = {"refreshed:" + std::string(enumValueName(*row.requested))};
        }
        expected.push_back(ran);
        EXPECT_EQ(controller().hooksStartingWith("refreshed:"), expected);
        EXPECT_FALSE(market_.fetches.empty());
        // The stored trigger must be used up, or the next sync would run it again.
        EXPECT_FALSE(controller().deferredRefreshTrigger().has_value());
        runTask(persistence_.drainFuture());
    }
}

// Both directions must end in an error with the sign-in text, not in a quiet false, even though
// the data of u1 is still loaded.
TEST_F(ManualSyncTest, SignedOutSyncsFailWithTheSignInText) {
    loaded("u1", payloadWatching({"000001"}));
    account_.signOutNow();
    PendingTask<bool> push(controller().pushLocalToRemote(false));
    ASSERT_TRUE(push.wait());
    EXPECT_EQ(errorText(push.error()), "请先登录后再同步");
    PendingTask<bool> pull(controller().pullRemoteToLocal());
    ASSERT_TRUE(pull.wait());
    EXPECT_EQ(errorText(pull.error()), "请先登录后再同步");
}

} // namespace
