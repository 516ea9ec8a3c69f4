/*
 * Tests how a controller takes the cloud document into local state: by the first load after
 * sign-in, by the silent reconcile and by a manual pull. A test seeds the fixture's account,
 * cache, queue and cloud fakes, starts a controller coroutine, and often holds it at a gate, a
 * held fetch or a busy thread pool so that an edit, refresh or cloud write lands at a known point.
 * It then compares the published state, the saves, the uploads and the status text. Time moves by
 * a hand-driven clock, so spacing and retry delays need no real waiting. Merged documents are told
 * from other saves by `recordAsPersistedBaseline` being false.
 */
#include "support/controller_fixture.h"

#include "core/async/detach.h"
#include "core/json/json_text.h"
#include "data/services/portfolio/payload_codec.h"
#include "support/log_capture.h"
#include "support/pending_task.h"

#include <QSemaphore>
#include <QThreadPool>

#include <chrono>
#include <functional>
#include <optional>

using namespace varnelo;
using namespace varnelo::testing;
using namespace std::chrono_literals;

namespace {

// Status text expected when a load finds local edits that have not been uploaded and so leaves the
// local data alone.
constexpr const char* kPendingEdits = "本地有未上传修改，已暂停云端自动覆盖";
// Marker for table rows, not a text that is shown: the tests replace it with the status text read
// before the flow ran, so such a row demands that the message stays as it was.
constexpr const char* kUnchanged = "<unchanged>";

// Builds a queued upload for user "u1" and fund "000001" with an empty patch. Tests put it
// straight into the fake queue, so the controller finds unsent work without a commit having taken
// place.
SyncOperationRecord pendingOperation(const std::string& id) {
    SyncOperationRecord record;
    record.operationId = id;
    record.userId = "u1";
    record.entityType = "fund";
    record.entityId = "000001";
    record.opType = "upsert";
    record.patch = Json::object();
    return record;
}

// Shared base of the tests and tables below. Its helpers build on the fixture's fakes, which
// outlive a single controller: calling `make()` again acts as a restart over the same stored
// records.
class HydrationTest : public ControllerTest {
protected:
    // A device whose stored data never took the cloud document in (a first run, or data kept
    // from before the record existed).
    ObservedController& loadedWithoutHydration(const std::string& userId, Json payload) {
        // The stored payload and the missing hydration record must both be in place before
        // `initialize()`, which reads them. Erasing the record afterwards would leave a controller
        // that already counts as hydrated.
        account_.signIn(userId);
        store(userId, std::move(payload));
        cache_.cloudHydrated.erase(userId);
        make();
        runTask(controller().initialize());
        return controller();
    }

    // Builds an edited state without publishing it: the current state is encoded, the code is
    // appended to both the funds and the watch list, and the result is decoded again. With
    // "000001" watched, adding "110011" gives {"000001", "110011"}. The state is a snapshot, so
    // call it at the moment the edit is meant to happen. A code already present is appended a
    // second time.
    std::shared_ptr<const VarneloDataState> withWatched(const std::string& code) {
        Json payload = controller().encodeStateWithFundSnapshots(*controller().state());
        payload["funds"].push_back(Json{{"code", code}, {"name", "基金" + code}});
        payload["watchCodes"].push_back(code);
        return PayloadCodec().decode(payload);
    }

    // Tells whether a merged document was handed to the writer at or after index `fromSave`.
    // Callers pass the save count taken beforehand, so with 3 earlier saves the scan starts at
    // index 3 and ignores them. It reports the attempt, not its outcome: a write that was later
    // rolled back still counts.
    bool candidateWritten(std::size_t fromSave) const {
        for (std::size_t i = fromSave; i < persistence_.saves.size(); ++i) {
            if (!persistence_.saves[i].recordAsPersistedBaseline) {
                return true;
            }
        }
        return false;
    }

