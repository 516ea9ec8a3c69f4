/*
 * Drives the controller through commit and persistLocalState and reads the effects from the
 * fixture's fakes: published states, local saves, the sync queue and the cloud. An accepted
 * synchronised edit is published, saved locally, queued and then uploaded, and commit returns true
 * only if the last step worked too. To look between two steps, a test closes a fake's gate or adds
 * a failure before it calls commit, holds the call in a PendingTask, and opens the gate before
 * waiting for it. Edits are built from the state shown at that moment, so the order in which they
 * are built matters.
 */
#include "support/controller_fixture.h"

#include "data/services/portfolio/payload_codec.h"

#include <QSemaphore>
#include <QThreadPool>

using namespace varnelo;
using namespace varnelo::testing;

namespace {

using Strings = std::vector<std::string>;

// Adds one helper to the shared fixture: it derives an edit from whatever the controller shows
// when it is called, so an edit built after another commit contains that one as well.
class ControllerCommitTest : public ControllerTest {
protected:
    // The published state with `code` added to the watch list, as an edit builds it.
    std::shared_ptr<const VarneloDataState> withWatched(const std::string& code,
                                                        const char* message = nullptr) {
        // Goes through the payload because the published state is shared and const; the original
        // stays as it is. The code is appended at the end without a check for duplicates.
        Json payload = PayloadCodec().encode(*controller().state());
        payload["watchCodes"].push_back(code);
        auto state = PayloadCodec().decode(payload);
        // Without a message the decoded state is returned as it is.
        return message ? state->copyWith({.lastSyncMessage = message}) : state;
    }
};

} // namespace

TEST_F(ControllerCommitTest, WritesNeedASignedInUser) {
    make();
    runTask(controller().initialize());
    try {
        controller().ensureSignedInForWrite();
        FAIL() << "no failure";
    } catch (const AppException& error) {
        EXPECT_STREQ(error.what(), "请先登录后再新增或修改数据");
    }
    account_.signIn("u1");
    // Being signed in is enough for this check: the test has not passed the new session to
    // handleSessionChanged.
    EXPECT_NO_THROW(controller().ensureSignedInForWrite());
}

