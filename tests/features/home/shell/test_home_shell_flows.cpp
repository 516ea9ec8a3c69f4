/*
 * Runs the home shell's menus and its group management dialog without QML, through a scripted UI
 * port. A test queues an answer for a kind of request, runs the flow, then checks the selection,
 * the controller's groups, the snack bar and the recorded requests. A request with no queued
 * answer stays waiting until answerNext, which lets a test edit the dialog's draft or destroy the
 * shell in the middle of a flow. The closing tests check the pure rules for reordering, name
 * length and the delete question.
 */
#include "app/app/screen_selection_state.h"
#include "app/widgets/snack_bar_service.h"
#include "features/home/shell/home_shell_flows.h"
#include "features/home/shell/home_shell_model.h"
#include "features/home/shell/manage_groups_draft.h"
#include "support/controller_fixture.h"
#include "support/scripted_ui_port.h"

#include <QPointer>

namespace varnelo::testing {
namespace {

// The blank code in g1 must not be counted as a fund, and 000001 sits in both groups. The single
// holding is on tiantian, which gives the platform menu one filled and one empty platform.
constexpr const char* kShellPayload = R"({
  "funds": [{"code": "000001", "name": "甲", "dwjz": 1.5, "jzrq": "2026-02-27"},
            {"code": "000002", "name": "乙", "dwjz": 1.0, "jzrq": "2026-02-27"}],
  "watchCodes": ["000001", "000002"],
  "groups": [
    {"id": "g1", "name": "成长", "codes": ["000001", " "], "sort": 0},
    {"id": "g3", "name": "稳健", "codes": ["000001", "000002"], "sort": 1}
  ],
  "platformHoldings": {"holding:tiantian:000001": {"share": 100, "costAmount": 150}}
})";

class HomeShellFlowsTest : public ControllerTest {
protected:
    void SetUp() override {
        loaded("u1", json(kShellPayload));
        shell_ = std::make_unique<HomeShellModel>(selection_);
        flows_ = std::make_unique<HomeShellFlows>(*shell_, controller(), port_, snackBars_, clock_);
    }
    // The flows were built on the shell and the controller, so they go first, then the shell, and
    // the base fixture cleans up last.
    void TearDown() override {
        flows_.reset();
        shell_.reset();
        ControllerTest::TearDown();
    }

    // Keeps the stored order, so a comparison checks the order of the groups as well as their
    // names.
    std::vector<std::string> groupNames() const {
        std::vector<std::string> names;
        for (const Json& group : *controller_->state()->groups) {
            names.push_back(asString(jsonField(group, "name")));
        }
        return names;
    }
    // The index follows the order in which requests reached the port: when a menu leads to a text
    // dialog, the menu is 0 and the dialog 1.
    QVariantList sheetOptions(std::size_t request) const {
        return port_.requests().at(request).arguments.value(QStringLiteral("options")).toList();
    }
    // The manage dialog's working copy while its request waits.
    ManageGroupsDraft* waitingDraft() const {
        // Gives null if the argument is absent or holds another type. The test does not own the
        // draft and must not use it once the dialog has been answered.
        return qobject_cast<ManageGroupsDraft*>(
            port_.waitingRequest().arguments.value(QStringLiteral("draft")).value<QObject*>());
    }

    ScreenSelectionState selection_;
    ScriptedUiPort port_;
    SnackBarService snackBars_{clock_};
    std::unique_ptr<HomeShellModel> shell_;
    std::unique_ptr<HomeShellFlows> flows_;
};

