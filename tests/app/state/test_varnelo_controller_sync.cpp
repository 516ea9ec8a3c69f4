/*
 * Exercises how local edits travel to the cloud and cloud changes travel back, on fakes and a fake
 * clock. A commit queues an operation; a flush uploads what is queued as preference patches or as
 * one document, and a failure leaves it queued with a status text and a retry timer. In the other
 * direction, preference events, the poll and the cloud document are merged into a state that may
 * hold edits not yet uploaded. Tests load u1 first, mostly through ready(), then commit or flush.
 * Closed gates stop one step midway so that another can run against it.
 */
#include "support/controller_fixture.h"

#include "data/services/portfolio/payload_codec.h"
#include "support/log_capture.h"

#include <chrono>

using namespace varnelo;
using namespace varnelo::testing;
using namespace std::chrono_literals;

namespace {

using Strings = std::vector<std::string>;

// These texts are compared letter for letter, so they must match the controller's. The first two
// differ by cause: one is expected when the upload within a flush fails, the other when a
// different step fails, such as removing a fallback intent. The last two are looked for in the
// log, while the screen shows kFlushUploadFailed.
constexpr const char* kFlushUploadFailed = "本地修改尚未同步到云端，将在恢复后自动重试";
constexpr const char* kFlushFailed = "本地修改暂未同步到云端，将在恢复后自动重试";
constexpr const char* kDrained = "本地修改已自动同步到云端";
constexpr const char* kCommitFailed = "本地已保存，云端同步失败";
constexpr const char* kNoCoreData = "本地没有核心业务数据，已阻止覆盖云端；如需清空云端，请完成二次确认";
constexpr const char* kNotHydrated = "本地业务数据尚未载入，已阻止覆盖云端，将在数据载入后重试";

Json withMemo(Json payload, const std::string& code, const std::string& memo) {
    for (Json& fund : payload["funds"]) {
        if (fund["code"] == code) {
            fund["memo"] = memo;
        }
    }
    return payload;
}

// Without an id the event carries no _eventId at all, which is how the tests send one that stands
// outside the ordering. It names no user either; a test that needs one adds it.
Json memoEvent(const std::string& code, const std::string& memo,
               std::optional<std::int64_t> id = std::nullopt) {
    Json event = {{"kind", "fund_preferences"}, {"patches", Json::array({{{"code", code}, {"memo", memo}}})}};
    if (id) {
        event["_eventId"] = *id;
    }
    return event;
}

CommitOptions memoEdit(const std::string& code, const std::string& memo) {
    return {.syncRemote = true,
            .entityType = "fund",
            .entityId = code,
            .opType = "patch",
            .operationPatch = Json{{"code", code}, {"memo", memo}},
            .preferencePatchSync = true};
}

class ControllerSyncTest : public ControllerTest {
protected:
    // u1 loaded from its stored payload, with the sync hooks running for real from now on.
    ObservedController& ready(Json payload = payloadWatching({"000001", "161725"})) {
        // The hooks are switched on after the load, so the load itself does not set off real sync
        // work. Tests that call this once per case clear the queue and the cloud records
        // beforehand, so that they count just their own case.
        loaded("u1", std::move(payload));
        controller().runSyncHooks = true;
        return controller();
    }

    std::shared_ptr<const VarneloDataState> edited(const std::function<void(Json&)>& edit) {
        // Encodes the published state, changes that payload and decodes it into a new state. The
        // published one is untouched until the result is committed, and an edit carries whatever
        // was published when it was built, including earlier edits.
        Json payload = controller().encodeStateWithFundSnapshots(*controller().state());
        edit(payload);
        return PayloadCodec().decode(payload);
    }
    std::shared_ptr<const VarneloDataState> withWatched(const std::string& code) {
        return edited([&code](Json& payload) {
            payload["funds"].push_back(Json{{"code", code}, {"name", "基金" + code}});
            payload["watchCodes"].push_back(code);
        });
    }
    bool commitMemo(const std::string& code, const std::string& memo) {
        return runTask(controller().commit(
            edited([&](Json& payload) { payload = withMemo(std::move(payload), code, memo); }),
            memoEdit(code, memo)));
    }
    std::string memoOf(const std::string& code) const {
        // The two placeholders keep a fund that is gone apart from a fund without a memo, so a
        // failed comparison tells which of the two happened.
        const FundSummary* fund = controller_->state()->fundsByCode->find(code);
        return fund ? asString(fund->toJson()["memo"], "<none>") : "<no fund>";
    }

    // Puts an operation straight into u1's queue, as an earlier run left it.
    void queued(const std::string& entityType, const std::string& entityId, const std::string& opType,
                Json patch = Json::object()) {
        // Writes past the controller: no commit runs and no upload starts until a flush. The id
        // counts what is queued, op-1 for the first and op-2 for the second, so ids stay distinct
        // as long as nothing is taken out between calls.
        SyncOperationRecord record;
        record.operationId = "op-" + std::to_string(queue_.pending["u1"].size() + 1);
        record.userId = "u1";
        record.entityType = entityType;
        record.entityId = entityId;
        record.opType = opType;
        record.patch = std::move(patch);
        queue_.pending["u1"].push_back({record, Json::object()});
    }

