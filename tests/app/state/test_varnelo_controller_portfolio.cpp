/*
 * Checks the controller's portfolio edits: watch list, groups, notes, reminders, holdings, trades,
 * plans, screenshot imports and the detail cache. A test loads the sample portfolio, runs one edit
 * to its end and then looks at four places: the published state, its raw payload, the record
 * queued for the cloud and the status text. Payload and typed state are compared side by side
 * because an edit has to keep them in step. For refused or pointless edits the counts of
 * publications, saves and queued records are taken before and must not move after. Rows that load
 * the portfolio again are independent of each other; the others build on what earlier steps left.
 */
#include "support/controller_fixture.h"

#include "app/services/portfolio_trade_service.h"
#include "data/services/portfolio/holding_platform_service.h"
#include "data/services/portfolio/payload_codec.h"

#include <cmath>
#include <functional>
#include <limits>

using namespace varnelo;
using namespace varnelo::testing;

namespace {

using Strings = std::vector<std::string>;

// The followed funds: two watched, one in a group with a tag, one held with trades and earnings.
const char* const kPortfolio = R"({
    "funds": [
        {"code": "000001", "name": "甲", "dwjz": 2.0, "jzrq": "2026-02-27"},
        {"code": "000002", "name": "乙", "dwjz": 1.0, "jzrq": "2026-02-27", "remark": "旧备注"},
        {"code": "000003", "name": "丙", "dwjz": 1.0, "jzrq": "2026-02-27"},
        {"code": "000004", "name": "丁", "dwjz": 1.0, "jzrq": "2026-02-27"}
    ],
    "watchCodes": ["000002", "000001"],
    "groups": [{"id": "g1", "name": "白酒", "sort": 0, "codes": ["000003", "000001"]},
               {"id": "g2", "name": "医药", "sort": 1, "codes": []}],
    "tags": [{"id": "t1", "name": "观察", "codes": ["000003"]}, {"id": "t2", "name": "长期", "codes": ["000001", "000003"]}],
    "platformHoldings": {"holding:tiantian:000004": {"share": 100, "costAmount": 90, "firstPurchaseDate": "2025-01-02"}},
    "transactions": {"000004": [{"id": "tx:000004:1", "code": "000004", "type": "buy", "share": 100, "amount": 90,
                                 "date": "2025-01-02", "timestamp": 1000}]},
    "fundDailyEarnings": {"all": {"000004": [{"date": "2026-02-27", "earnings": 1.5}]},
                          "g1": {"000004": [{"date": "2026-02-27", "earnings": 1.5}]}}
})";

// The code and name are set after the extra fields are read, so they win over any in there. An
// empty name becomes 基金 and the code, as in 基金000009.
FundSummary fundPortfolio(const std::string& code, const std::string& name = "", const char* extra = "{}") {
    Json map = json(extra);
    map["code"] = code;
    map["name"] = name.empty() ? "基金" + code : name;
    return FundSummary::fromJson(map);
}

// What one commit queued for the cloud.
struct Queued {
    std::string entityType;
    std::string entityId;
    std::string opType;
    Json patch;
};

// Adds to the shared controller fixture the readers and comparisons used after an edit.
class ControllerPortfolioTest : public ControllerTest {
protected:
    VarneloController& start(const char* payload = kPortfolio) { return loaded("u1", json(payload)); }

    // Refers to the state shown at the moment of the call. An edit publishes another one, so call
    // this again after each edit instead of keeping the reference.
    const VarneloDataState& state() { return *controller().state(); }
    // Returns a copy, so looking up a missing key with brackets in a test cannot alter the
    // published payload.
    Json payload() { return *state().rawPayload; }

    // Just the newest record is looked at; tests that care about the number of records compare the
    // queue's size.
    std::optional<Queued> lastQueued() const {
        if (queue_.enqueued.empty()) {
            return std::nullopt;
        }
        const SyncOperationRecord& record = queue_.enqueued.back().record;
        return Queued{record.entityType, record.entityId, record.opType, record.patch};
    }
    // A null patch leaves the patch unchecked. The assertion on an empty queue ends this helper
    // and not the calling test, so statements after the call still run.
    void expectQueued(const std::string& entityType, const std::string& entityId, const std::string& opType,
                      const char* patch) {
        const auto queued = lastQueued();
        ASSERT_TRUE(queued);
        EXPECT_EQ(queued->entityType, entityType);
        EXPECT_EQ(queued->entityId, entityId);
        EXPECT_EQ(queued->opType, opType);
        if (patch != nullptr) {
            // The queue adds the business time zone to every patch.
            Json given = queued->patch;
            // Removed from a copy, so that the tests need not repeat the zone in each expected
            // patch.
            given.erase("businessTimezone");
            EXPECT_TRUE(jsonDeepEquals(given, json(patch))) << dumpJson(queued->patch);
        }
    }
    // The status texts published since `from`: the immediate one, then the upload's. A text
    // repeated by the next publication (the uploaded version saved locally) is read once.
    Strings messagesSince(std::size_t from) const {
        const Strings all = publications_->messages();
        Strings seen;
        // The callers pass a count of publications while the loop walks the list of messages, so
        // the start is limited to that list's length.
        for (std::size_t i = std::min(from, all.size()); i < all.size(); ++i) {
            // Neighbours alone are merged: A, B, B is read as A, B, whereas A, B, A would stay as
            // it is.
            if (seen.empty() || seen.back() != all[i]) {
                seen.push_back(all[i]);
            }
        }
        return seen;
    }
    // Nothing was published, saved or queued since the counts were taken.
    struct Counts {
        std::size_t publications, saves, queued;
    };
    // Take the counts after the portfolio is loaded and right before the call under test, since
    // loading may publish and save too.
    Counts counts() const {
        return {publications_->states.size(), persistence_.saves.size(), queue_.enqueued.size()};
    }
    // Compares numbers and not contents, so even saving or publishing an identical state again
    // counts as a change.
    void expectUnchangedSince(const Counts& before) const {
        EXPECT_EQ(publications_->states.size(), before.publications);
        EXPECT_EQ(persistence_.saves.size(), before.saves);
        EXPECT_EQ(queue_.enqueued.size(), before.queued);
    }
    // Catches the application's own exceptions; any other type passes through and fails the test.
    // The fallback text makes a call that wrongly succeeds show up as a readable mismatch.
    static std::string failureText(const std::function<void()>& call) {
        try {
            call();
        } catch (const AppException& error) {
            return error.what();
        }
        return "<no failure>";
    }
    // For tests that care which funds are watched and not in what order; the portfolio lists
    // 000002 before 000001.
    Strings sortedWatchCodes() {
        Strings codes = watchCodesOf(state());
        std::sort(codes.begin(), codes.end());
        return codes;
    }
    // A missing group gives a marker instead of an empty list, so a deleted group is not taken for
    // one without funds.
    Strings groupCodes(const std::string& id) {
        for (const Json& group : controller().portfolioGroups(state())) {
            if (group["id"] == id) {
                return group["codes"].get<Strings>();
            }
        }
        return {"<no group>"};
    }
};

// ---- Watch list and groups.