TEST_F(HomeShellFlowsTest, GroupMenuListsGroupsAndAppliesTheChoice) {
    selection_.setGroupScope(QStringLiteral("group"));
    selection_.setGroupSelection(QStringLiteral("g3"));
    shell_->selectBottomDestination(1); // on the holding tab, the watch-list scope is remembered
    struct Choice {
        const char* value;
        const char* scope;
        const char* groupId;
    };
    // An empty value stands for the row of all funds: it sets the scope to "all" and clears the
    // group id, where "g1" sets both.
    const Choice choices[] = {{"g1", "group", "g1"}, {"", "all", ""}};
    for (const Choice& choice : choices) {
        SCOPED_TRACE(choice.value);
        port_.script(HomeShellFlows::kMenuSheetKind, UiResult::accept(QString::fromUtf8(choice.value)));
        runTask(flows_->openGroupMenu());
        // The flow starts on tab 1 in the first round, so opening the group menu must itself bring
        // tab 0 forward.
        EXPECT_EQ(shell_->currentIndex(), 0);
        EXPECT_EQ(selection_.groupScope(), QString::fromUtf8(choice.scope));
        EXPECT_EQ(selection_.groupSelection(), QString::fromUtf8(choice.groupId));
    }
    // Request 0 is the menu of the first round, recorded before a choice was applied. Its three
    // rows are the one for all funds and the two groups; creating and managing groups are not
    // among these options.
    const QVariantList options = sheetOptions(0);
    ASSERT_EQ(options.size(), 3);
    QStringList titles;
    QList<bool> selected;
    for (const QVariant& option : options) {
        titles << option.toMap().value(QStringLiteral("title")).toString();
        selected << option.toMap().value(QStringLiteral("selected")).toBool();
    }
    // The extra parentheses keep the commas of the braced list from being read as separators
    // between macro arguments.
    EXPECT_EQ(titles, (QStringList{"全部", "成长", "稳健"}));
    // The menu opened while the holding scope was applied: no row is marked.
    EXPECT_EQ(selected, (QList<bool>{false, false, false}));
    EXPECT_EQ(port_.requests().at(0).arguments.value(QStringLiteral("heading")).toString(), "选择分组");
}

TEST_F(HomeShellFlowsTest, GroupMenuMarksTheCurrentScopeAndClosingChangesNothing) {
    selection_.setGroupScope(QStringLiteral("group"));
    selection_.setGroupSelection(QStringLiteral("g3"));
    port_.script(HomeShellFlows::kMenuSheetKind, UiResult::dismissed());
    runTask(flows_->openGroupMenu());
    const QVariantList options = sheetOptions(0);
    ASSERT_EQ(options.size(), 3);
    EXPECT_FALSE(options.at(0).toMap().value(QStringLiteral("selected")).toBool());
    // Row 0 is the one for all funds and row 1 is g1, so the selected g3 is row 2.
    EXPECT_TRUE(options.at(2).toMap().value(QStringLiteral("selected")).toBool());
    EXPECT_EQ(selection_.groupSelection(), "g3");
}

TEST_F(HomeShellFlowsTest, MenusWhileSignedOutOnlySwitchTabs) {
    account_.signOutNow();
    // Starting on tab 2 makes both switches visible: 2 to 1 for the holding menu, then 1 to 0 for
    // the group menu.
    shell_->selectBottomDestination(2);
    runTask(flows_->openHoldingMenu());
    EXPECT_EQ(shell_->currentIndex(), 1);
    runTask(flows_->openGroupMenu());
    EXPECT_EQ(shell_->currentIndex(), 0);
    EXPECT_TRUE(port_.requests().empty());
}

TEST_F(HomeShellFlowsTest, HoldingMenuCountsEachPlatformAndAppliesTheChoice) {
    shell_->selectBottomDestination(1);
    port_.script(HomeShellFlows::kMenuSheetKind, UiResult::accept(QStringLiteral("alipay")));
    runTask(flows_->openHoldingMenu());
    QStringList subtitles;
    for (const QVariant& option : sheetOptions(0)) {
        subtitles << option.toMap().value(QStringLiteral("subtitle")).toString();
    }
    // One holding in total gives 1 on the overall row, then 1 for the platform that has it and 0
    // for the other.
    EXPECT_EQ(subtitles, (QStringList{"1 只基金", "1 只基金", "0 只基金"}));
    EXPECT_TRUE(sheetOptions(0).at(0).toMap().value(QStringLiteral("selected")).toBool());
    // On the holding tab a choice is stored as that tab's own scope and also becomes the scope in
    // force.
    EXPECT_EQ(selection_.holdingScope(), "alipay");
    EXPECT_EQ(selection_.groupScope(), "alipay");
    EXPECT_EQ(shell_->currentIndex(), 1);
}