    // Shows a status text, as a local-only change does.
    void show(const std::string& text) {
        runTask(controller().commit(controller().state()->copyWith({.lastSyncMessage = text})));
    }
    std::string shown() const { return controller_->state()->lastSyncMessage.value_or("<none>"); }
    void flush() { runTask(controller().flushPendingSyncOperations()); }

    std::optional<Duration> retryIn() const {
        // Takes the clock's earliest timer for the sync retry, so the result is right only while
        // no other timer is due sooner. Without a pending retry it is empty, even if other timers
        // are running.
        if (!controller_->hasPendingSyncRetry()) {
            return std::nullopt;
        }
        const auto due = clock_.nextDue();
        return due ? std::optional<Duration>(*due - clock_.now()) : std::nullopt;
    }
};

} // namespace

TEST_F(ControllerSyncTest, RetriesWaitThirtySecondsDoubledUpToEightMinutesUntilTheQueueDrains) {
    ready();
    // The commit uses up the first failure and the first five retries the others. The sixth retry,
    // the seventh upload in all, is therefore the one that goes through.
    for (int i = 0; i < 6; ++i) {
        cloud_.failures.push_back(failure("网络不可用"));
    }
    EXPECT_FALSE(runTask(controller().commit(withWatched("000051"), fundUpsert("000051"))));
    EXPECT_EQ(shown(), kCommitFailed);

    std::vector<std::int64_t> delays;
    for (int attempt = 0; attempt < 6; ++attempt) {
        const auto wait = retryIn();
        ASSERT_TRUE(wait) << "attempt " << attempt;
        delays.push_back(std::chrono::duration_cast<std::chrono::seconds>(*wait).count());
        const int calls = cloud_.calls;
        clock_.advance(*wait - 1s);
        EXPECT_EQ(cloud_.calls, calls) << "no upload before the delay ends";
        clock_.advance(1s);
        EXPECT_EQ(cloud_.calls, calls + 1);
    }
    // The wait doubles from 30 s up to 480 s, which is eight minutes, and stays there: the sixth
    // would otherwise be 960 s. The loop also checks that the upload comes at the end of the wait
    // and not a second before.
    EXPECT_EQ(delays, (std::vector<std::int64_t>{30, 60, 120, 240, 480, 480}));

    // The seventh upload went through: nothing queued, no timer, the count back to 0.
    ASSERT_EQ(cloud_.documents().size(), 1u);
    EXPECT_EQ(cloud_.documents()[0].body["watchCodes"], json(R"(["000001", "000051", "161725"])"));
    EXPECT_TRUE(queue_.pending["u1"].empty());
    EXPECT_FALSE(controller().hasPendingSyncRetry());
    EXPECT_EQ(controller().pendingSyncRetryCount(), 0);
    EXPECT_EQ(shown(), kDrained);

    // A later failure starts again at 30 s.
    cloud_.failures.push_back(failure("网络不可用"));
    EXPECT_FALSE(runTask(controller().commit(withWatched("000052"), fundUpsert("000052"))));
    EXPECT_EQ(retryIn(), Duration(30s));
}

