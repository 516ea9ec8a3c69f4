#include "app/state/controller_fixture.h"

#include "core/errors/app_exception.h"
#include "data/services/portfolio/payload_codec.h"

#include <functional>

using namespace varnelo;
using namespace varnelo::testing;

namespace {

constexpr const char* kPushed = "本地已覆盖云端";
constexpr const char* kNothingPushed = "本地没有核心业务数据，也没有基金备注或提醒，云端未改动";
constexpr const char* kPulled = "云端已覆盖本地";

class ManualSyncTest : public ControllerTest {
protected:
    std::string shownText() const { return controller_->state()->lastSyncMessage.value_or("<none>"); }
};

// ---- Push.

struct PushCase {
    std::string name;
    Json local;
    bool confirmedClear = false;
    // "document", "preferences" or "" (nothing reached the cloud).
    std::string uploaded;
    std::string result; // the status text, or the error text
    bool cleared = false;
};

TEST_F(ManualSyncTest, PushSaysWhatReallyWentUp) {
    const std::vector<PushCase> cases = {
        {"core data", payloadWatching({"000001"}), false, "document", kPushed},
        {"core data, confirmation not needed", payloadWatching({"000001"}), true, "document", kPushed},
        {"nothing at all", json(R"({"funds": [], "watchCodes": []})"), false, "preferences", kNothingPushed},
        {"clearing confirmed", json(R"({"funds": [], "watchCodes": []})"), true, "document", kPushed, true},
    };
    for (const PushCase& row : cases) {
        SCOPED_TRACE(row.name);
        cloud_.received.clear();
        loaded("u1", row.local);
        const auto outcome = PendingTask<bool>(controller().pushLocalToRemote(row.confirmedClear));
        ASSERT_TRUE(outcome.wait());
        if (row.uploaded.empty()) {
            EXPECT_EQ(errorText(outcome.error()), row.result);
            EXPECT_TRUE(cloud_.received.empty());
            continue;
        }
        ASSERT_FALSE(outcome.error()) << errorText(outcome.error());
        EXPECT_TRUE(outcome.get());
        ASSERT_EQ(cloud_.received.size(), 1u);
        EXPECT_EQ(cloud_.received[0].kind, row.uploaded);
        EXPECT_EQ(cloud_.received[0].takeover, row.uploaded == "document");
        EXPECT_EQ(shownText(), row.result);
        EXPECT_EQ(row.uploaded == "document" &&
                      asString(cloud_.received[0].body["customSettings"]["businessSyncState"]["status"]) ==
                          "cleared",
                  row.cleared);
        EXPECT_FALSE(controller().state()->isSyncingFromCloud);
    }
}

TEST_F(ManualSyncTest, APushIsFollowedByTheStrongerOfTheDeferredAndItsOwnRefresh) {
    loaded("u1", payloadWatching({"000001"}));
    controller().hooks.clear();
    cloud_.gate.close();
    PendingTask<bool> push(controller().pushLocalToRemote(false));
    EXPECT_TRUE(controller().isManualSyncRunning());
    EXPECT_TRUE(controller().state()->isSyncingFromCloud);
    EXPECT_EQ(controller().state()->syncOverlayMessage, std::string("请稍候，正在同步您的数据"));
    cloud_.gate.open();
    ASSERT_TRUE(push.wait());
    EXPECT_EQ(controller().hooksStartingWith("refresh:"), std::vector<std::string>{"refresh:resume"});
    EXPECT_FALSE(controller().isManualSyncRunning());
    EXPECT_EQ(controller().hydratedUserId(), "u1");
}

// ---- Pull.

struct PullGuardCase {
    std::string name;
    std::function<void(ManualSyncTest&)> before;
    std::string error;
};

class PullGuards : public ManualSyncTest, public ::testing::WithParamInterface<PullGuardCase> {
public:
    using ManualSyncTest::cache_;
    using ManualSyncTest::cloud_;
};

TEST_P(PullGuards, RefuseWithTheirTextAndChangeNothing) {
    const PullGuardCase& row = GetParam();
    loaded("u1", payloadWatching({"000001"}));
    cloud_.document = cloudDocument({"000002"});
    row.before(*this);
    const std::size_t savesBefore = persistence_.saves.size();
    PendingTask<bool> pull(controller().pullRemoteToLocal());
    ASSERT_TRUE(pull.wait());
    EXPECT_EQ(errorText(pull.error()), row.error);
    EXPECT_EQ(persistence_.saves.size(), savesBefore);
    EXPECT_EQ(watchCodesIn(*controller().state()->rawPayload), std::vector<std::string>{"000001"});
    EXPECT_FALSE(controller().state()->isSyncingFromCloud);
    EXPECT_EQ(controller().hooksStartingWith("refresh:resume").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PullGuards,
    ::testing::Values(
        PullGuardCase{"AnUnrestoredIntent",
                      [](ManualSyncTest& t) {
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
                          static_cast<PullGuards&>(t).cloud_.invalidModules = {"tags", "groups"};
                      },
                      "云端的 groups、tags 模块数据损坏，本次覆盖已取消"},
        PullGuardCase{"MissingTrades",
                      [](ManualSyncTest& t) {
                          auto& row = static_cast<PullGuards&>(t);
                          row.cloud_.document.erase("transactions");
                          row.cloud_.unavailableModules = {"transactions", "dcaExecutions"};
                      },
                      "云端核心业务数据不完整（缺少 dcaExecutions、transactions），本次覆盖已取消"},
        PullGuardCase{
            "NoBusinessData",
            [](ManualSyncTest& t) { static_cast<PullGuards&>(t).cloud_.document = cloudDocument({}); },
            "云端暂无可安全覆盖的业务数据"}),
    [](const ::testing::TestParamInfo<PullGuardCase>& info) { return info.param.name; });

TEST_F(ManualSyncTest, AQueueChangeDuringThePullCancelsIt) {
    loaded("u1", payloadWatching({"000001"}));
    cloud_.document = cloudDocument({"000002"});
    cloud_.pullGate.close();
    PendingTask<bool> pull(controller().pullRemoteToLocal());
    SyncOperationRecord record;
    record.operationId = "op-1";
    record.userId = "u1";
    queue_.pending["u1"].push_back({record, Json::object()});
    cloud_.pullGate.open();
    ASSERT_TRUE(pull.wait());
    EXPECT_EQ(errorText(pull.error()), "同步期间本地同步队列发生变化，本次远端覆盖已取消");
}

TEST_F(ManualSyncTest, AnEditDuringThePullWinsAndThePullYieldsFalse) {
    loaded("u1", payloadWatching({"000001"}));
    cloud_.document = cloudDocument({"000002"});
    cloud_.pullGate.close();
    PendingTask<bool> pull(controller().pullRemoteToLocal());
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
    EXPECT_EQ(watchCodesIn(*controller().state()->rawPayload),
              (std::vector<std::string>{"000001", "110011"}));
    EXPECT_FALSE(controller().state()->isSyncingFromCloud);
}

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