    std::string shownText() const { return controller_->state()->lastSyncMessage.value_or("<none>"); }
};

// ---- The first cloud load.

struct FirstLoadCase {
    std::string name;
    // Runs after the local data are loaded and the default two-fund cloud document is set, so it
    // may replace that document or plant pending work.
    std::function<void(HydrationTest&)> before;
    // Runs while the pull is held at its gate, and is skipped when the load ended without asking
    // for the cloud document.
    std::function<void(HydrationTest&)> duringFetch;
    // Whether the load gets as far as reading the cloud. Unsent edits known beforehand stop it
    // earlier.
    bool fetched = true;
    // Whether a merged document goes to the writer, which is separate from fetching: a document
    // can be read and then turned down.
    bool written = false;
    std::string text = kUnchanged;
    // True by default because the refresh after the load is expected even when the document was
    // refused or the fetch failed. The row with a real edit during the fetch is the one that
    // expects none.
    bool refreshed = true;
    // Watch list expected on screen afterwards. The default is the local list, meaning that
    // "000002" from the cloud was not taken in.
    std::vector<std::string> watched = {"000001"};
};

// The using-declarations make protected fixture members public, because the row lambdas stand
// outside the class and reach them through a cast from HydrationTest. That cast holds because the
// rows are run by this class alone.
class FirstCloudLoadTable : public HydrationTest, public ::testing::WithParamInterface<FirstLoadCase> {
public:
    using HydrationTest::cache_;
    using HydrationTest::cloud_;
    using HydrationTest::controller;
    using HydrationTest::queue_;
    using HydrationTest::withWatched;
};

// Runs one load per row and checks five results separately: fetch, write, text, refresh and watch
// list. A load that refuses the document for the right reason but still writes or changes the
// message therefore fails.
TEST_P(FirstCloudLoadTable, DecidesWhetherTheCloudDocumentIsTakenIn) {
    const FirstLoadCase& row = GetParam();
    loaded("u1", payloadWatching({"000001"}));
    cloud_.document = cloudDocument({"000001", "000002"});
    if (row.before) {
        row.before(*this);
    }
    const std::string textBefore = shownText();
    const std::size_t savesBefore = persistence_.saves.size();
    const int readsBefore = cloud_.documentReads;

    // Closed before the load starts, so that a load which reads the cloud stops there and
    // `duringFetch` truly falls between the request and the reply.
    cloud_.pullGate.close();
    PendingTask<void> load(controller().runInitialRemoteHydration(std::nullopt, "u1", false));
    // The read count is compared right after the start, with no event turn in between, so this
    // relies on the load reaching its pull while the task is being constructed.
    if (cloud_.documentReads > readsBefore && row.duringFetch) {
        row.duringFetch(*this);
    }
    cloud_.pullGate.open();
    ASSERT_TRUE(load.wait());

    EXPECT_EQ(cloud_.documentReads > readsBefore, row.fetched);
    EXPECT_EQ(candidateWritten(savesBefore), row.written);
    EXPECT_EQ(shownText(), row.text == kUnchanged ? textBefore : row.text);
    EXPECT_EQ(controller().hooksStartingWith("refresh:cloudHydration").size(), row.refreshed ? 1u : 0u);
    EXPECT_EQ(watchCodesIn(*controller().state()->rawPayload), row.watched);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FirstCloudLoadTable,
    ::testing::Values(
        FirstLoadCase{.name = "PendingBeforeTheFetch",
                      .before =
                          [](HydrationTest& t) {
                              // The edit is queued before the load begins, so the load must stop
                              // without a read: `fetched` is false and the pull gate is never
                              // reached.
                              static_cast<FirstCloudLoadTable&>(t).queue_.pending["u1"].push_back(
                                  {pendingOperation("op-1"), Json::object()});
                          },
                      .fetched = false,
                      .text = kPendingEdits},
        FirstLoadCase{.name = "PendingAfterTheFetch",
                      .duringFetch =
                          [](HydrationTest& t) {
                              // The intent appears only after the pull was requested. A check made
                              // just once at the start would miss it, so this row needs a second
                              // look at the local edits when the reply arrives.
                              static_cast<FirstCloudLoadTable&>(t).cache_.fallbackIntents["u1"].push_back(
                                  Json{{"intentId", "i-1"}, {"patchOmitted", true}});
                          },
                      .text = kPendingEdits},
        FirstLoadCase{.name = "AnEditDuringTheFetch",
                      .duringFetch =
                          [](HydrationTest& t) {
                              // A complete edit is committed while the pull is held, so the reply
                              // belongs to an older state. The load must yield: the edit's fund
                              // stays, "000002" is not merged in, and the text is the one left by
                              // the edit's own sync.
                              auto& table = static_cast<FirstCloudLoadTable&>(t);
                              ASSERT_TRUE(runTask(table.controller().commit(table.withWatched("110011"),
                                                                            fundUpsert("110011"))));
                          },
                      .text = kSynced,
                      .refreshed = false,
                      .watched = {"000001", "110011"}},
        FirstLoadCase{.name = "AnUnusableDocument",
                      .before =
                          [](HydrationTest& t) {
                              // The document has a holding of "000002" but no funds, and the funds
                              // module is reported unavailable. Taking the gap for an empty list
                              // would lose data, so the load must end as a failed fetch with
                              // nothing written.
                              auto& table = static_cast<FirstCloudLoadTable&>(t);
                              Json document = cloudDocument({});
                              document.erase("funds");
                              document["holdings"] = json(R"({"tiantian": {"000002": {"share": 10}}})");
                              table.cloud_.document = document;
                              table.cloud_.unavailableModules = {"funds"};
                          },
                      .text = kFetchFailed},
        FirstLoadCase{.name = "AnEmptyCloud",
                      .before =
                          [](HydrationTest& t) {
                              // A well-formed document without funds is a valid answer, unlike the
                              // unusable one above. It is merged and written, yet the local
                              // "000001" survives because an empty cloud does not delete local
                              // data.
                              static_cast<FirstCloudLoadTable&>(t).cloud_.document = cloudDocument({});
                          },
                      .written = true},
        FirstLoadCase{.name = "ACloudWithData", .written = true, .watched = {"000001", "000002"}},
        FirstLoadCase{.name = "AFailedFetch",
                      .before =
                          [](HydrationTest& t) {
                              static_cast<FirstCloudLoadTable&>(t).cloud_.pollFailures.push_back(
                                  failure("网络错误"));
                          },
                      .text = kFetchFailed}),
    [](const ::testing::TestParamInfo<FirstLoadCase>& info) { return info.param.name; });

// Follows the hydration record through its life: absent, set by the first load, read back after a
// restart, and erased by a sign-out.
TEST_F(HydrationTest, TheFirstCloudLoadRunsOnceOnALaterTurnAndRecordsTheHydrationPerUser) {
    loadedWithoutHydration("u1", payloadWatching({"000001"}));
    EXPECT_FALSE(controller().hydratedUserId().has_value());
    cloud_.document = cloudDocument({"000001", "000002"});
    // The helper's own `initialize()` ran before this switch was set, so it is called again to let
    // the load be scheduled for real.
    controller().runHydrationHooks = true;
    runTask(controller().initialize());
    // Scheduled, not run inside the load.
    EXPECT_EQ(cloud_.documentReads, 0);
    // The turn of the event loop that starts the scheduled load happens in here. The user id shown
    // as hydrated is the signal that the load has finished its work.
    ASSERT_TRUE(processEventsUntil([this] { return controller().hydratedUserId() == "u1"; }));
    EXPECT_EQ(cloud_.documentReads, 1);
    EXPECT_TRUE(cache_.cloudHydrated.contains("u1"));
    EXPECT_EQ(watchCodesIn(persistence_.written["u1"]), (std::vector<std::string>{"000001", "000002"}));

    // A restart over the same local records starts hydrated; a sign-out forgets it.
    make();
    runTask(controller().initialize());
    EXPECT_EQ(controller().hydratedUserId(), "u1");
    runTask(controller().signOut());
    EXPECT_FALSE(cache_.cloudHydrated.contains("u1"));
}

// ---- The un-hydrated local state never overwrites the cloud.

TEST_F(HydrationTest, AnEditDuringTheFirstLoadOfAnUnhydratedDeviceKeepsTheCloudDocument) {
    // Before hydration the local state lacks what the cloud holds, here fund "000002" and a group.
    // Uploading it as it stands would erase both, so the edit must wait until the cloud was taken
    // in.
    loadedWithoutHydration("u1", payloadWatching({"000001"}));
    Json theirs = cloudDocument({"000001", "000002"});
    theirs["groups"] = json(R"([{"id": "g1", "name": "长期", "codes": ["000002"]}])");
    cloud_.document = theirs;

    // With the gate closed neither the load nor the edit can pass the cloud read, so the commit
    // surely overlaps the first load.
    cloud_.pullGate.close();
    PendingTask<void> load(controller().runInitialRemoteHydration(std::nullopt, "u1", false));
    PendingTask<bool> edit(controller().commit(withWatched("110011"), fundUpsert("110011")));
    cloud_.pullGate.open();
    ASSERT_TRUE(load.wait());
    ASSERT_TRUE(edit.wait());

    EXPECT_TRUE(edit.get());
    // One upload proves that no earlier one carried the un-hydrated state. Its watch list joins
    // the local "000001", the cloud's "000002" and the edit's "110011", and the cloud's group is
    // still there.
    ASSERT_EQ(cloud_.documents().size(), 1u);
    const Json uploaded = cloud_.documents().back().body;
    EXPECT_EQ(watchCodesIn(uploaded), (std::vector<std::string>{"000001", "000002", "110011"}));
    EXPECT_EQ(uploaded["groups"].size(), 1u);
    EXPECT_EQ(controller().hydratedUserId(), "u1");
    EXPECT_TRUE(cache_.cloudHydrated.contains("u1"));
}

TEST_F(HydrationTest, ANewDeviceWhoseFirstLoadFailedUploadsOnlyAfterTakingTheCloudIn) {
    // Nothing is stored for the user here, so the device starts with neither local data nor a
    // hydration record.
    account_.signIn("u1");
    make();
    runTask(controller().initialize());
    controller().runSyncHooks = true;
    cloud_.document = cloudDocument({"000002"});
    // Queued failures are used up one per pull. This one is spent by the first load; the edit
    // below needs its own, and the later flush finds none and succeeds.
    cloud_.pollFailures.push_back(failure("网络错误"));
    runTask(controller().runInitialRemoteHydration(std::nullopt, "u1", true));
    EXPECT_EQ(shownText(), kFetchFailed);
    EXPECT_FALSE(controller().state()->isSyncingFromCloud);

    // The edit's upload tries to take the cloud in first, and cannot: nothing goes up.
    cloud_.pollFailures.push_back(failure("网络错误"));
    EXPECT_FALSE(runTask(controller().commit(withWatched("110011"), fundUpsert("110011"))));
    EXPECT_TRUE(cloud_.documents().empty());
    // The refused upload must not lose the edit: it stays queued while the user still counts as
    // not hydrated.
    EXPECT_EQ(queue_.pending["u1"].size(), 1u);
    EXPECT_FALSE(controller().hydratedUserId().has_value());

    // The retry takes the cloud in, keeps the edit, and uploads both.
    runTask(controller().flushPendingSyncOperations());
    // The document now holds the cloud's "000002" together with "110011". An upload of the local
    // state alone would have held just "110011".
    ASSERT_EQ(cloud_.documents().size(), 1u);
    EXPECT_EQ(watchCodesIn(cloud_.documents().back().body), (std::vector<std::string>{"000002", "110011"}));
    EXPECT_TRUE(queue_.pending["u1"].empty());
}

// A bare empty object is not the same as the complete but empty document of the AnEmptyCloud row.
// Accepting it as proof that the cloud has no data would let the local state overwrite a cloud
// that was merely not read properly, so the edit is kept locally and nothing goes up.
TEST_F(HydrationTest, AnEmptyCloudReplyThatIsNotCompleteNeverLicensesAnUpload) {
    loadedWithoutHydration("u1", payloadWatching({"000001"}));
    cloud_.document = Json::object();
    EXPECT_FALSE(runTask(controller().commit(withWatched("110011"), fundUpsert("110011"))));
    EXPECT_TRUE(cloud_.documents().empty());
    EXPECT_EQ(shownText(), std::string("本地已保存，云端同步失败"));
}

// ---- The atomic write.

TEST_F(HydrationTest, AMergedDocumentThatKeepsLosingTheRaceIsRolledBackLoggedAndAppliedAgainShortly) {
    // Covers a merge that can never finish because the state changes during each write. The
    // controller must give up after a bounded number of tries, restore screen and disk, and try
    // again later.
    loaded("u1", payloadWatching({"000001"}));
    cloud_.document = cloudDocument({"000001", "000002"});
    int overtaken = 0;
    persistence_.onPersist = [this, &overtaken](const FakePersistence::Save& save) {
        // The status saves reach the same writer, so without this condition the hook would answer
        // its own publication and not just the merged writes.
        if (!save.recordAsPersistedBaseline) {
            ++overtaken;
            // A status publication (not an edit) lands while the merged state is written.
            detach(controller().persistLocalState(controller().state()->copyWith(
                       {.lastSyncMessage = "状态" + std::to_string(overtaken)})),
                   "test");
        }
    };
    LogCapture log;
    runTask(controller().runInitialRemoteHydration(std::nullopt, "u1", false));
    runTask(persistence_.drainFuture());

    // Each merged write was overtaken once, so the count equals the number of tries: four, after
    // which the controller stops.
    EXPECT_EQ(overtaken, 4);
    // Both the screen and the stored payload must be back to "000001" alone. A leftover "000002"
    // in either would be a half-applied document.
    EXPECT_EQ(watchCodesIn(*controller().state()->rawPayload), std::vector<std::string>{"000001"});
    EXPECT_EQ(watchCodesIn(persistence_.written["u1"]), std::vector<std::string>{"000001"});
    EXPECT_TRUE(log.contains(QStringLiteral("稍后重试")));
    const auto reconciles = [this] {
        return std::count(controller().hooks.begin(), controller().hooks.end(), "reconcile");
    };
    // The later attempt is seen as a recorded "reconcile" hook: none right after giving up,
    // exactly one once the clock has moved by 3 s.
    EXPECT_EQ(reconciles(), 0);

    clock_.advance(3s);
    EXPECT_EQ(reconciles(), 1);
}

TEST_F(HydrationTest, ACloudDocumentWaitsForTheRunningRefreshAndLandsWithItsAnswers) {
    loaded("u1", payloadWatching({"000001"}));
    controller().runRefreshHooks = true;
    cloud_.document = cloudDocument({"000001", "000002"});
    // Keeps the refresh running for as long as the test wants; the single held fetch shows that
    // the run really is under way.
    market_.holdFetches = true;
    PendingTask<void> refreshing(controller().runScheduledRefresh(ScheduledRefreshTrigger::manual));
    ASSERT_EQ(market_.heldFetches(), 1);

    // A refresh of many funds publishes its progress every 16 ms, sooner than a large payload is
    // written: a write attempted while the run goes on keeps losing against it, so it waits.
    const std::size_t savesBefore = persistence_.saves.size();
    LogCapture log;
    PendingTask<void> load(controller().runInitialRemoteHydration(std::nullopt, "u1", false));
    int turns = 0;
    // Turns the event loop about fifty times without moving the clock. A load that did not wait
    // for the refresh would have had ample chance to write by then.
    processEventsUntil([&] { return ++turns > 50; });
    EXPECT_FALSE(load.isDone());
    EXPECT_FALSE(candidateWritten(savesBefore));

    market_.holdFetches = false;
    market_.releaseFetches();
    // The released refresh needs timer steps to finish, and the load follows it. The bound of 200
    // steps of 16 ms, 3.2 s of test time, turns a hang into a failed assertion.
    for (int step = 0; step < 200 && !(refreshing.isDone() && load.isDone()); ++step) {
        clock_.advance(16ms);
    }
    ASSERT_TRUE(refreshing.isDone());
    ASSERT_TRUE(load.isDone());
    EXPECT_TRUE(candidateWritten(savesBefore));
    EXPECT_EQ(watchCodesIn(*controller().state()->rawPayload),
              (std::vector<std::string>{"000001", "000002"}));
    EXPECT_EQ(watchCodesIn(persistence_.written["u1"]), (std::vector<std::string>{"000001", "000002"}));
    // The run's answer survives the cloud document.
    EXPECT_EQ(controller().state()->fundsByCode->find("000001")->gztime(), market_.estimateTime);
    // The retry message would mean that the write raced against the refresh and lost, even if a
    // later try had succeeded.
    EXPECT_FALSE(log.contains(QStringLiteral("稍后重试")));
}

// The merged state is built once the running refresh has ended, not held across its wait: the
// document written then is the one a write with no refresh going writes, whether the run published
// its answers meanwhile or failed.
struct WriteAfterRefreshCase {
    std::string name;
    bool refreshGoing = false;
    // Read only when `refreshGoing` is set, since without a run there is no fetch to fail.
    bool fetchFails = false;
};

class WriteAfterRefresh : public HydrationTest,
                          public ::testing::WithParamInterface<WriteAfterRefreshCase> {};

// The three rows share one set of expectations, which is how they are shown to write the same
// document.
TEST_P(WriteAfterRefresh, WritesTheSameMergedDocument) {
    const WriteAfterRefreshCase& c = GetParam();
    Json holding = payloadWatching({"000001"});
    holding["transactions"] = json(R"({"000001": [{"id": "tx:000001:1", "code": "000001", "type": "buy",
        "share": 1000, "amount": 1000, "date": "2026-02-26", "timestamp": 1000}]})");
    loaded("u1", holding);
    controller().runRefreshHooks = true;
    Json document = cloudDocument({"000001", "000002"});
    // The cloud repeats the local trade of "000001" under the same id and adds one for "000002". A
    // correct merge has one trade per fund; joining the lists without matching ids would give two
    // for "000001".
    document["transactions"] = holding["transactions"];
    document["transactions"]["000002"] = json(R"([{"id": "tx:000002:1", "code": "000002", "type": "buy",
        "share": 400, "amount": 500, "date": "2026-02-26", "timestamp": 2000}])");
    cloud_.document = document;
    // Optional because the row without a refresh has no such task; the stepping loop below treats
    // an empty one as finished.
    std::optional<PendingTask<void>> refreshing;
    if (c.refreshGoing) {
        market_.holdFetches = true;
        if (c.fetchFails) {
            market_.failingCodes = {"000001"};
        }
        refreshing.emplace(controller().runScheduledRefresh(ScheduledRefreshTrigger::manual));
        ASSERT_EQ(market_.heldFetches(), 1);
    }
    const std::size_t savesBefore = persistence_.saves.size();
    PendingTask<void> load(controller().runInitialRemoteHydration(std::nullopt, "u1", false));
    if (c.refreshGoing) {
        int turns = 0;
        processEventsUntil([&] { return ++turns > 50; });
        // The load must still be waiting here. Otherwise the row would not test a merge that is
        // built after the run's end.
        ASSERT_FALSE(load.isDone());
        market_.holdFetches = false;
        market_.releaseFetches();
    }
    for (int step = 0; step < 200 && !(load.isDone() && (!refreshing || refreshing->isDone())); ++step) {
        clock_.advance(16ms);
    }
    ASSERT_TRUE(load.isDone());
    ASSERT_TRUE(candidateWritten(savesBefore));
    const Json& written = persistence_.written["u1"];
    EXPECT_EQ(watchCodesIn(written), (std::vector<std::string>{"000001", "000002"}));
    for (const char* code : {"000001", "000002"}) {
        SCOPED_TRACE(code);
        const Json& trades = jsonField(jsonField(written, "transactions"), code);
        ASSERT_EQ(trades.size(), 1U);
        EXPECT_EQ(trades[0]["id"], document["transactions"][code][0]["id"]);
        EXPECT_EQ(trades[0]["share"], document["transactions"][code][0]["share"]);
    }
    EXPECT_EQ(watchCodesOf(*controller().state()), (std::vector<std::string>{"000001", "000002"}));
    EXPECT_EQ(controller().state()->transactions->size(), 2U);
    // One encode: the save writes the very payload the merged state it publishes carries.
    for (std::size_t i = savesBefore; i < persistence_.saves.size(); ++i) {
        const FakePersistence::Save& save = persistence_.saves[i];
        if (!save.recordAsPersistedBaseline) {
            EXPECT_TRUE(save.payload.isSameAs(save.state->rawPayload));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Refreshes, WriteAfterRefresh,
                         ::testing::Values(WriteAfterRefreshCase{"NoRefreshGoing"},
                                           WriteAfterRefreshCase{"ARunThatAnswers", true},
                                           WriteAfterRefreshCase{"ARunWhoseFetchFails", true, true}),
                         [](const auto& info) { return info.param.name; });

struct FailedWriteCase {
    std::string name;
    // Runs the flow that writes the merged cloud document; yields the error it raised, if any.
    std::function<std::exception_ptr(HydrationTest&)> run;
    std::string shown = kUnchanged;
    // Text of the error that reaches the caller. Empty means that the flow handled the failure
    // itself, which the test compares as "<no failure>".
    std::string error;
};

// Publishes `controller` for the row lambdas, which are not members and could not call it on the
// base fixture.
class FailedRemoteWrite : public HydrationTest, public ::testing::WithParamInterface<FailedWriteCase> {
public:
    using HydrationTest::controller;
};

// Breaks the first write of the merged document in each flow. The flows differ in how they report
// it, but all must leave screen, disk, baseline and hydration record as if the cloud had not been
// read.
TEST_P(FailedRemoteWrite, LeavesDiskAndScreenAsTheyWereAndSaysSo) {
    const FailedWriteCase& row = GetParam();
    loadedWithoutHydration("u1", payloadWatching({"000001"}));
    controller().runHydrationHooks = true;
    cloud_.document = cloudDocument({"000001", "000002"});
    const std::string textBefore = shownText();
    bool failed = false;
    persistence_.onPersist = [this, &failed](const FakePersistence::Save& save) {
        // The failure is planted once, at the first merged write. Earlier saves are not hit, and
        // the write that puts the old state back can succeed.
        if (!save.recordAsPersistedBaseline && !failed) {
            failed = true;
            persistence_.failures.push_back(failure("磁盘写入失败"));
        }
    };

    const std::exception_ptr error = row.run(*this);
    // The flow may end before the writer has finished putting the old state back, so the disk is
    // checked only after the queue is drained.
    runTask(persistence_.drainFuture());

    // Without this check a flow that never tried to write would pass the comparisons below, since
    // nothing would have changed.
    ASSERT_TRUE(failed) << "the merged document was never written";
    EXPECT_EQ(errorText(error), row.error.empty() ? "<no failure>" : row.error);
    EXPECT_EQ(shownText(), row.shown == kUnchanged ? textBefore : row.shown);
    EXPECT_FALSE(controller().state()->isSyncingFromCloud);
    EXPECT_EQ(watchCodesIn(*controller().state()->rawPayload), std::vector<std::string>{"000001"});
    // The shown state was written back over whatever the failed write left behind.
    EXPECT_EQ(watchCodesIn(persistence_.written["u1"]), std::vector<std::string>{"000001"});
    // Checked with ASSERT because the next line dereferences the pointer. The baseline must match
    // the restored payload and not the document whose write failed.
    ASSERT_TRUE(persistence_.baselines["u1"]);
    EXPECT_EQ(watchCodesIn(*persistence_.baselines["u1"]->rawPayload), std::vector<std::string>{"000001"});
    // A document that never reached the disk does not count as taken in.
    EXPECT_FALSE(controller().hydratedUserId().has_value());
    EXPECT_FALSE(cache_.cloudHydrated.contains("u1"));
}

INSTANTIATE_TEST_SUITE_P(
    Flows, FailedRemoteWrite,
    ::testing::Values(
        FailedWriteCase{"TheFirstCloudLoad",
                        [](HydrationTest& t) {
                            // This flow reports the failure by its status text, so there is no
                            // error to hand back.
                            auto& table = static_cast<FailedRemoteWrite&>(t);
                            runTask(table.controller().runInitialRemoteHydration(std::nullopt, "u1", false));
                            return std::exception_ptr();
                        },
                        kFetchFailed},
        FailedWriteCase{
            "TheSilentReconcile",
            [](HydrationTest& t) {
                runTask(static_cast<FailedRemoteWrite&>(t).controller().reconcileRemoteBusinessFactsSilently(
                    false));
                return std::exception_ptr();
            },
            "云端数据核对失败，已保留本地数据"},
        FailedWriteCase{"AManualPull",
                        [](HydrationTest& t) {
                            // The user asked for a manual pull, so its error goes to the caller
                            // and the status text stays. The task wrapper keeps that error for
                            // inspection instead of letting it escape from the lambda.
                            PendingTask<bool> pull(
                                static_cast<FailedRemoteWrite&>(t).controller().pullRemoteToLocal());
                            EXPECT_TRUE(pull.wait());
                            return pull.error();
                        },
                        kUnchanged, "磁盘写入失败"}),
    [](const ::testing::TestParamInfo<FailedWriteCase>& info) { return info.param.name; });

// ---- The silent reconcile.

TEST_F(HydrationTest, ReconnectsThreeSecondsApartReconcileOnceAndAResumeInBetweenIsNotThrottled) {
    // Passing true asks for the spaced kind of reconcile, false for one that runs regardless. The
    // calls come at 0, 1.5, 3 and 6 s and the read counts are 1, 2, 2 and 3. The call at 6 s is
    // only 4.5 s after the unspaced one and 3 s after the skipped one, so with a 5 s spacing
    // neither may restart it.
    loaded("u1", payloadWatching({"000001"}));
    cloud_.document = cloudDocument({"000001"});
    controller().runHydrationHooks = true;
    runTask(controller().reconcileRemoteBusinessFactsSilently(true));
    EXPECT_EQ(cloud_.documentReads, 1);
    clock_.advance(1500ms);
    runTask(controller().reconcileRemoteBusinessFactsSilently(false));
    EXPECT_EQ(cloud_.documentReads, 2);
    clock_.advance(1500ms);
    runTask(controller().reconcileRemoteBusinessFactsSilently(true));
    EXPECT_EQ(cloud_.documentReads, 2);
    clock_.advance(3s);
    runTask(controller().reconcileRemoteBusinessFactsSilently(true));
    EXPECT_EQ(cloud_.documentReads, 3);
}

TEST_F(HydrationTest, TheReconnectSpacingEndsOnTimeWhateverTheWallClockDoes) {
    loaded("u1", payloadWatching({"000001"}));
    cloud_.document = cloudDocument({"000001"});
    controller().runHydrationHooks = true;
    int reads = 0;
    // A spacing measured by wall time would last far too long after a step of -1h and end at once
    // after +24h. Both directions are tried, so only elapsed time gives the expected counts.
    for (const Duration step : {Duration(-1h), Duration(-5min), Duration(24h)}) {
        SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(step).count());
        runTask(controller().reconcileRemoteBusinessFactsSilently(true));
        EXPECT_EQ(cloud_.documentReads, ++reads);
        // Changes the time of day right after a reconcile. The 4999 ms that follow stop just short
        // of the 5 s limit.
        clock_.setNow(clock_.now() + step);
        clock_.advance(4999ms);
        runTask(controller().reconcileRemoteBusinessFactsSilently(true));
        EXPECT_EQ(cloud_.documentReads, reads) << "a reconnect within 5 s reconciled";
        // Completes the 5 s exactly, so the reconcile that opens the next pass must read the cloud
        // again.
        clock_.advance(1ms);
    }
}