TEST_F(ControllerCommitTest, ASynchronisedEditOfAnotherUsersDataIsRefused) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"signed out", [this] { account_.signOutNow(); }},
        {"another user signed in, the old one still loaded", [this] { account_.signIn("b"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        loaded("a", payloadWatching({"161725"}));
        // Built before the session changes, so the edit holds user a's data in both cases.
        const auto edit = withWatched("000051");
        c.arrange();
        // Counted after arrange, so a state published by the session change itself would not be
        // mistaken for the edit's.
        const auto published = publications().states.size();
        const auto version = controller().businessMutationVersion();
        // A refusal is reported as false, not as an exception, and must leave the mutation version
        // alone as well.
        EXPECT_FALSE(runTask(controller().commit(edit, {.syncRemote = true})));
        EXPECT_EQ(publications().states.size(), published);
        EXPECT_TRUE(persistence_.saves.empty());
        EXPECT_EQ(controller().businessMutationVersion(), version);
    }
}

// Once the load of a new user has taken the user on, the previous user's state is still the one on
// screen until the new one is published: an edit built on it must not become the new user's data.
TEST_F(ControllerCommitTest, AnEditOfThePreviousUsersStateDuringAUserSwitchIsRefused) {
    loaded("a", payloadWatching({"161725"}));
    store("b", payloadWatching({"000051"}));
    const auto edit = withWatched("110011");
    // Stops the switch at its ledger save. In that window loadedUserId() already says b while the
    // state on hand is still a's, so comparing user ids alone would let the edit through.
    cache_.ledgerSaveGate.close();
    account_.signIn("b");
    PendingTask<void> switching(controller().handleSessionChanged(account_.session));
    ASSERT_EQ(cache_.ledgerSaveGate.waiting(), 1);
    ASSERT_EQ(controller().loadedUserId(), "b");
    EXPECT_FALSE(runTask(controller().commit(edit, {.syncRemote = true})));
    EXPECT_TRUE(persistence_.saves.empty());
    cache_.ledgerSaveGate.open();
    ASSERT_TRUE(switching.wait());
    // Only b's own list is left: neither a's 161725 nor the refused 110011 got into it.
    EXPECT_EQ(watchCodesOf(*controller().state()), Strings{"000051"});
    EXPECT_TRUE(queue_.enqueued.empty());
}

TEST_F(ControllerCommitTest, ALocalChangeWhileSignedOutIsPublishedButNotSaved) {
    make();
    runTask(controller().initialize());
    const auto change = controller().state()->copyWith({.lastSyncMessage = "提示"});
    // Without syncRemote no signed-in user is needed: the change counts as accepted although there
    // is nobody to save it for.
    EXPECT_TRUE(runTask(controller().commit(change)));
    EXPECT_EQ(controller().state()->lastSyncMessage, "提示");
    EXPECT_TRUE(persistence_.saves.empty());
}

TEST_F(ControllerCommitTest, ALocalChangeOfAnotherUsersDataIsNotSavedForTheSessionUser) {
    loaded("a", payloadWatching({"161725"}));
    const auto published = controller().state();
    // b signed in; a's data is still the one on hand.
    account_.signIn("b");
    const auto change = published->copyWith({.lastSyncMessage = "提示"});
    runTask(controller().commit(change));
    EXPECT_TRUE(persistence_.saves.empty());
    // Unlike the signed-out case above, the change is not even published, because the data on hand
    // belongs to a different user than the session.
    EXPECT_EQ(controller().state(), published);
}

TEST_F(ControllerCommitTest, ASynchronisedEditClearsTheCloudSyncOverlay) {
    loaded("u1", payloadWatching({"161725"}));
    // The edit carries the overlay flags itself, as it would when built while a cloud sync is on
    // screen.
    const auto edit = withWatched("000051")->copyWith(
        {.isSyncingFromCloud = true, .syncOverlayMessage = "请稍候，正在同步您的数据"});
    runTask(controller().commit(edit, {.syncRemote = true}));
    const auto& published = *publications().states.back();
    EXPECT_FALSE(published.isSyncingFromCloud);
    EXPECT_FALSE(published.syncOverlayMessage.has_value());
    EXPECT_EQ(watchCodesOf(published), (Strings{"161725", "000051"}));
    // One synchronised edit raises the version by one, from 0 to 1; later tests use this number to
    // tell outdated callers apart.
    EXPECT_EQ(controller().businessMutationVersion(), 1);
    ASSERT_FALSE(persistence_.saves.empty());
    // The saved state is checked as well: an overlay stored with it would otherwise come along
    // with the local data.
    EXPECT_FALSE(persistence_.saves.front().state->isSyncingFromCloud);
}

TEST_F(ControllerCommitTest, AFailedSavePutsBackTheLastPersistedStateUnlessSomethingNewerIsShown) {
    loaded("u1", payloadWatching({"161725"}));
    // Loading already sets a baseline, so there is something to return to before any save has
    // succeeded.
    const auto baseline = persistence_.lastPersistedState("u1");
    ASSERT_NE(baseline, nullptr);

    // Nothing newer: the baseline is shown again and the error reaches the caller.
    persistence_.failures.push_back(failure("磁盘已满"));
    EXPECT_THROW(runTask(controller().commit(withWatched("000051", "已加入"))), AppException);
    EXPECT_EQ(publications().messages().back(), "<none>");
    EXPECT_EQ(controller().state(), baseline);

    // A newer state was published while the failing save waited: it stays.
    persistence_.gate.close();
    // The failure is taken by the first save that runs, so it hits the first commit and not the
    // newer one.
    persistence_.failures.push_back(failure("磁盘已满"));
    PendingTask<bool> failing(controller().commit(withWatched("000051", "第一次")));
    PendingTask<bool> newer(controller().commit(withWatched("110011", "第二次")));
    persistence_.gate.open();
    ASSERT_TRUE(failing.wait());
    ASSERT_TRUE(newer.wait());
    EXPECT_NE(failing.error(), nullptr);
    EXPECT_TRUE(newer.get());
    // Load, failed edit, rollback, then the two edits. A sixth entry would mean that the failing
    // save had rolled back over the newer state.
    EXPECT_EQ(publications().messages(), (Strings{"<none>", "已加入", "<none>", "第一次", "第二次"}));
    EXPECT_EQ(controller().state()->lastSyncMessage, "第二次");
}

TEST_F(ControllerCommitTest, OutdatedExpectationsNeitherPublishNorSave) {
    loaded("u1", payloadWatching({"161725"}));
    const auto published = controller().state();
    runTask(controller().commit(withWatched("000051"), {.syncRemote = true}));
    const auto afterEdit = controller().state();
    const std::size_t saves = persistence_.saves.size();
    // Both counts are taken after the accepted edit, so the three outdated calls below must add
    // nothing to either.
    const std::size_t publications = this->publications().states.size();

    const auto status = afterEdit->copyWith({.lastSyncMessage = "已同步到云端"});
    // The edit raised the version to 1, so a caller expecting 0 worked from data that has since
    // changed.
    runTask(controller().persistLocalState(status, "u1", {.expectedBusinessMutationVersion = 0}));
    // Here the state is what is outdated: the caller still expects the one shown before the edit.
    runTask(controller().persistLocalState(status, "u1", {.expectedState = published}));
    // For a user other than the loaded one.
    runTask(controller().persistLocalState(status, "u2"));
    EXPECT_EQ(persistence_.saves.size(), saves);
    EXPECT_EQ(this->publications().states.size(), publications);

    // With both expectations met the same status goes through, which shows that the calls above
    // were stopped by their expectations and user id, not by the state.
    runTask(controller().persistLocalState(
        status, "u1", {.expectedBusinessMutationVersion = 1, .expectedState = afterEdit}));
    EXPECT_EQ(controller().state()->lastSyncMessage, "已同步到云端");
    EXPECT_EQ(persistence_.saves.size(), saves + 1);
}

TEST_F(ControllerCommitTest, PersistingWithoutPublishingSavesTheStateAsGiven) {
    loaded("u1", payloadWatching({"161725"}));
    const auto published = controller().state();
    const auto state = withWatched("000051");
    // With publishState off the state on screen stays the same object, while the other two options
    // are passed on to the save as given.
    runTask(controller().persistLocalState(
        state, "u1",
        {.publishState = false, .recordAsPersistedBaseline = false, .clearLastSyncMessage = true}));
    EXPECT_EQ(controller().state(), published);
    ASSERT_EQ(persistence_.saves.size(), 1u);
    const auto& save = persistence_.saves.front();
    EXPECT_EQ(save.state, state);
    // The payload handed to the writer is the full encoding of the state, message option or not.
    EXPECT_EQ(*save.payload, PayloadCodec().encode(*state));
    EXPECT_FALSE(save.recordAsPersistedBaseline);
    EXPECT_TRUE(save.clearLastSyncMessage);
}

// A large save that changes only funds is published at once and its payload encoded on the pool;
// a save asked for after it reaches the writer only after it, so the newest state is written last.
TEST_F(ControllerCommitTest, ASaveEncodedOnThePoolIsNeverOvertakenByALaterOne) {
    loaded("u1", payloadWatching({"000001", "000002"}));
    QThreadPool pool;
    // One thread makes the blocking possible: the task started below occupies it, and the encoding
    // queues up behind.
    pool.setMaxThreadCount(1);
    QSemaphore release;
    // Holds the pool's only worker: the encoding can only wait behind it.
    pool.start([&release] { release.acquire(); });
    controller().setPayloadEncodePool(&pool, 2);

    // Copies the map, changes one fund and leaves the watch list alone, since only a save limited
    // to funds takes the path through the pool.
    FundMap funds = *controller().state()->fundsByCode;
    funds.insertOrAssign("000001",
                         FundSummary::fromJson(
                             json(R"({"code":"000001","name":"甲","gsz":1.5,"gztime":"2026-03-02 10:30"})")));
    const auto estimated = controller().state()->copyWith({.fundsByCode = funds});
    PendingTask<void> first(controller().persistLocalState(estimated, "u1"));
    EXPECT_EQ(controller().state()->fundsByCode->find("000001")->gsz(), 1.5) << "shown before it is encoded";
    // An edit built on what is shown.
    const auto edited = withWatched("000051");
    // This one changes the watch list, so it needs no pool encoding, yet it must still wait for
    // the first save. It also contains the 1.5 estimate, as it was built after that was shown.
    PendingTask<void> second(controller().persistLocalState(edited, "u1"));
    EXPECT_TRUE(controller().state()->watchCodes->contains("000051"));
    EXPECT_TRUE(persistence_.saves.empty()) << "a later save went ahead of one still encoded";
    // The shut-down waits for this before the dispose, which would drop both saves.
    EXPECT_TRUE(controller().isSaveHandOffPending());

    // Lets the blocking task return, which frees the only thread for the encoding; both saves can
    // then reach the writer in order.
    release.release();
    ASSERT_TRUE(first.wait());
    ASSERT_TRUE(second.wait());
    EXPECT_FALSE(controller().isSaveHandOffPending());
    // The tasks above cover the hand-off to the writer; the written payload is looked at only
    // after the writer has drained.
    runTask(persistence_.drainFuture());
    pool.waitForDone();
    ASSERT_EQ(persistence_.saves.size(), 2u);
    // What the pool encoded is what the UI thread would have encoded.
    EXPECT_EQ(*persistence_.saves[0].payload, PayloadCodec().encode(*estimated));
    EXPECT_EQ(persistence_.saves[1].state, edited);
    const Json& written = persistence_.written.at("u1");
    // If the first save had landed last, 000051 would be missing here, because its state was built
    // before that edit.
    EXPECT_EQ(watchCodesIn(written), (Strings{"000001", "000002", "000051"})) << "the edit was written over";
    bool estimateWritten = false;
    for (const Json& fund : written.at("funds")) {
        estimateWritten =
            estimateWritten || (fund.value("code", "") == "000001" && fund.value("gsz", 0.0) == 1.5);
    }
    EXPECT_TRUE(estimateWritten);
    // The pool is local to this test while the controller belongs to the fixture, so the pointer
    // must be taken back before the pool goes out of scope.
    controller().setPayloadEncodePool(nullptr);
}

TEST_F(ControllerCommitTest, TheEncodingWithFundSnapshotsCarriesEveryFundInCodeOrder) {
    make();
    // The funds are given in descending code order, and 000051 is on no list, so both the sorting
    // and the keeping of unlisted funds show in the result. The extra "custom" key must survive as
    // well.
    const auto state = PayloadCodec().decode(json(R"({
        "watchCodes":["161725"],"custom":{"kept":true},
        "funds":[{"code":"161725","name":"白酒","gsz":1.2},{"code":"000051","name":"沪深300","memo":"看"}]})"));
    const Json encoded = controller().encodeStateWithFundSnapshots(*state);
    EXPECT_EQ(encoded["custom"], json(R"({"kept":true})"));
    EXPECT_EQ(encoded["watchCodes"], json(R"(["161725"])"));
    ASSERT_EQ(encoded["funds"].size(), 2u);
    // The unreferenced fund is kept with its full record.
    EXPECT_EQ(encoded["funds"][0]["code"], "000051");
    EXPECT_EQ(encoded["funds"][0]["memo"], "看");
    EXPECT_EQ(encoded["funds"][1]["gsz"], 1.2);
}

TEST_F(ControllerCommitTest, TwoCommitsUploadInOrderEachAfterTheUploadsBeforeIt) {
    loaded("u1", payloadWatching({"161725"}));
    // Holds the first upload inside the cloud call, so the second commit meets one that is still
    // running.
    cloud_.gate.close();
    PendingTask<bool> first(
        controller().commit(withWatched("000051", "已加入 000051"),
                            {.syncRemote = true, .entityType = "fund", .entityId = "000051"}));
    // One waiting call means that the first commit has already saved and queued its operation; the
    // second starts from that point.
    ASSERT_EQ(cloud_.gate.waiting(), 1);
    PendingTask<bool> second(
        controller().commit(withWatched("110011", "已加入 110011"),
                            {.syncRemote = true, .entityType = "fund", .entityId = "110011"}));
    // Saved and queued, its upload waits behind the first one.
    EXPECT_EQ(queue_.pending["u1"].size(), 2u);
    // Still one call although two operations are queued: the second commit does not start an
    // upload of its own beside the first.
    EXPECT_EQ(cloud_.calls, 1);
    EXPECT_FALSE(first.isDone());
    EXPECT_FALSE(second.isDone());
    cloud_.gate.open();
    ASSERT_TRUE(first.wait());
    ASSERT_TRUE(second.wait());
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());

    const auto documents = cloud_.documents();
    ASSERT_EQ(documents.size(), 2u);
    // Uploaded codes are sorted, whereas the published state keeps 000051 behind 161725, where
    // withWatched appended it. The first document holds only the first edit, although the second
    // was already on screen when its upload ended.
    EXPECT_EQ(documents[0].body["watchCodes"], json(R"(["000051","161725"])"));
    EXPECT_EQ(documents[1].body["watchCodes"], json(R"(["000051","110011","161725"])"));
    EXPECT_TRUE(queue_.pending["u1"].empty());
    // The first upload's status text was overtaken by the second edit; the second one's stands.
    EXPECT_EQ(controller().state()->lastSyncMessage, "已同步到云端");
    const Strings messages = publications().messages();
    // Two uploads succeeded but the text appears once: the first found a newer edit on screen and
    // left its message alone.
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "已同步到云端"), 1);
}