TEST_F(ControllerPortfolioTest, AddingFundsToAllOrToAGroup) {
    // An empty target means the list of all funds, any other target is a group id. The new funds
    // must show up in the state, the payload and the patch alike.
    struct Case {
        const char* name;
        std::vector<FundSummary> funds;
        std::string target;
        Strings watchCodes;
        Strings g1;
        Queued queued;
        Strings messages;
    };
    // The blank code in the first row and the repeated 000002 in the second are dropped before the
    // patch is built. Adding 000002 to the group takes it off the watch list, which leaves 000001.
    // The expected watch codes are in ascending order although the portfolio starts with 000002.
    const Case cases[] = {
        {"a grouped fund added to all also enters the watch codes",
         {fundPortfolio("000003"), fundPortfolio("000009"), fundPortfolio(" ")},
         "",
         {"000001", "000002", "000003", "000009"},
         {"000003", "000001"},
         {"fund", "all-funds", "patch", json(R"({"addCodes": ["000003", "000009"]})")},
         {"基金已加入全部", "基金已同步到云端"}},
        {"funds added to a group leave the watch codes",
         {fundPortfolio("000002"), fundPortfolio("000009"), fundPortfolio("000002")},
         "g1",
         {"000001"},
         {"000003", "000001", "000002", "000009"},
         {"group", "g1", "patch", json(R"({"addCodes": ["000002", "000009"]})")},
         {"基金已加入分组", "分组基金已同步到云端"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        // Taken after loading, so the messages read below belong to this edit.
        const std::size_t from = publications().states.size();
        runTask(controller().addFundsToScope(c.funds, c.target));
        EXPECT_EQ(watchCodesOf(state()), c.watchCodes);
        EXPECT_EQ(payload()["watchCodes"].get<Strings>(), c.watchCodes);
        EXPECT_EQ(groupCodes("g1"), c.g1);
        EXPECT_EQ(state().fundsByCode->find("000009")->name(), "基金000009");
        EXPECT_FALSE(payload().contains("favorites"));
        // The text made from the patch is a temporary that lives until the call returns, which is
        // as long as the helper needs it.
        expectQueued(c.queued.entityType, c.queued.entityId, c.queued.opType,
                     dumpJson(c.queued.patch).c_str());
        EXPECT_EQ(messagesSince(from), c.messages);
        // Holds in both rows: 000009 counts as one of all funds through the watch list in the
        // first and through its group in the second.
        EXPECT_TRUE(controller().isInAllFundPool(state(), "000009"));
    }
}

// An unknown group is refused before anything is published. The second half shows the order of the
// checks: an empty list returns quietly even when signed out, while one fund is enough to demand a
// sign-in.
TEST_F(ControllerPortfolioTest, AddingToAMissingGroupOrNothingChangesNothing) {
    start();
    const Counts before = counts();
    EXPECT_EQ(failureText([&] { runTask(controller().addFundsToScope({fundPortfolio("000009")}, "gone")); }),
              "目标分组不存在");
    expectUnchangedSince(before);

    account_.signOutNow();
    EXPECT_NO_THROW(runTask(controller().addFundsToScope({}, "g1")));
    EXPECT_EQ(failureText([&] { runTask(controller().addFundsToScope({fundPortfolio("000009")}, "")); }),
              "请先登录后再新增或修改数据");
    expectUnchangedSince(before);
}

// Removing a fund from all takes it out of groups and tags as well, but leaves its holding and, as
// long as there is one, its summary.
TEST_F(ControllerPortfolioTest, RemovingAFundFromAll) {
    struct Case {
        const char* code;
        bool summaryKept;
        Json tags;
    };
    // 000003 is the only code of t1, so that tag vanishes, while t2 shrinks to 000001. 000004
    // carries no tag, so both tags stay as they were.
    const Case cases[] = {
        // In a group and both tags; the tag whose last code it was goes from "tags" and "fundTags".
        {"000003", false, json(R"([{"id": "t2", "name": "长期", "codes": ["000001"]}])")},
        // Still held on a platform: the summary stays.
        {"000004", true, json(R"([{"id": "t1", "name": "观察", "codes": ["000003"]},
                                  {"id": "t2", "name": "长期", "codes": ["000001", "000003"]}])")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        start();
        runTask(controller().removeFundFromAll(c.code));
        EXPECT_FALSE(controller().isInAllFundPool(state(), c.code));
        // 000003 has to leave g1 too; 000004 was never in it, so its order of codes must be
        // unchanged.
        EXPECT_EQ(groupCodes("g1"),
                  (c.code == std::string("000003") ? Strings{"000001"} : Strings{"000003", "000001"}));
        EXPECT_EQ(state().fundsByCode->contains(c.code), c.summaryKept);
        EXPECT_TRUE(jsonDeepEquals(payload()["tags"], c.tags)) << dumpJson(payload()["tags"]);
        // The payload carries the tags under two keys, and both have to be rewritten together.
        EXPECT_TRUE(jsonDeepEquals(payload()["fundTags"], c.tags));
        // The one holding belongs to 000004 and outlives the removal even when that fund is the
        // one removed.
        EXPECT_EQ(state().holdings->size(), 1U);
        expectQueued("fund", c.code, "delete",
                     (R"({"code": ")" + std::string(c.code) + R"(", "deleted": true})").c_str());
        EXPECT_EQ(state().lastSyncMessage, "全部列表变更已同步到云端");
    }
}

// Shows what each group operation does to the watch list. Leaving a group keeps a fund followed
// only if it is watched, while moving a fund into a group takes it off the watch list.
TEST_F(ControllerPortfolioTest, RemovingFromAGroupAndMoving) {
    struct Case {
        const char* name;
        std::function<QCoro::Task<>(VarneloController&)> call;
        Strings g1;
        Strings g2;
        Strings watchCodes;
        // Empty for an operation that must do nothing; the counts are then compared instead of a
        // record and a text.
        std::optional<Queued> queued;
        const char* message;
    };
    // 000001 is both watched and in g1, so removing it from g1 leaves the watch list alone, but
    // moving it to g2 leaves 000002 there by itself. A move without a source group is sent as an
    // add, and its patch carries no source id.
    const Case cases[] = {
        {"a fund only in its group leaves all with it",
         [](VarneloController& c) { return c.removeFundFromGroup("000003", "g1"); },
         {"000001"},
         {},
         {"000001", "000002"},
         Queued{"group", "g1", "patch", json(R"({"removeCodes": ["000003"]})")},
         "分组基金删除已同步到云端"},
        {"a watched fund stays in all",
         [](VarneloController& c) { return c.removeFundFromGroup("000001", "g1"); },
         {"000003"},
         {},
         {"000001", "000002"},
         Queued{"group", "g1", "patch", json(R"({"removeCodes": ["000001"]})")},
         "分组基金删除已同步到云端"},
        {"a move between groups",
         [](VarneloController& c) { return c.moveFundToGroup("000001", "g1", "g2"); },
         {"000003"},
         {"000001"},
         {"000002"},
         Queued{
             "group", "g2", "patch",
             json(R"({"code": "000001", "targetGroupId": "g2", "sourceGroupId": "g1", "moveMode": "move"})")},
         "基金分组变更已同步到云端"},
        {"a move from all adds",
         [](VarneloController& c) { return c.moveFundToGroup("000002", std::nullopt, "g1"); },
         {"000003", "000001", "000002"},
         {},
         {"000001"},
         Queued{"group", "g1", "patch",
                json(R"({"code": "000002", "targetGroupId": "g1", "moveMode": "add"})")},
         "基金分组变更已同步到云端"},
        {"a move onto its own group does nothing",
         [](VarneloController& c) { return c.moveFundToGroup("000001", "g1", "g1"); },
         {"000003", "000001"},
         {},
         {"000001", "000002"},
         std::nullopt,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        const Counts before = counts();
        runTask(c.call(controller()));
        EXPECT_EQ(groupCodes("g1"), c.g1);
        EXPECT_EQ(groupCodes("g2"), c.g2);
        EXPECT_EQ(sortedWatchCodes(), c.watchCodes);
        if (c.queued) {
            expectQueued(c.queued->entityType, c.queued->entityId, c.queued->opType,
                         dumpJson(c.queued->patch).c_str());
            // Group edits must not leave holdings stored per group behind in the payload.
            EXPECT_TRUE(jsonField(payload(), "groupHoldings").empty());
            EXPECT_EQ(state().lastSyncMessage, c.message);
        } else {
            expectUnchangedSince(before);
        }
    }
    // A fresh portfolio, because the last row's state is no concern of this check: a move to a
    // group that does not exist is refused with a text.
    start();
    EXPECT_EQ(failureText([&] { runTask(controller().moveFundToGroup("000001", "g1", "gone")); }),
              "目标分组不存在");
}

// Names are trimmed before they are checked and stored, and a new group goes to the end of the
// list.
TEST_F(ControllerPortfolioTest, CreatingAndReplacingGroups) {
    start();
    // Moves the clock off a round value, so an id built from a coarser time than the clock's own
    // count would not match.
    clock_.advance(std::chrono::microseconds(7));
    const auto id = runTask(controller().createPortfolioGroup("  新能源 "));
    const std::string expectedId = "apk_group_" + std::to_string(clock_.now().time_since_epoch().count());
    EXPECT_EQ(id, expectedId);
    // The surrounding blanks are gone, and the sort is 2 because the portfolio's two groups have 0
    // and 1.
    expectQueued("group", expectedId, "upsert", R"({"name": "新能源", "sort": 2, "codes": []})");
    EXPECT_EQ(state().groups->back()["name"], "新能源");

    struct Failure {
        std::function<QCoro::Task<>()> call;
        const char* message;
    };
    const Failure failures[] = {
        {[this]() -> QCoro::Task<> {
             // Creating a group yields an id, so the call is wrapped in a coroutine that drops it
             // and fits the common type. The captured pointer lives in the lambda object, which
             // the array keeps alive until the task has ended.
             auto creating = controller().createPortfolioGroup(" ");
             co_await std::move(creating);
         },
         "分组名称不能为空"},
        {[this]() -> QCoro::Task<> {
             // The trailing blank must not get round the check for a name already in use.
             auto creating = controller().createPortfolioGroup("白酒 ");
             co_await std::move(creating);
         },
         "分组名称已存在"},
        {[this] { return controller().savePortfolioGroups({json(R"({"id": "g1", "name": " "})")}); },
         "分组名称不能为空"},
        {[this] {
             // The two names differ just by blanks and have to count as the same name.
             return controller().savePortfolioGroups(
                 {json(R"({"id": "g1", "name": "白酒"})"), json(R"({"id": "g2", "name": " 白酒 "})")});
         },
         "分组名称不能重复"},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.message);
        const Counts before = counts();
        EXPECT_EQ(failureText([&] { runTask(f.call()); }), f.message);
        // A refused name must leave no trace, which also lets all the rows run on one loaded
        // portfolio.
        expectUnchangedSince(before);
    }
}

// Saving the group list replaces all of it. Funds that lose their last reference leave the state,
// and their codes are sent along.
TEST_F(ControllerPortfolioTest, ReplacingTheGroupListDropsFundsNothingRefersTo) {
    start();
    // Puts in a fund whose only reference is g1, the group that is about to go.
    runTask(controller().addFundsToScope({fundPortfolio("000008")}, "g1"));
    const Json tags = payload()["tags"];
    // g1 goes: 000008 was only there; 000003 stays through its tags, 000001 through the watch list.
    runTask(controller().savePortfolioGroups(
        {json(R"({"id": "g2", "name": " 医药 ", "codes": ["000002", " ", "000002"]})"),
         json(R"({"id": "g3", "name": "债券"})")}));
    // The blank code and the second 000002 are dropped from the list given.
    EXPECT_EQ(groupCodes("g2"), (Strings{"000002"}));
    // Neither group was given a sort; it is set from the position in the list, so g3 as the second
    // gets 1.
    EXPECT_EQ(state().groups->at(1)["sort"], 1);
    EXPECT_FALSE(state().fundsByCode->contains("000008"));
    for (const char* kept : {"000001", "000002", "000003", "000004"}) {
        EXPECT_TRUE(state().fundsByCode->contains(kept)) << kept;
    }
    // The tags name 000001 and 000003, neither of which was dropped, so the replacement must leave
    // the tags as they were.
    EXPECT_TRUE(jsonDeepEquals(payload()["tags"], tags));
    // Five funds were known after the addition, and 000008 is the one that left.
    EXPECT_EQ(payload()["funds"].size(), 4U);
    // The fund that left is named, so a merge with the cloud document removes it there too.
    expectQueued("group", "group-list", "replace",
                 R"({"groups": [{"id": "g2", "name": "医药", "sort": 0, "codes": ["000002"]},
                                {"id": "g3", "name": "债券", "sort": 1, "codes": []}],
                     "removedCodes": ["000008"]})");
    EXPECT_EQ(state().lastSyncMessage, "分组管理已同步到云端");
}