TEST_F(ControllerSyncTest, AFlushUploadsWhatThePendingOperationsNeed) {
    struct Operation {
        const char* entityType;
        const char* entityId;
        const char* opType;
        Json patch;
    };
    struct Case {
        const char* name;
        Json stored;
        std::vector<Operation> operations;
        const char* uploaded; // "preferences", "document" or none
        Json expected;        // the preference patches, or the document's
                              // "customSettings"."businessSyncState"."status"
        const char* refusal;  // the logged refusal, when the upload is refused
    };
    const Json memoFund = withMemo(payloadWatching({"000001", "161725"}), "000001", "看好");
    const Json fundsOnly = json(R"({"funds": [{"code": "000001", "name": "基金000001"}], "watchCodes": []})");
    // Memo patches alone go up as preferences, with the memo of the current state, not the older
    // one in the operation. One other operation, such as a group edit, turns the upload into a
    // document. A fund that is not watched does not count as core data; a document without such
    // data goes up only if the portfolio operations are deletions, where a setting edit does not
    // matter but a fund patch does. Even deletions are refused when the state was not loaded from
    // a stored payload.
    const Case cases[] = {
        {"a memo edit goes up as a preference patch with the current memo",
         memoFund,
         {{"fund", "000001", "patch", json(R"({"memo": "旧值", "businessTimezone": "Asia/Shanghai"})")}},
         "preferences",
         json(R"([{"code": "000001", "name": "基金000001", "memo": "看好"}])"),
         nullptr},
        {"a memo edit and a group edit go up as one document",
         memoFund,
         {{"fund", "000001", "patch", json(R"({"memo": "看好"})")},
          {"group", "g1", "upsert", json(R"({"name": "白酒"})")}},
         "document",
         "present",
         nullptr},
        {"only deletions, no core data left: the document goes up marked cleared",
         fundsOnly,
         {{"fund", "161725", "delete", json(R"({"code": "161725"})")}, {"setting", "theme", "patch", {}}},
         "document",
         "cleared",
         nullptr},
        {"a deletion and a patch without core data are refused",
         fundsOnly,
         {{"fund", "161725", "delete", json(R"({"code": "161725"})")},
          {"fund", "000001", "patch", json(R"({"name": "新名"})")}},
         nullptr,
         nullptr,
         kNoCoreData},
        {"only deletions on data never loaded from a stored payload are refused",
         Json::object(),
         {{"fund", "161725", "delete", json(R"({"code": "161725"})")}},
         nullptr,
         nullptr,
         kNotHydrated},
        {"memo edits of funds no longer kept are marked synced without an upload",
         memoFund,
         {{"fund", "999999", "patch", json(R"({"memo": "看好"})")}},
         nullptr,
         nullptr,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the records before ready() builds the next case, so the counts below belong to
        // this case. The operations are queued after that, and the log is captured last, around
        // the flush alone.
        cloud_.received.clear();
        queue_.pending.clear();
        queue_.synced.clear();
        ready(c.stored);
        for (const Operation& operation : c.operations) {
            queued(operation.entityType, operation.entityId, operation.opType, operation.patch);
        }
        LogCapture log;
        flush();

        if (c.uploaded == nullptr) {
            EXPECT_TRUE(cloud_.received.empty());
        } else {
            ASSERT_EQ(cloud_.received.size(), 1u);
            EXPECT_EQ(cloud_.received[0].kind, c.uploaded);
            if (std::string_view(c.uploaded) == "preferences") {
                EXPECT_EQ(cloud_.received[0].body, c.expected);
            } else {
                EXPECT_EQ(cloud_.received[0].body["customSettings"]["businessSyncState"]["status"],
                          c.expected);
            }
        }
        if (c.refusal) {
            EXPECT_TRUE(log.contains(QString::fromStdString(c.refusal)));
            EXPECT_EQ(queue_.pending["u1"].size(), c.operations.size()) << "the operations stay queued";
            EXPECT_EQ(shown(), kFlushUploadFailed);
            EXPECT_EQ(retryIn(), Duration(30s));
        } else {
            // The synced count includes operations that needed no upload, as in the case of the
            // fund no longer kept; if they stayed queued, later flushes would meet them again.
            EXPECT_TRUE(queue_.pending["u1"].empty());
            EXPECT_EQ(queue_.synced.size(), c.operations.size());
        }
    }
}

TEST_F(ControllerSyncTest, StatusTextsAfterAFlush) {
    struct Case {
        const char* shown;
        const char* outcome; // "upload fails", "flush fails", "uploaded"
        const char* expected;
    };
    const Case cases[] = {
        // A pending-sync failure already shown is never replaced by another one.
        {kCommitFailed, "upload fails", kCommitFailed},
        {kCommitFailed, "flush fails", kCommitFailed},
        {kFetchFailed, "upload fails", kFlushUploadFailed},
        {kFetchFailed, "flush fails", kFlushFailed},
        {kSynced, "upload fails", kFlushUploadFailed},
        // Success replaces only a pending-sync failure.
        {kFlushFailed, "uploaded", kDrained},
        {kFetchFailed, "uploaded", kFetchFailed},
        {kSynced, "uploaded", kSynced},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.shown) + " / " + c.outcome);
        queue_.pending.clear();
        cache_.fallbackIntents.clear();
        ready();
        show(c.shown);
        queued("fund", "000001", "upsert", json(R"({"code": "000001"})"));
        const std::string outcome = c.outcome;
        if (outcome == "upload fails") {
            cloud_.failures.push_back(failure("网络不可用"));
        } else if (outcome == "flush fails") {
            // Makes the flush fail outside the upload: a fallback intent is waiting and its
            // removal fails. The intents are cleared at the start of each case, because this one
            // would otherwise still be there for the next.
            cache_.fallbackIntents["u1"] = {json(R"({"intentId": "intent_1", "entityType": "fund",
                                                     "entityId": "000002", "opType": "upsert"})")};
            cache_.removeIntentFailures.push_back(failure("磁盘已满"));
        }
        flush();
        EXPECT_EQ(shown(), c.expected);
        EXPECT_EQ(controller().hasPendingSyncRetry(), outcome != "uploaded");
    }
}

TEST_F(ControllerSyncTest, AFailureTextOfAFlushOvertakenByAnEditIsNotWritten) {
    ready();
    queued("fund", "000001", "upsert", json(R"({"code": "000001"})"));
    // Stops the flush in the middle of its upload, with the failure already prepared. The edit can
    // then be committed before the flush learns that it failed, which is what makes its text out
    // of date.
    cloud_.gate.close();
    cloud_.failures.push_back(failure("网络不可用"));
    PendingTask<void> flushing(controller().flushPendingSyncOperations());
    ASSERT_EQ(cloud_.gate.waiting(), 1);
    // An edit committed meanwhile: its upload waits behind the flush, and the flush's text is stale.
    PendingTask<bool> editing(controller().commit(withWatched("000051"), fundUpsert("000051")));
    cloud_.gate.open();
    ASSERT_TRUE(flushing.wait());
    ASSERT_TRUE(editing.wait());
    EXPECT_TRUE(editing.get());
    EXPECT_EQ(shown(), kSynced);
    // Looks through the states published so far and not just the last one, since a stale text that
    // was shown briefly and then replaced by the edit's success would go unnoticed in the final
    // state.
    EXPECT_FALSE(std::any_of(publications().states.begin(), publications().states.end(),
                             [](const auto& state) { return state->lastSyncMessage == kFlushUploadFailed; }));
}