TEST_F(ControllerCommitTest, TheQueuedOperationDescribesTheEdit) {
    loaded("u1", payloadWatching({"161725"}));
    // Must be set before the commit, as the revision is recorded when the operation is queued; it
    // comes back below as baseRevision 41.
    queue_.lastPulled = 41;
    runTask(controller().commit(withWatched("000051"), {.syncRemote = true}));
    ASSERT_EQ(queue_.synced.size(), 1u);
    // Sets every field that the first commit left to its default, so the two records can be
    // compared.
    runTask(controller().commit(withWatched("110011"), {.syncRemote = true,
                                                        .entityType = "group",
                                                        .entityId = "g1",
                                                        .opType = "upsert",
                                                        .operationPatch = json(R"({"code":"110011"})")}));
    // Both uploaded; look at what was queued through the snapshots the fake keeps.
    ASSERT_EQ(queue_.enqueued.size(), 2u);
    const SyncOperationRecord& defaults = queue_.enqueued[0].record;
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(kMondayMorning.time_since_epoch()).count();
    // The id joins the device, the clock's time in microseconds and a sequence number that starts
    // at 1; the second operation gets 2.
    EXPECT_EQ(defaults.operationId, "device-1_" + std::to_string(micros) + "_1");
    EXPECT_EQ(defaults.userId, "u1");
    EXPECT_EQ(defaults.entityType, "config");
    EXPECT_EQ(defaults.entityId, "snapshot");
    EXPECT_EQ(defaults.opType, "patch");
    EXPECT_EQ(defaults.patch, json(R"({"source":"apk","businessTimezone":"Asia/Shanghai"})"));
    EXPECT_EQ(defaults.baseRevision, 41);
    EXPECT_EQ(defaults.createdAt, "2026-03-02T10:00:00.000Z");
    EXPECT_EQ(queue_.enqueued[0].snapshot["watchCodes"], json(R"(["000051","161725"])"));
    const SyncOperationRecord& group = queue_.enqueued[1].record;
    EXPECT_EQ(group.clientSeq, 2);
    // A patch given by the caller replaces the default one, so "source" is gone, but
    // businessTimezone is still added.
    EXPECT_EQ(group.patch, json(R"({"code":"110011","businessTimezone":"Asia/Shanghai"})"));
}