TEST_F(HomeShellFlowsTest, CreateGroupThroughTheMenu) {
    struct Case {
        const char* typed;
        const char* snackBar;
        bool created;
    };
    // Names are trimmed before they are judged: blanks end the flow without a message, " 成长 "
    // collides with the existing group, and " 新能源 " is created. The successful case comes last, so
    // the checks after the loop find the new group at the end of the list.
    const Case cases[] = {
        {"   ", "", false},
        {" 成长 ", "分组名称已存在", false},
        {" 新能源 ", "", true},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.typed);
        // Without this, the message of the duplicate name would still be there in the round that
        // expects none.
        snackBars_.clear();
        const std::size_t before = controller_->state()->groups->size();
        clock_.advance(std::chrono::microseconds(3));
        // The flow asks twice in a row, so both answers are queued before it runs: the menu
        // choice, then the name.
        port_.script(HomeShellFlows::kMenuSheetKind, UiResult::accept(QStringLiteral("__create__")));
        port_.script(QStringLiteral("textInput"), UiResult::accept(QString::fromUtf8(row.typed)));
        runTask(flows_->openGroupMenu());
        EXPECT_EQ(snackBars_.text(), QString::fromUtf8(row.snackBar));
        EXPECT_EQ(controller_->state()->groups->size(), before + (row.created ? 1 : 0));
    }
    EXPECT_EQ(groupNames().back(), "新能源");
    // The id is generated during creation, so it is read back from the state and compared with the
    // selection, which must have moved to the new group.
    const std::string newId = asString(jsonField(controller_->state()->groups->back(), "id"));
    EXPECT_EQ(selection_.groupScope(), "group");
    EXPECT_EQ(selection_.groupSelection(), QString::fromStdString(newId));
    const UiRequest& dialog = port_.requests().at(1);
    EXPECT_EQ(dialog.arguments.value(QStringLiteral("title")).toString(), "新建分组");
    EXPECT_EQ(dialog.arguments.value(QStringLiteral("placeholder")).toString(), "输入分组名称");
    EXPECT_EQ(dialog.arguments.value(QStringLiteral("confirmText")).toString(), "保存");
}

TEST_F(HomeShellFlowsTest, ManageDialogSavesEditsInOrderAndFallsBackWhenTheSelectedGroupGoes) {
    selection_.setGroupScope(QStringLiteral("group"));
    selection_.setGroupSelection(QStringLiteral("g1"));
    port_.script(HomeShellFlows::kMenuSheetKind, UiResult::accept(QStringLiteral("__manage__")));
    // The menu has an answer but the dialog it opens has none, so the task stays suspended there.
    // Running it to completion at this point would never finish.
    PendingTask<void> menu(flows_->openGroupMenu());
    ASSERT_TRUE(processEventsUntil([this] { return port_.waitingCount() == 1; }));
    ManageGroupsDraft* draft = waitingDraft();
    ASSERT_NE(draft, nullptr);
    // Turns null when the draft is destroyed, which a plain pointer could not show.
    QPointer<ManageGroupsDraft> guard(draft);

    // Delete g1 (one real code and a blank entry): the question counts one fund.
    port_.script(QStringLiteral("confirm"), UiResult::accept());
    runTask(draft->confirmDelete(0));
    EXPECT_EQ(port_.requests().back().arguments.value(QStringLiteral("message")).toString(),
              "确定删除分组“成长”吗？分组内的 1 只基金会从该分组移除，但不会删除基金本身和持仓。");
    // After the delete the draft holds only 稳健. The new row is appended at index 1 and named 新增,
    // and row 0 becomes " 短线 ". Moving row 0 to slot 2 then gives 新增, 短线, the order expected
    // below, with the blanks trimmed from the saved name.
    draft->addGroup();
    draft->rename(1, QStringLiteral("新增"));
    draft->rename(0, QStringLiteral(" 短线 "));
    draft->move(0, 2); // the first row dragged to the end of two
    // The save completes asynchronously, and the request to close is what tells the test that it
    // went through.
    bool closed = false;
    QObject::connect(draft, &ManageGroupsDraft::closeRequested, [&closed] { closed = true; });
    draft->save();
    ASSERT_TRUE(processEventsUntil([&closed] { return closed; }));
    EXPECT_EQ(groupNames(), (std::vector<std::string>{"新增", "短线"}));
    // The selected g1 no longer exists, so the scope falls back to "all" in the live selection and
    // in the one the shell remembers. Otherwise a later tab switch could bring back a deleted
    // group.
    EXPECT_EQ(selection_.groupScope(), "all");
    EXPECT_EQ(selection_.groupSelection(), "");
    EXPECT_EQ(shell_->rememberedScope(), "all");
    EXPECT_EQ(snackBars_.text(), "分组管理已保存");
    // The draft only asks to be closed; the request stays open until it is answered, here by the
    // test in the dialog's place, and only then can the menu task end.
    port_.answerNext(UiResult::accept());
    ASSERT_TRUE(menu.wait());
    // The working copy goes with the dialog (a deferred delete: a loaded machine may end the wait's
    // last turn before it is processed).
    EXPECT_TRUE(processEventsUntil([&guard] { return guard.isNull(); }));
}