TEST_F(ControllerSyncTest, FallbackIntentsAreReplayedOnceAndOversizedOnesStay) {
    ready();
    const Json omitted = json(R"({"intentId": "intent_1_fund_000002", "userId": "u1", "entityType": "fund",
                                  "entityId": "000002", "opType": "upsert", "patchOmitted": true})");
    // The spaces around this intentId are deliberate: the operation id expected below contains it
    // trimmed. The other intent says that its patch was left out, so there is nothing to replay
    // and it has to stay.
    const Json intent = json(R"({"intentId": " intent_2_fund_000051 ", "userId": "u1", "entityType": "fund",
                                 "entityId": "000051", "opType": "upsert", "patch": {"code": "000051"}})");
    cache_.fallbackIntents["u1"] = {omitted, intent};
    // The first replay queues the intent but cannot remove it: the next flush replays it again.
    cache_.removeIntentFailures.push_back(failure("磁盘已满"));
    LogCapture log;
    flush();
    EXPECT_EQ(shown(), kFlushFailed);
    flush();

    // The intent is enqueued in both flushes, because its removal failed in the first. Both times
    // the operation id is derived from the intent's own id and comes out the same, so the queue
    // sees one operation and syncs it once.
    ASSERT_EQ(queue_.enqueued.size(), 2u);
    const std::string id = "device-1_fallback_intent_2_fund_000051";
    EXPECT_EQ(queue_.enqueued[0].record.operationId, id);
    EXPECT_EQ(queue_.enqueued[1].record.operationId, id);
    EXPECT_EQ(queue_.enqueued[1].record.patch,
              json(R"({"code": "000051", "businessTimezone": "Asia/Shanghai"})"));
    EXPECT_EQ(queue_.synced, Strings{id}) << "one operation, uploaded once";
    EXPECT_EQ(cloud_.documents().size(), 1u);
    EXPECT_TRUE(log.contains("同步恢复意图补丁过大，保留等待人工恢复: intent_1_fund_000002"));
    ASSERT_EQ(cache_.fallbackIntents["u1"].size(), 1u);
    EXPECT_EQ(cache_.fallbackIntents["u1"][0], omitted);
    // An intent stays: the queue does not count as drained.
    EXPECT_EQ(shown(), kFlushFailed);
}

TEST_F(ControllerSyncTest, AFlushForAnotherUserOrWithoutAPublishedStateDoesNothing) {
    ready();
    queued("fund", "000001", "upsert", json(R"({"code": "000001"})"));
    // The state still belongs to u1 while u2 is signed in, so this flush must not upload. The
    // second flush has the right user but a disposed controller. Neither may touch the operation,
    // which is still queued at the end.
    account_.signIn("u2");
    flush();
    account_.signIn("u1");
    controller().dispose();
    flush();
    EXPECT_EQ(cloud_.calls, 0);
    EXPECT_EQ(queue_.pending["u1"].size(), 1u);
}

// ---- Preference events.

TEST_F(ControllerSyncTest, EventsOlderThanTheLastAppliedOneAreIgnored) {
    ready();
    for (const auto& [memo, id] :
         std::vector<std::pair<std::string, std::int64_t>>{{"五", 5}, {"七", 7}, {"六", 6}}) {
        runTask(controller().applyRemoteNotificationPreferenceEvent(memoEvent("000001", memo, id)));
    }
    EXPECT_EQ(memoOf("000001"), "七");
    EXPECT_EQ(persistence_.written["u1"]["funds"][0]["memo"], "七");
    // Without an id an event always applies; from another user never.
    runTask(controller().applyRemoteNotificationPreferenceEvent(memoEvent("000001", "无编号")));
    EXPECT_EQ(memoOf("000001"), "无编号");
    // The id 8 is above the 7 applied before, so the ordering would let this event through; the
    // foreign user alone has to stop it.
    Json foreign = memoEvent("000001", "别人", 8);
    foreign["userId"] = "u2";
    runTask(controller().applyRemoteNotificationPreferenceEvent(foreign));
    EXPECT_EQ(memoOf("000001"), "无编号");
    EXPECT_TRUE(queue_.enqueued.empty()) << "a change from the cloud is not queued";
}

// An event id far beyond every id known cannot be the backend's next one: applying it as the newest
// would make every later real event look older and silence the feed for the session.
TEST_F(ControllerSyncTest, AForgedHugeEventIdDoesNotSilenceTheNextRealEvent) {
    ready();
    runTask(controller().applyRemoteNotificationPreferenceEvent(memoEvent("000001", "五", 5)));
    // Jumps from 5 to nine trillion. The test leaves open whether this memo is shown for a while;
    // what counts is that 6 is still taken as newer afterwards, and that 5 is then still refused
    // as older than 6.
    runTask(
        controller().applyRemoteNotificationPreferenceEvent(memoEvent("000001", "伪造", 9'000'000'000'000)));
    runTask(controller().applyRemoteNotificationPreferenceEvent(memoEvent("000001", "六", 6)));
    EXPECT_EQ(memoOf("000001"), "六");
    EXPECT_EQ(persistence_.written["u1"]["funds"][0]["memo"], "六");
    // Ordering still holds among the real ids.
    runTask(controller().applyRemoteNotificationPreferenceEvent(memoEvent("000001", "五", 5)));
    EXPECT_EQ(memoOf("000001"), "六");
}