TEST_F(ControllerCommitTest, APreferenceEditGoesUpAsOnePatch) {
    loaded("u1", payloadWatching({"161725"}));
    const Json patch = json(R"({"code":"161725","name":"基金161725","memo":"长期"})");
    // Passes the current state unchanged: the edit is carried by operationPatch alone.
    EXPECT_TRUE(
        runTask(controller().commit(controller().state(), {.syncRemote = true,
                                                           .entityType = "fund",
                                                           .entityId = "161725",
                                                           .operationPatch = patch,
                                                           .preferencePatchSync = true,
                                                           .remoteSuccessMessage = "基金备注已同步到云端"})));
    ASSERT_EQ(cloud_.received.size(), 1u);
    EXPECT_EQ(cloud_.received[0].kind, "preferences");
    // The patch travels in an array of one, exactly as given, and no whole document is sent.
    EXPECT_EQ(cloud_.received[0].body, Json::array({patch}));
    EXPECT_EQ(controller().state()->lastSyncMessage, "基金备注已同步到云端");
}

TEST_F(ControllerCommitTest, AFailedUploadKeepsTheOperationQueuedAndArmsTheRetry) {
    loaded("u1", payloadWatching({"161725"}));
    cloud_.failures.push_back(failure("网络错误"));
    // False speaks of the cloud only: the local save has succeeded, as the written payload below
    // shows.
    EXPECT_FALSE(runTask(controller().commit(
        withWatched("000051"),
        {.syncRemote = true, .remoteFailureMessage = "全部列表已保存本地，云端同步失败"})));
    EXPECT_EQ(queue_.pending["u1"].size(), 1u);
    // The retry is armed for the user whose operation is still queued, not run at once.
    EXPECT_EQ(controller().hooksStartingWith("retry"), Strings{"retry:u1"});
    EXPECT_EQ(controller().state()->lastSyncMessage, "全部列表已保存本地，云端同步失败");
    EXPECT_EQ(persistence_.written.at("u1")["watchCodes"], json(R"(["000051","161725"])"));
}