TEST_F(HomeShellFlowsTest, ManageDialogKeepsEditsWhenTheSaveIsRefused) {
    port_.script(HomeShellFlows::kMenuSheetKind, UiResult::accept(QStringLiteral("__manage__")));
    const std::vector<std::string> before = groupNames();
    PendingTask<void> menu(flows_->openGroupMenu());
    ASSERT_TRUE(processEventsUntil([this] { return port_.waitingCount() == 1; }));
    ManageGroupsDraft* draft = waitingDraft();
    bool closed = false;
    QObject::connect(draft, &ManageGroupsDraft::closeRequested, [&closed] { closed = true; });
    struct Refusal {
        int row;
        const char* name;
        const char* message;
    };
    // Row 1 starts as 稳健. Naming it 成长 repeats row 0; the second round overwrites that with an
    // empty name, so just the empty-name rule is left to refuse it.
    const Refusal refusals[] = {{1, "成长", "分组名称不能重复"}, {1, "", "分组名称不能为空"}};
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.message);
        snackBars_.clear();
        draft->rename(refusal.row, QString::fromUtf8(refusal.name));
        draft->save();
        // A refusal sends no request to close, so its message is the event to wait for; the bar
        // was cleared above, so an old message cannot satisfy the wait.
        ASSERT_TRUE(processEventsUntil([this] { return snackBars_.isShowing(); }));
        EXPECT_EQ(snackBars_.text(), QString::fromUtf8(refusal.message));
        EXPECT_FALSE(closed);
        // The saving state has to end after a refusal too, so that the corrected draft can be
        // saved.
        EXPECT_FALSE(draft->isSaving());
        EXPECT_EQ(draft->count(), 2);
    }
    EXPECT_EQ(groupNames(), before);
    // Closing drops every edit.
    port_.answerNext(UiResult::dismissed());
    ASSERT_TRUE(menu.wait());
    EXPECT_EQ(groupNames(), before);
}

TEST_F(HomeShellFlowsTest, DeletingTheSelectedGroupWithoutSavingChangesNothing) {
    selection_.setGroupScope(QStringLiteral("group"));
    selection_.setGroupSelection(QStringLiteral("g1"));
    port_.script(HomeShellFlows::kMenuSheetKind, UiResult::accept(QStringLiteral("__manage__")));
    PendingTask<void> menu(flows_->openGroupMenu());
    ASSERT_TRUE(processEventsUntil([this] { return port_.waitingCount() == 1; }));
    ManageGroupsDraft* draft = waitingDraft();
    port_.script(QStringLiteral("confirm"), UiResult::dismissed());
    // The result tells whether the row was removed: refusing the question keeps both rows,
    // accepting it leaves one.
    EXPECT_FALSE(runTask(draft->confirmDelete(0)));
    EXPECT_EQ(draft->count(), 2);
    port_.script(QStringLiteral("confirm"), UiResult::accept());
    EXPECT_TRUE(runTask(draft->confirmDelete(0)));
    EXPECT_EQ(draft->count(), 1);
    port_.answerNext(UiResult::dismissed());
    ASSERT_TRUE(menu.wait());
    // The accepted delete touched only the draft. With the dialog dismissed, the controller still
    // has both groups and the selection still points to g1.
    EXPECT_EQ(controller_->state()->groups->size(), 2U);
    EXPECT_EQ(selection_.groupScope(), "group");
    EXPECT_EQ(selection_.groupSelection(), "g1");
}