TEST_F(HydrationTest, TheStartsReconcileAndFirstCloudLoadShareOnePullAndALaterReconcilePullsAgain) {
    loaded("u1", payloadWatching({"000001"}));
    controller().runHydrationHooks = true;
    cloud_.document = cloudDocument({"000001", "000002"});
    cloud_.pullGate.close();
    // Started first so that it owns the pull; the wait below makes sure the request is under way
    // before the second taker asks.
    PendingTask<void> reconcile(controller().reconcileRemoteBusinessFactsSilently(false));
    ASSERT_TRUE(processEventsUntil([this] { return cloud_.pullGate.waiting() == 1; }));
    // The first cloud load asks while the reconcile's pull is on its way (the overlay shows it has).
    PendingTask<void> firstLoad(controller().runInitialRemoteHydration(std::nullopt, "u1", true));
    ASSERT_TRUE(processEventsUntil([this] { return controller().state()->isSyncingFromCloud; }));
    cloud_.pullGate.open();
    ASSERT_TRUE(reconcile.wait());
    ASSERT_TRUE(firstLoad.wait());
    EXPECT_EQ(reconcile.error(), nullptr);
    EXPECT_EQ(firstLoad.error(), nullptr);
    // Two takers but one read: the first load used the reconcile's reply.
    EXPECT_EQ(cloud_.documentReads, 1);
    EXPECT_EQ(controller().hydratedUserId(), "u1");
    EXPECT_FALSE(controller().state()->isSyncingFromCloud);
    EXPECT_EQ(watchCodesIn(persistence_.written["u1"]), (std::vector<std::string>{"000001", "000002"}));

    // Both takers are done with it: the next reconcile reaches the cloud and takes its change in.
    cloud_.document = cloudDocument({"000001", "000002", "000003"});
    runTask(controller().reconcileRemoteBusinessFactsSilently(false));
    EXPECT_EQ(cloud_.documentReads, 2);
    EXPECT_EQ(watchCodesIn(persistence_.written["u1"]),
              (std::vector<std::string>{"000001", "000002", "000003"}));
}

