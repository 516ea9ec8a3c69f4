/*
 * Tests the service that keeps a user's business document in step with the cloud: whole-document
 * saves, small patches, reminder settings and the feed of preference events. The fake backend
 * holds the real state, a versioned document per user, while single replies can be scripted to
 * bring about errors. A save sends the version the device last took in, and is checked by reading
 * the document back; a second Device plays the concurrent writer. Time limits and pauses run on
 * the fake clock, so a test first waits until the request or timer exists and then moves the
 * clock.
 */
#include "core/async/race.h"
#include "core/supabase/realtime_client.h"
#include "core/supabase/supabase_errors.h"
#include "core/supabase/supabase_fixture.h"
#include "data/services/sync/user_config_sync_service.h"
#include "support/json_literal.h"
#include "support/log_capture.h"
#include "support/pending_task.h"

using namespace varnelo;
using namespace varnelo::testing;
using namespace std::chrono_literals;

namespace {

const QString kGet = "/rest/v1/rpc/get_user_business_facts_v2";
const QString kReplace = "/rest/v1/rpc/replace_user_business_facts_v2";
const QString kPatchFunds = "/rest/v1/rpc/patch_user_fund_preferences";
const QString kPatchSettings = "/rest/v1/rpc/patch_user_custom_settings";
const QString kPublish = "/rest/v1/rpc/publish_user_notification_preference_event";
// A table that is read directly, unlike the procedures above, though it shares their "/rest/v1/"
// prefix and so shows up in rpcLog() too.
const QString kEvents = "/rest/v1/user_notification_preference_events";

// Builds the error body with its four usual keys. Status and code are separate arguments because
// the service tells errors apart by code and message, not just by the HTTP status.
FakeReply postgrestError(int status, const std::string& code, const std::string& message) {
    return FakeReply::json(
        Json{{"code", code}, {"message", message}, {"details", nullptr}, {"hint", nullptr}}, status);
}

// A small local business payload: two watched funds in one group.
Json localDocument() {
    // "estimate" is there on purpose: it is a value of the moment that must not travel to the
    // cloud, which the first save test checks.
    return json(R"({
        "funds": [{"code": "000001", "name": "华夏成长", "estimate": 1.23},
                  {"code": "161725", "name": "招商中证白酒"}],
        "watchCodes": ["000001", "161725"],
        "groups": [{"id": "g1", "name": "白酒", "sort": 0, "codes": ["161725"]}]
    })");
}

// Takes the document by value and returns the changed copy, so calls can be nested and the
// starting document stays as it was.
Json withUserConfigSync(Json document, const std::string& key, Json value) {
    document[key] = std::move(value);
    return document;
}

// A null memo stands for a cleared one. A code that no fund has leaves the document unchanged.
Json withMemo(Json document, const std::string& code, Json memo) {
    for (Json& fund : document["funds"]) {
        if (fund["code"] == code) {
            fund["memo"] = std::move(memo);
        }
    }
    return document;
}

// Signs one user in on the process-wide client and gives that device a sync service. The helpers
// below supply a second device, read what was sent or stored, and drive the fake clock step by
// step.
struct SyncServiceTest : SupabaseFixture {
    std::string user;
    // This device: the process-wide client.
    std::optional<UserConfigSyncService> sync;

    // Another device of the same user against the same backend: its own client, session and service.
    struct Device {
        // Declared before the client so that it is destroyed after it, since the client's secret
        // store is built on it.
        FakeKeyValueStore store;
        std::unique_ptr<SupabaseClient> client;
        std::optional<UserConfigSyncService> sync;
    };

    void SetUp() override {
        SupabaseFixture::SetUp();
        user = signIn(sharedClient(), "ada@example.com").user.id;
        sync.emplace(clock);
    }

    std::unique_ptr<Device> otherDevice() {
        auto device = std::make_unique<Device>();
        // Gets its own client and key store; on the shared client both devices would have one
        // session and could not act independently.
        device->client = std::make_unique<SupabaseClient>(
            fake.clientConfig(), clock, std::make_unique<KeyValueSecretStore>(device->store));
        const Json session = fake.issueSession(user);
        runTask(device->client->auth().setSession(session["refresh_token"], session["access_token"]));
        SupabaseClient* client = device->client.get();
        // The second argument makes the service use this client in place of the process-wide one.
        // The pointer stays valid because the client lives in the same Device and is destroyed
        // after the service.
        device->sync.emplace(clock, [client] { return client; });
        return device;
    }

    // Signs this device in again with a fresh session of `who`.
    void adoptSession(const std::string& who) {
        const Json session = fake.issueSession(who);
        runTask(
            SupabaseClient::shared()->auth().setSession(session["refresh_token"], session["access_token"]));
    }

    // Returns the new cloud version. A refused save comes out of runTask as an exception, so tests
    // of refusals call savePayload through failureOf or outcomeOf.
    std::int64_t save(const Json& document, bool takeover = false) {
        return runTask(sync->savePayload("device-a", document, user, takeover));
    }

    // The parameters of the last call of a procedure.
    Json lastParams(const QString& path) const {
        for (auto it = fake.requests().rbegin(); it != fake.requests().rend(); ++it) {
            if (it->path == path) {
                return parseJson(it->body.toStdString()).value_or(Json());
            }
        }
        return Json();
    }

    // Waits until the earliest timer is a pause of `delay` from now.
    bool pauseStarted(Duration delay) {
        // Compares the due time exactly, so a pause of another length is not mistaken for the
        // expected one.
        return processEventsUntil([&] {
            const auto due = clock.nextDue();
            return due && *due == clock.now() + delay;
        });
    }

    // Lets a read-back pause of `delay` run out, checking that it starts and that no pull comes before its
    // end.
    void runOutReadBackPause(Duration delay) {
        ASSERT_TRUE(pauseStarted(delay));
        const int reads = fake.hits(kGet);
        // Stops one millisecond short of the end and lets events run for 20 ms of real time. The
        // predicate is never true, so the full time passes and a pull that comes too early is
        // noticed.
        clock.advance(delay - 1ms);
        processEventsUntil([] { return false; }, 20ms);
        EXPECT_EQ(fake.hits(kGet), reads);
        clock.advance(1ms);
    }

    // Waits until the requests left behind at a time limit have ended and closed their connections,
    // so none of them outlives the test.
    bool abandonedRequestsEnded() {
        return processEventsUntil([&] { return fake.openConnections() == 0; });
    }

    std::vector<QString> rpcLog() const {
        std::vector<QString> paths;
        for (const auto& request : fake.requests()) {
            // Leaves out the sign-in and token requests, so that a test can compare the exact
            // order of data calls.
            if (request.path.startsWith("/rest/v1/")) {
                paths.push_back(request.path);
            }
        }
        return paths;
    }

    // Gives null both for a fund without a memo and for a fund that is not in the cloud, which is
    // how the tables below write "no memo".
    Json cloudMemo(const std::string& code) const {
        const Json document = fake.document(user);
        for (const Json& fund : jsonField(document, "funds")) {
            if (fund["code"] == code) {
                return fund.value("memo", Json());
            }
        }
        return Json();
    }
};

std::string syncMessageOf(const std::exception_ptr& error) {
    return describeError(error);
}

} // namespace

// ---- no backend, no session