TEST_F(ControllerCommitTest, AnEditThatCannotBeQueuedIsKeptAsAFallbackIntent) {
    loaded("u1", payloadWatching({"161725"}));
    // Gate and failure together make the queue write wait first and fail afterwards, which leaves
    // time for another edit in between.
    queue_.enqueueGate.close();
    queue_.enqueueFailures.push_back(failure("队列数据库已锁定"));
    PendingTask<bool> failing(controller().commit(
        withWatched("000051"),
        {.syncRemote = true, .entityType = "fund", .entityId = "000051", .opType = "upsert"}));
    // An edit made while the queue write waits stays on screen.
    ASSERT_TRUE(
        runTask(controller().commit(controller().state()->copyWith({.lastSyncMessage = "备注已保存"}))));
    // The state the failing commit finds when it resumes; its failure message must be added to
    // this one and not to its own older state.
    const auto shown = controller().state();
    queue_.enqueueGate.open();
    ASSERT_TRUE(failing.wait());
    EXPECT_FALSE(failing.get());

    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(kMondayMorning.time_since_epoch()).count();
    ASSERT_EQ(cache_.fallbackIntents["u1"].size(), 1u);
    // The intent id joins the time, entity type and entity id, for example ending in _fund_000051.
    // Unlike a queued operation, its patch has no businessTimezone.
    EXPECT_EQ(
        cache_.fallbackIntents["u1"][0],
        json((R"({"intentId":"intent_)" + std::to_string(micros) +
              R"(_fund_000051","userId":"u1","entityType":"fund","entityId":"000051","opType":"upsert",)"
              R"("patch":{"source":"apk"}})")
                 .c_str()));
    EXPECT_EQ(controller().hooksStartingWith("retry"), Strings{"retry:u1"});
    EXPECT_EQ(controller().state()->lastSyncMessage, "已保存本地，云端同步将在恢复后重试");
    // Compares the list objects, not just their contents: the failure message was put on the state
    // on screen without rebuilding its watch list.
    EXPECT_TRUE(controller().state()->watchCodes.isSameAs(shown->watchCodes));
    // An edit that never got into the queue must not be uploaded past it.
    EXPECT_EQ(cloud_.calls, 0);
}