TEST_F(HydrationTest, APullOlderThanACloudWriteIsNotShared) {
    // The reminder card writes to the cloud past the controller: a load after such a write must
    // not take the reconcile's older pull, which may not hold what was written.
    loaded("u1", payloadWatching({"000001"}));
    controller().runHydrationHooks = true;
    cloud_.document = cloudDocument({"000001", "000002"});
    cloud_.pullGate.close();
    PendingTask<void> reconcile(controller().reconcileRemoteBusinessFactsSilently(false));
    ASSERT_TRUE(processEventsUntil([this] { return cloud_.pullGate.waiting() == 1; }));
    // Raises the fake's write count without a commit, as a write made past the controller would.
    // The pull already on its way is now older than the cloud.
    ++cloud_.writes;
    PendingTask<void> firstLoad(controller().runInitialRemoteHydration(std::nullopt, "u1", true));
    // Two pulls at the gate show that the load asked for its own. Sharing the older one would
    // leave the count at 1.
    ASSERT_TRUE(processEventsUntil([this] { return cloud_.pullGate.waiting() == 2; }));
    cloud_.pullGate.open();
    ASSERT_TRUE(reconcile.wait());
    ASSERT_TRUE(firstLoad.wait());
    EXPECT_EQ(reconcile.error(), nullptr);
    EXPECT_EQ(firstLoad.error(), nullptr);
    EXPECT_EQ(cloud_.documentReads, 2);
    EXPECT_EQ(controller().hydratedUserId(), "u1");
}