TEST_F(SupabaseFixture, WithoutBackendEveryOperationFailsAndSendsNothing) {
    // Built on the plain fixture because SyncServiceTest signs in during its SetUp and would
    // create the shared client.
    ASSERT_EQ(SupabaseClient::shared(), nullptr);
    UserConfigSyncService sync(clock);
    const std::vector<std::pair<const char*, std::function<QCoro::Task<>()>>> operations = {
        {"fetch", [&]() -> QCoro::Task<> { co_await sync.fetchCurrentPayload("u1"); }},
        {"save", [&]() -> QCoro::Task<> { co_await sync.savePayload("d", localDocument(), "u1"); }},
        {"patches",
         [&]() -> QCoro::Task<> {
             co_await sync.saveFundPreferencePatches(json(R"([{"code":"000001","memo":"m"}])"), "u1");
         }},
        {"settings", [&]() -> QCoro::Task<> { co_await sync.saveNotificationSettings(true, "14:30", "u1"); }},
        {"latest event",
         [&]() -> QCoro::Task<> { co_await sync.fetchLatestNotificationPreferenceEventId("u1"); }},
    };
    for (const auto& [name, operation] : operations) {
        SCOPED_TRACE(name);
        EXPECT_EQ(syncMessageOf(failureOf(operation())), "Supabase 未初始化");
    }
    // Subscribing does not throw like the calls above; it returns a null channel, and
    // unsubscribing accepts that null, so the caller needs no special case.
    EXPECT_EQ(sync.subscribeNotificationPreferenceEvents("u1", [](const Json&) {}), nullptr);
    runTask(sync.unsubscribeNotificationPreferenceEvents(nullptr));
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(SyncServiceTest, SessionThatCannotServeTheUserFailsBeforeAnyCall) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* message; // none: the call goes through
        bool withCause;
    };
    const std::string stranger = fake.addUser("bob@example.com");
    // Three sessions that cannot be used as they are. A foreign or unrenewable one must fail
    // before business data is asked for; an expired one that can be renewed must not be noticed by
    // the caller.
    const Case cases[] = {
        {"another user's session", [&] { adoptSession(stranger); }, "云端登录会话已失效，请重新登录后再同步",
         false},
        {"expired, renewal refused",
         [&] {
             // Starts from a fresh session of the right user, because the case before left another
             // user's session behind. Revoking comes after that, so that it hits this very
             // session.
             adoptSession(user);
             fake.revokeSessions(user);
             clock.setNow(clock.now() + 2h);
         },
         "云端登录会话已失效，请重新登录后再同步", false},
        {"expired, renewed",
         [&] {
             // Needs a new session again: the one from the case before has been revoked and could
             // not be renewed.
             adoptSession(user);
             clock.setNow(clock.now() + 2h);
         },
         nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        // Cleared after the arrangement, so the counts below belong to the one call.
        fake.clearRequests();
        const auto error = outcomeOf(sync->fetchCurrentPayload(user));
        if (c.message) {
            EXPECT_EQ(syncMessageOf(error), c.message);
            ASSERT_TRUE(isFailureOf<CloudSessionException>(error));
            // The data request must not have gone out at all, so nothing was read under a wrong
            // session.
            EXPECT_EQ(fake.hits(kGet), 0);
        } else {
            EXPECT_EQ(error, nullptr) << syncMessageOf(error);
            EXPECT_EQ(fake.hits(kGet), 1);
        }
    }
}

TEST_F(SyncServiceTest, RenewalThatCannotReachTheServerWithinSixSecondsIsANetworkProblem) {
    // Two hours later the access token has expired, so the pull has to renew it before it can ask
    // for data.
    clock.setNow(clock.now() + 2h);
    fake.script("/auth/v1/token", FakeReply::failure(FakeFault::noReply));
    fake.clearRequests();
    PendingTask<AppUserConfigPayload> pull(sync->fetchCurrentPayload(user));
    ASSERT_TRUE(processEventsUntil([&] { return fake.hits("/auth/v1/token") == 1; }));
    // Five seconds must not be enough; the sixth ends the wait. Checking both sides pins the limit
    // down.
    clock.advance(5s);
    processEventsUntil([] { return false; }, 20ms);
    EXPECT_FALSE(pull.isDone());
    clock.advance(1s);
    ASSERT_TRUE(pull.wait());
    EXPECT_EQ(syncMessageOf(pull.error()), "云端连接暂时不可用，请检查网络后重试");
    // Rethrown to reach the typed exception. Its cause keeps the time-out apart from a session
    // that the server refused, for which the text would ask for a new sign-in.
    try {
        std::rethrow_exception(pull.error());
    } catch (const CloudSessionException& e) {
        EXPECT_TRUE(isFailureOf<TimeoutException>(e.cause()));
    }
    EXPECT_EQ(fake.hits(kGet), 0);
    // The renewal itself is shared with every other caller and ends at the HTTP client's own limit.
    clock.advance(20s);
    EXPECT_TRUE(abandonedRequestsEnded());
}

// ---- pull

