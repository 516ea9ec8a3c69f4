/*
 * Runs the watchlist's fund actions without any window: a scripted port answers the menus and
 * dialogs, and the checks read the controller's state, the recorded requests and the snack
 * messages. The fixture loads one fixed account, builds a page model for a scope and puts the
 * flows on top of it. A test queues its answers first, then runs a flow, since the flow takes them
 * as it asks. Expected results depend on the scope held by both the page and the link, so the two
 * are set together. The tests without the fixture check the rules for move targets, the length
 * limit of a note and the reading of reminder values.
 */
#include "app/widgets/snack_bar_service.h"
#include "core/json/json_text.h"
#include "features/watchlist/actions/fund_action_rules.h"
#include "features/watchlist/actions/watchlist_action_flows.h"
#include "features/watchlist/editors/fund_note_editors.h"
#include "features/watchlist/watchlist_page_link.h"
#include "features/watchlist/watchlist_page_model.h"
#include "support/controller_fixture.h"
#include "support/scripted_ui_port.h"

namespace varnelo::testing {
namespace {

using Codes = std::vector<std::string>;

// 甲 in two groups, 乙 in one, 丙 only in g1; 丁 held on both platforms, 戊 on alipay only, 己 not held.
const char* const kActionPayload = R"({
    "funds": [
        {"code": "000001", "name": "甲", "dwjz": 2.0, "jzrq": "2026-02-27", "memo": "旧备注",
         "reminderChangeRange": 2.5, "reminderNavTarget": 1.2},
        {"code": "000002", "name": "乙", "dwjz": 1.0, "jzrq": "2026-02-27"},
        {"code": "000003", "name": "丙", "dwjz": 1.0, "jzrq": "2026-02-27"},
        {"code": "000004", "name": "丁", "dwjz": 1.5, "jzrq": "2026-02-27"},
        {"code": "000005", "name": "戊", "dwjz": 1.0, "jzrq": "2026-02-27"},
        {"code": "000006", "name": "己", "dwjz": 1.0, "jzrq": "2026-02-27"}
    ],
    "watchCodes": ["000001", "000002", "000004", "000005", "000006"],
    "groups": [{"id": "g1", "name": "白酒", "sort": 0, "codes": ["000001", "000003"]},
               {"id": "g2", "name": "医药", "sort": 1, "codes": ["000001", "000002"]},
               {"id": "g3", "name": "港股", "sort": 2, "codes": []}],
    "platformHoldings": {
        "holding:tiantian:000004": {"share": 100, "costAmount": 90},
        "holding:alipay:000004": {"share": 50, "costAmount": 60},
        "holding:alipay:000005": {"share": 10, "costAmount": 10}
    }
})";

// Stands for the shell. The scope and group are plain fields that a test sets before the page is
// built, and the setters do nothing, so a flow cannot change the selection through this link and
// no change signal is sent.
class ActionFlowsLink final : public WatchlistPageLink {
public:
    std::string scope = "all";
    std::string groupId;

    std::optional<std::string> sessionUserId() const override { return "u1"; }
    std::optional<std::string> stateError() const override { return std::nullopt; }
    bool isFundSearchRequested() const override { return false; }
    void setFundSearchRequested(bool) override {}
    void setSelectedGroupId(const std::string&) override {}
    std::string sharedScope() const override { return scope; }
    std::string selectedGroupId() const override { return groupId; }
};