// A large state merges the cloud document on the encode pool: the UI thread turns meanwhile, the
// outcome is the UI thread's merge's, and an edit committed while a merge waits there wins.
TEST_F(HydrationTest, MergesOnThePoolTakeTheCloudInAndYieldToAnEditMadeMeanwhile) {
    loaded("u1", payloadWatching({"000001"}));
    controller().runHydrationHooks = true;
    cloud_.document = cloudDocument({"000001", "000002"});
    QThreadPool pool;
    // With a single worker, one blocking job is enough to hold back whatever is queued after it.
    pool.setMaxThreadCount(1);
    controller().setPayloadEncodePool(&pool, 1);
    QSemaphore release;
    // Holds the pool's only worker: a merge can only wait behind it.
    const auto holdPool = [&pool, &release] { pool.start([&release] { release.acquire(); }); };
    // A failed check still lets the pool end.
    const std::shared_ptr<void> unblock(nullptr, [&release](void*) { release.release(4); });

    holdPool();
    PendingTask<void> load(controller().runInitialRemoteHydration(std::nullopt, "u1", false));
    // The wait is expected to time out: the load has its document but its merge sits behind the
    // blocked worker, and the screen still shows the old list.
    EXPECT_FALSE(load.wait(300ms));
    EXPECT_EQ(watchCodesIn(*controller().state()->rawPayload), std::vector<std::string>{"000001"});
    release.release();
    ASSERT_TRUE(load.wait());
    EXPECT_EQ(watchCodesIn(*controller().state()->rawPayload),
              (std::vector<std::string>{"000001", "000002"}));
    EXPECT_EQ(watchCodesIn(persistence_.written["u1"]), (std::vector<std::string>{"000001", "000002"}));

    cloud_.document = cloudDocument({"000001", "000002", "000003"});
    holdPool();
    // Its merge is queued from the state without "110011", so the edit committed below makes the
    // merge's result outdated.
    PendingTask<void> reconcile(controller().reconcileRemoteBusinessFactsSilently(false));
    EXPECT_FALSE(reconcile.wait(300ms));
    const std::size_t saves = persistence_.saves.size();
    // The edit's own save may encode on the pool too, after the merge.
    PendingTask<bool> edit(controller().commit(withWatched("110011"), fundUpsert("110011")));
    release.release();
    ASSERT_TRUE(reconcile.wait());
    ASSERT_TRUE(edit.wait());
    EXPECT_TRUE(edit.get());
    // The outdated merge is dropped before it reaches the writer, which is why the final list has
    // "110011" but not the cloud's "000003".
    EXPECT_FALSE(candidateWritten(saves));
    EXPECT_EQ(watchCodesIn(*controller().state()->rawPayload),
              (std::vector<std::string>{"000001", "000002", "110011"}));
    // The controller belongs to the fixture and outlives this local pool, so it must let go of the
    // pointer before the test returns.
    controller().setPayloadEncodePool(nullptr);
}