TEST_F(SyncServiceTest, PullGivesTheNormalisedDocumentWithItsDamagedAndMissingModules) {
    // One reply with three kinds of module: good ones, one that is present but of the wrong type,
    // and several that are absent.
    fake.script(kGet, FakeReply::json(json(R"({
        "dataVersion": 4,
        "funds": [{"code": "000001", "name": "华夏成长", "estimate": 1.23, "memo": "长期"}],
        "watchCodes": ["000001"],
        "transactions": "garbled",
        "customSettings": {"notificationSettings": {"fundEnabled": false, "reminderTime": "20:00"}, "theme": "dark"}
    })")));
    const AppUserConfigPayload pulled = runTask(sync->fetchCurrentPayload(user));
    EXPECT_EQ(pulled.payload["dataVersion"], 4);
    // The memo is kept and the estimate dropped; below, "theme" goes too, as the reminder settings
    // are what is kept of customSettings.
    EXPECT_EQ(pulled.payload["funds"], json(R"([{"code": "000001", "name": "华夏成长", "memo": "长期"}])"));
    EXPECT_EQ(pulled.payload["customSettings"],
              json(R"({"notificationSettings": {"fundEnabled": false, "reminderTime": "20:00"}})"));
    // Just the damaged module counts as invalid, but both the damaged and the absent ones count as
    // unavailable. A caller can therefore tell "the cloud has nothing" from "the cloud did not
    // say".
    EXPECT_EQ(pulled.invalidModules.values(), std::vector<std::string>{"transactions"});
    for (const char* module :
         {"transactions", "groups", "holdings", "clearedHoldings", "dcaPlans", "dcaExecutions", "fundTags"}) {
        EXPECT_TRUE(pulled.unavailableModules.contains(module)) << module;
    }
    EXPECT_FALSE(pulled.unavailableModules.contains("funds"));
    EXPECT_FALSE(pulled.unavailableModules.contains("watchCodes"));
}

TEST_F(SyncServiceTest, PullFailuresBecomeTheirTexts) {
    struct Case {
        const char* name;
        FakeReply reply;
        const char* message; // none: the backend error itself
        bool logged;
    };
    // A reply of the wrong shape is no backend error and is not logged as one. The three ways in
    // which a missing procedure shows itself end in one text, and an error that is not recognised
    // is passed on unchanged.
    const Case cases[] = {
        {"list reply", FakeReply::json(Json::array()), "云端业务数据响应格式无效", false},
        {"null reply", FakeReply::json(Json()), "云端业务数据响应格式无效", false},
        {"unknown procedure",
         postgrestError(404, "PGRST202", "Could not find the function public.get_user_business_facts_v2"),
         "SYNC_RPC_NOT_DEPLOYED", true},
        {"dropped function",
         postgrestError(404, "42883", "function public.get_user_business_facts_v2() does not exist"),
         "SYNC_RPC_NOT_DEPLOYED", true},
        {"backend says not deployed", postgrestError(400, "P0001", "SYNC_RPC_NOT_DEPLOYED"),
         "SYNC_RPC_NOT_DEPLOYED", true},
        {"other error", postgrestError(500, "XX000", "internal"), nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake.script(kGet, c.reply);
        const LogCapture logs;
        const auto error = failureOf(sync->fetchCurrentPayload(user));
        if (c.message) {
            EXPECT_EQ(syncMessageOf(error), c.message);
        } else {
            EXPECT_TRUE(isFailureOf<PostgrestException>(error));
        }
        // The prefix ends at "code=", so one check fits the different error codes in the table.
        EXPECT_EQ(logs.contains("云端同步 RPC 失败 [rpc=get_user_business_facts_v2 code="), c.logged);
    }
}

// ---- whole-document save

TEST_F(SyncServiceTest, FirstSaveOfANewAccountPullsOnceThenSendsTheCanonicalDocument) {
    // Forgets the requests of the sign-in, so that the log starts with the save.
    fake.clearRequests();
    EXPECT_EQ(save(withUserConfigSync(localDocument(), "holdings",
                                      json(R"({"000001": {"share": 10, "cost": 1.5}})"))),
              2);
    // The pull finds out the version to save against, and the last read checks what was stored. A
    // new account has version 1, so the replace goes against 1 and gives 2.
    EXPECT_EQ(rpcLog(), (std::vector<QString>{kGet, kReplace, kGet}));
    const Json params = lastParams(kReplace);
    EXPECT_EQ(params["p_expected_version"], 1);
    EXPECT_EQ(params["p_last_device_id"], "device-a");
    EXPECT_EQ(params["p_force_takeover"], false);
    EXPECT_TRUE(params["p_received_updated_at"].is_null());
    const Json& sent = params["payload"];
    // The old "holdings" form is converted before sending: its one entry goes up under
    // "platformHoldings".
    EXPECT_FALSE(sent.contains("holdings"));
    EXPECT_EQ(sent["platformHoldings"].size(), 1u);
    EXPECT_EQ(sent["funds"][0], json(R"({"code": "000001", "name": "华夏成长"})"));
    EXPECT_EQ(sent["_syncMeta"], json(R"({"deviceId": "device-a", "at": "2026-02-27T15:00:00.000Z"})"));
    EXPECT_EQ(fake.document(user)["watchCodes"], json(R"(["000001", "161725"])"));
    // The device's own save counts as taken in, which lets the next save skip the first pull.
    EXPECT_EQ(sync->incorporatedCloudVersion(user), 2);

    // The next save goes against the version of its own replace, without reading first; other
    // "_syncMeta" keys stay, and the document's update time travels along.
    fake.clearRequests();
    clock.advance(10min);
    Json next = withUserConfigSync(localDocument(), "updatedAt", "2026-02-27T07:30:00.000Z");
    // Foreign keys in "_syncMeta" survive while the service writes its own beside them.
    next["_syncMeta"] = json(R"({"origin": "import"})");
    EXPECT_EQ(runTask(sync->savePayload("  ", next, user)), 3);
    EXPECT_EQ(rpcLog(), (std::vector<QString>{kReplace, kGet}));
    const Json again = lastParams(kReplace);
    EXPECT_EQ(again["p_expected_version"], 2);
    // A blank device id is sent as null, and "_syncMeta" then has no deviceId at all.
    EXPECT_TRUE(again["p_last_device_id"].is_null());
    EXPECT_EQ(again["p_received_updated_at"], "2026-02-27T07:30:00.000Z");
    EXPECT_EQ(again["payload"]["_syncMeta"],
              json(R"({"origin": "import", "at": "2026-02-27T15:10:00.000Z"})"));
}

TEST_F(SyncServiceTest, RefusedDocumentsAreNeverSent) {
    struct Case {
        const char* name;
        Json document;
        std::optional<FakeReply> cloud; // the pull's reply, when scripted
        const char* message;            // none: sent and saved
    };
    // Two dangers are stopped here: an empty document that would wipe the cloud without the user
    // having asked for it, and a save whose base version cannot be read. Clearing on purpose goes
    // through when it is marked "cleared" with a time that is not blank.
    const Case cases[] = {
        {"no business data, no clearing mark", json(R"({"funds": [], "watchCodes": [], "groups": []})"),
         std::nullopt, "空核心业务载荷未携带明确清空标记，已阻止覆盖云端"},
        {"clearing mark without a time",
         json(
             R"({"watchCodes": [], "customSettings": {"businessSyncState": {"status": "cleared", "changedAt": " "}}})"),
         std::nullopt, "空核心业务载荷未携带明确清空标记，已阻止覆盖云端"},
        {"cloud without a version", localDocument(), FakeReply::json(json(R"({"funds": []})")),
         "云端业务版本读取失败，已阻止覆盖同步"},
        {"cloud version zero", localDocument(), FakeReply::json(json(R"({"dataVersion": 0})")),
         "云端业务版本读取失败，已阻止覆盖同步"},
        {"confirmed clearing", json(R"({"watchCodes": [],
                  "customSettings": {"businessSyncState": {"status": "cleared", "changedAt": "2026-02-27T15:00:00.000Z"}}})"),
         std::nullopt, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new service has taken nothing in yet and must pull first, which is what brings the
        // scripted cloud reply into play.
        UserConfigSyncService fresh(clock);
        if (c.cloud) {
            fake.script(kGet, *c.cloud);
        }
        fake.clearRequests();
        const auto error = outcomeOf(fresh.savePayload("device-a", c.document, user));
        if (c.message) {
            EXPECT_EQ(syncMessageOf(error), c.message);
            // The refusal has to come before the replace is sent; a failure reported afterwards
            // would be too late.
            EXPECT_EQ(fake.hits(kReplace), 0);
        } else {
            EXPECT_EQ(error, nullptr) << syncMessageOf(error);
            EXPECT_EQ(fake.hits(kReplace), 1);
        }
    }
}

TEST_F(SyncServiceTest, DeviceThatOnlyReadAnotherDevicesWriteGetsAConflictNotAnOverwrite) {
    // Brings the cloud to version 2, which this device has then taken in. The other device's save
    // makes it 3.
    save(localDocument());
    auto other = otherDevice();
    Json theirs = runTask(other->sync->fetchCurrentPayload(user)).payload;
    theirs["groups"].push_back(json(R"({"id": "g2", "name": "医药", "sort": 1, "codes": ["000001"]})"));
    runTask(other->sync->savePayload("device-b", theirs, user));

    // This device reads the new version (a poll) but does not merge it, then uploads its own edit.
    EXPECT_EQ(runTask(sync->fetchCurrentPayload(user)).payload["dataVersion"], 3);
    Json mine = localDocument();
    mine["watchCodes"].push_back("005827");
    // Reading version 3 does not count as taking it in, so the service still holds 2 as its base
    // and sees a foreign group in between. Saving against 3 would erase that group.
    EXPECT_EQ(syncMessageOf(failureOf(sync->savePayload("device-a", mine, user))), "SYNC_VERSION_CONFLICT");
    EXPECT_EQ(fake.document(user)["groups"].size(), 2u);
    EXPECT_EQ(fake.document(user)["watchCodes"], json(R"(["000001", "161725"])"));
    // A refused save must not move the base either, or a simple retry would overwrite the other
    // device's change.
    EXPECT_EQ(sync->incorporatedCloudVersion(user), 2);

    // Once merged, the document carries the version it took in and goes up.
    Json merged = theirs;
    merged["watchCodes"].push_back("005827");
    // The version inside the document is how the caller says what it has merged. The copy in hand
    // was read at version 2, so the number has to be set to 3 here.
    merged["dataVersion"] = 3;
    EXPECT_EQ(runTask(sync->savePayload("device-a", merged, user)), 4);
    EXPECT_EQ(lastParams(kReplace)["p_expected_version"], 3);
    EXPECT_EQ(fake.document(user)["groups"].size(), 2u);
}

// The other device could make a first save because the account was still empty. This one finds
// data it has never taken in and must not treat the version it has just read as its base.
TEST_F(SyncServiceTest, DeviceThatTookNothingInMayNotOverwriteCloudData) {
    auto other = otherDevice();
    runTask(other->sync->savePayload("device-b", localDocument(), user));

    Json mine = localDocument();
    mine["watchCodes"].push_back("005827");
    fake.clearRequests();
    EXPECT_EQ(syncMessageOf(failureOf(sync->savePayload("device-a", mine, user))), "SYNC_VERSION_CONFLICT");
    // The conflict is decided after the pull alone, without sending a replace.
    EXPECT_EQ(rpcLog(), std::vector<QString>{kGet});
    EXPECT_FALSE(sync->incorporatedCloudVersion(user).has_value());
}

TEST_F(SyncServiceTest, CloudChangesSinceTheLastMergeDecideBetweenSaveAndConflict) {
    const Json settings = json(R"({"fundEnabled": false, "reminderTime": "20:00"})");
    // Adds one fund code, so that an accepted save can be told from a refused one by the cloud's
    // watch list.
    const auto edited = [](Json document) {
        document["watchCodes"].push_back("005827");
        return document;
    };
    struct Case {
        const char* name;
        std::function<void(Device&)> meanwhile;
        Json local;
        const char* message; // none: saved
        Json cloudMemo;
    };
    // The rule behind the table: a save passes when what changed in the cloud since the last merge
    // was this device's own doing or is already contained in the local document. A foreign change
    // that the local document lacks is a conflict, whether it is a memo, a reminder setting or a
    // group.
    const Case cases[] = {
        {"own memo patch, then a save holding it",
         [&](Device&) {
             runTask(sync->saveFundPreferencePatches(json(R"([{"code": "000001", "memo": "看好"}])"), user));
         },
         edited(withMemo(localDocument(), "000001", "看好")), nullptr, "看好"},
        {"own memo patch, then the memo edited again",
         [&](Device&) {
             runTask(sync->saveFundPreferencePatches(json(R"([{"code": "000001", "memo": "看好"}])"), user));
         },
         edited(withMemo(localDocument(), "000001", "观望")), nullptr, "观望"},
        {"own reminder settings, then a save without them",
         [&](Device&) { runTask(sync->saveNotificationSettings(false, "20:00", user)); },
         edited(localDocument()), nullptr, Json()},
        {"another device's memo, merged from its event",
         [&](Device& b) {
             runTask(
                 b.sync->saveFundPreferencePatches(json(R"([{"code": "000001", "memo": "看空"}])"), user));
         },
         edited(withMemo(localDocument(), "000001", "看空")), nullptr, "看空"},
        {"another device's memo, not merged",
         [&](Device& b) {
             runTask(
                 b.sync->saveFundPreferencePatches(json(R"([{"code": "000001", "memo": "看空"}])"), user));
         },
         edited(localDocument()), "SYNC_VERSION_CONFLICT", "看空"},
        {"another device's reminder settings, merged",
         [&](Device& b) { runTask(b.sync->saveNotificationSettings(false, "20:00", user)); },
         edited(
             withUserConfigSync(localDocument(), "customSettings", Json{{"notificationSettings", settings}})),
         nullptr, Json()},
        {"another device's reminder settings, not merged",
         [&](Device& b) { runTask(b.sync->saveNotificationSettings(false, "20:00", user)); },
         edited(localDocument()), "SYNC_VERSION_CONFLICT", Json()},
        {"another device's group, not merged",
         [&](Device& b) {
             // Reads first, so that the other device saves on the current version and is not
             // refused itself.
             Json theirs = runTask(b.sync->fetchCurrentPayload(user)).payload;
             theirs["groups"].push_back(
                 json(R"({"id": "g2", "name": "医药", "sort": 1, "codes": ["000001"]})"));
             runTask(b.sync->savePayload("device-b", theirs, user));
         },
         edited(localDocument()), "SYNC_VERSION_CONFLICT", Json()},
    };
    auto other = otherDevice();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The takeover overwrites what the case before left in the cloud and sets this device's
        // base to the result.
        save(localDocument(), true); // both devices start from the same document
        c.meanwhile(*other);
        const auto error = outcomeOf(sync->savePayload("device-a", c.local, user));
        const Json cloud = fake.document(user);
        if (c.message) {
            EXPECT_EQ(syncMessageOf(error), c.message);
            EXPECT_EQ(cloud["watchCodes"], json(R"(["000001", "161725"])"));
        } else {
            EXPECT_EQ(error, nullptr) << syncMessageOf(error);
            // The new code was appended last but is stored in sorted order, and the save still
            // succeeds: the read-back check does not mind the order of the watch list.
            EXPECT_EQ(cloud["watchCodes"], json(R"(["000001", "005827", "161725"])"));
        }
        EXPECT_EQ(cloudMemo("000001"), c.cloudMemo);
    }
}

// The cloud document a save compares against is kept between calls, put there by this device's own
// save or by a merged pull: read back, it must hold the same facts (numbers, escaped texts), or an
// edit of this device's own trades after another device's merged change would be refused as a conflict.
TEST_F(SyncServiceTest, TheDocumentTakenInReadsBackWithTheSameFacts) {
    // The values are picked for a round trip through text: whole numbers written as 1000.0, a
    // fraction, the same tiny number in two notations, a large time stamp and a memo with escaped
    // quotes.
    const Json trades = json(R"({"000001": [
        {"id": "t1", "code": "000001", "type": "buy", "amount": 1000.0, "share": 812.5, "price": 1.0,
         "fee": 0, "date": "2026-01-05", "timestamp": 1767571200000},
        {"id": "t2", "code": "000001", "type": "buy", "amount": 0.0000001, "share": 1e-7, "price": 12.0,
         "fee": 0.15, "date": "2026-01-06", "timestamp": 1767657600000, "memo": "定投\"补\""}]})");
    const Json start = withUserConfigSync(localDocument(), "transactions", trades);
    const auto editedTrade = [](Json document) {
        // Changes one amount from 1000 to 2000. The second trade stays untouched, so a difference
        // in it can come from storage alone.
        document["transactions"]["000001"][0]["amount"] = 2000.0;
        return document;
    };
    struct Case {
        const char* name;
        // This device's document once it has taken the cloud's in.
        std::function<Json()> takeIn;
    };
    // The first case uses the comma operator to save and then give back the document. The second
    // returns the pulled payload with the version inside, which marks it as merged.
    const Case cases[] = {
        {"taken in by its own save", [&] { return (save(start, true), start); }},
        {"taken in by a merge of a pull",
         [&] {
             auto other = otherDevice();
             runTask(other->sync->savePayload("device-b", start, user, true));
             return runTask(sync->fetchCurrentPayload(user)).payload;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts without a base, so the second case cannot live on what the first one took in.
        sync.emplace(clock);
        const Json takenIn = c.takeIn();
        // The memo patch moves the cloud past this device's base. That forces the save to compare
        // the kept document with the cloud instead of relying on equal versions.
        auto other = otherDevice();
        runTask(
            other->sync->saveFundPreferencePatches(json(R"([{"code": "000001", "memo": "看空"}])"), user));

        const auto error =
            outcomeOf(sync->savePayload("device-a", editedTrade(withMemo(takenIn, "000001", "看空")), user));
        // The memo is merged and the trade is this device's own edit, so no conflict is left,
        // provided that the kept document reads back with equal numbers and texts.
        EXPECT_EQ(error, nullptr) << syncMessageOf(error);
        const Json saved = fake.document(user)["transactions"]["000001"];
        EXPECT_EQ(saved[0]["amount"], 2000.0);
        // The tiny amount must still be a floating-point number and not have been cut to 0.
        EXPECT_TRUE(saved[1]["amount"].is_number_float());
        EXPECT_EQ(cloudMemo("000001"), "看空");
    }
}

// A takeover does not trust the version from its own earlier save: it reads the current one, 3
// here, and replaces against that. The other device's shorter watch list is lost by intention.
TEST_F(SyncServiceTest, TakeoverReadsTheCloudVersionFirstAndOverwrites) {
    save(localDocument());
    auto other = otherDevice();
    Json theirs = runTask(other->sync->fetchCurrentPayload(user)).payload;
    theirs["watchCodes"] = json(R"(["000001"])");
    runTask(other->sync->savePayload("device-b", theirs, user));

    fake.clearRequests();
    EXPECT_EQ(save(localDocument(), true), 4);
    EXPECT_EQ(rpcLog(), (std::vector<QString>{kGet, kReplace, kGet}));
    EXPECT_EQ(lastParams(kReplace)["p_expected_version"], 3);
    EXPECT_EQ(lastParams(kReplace)["p_force_takeover"], true);
    EXPECT_EQ(fake.document(user)["watchCodes"], json(R"(["000001", "161725"])"));
}

TEST_F(SyncServiceTest, RefusedReplaceBecomesItsText) {
    save(localDocument());
    struct Case {
        const char* name;
        FakeReply reply;
        const char* message; // none: the backend error unchanged
    };
    // A conflict may arrive as a normal reply with a status; its error code is used when there is
    // one, with a general text otherwise. Known backend errors get their texts, and the last case
    // passes through with its type and a log line.
    const Case cases[] = {
        {"conflict without code", FakeReply::json(json(R"({"status": "conflict"})")),
         "SYNC_VERSION_CONFLICT"},
        {"conflict with code",
         FakeReply::json(json(R"({"status": "conflict", "errorCode": "SYNC_BASE_STALE"})")),
         "SYNC_BASE_STALE"},
        {"device conflict", postgrestError(409, "P0001", "DEVICE_CONFLICT: another device is active"),
         "检测到当前账号正在其他设备活跃，覆盖同步未生效"},
        {"procedure missing",
         postgrestError(404, "PGRST202", "Could not find the function public.replace_user_business_facts_v2"),
         "SYNC_RPC_NOT_DEPLOYED"},
        {"not signed in", postgrestError(401, "401", "未登录"), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake.script(kReplace, c.reply);
        const LogCapture logs;
        const auto error = failureOf(sync->savePayload("device-a", localDocument(), user));
        if (c.message) {
            EXPECT_EQ(syncMessageOf(error), c.message);
        } else {
            ASSERT_TRUE(isFailureOf<PostgrestException>(error));
            EXPECT_TRUE(logs.contains(
                "云端同步 RPC 失败 [rpc=replace_user_business_facts_v2 code=401 message=未登录"));
        }
    }
    // The refused replies came from the script, so the document still has the version of the first
    // save.
    EXPECT_EQ(fake.document(user)["dataVersion"], 2);
}

// A replace refused as expired while another user signed in on this client is never sent again
// under the new session: the first user's funds must not land in the second user's document.
TEST_F(SyncServiceTest, ARefusedReplaceIsNotResentUnderAnotherUsersSession) {
    save(localDocument());
    const std::string other = fake.addUser("bea@example.com");
    const Json othersBefore = fake.document(other);
    // The refusal is held back for three seconds, which leaves room to change the session while
    // the request is under way.
    fake.script(kReplace, postgrestError(401, "PGRST303", "JWT expired").after(3s));
    PendingTask<std::int64_t> saving(sync->savePayload("device-a", localDocument(), user));
    // Two hits: the first save's replace and this one. Waiting for the second makes sure that it
    // went out under the first user's token before the session changes.
    ASSERT_TRUE(processEventsUntil([&] { return fake.hits(kReplace) == 2; }));
    adoptSession(other);
    const QByteArray othersBearer =
        "Bearer " + QByteArray::fromStdString(SupabaseClient::shared()->auth().currentSession()->accessToken);
    clock.advance(3s);
    ASSERT_TRUE(saving.wait());

    EXPECT_NE(saving.error(), nullptr);
    // Still two, so the expired reply did not lead to a second attempt.
    EXPECT_EQ(fake.hits(kReplace), 2);
    for (const FakeHttpRequest& request : fake.requests()) {
        // Looks at reads as well as writes: no data request of this call may carry the second
        // user's token.
        EXPECT_FALSE(request.path.startsWith("/rest/v1/") && request.header("Authorization") == othersBearer)
            << request.path.toStdString();
    }
    EXPECT_TRUE(jsonDeepEquals(fake.document(other), othersBefore)) << dumpJson(fake.document(other));
}

TEST_F(SyncServiceTest, ReadBackThatDiffersFailsTheSave) {
    Json local = withMemo(localDocument(), "000001", "长期");
    // A number on purpose, as two of the cases below read it back as text.
    local["funds"][1]["reminderNavTarget"] = 1.5;
    // A fund that no module names: only its preferences bring it back.
    local["funds"].push_back(json(R"({"code": "005827", "name": "易方达蓝筹", "memo": "备用"})"));
    local["platformHoldings"] = json(R"({"holding:tiantian:000001": {"code": "000001", "platform": "tiantian",
                                                                      "share": 100, "costAmount": 150}})");
    save(local);
    // Builds the document the cloud claims to hold: the local one with version 9 and one change.
    // The replace itself is accepted, so the verdict rests on the comparison alone.
    const auto cloud = [&](const std::function<void(Json&)>& change) {
        Json reply = withUserConfigSync(local, "dataVersion", 9);
        change(reply);
        return reply;
    };
    struct Case {
        const char* name;
        Json readBack;
        const char* message; // none: saved
    };
    // Each message names the module or the fund and field that differs. Numbers are compared by
    // value, so " 1.50 " as text equals 1.5, while "1.5x" is not a number and fails. Index 2 of
    // the funds is 005827.
    const Case cases[] = {
        {"group renamed", cloud([](Json& d) { d["groups"][0]["name"] = "消费"; }),
         "云端业务数据保存校验失败：普通分组与本机不一致"},
        {"holding missing", cloud([](Json& d) { d["platformHoldings"] = Json::object(); }),
         "云端业务数据保存校验失败：持仓记录集合不一致"},
        {"no fund list", cloud([](Json& d) { d.erase("funds"); }),
         "云端业务数据保存校验失败：未返回基金偏好数据"},
        {"fund missing", cloud([](Json& d) { d["funds"].erase(2); }),
         "云端业务数据保存校验失败：基金 005827 未返回"},
        {"memo differs", cloud([](Json& d) { d["funds"][0]["memo"] = "短线"; }),
         "云端业务数据保存校验失败：基金 000001 的 memo 不一致"},
        {"reminder read back as other text",
         cloud([](Json& d) { d["funds"][1]["reminderNavTarget"] = "1.5x"; }),
         "云端业务数据保存校验失败：基金 161725 的 reminderNavTarget 不一致"},
        {"reminder read back as the same number in text",
         cloud([](Json& d) { d["funds"][1]["reminderNavTarget"] = " 1.50 "; }), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake.script(kGet, FakeReply::json(c.readBack));
        const auto error = outcomeOf(sync->savePayload("device-a", local, user));
        // Without an error the described text is empty, so one comparison covers the accepted case
        // too.
        EXPECT_EQ(syncMessageOf(error), c.message ? c.message : "");
    }

    // A memo cleared here matches a cloud fund that has none.
    Json cleared = withMemo(local, "000001", Json());
    Json readBack = withUserConfigSync(cleared, "dataVersion", 9);
    // The local memo is null and the cloud's key is missing altogether; the two must count as
    // equal, or a memo could not be cleared.
    readBack["funds"][0].erase("memo");
    fake.script(kGet, FakeReply::json(readBack));
    EXPECT_EQ(outcomeOf(sync->savePayload("device-a", cleared, user)), nullptr);
}

TEST_F(SyncServiceTest, EveryCallIsLimitedToSixSeconds) {
    // Gives the device a base version, so that the replace case goes to its procedure without a
    // pull before it.
    save(localDocument());
    struct Case {
        const char* name;
        QString path;
        std::function<QCoro::Task<>()> call;
    };
    const Case cases[] = {
        {"pull", kGet, [&]() -> QCoro::Task<> { co_await sync->fetchCurrentPayload(user); }},
        {"replace", kReplace,
         [&]() -> QCoro::Task<> { co_await sync->savePayload("device-a", localDocument(), user); }},
        {"fund patches", kPatchFunds,
         [&]() -> QCoro::Task<> {
             co_await sync->saveFundPreferencePatches(json(R"([{"code": "000001", "memo": "m"}])"), user);
         }},
        {"reminder settings", kPatchSettings,
         [&]() -> QCoro::Task<> { co_await sync->saveNotificationSettings(true, "14:30", user); }},
        {"newest event", kEvents,
         [&]() -> QCoro::Task<> { co_await sync->fetchLatestNotificationPreferenceEventId(user); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake.script(c.path, FakeReply::failure(FakeFault::noReply));
        // Hits add up over the whole test, so each case counts from its own start.
        const int before = fake.hits(c.path);
        PendingTask<void> call(c.call());
        ASSERT_TRUE(processEventsUntil([&] { return fake.hits(c.path) == before + 1; }));
        // 5900 ms must not end the call and another 100 ms must, which puts the limit at six
        // seconds.
        clock.advance(5900ms);
        processEventsUntil([] { return false; }, 20ms);
        EXPECT_FALSE(call.isDone());
        clock.advance(100ms);
        ASSERT_TRUE(call.wait());
        EXPECT_TRUE(isFailureOf<TimeoutException>(call.error())) << syncMessageOf(call.error());
        EXPECT_TRUE(abandonedRequestsEnded());
    }
}

// The controller stops waiting for a call when it is disposed; the call goes on. A reply that comes
// after the service is gone ends the call there: nothing is written into the freed service (the
// sanitized build sees any such write) and no value is handed out.
TEST_F(SyncServiceTest, AReplyAfterTheServiceIsGoneEndsTheCall) {
    struct Case {
        const char* name;
        QString path;
        FakeReply reply;
        std::function<QCoro::Task<>(UserConfigSyncService&)> call;
    };
    // Each reply would be a success if the service were still there, so the failure below can come
    // from nothing but its absence.
    const Case cases[] = {
        {"pull", kGet, FakeReply::json(json(R"({"dataVersion": 3, "funds": []})")),
         [&](UserConfigSyncService& service) -> QCoro::Task<> {
             co_await service.fetchCurrentPayload(user);
         }},
        {"replace", kReplace, FakeReply::json(json(R"({"dataVersion": 2})")),
         [&](UserConfigSyncService& service) -> QCoro::Task<> {
             co_await service.savePayload("device-a", localDocument(), user);
         }},
        {"fund patches", kPatchFunds, FakeReply::json(Json::object()),
         [&](UserConfigSyncService& service) -> QCoro::Task<> {
             co_await service.saveFundPreferencePatches(json(R"([{"code": "000001", "memo": "m"}])"), user);
         }},
        {"reminder settings", kPatchSettings, FakeReply::json(Json::object()),
         [&](UserConfigSyncService& service) -> QCoro::Task<> {
             co_await service.saveNotificationSettings(true, "14:30", user);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto service = std::make_unique<UserConfigSyncService>(clock);
        // The table entry is const, so a copy takes the delay of one second.
        FakeReply late = c.reply;
        fake.script(c.path, late.after(1s));
        const int before = fake.hits(c.path);
        PendingTask<void> call(c.call(*service));
        ASSERT_TRUE(processEventsUntil([&] { return fake.hits(c.path) == before + 1; }));
        // Destroyed after the request went out and before the reply is due, the moment this test
        // is about.
        service.reset();
        clock.advance(1s);
        ASSERT_TRUE(call.wait());
        EXPECT_TRUE(isFailureOf<CancelledException>(call.error())) << syncMessageOf(call.error());
    }
}

// The process-wide client is dropped (the end of the run) while a call waits for its session's
// renewal: the call ends at once as a network problem, sends nothing more and never reads the
// dropped client's session (the sanitized build sees any touch of it).
TEST_F(SyncServiceTest, ACallWhoseClientIsDroppedDuringTheRenewalEndsThere) {
    clock.setNow(clock.now() + 2h);
    // The token request is never answered, which keeps the pull waiting inside the renewal.
    fake.script("/auth/v1/token", FakeReply::failure(FakeFault::noReply));
    fake.clearRequests();
    PendingTask<AppUserConfigPayload> pull(sync->fetchCurrentPayload(user));
    ASSERT_TRUE(processEventsUntil([&] { return fake.hits("/auth/v1/token") == 1; }));
    SupabaseClient::resetShared();
    // The fake clock is not moved here, so the call cannot have ended through the six-second
    // limit; dropping the client must have ended it.
    ASSERT_TRUE(pull.wait(10s)) << "the call waits on no time limit once its client is gone";
    EXPECT_EQ(syncMessageOf(pull.error()), "云端连接暂时不可用，请检查网络后重试");
    EXPECT_EQ(fake.hits(kGet), 0);
}

// ---- fund preference patches

TEST_F(SyncServiceTest, PreferencePatchesAreMergedSentAnnouncedAndReadBack) {
    save(localDocument());
    fake.clearRequests();
    // Names fund 000001 twice with different fields, and 161725 with nothing to change.
    runTask(sync->saveFundPreferencePatches(json(R"([
        {"code": "000001", "name": "华夏成长", "memo": "长期"},
        {"code": "161725", "name": "招商中证白酒"},
        {"code": "000001", "reminderNavTarget": 1.5}
    ])"),
                                            user));
    // What goes out is one patch per fund with the fields joined; 161725 has just a name and is
    // left out.
    const Json sent =
        json(R"([{"code": "000001", "name": "华夏成长", "memo": "长期", "reminderNavTarget": 1.5}])");
    // The announcement follows the write, so that other devices do not hear of a patch that was
    // refused. The read-back comes last.
    EXPECT_EQ(rpcLog(), (std::vector<QString>{kPatchFunds, kPublish, kGet}));
    EXPECT_EQ(lastParams(kPatchFunds), Json({{"p_patches", sent}}));
    ASSERT_EQ(fake.eventRows().size(), 1u);
    EXPECT_EQ(fake.eventRows()[0]["user_id"], user);
    EXPECT_EQ(fake.eventRows()[0]["payload"], Json({{"kind", "fund_preferences"}, {"patches", sent}}));
    EXPECT_EQ(cloudMemo("000001"), "长期");
}

TEST_F(SyncServiceTest, PatchesWithNothingToSaySendNothingButStillNeedTheSession) {
    // One list is empty; the other has a patch without a change and a change without a code.
    for (const Json& patches :
         {Json::array(), json(R"([{"code": "000001", "name": "华夏成长"}, {"memo": "无代码"}])")}) {
        SCOPED_TRACE(dumpJson(patches));
        fake.clearRequests();
        runTask(sync->saveFundPreferencePatches(patches, user));
        EXPECT_TRUE(rpcLog().empty());
        // The session is checked before the patches are looked at, so a wrong user is reported
        // even when there is nothing to send.
        const auto error = failureOf(sync->saveFundPreferencePatches(patches, "someone-else"));
        EXPECT_TRUE(isFailureOf<CloudSessionException>(error));
    }
}

TEST_F(SyncServiceTest, FiveHundredFundsArePatchedAndOneMoreIsRefused) {
    Json patches = Json::array();
    for (int i = 0; i < 501; ++i) {
        // Room for six digits and the closing zero.
        char code[8];
        std::snprintf(code, sizeof code, "%06d", i);
        patches.push_back(Json{{"code", code}, {"reminderChangeRange", 2}});
    }
    // The same fund twice counts once.
    patches.push_back(Json{{"code", "000000"}, {"memo", "重复"}});
    fake.clearRequests();
    // 502 entries for 501 different funds, one above the limit. The check counts after merging and
    // refuses the whole list instead of cutting it.
    EXPECT_EQ(syncMessageOf(failureOf(sync->saveFundPreferencePatches(patches, user))),
              "基金偏好补丁超过 500 条，已拒绝保存");
    EXPECT_TRUE(rpcLog().empty());

    // Removes fund 000500. The list still has 501 entries, but two of them are for 000000, so 500
    // funds remain and the save passes.
    patches.erase(500);
    runTask(sync->saveFundPreferencePatches(patches, user));
    EXPECT_EQ(lastParams(kPatchFunds)["p_patches"].size(), 500u);
}

TEST_F(SyncServiceTest, PatchOutcomesBeyondTheWrite) {
    const Json patch = json(R"([{"code": "000001", "memo": "长期"}])");
    {
        SCOPED_TRACE("announcement lost");
        // The write has already succeeded here, so a lost announcement is logged and the save
        // still counts as done; other devices find the change by polling.
        fake.script(kPublish, postgrestError(500, "XX000", "internal"));
        const LogCapture logs;
        runTask(sync->saveFundPreferencePatches(patch, user));
        EXPECT_TRUE(logs.contains("提醒设置实时事件发布失败，保留轮询兜底"));
        EXPECT_TRUE(fake.eventRows().empty());
    }
    {
        SCOPED_TRACE("announcement never answered");
        fake.script(kPublish, FakeReply::failure(FakeFault::noReply));
        const LogCapture logs;
        const int reads = fake.hits(kGet);
        const int announcements = fake.hits(kPublish);
        PendingTask<void> saving(sync->saveFundPreferencePatches(patch, user));
        ASSERT_TRUE(processEventsUntil([&] { return fake.hits(kPublish) == announcements + 1; }));
        // The announcement has its own limit of six seconds. Its end must neither fail the save
        // nor skip the read-back, which the count of reads shows.
        clock.advance(5900ms);
        processEventsUntil([] { return false; }, 20ms);
        EXPECT_FALSE(saving.isDone());
        clock.advance(100ms);
        ASSERT_TRUE(saving.wait());
        EXPECT_EQ(saving.error(), nullptr) << syncMessageOf(saving.error());
        EXPECT_EQ(fake.hits(kGet), reads + 1);
        EXPECT_TRUE(logs.contains("提醒设置实时事件发布失败，保留轮询兜底"));
    }
    {
        SCOPED_TRACE("read-back differs");
        // The write was accepted, but the cloud shows another memo. For a patch too, it is the
        // read-back that decides whether it was saved.
        fake.script(kGet, FakeReply::json(
                              json(R"({"dataVersion": 7, "funds": [{"code": "000001", "memo": "短线"}]})")));
        EXPECT_EQ(syncMessageOf(failureOf(sync->saveFundPreferencePatches(patch, user))),
                  "云端业务数据保存校验失败：基金 000001 的 memo 不一致");
    }
    {
        SCOPED_TRACE("write refused");
        fake.script(kPatchFunds, postgrestError(400, "P0001", "patch refused"));
        const LogCapture logs;
        EXPECT_TRUE(isFailureOf<PostgrestException>(failureOf(sync->saveFundPreferencePatches(patch, user))));
        EXPECT_TRUE(logs.contains(
            "云端同步 RPC 失败 [rpc=patch_user_fund_preferences code=P0001 message=patch refused"));
    }
}

// ---- reminder settings

TEST_F(SyncServiceTest, ReminderTimeMustLieInTheTradingDayOrTheEvening) {
    // The four ends of the two allowed ranges; both ends belong to them.
    for (const char* time : {"09:30", "16:10", "18:00", "23:59"}) {
        SCOPED_TRACE(time);
        runTask(sync->saveNotificationSettings(true, time, user));
        EXPECT_EQ(fake.document(user)["customSettings"]["notificationSettings"],
                  Json({{"fundEnabled", true}, {"reminderTime", time}}));
    }
    // One minute outside the ranges first, then wrong forms: a missing leading zero, hours and
    // minutes that do not exist, a blank in front, seconds, and nothing at all. "9:30" fails
    // although 09:30 is allowed, because the text must have the form HH:MM.
    for (const char* time : {"09:29", "16:11", "17:59", "9:30", "24:00", "23:60", " 18:00", "18:00:00", ""}) {
        SCOPED_TRACE(time);
        fake.clearRequests();
        const auto error = failureOf(sync->saveNotificationSettings(false, time, user));
        EXPECT_EQ(syncMessageOf(error), "提醒时间必须在 09:30–16:10 或 18:00–23:59");
        try {
            // Rethrown so that the argument's name and value can be checked, not just the text.
            std::rethrow_exception(error);
        } catch (const InvalidArgumentException& e) {
            EXPECT_EQ(e.name(), "reminderTime");
            EXPECT_EQ(e.value(), time);
        } catch (...) {
            ADD_FAILURE() << "not an argument error";
        }
        EXPECT_TRUE(rpcLog().empty());
    }
}

TEST_F(SyncServiceTest, ReminderSettingsAreAnnouncedAndReadBackUntilTheyShow) {
    // The time is already right, but the switch is the text "false" and not the bool, and that is
    // enough for the settings to count as not yet shown.
    const Json stale = json(
        R"({"dataVersion": 5, "customSettings": {"notificationSettings": {"fundEnabled": "false", "reminderTime": "20:00"}}})");
    {
        SCOPED_TRACE("shows on the second read");
        // Scripted for one read; the second one gets the fake's real document, in which the new
        // settings stand.
        fake.script(kGet, FakeReply::json(stale));
        PendingTask<void> saving(sync->saveNotificationSettings(false, "20:00", user));
        runOutReadBackPause(200ms);
        ASSERT_TRUE(saving.wait());
        EXPECT_EQ(saving.error(), nullptr) << syncMessageOf(saving.error());
        EXPECT_EQ(fake.hits(kGet), 2);
        EXPECT_EQ(
            lastParams(kPatchSettings),
            json(
                R"({"p_payload": {"notificationSettings": {"fundEnabled": false, "reminderTime": "20:00"}}})"));
        ASSERT_EQ(fake.eventRows().size(), 1u);
        EXPECT_EQ(
            fake.eventRows()[0]["payload"],
            json(
                R"({"kind": "notification_settings", "patch": {"fundEnabled": false, "reminderTime": "20:00"}})"));
    }
    {
        SCOPED_TRACE("never shows");
        fake.clearRequests();
        // Three stale replies for three reads, with pauses of 200 and 400 ms between them. After
        // the third the save gives up with an error.
        fake.script(kGet, FakeReply::json(stale), 3);
        PendingTask<void> saving(sync->saveNotificationSettings(false, "20:00", user));
        runOutReadBackPause(200ms);
        runOutReadBackPause(400ms);
        ASSERT_TRUE(saving.wait());
        EXPECT_EQ(fake.hits(kGet), 3);
        EXPECT_EQ(syncMessageOf(saving.error()), "云端提醒设置保存后校验失败：云端提醒设置回读内容不一致");
    }
}

// ---- preference events

TEST_F(SyncServiceTest, NewestEventIdIsTheUsersOwn) {
    // Without events the answer is 0, which lies below the ids that follow.
    EXPECT_EQ(runTask(sync->fetchLatestNotificationPreferenceEventId(user)), 0);
    const std::string stranger = fake.addUser("bob@example.com");
    fake.insertEvent(user, Json{{"kind", "notification_settings"}});
    fake.insertEvent(user, Json{{"kind", "fund_preferences"}});
    // The newest row in the table belongs to someone else, so the expected id is 2 and not 3.
    fake.insertEvent(stranger, Json{{"kind", "fund_preferences"}});
    EXPECT_EQ(runTask(sync->fetchLatestNotificationPreferenceEventId(user)), 2);
    EXPECT_EQ(fake.requests().back().rawQuery,
              "select=id&user_id=eq." + QByteArray::fromStdString(user) + "&order=id.desc.nullslast&limit=1");

    // The id may arrive as text and is turned into a number; a null id counts as 0.
    fake.script(kEvents, FakeReply::json(json(R"([{"id": "17"}])")));
    EXPECT_EQ(runTask(sync->fetchLatestNotificationPreferenceEventId(user)), 17);
    fake.script(kEvents, FakeReply::json(json(R"([{"id": null}])")));
    EXPECT_EQ(runTask(sync->fetchLatestNotificationPreferenceEventId(user)), 0);
}

TEST_F(SyncServiceTest, FeedDeliversTheUsersEventsAndReportsItsStatus) {
    std::vector<Json> events;
    std::vector<bool> statuses;
    int resubscribed = 0;
    // Three callbacks: the events, the status as true or false, and a separate one for a
    // subscription that came back after a loss.
    auto channel = sync->subscribeNotificationPreferenceEvents(
        user, [&](const Json& event) { events.push_back(event); },
        [&](bool subscribed) { statuses.push_back(subscribed); }, [&] { ++resubscribed; });
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(channel->name(), "user-notification-preferences:" + user);
    // Joining takes place in the background, so the test waits for the first status before it
    // causes an event.
    ASSERT_TRUE(processEventsUntil([&] { return statuses.size() == 1; }));
    EXPECT_EQ(fake.joinedTopics(),
              std::vector<std::string>{"realtime:user-notification-preferences:" + user});

    // Another device's patch arrives with its row id.
    auto other = otherDevice();
    runTask(other->sync->saveFundPreferencePatches(json(R"([{"code": "000001", "memo": "看空"}])"), user));
    ASSERT_TRUE(processEventsUntil([&] { return events.size() == 1; }));
    // The row id is added as "_eventId" to what the listener gets.
    EXPECT_EQ(
        events[0],
        json(
            R"({"kind": "fund_preferences", "patches": [{"code": "000001", "memo": "看空"}], "_eventId": 1})"));

    // Rows of someone else, and payloads that are no map, are not delivered; a row without id is.
    const std::string topic = "realtime:user-notification-preferences:" + user;
    const std::string table = "user_notification_preference_events";
    // Of these four rows two are delivered: the foreign user and the plain text are dropped, so
    // the count goes from one to three.
    fake.pushRawInsert(topic, table,
                       Json{{"id", 50}, {"user_id", "someone-else"}, {"payload", {{"kind", "x"}}}});
    fake.pushRawInsert(topic, table, Json{{"id", 51}, {"user_id", user}, {"payload", "text"}});
    fake.pushRawInsert(topic, table, Json{{"id", nullptr}, {"user_id", user}, {"payload", {{"kind", "y"}}}});
    fake.pushRawInsert(topic, table, Json{{"id", "53"}, {"user_id", user}, {"payload", {{"kind", "z"}}}});
    ASSERT_TRUE(processEventsUntil([&] { return events.size() == 3; }));
    // Waits a little longer, so that a row which should have been dropped but arrives late is
    // still noticed.
    processEventsUntil([] { return false; }, 50ms);
    ASSERT_EQ(events.size(), 3u);
    // A row without an id is delivered without "_eventId", while an id given as text is passed on
    // as text and not converted.
    EXPECT_EQ(events[1], Json({{"kind", "y"}}));
    EXPECT_EQ(events[2], Json({{"kind", "z"}, {"_eventId", "53"}}));

    // Subscribed, lost, subscribed again: the second subscription is a re-subscription.
    fake.dropRealtimeSockets();
    ASSERT_TRUE(processEventsUntil([&] { return statuses.size() == 2; }));
    // The feed tries again after one second on the fake clock; until the clock moves it stays
    // lost.
    clock.advance(1s);
    ASSERT_TRUE(processEventsUntil([&] { return statuses.size() == 3; }));
    EXPECT_EQ(statuses, (std::vector<bool>{true, false, true}));
    // One and not two: the first subscription does not count. The separate callback lets a
    // listener fetch what it missed while it was cut off.
    EXPECT_EQ(resubscribed, 1);

    runTask(sync->unsubscribeNotificationPreferenceEvents(channel));
    EXPECT_TRUE(fake.joinedTopics().empty());
    // A blank user gets no channel, and the count below shows that neither this attempt nor the
    // ended feed left one behind.
    EXPECT_EQ(sync->subscribeNotificationPreferenceEvents(" ", [](const Json&) {}), nullptr);
    EXPECT_EQ(SupabaseClient::shared()->realtime().channelCount(), 0u);
}
