#include "support/controller_fixture.h"

#include "data/services/portfolio/payload_codec.h"

#include <QCoreApplication>
#include <QSemaphore>
#include <QThreadPool>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace varnelo::testing {
namespace {

using namespace std::chrono_literals;

// Awaits `task` and drops its value, so every kind of step fits one table.
template <typename T>
QCoro::Task<> disposalStepEnded(QCoro::Task<T> task) {
    co_await std::move(task);
}

// Asks for the two saves in this order and awaits both, whatever the first one ends with.
QCoro::Task<> twoSavesInOrder(ObservedController& controller, std::shared_ptr<const VarneloDataState> earlier,
                              std::shared_ptr<const VarneloDataState> later) {
    QCoro::Task<> first = controller.persistLocalState(std::move(earlier), "u1");
    QCoro::Task<> second = controller.persistLocalState(std::move(later), "u1");
    try {
        co_await std::move(first);
    } catch (...) {
    }
    co_await std::move(second);
}

// Awaits the two started steps, whatever the first one ends with.
QCoro::Task<> bothEnded(QCoro::Task<> first, QCoro::Task<> second) {
    try {
        co_await std::move(first);
    } catch (...) {
    }
    co_await std::move(second);
}

class ControllerDisposalTest : public ControllerTest {};

// One kind of wait: `hold` closes the collaborator's gate, `start` begins the step, `held` tells
// that the step waits there now.
struct DisposalWaitCase {
    std::string name;
    std::function<void()> hold;
    std::function<QCoro::Task<>(ObservedController&)> start;
    std::function<bool()> held;
    // The step runs before the user's data are loaded.
    bool beforeLoad = false;
};

TEST_F(ControllerDisposalTest, DestroyedAtEachWaitTheStepEndsAndTheLateReplyTouchesNothing) {
    // A second fund not yet in the ledger, so preparing it writes the ledger.
    const auto twoFunds = [] { return PayloadCodec().decode(payloadWatching({"000001", "000002"})); };
    // Its only worker is held by the row of the final save's encoding.
    QThreadPool encodePool;
    encodePool.setMaxThreadCount(1);
    QSemaphore releaseEncodePool;
    std::size_t savesAtHold = 0;
    int pullsAtHold = 0;
    int intentReadsBeforeSecondTaker = 0;
    // The cloud differs from the local data: a taker reached by the pull would write the merge.
    const auto holdPull = [this, &pullsAtHold] {
        // Local edits left by earlier rows would keep both takers from the cloud.
        queue_.pending.clear();
        cache_.fallbackIntents.clear();
        cloud_.document = cloudDocument({"000001", "000002"});
        pullsAtHold = cloud_.documentReads;
        cloud_.pullGate.close();
    };
    const std::vector<DisposalWaitCase> cases = {
        {"initialise: the stored payload", [this] { cache_.loadPayloadGate.close(); },
         [](ObservedController& c) { return c.initialize(); },
         [this] { return cache_.loadPayloadGate.waiting() == 1; }, true},
        {"ledger preparation: its save", [this] { cache_.ledgerSaveGate.close(); },
         [twoFunds](ObservedController& c) { return c.prepareRefreshLedger(twoFunds(), "u1"); },
         [this] { return cache_.ledgerSaveGate.waiting() == 1; }},
        {"local save", [this] { persistence_.gate.close(); },
         [twoFunds](ObservedController& c) { return c.persistLocalState(twoFunds(), "u1"); },
         [this] { return persistence_.gate.waiting() == 1; }},
        {"edit: its place in the sync queue", [this] { queue_.enqueueGate.close(); },
         [twoFunds](ObservedController& c) {
             return disposalStepEnded(c.commit(twoFunds(), fundUpsert("000002")));
         },
         [this] { return queue_.enqueueGate.waiting() == 1; }},
        {"edit: its upload", [this] { cloud_.gate.close(); },
         [twoFunds](ObservedController& c) {
             return disposalStepEnded(c.commit(twoFunds(), fundUpsert("000002")));
         },
         [this] { return cloud_.gate.waiting() == 1; }},
        {"manual push", [this] { cloud_.gate.close(); },
         [](ObservedController& c) { return disposalStepEnded(c.pushLocalToRemote()); },
         [this] { return cloud_.gate.waiting() == 1; }},
        {"manual pull", [this] { cloud_.pullGate.close(); },
         [](ObservedController& c) { return disposalStepEnded(c.pullRemoteToLocal()); },
         [this] { return cloud_.pullGate.waiting() == 1; }},
        {"sign-out", [this] { account_.signOutGate.close(); },
         [](ObservedController& c) { return c.signOut(); },
         [this] { return account_.signOutGate.waiting() == 1; }},
        {"pause between two tries of a rollback",
         [this] { persistence_.failures.push_back(failure("磁盘写入失败")); },
         [twoFunds](ObservedController& c) {
             return c.rollbackPublishedRemotePayload(twoFunds(), c.state(), "u1");
         },
         [this] { return persistence_.failures.empty() && clock_.pendingTimers() > 0; }},
        {"first cloud load: waiting on the reconcile's pull of the cloud document", holdPull,
         [this](ObservedController& c) {
             c.runHydrationHooks = true;
             QCoro::Task<> reconcile = c.reconcileRemoteBusinessFactsSilently(false);
             EXPECT_TRUE(processEventsUntil([this] { return cloud_.pullGate.waiting() == 1; }, 10s));
             return bothEnded(std::move(reconcile), c.runInitialRemoteHydration(std::nullopt, "u1", true));
         },
         // One pull on its way, and the first load past its overlay (just before it takes the pull).
         [this, &pullsAtHold] {
             return cloud_.pullGate.waiting() == 1 && cloud_.documentReads == pullsAtHold + 1 &&
                    controller().state()->isSyncingFromCloud;
         }},
        {"reconcile: waiting on the first cloud load's pull of the cloud document", holdPull,
         [this, &intentReadsBeforeSecondTaker](ObservedController& c) {
             c.runHydrationHooks = true;
             QCoro::Task<> firstLoad = c.runInitialRemoteHydration(std::nullopt, "u1", true);
             EXPECT_TRUE(processEventsUntil([this] { return cloud_.pullGate.waiting() == 1; }, 10s));
             intentReadsBeforeSecondTaker = cache_.fallbackIntentReads;
             return bothEnded(std::move(firstLoad), c.reconcileRemoteBusinessFactsSilently(false));
         },
         // One pull on its way, and the reconcile past its look for local edits (just before it
         // takes the pull).
         [this, &pullsAtHold, &intentReadsBeforeSecondTaker] {
             return cloud_.pullGate.waiting() == 1 && cloud_.documentReads == pullsAtHold + 1 &&
                    cache_.fallbackIntentReads > intentReadsBeforeSecondTaker;
         }},
        {"refresh planning: the turn between two slices", [] {},
         [this](ObservedController& c) {
             return disposalStepEnded(c.planRefreshBatch(
                 c.state(), resolveRefreshSchedule(clock_.now()), FundRefreshMode::valuation,
                 {"000001", "000002", "000003"}, FundRefreshTrigger::manual, 1));
         },
         [] { return true; }},
        {"local save: its payload encoded on the pool, and a save waiting behind it",
         [this, &savesAtHold, &encodePool, &releaseEncodePool] {
             savesAtHold = persistence_.saves.size();
             encodePool.start([&releaseEncodePool] { releaseEncodePool.acquire(); });
         },
         [&encodePool](ObservedController& c) {
             c.setPayloadEncodePool(&encodePool, 1);
             FundMap funds = *c.state()->fundsByCode;
             funds.insertOrAssign("000001", FundSummary::fromJson(Json{{"code", "000001"}, {"gsz", 1.5}}));
             return twoSavesInOrder(c, c.state()->copyWith({.fundsByCode = funds}),
                                    PayloadCodec().decode(payloadWatching({"000001"})));
         },
         // Neither has reached the writer.
         [this, &savesAtHold] { return persistence_.saves.size() == savesAtHold; }},
        {"refresh: the final save encoded on the pool",
         [&encodePool, &releaseEncodePool] {
             encodePool.start([&releaseEncodePool] { releaseEncodePool.acquire(); });
         },
         [&encodePool](ObservedController& c) {
             c.runRefreshHooks = true;
             c.setPayloadEncodePool(&encodePool, 1);
             return c.runScheduledRefresh(ScheduledRefreshTrigger::periodic);
         },
         // The last progress is out (the presenter's timer has run) and no fetch is left: the run
         // can only wait for the held pool.
         [this] {
             clock_.advance(16ms);
             const std::optional<std::string>& text = controller().state()->lastSyncMessage;
             return clock_.pendingTimers() == 0 && text && text->find("已响应：1，") != std::string::npos;
         }},
    };
    for (const DisposalWaitCase& row : cases) {
        SCOPED_TRACE(row.name);
        if (row.beforeLoad) {
            account_.signIn("u1");
            store("u1", payloadWatching({"000001"}));
            make();
        } else {
            loaded("u1", payloadWatching({"000001"}));
        }
        row.hold();
        PendingTask<void> step(row.start(controller()));
        ASSERT_TRUE(processEventsUntil([&row] { return row.held(); }, 10s));
        ASSERT_FALSE(step.isDone());

        publications_.reset();
        controller_.reset();
        // Ended inside the dispose, while the controller still existed.
        EXPECT_TRUE(step.isDone());
        EXPECT_EQ(clock_.pendingTimers(), 0u) << "a timer of the destroyed controller";
        const std::size_t savesAtDispose = persistence_.saves.size();
        const int cloudCallsAtDispose = cloud_.calls;

        // The collaborators' replies come late and reach nobody (the sanitizers watch this).
        openAllGates();
        clock_.advance(1h);
        QCoreApplication::processEvents();
        runTask(persistence_.drainFuture());
        persistence_.failures.clear();
        releaseEncodePool.release(encodePool.activeThreadCount());
        encodePool.waitForDone();
        QCoreApplication::processEvents();
        EXPECT_EQ(persistence_.saves.size(), savesAtDispose) << "a save asked for after the dispose";
        EXPECT_EQ(cloud_.calls, cloudCallsAtDispose) << "an upload after the dispose";
    }
}

} // namespace
} // namespace varnelo::testing