TEST_F(ControllerCommitTest, AWholeDocumentWithoutCoreDataGoesUpOnlyAsAnExplicitClear) {
    struct Case {
        const char* opType;
        bool uploaded;
    };
    for (const Case& c : {Case{"delete", true}, Case{"patch", false}}) {
        SCOPED_TRACE(c.opType);
        // The fake collects documents across the loop, so the first case's upload would otherwise
        // be counted for the second.
        cloud_.received.clear();
        loaded("u1", payloadWatching({"161725"}));
        const auto emptied = PayloadCodec().decode(json(R"({"funds":[],"watchCodes":[]})"));
        // The same empty state is sent for "delete" and held back for "patch": without a clearing
        // operation an empty portfolio is treated as a failed upload.
        EXPECT_EQ(runTask(controller().commit(emptied, {.syncRemote = true, .opType = c.opType})),
                  c.uploaded);
        ASSERT_EQ(cloud_.documents().size(), c.uploaded ? 1u : 0u);
        if (c.uploaded) {
            // The uploaded document states that it was cleared, so the emptiness is marked as
            // intended.
            EXPECT_EQ(cloud_.documents()[0].body["customSettings"]["businessSyncState"]["status"], "cleared");
        } else {
            EXPECT_EQ(controller().state()->lastSyncMessage, "本地已保存，云端同步失败");
        }
    }
}