// Notes and reminders are uploaded as preferences and not as a whole document, and the patch names
// the changed fields along with the fund's code and name.
TEST_F(ControllerPortfolioTest, NoteAndRemindersGoUpAsPreferencePatches) {
    start();
    // The blanks around the note are dropped; the expected patch carries the trimmed text.
    runTask(controller().updateFundMemo("000002", "  长期持有  "));
    const FundSummary* noted = state().fundsByCode->find("000002");
    EXPECT_EQ(noted->raw()["memo"], "长期持有");
    // The portfolio keeps this fund's note under an older key, which must go once the new one is
    // set, or two notes would exist side by side.
    EXPECT_FALSE(noted->raw().contains("remark"));
    expectQueued("fund", "000002", "patch", R"({"code": "000002", "name": "乙", "memo": "长期持有"})");
    ASSERT_FALSE(cloud_.received.empty());
    EXPECT_EQ(cloud_.received.back().kind, "preferences");
    EXPECT_EQ(state().lastSyncMessage, "基金备注已同步到云端");

    // A note of blanks removes the key instead of storing an empty text.
    runTask(controller().updateFundMemo("000002", " "));
    EXPECT_FALSE(state().fundsByCode->find("000002")->raw().contains("memo"));

    // A value of 0 or less is no reminder: null locally and in the patch alike.
    EXPECT_TRUE(runTask(controller().updateFundReminder("000002", 3.5, -1.0)));
    // The reference is read before the next edit publishes another state.
    const Json& raw = state().fundsByCode->find("000002")->raw();
    EXPECT_EQ(raw["reminderChangeRange"], 3.5);
    EXPECT_TRUE(raw.contains("reminderNavTarget") && raw["reminderNavTarget"].is_null());
    // Null goes up explicitly, so that the cloud clears the target instead of keeping an earlier
    // one.
    expectQueued(
        "fund", "000002", "patch",
        R"({"code": "000002", "name": "乙", "reminderChangeRange": 3.5, "reminderNavTarget": null})");
    EXPECT_EQ(state().lastSyncMessage, "基金提醒已同步到云端");

    const Counts before = counts();
    // For an unknown fund the reminder call answers false and the note call returns quietly;
    // neither may create a fund.
    EXPECT_FALSE(runTask(controller().updateFundReminder("000099", 1.0, 1.0)));
    runTask(controller().updateFundMemo("000099", "无此基金"));
    expectUnchangedSince(before);
}

// ---- Holdings, trades and plans.