// The first reconcile brings "000002" in; the second reads the same document again and must find
// nothing to do.
TEST_F(HydrationTest, AReconcileThatChangesNothingWritesNothing) {
    loaded("u1", payloadWatching({"000001"}));
    controller().runHydrationHooks = true;
    cloud_.document = cloudDocument({"000001", "000002"});
    runTask(controller().reconcileRemoteBusinessFactsSilently(false));
    const std::size_t saves = persistence_.saves.size();
    const auto shown = controller().state();
    runTask(controller().reconcileRemoteBusinessFactsSilently(false));
    EXPECT_EQ(cloud_.documentReads, 2);
    EXPECT_FALSE(candidateWritten(saves));
    // Compares the state objects by identity, not by content, so publishing an equal copy would
    // fail as well.
    EXPECT_EQ(controller().state(), shown);
}

TEST_F(HydrationTest, AReconcileTakesOtherDevicesDataInAndAFailureIsShownAsACheckFailure) {
    loaded("u1", payloadWatching({"000001"}));
    controller().runHydrationHooks = true;
    cloud_.document = cloudDocument({"000001", "000002"});
    runTask(controller().reconcileRemoteBusinessFactsSilently(false));
    EXPECT_EQ(watchCodesIn(*controller().state()->rawPayload),
              (std::vector<std::string>{"000001", "000002"}));
    EXPECT_EQ(watchCodesIn(persistence_.written["u1"]), (std::vector<std::string>{"000001", "000002"}));

    // After a successful reconcile, a failing one must change the message only. Its text speaks of
    // a failed check, unlike the fetch failure text of the first load.
    cloud_.pollFailures.push_back(failure("网络错误"));
    runTask(controller().reconcileRemoteBusinessFactsSilently(false));
    EXPECT_EQ(shownText(), std::string("云端数据核对失败，已保留本地数据"));
    // The reconcile starts no refresh of its own.
    EXPECT_TRUE(controller().hooksStartingWith("refresh:cloudHydration").empty());
}

} // namespace