// Sign-out removes the user's payload but keeps the user's queued operations. After the user signs
// in again, the state is empty and was never filled for the user: uploading it as a whole document
// (with a delete queued: as an explicit clear) would wipe the user's cloud portfolio.
TEST_F(ControllerCommitTest, AfterSignOutTheEmptyStateNeverReplacesTheCloudDocument) {
    loaded("u1", payloadWatching({"161725", "000051"}));
    EXPECT_EQ(controller().hydratedUserId(), "u1");
    // A delete that does not reach the cloud stays queued.
    cloud_.failures.push_back(failure("网络错误"));
    EXPECT_FALSE(
        runTask(controller().commit(withWatched("110011"), {.syncRemote = true, .opType = "delete"})));
    ASSERT_EQ(queue_.pending["u1"].size(), 1u);

    runTask(controller().signOut());
    // The session change is passed on by hand, after the sign-out and again after the sign-in.
    runTask(controller().handleSessionChanged(account_.session));
    EXPECT_FALSE(cache_.payloads.contains("u1"));
    EXPECT_EQ(queue_.pending["u1"].size(), 1u);

    account_.signIn("u1");
    runTask(controller().handleSessionChanged(account_.session));
    // The two checks differ on purpose: a state is published for u1, but it was never filled from
    // stored or cloud data, so hydratedUserId() is empty.
    ASSERT_TRUE(controller().hasPublishedStateForUser("u1"));
    EXPECT_FALSE(controller().hydratedUserId().has_value());
    // Taken after the sign-in, so calls made until then do not count.
    const int before = cloud_.calls;
    // Uses the operation that would normally allow an empty upload, to show that the missing
    // hydration outweighs even an explicit clear.
    EXPECT_FALSE(runTask(controller().commit(controller().state(), {.syncRemote = true, .opType = "clear"})));
    EXPECT_EQ(cloud_.calls, before);
    EXPECT_TRUE(cloud_.documents().empty());
    // The delete from before the sign-out plus this clear: both wait in the queue and neither is
    // dropped.
    EXPECT_EQ(queue_.pending["u1"].size(), 2u);
}