class WatchlistActionFlowsTest : public ControllerTest {
protected:
    // The snack connection is made before the first restart, so messages shown while the page is
    // being built are collected too and then cleared with the rest.
    void SetUp() override {
        QObject::connect(&snackBars_, &SnackBarService::shown,
                         [this](const QString& text) { snacks_.push_back(text.toStdString()); });
        restart("all", "");
    }
    // The flows were built on the page and the page on the controller, so they go in that order
    // before the base fixture tears down.
    void TearDown() override {
        flows_.reset();
        page_.reset();
        ControllerTest::TearDown();
    }
    // A fresh account state and a page of `scope` (the shell's shared selection says the same).
    void restart(std::string scope, std::string groupId) {
        // The flows refer to the page, so they are dropped first.
        flows_.reset();
        page_.reset();
        // When an earlier state exists, its saves are let through and drained before the new
        // account is loaded; otherwise a late save of one table row could run into the next.
        if (controller_) {
            openAllGates();
            runTask(persistence_.drainFuture());
        }
        loaded("u1", json(kActionPayload));
        // The link takes its copies here because the fields below move both strings away.
        link_.scope = scope;
        link_.groupId = groupId;
        page_ = std::make_unique<WatchlistPageModel>(controller(), link_, clock_,
                                                     WatchlistPageModel::Fields{.scope = std::move(scope),
                                                                                .groupId = std::move(groupId),
                                                                                .active = false});
        flows_ = std::make_unique<WatchlistActionFlows>(*page_, link_, controller(), port_, snackBars_);
        // Work that became due while building runs now. Both message stores are emptied after it,
        // since snacks() joins the shown and the queued ones and a row must start with none.
        clock_.runDue();
        snacks_.clear();
        snackBars_.clear();
    }
    // Both calls are toggles: the page must not be selecting yet, and a code given twice would end
    // up unselected. A page fresh from restart() meets the first condition.
    void select(const Codes& codes) {
        page_->toggleSelectionMode();
        for (const std::string& code : codes) {
            page_->toggleSelected(QString::fromStdString(code));
        }
    }
    // The code must exist in the loaded payload, as the lookup result is used unchecked. The fund
    // is returned by value, so a flow can take it while an edit replaces the state.
    FundSummary fund(const std::string& code) const { return *controller_->state()->fundsByCode->find(code); }
    // Gives the codes in their stored order, so the tests also fix where a moved fund lands. A
    // missing group gives a marker text, which keeps it apart from a group that exists but is
    // empty.
    Codes groupCodes(const std::string& id) const {
        for (const Json& group : controller_->portfolioGroups(*controller_->state())) {
            if (asString(jsonField(group, "id")) == id) {
                Codes codes;
                for (const Json& code : jsonField(group, "codes")) {
                    codes.push_back(normalizeCode(code));
                }
                return codes;
            }
        }
        return {"<no group>"};
    }
    Codes watched() const { return watchCodesOf(*controller_->state()); }
    // Keys come in the order of the holdings container, and the expected lists follow the payload:
    // the tiantian key of 000004 stands before its alipay key, which is not alphabetical.
    Codes holdingKeys() const {
        Codes keys;
        for (const auto& [key, holding] : *controller_->state()->holdings) {
            keys.push_back(key);
        }
        return keys;
    }
    // Waits until the flow started through an invokable has shown its last message.
    void settleFlow(std::size_t messages) {
        // Counts messages since the last clear, including queued ones, so a second wait in the
        // same test asks for 2. A time-out returns from this helper, not from the test that called
        // it.
        ASSERT_TRUE(processEventsUntil([&] { return snacks().size() >= messages; }));
    }

    // The link, port and snack bars are declared before the page and the flows that refer to them,
    // so they are destroyed after them.
    ActionFlowsLink link_;
    ScriptedUiPort port_;
    SnackBarService snackBars_{clock_};
    // Every message so far: those shown, then those still waiting their turn.
    std::vector<std::string> snacks() const {
        // The fake clock does not move on by itself, so a first message stays up while later ones
        // wait. Reading only the shown ones would miss the second message of a test.
        std::vector<std::string> all = snacks_;
        for (const QString& text : snackBars_.queuedTexts()) {
            all.push_back(text.toStdString());
        }
        return all;
    }
    Codes snacks_;
    std::unique_ptr<WatchlistPageModel> page_;
    std::unique_ptr<WatchlistActionFlows> flows_;
};

// Of the four raw groups, the one with a blank id and the one with no id can never be targets. The
// group g2 has no name and appears under the placeholder name.
TEST(FundActionRulesTest, MoveCandidatesAndSource) {
    const JsonList groups = json(R"([{"id": "g1", "name": "白酒"}, {"id": " ", "name": "坏"},
                                     {"name": "无编号"}, {"id": "g2"}])")
                                .get<JsonList>();
    struct Case {
        const char* scope;
        const char* groupId;
        Codes candidates;
        std::optional<std::string> source;
    };
    // In scope "group" with g1, the two usable groups lose g1 and leave only the unnamed g2. A
    // blank group id gives no source, so both stay. In scope "all" the id g1 is ignored: nothing
    // is left out and there is no source group.
    const Case cases[] = {
        {"group", "g1", {"未命名分组"}, "g1"},
        {"group", "  ", {"白酒", "未命名分组"}, std::nullopt},
        {"all", "g1", {"白酒", "未命名分组"}, std::nullopt},
        {"holding", "", {"白酒", "未命名分组"}, std::nullopt},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(std::string(row.scope) + "/" + row.groupId);
        Codes names;
        for (const Json& group : moveCandidates(groups, row.scope, row.groupId)) {
            names.push_back(groupDisplayName(group));
        }
        EXPECT_EQ(names, row.candidates);
        EXPECT_EQ(moveSourceGroup(row.scope, row.groupId), row.source);
    }
}

