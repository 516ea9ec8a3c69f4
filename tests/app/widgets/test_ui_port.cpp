/*
 * Tests dialog requests from both ends: a rename flow talking to a scripted port, and the QML port
 * talking to a host that listens to its signals. A flow suspends on each request until an answer
 * arrives, then updates the group name and reports through the snack bar. Much of the checking
 * concerns endings: dismissed dialogs, a flow or port destroyed while something is pending, and
 * handles that outlive their port.
 */
#include "app/widgets/kit/kit_demo_flow.h"
#include "app/widgets/qml_ui_port.h"
#include "app/widgets/snack_bar_service.h"
#include "support/fake_clock.h"
#include "support/pending_task.h"
#include "support/scripted_ui_port.h"

#include <gtest/gtest.h>

#include <memory>

namespace varnelo {
namespace {

using testing::FakeClock;
using testing::PendingTask;
using testing::ScriptedUiPort;

class UiPortFlowTest : public ::testing::Test {
protected:
    FakeClock clock_{testing::utcInstant(2026, 3, 2)};
    // Built from clock_, so it must stay declared after it: members are constructed in declaration
    // order and destroyed in reverse.
    SnackBarService snackBars_{clock_};
    ScriptedUiPort port_;
};

TEST_F(UiPortFlowTest, TheFakeDrivesAFlowThroughBothDialogs) {
    KitDemoFlow flow(port_, snackBars_);
    port_.script(QStringLiteral("confirm"), UiResult::accept());
    // The blanks around the name must be trimmed before it is stored and quoted in the snack bar.
    port_.script(QStringLiteral("textInput"), UiResult::accept(QStringLiteral("  长线持有  ")));
    PendingTask<void> run(flow.rename());
    ASSERT_TRUE(run.wait());
    // get() rethrows an error of the flow, so a failure shows up here and not as a puzzling
    // mismatch below.
    run.get();

    EXPECT_EQ(flow.groupName(), QStringLiteral("长线持有"));
    EXPECT_EQ(snackBars_.text(), QStringLiteral("已改名为“长线持有”"));
    ASSERT_EQ(port_.requests().size(), 2u);
    EXPECT_EQ(port_.requests()[0].arguments.value("message").toString(),
              QStringLiteral("要修改“示例分组”的名称吗？"));
    // The name dialog opens filled with the current name.
    EXPECT_EQ(port_.requests()[1].arguments.value("text").toString(), QStringLiteral("示例分组"));
}

TEST_F(UiPortFlowTest, DismissingOrABlankAnswerChangesNothing) {
    struct Case {
        const char* name;
        UiResult confirm;
        // Empty when the flow must end before it asks for a name.
        std::optional<UiResult> text;
        QString snack;
    };
    const Case cases[] = {
        {"confirm dismissed", UiResult::dismissed(), std::nullopt, {}},
        {"text dismissed", UiResult::accept(), UiResult::dismissed(), {}},
        {"blank name", UiResult::accept(), UiResult::accept(QStringLiteral("   ")),
         QStringLiteral("名称不能为空")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh objects hide the fixture's members, so no request or message carries over from the
        // previous case.
        ScriptedUiPort port;
        SnackBarService snackBars(clock_);
        KitDemoFlow flow(port, snackBars);
        port.script(QStringLiteral("confirm"), c.confirm);
        // A request without a scripted answer stays waiting, so a flow that asked for a name after
        // a dismissed confirmation would not finish.
        if (c.text) {
            port.script(QStringLiteral("textInput"), *c.text);
        }
        PendingTask<void> run(flow.rename());
        ASSERT_TRUE(run.wait());
        EXPECT_EQ(flow.groupName(), QStringLiteral("示例分组"));
        EXPECT_EQ(snackBars.text(), c.snack);
        // Shows that the flow got as far as expected: an answer left over would mean a dialog was
        // never requested.
        EXPECT_EQ(port.unusedScriptCount(), 0u);
    }
}

TEST_F(UiPortFlowTest, AFlowWhosePageClosedWhileItWaitedStopsQuietly) {
    auto flow = std::make_unique<KitDemoFlow>(port_, snackBars_);
    port_.script(QStringLiteral("confirm"), UiResult::accept());
    PendingTask<void> run(flow->rename());
    // Just the confirmation is scripted, so the flow passes it and suspends on the name dialog.
    ASSERT_TRUE(testing::processEventsUntil([&] { return port_.waitingCount() == 1; }));
    EXPECT_EQ(port_.waitingRequest().kind, QStringLiteral("textInput"));

    // The flow object goes while its coroutine is still suspended. The answer that follows is a
    // valid name, which would normally rename the group and show a message; the resumed coroutine
    // must instead end without an error and without touching the snack bar.
    flow.reset();
    port_.answerNext(UiResult::accept(QStringLiteral("新名称")));
    ASSERT_TRUE(run.wait());
    EXPECT_EQ(run.error(), nullptr);
    EXPECT_FALSE(snackBars_.isShowing());
}

TEST(QmlUiPort, WithoutAHostARequestEndsDismissed) {
    QmlUiPort port;
    // Nothing is connected to opened, so nobody could ever answer; the request ends dismissed
    // instead of waiting forever.
    PendingTask<UiResult> run(port.request(UiRequest::confirm("标题", "内容", "确定")));
    ASSERT_TRUE(run.wait());
    EXPECT_FALSE(run.get().accepted);
    EXPECT_EQ(port.openCount(), 0);
}

TEST(QmlUiPort, DeliversTheHostsAnswerAndDismissesWhatIsLeftWhenItGoesAway) {
    auto port = std::make_unique<QmlUiPort>();
    std::vector<int> opened;
    // This connection makes the test the host. It has to exist before the requests, which would
    // otherwise end dismissed, and it collects the ids that finish() needs.
    QObject::connect(port.get(), &QmlUiPort::opened,
                     [&](int id, const QString&, const QVariantMap&) { opened.push_back(id); });

    PendingTask<UiResult> answered(port->request(UiRequest::textInput("名称", "", "旧")));
    PendingTask<UiResult> abandoned(port->request(UiRequest::confirm("标题", "内容", "确定")));
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(port->openCount(), 2);

    port->finish(opened[0], true, QStringLiteral("新"));
    port->finish(opened[0], false); // a second report of the same dialog changes nothing
    ASSERT_TRUE(answered.wait());
    EXPECT_TRUE(answered.get().accepted);
    EXPECT_EQ(answered.get().value.toString(), QStringLiteral("新"));

    // The second dialog is still open. Destroying the port must complete its request as dismissed,
    // or the waiting caller would hang.
    port.reset();
    ASSERT_TRUE(abandoned.wait());
    EXPECT_FALSE(abandoned.get().accepted);
}

TEST(QmlUiPort, WithoutAHostAPageEndsDismissedAndAProgressHandleOutlivesThePort) {
    auto port = std::make_unique<QmlUiPort>();
    PendingTask<UiResult> page(port->pushPage({QStringLiteral("qrc:/Varnelo/Page.qml"), {}}));
    ASSERT_TRUE(page.wait());
    EXPECT_FALSE(page.get().accepted);

    std::vector<QString> events;
    QObject::connect(port.get(), &QmlUiPort::progressTextChanged,
                     [&](int, const QString& text) { events.push_back(text); });
    QObject::connect(port.get(), &QmlUiPort::progressClosed, [&](int) { events.push_back("closed"); });
    std::unique_ptr<UiProgress> progress = port->showProgress(QStringLiteral("正在识别"));
    EXPECT_EQ(port->progressCount(), 1);
    progress->setText(QStringLiteral("正在保存"));
    progress->close();
    progress->setText(QStringLiteral("已关闭后不再更新"));
    // The initial text is not reported as a change, and the text set after close() is ignored,
    // which leaves two events.
    EXPECT_EQ(events, (std::vector<QString>{"正在保存", "closed"}));
    EXPECT_EQ(port->progressCount(), 0);

    // A flow that still holds its handle when the port goes (shutdown) may update and drop it.
    std::unique_ptr<UiProgress> late = port->showProgress(QStringLiteral("正在同步"));
    port.reset();
    // The handle must notice that its port is gone: both this update and the destruction below
    // happen without one.
    late->setText(QStringLiteral("仍在同步"));
    late.reset();
}

} // namespace
} // namespace varnelo