TEST_F(ControllerPortfolioTest, SavingAHolding) {
    start();
    // The platform is given as zhifubao and stored as alipay, which shows in the key, in the patch
    // and in the entity id.
    runTask(controller().saveHolding(fundPortfolio("000001", "甲"), "zhifubao", 1000, 1.23456, "2026-01-05"));
    const HoldingEntry* holding = state().holdings->find("holding:alipay:000001");
    ASSERT_NE(holding, nullptr);
    EXPECT_EQ(holding->share(), 1000);
    EXPECT_DOUBLE_EQ(holding->costAmount(), 1234.56);
    EXPECT_EQ(holding->firstPurchaseDate(), "2026-01-05");
    EXPECT_TRUE(payload()["holdings"].contains("holding:alipay:000001"));
    // The payload lists holdings under two keys that have to stay equal, whichever of them is read
    // later.
    EXPECT_TRUE(jsonDeepEquals(payload()["holdings"], payload()["platformHoldings"]));
    EXPECT_TRUE(jsonField(payload(), "groupHoldings").empty());
    expectQueued("holding", "holding:alipay:000001", "upsert",
                 R"({"platform": "alipay", "code": "000001", "share": 1000.0, "costAmount": 1234.56,
                     "firstPurchaseDate": "2026-01-05"})");
    EXPECT_EQ(state().lastSyncMessage, "持仓已同步到云端");
}

// A NaN, infinite or negative share or a NaN or infinite cost used to give a NaN cost that was saved
// and uploaded.
TEST_F(ControllerPortfolioTest, AHoldingWithAnUnusableShareOrCostIsRefused) {
    // The values are passed in as real doubles, since a JSON text has no way to write them.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double share;
        double cost;
        const char* message;
    };
    // The last two rows use figures that are finite by themselves, but 1e300 times 1e300 is beyond
    // the range of a double, so the product needs its own check and text.
    const Case cases[] = {
        {nan, 1, "持仓份额必须是不小于 0 的数字"},  {inf, 1, "持仓份额必须是不小于 0 的数字"},
        {-1, 1, "持仓份额必须是不小于 0 的数字"},   {100, nan, "持仓成本必须是有效的数字"},
        {100, -inf, "持仓成本必须是有效的数字"},    {100, inf, "持仓成本必须是有效的数字"},
        {1e300, 1e300, "持仓金额超出可记录的范围"}, {1e300, -1e300, "持仓金额超出可记录的范围"},
    };
    // Loaded once for all rows, which works because a refused holding changes nothing.
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const Counts before = counts();
        const auto holdings = state().holdings;
        // Caught here and not with the text helper, because the type of the exception is part of
        // what is checked.
        try {
            runTask(controller().saveHolding(fundPortfolio("000004", "丁"), "tiantian", c.share, c.cost,
                                             std::nullopt));
            ADD_FAILURE() << "accepted";
        } catch (const InvalidArgumentException& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
        expectUnchangedSince(before);
        // Asks for the same holdings object and not an equal one: a refusal must not even rebuild
        // the map.
        EXPECT_TRUE(state().holdings.isSameAs(holdings));
        EXPECT_EQ(cloud_.received.size(), 0U);
    }
}

// The editor allows a negative unit cost (profit taken beyond what is still invested); it used to be
// refused here, so such a holding could not be saved at all.
TEST_F(ControllerPortfolioTest, ANegativeUnitCostIsSaved) {
    start();
    runTask(controller().saveHolding(fundPortfolio("000001", "甲"), "tiantian", 100, -0.5, std::nullopt));
    const HoldingEntry* holding = state().holdings->find("holding:tiantian:000001");
    ASSERT_NE(holding, nullptr);
    EXPECT_EQ(holding->share(), 100);
    EXPECT_DOUBLE_EQ(holding->costAmount(), -50);
    EXPECT_DOUBLE_EQ(holding->cost(), -0.5);
    // No purchase date was given, so the patch carries null for it instead of leaving the key out.
    expectQueued("holding", "holding:tiantian:000001", "upsert",
                 R"({"platform": "tiantian", "code": "000001", "share": 100.0, "costAmount": -50.0,
                     "firstPurchaseDate": null})");
}