// Each row starts from a fresh account, selects its funds, accepts the confirmation and then
// compares the watch list, g1 and the holdings. Checking all three in each row shows that a delete
// in one scope leaves the other data alone.
TEST_F(WatchlistActionFlowsTest, BatchDeleteDispatchesByScope) {
    struct Case {
        const char* scope;
        const char* groupId;
        Codes selected;
        const char* confirmText;
        Codes watched;
        Codes g1;
        Codes holdings;
    };
    const Codes allHoldings{"holding:tiantian:000004", "holding:alipay:000004", "holding:alipay:000005"};
    const Codes allWatched{"000001", "000002", "000004", "000005", "000006"};
    // First row: g1 holds 000001 and 000003, both are removed and g1 ends empty. The watch list
    // stays as it was, so 000003, which was not watched before, is not added to it either.
    const Case cases[] = {
        {"group", "g1", {"000003", "000001"}, "将从当前分组移除 2 只基金。", allWatched, {}, allHoldings},
        // A group page without a group id removes from "全部".
        {"group",
         " ",
         {"000001"},
         "将从当前分组移除 1 只基金。",
         {"000002", "000004", "000005", "000006"},
         {"000003"},
         allHoldings},
        {"tiantian",
         "",
         {"000004"},
         "将删除 1 只基金在当前持仓范围内的数据及对应收益账本。",
         allWatched,
         {"000001", "000003"},
         {"holding:alipay:000004", "holding:alipay:000005"}},
        {"alipay",
         "",
         {"000004"},
         "将删除 1 只基金在当前持仓范围内的数据及对应收益账本。",
         allWatched,
         {"000001", "000003"},
         {"holding:tiantian:000004", "holding:alipay:000005"}},
        // Two platforms, one, none: the fund without a holding is skipped but counted.
        {"holding",
         "",
         {"000004", "000005", "000006"},
         "将删除 3 只基金在当前持仓范围内的数据及对应收益账本。",
         allWatched,
         {"000001", "000003"},
         {}},
        {"all",
         "",
         {"000001", "000006"},
         "将从全部及相关分组移除 2 只基金，持仓数据不会删除。",
         {"000002", "000004", "000005"},
         {"000003"},
         allHoldings},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(std::string(row.scope) + "/" + row.groupId);
        restart(row.scope, row.groupId);
        select(row.selected);
        // The answer has to be queued before the flow runs, because the flow asks while runTask is
        // driving it.
        port_.script(QStringLiteral("confirm"), UiResult::accept(true));
        runTask(flows_->deleteSelected());
        // The port is not reset between rows and its requests pile up, so the row's own
        // confirmation is the last one.
        EXPECT_EQ(port_.requests().back().arguments.value(QStringLiteral("message")).toString().toStdString(),
                  row.confirmText);
        EXPECT_EQ(watched(), row.watched);
        EXPECT_EQ(groupCodes("g1"), row.g1);
        EXPECT_EQ(holdingKeys(), row.holdings);
        // The message counts the selected funds, not the removed records: the "holding" row
        // reports 3 although 000006 has no holding to delete.
        EXPECT_EQ(snacks(), Codes{"已处理 " + std::to_string(row.selected.size()) + " 只基金"});
        // A finished batch leaves selection mode and empties the selection, whereas a cancelled or
        // failed one keeps the mode on.
        EXPECT_FALSE(page_->isSelectionMode());
        EXPECT_TRUE(page_->selectedCodes().values().empty());
    }
}

