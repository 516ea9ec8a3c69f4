/*
 * Runs HomeShellModel through scripts of user actions and compares what it did with a hand-written
 * table. A step is a function on a ShellRig, which joins the shell to a ScreenSelectionState and
 * records the shell's signals. After the steps of a row, snapshot() flattens shell, selection and
 * recorded signals into one value that is checked field by field. The signals reach plain lambdas
 * by direct call, so no event loop has to run between steps. The last test leaves the pager
 * unattached, where the tab moves but no jump is asked for.
 */
#include "app/app/screen_selection_state.h"
#include "features/home/shell/home_shell_model.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace varnelo {
namespace {

// What the shell and the shared selection hold after a script of user actions.
struct ShellSnapshot {
    // The table and snapshot() fill these fields by position. Swapping two of the same type still
    // compiles, but then compares the wrong values.
    int tab = 0;
    QString groupScope;
    QString groupSelection;
    QString holdingScope;
    // The watch-list scope to return to. It parts from groupScope while a holding scope is
    // applied: after picking group g1 and tapping 持有, groupScope is "holding" and this is still
    // "group".
    QString rememberedScope;
    QString rememberedGroupId;
    bool searchRequested = false;
    int groupMenus = 0;
    int holdingMenus = 0;
    // Pages asked of the pager, in order. Drags leave no entry, since the pager is already on the
    // page it reports.
    std::vector<int> jumps;
};

// One shell with its selection and signal counters. The selection is declared first because the
// shell is built on it and must be destroyed before it. The lambdas capture this, so a rig has to
// stay where it was constructed.
struct ShellRig {
    ScreenSelectionState selection;
    HomeShellModel shell{selection};
    int groupMenus = 0;
    int holdingMenus = 0;
    std::vector<int> jumps;

    ShellRig() {
        // Without an attached pager the shell emits no jumps and the jump lists of the table would
        // stay empty.
        shell.setPagerAttached(true);
        QObject::connect(&shell, &HomeShellModel::groupMenuRequested, [this] { ++groupMenus; });
        QObject::connect(&shell, &HomeShellModel::holdingMenuRequested, [this] { ++holdingMenus; });
        QObject::connect(&shell, &HomeShellModel::pagerJumpRequested,
                         [this](int page) { jumps.push_back(page); });
    }