// Runs trades against the 100 shares of 000004, bought for 90 on one platform, or against a
// platform that does not hold the fund yet.
TEST_F(ControllerPortfolioTest, BuyingAndSelling) {
    struct Step {
        const char* type;
        double share;
        double amount;
        double fee;
        // Empty when the trade must leave no holding behind.
        std::optional<double> shareAfter;
        double costAfter;
        const char* message;
    };
    struct Case {
        const char* name;
        std::string platform;
        std::vector<Step> steps;
        // Null for the rows that end without a holding, where there is no date to compare.
        const char* firstPurchaseDate;
    };
    // A buy adds its fee to the cost: 150 and 1.5 make 151.5, and 80 more make 231.5. Shares are
    // rounded to six places, so 100 and 50.1234567 become 150.123457. A sell lowers the cost in
    // proportion whatever it brings in: 60 of 100 shares left of a cost of 90 keep 54.
    const Case cases[] = {
        {"a buy on a new platform opens the holding, a later buy keeps its first purchase date",
         "alipay",
         {{"buy", 100, 150, 1.5, 100, 151.5, "加仓已保存"},
          {"buy", 50.1234567, 80, 0, 150.123457, 231.5, "加仓已保存"}},
         "2026-03-02"},
        {"a partial sell keeps the average cost",
         "tiantian",
         {{"sell", 40, 50, 0, 60, 54, "减仓已保存"}},
         "2025-01-02"},
        {"selling 0.0000005 more than held is a full sale",
         "tiantian",
         {{"sell", 100.0000005, 120, 0, std::nullopt, 0, "减仓已保存"}},
         nullptr},
        {"an exact full sale removes the holding",
         "tiantian",
         {{"sell", 100, 120, 0, std::nullopt, 0, "减仓已保存"}},
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        const std::string key = holdingKeyFor("000004", c.platform);
        for (const Step& step : c.steps) {
            // Trade ids and timestamps come from the clock, so two trades at the same instant
            // could not be told apart or put in order.
            clock_.advance(std::chrono::seconds(1));
            runTask(controller().applyFundTrade({.fund = fundPortfolio("000004", "丁"),
                                                 .platform = c.platform,
                                                 .type = step.type,
                                                 .share = step.share,
                                                 .amount = step.amount,
                                                 .fee = step.fee,
                                                 .date = "2026-03-02"}));
            // Looked up again after each step, since every trade publishes a new state.
            const HoldingEntry* holding = state().holdings->find(key);
            if (step.shareAfter) {
                ASSERT_NE(holding, nullptr);
                EXPECT_DOUBLE_EQ(holding->share(), *step.shareAfter);
                EXPECT_DOUBLE_EQ(holding->costAmount(), step.costAfter);
            } else {
                EXPECT_EQ(holding, nullptr);
                // The holding must be gone from the payload too, or the next load would bring it
                // back.
                EXPECT_FALSE(payload()["platformHoldings"].contains(key));
            }
            const auto queued = lastQueued();
            ASSERT_TRUE(queued);
            EXPECT_EQ(queued->entityType, "transaction");
            EXPECT_EQ(queued->opType, "upsert");
            // The patch names the holding the trade belongs to, beside the trade itself, and the
            // record's entity id is the trade's id.
            EXPECT_EQ(queued->patch["holdingKey"], key);
            EXPECT_EQ(queued->patch["transaction"]["id"], queued->entityId);
            EXPECT_EQ(queued->patch["transaction"]["type"], step.type);
            EXPECT_EQ(queued->patch["transaction"]["date"], "2026-03-02");
            EXPECT_EQ(state().lastSyncMessage, "交易记录已同步到云端");
        }
        if (c.firstPurchaseDate) {
            EXPECT_EQ(state().holdings->find(key)->firstPurchaseDate(), c.firstPurchaseDate);
        }
        // Trades newest first; a trade never touches the daily earnings.
        const auto& trades = *state().transactions->find("000004");
        // One more than the steps, for the trade the portfolio starts with.
        EXPECT_EQ(trades.size(), c.steps.size() + 1);
        // The comparison puts larger timestamps first, so the check fails as soon as an older
        // trade stands before a newer one.
        EXPECT_TRUE(std::is_sorted(trades.begin(), trades.end(), [](const auto& a, const auto& b) {
            return a.timestamp() > b.timestamp();
        }));
        EXPECT_EQ(state().fundDailyEarnings->size(), 1U);
    }
}

// The trade's id carries the time in microseconds and its timestamp the same time in milliseconds,
// both as Chinese wall time.
TEST_F(ControllerPortfolioTest, ATradeIdAndItsFiguresFollowChinaWallTime) {
    start();
    runTask(controller().applyFundTrade({.fund = fundPortfolio("000004", "丁"),
                                         .platform = "tiantian",
                                         .type = "buy",
                                         .share = 10.1234564,
                                         .amount = 12.345,
                                         .fee = 0.125,
                                         .price = 1.2,
                                         .date = "2026-03-02",
                                         .memo = "定投外加仓"}));
    // 10:00 in China, written as if it were UTC.
    const std::int64_t wallMicros = (kMondayMorning + std::chrono::hours(8)).time_since_epoch().count();
    const TransactionEntry& trade = state().transactions->find("000004")->front();
    EXPECT_EQ(trade.id(), "tx:000004:" + std::to_string(wallMicros));
    // Dividing by 1000 turns the microseconds of the id into the milliseconds of the timestamp.
    EXPECT_EQ(trade.timestamp(), wallMicros / 1000);
    // Shares keep six decimal places, so the seventh digit, a 4, is rounded away.
    EXPECT_EQ(trade.share(), 10.123456);
    // Money keeps two places and the half goes up: 12.345 becomes 12.35, and the fee of 0.125
    // becomes 0.13.
    EXPECT_EQ(trade.amount(), 12.35);
    EXPECT_EQ(trade.fee(), 0.13);
    EXPECT_EQ(trade.price(), 1.2);
    EXPECT_EQ(trade.platformId(), "tiantian");
    EXPECT_EQ(trade.memo(), "定投外加仓");
    EXPECT_FALSE(trade.isDca());
}

// Two kinds of refusal: selling too much fails with a text the user sees, whereas figures that
// make no sense are ignored without an error.
TEST_F(ControllerPortfolioTest, ASellBeyondTheSharesHeldOrUnusableFiguresChangeNothing) {
    start();
    const Counts before = counts();
    // The first platform holds 100 shares and the second none; both give the same text. The excess
    // of 0.01 is far above the 0.0000005 that still counts as a full sale.
    for (const char* platform : {"tiantian", "alipay"}) {
        EXPECT_EQ(failureText([&] {
                      runTask(controller().applyFundTrade({.fund = fundPortfolio("000004"),
                                                           .platform = platform,
                                                           .type = "sell",
                                                           .share = 100.01,
                                                           .amount = 1}));
                  }),
                  "减仓份额不能超过当前可用份额");
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // No shares, shares that are not a number, a negative amount and a fee that is not a number.
    // These trades return normally, so the counts after the loop are the real check.
    for (const FundTradeRequest& ignored : {
             FundTradeRequest{.fund = fundPortfolio("000004"), .share = 0, .amount = 1},
             FundTradeRequest{.fund = fundPortfolio("000004"), .share = nan, .amount = 1},
             FundTradeRequest{.fund = fundPortfolio("000004"), .share = 1, .amount = -1},
             FundTradeRequest{.fund = fundPortfolio("000004"), .share = 1, .amount = 1, .fee = nan},
         }) {
        runTask(controller().applyFundTrade(ignored));
    }
    expectUnchangedSince(before);
}

// The dialog hands over the fund as it was when it opened; a refresh or a note saved since must stay.
TEST_F(ControllerPortfolioTest, ATradeKeepsTheFundAsTheStateHoldsItNow) {
    start();
    // A copy and not a reference, taken before the note is saved, so it really is out of date when
    // it is handed in.
    const FundSummary dialogCopy = *state().fundsByCode->find("000004");
    runTask(controller().updateFundMemo("000004", "新备注"));
    // Trade and holding take the fund through separate calls, and neither may write the old copy
    // over the stored fund.
    for (const auto& save : std::vector<std::function<QCoro::Task<>()>>{
             [&] {
                 return controller().applyFundTrade({.fund = dialogCopy,
                                                     .platform = "tiantian",
                                                     .share = 1,
                                                     .amount = 1,
                                                     .date = "2026-03-02"});
             },
             [&] { return controller().saveHolding(dialogCopy, "alipay", 10, 1, std::nullopt); },
         }) {
        runTask(save());
        EXPECT_EQ(state().fundsByCode->find("000004")->raw()["memo"], "新备注");
        // Still four funds, so the copy was not added as a second entry either.
        EXPECT_EQ(payload()["funds"].size(), 4U);
    }
    // A fund the state does not hold yet is taken as given.
    runTask(controller().saveHolding(fundPortfolio("000077", "新持有"), "tiantian", 10, 1, std::nullopt));
    // The name given with the fund is taken over, as there is no stored one to prefer.
    EXPECT_EQ(state().fundsByCode->find("000077")->name(), "新持有");
}

// The daily earnings are kept per fund and not per platform, so they must stay while another
// platform still holds the fund.
TEST_F(ControllerPortfolioTest, DeletingAHoldingDropsDailyEarningsOnlyWithTheLastOne) {
    struct Case {
        const char* name;
        bool secondHolding;
        std::size_t earningsAfter;
    };
    for (const Case& c : {Case{"the only holding", false, 0}, Case{"one of two platforms", true, 1}}) {
        SCOPED_TRACE(c.name);
        start();
        if (c.secondHolding) {
            // Gives the fund a second holding on another platform, which is what keeps the
            // earnings alive in that row.
            runTask(controller().saveHolding(fundPortfolio("000004", "丁"), "alipay", 5, 1, std::nullopt));
        }
        // The blanks around the code must be removed, or the key of the holding would not be
        // found.
        runTask(controller().deleteHolding(" 000004 ", "tiantian"));
        EXPECT_EQ(state().holdings->contains("holding:tiantian:000004"), false);
        EXPECT_EQ(state().fundDailyEarnings->size(), c.earningsAfter);
        // The earnings are stored once for all funds and once per group, and the deletion has to
        // reach both.
        EXPECT_EQ(state().scopedFundDailyEarnings->find("g1")->size(), c.earningsAfter);
        EXPECT_EQ(payload()["fundDailyEarnings"]["all"].size(), c.earningsAfter);
        // The trades stay when the holding goes; they are deleted one by one elsewhere.
        EXPECT_TRUE(state().transactions->contains("000004"));
        expectQueued("holding", "holding:tiantian:000004", "delete",
                     R"({"platform": "tiantian", "code": "000004", "deleted": true})");
        EXPECT_EQ(state().lastSyncMessage, "持仓变更已同步到云端");
    }
}

// Walks one plan through being created, changed, paused and removed, then deletes a trade. The
// steps share one portfolio, so each finds what the step before has stored.
TEST_F(ControllerPortfolioTest, PlansAndTradeDeletion) {
    start();
    // Every plan starts from the same full set of fields, and the ones passed in replace their
    // namesakes.
    const auto plan = [](const char* fields) {
        Json map = json(R"({"id": "p-new", "code": "000004", "platformId": "tiantian",
                            "holdingKey": "holding:tiantian:000004", "enabled": true, "grossAmount": 100,
                            "cycle": "weekly", "startDate": "2026-03-02", "weeklyDay": 1, "scheduleVersion": 1,
                            "lastGeneratedNominalDate": "2026-03-02", "createdAt": "2026-03-01T00:00:00.000Z"})");
        map.update(json(fields));
        return DcaPlan::fromJson(map);
    };
    // The first save of a plan goes up as an upsert; the saves in the loop below find it stored
    // and go up as patches.
    runTask(controller().saveDcaPlan(plan("{}")));
    expectQueued("dca", "p-new", "upsert", nullptr);
    EXPECT_EQ(state().lastSyncMessage, "已同步到云端");

    struct Case {
        const char* change;
        std::int64_t version;
        // Whether the date of the last generated run is still there after the save.
        bool datekept;
        const char* message;
    };
    // Each row starts from the plan the row before has stored. A new amount or fee leaves the
    // schedule at version 1. Moving the weekday from 1 to 3 makes it version 2 and drops the last
    // generated date. Pausing with the weekday already at 3 is no change of schedule, so the
    // version stays 2 and the date given is kept.
    const Case cases[] = {
        {R"({"id": "p-other", "grossAmount": 200, "feeRate": 0.001})", 1, true, "定投计划已开启"},
        {R"({"id": "p-other", "weeklyDay": 3})", 2, false, "定投计划已开启"},
        {R"({"id": "p-other", "weeklyDay": 3, "enabled": false})", 2, true, "定投计划已暂停"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        const std::size_t from = publications().states.size();
        runTask(controller().saveDcaPlan(plan(c.change)));
        // The plan is given under another id but for the same fund and platform, so it must
        // replace the stored one, keep its id and not stand beside it.
        ASSERT_EQ(state().dcaPlans->size(), 1U);
        const DcaPlan& stored = state().dcaPlans->front();
        EXPECT_EQ(stored.id(), "p-new");
        EXPECT_EQ(stored.createdAt(), "2026-03-01T00:00:00.000Z");
        // The clock stands at 10:00 in China, and that wall time is what is written, with the Z at
        // its end.
        EXPECT_EQ(stored.updatedAt(), "2026-03-02T10:00:00.000Z");
        // The version continues from the stored plan: each row passes in 1, yet the last two must
        // end with 2.
        EXPECT_EQ(stored.scheduleVersion(), c.version);
        EXPECT_EQ(stored.lastGeneratedNominalDate().has_value(), c.datekept);
        expectQueued("dca", "p-new", "patch", nullptr);
        // The first text is the one shown at once, before the upload replaces it with its own.
        EXPECT_EQ(messagesSince(from).front(), c.message);
    }

    const Counts before = counts();
    // Removing a plan or a trade that does not exist returns quietly and must not queue a deletion
    // for the cloud.
    runTask(controller().removeDcaPlan("p-missing"));
    runTask(controller().deleteFundTransaction("000004", "tx:missing"));
    expectUnchangedSince(before);
    runTask(controller().removeDcaPlan("p-new"));
    EXPECT_TRUE(state().dcaPlans->empty());
    expectQueued("dca", "p-new", "delete", R"({"planId": "p-new"})");

    runTask(controller().deleteFundTransaction(" 000004 ", "tx:000004:1"));
    // It was the fund's only trade, so its entry goes altogether and no empty list is left.
    EXPECT_FALSE(state().transactions->contains("000004"));
    EXPECT_FALSE(payload()["transactions"].contains("000004"));
    // Deleting a trade removes the record alone; the shares it once added stay in the holding.
    EXPECT_TRUE(state().holdings->contains("holding:tiantian:000004"));
    expectQueued("transaction", "tx:000004:1", "delete",
                 R"({"code": "000004", "transactionId": "tx:000004:1"})");
}

// A large state's published form and baseline keep only their payload's residue: the edits, saves
// and uploads after it must take the sections left out from the facts. The same steps over the whole
// payload and over the residue write the same bytes to disk and to the cloud.
TEST_F(ControllerPortfolioTest, EditsSavesAndUploadsOverAKeptResidueWriteWhatTheWholePayloadWrote) {
    struct Outcome {
        // Records that the run really used the kept residue, so that two equal runs over whole
        // payloads cannot pass for a proof.
        bool residueShown = false;
        std::vector<std::string> written;
        std::string uploaded;
    };
    // Runs all the steps for one limit and returns what was written and uploaded. The limit is the
    // number of funds from which the payload is cut down to its residue.
    const auto run = [this](std::size_t residueFrom) {
        // Both runs must start at the same time, as the saved data may carry times taken from the
        // clock.
        clock_.setNow(kMondayMorning);
        persistence_.written.clear();
        cloud_.received.clear();
        // 000001 is watched and traded, without a holding: its removal keeps the fund only by
        // finding the trade in the payload.
        Json payload = json(kPortfolio);
        payload["transactions"]["000001"] = json(R"([{"id": "tx:000001:1", "code": "000001", "type": "buy",
                                                      "share": 5, "amount": 10, "date": "2025-01-03",
                                                      "timestamp": 2000}])");
        // These settings, the unknown key and the plan execution below are parts of the payload
        // that the steps do not edit, so they must survive every save unchanged.
        payload["customSettings"] = json(R"({"notificationSettings": {"fundEnabled": false}})");
        payload["x-newer"] = json(R"({"k": [1, null]})");
        payload["dcaExecutions"] =
            json(R"([{"id": "e1", "planId": "p1", "code": "000003", "status": "executed"}])");
        start(dumpJson(payload).c_str());
        // Set after loading, so the loaded state is still whole and the first edit is the one that
        // publishes under the new limit.
        controller().setPayloadResidueFunds(residueFrom);
        Outcome out;
        // Waits for the write to finish and keeps its exact text, one for each edit, so a
        // difference can be traced to the edit that caused it.
        const auto saved = [&] {
            runTask(persistence_.drainFuture());
            out.written.push_back(dumpJson(persistence_.written.at("u1")));
        };
        // Saves the groups just as they are; the point is to publish a state once under the new
        // limit.
        runTask(controller().savePortfolioGroups(*state().groups));
        saved();
        out.residueShown = PayloadCodec::isResidue(*state().rawPayload);
        // Each reads a section of the payload it edits: the holdings, the trades, the referenced codes.
        runTask(controller().saveHolding(fundPortfolio("000002"), "alipay", 10, 1.5, std::nullopt));
        saved();
        runTask(controller().deleteFundTransaction("000004", "tx:000004:1"));
        saved();
        runTask(controller().removeFundFromAll("000001"));
        saved();
        EXPECT_TRUE(controller().hasMeaningfulBusinessData());
        EXPECT_TRUE(runTask(controller().pushLocalToRemote()));
        // The earlier edits may have sent uploads too, so the last document is the one that
        // belongs to the push.
        out.uploaded = dumpJson(cloud_.documents().back().body);
        // Nothing may be left waiting or unwritten when the controller is destroyed, or it could
        // spill into the second run.
        openAllGates();
        runTask(persistence_.drainFuture());
        controller_.reset();
        return out;
    };
    // No portfolio reaches the largest possible number of funds, so this run keeps the whole
    // payload, while a limit of 1 is met by the four funds here.
    const Outcome whole = run(std::numeric_limits<std::size_t>::max());
    const Outcome kept = run(1);
    EXPECT_FALSE(whole.residueShown);
    EXPECT_TRUE(kept.residueShown);
    // Checked before the loop, which uses one index for both lists.
    ASSERT_EQ(kept.written.size(), whole.written.size());
    for (std::size_t i = 0; i < whole.written.size(); ++i) {
        EXPECT_EQ(kept.written[i], whole.written[i]) << "save " << i;
    }
    EXPECT_EQ(kept.uploaded, whole.uploaded);
    // What only the residue carries reaches the disk and the cloud too.
    EXPECT_NE(whole.written.back().find(R"("x-newer":{"k":[1,null]})"), std::string::npos);
    // Equal results alone would also hold if both runs lost this data, so its presence is checked
    // as well.
    EXPECT_NE(whole.written.back().find(R"("id":"e1")"), std::string::npos);
    EXPECT_NE(whole.uploaded.find(R"("fundEnabled":false)"), std::string::npos) << whole.uploaded;
}