// Goes through the action menu with "deleteFund" as the answer. The row decides whether a
// confirmation follows, which text it shows and which lists lose the fund.
TEST_F(WatchlistActionFlowsTest, SingleDeleteDispatchesByTheSharedScope) {
    struct Case {
        const char* scope;
        const char* groupId;
        const char* code;
        const char* confirmText; // empty: no confirmation
        const char* snack;
        Codes watched;
        Codes g1;
        Codes holdings;
    };
    const Codes allHoldings{"holding:tiantian:000004", "holding:alipay:000004", "holding:alipay:000005"};
    const Codes allWatched{"000001", "000002", "000004", "000005", "000006"};
    // Leaving a single group asks nothing and touches only that group. Deleting from "全部" also
    // clears the groups and names them first: 000001 is in g1 and g2, so the text lists both and
    // g1 keeps only 000003, while 000006 is in no group and gets the shorter text.
    const Case cases[] = {
        {"group", "g1", "000001", "", "已从分组移除 甲", allWatched, {"000003"}, allHoldings},
        {"all",
         "",
         "000001",
         "这会把 甲 从全部删除，并同时从以下分组移除：白酒、医药",
         "已从全部及相关分组删除 甲",
         {"000002", "000004", "000005", "000006"},
         {"000003"},
         allHoldings},
        {"all",
         "",
         "000006",
         "这会把 己 从全部中删除。",
         "已从全部删除 己",
         {"000001", "000002", "000004", "000005"},
         {"000001", "000003"},
         allHoldings},
        // A group scope without a group id asks and removes from "全部".
        {"group",
         " ",
         "000003",
         "这会把 丙 从全部删除，并同时从以下分组移除：白酒",
         "已从全部及相关分组删除 丙",
         allWatched,
         {"000001"},
         allHoldings},
        // On the holding pages the single delete removes the fund from "全部"; its holding stays.
        {"holding",
         "",
         "000004",
         "这会把 丁 从全部中删除。",
         "已从全部删除 丁",
         {"000001", "000002", "000005", "000006"},
         {"000001", "000003"},
         allHoldings},
        {"alipay",
         "",
         "000005",
         "这会把 戊 从全部中删除。",
         "已从全部删除 戊",
         {"000001", "000002", "000004", "000006"},
         {"000001", "000003"},
         allHoldings},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(std::string(row.scope) + "/" + row.code);
        restart(row.scope, row.groupId);
        port_.script(WatchlistActionFlows::kActionMenuKind, UiResult::accept(QStringLiteral("deleteFund")));
        // A confirm answer is queued just for the rows that ask, so that none is left over for a
        // later row.
        const bool confirms = row.confirmText[0] != '\0';
        if (confirms) {
            port_.script(QStringLiteral("confirm"), UiResult::accept(true));
        }
        // Requests pile up over the rows, so this count is also the index of the row's menu
        // request, with its confirmation right after it.
        const std::size_t before = port_.requests().size();
        runTask(flows_->fundActions(fund(row.code)));
        // One request means the menu alone, two mean the menu and a confirmation. The count
        // therefore also proves that a removal from g1 did not ask. It is an ASSERT because the
        // next lines index into the list.
        ASSERT_EQ(port_.requests().size(), before + (confirms ? 2 : 1));
        // Moving is offered in the scopes "all" and "group", even when the group id is blank, and
        // not on the holding pages.
        const bool canMove = std::string(row.scope) == "all" || std::string(row.scope) == "group";
        EXPECT_EQ(port_.requests()[before].arguments.value(QStringLiteral("canMove")).toBool(), canMove);
        if (confirms) {
            EXPECT_EQ(
                port_.requests().back().arguments.value(QStringLiteral("message")).toString().toStdString(),
                row.confirmText);
        }
        EXPECT_EQ(snacks(), Codes{row.snack});
        EXPECT_EQ(watched(), row.watched);
        EXPECT_EQ(groupCodes("g1"), row.g1);
        EXPECT_EQ(holdingKeys(), row.holdings);
    }
}

// Breaks off at four points in turn: the menu, the delete confirmation, the move dialog and the
// batch confirmation. None of them may save, show a message or end the selection.
TEST_F(WatchlistActionFlowsTest, ClosingTheMenuOrCancellingChangesNothing) {
    // The later count is compared with this one rather than with zero, so saves made while the
    // account was set up do not matter.
    const std::size_t saves = persistence_.saves.size();
    port_.script(WatchlistActionFlows::kActionMenuKind, UiResult::dismissed());
    runTask(flows_->fundActions(fund("000001")));
    port_.script(WatchlistActionFlows::kActionMenuKind, UiResult::accept(QStringLiteral("deleteFund")));
    port_.script(QStringLiteral("confirm"), UiResult::dismissed());
    runTask(flows_->fundActions(fund("000001")));
    port_.script(WatchlistActionFlows::kActionMenuKind, UiResult::accept(QStringLiteral("moveGroup")));
    port_.script(WatchlistActionFlows::kMoveDialogKind, UiResult::dismissed());
    runTask(flows_->fundActions(fund("000001")));
    // Selected last, so the single actions above run with selection mode off and the final check
    // concerns the batch alone.
    select({"000001"});
    port_.script(QStringLiteral("confirm"), UiResult::dismissed());
    runTask(flows_->deleteSelected());
    EXPECT_EQ(persistence_.saves.size(), saves);
    EXPECT_TRUE(snacks().empty());
    EXPECT_TRUE(page_->isSelectionMode());
}