    ShellSnapshot snapshot() const {
        return {shell.currentIndex(),
                selection.groupScope(),
                selection.groupSelection(),
                selection.holdingScope(),
                shell.rememberedScope(),
                shell.rememberedGroupId(),
                selection.searchRequested(),
                groupMenus,
                holdingMenus,
                jumps};
    }
};

using Step = std::function<void(ShellRig&)>;

// On another tab this moves the shell and records a jump. On the current tab it counts as a
// re-tap: 分组 and 持有 open their menus, 排行 does nothing.
Step tap(int tab) {
    return [tab](ShellRig& rig) { rig.shell.selectBottomDestination(tab); };
}
// Reports a page the pager has already reached by itself, which is why the shell must not answer
// with a jump.
Step drag(int page) {
    return [page](ShellRig& rig) { rig.shell.handlePageChanged(page); };
}
// The step keeps the raw pointers and converts them when it runs, so pass string literals or text
// that outlives the table.
Step pick(const char* scope, const char* groupId = "") {
    return [scope, groupId](ShellRig& rig) {
        rig.shell.handlePageScopeChanged(QString::fromUtf8(scope), QString::fromUtf8(groupId));
    };
}
Step search() {
    return [](ShellRig& rig) { rig.shell.openFundSearch(); };
}
Step switchTo(int index) {
    return [index](ShellRig& rig) { rig.shell.switchTab(index); };
}
// The watch-list page falls back to another group and writes it into the selection.
Step pageWritesSelection(const char* groupId) {
    // Goes past the shell and straight to the selection, so the shell can learn of the group only
    // by reading the selection later. In the row using it, "gone" is picked, "g1" is written, and
    // leaving for tab 3 must remember "g1".
    return [groupId](ShellRig& rig) { rig.selection.setGroupSelection(QString::fromUtf8(groupId)); };
}

struct TransitionCase {
    const char* name;
    std::vector<Step> steps;
    ShellSnapshot expected;
};

TEST(HomeShellModelTest, TransitionTable) {
    // The row "分组 again" traced: pick sets scope "group" with g1 on tab 0, without a jump. tap(1)
    // remembers that pair, applies "holding" with an empty group and jumps to 1. tap(0) puts
    // "group" and g1 back and jumps to 0, giving jumps {1, 0}. 排行 leaves the applied scope alone,
    // so after 持有 it still reads "holding". A platform such as "alipay" is stored as the holding
    // scope too, so the next visit to 持有 applies it again.
    const std::vector<TransitionCase> cases{
        {"start", {}, {0, "all", "", "holding", "all", "", false, 0, 0, {}}},
        {"持有 from 分组 with group g1 applies the holding scope and remembers g1",
         {pick("group", "g1"), tap(1)},
         {1, "holding", "", "holding", "group", "g1", false, 0, 0, {1}}},
        {"分组 again restores group g1",
         {pick("group", "g1"), tap(1), tap(0)},
         {0, "group", "g1", "holding", "group", "g1", false, 0, 0, {1, 0}}},
        {"dragging from page 0 to 1 acts as the 持有 tap, without a jump",
         {pick("group", "g1"), drag(1)},
         {1, "holding", "", "holding", "group", "g1", false, 0, 0, {}}},
        {"dragging back to page 0 restores the watch-list scope",
         {pick("group", "g1"), drag(1), drag(0)},
         {0, "group", "g1", "holding", "group", "g1", false, 0, 0, {}}},
        {"a drag that stays on the page changes nothing",
         {drag(0)},
         {0, "all", "", "holding", "all", "", false, 0, 0, {}}},
        {"re-tap of 分组 opens the group menu",
         {tap(0)},
         {0, "all", "", "holding", "all", "", false, 1, 0, {}}},
        {"re-tap of 持有 opens the holding menu",
         {tap(1), tap(1)},
         {1, "holding", "", "holding", "all", "", false, 0, 1, {1}}},
        {"re-tap of 排行 does nothing",
         {tap(2), tap(2)},
         {2, "all", "", "holding", "all", "", false, 0, 0, {2}}},
        {"排行 from 持有 keeps the holding scope applied",
         {tap(1), tap(2)},
         {2, "holding", "", "holding", "all", "", false, 0, 0, {1, 2}}},
        {"分组 after 持有 then 排行 restores the remembered scope",
         {pick("group", "g2"), tap(1), tap(2), tap(0)},
         {0, "group", "g2", "holding", "group", "g2", false, 0, 0, {1, 2, 0}}},
        {"a fallback group the page wrote is remembered on leaving",
         {pick("group", "gone"), pageWritesSelection("g1"), tap(3), tap(0)},
         {0, "group", "g1", "holding", "group", "g1", false, 0, 0, {3, 0}}},
        {"switchTab outside 0..3 changes nothing",
         {switchTo(4), switchTo(-1)},
         {0, "all", "", "holding", "all", "", false, 0, 0, {}}},
        {"search on 排行 switches to 分组 first",
         {tap(2), search()},
         {0, "all", "", "holding", "all", "", true, 0, 0, {2, 0}}},
        {"search on 我的 from a holding scope restores the watch-list scope",
         {pick("group", "g1"), tap(1), tap(3), search()},
         {0, "group", "g1", "holding", "group", "g1", true, 0, 0, {1, 3, 0}}},
        {"search on 持有 stays on 持有",
         {tap(1), search()},
         {1, "holding", "", "holding", "all", "", true, 0, 0, {1}}},
        {"a page picking a holding platform applies it and shows 持有",
         {pick("group", "g1"), pick("alipay")},
         {1, "alipay", "", "alipay", "group", "g1", false, 0, 0, {1}}},
        {"the holding tab then shows the platform last chosen",
         {pick("tiantian"), tap(0), tap(1)},
         {1, "tiantian", "", "tiantian", "all", "", false, 0, 0, {1, 0, 1}}},
        {"a page picking 全部 drops the group id",
         {pick("group", "g1"), tap(1), pick("all", "g1")},
         {0, "all", "", "holding", "all", "", false, 0, 0, {1, 0}}},
    };
    for (const TransitionCase& row : cases) {
        SCOPED_TRACE(row.name);
        // A new rig for each row, so no tab, scope or counter carries over from the row before.
        ShellRig rig;
        for (const Step& step : row.steps) {
            step(rig);
        }
        const ShellSnapshot got = rig.snapshot();
        // Separate non-fatal checks, so a broken row reports all its differing fields and the
        // later rows still run.
        EXPECT_EQ(got.tab, row.expected.tab);
        EXPECT_EQ(got.groupScope, row.expected.groupScope);
        EXPECT_EQ(got.groupSelection, row.expected.groupSelection);
        EXPECT_EQ(got.holdingScope, row.expected.holdingScope);
        EXPECT_EQ(got.rememberedScope, row.expected.rememberedScope);
        EXPECT_EQ(got.rememberedGroupId, row.expected.rememberedGroupId);
        EXPECT_EQ(got.searchRequested, row.expected.searchRequested);
        EXPECT_EQ(got.groupMenus, row.expected.groupMenus);
        EXPECT_EQ(got.holdingMenus, row.expected.holdingMenus);
        EXPECT_EQ(got.jumps, row.expected.jumps);
    }
}

TEST(HomeShellModelTest, PagerWithoutViewIsNotJumped) {
    ScreenSelectionState selection;
    HomeShellModel shell(selection);
    std::vector<int> jumps;
    QObject::connect(&shell, &HomeShellModel::pagerJumpRequested,
                     [&jumps](int page) { jumps.push_back(page); });
    // setPagerAttached was not called here: the index must still change, so that a view created
    // later can start from the right tab.
    shell.selectBottomDestination(2);
    EXPECT_EQ(shell.currentIndex(), 2);
    EXPECT_TRUE(jumps.empty());
}

} // namespace
} // namespace varnelo