// One call for each kind of write, all refused with the same text before anything is published,
// saved or queued. Add new kinds of write to this list.
TEST_F(ControllerPortfolioTest, EveryWriteNeedsASignedInUser) {
    start();
    account_.signOutNow();
    // The portfolio is still loaded after the sign-out and most calls name funds that exist in it,
    // so the refusal comes from the missing user and not from missing data.
    const std::vector<std::function<QCoro::Task<>()>> writes = {
        [this] { return controller().removeFundFromAll("000001"); },
        [this] { return controller().removeFundFromGroup("000001", "g1"); },
        [this] { return controller().moveFundToGroup("000001", "g1", "g2"); },
        [this] { return controller().savePortfolioGroups({}); },
        [this] { return controller().updateFundMemo("000001", "x"); },
        [this] { return controller().saveHolding(fundPortfolio("000001"), "tiantian", 1, 1, std::nullopt); },
        [this] { return controller().deleteHolding("000004", "tiantian"); },
        [this] {
            return controller().applyFundTrade({.fund = fundPortfolio("000004"), .share = 1, .amount = 1});
        },
        [this] { return controller().removeDcaPlan("p"); },
        [this] { return controller().deleteFundTransaction("000004", "tx:000004:1"); },
        [this]() -> QCoro::Task<> {
            // The import returns a result, so it is awaited inside a coroutine without one to fit
            // the list's type.
            auto importing = controller().addScannedFundsToScope({fundPortfolio("000009")}, "", std::nullopt,
                                                                 Json::object());
            co_await std::move(importing);
        },
    };
    // Taken after the sign-out, so whatever that itself publishes is not blamed on the writes.
    const Counts before = counts();
    for (const auto& write : writes) {
        EXPECT_EQ(failureText([&] { runTask(write()); }), "请先登录后再新增或修改数据");
    }
    expectUnchangedSince(before);
}