TEST_F(WatchlistActionFlowsTest, MoveFromAGroupOrIntoOne) {
    // In the group g1 the fund leaves g1; the candidates leave out g1.
    restart("group", "g1");
    port_.script(WatchlistActionFlows::kActionMenuKind, UiResult::accept(QStringLiteral("moveGroup")));
    // The answer is an index into the offered options, not into all groups. With g1 left out the
    // options are 医药 and 港股, so 0 means g2.
    port_.script(WatchlistActionFlows::kMoveDialogKind, UiResult::accept(0));
    runTask(flows_->fundActions(fund("000003")));
    EXPECT_EQ(snacks(), Codes{"已将 丙 移动到 医药"});
    const QVariantMap dialog = port_.requests().back().arguments;
    EXPECT_EQ(dialog.value(QStringLiteral("message")).toString(), QStringLiteral("请选择 丙 要移动到的分组"));
    EXPECT_EQ(dialog.value(QStringLiteral("options")).toStringList(),
              (QStringList{QStringLiteral("医药"), QStringLiteral("港股")}));
    // A move out of g1 takes the fund away there and appends it to the target: g2 goes from
    // 000001, 000002 to those two plus 000003.
    EXPECT_EQ(groupCodes("g1"), Codes{"000001"});
    EXPECT_EQ(groupCodes("g2"), (Codes{"000001", "000002", "000003"}));
    // From "全部" the fund is added to the target.
    restart("all", "");
    port_.script(WatchlistActionFlows::kActionMenuKind, UiResult::accept(QStringLiteral("moveGroup")));
    // From "全部" no group is left out, so the same kind of index now counts all three groups and 2
    // means g3.
    port_.script(WatchlistActionFlows::kMoveDialogKind, UiResult::accept(2));
    runTask(flows_->fundActions(fund("000006")));
    EXPECT_EQ(groupCodes("g3"), Codes{"000006"});
    // The wording tells the cases apart: a fund with a source group is moved, one without is
    // added.
    EXPECT_EQ(snacks(), Codes{"已将 己 加入 港股"});

    // Batch: from g1 to g2, one after another.
    restart("group", "g1");
    // 000001 is already in g2. The batch still takes it out of g1 but does not list it twice in
    // g2, so g2 ends with three codes and not four.
    select({"000003", "000001"});
    port_.script(WatchlistActionFlows::kMoveDialogKind, UiResult::accept(0));
    runTask(flows_->moveSelected());
    EXPECT_EQ(port_.requests().back().arguments.value(QStringLiteral("message")).toString(),
              QStringLiteral("将 2 只基金移动或加入目标分组"));
    EXPECT_EQ(groupCodes("g1"), Codes{});
    // The restart brought g2 back to 000001 and 000002, so the 000003 here comes from this batch
    // and not from the single move above.
    EXPECT_EQ(groupCodes("g2"), (Codes{"000001", "000002", "000003"}));
    EXPECT_EQ(snacks(), Codes{"已移动 2 只基金"});
    EXPECT_FALSE(page_->isSelectionMode());
}

TEST_F(WatchlistActionFlowsTest, WithoutATargetGroupMovesSayWhy) {
    Json payload = json(kActionPayload);
    // With g1 as the only group and also the page's own group, leaving out the source leaves no
    // candidate at all.
    payload["groups"] = json(R"([{"id": "g1", "name": "白酒", "sort": 0, "codes": ["000001"]}])");
    // Follows the steps of restart(), which cannot be used here because it loads the fixed payload
    // with three groups.
    flows_.reset();
    page_.reset();
    openAllGates();
    runTask(persistence_.drainFuture());
    loaded("u1", payload);
    link_.scope = "group";
    link_.groupId = "g1";
    page_ = std::make_unique<WatchlistPageModel>(
        controller(), link_, clock_, WatchlistPageModel::Fields{.scope = "group", .groupId = "g1"});
    flows_ = std::make_unique<WatchlistActionFlows>(*page_, link_, controller(), port_, snackBars_);
    clock_.runDue();

    port_.script(WatchlistActionFlows::kActionMenuKind, UiResult::accept(QStringLiteral("moveGroup")));
    runTask(flows_->fundActions(fund("000001")));
    select({"000001"});
    runTask(flows_->moveSelected());
    // The single action and the batch each have their own text, in the order in which they ran.
    EXPECT_EQ(snacks(), (Codes{"暂无可迁移的目标分组", "暂无可用的目标分组"}));
    // The one request is the action menu of the single fund. Neither path opens a move dialog with
    // an empty list, and the batch asks nothing at all.
    EXPECT_EQ(port_.requests().size(), 1U);
    EXPECT_TRUE(page_->isSelectionMode());
}