TEST_F(ControllerSyncTest, EventsBeforeTheLoadWaitAndTheFirstHundredApplyInOrder) {
    account_.signIn("u1");
    store("u1", payloadWatching({"000001"}));
    make();
    controller().runSyncHooks = true;
    // The controller exists but has not been initialised, so these events have to be kept until
    // there is a state to apply them to. They carry no ids, so the order of arrival alone decides
    // which memo is last.
    for (int i = 0; i < 150; ++i) {
        // Appended, not "m" + text: GCC 12 at -O3 warns falsely on that temporary.
        std::string memo("m");
        memo += std::to_string(i);
        runTask(controller().applyRemoteNotificationPreferenceEvent(memoEvent("000001", memo)));
    }
    EXPECT_EQ(controller().hooksStartingWith("preferenceEvent").size(), 150u);
    runTask(controller().initialize());
    // 150 calls on arrival plus 100 replays after the load make 250. The memo ends at m99, the
    // hundredth event, so a full buffer turns away the later events, m100 to m149, and does not
    // push out the earliest.
    EXPECT_EQ(controller().hooksStartingWith("preferenceEvent").size(), 250u);
    EXPECT_EQ(memoOf("000001"), "m99");
}

TEST_F(ControllerSyncTest, ReminderSettingsEventsKeepTheOtherCustomSettings) {
    Json payload = payloadWatching({"000001"});
    payload["customSettings"] =
        json(R"({"theme": "dark", "notificationSettings": {"fundEnabled": true, "reminderTime": "14:30"}})");
    ready(payload);
    // The first event brings the settings already held, so no new state may be published; the
    // reminder store is written all the same, which the single save shows.
    const auto published = publications().states.size();
    // The settings already held: the payload stays as it is, the local store is still written.
    runTask(controller().applyRemoteNotificationPreferenceEvent(json(
        R"({"kind": "notification_settings", "patch": {"fundEnabled": true, "reminderTime": "14:30"}})")));
    EXPECT_EQ(publications().states.size(), published);
    ASSERT_EQ(reminderSettings_.saved.size(), 1u);

    // With the reminder store failing, the new settings must still reach the state, beside the
    // untouched theme, and are kept as a pending save so that they are not lost.
    reminderSettings_.failures.push_back(failure("存储不可用"));
    runTask(controller().applyRemoteNotificationPreferenceEvent(json(
        R"({"kind": "notification_settings", "patch": {"fundEnabled": false, "reminderTime": "20:00"}, "_eventId": 3})")));
    EXPECT_EQ(
        (*controller().state()->rawPayload)["customSettings"],
        json(
            R"({"theme": "dark", "notificationSettings": {"fundEnabled": false, "reminderTime": "20:00"}})"));
    ASSERT_EQ(reminderSettings_.pendingSaved.size(), 1u);
    EXPECT_EQ(reminderSettings_.pendingSaved[0].second,
              json(R"({"fundEnabled": false, "reminderTime": "20:00"})"));
}

// The echo of this device's own preference event used to put back the memo of an older upload while
// a newer one was still on its way, and the retry then uploaded the old memo.
TEST_F(ControllerSyncTest, AnEchoOfAnOlderUploadNeverRevertsAMemoStillBeingUploaded) {
    ready(withMemo(payloadWatching({"000001"}), "000001", "旧"));
    cloud_.gate.close();
    PendingTask<bool> editing(controller().commit(
        edited([](Json& payload) { payload = withMemo(std::move(payload), "000001", "新"); }),
        memoEdit("000001", "新")));
    ASSERT_EQ(cloud_.gate.waiting(), 1);

    // The upload of the new memo is held at the gate, so the old memo in this event conflicts with
    // an edit the cloud has not confirmed. The event's id is new, so the ordering does not keep it
    // out; the unfinished upload has to.
    runTask(controller().applyRemoteNotificationPreferenceEvent(memoEvent("000001", "旧", 9)));
    EXPECT_EQ(memoOf("000001"), "新");
    // The poll reading an older cloud document meanwhile does not revert it either.
    cloud_.document = json(R"({"funds": [{"code": "000001", "name": "基金000001", "memo": "旧"}]})");
    cloud_.latestEventId = 9;
    runTask(controller().refreshNotificationPreferencesFromCloud());
    EXPECT_EQ(memoOf("000001"), "新");

    cloud_.gate.open();
    ASSERT_TRUE(editing.wait());
    EXPECT_TRUE(editing.get());
    EXPECT_EQ(cloud_.received.back().body[0]["memo"], "新");
    EXPECT_EQ(persistence_.written["u1"]["funds"][0]["memo"], "新");

    // Once uploaded, a newer memo from another device applies.
    runTask(controller().applyRemoteNotificationPreferenceEvent(memoEvent("000001", "他处", 10)));
    // Event 10 follows 9 and nothing is being uploaded any more, so the memo is open to the cloud
    // again: the protection ends with the upload.
    EXPECT_EQ(memoOf("000001"), "他处");
}

// ---- The preference poll.