TEST_F(HomeShellFlowsTest, AShellGoneDuringTheMenuIsLeftAlone) {
    // Nothing is queued, so here the menu itself is what waits.
    PendingTask<void> menu(flows_->openGroupMenu());
    ASSERT_TRUE(processEventsUntil([this] { return port_.waitingCount() == 1; }));
    // The flow is suspended and the shell it was built on goes away. When the answer arrives it
    // must notice this and stop: g1 is not applied, the scope keeps its initial "all", and the
    // task ends without an error.
    shell_.reset();
    port_.answerNext(UiResult::accept(QStringLiteral("g1")));
    ASSERT_TRUE(menu.wait());
    EXPECT_EQ(menu.error(), nullptr);
    EXPECT_EQ(selection_.groupScope(), "all");
}

TEST(ManageGroupsRulesTest, ReorderIndexMapping) {
    struct Case {
        int from;
        int to;
        int lands;
    };
    // The target is a slot counted while the dragged row is still in the list. Moving down loses
    // one place once the row is taken out, so 0 to 3 lands on 2 and 0 to 1 stays at 0; moving up,
    // as from 2 to 0, needs no correction.
    const Case cases[] = {{0, 3, 2}, {0, 1, 0}, {2, 0, 0}, {1, 1, 1}, {1, 3, 2}};
    for (const Case& row : cases) {
        SCOPED_TRACE(std::to_string(row.from) + " -> " + std::to_string(row.to));
        EXPECT_EQ(reorderedGroupIndex(row.from, row.to), row.lands);
    }
}

TEST(ManageGroupsRulesTest, NameEditsStopAtEightCharacters) {
    struct Case {
        const char* previous;
        const char* typed;
        const char* kept;
    };
    // The limit is eight characters as a reader sees them. "abc" leaves room for five of the eight
    // pasted ones. A thumb with a skin tone takes four UTF-16 units but counts once, so nine
    // become eight. Shortening a ten-character name to nine still cuts it to eight.
    const Case cases[] = {
        {"", "一二三四五六七八", "一二三四五六七八"},
        {"一二三四五六七八", "一二三四五六七八九", "一二三四五六七八"},
        {"abc", "abc一二三四五六七八", "abc一二三四五"}, // a paste is cut to the limit
        {"", "👍🏽👍🏽👍🏽👍🏽👍🏽👍🏽👍🏽👍🏽👍🏽",
         "👍🏽👍🏽👍🏽👍🏽👍🏽👍🏽👍🏽👍🏽"}, // characters, not code units
        {"一二三四五六七八九十", "一二三四五六七八九", "一二三四五六七八"},   // a longer name once edited
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.typed);
        EXPECT_EQ(limitGroupNameEdit(QString::fromUtf8(row.previous), QString::fromUtf8(row.typed)),
                  QString::fromUtf8(row.kept));
    }
}

TEST(ManageGroupsRulesTest, DeleteQuestionShowsTheNameAsTyped) {
    struct Case {
        const char* name;
        int count;
        const char* message;
    };
    // The names look like the place markers of QString::arg, and must come through unchanged
    // instead of being filled with the count. A count of 0 drops the sentence about funds leaving
    // the group.
    const Case cases[] = {
        {"A%1", 3, "确定删除分组“A%1”吗？分组内的 3 只基金会从该分组移除，但不会删除基金本身和持仓。"},
        {"%2", 2, "确定删除分组“%2”吗？分组内的 2 只基金会从该分组移除，但不会删除基金本身和持仓。"},
        {"%L1 成长", 1,
         "确定删除分组“%L1 成长”吗？分组内的 1 只基金会从该分组移除，但不会删除基金本身和持仓。"},
        {"%1%2", 0, "确定删除分组“%1%2”吗？"},
        {"成长", 0, "确定删除分组“成长”吗？"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(deleteGroupMessage(QString::fromUtf8(row.name), row.count), QString::fromUtf8(row.message));
    }
}

} // namespace
} // namespace varnelo::testing
