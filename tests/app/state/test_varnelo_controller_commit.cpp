#include "app/state/controller_fixture.h"

#include "data/services/portfolio/payload_codec.h"

using namespace varnelo;
using namespace varnelo::testing;

namespace {

using Strings = std::vector<std::string>;

class ControllerCommitTest : public ControllerTest {
protected:
    // The published state with `code` added to the watch list, as an edit builds it.
    std::shared_ptr<const VarneloDataState> withWatched(const std::string& code,
                                                        const char* message = nullptr) {
        Json payload = PayloadCodec().encode(*controller().state());
        payload["watchCodes"].push_back(code);
        auto state = PayloadCodec().decode(payload);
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
        const auto edit = withWatched("000051");
        c.arrange();
        const auto published = publications().states.size();
        const auto version = controller().businessMutationVersion();
        EXPECT_FALSE(runTask(controller().commit(edit, {.syncRemote = true})));
        EXPECT_EQ(publications().states.size(), published);
        EXPECT_TRUE(persistence_.saves.empty());
        EXPECT_EQ(controller().businessMutationVersion(), version);
    }
}

TEST_F(ControllerCommitTest, ALocalChangeWhileSignedOutIsPublishedButNotSaved) {
    make();
    runTask(controller().initialize());
    const auto change = controller().state()->copyWith({.lastSyncMessage = "提示"});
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
    EXPECT_EQ(controller().state(), published);
}

TEST_F(ControllerCommitTest, ASynchronisedEditClearsTheCloudSyncOverlay) {
    loaded("u1", payloadWatching({"161725"}));
    const auto edit = withWatched("000051")->copyWith(
        {.isSyncingFromCloud = true, .syncOverlayMessage = "请稍候，正在同步您的数据"});
    runTask(controller().commit(edit, {.syncRemote = true}));
    const auto& published = *publications().states.back();
    EXPECT_FALSE(published.isSyncingFromCloud);
    EXPECT_FALSE(published.syncOverlayMessage.has_value());
    EXPECT_EQ(watchCodesOf(published), (Strings{"161725", "000051"}));
    EXPECT_EQ(controller().businessMutationVersion(), 1);
    ASSERT_EQ(persistence_.saves.size(), 1u);
    EXPECT_FALSE(persistence_.saves.front().state->isSyncingFromCloud);
}

TEST_F(ControllerCommitTest, AFailedSavePutsBackTheLastPersistedStateUnlessSomethingNewerIsShown) {
    loaded("u1", payloadWatching({"161725"}));
    const auto baseline = persistence_.lastPersistedState("u1");
    ASSERT_NE(baseline, nullptr);

    // Nothing newer: the baseline is shown again and the error reaches the caller.
    persistence_.failures.push_back(failure("磁盘已满"));
    EXPECT_THROW(runTask(controller().commit(withWatched("000051", "已加入"))), AppException);
    EXPECT_EQ(publications().messages().back(), "<none>");
    EXPECT_EQ(controller().state(), baseline);

    // A newer state was published while the failing save waited: it stays.
    persistence_.gate.close();
    persistence_.failures.push_back(failure("磁盘已满"));
    PendingTask<bool> failing(controller().commit(withWatched("000051", "第一次")));
    PendingTask<bool> newer(controller().commit(withWatched("110011", "第二次")));
    persistence_.gate.open();
    ASSERT_TRUE(failing.wait());
    ASSERT_TRUE(newer.wait());
    EXPECT_NE(failing.error(), nullptr);
    EXPECT_TRUE(newer.get());
    EXPECT_EQ(publications().messages(), (Strings{"<none>", "已加入", "<none>", "第一次", "第二次"}));
    EXPECT_EQ(controller().state()->lastSyncMessage, "第二次");
}

TEST_F(ControllerCommitTest, OutdatedExpectationsNeitherPublishNorSave) {
    loaded("u1", payloadWatching({"161725"}));
    const auto published = controller().state();
    runTask(controller().commit(withWatched("000051"), {.syncRemote = true}));
    const auto afterEdit = controller().state();
    const std::size_t saves = persistence_.saves.size();
    const std::size_t publications = this->publications().states.size();

    const auto status = afterEdit->copyWith({.lastSyncMessage = "已同步到云端"});
    runTask(controller().persistLocalState(status, "u1", {.expectedBusinessMutationVersion = 0}));
    runTask(controller().persistLocalState(status, "u1", {.expectedState = published}));
    // For a user other than the loaded one.
    runTask(controller().persistLocalState(status, "u2"));
    EXPECT_EQ(persistence_.saves.size(), saves);
    EXPECT_EQ(this->publications().states.size(), publications);

    runTask(controller().persistLocalState(
        status, "u1", {.expectedBusinessMutationVersion = 1, .expectedState = afterEdit}));
    EXPECT_EQ(controller().state()->lastSyncMessage, "已同步到云端");
    EXPECT_EQ(persistence_.saves.size(), saves + 1);
}

TEST_F(ControllerCommitTest, PersistingWithoutPublishingSavesTheStateAsGiven) {
    loaded("u1", payloadWatching({"161725"}));
    const auto published = controller().state();
    const auto state = withWatched("000051");
    runTask(controller().persistLocalState(
        state, "u1",
        {.publishState = false, .recordAsPersistedBaseline = false, .clearLastSyncMessage = true}));
    EXPECT_EQ(controller().state(), published);
    ASSERT_EQ(persistence_.saves.size(), 1u);
    const auto& save = persistence_.saves.front();
    EXPECT_EQ(save.state, state);
    EXPECT_EQ(save.payload, PayloadCodec().encode(*state));
    EXPECT_FALSE(save.recordAsPersistedBaseline);
    EXPECT_TRUE(save.clearLastSyncMessage);
}

TEST_F(ControllerCommitTest, TheEncodingWithFundSnapshotsCarriesEveryFundInCodeOrder) {
    make();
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