TEST_F(ControllerSyncTest, PollFailuresBackOffOneTwoFourEightThenFifteenMinutes) {
    ready();
    for (int i = 0; i < 6; ++i) {
        cloud_.pollFailures.push_back(failure("网络不可用"));
    }
    std::vector<std::int64_t> minutes;
    for (int attempt = 0; attempt < 6; ++attempt) {
        runTask(controller().refreshNotificationPreferencesFromCloud());
        ASSERT_TRUE(controller().preferencePollBackoffUntil());
        const Duration backoff = *controller().preferencePollBackoffUntil() - clock_.monotonicNow();
        minutes.push_back(std::chrono::duration_cast<std::chrono::minutes>(backoff).count());
        // A poll during the back-off returns at once.
        const int reads = cloud_.eventIdReads;
        // One second before the end the poll must return without reading even the event id, so the
        // count stays as it was. The last second then brings the clock to the exact end, where the
        // next turn polls and fails again.
        clock_.advance(backoff - 1s);
        runTask(controller().refreshNotificationPreferencesFromCloud());
        EXPECT_EQ(cloud_.eventIdReads, reads);
        clock_.advance(1s);
    }
    // Minutes double from 1 to 8, and the next step is cut from 16 to 15. The seventh poll finds
    // no failure left, succeeds and clears the back-off.
    EXPECT_EQ(minutes, (std::vector<std::int64_t>{1, 2, 4, 8, 15, 15}));
    runTask(controller().refreshNotificationPreferencesFromCloud());
    EXPECT_FALSE(controller().preferencePollBackoffUntil());
}

TEST_F(ControllerSyncTest, APollBackOffEndsOnTimeWhateverTheWallClockDoes) {
    ready();
    for (const Duration step : {Duration(-1h), Duration(-5min), Duration(24h)}) {
        SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(step).count());
        cloud_.pollFailures.push_back(failure("网络不可用"));
        runTask(controller().refreshNotificationPreferencesFromCloud());
        ASSERT_TRUE(controller().preferencePollBackoffUntil());
        const Duration backoff = *controller().preferencePollBackoffUntil() - clock_.monotonicNow();
        const int reads = cloud_.eventIdReads;
        // Moves the wall clock alone, back by an hour or five minutes or forward by a day. The
        // back-off is measured on the monotonic clock, so it must neither grow when the time goes
        // back nor end early when it jumps ahead.
        clock_.setNow(clock_.now() + step);
        clock_.advance(backoff - 1s);
        runTask(controller().refreshNotificationPreferencesFromCloud());
        EXPECT_EQ(cloud_.eventIdReads, reads) << "polled during the back-off";
        clock_.advance(1s);
        runTask(controller().refreshNotificationPreferencesFromCloud());
        EXPECT_EQ(cloud_.eventIdReads, reads + 1) << "still backing off after it";
        EXPECT_FALSE(controller().preferencePollBackoffUntil());
    }
}

TEST_F(ControllerSyncTest, APollAppliesTheCloudPreferencesOnlyWhenTheNewestEventChanged) {
    ready();
    cloud_.document = json(R"({"funds": [{"code": "000001", "name": "基金000001", "memo": "云端"},
                                         {"code": "161725", "name": "基金161725"}],
                               "customSettings": {"notificationSettings": {"fundEnabled": false, "reminderTime": "20:00"}}})");
    // The first poll meets event 4 as new and reads the document, taking both the memo and the
    // reminder settings from it. With 4 unchanged the second poll stops after the event id, and 5
    // makes the third read the document again.
    cloud_.latestEventId = 4;
    runTask(controller().refreshNotificationPreferencesFromCloud());
    EXPECT_EQ(memoOf("000001"), "云端");
    EXPECT_EQ(reminderSettings_.saved.back().second,
              json(R"({"fundEnabled": false, "reminderTime": "20:00"})"));
    EXPECT_EQ(cloud_.documentReads, 1);
    runTask(controller().refreshNotificationPreferencesFromCloud());
    EXPECT_EQ(cloud_.documentReads, 1) << "the same newest event: nothing else is read";
    cloud_.latestEventId = 5;
    runTask(controller().refreshNotificationPreferencesFromCloud());
    EXPECT_EQ(cloud_.documentReads, 2);
}

TEST_F(ControllerSyncTest, AnEditDuringThePollsReadIsNotOverwritten) {
    ready();
    cloud_.document = json(R"({"funds": [{"code": "000001", "name": "基金000001", "memo": "云端"}]})");
    cloud_.latestEventId = 3;
    cloud_.pullGate.close();
    PendingTask<void> polling(controller().refreshNotificationPreferencesFromCloud());
    ASSERT_EQ(cloud_.pullGate.waiting(), 1);
    // The commit runs to its end, upload included, while the poll's document read is held. What
    // the poll then receives is older than the edit and has to be dropped, although nothing is
    // queued any more.
    EXPECT_TRUE(commitMemo("000001", "本地"));
    cloud_.pullGate.open();
    ASSERT_TRUE(polling.wait());
    EXPECT_EQ(memoOf("000001"), "本地");
    // The event id was not recorded: the next poll reads the document again.
    runTask(controller().refreshNotificationPreferencesFromCloud());
    EXPECT_EQ(cloud_.documentReads, 2);
}

// ---- Version conflicts.