TEST_F(WatchlistActionFlowsTest, AControllerFailureMidBatchStopsThereAndKeepsTheSelection) {
    restart("all", "");
    select({"000001", "000002", "000006"});
    // The user signs out while the first fund's edit is saved: the second call is refused.
    int persists = 0;
    // The hook runs on a save, which is the moment when the first fund's move has been accepted
    // and the second has not begun. The counter keeps later saves from signing out again.
    persistence_.onPersist = [&](const FakePersistence::Save&) {
        if (++persists == 1) {
            account_.signOutNow();
        }
    };
    // No group is left out in scope "all", so index 2 is g3.
    port_.script(WatchlistActionFlows::kMoveDialogKind, UiResult::accept(2));
    // This entry point gives the test no task to run, so its end is seen by waiting for its
    // message.
    flows_->moveSelectedFunds();
    settleFlow(1);
    EXPECT_EQ(snacks(), Codes{"请先登录后再新增或修改数据"});
    // The fund was added to g3 without leaving its groups, so g2 is unchanged. The first edit is
    // not rolled back: g3 keeps 000001 while the other two funds never arrive.
    EXPECT_EQ(groupCodes("g2"), (Codes{"000001", "000002"}));
    EXPECT_EQ(groupCodes("g3"), Codes{"000001"});
    EXPECT_TRUE(page_->isSelectionMode());
    // The selection is kept whole, with the fund that was already moved still in it.
    EXPECT_EQ(page_->selectedCodes().values(), (Codes{"000001", "000002", "000006"}));

    // A single action's failure ends in its message too.
    persistence_.onPersist = nullptr;
    port_.script(WatchlistActionFlows::kActionMenuKind, UiResult::accept(QStringLiteral("deleteFund")));
    port_.script(QStringLiteral("confirm"), UiResult::accept(true));
    flows_->showFundActions(QStringLiteral("000006"));
    // Waits for 2 because the batch's message above is still counted.
    settleFlow(2);
    EXPECT_EQ(snacks().back(), "请先登录后再新增或修改数据");
}

TEST_F(WatchlistActionFlowsTest, APageGoneDuringTheDialogIsLeftAlone) {
    select({"000001"});
    // No answer is scripted, so the flow stops at its confirmation and the task stays open while
    // the objects around it are destroyed.
    auto deleting = PendingTask<void>(flows_->deleteSelected());
    ASSERT_EQ(port_.waitingCount(), 1U);
    // Taken while the dialog is open, so any save after this point would come from the resumed
    // flow.
    const std::size_t saves = persistence_.saves.size();
    flows_.reset();
    page_.reset();
    // The answer is an acceptance on purpose: with a dismissal the flow would stop anyway, and the
    // test would not show that it notices the missing page. The task must still finish.
    port_.answerNext(UiResult::accept(true));
    ASSERT_TRUE(deleting.wait());
    EXPECT_EQ(persistence_.saves.size(), saves);
    EXPECT_TRUE(snacks().empty());
}

TEST(FundNoteEditorsTest, MemoDraftCutsAStoredNoteAt200Characters) {
    FundMemoDraft draft;
    // Loading a stored note cuts it at the limit, unlike an edit through setText, which is refused
    // as a whole when it goes past it.
    draft.load(QString(250, QChar(u'字')));
    EXPECT_EQ(draft.text().size(), 200);
    EXPECT_EQ(draft.counterText(), QStringLiteral("200/200"));
    // A character outside the BMP counts once and is never split.
    const QString emoji = QString::fromUtf8("😀");
    // This is 201 characters in 203 UTF-16 units. The cut keeps 199 letters and one emoji, which
    // is 200 characters in 201 units; a cut by units would leave half of a surrogate pair.
    draft.load(QString(199, QChar(u'a')) + emoji + emoji);
    EXPECT_EQ(draft.text(), QString(199, QChar(u'a')) + emoji);
    EXPECT_EQ(FundMemoDraft::characterCount(draft.text()), 200);
    // A field that showed the longer text hears that the text is the cut one.
    int changes = 0;
    // Connected after the loads, so the count covers only the edit below.
    QObject::connect(&draft, &FundMemoDraft::textChanged, [&] { ++changes; });
    draft.setText(draft.text() + QStringLiteral("b"));
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(FundMemoDraft::characterCount(draft.text()), 200);
}