// ---- Search.

TEST_F(ControllerPortfolioTest, SearchFindsFollowedFundsWithoutTheWeb) {
    start();
    // The market search is made to fail, so the one hit must come from the followed funds, found
    // here by name.
    market_.searchFailures.push_back(failure("基金搜索源全部失败"));
    const auto found = runTask(controller().searchFunds("丙"));
    ASSERT_EQ(found.size(), 1U);
    EXPECT_EQ(found.front().code(), "000003");
}

// ---- Adding one fund with a refresh.

TEST_F(ControllerPortfolioTest, AddingOneFundToAllThenRefreshingIt) {
    start();
    market_.realtimeSummaries["000009"] = json(R"({"code": "000009", "name": "新基金全称", "gsz": 1.23})");
    const auto added = runTask(controller().addFundToAllAndRefresh(fundPortfolio("000009", "新基金")));
    ASSERT_TRUE(added);
    EXPECT_EQ(added->gsz(), 1.23);
    // The fund must be in the list of all funds, not just present as a fetched summary.
    EXPECT_TRUE(controller().isInAllFundPool(state(), "000009"));
    // The watch list went up as a snapshot patch; the refresh was saved locally only.
    ASSERT_EQ(queue_.enqueued.size(), 1U);
    expectQueued("config", "snapshot", "patch", R"({"source": "apk"})");
    EXPECT_EQ(state().lastSyncMessage, "已更新 新基金全称");

    // Already followed: no edit, no fetch.
    const Counts before = counts();
    // The stored fund is returned and not the one handed in, whose name is just made from the
    // code.
    const auto again = runTask(controller().addFundToAllAndRefresh(fundPortfolio("000009")));
    EXPECT_EQ(again->name(), "新基金全称");
    expectUnchangedSince(before);
    // Still the one fetch from the first call.
    EXPECT_EQ(market_.realtimeCalls.size(), 1U);
}

// ---- Screenshot import.