TEST_F(ControllerSyncTest, AConflictingUploadTakesTheCloudDocumentInAndKeepsEveryLocalEdit) {
    Json stored = payloadWatching({"000001", "161725"});
    stored["dataVersion"] = 2;
    ready(stored);
    // Another device added 000009 since this one last took the document in.
    cloud_.document = payloadWatching({"000001", "000009", "161725"});
    cloud_.document["dataVersion"] = 3;
    cloud_.failures.push_back(failure("SYNC_VERSION_CONFLICT"));
    cloud_.pullGate.close();
    PendingTask<bool> first(controller().commit(withWatched("000051"), fundUpsert("000051")));
    ASSERT_EQ(cloud_.pullGate.waiting(), 1);

    // A second edit is still on its way into the queue when the cloud document arrives: the merge
    // waits for it, so it is protected like the first.
    queue_.enqueueGate.close();
    PendingTask<bool> second(controller().commit(withWatched("000052"), fundUpsert("000052")));
    cloud_.pullGate.open();
    // The cloud document is there but the second edit has not reached the queue, so the first
    // commit must not be finished. A merge done now would find no queued operation for 000052 and
    // could lose it.
    EXPECT_FALSE(first.isDone());
    queue_.enqueueGate.open();
    ASSERT_TRUE(first.wait());
    ASSERT_TRUE(second.wait());
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());

    // The union of both sides in code order: the two funds held from the start, 000009 from the
    // cloud and the two local edits. The first document uploaded after the conflict already
    // contains both edits, since the merge waited for the second.
    const Strings all{"000001", "000009", "000051", "000052", "161725"};
    ASSERT_EQ(cloud_.documents().size(), 2u);
    EXPECT_EQ(cloud_.documents()[0].body["watchCodes"].get<Strings>(), all);
    EXPECT_EQ(cloud_.documents()[0].body["dataVersion"], 3) << "the version taken in goes up with it";
    EXPECT_EQ(watchCodesOf(*controller().state()), all);
    EXPECT_EQ(persistence_.written["u1"]["watchCodes"].get<Strings>(), all);
    EXPECT_TRUE(queue_.pending["u1"].empty());
}

TEST_F(ControllerSyncTest, ASecondConflictInARowIsLeftToTheRetryTimer) {
    ready();
    cloud_.document = payloadWatching({"000001", "000009", "161725"});
    // The first conflict makes the commit read the cloud document, merge it and upload again at
    // once. The second ends that: the document has been read once, the operation stays queued, and
    // the next try comes from the timer after 30 s.
    cloud_.failures.push_back(failure("SYNC_VERSION_CONFLICT"));
    cloud_.failures.push_back(failure("SYNC_VERSION_CONFLICT"));
    EXPECT_FALSE(runTask(controller().commit(withWatched("000051"), fundUpsert("000051"))));
    EXPECT_EQ(cloud_.documentReads, 1);
    EXPECT_EQ(shown(), kCommitFailed);
    EXPECT_EQ(retryIn(), Duration(30s));
    clock_.advance(30s);
    EXPECT_EQ(cloud_.documents().size(), 1u);
    EXPECT_EQ(shown(), kDrained);
}

// ---- Edits against cloud merges.

// An edit whose write into the queue is still under way while the first cloud load or the silent
// reconcile reads the queue or fetches the cloud document survives on screen, on disk and in the
// cloud; it is reported as synced only once the cloud holds it.
TEST_F(ControllerSyncTest, AnEditStillBeingQueuedSurvivesTheFirstCloudLoadAndTheReconcile) {
    struct Case {
        const char* name;
        bool firstLoad;
        bool duringFetch;
    };
    const Case cases[] = {
        {"reconcile, edit before the queue is read", false, false},
        {"reconcile, edit while the document is fetched", false, true},
        {"first cloud load, edit before the queue is read", true, false},
        {"first cloud load, edit while the document is fetched", true, true},
    };
    const Strings withEdit{"000001", "000051", "161725"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cloud_.received.clear();
        queue_.pending.clear();
        ready();
        controller().runHydrationHooks = true;
        // Lets the fake's document take in what is uploaded, so the cloud's content can be
        // compared at the end with the screen and the disk.
        cloud_.appliesUploads = true;
        cloud_.document = cloudDocument({"000001", "161725"});
        queue_.enqueueGate.close();
        // Empty at first, because the edit starts at one of two points: before the merge begins,
        // or once the merge is waiting for the document.
        std::optional<PendingTask<bool>> edit;
        const auto startEdit = [&] {
            edit.emplace(controller().commit(withWatched("000051"), fundUpsert("000051")));
        };
        if (c.duringFetch) {
            cloud_.pullGate.close();
        } else {
            startEdit();
        }
        PendingTask<void> merging(c.firstLoad
                                      ? controller().runInitialRemoteHydration(std::nullopt, "u1", false)
                                      : controller().reconcileRemoteBusinessFactsSilently(false));
        if (c.duringFetch) {
            ASSERT_TRUE(processEventsUntil([&] { return cloud_.pullGate.waiting() == 1; }));
            startEdit();
            cloud_.pullGate.open();
        }
        // The merge has to finish while the edit's way into the queue is still blocked, and the
        // fund must be on screen already. The queue alone cannot tell the merge about the edit at
        // this point.
        ASSERT_TRUE(merging.wait());
        EXPECT_EQ(watchCodesIn(*controller().state()->rawPayload), withEdit);

        queue_.enqueueGate.open();
        ASSERT_TRUE(edit->wait());
        EXPECT_TRUE(edit->get());
        EXPECT_EQ(watchCodesIn(*controller().state()->rawPayload), withEdit);
        EXPECT_EQ(watchCodesIn(persistence_.written["u1"]), withEdit);
        EXPECT_EQ(watchCodesIn(cloud_.document), withEdit);
        EXPECT_TRUE(queue_.pending["u1"].empty());
    }
}