// Typing into a full note refuses the keystroke or the paste; it never cuts the note's end.
TEST(FundNoteEditorsTest, AnEditPastTheLimitKeepsTheNoteWhole) {
    // The tail has 8 characters, so 192 + 8 fills the note exactly. Its end carries a price, which
    // makes a cut at the end visible in the comparison.
    const QString note = QString(192, QChar(u'记')) + QStringLiteral("止损价1.05元");
    ASSERT_EQ(FundMemoDraft::characterCount(note), 200);
    const QString emoji = QString::fromUtf8("😀");
    struct Case {
        const char* what;
        QString edited;
        QString kept;
    };
    // The first three rows and the emoji would reach 201 characters and the paste 208, so the old
    // note stays. Replacing two characters by two keeps 200 and removing the last gives 199; both
    // are taken.
    const Case cases[] = {
        {"typed at the start", QStringLiteral("x") + note, note},
        {"typed in the middle", note.left(100) + QStringLiteral("x") + note.mid(100), note},
        {"typed at the end", note + QStringLiteral("x"), note},
        {"pasted at the start", QStringLiteral("止损价1.05元") + note, note},
        {"a character outside the BMP", note + emoji, note},
        {"a selection replaced by as many", QStringLiteral("ab") + note.mid(2),
         QStringLiteral("ab") + note.mid(2)},
        {"the end removed", note.left(199), note.left(199)},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.what);
        FundMemoDraft draft;
        draft.setText(note);
        // Connected after the full note is set, so a count of 1 belongs to the edit of this row.
        int changes = 0;
        QObject::connect(&draft, &FundMemoDraft::textChanged, [&] { ++changes; });
        draft.setText(row.edited);
        EXPECT_EQ(draft.text(), row.kept);
        // The field hears of a refusal too, so it shows the kept note again.
        EXPECT_EQ(changes, 1);
    }
    FundMemoDraft short_;
    // 199 letters plus one emoji make 200 characters but 201 UTF-16 units. The emoji is accepted,
    // so the limit counts characters.
    short_.setText(QString(199, QChar(u'a')));
    short_.setText(short_.text() + emoji);
    EXPECT_EQ(FundMemoDraft::characterCount(short_.text()), 200);
}

TEST(FundNoteEditorsTest, ReminderInputAndPrefill) {
    struct Case {
        const char* text;
        bool valid;
        std::optional<double> value;
    };
    // Blank input is valid and means "no reminder", which is how a reminder is cleared. Zero,
    // negative numbers, words, NaN, infinity, hexadecimal and 1e999, which overflows a double, are
    // invalid. Blanks around a number are ignored.
    const Case cases[] = {
        {"", true, std::nullopt},     {"  ", true, std::nullopt},    {"0", false, std::nullopt},
        {"-1", false, std::nullopt},  {"abc", false, std::nullopt},  {"NaN", false, std::nullopt},
        {"inf", false, std::nullopt}, {"0x10", false, std::nullopt}, {"1e999", false, std::nullopt},
        {"2.5", true, 2.5},           {" 1.2345 ", true, 1.2345},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(readFundReminderInput(row.text), (FundReminderInput{row.valid, row.value}));
    }
    // A change range is shown with two decimals and a NAV target with four. Zero and a missing
    // value both give an empty field.
    EXPECT_EQ(fundReminderPrefill(2.5, FundReminderKind::change), "2.50");
    EXPECT_EQ(fundReminderPrefill(1.2, FundReminderKind::nav), "1.2000");
    EXPECT_EQ(fundReminderPrefill(0, FundReminderKind::nav), "");
    EXPECT_EQ(fundReminderPrefill(std::nullopt, FundReminderKind::change), "");
}

