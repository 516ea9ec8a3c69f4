/*
 * Runs a confirm-then-edit coroutine through runPageFlow with a dialog result that the test
 * settles by hand. The tests settle it while the page object lives or after it is destroyed, then
 * look at the watch list and the collected failure texts. The account must be loaded before a flow
 * starts, because the edit works on the loaded state.
 */
#include "features/common/page_flow.h"
#include "support/controller_fixture.h"

namespace varnelo::testing {
namespace {

// A dialog the test answers when it chooses (true: confirmed).
using HeldDialog = SharedResult<bool>;

// The shape of every confirm-then-edit flow of the screens.
QCoro::Task<> removeAfterConfirm(QPointer<QObject> page, VarneloController& controller, HeldDialog dialog,
                                 std::string code) {
    auto asking = awaitWhileShown<bool>(page, dialog.wait());
    const std::optional<bool> confirmed = co_await std::move(asking);
    // An empty optional (no answer to act on) and an answer of false both end the flow before the
    // controller is touched.
    if (!confirmed || !*confirmed) {
        co_return;
    }
    auto removing = controller.removeFundFromAll(std::move(code));
    co_await std::move(removing);
}

class PageFlowTest : public ControllerTest {
protected:
    // Two codes, so that removing one leaves a list that differs from an emptied one.
    void start() { loaded("u1", payloadWatching({"000001", "000002"})); }
    std::vector<std::string> failures_;
    std::function<void(const QString&)> showFailure() {
        return [this](const QString& message) { failures_.push_back(message.toStdString()); };
    }
};

TEST_F(PageFlowTest, ADialogAnsweredAfterThePageLeftChangesNothing) {
    start();
    auto page = std::make_unique<QObject>();
    HeldDialog dialog;
    runPageFlow(page.get(), removeAfterConfirm(page.get(), controller(), dialog, "000001"), "删除基金失败",
                showFailure());
    // Counted after start() has published its own state, so a difference can come only from the
    // flow.
    const std::size_t publications = publications_->states.size();
    const std::size_t saves = persistence_.saves.size();

    // The page has to go before the answer; in the other order the edit would run.
    page.reset();
    dialog.setValue(true);
    EXPECT_EQ(watchCodesOf(*controller().state()), (std::vector<std::string>{"000001", "000002"}));
    EXPECT_EQ(publications_->states.size(), publications);
    EXPECT_EQ(persistence_.saves.size(), saves);
    EXPECT_TRUE(queue_.enqueued.empty());
    EXPECT_TRUE(failures_.empty());
}

TEST_F(PageFlowTest, ADialogAnsweredWhileThePageStandsGoesOn) {
    start();
    QObject page;
    HeldDialog dialog;
    runPageFlow(&page, removeAfterConfirm(&page, controller(), dialog, "000001"), "删除基金失败",
                showFailure());
    dialog.setValue(true);
    ASSERT_TRUE(processEventsUntil([this] { return watchCodesOf(*controller().state()).size() == 1; }));
    EXPECT_EQ(watchCodesOf(*controller().state()), (std::vector<std::string>{"000002"}));
}

TEST_F(PageFlowTest, AFailureShowsItsTextWhileThePageStandsAndNeverEscapes) {
    start();
    account_.signOutNow(); // the edit now fails with the controller's ready text
    {
        QObject page;
        HeldDialog dialog;
        runPageFlow(&page, removeAfterConfirm(&page, controller(), dialog, "000001"), "删除基金失败",
                    showFailure());
        dialog.setValue(true);
        // No events are processed after the answer, so the text must have arrived by the time
        // setValue returns.
        EXPECT_EQ(failures_, (std::vector<std::string>{"请先登录后再新增或修改数据"}));
    }
    // The page went away before the failure: nothing to show it on.
    auto page = std::make_unique<QObject>();
    HeldDialog dialog;
    runPageFlow(page.get(), removeAfterConfirm(page.get(), controller(), dialog, "000001"), "删除基金失败",
                showFailure());
    page.reset();
    // Here the dialog itself fails, so the error leaves the flow at its first co_await. The count
    // stays at the one text from the block above.
    dialog.setError(failure("对话框打开失败"));
    EXPECT_EQ(failures_.size(), 1U);
}

} // namespace
} // namespace varnelo::testing