// Sign-out removes the local data but keeps the queued edits. After the next sign-in the queued
// edit is applied to the cloud's current document: the records it touched keep its values, and
// nothing else of the cloud document goes.
TEST_F(ControllerSyncTest, AQueuedEditAcrossSignOutAndSignInAppliesToTheCloudsCurrentDocument) {
    Json document = cloudDocument({"000001", "161725"});
    document["groups"] = json(R"([{"id":"g1","name":"核心","sort":0,"codes":["161725"]}])");
    document["platformHoldings"] = json(
        R"({"holding:tiantian:000001":{"code":"000001","platform":"tiantian","share":5.0,"costAmount":5.0}})");
    document["holdings"] = document["platformHoldings"];
    ready(document);
    controller().runHydrationHooks = true;
    cloud_.appliesUploads = true;
    cloud_.document = document;

    // Reads the document as it is at the call and returns a copy. It prefers platformHoldings and
    // falls back to holdings if an upload left the first key out.
    const auto cloudHoldings = [this]() -> Json {
        return cloud_.document.contains("platformHoldings") ? cloud_.document["platformHoldings"]
                                                            : cloud_.document["holdings"];
    };
    const FundSummary fund = *controller().state()->fundsByCode->find("161725");
    runTask(controller().saveHolding(fund, "tiantian", 100, 1.5, std::nullopt));
    ASSERT_EQ(cloudHoldings()["holding:tiantian:161725"]["share"], 100.0) << dumpJson(cloud_.document);
    // The first save went up with a share of 100. This one fails, so the cloud stays at 100 while
    // the queue holds 200, and the two values tell at the end which record won.
    cloud_.failures.push_back(failure("服务暂不可用"));
    runTask(controller().saveHolding(fund, "tiantian", 200, 1.5, std::nullopt));
    ASSERT_EQ(queue_.pending["u1"].size(), 1u);

    runTask(controller().signOut());
    runTask(controller().handleSessionChanged(account_.session));
    account_.signIn("u1");
    runTask(controller().handleSessionChanged(account_.session));
    // After the second sign-in the upload and the cloud load are not awaited directly, so the test
    // waits for their results: an empty queue, u1 hydrated and two watched funds back in the
    // state.
    ASSERT_TRUE(processEventsUntil([&] {
        return queue_.pending["u1"].empty() && controller().hydratedUserId() == "u1" &&
               watchCodesOf(*controller().state()).size() == 2;
    }));

    const Json holdings = cloudHoldings();
    // The queued 200 replaces the cloud's 100, while the holding of 000001, which the edit did not
    // touch, keeps its 5. Uploading the emptied local data as it stood after the sign-out would
    // have removed that one.
    EXPECT_EQ(holdings["holding:tiantian:161725"]["share"], 200.0);
    EXPECT_EQ(holdings["holding:tiantian:000001"]["share"], 5.0);
    EXPECT_EQ(watchCodesIn(cloud_.document), (Strings{"000001", "161725"}));
    EXPECT_EQ(cloud_.document["groups"][0]["codes"], json(R"(["161725"])"));
    runTask(persistence_.drainFuture());
    EXPECT_EQ(watchCodesIn(persistence_.written["u1"]), (Strings{"000001", "161725"}));
    EXPECT_EQ(persistence_.written["u1"]["platformHoldings"]["holding:tiantian:161725"]["share"], 200.0);
}

// With a group list saved but not uploaded across a sign-out, the next fund added after signing in
// again goes up with every fund and group of the cloud and the saved groups.
TEST_F(ControllerSyncTest, AQueuedGroupSaveAcrossSignOutKeepsTheWatchListAndGroups) {
    Json document = cloudDocument({"000001", "161725"});
    document["groups"] = json(R"([{"id":"g1","name":"核心","sort":0,"codes":["161725"]}])");
    ready(document);
    controller().runHydrationHooks = true;
    cloud_.appliesUploads = true;
    cloud_.document = document;

    cloud_.failures.push_back(failure("服务暂不可用"));
    // Adds 000001 to the group and fails to upload, so the cloud still has the group with 161725
    // alone. The new list exists in the queue when the sign-out removes the local data.
    runTask(
        controller().savePortfolioGroups({json(R"({"id":"g1","name":"核心","codes":["161725","000001"]})")}));
    ASSERT_EQ(queue_.pending["u1"].size(), 1u);
    runTask(controller().signOut());
    runTask(controller().handleSessionChanged(account_.session));
    account_.signIn("u1");
    runTask(controller().handleSessionChanged(account_.session));
    ASSERT_TRUE(processEventsUntil([&] { return queue_.pending["u1"].empty(); }));
    ASSERT_TRUE(processEventsUntil([&] { return controller().hydratedUserId() == "u1"; }));

    runTask(
        controller().addFundsToScope({FundSummary::fromJson(json(R"({"code":"000051","name":"新"})"))}, ""));
    EXPECT_EQ(watchCodesIn(cloud_.document), (Strings{"000001", "000051", "161725"}));
    ASSERT_EQ(cloud_.document["groups"].size(), 1u);
    // The group was saved as 161725, 000001 and is expected in code order. Both codes show that
    // the queued save reached the cloud, and the count of one that it updated g1 instead of adding
    // a second group.
    EXPECT_EQ(cloud_.document["groups"][0]["codes"], json(R"(["000001","161725"])"));
}