TEST_F(WatchlistActionFlowsTest, ReminderEditorKeepsTheOtherKindAndReportsTheUpload) {
    auto reminders = [this](const std::string& code) {
        const Json& raw = fund(code).raw();
        return std::make_pair(asDouble(jsonField(raw, "reminderChangeRange")),
                              asDouble(jsonField(raw, "reminderNavTarget")));
    };
    // Clearing the NAV target keeps the change range.
    port_.script(WatchlistActionFlows::kReminderDialogKind, UiResult::accept(QStringLiteral("")));
    runTask(flows_->editReminder(fund("000001"), FundReminderKind::nav));
    EXPECT_EQ(port_.requests().back().arguments.value(QStringLiteral("text")).toString(),
              QStringLiteral("1.2000"));
    EXPECT_EQ(reminders("000001"), std::make_pair(std::optional<double>(2.5), std::optional<double>()));
    // A refused value changes nothing.
    port_.script(WatchlistActionFlows::kReminderDialogKind, UiResult::accept(QStringLiteral("abc")));
    runTask(flows_->editReminder(fund("000001"), FundReminderKind::change));
    EXPECT_EQ(port_.requests().back().arguments.value(QStringLiteral("text")).toString(),
              QStringLiteral("2.50"));
    EXPECT_EQ(reminders("000001"), std::make_pair(std::optional<double>(2.5), std::optional<double>()));
    // The upload fails: saved locally.
    cloud_.failures.push_back(failure("网络异常"));
    port_.script(WatchlistActionFlows::kReminderDialogKind, UiResult::accept(QStringLiteral("3")));
    runTask(flows_->editReminder(fund("000001"), FundReminderKind::change));
    EXPECT_EQ(reminders("000001"), std::make_pair(std::optional<double>(3.0), std::optional<double>()));
    // One message for each of the three edits, in order: saved and uploaded, refused as invalid,
    // saved with the upload still to come.
    EXPECT_EQ(snacks(), (Codes{"基金提醒已保存并上传到云端", "请输入有效的正数提醒值",
                               "基金提醒已保存本地，等待自动重试上传"}));
}

TEST_F(WatchlistActionFlowsTest, ReminderAboveTenBillionIsRefusedByName) {
    // Copied before the edits, to show at the end that neither attempt changed the fund.
    const Json before = fund("000001").raw();
    // The limit of 100 亿 is 10,000,000,000. Both texts are finite positive numbers, so they are
    // not turned away as unreadable input; each refusal names its kind of reminder.
    for (const auto& [kind, text] :
         {std::pair(FundReminderKind::change, "1e300"), std::pair(FundReminderKind::nav, "20000000000")}) {
        port_.script(WatchlistActionFlows::kReminderDialogKind, UiResult::accept(QString::fromUtf8(text)));
        runTask(flows_->editReminder(fund("000001"), kind));
    }
    EXPECT_EQ(snacks(), (Codes{"涨跌提醒不能超过 100 亿", "净值提醒不能超过 100 亿"}));
    EXPECT_TRUE(jsonDeepEquals(fund("000001").raw(), before));
}

TEST_F(WatchlistActionFlowsTest, MemoEditorSavesTrimmedAndReportsTheUploadOutcome) {
    // The blanks at both ends are dropped before saving, while the dialog itself was opened with
    // the stored note.
    port_.script(WatchlistActionFlows::kMemoDialogKind, UiResult::accept(QStringLiteral("  新的观察点 ")));
    runTask(flows_->editMemo(fund("000001")));
    EXPECT_EQ(port_.requests().back().arguments.value(QStringLiteral("text")).toString(),
              QStringLiteral("旧备注"));
    EXPECT_EQ(asString(jsonField(fund("000001").raw(), "memo")), "新的观察点");
    // A note of blanks removes it; this upload fails.
    cloud_.failures.push_back(failure("网络异常"));
    port_.script(WatchlistActionFlows::kMemoDialogKind, UiResult::accept(QStringLiteral("   ")));
    runTask(flows_->editMemo(fund("000001")));
    // The field is gone altogether rather than left as an empty text, and the failed upload does
    // not bring the old note back.
    EXPECT_FALSE(fund("000001").raw().contains("memo"));
    // Closing the dialog saves nothing.
    port_.script(WatchlistActionFlows::kMemoDialogKind, UiResult::dismissed());
    runTask(flows_->editMemo(fund("000001")));
    // Three edits but two messages, since the dismissed dialog reports nothing.
    EXPECT_EQ(snacks(), (Codes{"基金备注已同步到云端", "基金备注已保存本地，云端同步失败"}));
}

} // namespace
} // namespace varnelo::testing