TEST_F(ControllerPortfolioTest, ImportingScreenshots) {
    struct Case {
        const char* name;
        // An empty text means all funds, an id means that group, and no value leaves the choice to
        // the platform.
        std::optional<std::string> group;
        std::optional<std::string> platform;
        // The recognised amounts by fund code, as raw text with separators, signs and words still
        // in it.
        const char* holdings;
        Queued queued;
        const char* message;
    };
    // The third row reads 1,000.00 despite the comma, a gain with a typographic minus, and 800
    // with words around it. In the last row a percentage and a negative number are no amounts, so
    // no holding is made and both funds go to the list of all funds.
    const Case cases[] = {
        {"to all",
         "",
         std::nullopt,
         "{}",
         {"fund", "ocr-watchlist-import", "upsert", json(R"({"codes": ["000003", "000009"]})")},
         "OCR 导入已同步到云端"},
        {"to a group",
         "g2",
         std::nullopt,
         "{}",
         {"group", "g2", "patch", json(R"({"addCodes": ["000003", "000009"]})")},
         "OCR 分组基金已同步到云端"},
        {"to a platform",
         std::nullopt,
         "zhifubao",
         R"({"000003": {"holdAmounts": "1,000.00", "holdGains": "\u2212100"}, "000009": {"holdAmounts": "约800元"}})",
         {"holding", "platform:alipay:ocr-import", "upsert",
          json(R"({"platform": "alipay", "codes": ["000003", "000009"]})")},
         "OCR 持仓已同步到云端"},
        {"to a platform where no amount reads: into all",
         std::nullopt,
         "alipay",
         R"({"000003": {"holdAmounts": "12%"}, "000009": {"holdAmounts": "-5"}})",
         {"fund", "ocr-watchlist-import", "upsert", json(R"({"codes": ["000003", "000009"]})")},
         "OCR 导入已同步到云端"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        // Cleared first, so 000003 is the one fund with a summary set up and 000009 has to rely on
        // what was recognised.
        market_.realtimeSummaries.clear();
        market_.realtimeSummaries["000003"] =
            json(R"({"code": "000003", "name": "丙", "dwjz": 2.0, "jzrq": "2026-02-27"})");
        runTask(controller().addScannedFundsToScope(
            {fundPortfolio("000003", "丙"), fundPortfolio("000009", "识别基金")}, c.group, c.platform,
            json(c.holdings)));
        expectQueued(c.queued.entityType, c.queued.entityId, c.queued.opType,
                     dumpJson(c.queued.patch).c_str());
        EXPECT_EQ(state().lastSyncMessage, c.message);
        // The fund without a fetched summary must not be lost on the way, whichever target it went
        // to.
        EXPECT_TRUE(state().fundsByCode->contains("000009"));
    }

    // The platform case: shares from the fetched NAV; without one the holding waits for its NAV.
    start();
    market_.realtimeSummaries["000003"] =
        json(R"({"code": "000003", "name": "丙", "dwjz": 2.0, "jzrq": "2026-02-27"})");
    market_.realtimeSummaries.erase("000009");
    runTask(controller().addScannedFundsToScope(
        {fundPortfolio("000003", "丙"), fundPortfolio("000009", "识别基金")}, std::nullopt, "alipay",
        json(R"({"000003": {"holdAmounts": "1,000", "holdGains": "100"},
                                                         "000009": {"holdAmounts": "800"}})")));
    const HoldingEntry* valued = state().holdings->find("holding:alipay:000003");
    ASSERT_NE(valued, nullptr);
    // An amount of 1,000 at a NAV of 2.0 makes 500 shares, and taking off the gain of 100 leaves a
    // cost of 900.
    EXPECT_EQ(valued->share(), 500);
    EXPECT_EQ(valued->costAmount(), 900);
    const HoldingEntry* waiting = state().holdings->find("holding:alipay:000009");
    ASSERT_NE(waiting, nullptr);
    // Without a NAV the amount cannot be turned into shares, so they stay 0 and the holding is
    // marked as waiting.
    EXPECT_EQ(waiting->share(), 0);
    EXPECT_EQ(waiting->raw()["pendingNav"], true);
    // Funds imported as holdings are not put on the watch list too.
    EXPECT_EQ(sortedWatchCodes(), (Strings{"000001", "000002"}));
}

// Compares the returned summary with the state, so each fund the screenshot showed is accounted
// for in both.
TEST_F(ControllerPortfolioTest, AMixedScreenshotImportLosesNoFundAndSaysWhereEachWent) {
    struct Case {
        const char* name;
        std::optional<std::string> group;
        const char* holdings;
        // In order: the codes held, their platform, the codes added without a holding, and the
        // group.
        ScannedFundsImport expected;
    };
    // 1,000 is an amount and 12.5% is not, so the first row splits the funds between the platform
    // and the list of all. In the second 000009 has no entry at all and is treated like an
    // unreadable one.
    const Case cases[] = {
        {"one amount reads: held, the other into all",
         std::nullopt,
         R"({"000003": {"holdAmounts": "1,000"}, "000009": {"holdAmounts": "12.5%"}})",
         {{"000003"}, "alipay", {"000009"}, ""}},
        {"no amount reads: all into all",
         std::nullopt,
         R"({"000003": {"holdAmounts": "--"}})",
         {{}, "", {"000003", "000009"}, ""}},
        {"a group without holdings", "g1", "{}", {{}, "", {"000003", "000009"}, "g1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        // Empties g1, which holds 000003 in the sample portfolio; otherwise the group check below
        // would pass for that fund without any import.
        runTask(controller().savePortfolioGroups({json(R"({"id": "g1", "name": "白酒", "codes": []})")}));
        market_.realtimeSummaries["000003"] =
            json(R"({"code": "000003", "name": "丙", "dwjz": 2.0, "jzrq": "2026-02-27"})");
        const ScannedFundsImport outcome = runTask(controller().addScannedFundsToScope(
            {fundPortfolio("000003", "丙"), fundPortfolio("000009", "识别基金")}, c.group, "alipay",
            json(c.holdings)));
        EXPECT_EQ(outcome, c.expected);
        // Every recognised fund is held, watched or in the group.
        for (const char* code : {"000003", "000009"}) {
            const bool held = state().holdings->contains(std::string("holding:alipay:") + code);
            const bool watched = state().watchCodes->contains(code);
            const std::vector<std::string> groups = controller().relatedGroupNamesForFund(state(), code);
            EXPECT_TRUE(held || watched || !groups.empty()) << code;
        }
        // Compares addresses to single out the first row, the only one that both makes a holding
        // and adds a fund to all.
        if (&c == &cases[0]) {
            // As it reaches the cloud: the holdings, and the funds added to all.
            expectQueued("holding", "platform:alipay:ocr-import", "upsert",
                         R"({"platform":"alipay","codes":["000003"],"addCodes":["000009"]})");
        }
    }
}

// The amount of 50 at a NAV of 1.0 makes 50 shares, which replace the earlier 100 instead of being
// added. The old purchase date goes with the old holding.
TEST_F(ControllerPortfolioTest, AScreenshotHoldingReplacesTheOneOnThatPlatform) {
    start();
    market_.realtimeSummaries["000004"] =
        json(R"({"code": "000004", "name": "丁", "dwjz": 1.0, "jzrq": "2026-02-27"})");
    runTask(controller().addScannedFundsToScope({fundPortfolio("000004", "丁")}, std::nullopt, "tiantian",
                                                json(R"({"000004": {"holdAmounts": "50"}})")));
    const HoldingEntry* holding = state().holdings->find("holding:tiantian:000004");
    ASSERT_NE(holding, nullptr);
    EXPECT_EQ(holding->share(), 50);
    EXPECT_FALSE(holding->firstPurchaseDate());
}

// The import waits for fetched figures before it edits anything, so the user may change meanwhile.
// It then ends without an error and without a trace, while a group that is gone is an error the
// user sees.
TEST_F(ControllerPortfolioTest, AScreenshotImportStopsWhenTheUserChangesOrTheGroupWentAway) {
    start();
    // Holds the fetch, so the change of user falls between the start of the import and its edit.
    market_.realtimeGate.close();
    PendingTask import(controller().addScannedFundsToScope({fundPortfolio("000003")}, std::nullopt, "alipay",
                                                           json(R"({"000003": {"holdAmounts": "100"}})")));
    const Counts before = counts();
    account_.signIn("u2");
    market_.realtimeGate.open();
    ASSERT_TRUE(import.isDone());
    // Getting the result would throw again whatever the import threw, so this shows that it gave
    // up quietly.
    EXPECT_NO_THROW(import.get());
    expectUnchangedSince(before);

    // A group deleted after the screen offered it.
    start();
    // The new list has no g2, which deletes that group before the import names it.
    runTask(controller().savePortfolioGroups({json(R"({"id": "g1", "name": "白酒", "codes": ["000003"]})")}));
    const Counts afterDelete = counts();
    EXPECT_EQ(failureText([&] {
                  runTask(controller().addScannedFundsToScope({fundPortfolio("000003")}, "g2", std::nullopt,
                                                              Json::object()));
              }),
              "目标分组不存在");
    expectUnchangedSince(afterDelete);
}

// ---- Detail-module cache.

TEST_F(ControllerPortfolioTest, DetailCachesKeepFollowedFundsLocallyOnly) {
    start();
    const Counts before = counts();
    // The first of three calls that must do nothing: a fund that is not followed, a snapshot for
    // another user than the one signed in, and artifacts with nothing in them.
    runTask(controller().cacheFundDetailSnapshot(
        fundPortfolio("000099", "未关注", R"({"detail": {"reportDate": "2025-12-31"}})"), "u1"));
    runTask(controller().cacheFundDetailSnapshot(fundPortfolio("000001", "甲", R"({"detail": {}})"), "u2"));
    runTask(controller().cacheFundDetailArtifacts("000001", json("{}"), "u1"));
    expectUnchangedSince(before);

    // Read before the two calls that do store something, and compared at the end.
    const auto version = controller().businessMutationVersion();
    runTask(controller().cacheFundDetailSnapshot(
        fundPortfolio("000001", "甲", R"({"detail": {"reportDate": "2025-12-31"}})"), "u1"));
    EXPECT_EQ(state().lastSyncMessage, "已缓存 000001 详情");
    EXPECT_EQ(state().lastRefreshAt, clock_.now());
    // The history comes as a second module, and its record has to be added beside the one for the
    // detail.
    runTask(controller().cacheFundDetailArtifacts(
        "000001", json(R"({"history": {"rows": [{"date": "2026-02-27"}]}})"), "u1"));
    const Json& records = state().fundsByCode->find("000001")->raw()["moduleCacheMeta"];
    // Each record takes its date from its own data: the report date for the detail, the row's date
    // for the history.
    EXPECT_EQ(records["detail"]["lastDataDate"], "2025-12-31");
    EXPECT_EQ(records["history"]["lastDataDate"], "2026-02-27");
    // One save for each of the two calls that stored something; the three ignored calls before
    // added none.
    EXPECT_EQ(persistence_.saves.size(), before.saves + 2);
    EXPECT_EQ(persistence_.written.at("u1")["funds"][0]["moduleCacheMeta"]["history"]["ttlCategory"],
              "daily");
    EXPECT_EQ(queue_.enqueued.size(), before.queued);
    EXPECT_EQ(controller().businessMutationVersion(), version);
}

} // namespace
