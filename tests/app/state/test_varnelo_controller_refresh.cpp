// The scheduled refresh engine and its mode runs, over the in-process fakes: fetches held by the
// fake market data and released wave by wave, time driven by the fake clock (the progress
// presenter publishes on a 16 ms timer).

#include "app/services/fund_refresh_executor.h"
#include "core/async/detach.h"
#include "core/async/run_task.h"
#include "data/services/portfolio/payload_codec.h"
#include "data/services/refresh/fund_refresh_metadata.h"
#include "support/controller_fakes.h"
#include "support/fake_clock.h"
#include "support/json_literal.h"
#include "support/pending_task.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSemaphore>
#include <QThreadPool>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace varnelo::testing {
namespace {

using namespace std::chrono_literals;
using StatePtr = std::shared_ptr<const VarneloDataState>;

// China times: Monday 2026-03-02 and the Saturday before it.
const Instant kMonday1000 = utcInstant(2026, 3, 2, 2);
// Hours are given in UTC, eight behind China, so hour 3 is 11:00 and hour 13 is 21:00 there. Both
// Monday mornings and evenings therefore fall on the same UTC date as their China date.
const Instant kMonday1100 = utcInstant(2026, 3, 2, 3);
const Instant kMonday1200 = utcInstant(2026, 3, 2, 4);
const Instant kMonday2100 = utcInstant(2026, 3, 2, 13);
const Instant kSaturday1000 = utcInstant(2026, 2, 28, 2);

// Pads to six digits, so 7 becomes "000007". The fixed width makes string order equal number
// order, which the slice test relies on when it compares codes with <=. Sixteen bytes hold the
// text of a 32-bit int with its sign and terminator.
std::string codeRefresh(int index) {
    char text[16];
    std::snprintf(text, sizeof text, "%06d", index);
    return text;
}

// Counting starts at 1: codes(3) gives 000001, 000002 and 000003, and codes(0) an empty list.
std::vector<std::string> codes(int count) {
    std::vector<std::string> out;
    for (int i = 1; i <= count; ++i) {
        out.push_back(codeRefresh(i));
    }
    return out;
}

// A watch list of funds; `fund` gives each fund's record.
Json payloadOf(
    const std::vector<std::string>& watched,
    const std::function<Json(const std::string&)>& fund = [](const std::string& c) {
        // The default record has neither an estimate nor an official NAV, so a fund built this way
        // has everything still to be fetched.
        return Json{{"code", c}, {"name", "基金" + c}};
    }) {
    // Both arrays exist before the loop, so a payload without funds carries empty lists rather
    // than missing keys.
    Json payload = json(R"({"funds":[],"watchCodes":[]})");
    for (const std::string& c : watched) {
        payload["funds"].push_back(fund(c));
        payload["watchCodes"].push_back(c);
    }
    return payload;
}

// A fund with an estimate and a complete official NAV of Friday 2026-02-27.
Json completeFund(const std::string& c) {
    return Json{{"code", c},
                {"name", "基金" + c},
                {"gsz", 1.0},
                {"gszzl", 0.1},
                {"gztime", "2026-03-02 09:59:00"},
                {"dwjz", 1.0},
                {"jzrq", "2026-02-27"},
                {"zzl", 0.2},
                {"lastNav", 0.99}};
}

// The controller with the refresh engine running for real; the hooks of other topics recorded.
class RefreshingController : public VarneloController {
public:
    using VarneloController::hydratePublicSnapshotsThenRefresh;
    using VarneloController::VarneloController;

    // Entries stand in call order, one text per recorded call, with the topic in front
    // ("refresh:", "trendQueue:"). Every controller starts with an empty list, so cases that build
    // their own controller need no clearing.
    std::vector<std::string> hooks;

    // Filters by topic and keeps the call order, so a test can compare the complete list for one
    // topic and also notice a surplus call.
    std::vector<std::string> hooksStartingWith(std::string_view prefix) const {
        std::vector<std::string> out;
        std::copy_if(hooks.begin(), hooks.end(), std::back_inserter(out),
                     [prefix](const std::string& hook) { return hook.starts_with(prefix); });
        return out;
    }

    // The request is recorded before the engine decides about it, so a folded or waiting request
    // leaves its entry too. Because the method is virtual, refreshes the base class starts itself,
    // such as the one after a snapshot load, are recorded here as well.
    QCoro::Task<> runScheduledRefresh(ScheduledRefreshTrigger trigger) override {
        hooks.push_back("refresh:" + std::string(enumValueName(trigger)));
        // A QCoro task starts eagerly: the base run has already gone as far as its first
        // suspension when this line returns, and the co_await merely waits for the rest.
        auto running = VarneloController::runScheduledRefresh(trigger);
        co_await std::move(running);
    }
    // Ends at once, so no synchronisation work mixes with the saves and publications the tests
    // count.
    QCoro::Task<> flushPendingSyncOperations() override { co_return; }
    // Writes one entry per call with all codes in it, for example "trendQueue:000001:forced". The
    // suffix appears when both flags are set; a call with just one of them looks the same as a
    // call with none.
    void prefetchConsecutiveTrendsForFunds(const std::vector<FundSummary>& funds, bool forceRefresh,
                                           bool prioritize) override {
        std::string text = "trendQueue";
        for (const FundSummary& fund : funds) {
            text += ":" + fund.code();
        }
        hooks.push_back(text + (forceRefresh && prioritize ? ":forced" : ""));
    }

protected:
    // The run-folding test counts these entries as passes of the engine: none while the fetches of
    // the first pass are held, one more for each pass completed.
    void scheduleAutomaticValuationSourceSelection() override { hooks.push_back("sourceSelection"); }
    QCoro::Task<> prefetchLocalConsecutiveTrends(std::vector<FundSummary> funds) override {
        hooks.push_back("localTrends:" + std::to_string(funds.size()));
        co_return;
    }
    // Left empty and unrecorded, so that no remote loading competes with the run under test.
    void scheduleInitialRemoteHydration(std::optional<SyncMeta>, std::string, bool) override {}
};

// Owns the fakes and one controller at a time. A test calls start() first, usually sets
// holdFetches, begins a run as a PendingTask, and then alternates between releasing answers and
// moving the clock. Nothing progresses by itself: timers need clock_, and posted continuations
// need turns of the event loop.
class RefreshTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Holding is switched off before the release, so fetches that the resumed runs start next
        // are answered instead of being held again. The gates are opened for the same reason: a
        // save stuck behind one would keep the drain below from ending.
        market_.holdFetches = false;
        market_.releaseFetches();
        cache_.ledgerSaveGate.open();
        persistence_.gate.open();
        // Lets timers up to a second ahead fire while the controller still exists.
        clock_.advance(1s);
        if (controller_) {
            // Saves still under way are awaited before the controller goes. Tests that already
            // destroyed it skip this part.
            runTask(persistence_.drainFuture());
            controller_.reset();
        }
        market_.releaseFetches();
    }

    // Signed in as u1 with `payload` published from the start (as the bootstrap's start-up state).
    RefreshingController& start(const Json& payload, Instant at = kMonday1000) {
        // The time is set before the controller is built, because the controller is handed this
        // clock and may read it from its first moment.
        clock_.setNow(at);
        account_.signIn("u1");
        // The cache gets the same payload that is decoded into the start state, so both sides
        // agree before the test changes anything.
        cache_.payloads["u1"] = payload;
        controller_ = std::make_unique<RefreshingController>(
            fakes_.dependencies(clock_, market_, PayloadCodec().decode(payload), "1.2.0+7"));
        // Recording begins after construction, so the publications counted are those that follow
        // the start state.
        publications_ = std::make_unique<Publications>(*controller_);
        return *controller_;
    }

    RefreshingController& controller() { return *controller_; }
    // The result shares ownership of an immutable state. A test that keeps it goes on seeing that
    // moment; to see later publications it has to call this again.
    StatePtr published() { return controller_->state(); }

    // Moves the clock in presenter steps until the task has ended.
    template <typename T>
    void finish(const PendingTask<T>& task) {
        // Gives up after 200 steps, 3.2 s of fake time, so a run that hangs fails the test instead
        // of blocking it. A task that has already ended costs no time, which the tests with exact
        // due times depend on.
        for (int step = 0; step < 200 && !task.isDone(); ++step) {
            clock_.advance(16ms);
        }
        // In a helper, a failed ASSERT leaves just the helper; the calling test continues after it
        // with the failure recorded.
        ASSERT_TRUE(task.isDone());
        if (task.error()) {
            // An error inside the coroutine would otherwise stay unnoticed in the task. Rethrown,
            // it fails the test with its own message, so passing through finish() also shows that
            // the run did not throw.
            std::rethrow_exception(task.error());
        }
    }

    // Runs the turns of the event loop a chunk's fetch starts are spread over.
    static void startChunk() {
        // The clock stands still here, so no presenter timer fires between the starts. Eight turns
        // are enough for a full chunk of thirty, as the tests that assert 30 held fetches show.
        for (int turn = 0; turn < 8; ++turn) {
            QCoreApplication::sendPostedEvents();
        }
    }

    // The sizes of the waves of held fetches until the task ends, releasing each in turn.
    template <typename T>
    std::vector<std::string> releaseWaves(const PendingTask<T>& task) {
        std::vector<std::string> waves;
        // Returns an empty list when nothing was held, and stops after twenty rounds even if the
        // task has not ended; callers therefore follow with finish(), which checks that.
        // holdFetches has to stay on, or later chunks are answered at once and leave no wave.
        for (int round = 0; round < 20 && !task.isDone(); ++round) {
            // The clock step comes before the turns: it fires the presenter timer for the chunk
            // just answered, and the turns then let the next chunk start all its fetches before
            // they are counted.
            clock_.advance(16ms);
            startChunk();
            if (market_.heldFetches() > 0) {
                // Held fetches are the newest entries of the log, so the wave begins that many
                // places before the end. Its label takes the kind of the first one, for example
                // "valuation:30"; a wave of mixed kinds would be labelled by that first kind
                // alone.
                const auto first = market_.fetches.end() - market_.heldFetches();
                waves.push_back(first->kind + ":" + std::to_string(market_.heldFetches()));
                market_.releaseFetches();
            }
        }
        return waves;
    }

    std::vector<std::string> fetchKinds() const {
        std::vector<std::string> out;
        for (const auto& fetch : market_.fetches) {
            // Neighbours of one kind collapse into one entry: three realNav fetches followed by
            // three valuation fetches give {realNav, valuation}. A kind that returns later is
            // listed again, so the result shows the order of the phases as well as their presence.
            if (out.empty() || out.back() != fetch.kind) {
                out.push_back(fetch.kind);
            }
        }
        return out;
    }

    // Declaration order matters here. The references below bind to members of fakes_, which must
    // come first, and the clock, the fakes and the market data are declared before controller_ so
    // that they are destroyed after it.
    FakeClock clock_{kMonday1000};
    FakeCollaborators fakes_;
    FakeAccount& account_ = fakes_.account;
    FakeLocalCache& cache_ = fakes_.cache;
    FakePersistence& persistence_ = fakes_.persistence;
    FakeMarketData market_;
    std::unique_ptr<RefreshingController> controller_;
    std::unique_ptr<Publications> publications_;
};

// ---- Triggers and inputs.

TEST(RefreshTriggerFold, AQueuedTriggerIsReplacedOnlyByAStrictlyStrongerOne) {
    using T = ScheduledRefreshTrigger;
    struct Case {
        std::vector<T> requests;
        T queued;
    };
    // Read together, the cases give the ranking: periodic is below resume, resume below
    // cloudHydration, and cloudHydration below manual. Manual and coldStart are equal: whichever
    // of the two came first stays, which is what "strictly stronger" means.
    const std::vector<Case> cases = {
        {{T::resume, T::cloudHydration, T::resume}, T::cloudHydration},
        {{T::resume, T::cloudHydration, T::manual}, T::manual},
        {{T::manual, T::coldStart}, T::manual},
        {{T::coldStart, T::manual}, T::coldStart},
        {{T::resume, T::periodic}, T::resume},
        {{T::periodic, T::resume}, T::resume},
    };
    for (const Case& c : cases) {
        // The fold starts with nothing queued, so the first request is taken whatever its rank.
        std::optional<T> queued;
        for (const T request : c.requests) {
            queued = higherPriorityRefreshTrigger(queued, request);
        }
        EXPECT_EQ(queued, c.queued) << enumValueName(c.requests.front()) << " .. "
                                    << enumValueName(c.requests.back());
    }
}

TEST_F(RefreshTest, RequestsDuringARunAreFoldedAndRunOnceAfterIt) {
    auto& refresher = start(payloadOf(codes(2)));
    market_.holdFetches = true;
    PendingTask<void> first(refresher.runScheduledRefresh(ScheduledRefreshTrigger::manual));
    // Two fetches fit into the first turn, so both are out without a call of startChunk(). From
    // here until the release the run counts as active.
    ASSERT_EQ(market_.heldFetches(), 2);

    // The periodic request is kept as a pending task, since it has to end once the run does. The
    // stronger requests below are detached; what matters about them is the trigger they leave in
    // the queue.
    PendingTask<void> periodic(refresher.runScheduledRefresh(ScheduledRefreshTrigger::periodic));
    EXPECT_FALSE(refresher.queuedRefreshTrigger().has_value()) << "a periodic request only waits";
    for (const auto trigger : {ScheduledRefreshTrigger::resume, ScheduledRefreshTrigger::cloudHydration,
                               ScheduledRefreshTrigger::resume}) {
        detach(refresher.runScheduledRefresh(trigger), "test");
    }
    EXPECT_EQ(refresher.queuedRefreshTrigger(), ScheduledRefreshTrigger::cloudHydration);
    // Manual outranks the queued cloudHydration and replaces it. The coldStart after it is merely
    // equal to manual, so the queue stays as it is.
    detach(refresher.runScheduledRefresh(ScheduledRefreshTrigger::manual), "test");
    detach(refresher.runScheduledRefresh(ScheduledRefreshTrigger::coldStart), "test");
    EXPECT_EQ(refresher.queuedRefreshTrigger(), ScheduledRefreshTrigger::manual);

    // No pass has reached its source selection while its fetches are held, so the count at the end
    // covers the whole sequence.
    const auto passesBefore = std::count(refresher.hooks.begin(), refresher.hooks.end(), "sourceSelection");
    EXPECT_EQ(passesBefore, 0);
    releaseWaves(first);
    finish(first);
    finish(periodic);
    // The run asked for and one more pass for the queued trigger; nothing else.
    EXPECT_EQ(std::count(refresher.hooks.begin(), refresher.hooks.end(), "sourceSelection"), 2);
    // Taking the trigger for the extra pass empties the queue; a trigger left behind would cause
    // another pass after the next run.
    EXPECT_FALSE(refresher.queuedRefreshTrigger().has_value());
}

TEST_F(RefreshTest, TheUserIntervalIsOneOfTheFourSteps) {
    auto& refresher = start(payloadOf({}));
    // The value has to match a step exactly, or 30 s is used. There is no rounding (59.9 s does
    // not become 60 s, nor 90 s the nearer step) and no clamping (600 s does not become 300 s).
    // The cases run on one controller, so 0 s after 300 s also shows that a bad value does not
    // leave the previous one in place.
    const std::vector<std::pair<Duration, Duration>> cases = {
        {90s, 30s}, {120s, 120s}, {59900ms, 30s}, {60s, 60s}, {300s, 300s}, {0s, 30s}, {600s, 30s},
    };
    for (const auto& [given, stored] : cases) {
        refresher.updateUserValuationInterval(given);
        EXPECT_EQ(refresher.userValuationInterval(), stored) << given.count();
    }
}

TEST_F(RefreshTest, VisibleAndTouchedFundsAreNormalisedAndBlanksDropped) {
    auto& refresher = start(payloadOf({}));
    // The blanks around the first code are trimmed, and the empty entry disappears instead of
    // becoming a code of its own.
    refresher.reportVisibleFunds({" 000001 ", "", "000002"});
    EXPECT_EQ(refresher.visibleFundCodes().values(), (std::vector<std::string>{"000001", "000002"}));
    // A report replaces the earlier one instead of adding to it, so an empty report means that no
    // fund is visible any more.
    refresher.reportVisibleFunds({});
    EXPECT_TRUE(refresher.visibleFundCodes().empty());
}

// ---- Passes and modes.

TEST_F(RefreshTest, ModesFollowChinaTime) {
    // The kinds are compared in order. The funds lack both figures, yet on a weekday morning just
    // the estimate is fetched, while on Saturday the official NAV comes first and the estimate
    // second.
    struct Case {
        const char* name;
        Instant at;
        ScheduledRefreshTrigger trigger;
        std::vector<std::string> kinds;
    };
    const std::vector<Case> cases = {
        {"weekday 10:00", kMonday1000, ScheduledRefreshTrigger::periodic, {"valuation"}},
        {"weekend 10:00", kSaturday1000, ScheduledRefreshTrigger::periodic, {"realNav", "valuation"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The market fake outlives the controller of one case, so its log is cleared, or the
        // fetches of the weekday case would show up in the weekend one.
        market_.fetches.clear();
        auto& refresher = start(payloadOf(codes(3)), c.at);
        PendingTask<void> run(refresher.runScheduledRefresh(c.trigger));
        finish(run);
        EXPECT_EQ(fetchKinds(), c.kinds);
        controller_.reset();
    }
}

TEST_F(RefreshTest, AStateWithoutTrackedFundsStartsNoModeRun) {
    auto& refresher = start(payloadOf({}));
    // Manual is among the strongest triggers, and still an empty fund list leads to neither a
    // fetch nor a save.
    PendingTask<void> run(refresher.runScheduledRefresh(ScheduledRefreshTrigger::manual));
    finish(run);
    EXPECT_TRUE(market_.fetches.empty());
    EXPECT_TRUE(persistence_.saves.empty());
}

TEST_F(RefreshTest, TheCompletionRefreshRunsOnlyInTheCloseAndRealNavWindows) {
    // The instants are in UTC and the remarks beside them in China time: 7:30 UTC is 15:30 there.
    // Only the first case, in the middle of the morning session, expects no refresh.
    const std::vector<std::pair<Instant, bool>> cases = {
        {utcInstant(2026, 3, 2, 2), false},     // 10:00
        {utcInstant(2026, 3, 2, 7, 30), true},  // 15:30
        {utcInstant(2026, 3, 2, 9), true},      // 17:00
        {utcInstant(2026, 3, 2, 11), true},     // 19:00
        {utcInstant(2026, 3, 2, 13), true},     // 21:00
        {utcInstant(2026, 3, 2, 15, 30), true}, // 23:30
    };
    for (const auto& [at, runs] : cases) {
        auto& refresher = start(payloadOf(codes(1), completeFund), at);
        PendingTask<void> run(refresher.runCompletionRefreshIfDue());
        finish(run);
        // The completion refresh goes through the virtual runScheduledRefresh with the periodic
        // trigger, so the recorded hook shows whether the window let it pass. Comparing whole
        // lists also rules out a second request.
        EXPECT_EQ(refresher.hooksStartingWith("refresh:"),
                  runs ? std::vector<std::string>{"refresh:periodic"} : std::vector<std::string>{})
            << toIsoUtc(at);
        controller_.reset();
    }
}

// ---- Chunks and status texts.

TEST_F(RefreshTest, SixtyOneDueFundsGoInChunksOfThirtyWithTheirBatchLines) {
    auto& refresher = start(payloadOf(codes(61)));
    market_.holdFetches = true;
    PendingTask<void> run(refresher.runScheduledRefresh(ScheduledRefreshTrigger::periodic));
    // Needed because the thirty starts are spread over several turns; right after the run begins
    // fewer fetches are out. The other 31 funds must not have been started yet.
    startChunk();
    ASSERT_EQ(market_.heldFetches(), 30);
    // The opening status counts all 61 candidates, not just the first chunk, and carries no batch
    // line until a chunk has been answered.
    EXPECT_EQ(published()->lastSyncMessage,
              "阶段：常规轮询\n范围：全量轮转\n模式：估值刷新\n候选：61，已响应：0，已更新：0\n"
              "异常：超时 0，失败 0\n结果：开始刷新");
    market_.releaseFetches();
    // One presenter step publishes the answered chunk. 61 funds make chunks of 30, 30 and 1, hence
    // batch 1 of 3 with 30 answered.
    clock_.advance(16ms);
    EXPECT_EQ(published()->lastSyncMessage,
              "阶段：常规轮询\n范围：全量轮转\n模式：估值刷新\n候选：61，已响应：30，已更新：30\n"
              "异常：超时 0，失败 0\n批次：1/3\n结果：刷新进行中");
    // The first wave was released by hand above, so two are left: a full one and the single last
    // fund.
    EXPECT_EQ(releaseWaves(run), (std::vector<std::string>{"valuation:30", "valuation:1"}));
    finish(run);

    std::vector<std::string> batchLines;
    for (const std::string& message : publications_->messages()) {
        const auto at = message.find("批次：");
        // Cuts out the text from the batch label to the end of its line. Several publications may
        // carry the same batch, so a line equal to the previous one is dropped; a batch number
        // going backwards would still show in the result.
        if (at != std::string::npos) {
            const std::string line = message.substr(at, message.find('\n', at) - at);
            if (batchLines.empty() || batchLines.back() != line) {
                batchLines.push_back(line);
            }
        }
    }
    EXPECT_EQ(batchLines, (std::vector<std::string>{"批次：1/3", "批次：2/3", "批次：3/3"}));
    ASSERT_FALSE(persistence_.saves.empty());
    // The batch line belongs to progress alone. The saved status has the final counts and the
    // result text without it.
    EXPECT_EQ(persistence_.saves.back().state->lastSyncMessage,
              "阶段：常规轮询\n范围：全量轮转\n模式：估值刷新\n候选：61，已响应：61，已更新：61\n"
              "异常：超时 0，失败 0\n结果：估值轮换刷新完成");
    // A chunk waits for the previous one to be answered, so the number of open requests does not
    // exceed one chunk.
    EXPECT_LE(market_.peakInFlight, 30);
}

TEST_F(RefreshTest, RealNavRunsInThePeakWindowGoInChunksOfTwenty) {
    // 41 funds at 21:00 China time make chunks of 20, 20 and 1, against the thirty of the estimate
    // run above.
    auto& refresher = start(payloadOf(codes(41)), kMonday2100);
    market_.holdFetches = true;
    PendingTask<void> run(refresher.runScheduledRefresh(ScheduledRefreshTrigger::periodic));
    const std::vector<std::string> waves = releaseWaves(run);
    finish(run);
    // This has to stop the test, because the next check builds an iterator three places past the
    // beginning. Just the first three waves are compared; what the run fetches after its official
    // NAVs is left open.
    ASSERT_GE(waves.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(waves.begin(), waves.begin() + 3),
              (std::vector<std::string>{"realNav:20", "realNav:20", "realNav:1"}));
}

TEST_F(RefreshTest, FetchesThatAllFailPersistTheFailureTextAndTheWindow) {
    auto& refresher = start(payloadOf(codes(2)));
    // A failed fetch counts as answered but not as updated, so the status below reads 2 answered,
    // 0 updated and 2 failed.
    market_.failingCodes = {codeRefresh(1), codeRefresh(2)};
    PendingTask<void> run(refresher.runScheduledRefresh(ScheduledRefreshTrigger::periodic));
    finish(run);
    // The run saves although no fund changed, because its status and its market window are part of
    // the state. It does so once.
    ASSERT_EQ(persistence_.saves.size(), 1u);
    const StatePtr saved = persistence_.saves.back().state;
    EXPECT_EQ(saved->lastSyncMessage,
              "阶段：常规轮询\n范围：全量轮转\n模式：估值刷新\n候选：2，已响应：2，已更新：0\n"
              "异常：超时 0，失败 2\n结果：本轮补全失败");
    EXPECT_EQ(saved->refreshWindow, MarketRefreshWindow::valuationSessionMorning);
    // A failure leaves the estimate absent; a zero here would look like a real figure.
    EXPECT_FALSE(saved->fundsByCode->find(codeRefresh(1))->gsz().has_value());
}

// ---- Batch order.

TEST_F(RefreshTest, HeldFundsComeFirstThenSeenTouchedOrStaleFundsThenTheRest) {
    // Midday with a manual trigger: complete funds are due for their estimate but not stale.
    Json payload = payloadOf({"000005", "000004", "000003", "000002", "000001"}, completeFund);
    // The payload lists the funds from 000005 down, so index 4 is 000001. Replaced by a record
    // without figures, it becomes the stale fund of this test.
    payload["funds"][4] = Json{{"code", "000001"}, {"name", "缺数据"}};
    payload["holdings"] = Json{{"holding:alipay:000004", {{"share", 10.0}, {"costAmount", 10.0}}}};
    auto& refresher = start(payload, kMonday1200);
    refresher.reportVisibleFunds({"000005"});
    refresher.markFundTouched(Json("000003"));
    // The schedule is resolved once, at noon, and used for both plans, so the difference between
    // them comes from the age of the touch alone.
    const RefreshScheduleDecision decision = resolveRefreshSchedule(clock_.now());
    const auto batchAfter = [&](Duration elapsed) {
        // Moves to an absolute time after noon: the second call goes on to 301 s and does not add
        // 301 s to the first 299 s.
        clock_.advanceTo(kMonday1200 + elapsed);
        return refresher.buildRefreshBatch(*published(), decision, FundRefreshMode::valuation,
                                           {"000001", "000002", "000003", "000004", "000005"},
                                           FundRefreshTrigger::manual);
    };
    // 000004 is held and leads. The middle group is 000001 (stale), 000003 (touched) and 000005
    // (visible), in the order of the codes passed in; the reason a fund belongs to the group makes
    // no difference. 000002 has none of these marks and comes last.
    EXPECT_EQ(batchAfter(299s), (std::vector<std::string>{"000004", "000001", "000003", "000005", "000002"}));
    // A touch counts for five minutes. At 301 s the one on 000003 has lapsed, so it falls back
    // behind 000002, while the visible 000005 keeps its place.
    EXPECT_EQ(batchAfter(301s), (std::vector<std::string>{"000004", "000001", "000005", "000002", "000003"}));
}

// Planning a large run in slices, with a turn of the event loop between them, gives the very batch
// one pass gives: same funds, same ranks, same order.
TEST_F(RefreshTest, PlanningInSlicesGivesTheOnePassBatch) {
    Json payload = payloadOf(codes(9), [](const std::string& c) {
        return c <= "000004" ? completeFund(c) : Json{{"code", c}, {"name", "基金" + c}};
    });
    // Index 8 is 000009. A fund marked as having no valuation is left out of the batch, which is
    // why nine codes give a result of eight.
    payload["funds"][8]["noValuation"] = true;
    // The holdings are listed with 000007 first and with the larger share, yet the batch has
    // 000002 before it: within the held group the code order counts.
    payload["holdings"] = Json{{"holding:alipay:000007", {{"share", 10.0}, {"costAmount", 10.0}}},
                               {"holding:alipay:000002", {{"share", 5.0}, {"costAmount", 5.0}}}};
    auto& refresher = start(payload, kMonday1200);
    refresher.reportVisibleFunds({"000003"});
    refresher.markFundTouched(Json("000001"));
    const RefreshScheduleDecision decision = resolveRefreshSchedule(clock_.now());
    const std::vector<std::string> sorted = codes(9);
    const std::vector<std::string> onePass = refresher.buildRefreshBatch(
        *published(), decision, FundRefreshMode::valuation, sorted, FundRefreshTrigger::manual);
    // The groups are 000002 and 000007 (held), then 000001 (touched), 000003 (visible) and 000005,
    // 000006, 000008 (no figures), then 000004, which is complete and unmarked. Pinning this first
    // keeps the loop below from comparing two equally wrong results.
    ASSERT_EQ(onePass, (std::vector<std::string>{"000002", "000007", "000001", "000003", "000005", "000006",
                                                 "000008", "000004"}));

    // The sizes cover one code at a time, uneven divisions (nine codes in slices of four go 4, 4,
    // 1) and a single slice holding everything.
    for (const std::size_t slice : {std::size_t{1}, std::size_t{2}, std::size_t{4}, std::size_t{9}}) {
        PendingTask<std::vector<std::string>> planning(refresher.planRefreshBatch(
            published(), decision, FundRefreshMode::valuation, sorted, FundRefreshTrigger::manual, slice));
        // When one slice takes all nine codes there is nothing to yield for, and the task has
        // ended as soon as it is created. Smaller slices must still be waiting for a turn here.
        EXPECT_EQ(planning.isDone(), slice >= sorted.size()) << "slice " << slice;
        ASSERT_TRUE(planning.wait());
        EXPECT_EQ(planning.get(), onePass) << "slice " << slice;
    }
}

// ---- Rebase onto the newest state.

TEST(RefreshProgressRebase, EditsPublishedDuringARunSurviveAndTheRunAddsOnlyRealtimeFields) {
    // Two states that have drifted apart are merged. The latest one has a holding, a new fund and
    // an old note; the run's one has a newer estimate, withdrawn verification fields and a fund
    // deleted meanwhile. The merge takes the structure from the first and the figures from the
    // second.
    const PayloadCodec codec;
    const Json verified = {{"code", "000001"},
                           {"name", "甲"},
                           {"gsz", 1.0},
                           {"closeValuationVerifiedDate", "2026-03-02"},
                           {"closeValuationFinalizationMethod", "window_closed"},
                           {"closeValuationPolicyVersion", 2},
                           {"closeValuationSourceId", 1},
                           {"note", "旧备注"}};
    // This state stands for the edits made during the run: 000003 was added, 000002 is gone and a
    // holding exists.
    const StatePtr latest = codec.decode(Json{
        {"funds", {verified, {{"code", "000003"}, {"name", "新加"}}}},
        {"watchCodes", {"000001", "000003"}},
        {"holdings", {{"holding:tiantian:000001", {{"share", 20.0}, {"costAmount", 20.0}}}}},
    });
    Json pending = verified;
    pending.erase("closeValuationVerifiedDate");
    pending.erase("closeValuationFinalizationMethod");
    // One field is set to null while the three around it are erased. Both forms mean that the run
    // withdrew the value, and both must remove the latest state's value.
    pending["closeValuationPolicyVersion"] = nullptr;
    pending.erase("closeValuationSourceId");
    pending["valuationPendingRefresh"] = true;
    pending["gsz"] = 1.2;
    pending["note"] = "运行中看到的备注";
    // The run's state has no holdings at all, so the holding found after the merge can come from
    // the latest state only.
    const StatePtr progress = codec.decode(Json{
        {"funds", {pending, {{"code", "000002"}, {"name", "已删"}, {"gsz", 2.0}}}},
        {"watchCodes", {"000001", "000002"}},
    });
    const StatePtr progressed = progress->copyWith({.lastSyncMessage = "刷新进行中"});

    // The latest state is the first argument and the run's progress the second. Exchanging them
    // would bring back the deleted fund and lose the added one.
    const StatePtr merged = mergeRefreshProgressWithLatestState(*latest, *progressed);
    const FundSummary* fund = merged->fundsByCode->find("000001");
    ASSERT_NE(fund, nullptr);
    EXPECT_EQ(fund->gsz(), 1.2);
    EXPECT_EQ(fund->raw().value("note", ""), "旧备注") << "a field the run does not own stays the latest";
    EXPECT_TRUE(FundRefreshMetadata::valuationPending(fund));
    for (const char* key : {"closeValuationVerifiedDate", "closeValuationFinalizationMethod",
                            "closeValuationPolicyVersion", "closeValuationSourceId"}) {
        // contains() is also true for a key whose value is null, so the merge has to remove the
        // key and not merely blank it.
        EXPECT_FALSE(fund->raw().contains(key)) << key << " came back";
    }
    EXPECT_TRUE(merged->fundsByCode->contains("000003")) << "an added fund stays";
    EXPECT_FALSE(merged->fundsByCode->contains("000002")) << "a deleted fund does not return";
    EXPECT_EQ(merged->holdings->find("holding:tiantian:000001")->share(), 20.0);
    EXPECT_EQ(merged->lastSyncMessage, "刷新进行中");
    // Equal identities show that a fund the run does not know is shared with the latest state and
    // not rebuilt.
    EXPECT_EQ(merged->fundsByCode->find("000003")->identity(),
              latest->fundsByCode->find("000003")->identity());
}

// A publication in line with the run carries only the funds answered since the last one; the rest
// are the latest's own (shared, not merged again).
TEST(RefreshProgressRebase, OnlyTheNamedFundsAreCarried) {
    const PayloadCodec codec;
    const StatePtr latest = codec.decode(Json{
        {"funds",
         {{{"code", "000001"}, {"name", "甲"}, {"gsz", 1.0}},
          {{"code", "000002"}, {"name", "乙"}, {"gsz", 2.0}}}},
        {"watchCodes", {"000001", "000002"}},
    });
    // Both funds differ from the latest state here. That makes the set of names, and not a
    // comparison of values, decide which one is carried.
    const StatePtr progress = codec.decode(Json{
        {"funds",
         {{{"code", "000001"}, {"name", "甲"}, {"gsz", 1.5}},
          {{"code", "000002"}, {"name", "乙"}, {"gsz", 2.5}}}},
        {"watchCodes", {"000001", "000002"}},
    });
    OrderedStringSet answered;
    answered.insert("000002");
    // The set is passed by address and is optional: the test above leaves it out and its fund is
    // carried without being named.
    const StatePtr merged = mergeRefreshProgressWithLatestState(*latest, *progress, &answered);
    // The run's 1.5 for 000001 is ignored because the fund was not named, while 000002 goes from
    // 2.0 to 2.5.
    EXPECT_EQ(merged->fundsByCode->find("000001")->gsz(), 1.0);
    EXPECT_EQ(merged->fundsByCode->find("000001")->identity(),
              latest->fundsByCode->find("000001")->identity());
    EXPECT_EQ(merged->fundsByCode->find("000002")->gsz(), 2.5);
    // An empty set is not the same as no set. It carries nothing, and the merged state then reuses
    // the latest fund map itself, so a check for the same map can tell that no fund changed.
    const OrderedStringSet none;
    EXPECT_TRUE(mergeRefreshProgressWithLatestState(*latest, *progress, &none)
                    ->fundsByCode.isSameAs(latest->fundsByCode));
}

// A publication in line with the run hands over only the funds answered since the last one, while
// the run's own state has not folded them in yet: those funds are carried, the status comes from the
// run, and when no fund differs the latest fund map itself is kept.
TEST(RefreshProgressRebase, FundsGivenApartAreCarriedWithTheRunsStatus) {
    const PayloadCodec codec;
    const StatePtr latest = codec.decode(Json{
        {"funds",
         {{{"code", "000001"}, {"name", "甲"}, {"gsz", 1.0}, {"note", "用户备注"}},
          {{"code", "000002"}, {"name", "乙"}, {"gsz", 2.0}}}},
        {"watchCodes", {"000001", "000002"}},
    });
    // The run's state still holds the old figures; the answer is only in `answered`.
    const StatePtr status = latest->copyWith({.lastSyncMessage = "刷新进行中"});
    // Holds one answer for a known fund and one for 000009, which the latest state does not have.
    const StatePtr answers = codec.decode(Json{
        {"funds",
         {{{"code", "000001"}, {"name", "甲"}, {"gsz", 1.5}},
          {{"code", "000009"}, {"name", "已删"}, {"gsz", 9.0}}}},
        {"watchCodes", {"000001", "000009"}},
    });
    // A reference into the decoded state, valid for as long as `answers` lives.
    const FundMap& answered = *answers->fundsByCode;

    // This overload takes the answered funds as a map of their own. The 1.5 must come from there,
    // since the status state still has 1.0.
    const StatePtr merged = mergeRefreshProgressWithLatestState(*latest, *status, answered);
    const FundSummary* carried = merged->fundsByCode->find("000001");
    ASSERT_NE(carried, nullptr);
    EXPECT_EQ(carried->gsz(), 1.5);
    // The answer has no note at all. A missing field that the run does not own must not erase the
    // user's.
    EXPECT_EQ(carried->raw().value("note", ""), "用户备注");
    EXPECT_EQ(merged->fundsByCode->find("000002")->identity(),
              latest->fundsByCode->find("000002")->identity());
    EXPECT_FALSE(merged->fundsByCode->contains("000009"))
        << "a fund the latest state dropped does not return";
    EXPECT_EQ(merged->lastSyncMessage, "刷新进行中");

    // The fund is copied from the latest state, so it is named as answered but brings no
    // difference. That has to end in the same map, just like the empty map after it.
    FundMap unchanged;
    unchanged.insertOrAssign("000002", *latest->fundsByCode->find("000002"));
    EXPECT_TRUE(mergeRefreshProgressWithLatestState(*latest, *status, unchanged)
                    ->fundsByCode.isSameAs(latest->fundsByCode));
    EXPECT_TRUE(mergeRefreshProgressWithLatestState(*latest, *status, FundMap())
                    ->fundsByCode.isSameAs(latest->fundsByCode));
}

TEST_F(RefreshTest, AnEditCommittedDuringARunIsKept) {
    auto& refresher = start(payloadOf(codes(2)));
    market_.holdFetches = true;
    PendingTask<void> run(refresher.runScheduledRefresh(ScheduledRefreshTrigger::periodic));
    // Both fetches are out before the edit is made, so the run will receive an answer for the fund
    // that is about to be deleted.
    ASSERT_EQ(market_.heldFetches(), 2);

    // The user adds a fund and deletes one the run is fetching.
    FundMap funds = *published()->fundsByCode;
    funds.erase(codeRefresh(2));
    funds.insertOrAssign("000777", FundSummary::fromJson(Json{{"code", "000777"}, {"name", "新基金"}}));
    // The watch list is built anew instead of being copied, which leaves the deleted fund out of
    // it as well.
    CodeSet watch;
    watch.insert(codeRefresh(1));
    watch.insert("000777");
    // The commit is complete before any fetch is released, so the run finds a newer state than the
    // one it started from.
    runTask(refresher.commit(published()->copyWith({.fundsByCode = funds, .watchCodes = watch})));

    market_.releaseFetches();
    finish(run);
    const StatePtr saved = persistence_.saves.back().state;
    EXPECT_TRUE(saved->fundsByCode->contains("000777"));
    EXPECT_FALSE(saved->fundsByCode->contains(codeRefresh(2)));
    // 1.1 is the estimate of the market fake. Finding it beside the added fund shows that the save
    // holds both the edit and the run's outcome.
    EXPECT_EQ(saved->fundsByCode->find(codeRefresh(1))->gsz(), 1.1);
    EXPECT_EQ(published()->fundsByCode->size(), 2u);
}

// A large run encodes its final save on the pool. An edit published while that encoding waits is
// newer than the run's outcome: what is written holds both, never the run's outcome without the edit.
TEST_F(RefreshTest, AnEditPublishedWhileTheFinalSaveIsEncodedIsWrittenWithTheRunsOutcome) {
    // Takes the controller's own limit for encoding away from the main thread as the fund count,
    // so the test follows the limit if it is changed.
    const int count = static_cast<int>(VarneloController::kOffThreadEncodeFunds);
    auto& refresher = start(payloadOf(codes(count)));
    QThreadPool pool;
    pool.setMaxThreadCount(1);
    QSemaphore release;
    // Holds the pool's only worker: the encoding can only wait behind it.
    pool.start([&release] { release.acquire(); });
    refresher.setPayloadEncodePool(&pool);
    // Moves the fake clock and the real event loop together, since this run depends on both: the
    // presenter on the clock, the return from the pool on posted events. It gives up after 400
    // steps, 6.4 s of fake time, and evaluates the condition once more, so false means that it did
    // not hold at the end.
    const auto turnUntil = [this](const std::function<bool()>& condition) {
        for (int step = 0; step < 400 && !condition(); ++step) {
            clock_.advance(16ms);
            QCoreApplication::processEvents();
        }
        return condition();
    };
    // The answered count cannot exceed the fund count, so finding this text means that the last
    // chunk has been reported.
    const std::string answeredAll = "已响应：" + std::to_string(count);

    PendingTask<void> run(refresher.runScheduledRefresh(ScheduledRefreshTrigger::periodic));
    ASSERT_TRUE(turnUntil(
        [&] { return published()->lastSyncMessage.value_or("").find(answeredAll) != std::string::npos; }));
    // The last progress is out; with the worker held the run can only be waiting for the encoding.
    ASSERT_FALSE(turnUntil([&] { return run.isDone(); }));

    // The edit is based on the state just published, which already holds the run's figures. What
    // is still waiting is an encoding made without the added fund.
    FundMap funds = *published()->fundsByCode;
    funds.insertOrAssign("000777", FundSummary::fromJson(Json{{"code", "000777"}, {"name", "新基金"}}));
    CodeSet watch = *published()->watchCodes;
    watch.insert("000777");
    runTask(refresher.commit(published()->copyWith({.fundsByCode = funds, .watchCodes = watch})));

    // Frees the worker, and the encoding queued behind it can run at last.
    release.release();
    // The result now comes from a real thread, so the test waits in earnest; finish() would use up
    // its fake steps without giving the worker time.
    ASSERT_TRUE(run.wait());
    // The run's end does not mean that its save has been written. The queue is drained before
    // `written` is read.
    runTask(persistence_.drainFuture());
    // The blocking job refers to the local semaphore, so the worker has to be idle before the
    // semaphore goes out of scope.
    pool.waitForDone();
    const Json& written = persistence_.written.at("u1");
    // Indexes the written funds by code, so that the checks do not depend on their order in the
    // payload.
    std::map<std::string, Json> byCode;
    for (const Json& fund : written.at("funds")) {
        byCode[fund.at("code").get<std::string>()] = fund;
    }
    EXPECT_TRUE(byCode.contains("000777")) << "the edit was written over";
    ASSERT_TRUE(byCode.contains(codeRefresh(count)));
    // The default of 0.0 makes a missing estimate fail this comparison as well.
    EXPECT_EQ(byCode[codeRefresh(count)].value("gsz", 0.0), 1.1) << "the run's outcome was lost";
    EXPECT_TRUE(published()->fundsByCode->contains("000777"));
    EXPECT_EQ(published()->fundsByCode->find(codeRefresh(count))->gsz(), 1.1);
    // The edit was made while the published status still said that the refresh was in progress;
    // the run's end has to replace that text too.
    EXPECT_EQ(published()->lastSyncMessage.value_or("").find("刷新进行中"), std::string::npos);
    // The pool is a local variable, while the controller lives on until TearDown, so its pointer
    // is taken back first.
    refresher.setPayloadEncodePool(nullptr);
}

TEST_F(RefreshTest, GoingToTheBackgroundMidChunkPersistsNothing) {
    auto& refresher = start(payloadOf(codes(3)));
    market_.holdFetches = true;
    PendingTask<void> run(refresher.runScheduledRefresh(ScheduledRefreshTrigger::periodic));
    ASSERT_EQ(market_.heldFetches(), 3);
    // Counted after the start of the run, so the opening status is included and anything beyond
    // this number was published after the move to the background.
    const std::size_t publicationsBefore = publications_->states.size();

    refresher.setAppForeground(false);
    // Checked without a turn of the event loop or a clock step: the cancellation ends the run
    // inside setAppForeground.
    ASSERT_TRUE(run.isDone()) << "the cancelled fetches end the run";
    // The late answers and a full second of timers are let through on purpose. Neither may lead to
    // a save or a publication.
    market_.releaseFetches();
    clock_.advance(1s);
    EXPECT_TRUE(persistence_.saves.empty());
    EXPECT_EQ(publications_->states.size(), publicationsBefore);
}

TEST_F(RefreshTest, ANewOfficialNavQueuesItsTrendOnce) {
    Json payload = payloadOf({codeRefresh(1), codeRefresh(2)}, completeFund);
    auto& refresher = start(payload, kMonday2100);
    // 000001 gets the evening's NAV; 000002 answers Friday's again.
    market_.answer = [](const FakeMarketData::Fetch& fetch) {
        // Estimates are answered as well, so that the run can complete whichever modes it goes
        // through at 21:00.
        if (fetch.kind == "valuation") {
            return FundSummary::fromJson(
                Json{{"code", fetch.code}, {"gsz", 1.1}, {"gszzl", 1.0}, {"gztime", "2026-03-02 15:00:00"}});
        }
        // The NAV date decides. 000001 moves from 2026-02-27 to 2026-03-02, while 000002 gets back
        // the figures it already has and must not be queued.
        const bool fresh = fetch.code == "000001";
        return FundSummary::fromJson(Json{{"code", fetch.code},
                                          {"dwjz", 1.0},
                                          {"jzrq", fresh ? "2026-03-02" : "2026-02-27"},
                                          {"zzl", fresh ? 0.7 : 0.2},
                                          {"lastNav", 0.99}});
    };
    PendingTask<void> run(refresher.runScheduledRefresh(ScheduledRefreshTrigger::periodic));
    finish(run);
    // One entry with one code: the trend is requested once, both forced and prioritised, and
    // 000002 does not appear in it.
    EXPECT_EQ(refresher.hooksStartingWith("trendQueue"),
              (std::vector<std::string>{"trendQueue:000001:forced"}));
}

// ---- Public refresh snapshots.

TEST_F(RefreshTest, ASnapshotLoadKeepsAnEditCommittedWhileTheLedgerWasPrepared) {
    auto& refresher = start(payloadOf({codeRefresh(1)}));
    market_.snapshotBatches = {{FundSummary::fromJson(Json{
        {"code", codeRefresh(1)}, {"dwjz", 1.3}, {"jzrq", "2026-02-27"}, {"zzl", 0.4}, {"lastNav", 1.29}})}};
    // Closing this gate stops the load after it has read the snapshots and before it publishes
    // their outcome, which is the gap the edit has to fall into.
    cache_.ledgerSaveGate.close();
    PendingTask<void> load(
        refresher.hydratePublicSnapshotsThenRefresh("u1", false, ScheduledRefreshTrigger::resume));
    // Makes sure that the load is really waiting at the gate; without this the edit could come
    // before or after the critical stretch and prove nothing.
    ASSERT_EQ(cache_.ledgerSaveGate.waiting(), 1);

    FundMap funds = *published()->fundsByCode;
    funds.insertOrAssign("000777", FundSummary::fromJson(Json{{"code", "000777"}, {"name", "新基金"}}));
    CodeSet watch = *published()->watchCodes;
    watch.insert("000777");
    runTask(refresher.commit(published()->copyWith({.fundsByCode = funds, .watchCodes = watch})));

    cache_.ledgerSaveGate.open();
    finish(load);
    runTask(persistence_.drainFuture());
    EXPECT_TRUE(published()->fundsByCode->contains("000777")) << "the edit was reverted on screen";
    // The snapshot's NAV lands together with the edit. Keeping the edit by dropping the load would
    // fail here.
    EXPECT_EQ(published()->fundsByCode->find(codeRefresh(1))->dwjz(), 1.3);
    const Json& written = persistence_.written.at("u1");
    // Searches the whole text, so the code counts wherever it stands in the written payload.
    EXPECT_NE(dumpJson(written).find("000777"), std::string::npos) << "the edit was reverted on disk";
    // The second argument was false, so no refresh follows although a trigger was passed.
    EXPECT_TRUE(refresher.hooksStartingWith("refresh:").empty());
}

TEST_F(RefreshTest, AFailedSnapshotLoadStillStartsTheRefreshAskedFor) {
    for (const bool refreshAfter : {true, false}) {
        auto& refresher = start(payloadOf({codeRefresh(1)}, completeFund));
        // One failure is queued for each round, and the load of that round uses it up.
        market_.snapshotFailures.push_back(failure("快照服务不可用"));
        PendingTask<void> load(refresher.hydratePublicSnapshotsThenRefresh(
            "u1", refreshAfter, ScheduledRefreshTrigger::coldStart));
        // finish() rethrows a task's error, so reaching the next line shows that the load handled
        // the failure itself. The refresh then depends on the flag alone.
        finish(load);
        EXPECT_EQ(refresher.hooksStartingWith("refresh:"),
                  refreshAfter ? std::vector<std::string>{"refresh:coldStart"} : std::vector<std::string>{});
        clock_.advance(1s);
        controller_.reset();
    }
}

// ---- A moving wall clock.

TEST_F(RefreshTest, AWallClockStepNeitherStallsNorRepeatsARefresh) {
    // Monday 11:00 in the morning session: a fetched estimate is due again 30 s later. The wall
    // clock is stepped during a refresh or while in the background; every refresh finishes, no
    // fund is fetched before it is due, and the next scheduled fetch comes 30 s after the last.
    struct Case {
        const char* name;
        // The shift is applied to the wall clock. The monotonic clock is not moved by it: a
        // ten-minute step would otherwise break the 100 ms limit checked below.
        Duration step;
        bool inBackground;
        // Fetched by the first refresh after the step (a new China day targets a new estimate).
        std::size_t fetchedAtOnce;
    };
    // Three of the steps stay on the same China day and must fetch nothing at once. The step of 24
    // hours reaches Tuesday, where both funds need that day's estimate.
    const Case cases[] = {
        {"back one hour during a refresh", -1h, false, 0},
        {"back five minutes in the background", -5min, true, 0},
        {"forward one day in the background", 24h, true, 2},
        {"forward ten minutes during a refresh", 10min, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto& refresher = start(payloadOf(codes(2)), kMonday1100);
        // The log is not cleared between the cases, so fetches are counted from here.
        const std::size_t fetchesBefore = market_.fetches.size();
        const auto fetchedSince = [&](std::size_t before) { return market_.fetches.size() - before; };
        market_.holdFetches = true;
        PendingTask<void> first(refresher.runScheduledRefresh(ScheduledRefreshTrigger::periodic));
        ASSERT_EQ(market_.heldFetches(), 2);
        // Due times are measured on the monotonic clock, starting when the fetches went out.
        Duration lastFetchAt = clock_.monotonicNow();
        if (!c.inBackground) {
            // The step falls between the start of the fetches and their answers, so the answers
            // arrive at a wall time that does not fit the start.
            clock_.setNow(clock_.now() + c.step);
        }
        market_.holdFetches = false;
        market_.releaseFetches();
        finish(first);
        // The publication timer must not wait for the wall clock to catch up. After a step back of
        // one hour that would take an hour.
        EXPECT_LE(clock_.monotonicNow() - lastFetchAt, 100ms) << "the last publication waited";
        EXPECT_EQ(fetchedSince(fetchesBefore), 2u);
        if (c.inBackground) {
            refresher.setAppForeground(false);
            clock_.setNow(clock_.now() + c.step);
            refresher.setAppForeground(true);
        }

        const auto refreshNow = [&] {
            const std::size_t before = market_.fetches.size();
            PendingTask<void> run(refresher.runScheduledRefresh(ScheduledRefreshTrigger::periodic));
            finish(run);
            return fetchedSince(before);
        };
        // Read before the refresh because finish() may move the clock. If the refresh does fetch,
        // the next due time counts from this moment and no longer from the first run.
        const Duration beforeAtOnce = clock_.monotonicNow();
        EXPECT_EQ(refreshNow(), c.fetchedAtOnce);
        if (c.fetchedAtOnce > 0) {
            lastFetchAt = beforeAtOnce;
        }
        // Goes to exactly 1 ms before the due time, whatever the earlier steps used up. If 32 ms
        // have passed since the fetch, the clock advances by 29,967 ms.
        clock_.advance(lastFetchAt + 30s - 1ms - clock_.monotonicNow());
        EXPECT_EQ(refreshNow(), 0u) << "fetched before it was due";
        // The last millisecond makes the 30 s complete, so the pair of checks pins the due time
        // from both sides.
        clock_.advance(1ms);
        EXPECT_EQ(refreshNow(), 2u) << "not fetched when due";
    }
}

// The auto-refresh driver asks for a periodic refresh every 30 s, also while nothing changes. Outside
// the session only an estimate that is not yet the day's final one is fetched again (every 30 s
// before the open, every 60 s on a weekend); a final estimate with a complete official NAV is
// fetched once and then left alone: no fetch, no publication. A fund stored with source 1 that
// another source answers takes that source: its estimate is final by that source's close (16:00).
TEST_F(RefreshTest, PeriodicTicksRefetchOnlyAnEstimateThatIsNotYetFinal) {
    // Hour 0 UTC is 08:00 in China, before Monday's open; the Saturday instant is the same hour on
    // the weekend.
    const Instant kMonday0800 = utcInstant(2026, 3, 2, 0);
    const Instant kSaturday0800 = utcInstant(2026, 2, 28, 0);
    struct Case {
        const char* name;
        Instant at;
        // The estimate the source answers with (source 1: final from 15:00 of Friday on).
        std::string answered;
        // Counted per fund over ticks at 0, 30, 60, 90, 120 and 150 s. A repeat every 30 s gives
        // 6, one every 60 s gives 3 (at 0, 60 and 120 s), and a final estimate gives 1.
        std::size_t fetchesInSixTicks;
        // The source that answers (the funds are stored with source 1).
        int source = 1;
    };
    // The cases differ in day, answered time and source. 15:00 is final for source 1 but not for
    // source 2, whose case with that time is therefore fetched on all six ticks.
    const Case cases[] = {
        {"Monday before the open, Friday's closing estimate", kMonday0800, "2026-02-27 15:00:00", 1},
        {"Monday before the open, an estimate from before Friday's close", kMonday0800, "2026-02-27 14:30:00",
         6},
        {"Saturday, Friday's closing estimate", kSaturday0800, "2026-02-27 15:00:00", 1},
        {"Saturday, an estimate from before Friday's close", kSaturday0800, "2026-02-27 14:30:00", 3},
        {"Monday, source 2's closing estimate", kMonday0800, "2026-02-27 16:05:00", 1, 2},
        {"Monday, a 15:00 estimate of source 2 (not yet its close)", kMonday0800, "2026-02-27 15:00:00", 6,
         2},
    };
    // The official NAV is complete, so a run has no reason to fetch it. The stored estimate
    // already has Friday's closing time, and even so the first tick fetches once.
    const auto fridayFund = [](const std::string& c) {
        return Json{{"code", c},
                    {"name", "基金" + c},
                    {"gsz", 1.1},
                    {"gszzl", 1.0},
                    {"gztime", "2026-02-27 15:00:00"},
                    {"dwjz", 1.05},
                    {"jzrq", "2026-02-27"},
                    {"zzl", 0.5},
                    {"lastNav", 1.04}};
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        market_.fetches.clear();
        market_.estimateTime = c.answered;
        market_.estimateSourceId = c.source;
        market_.clock = &clock_;
        auto& refresher = start(payloadOf(codes(2), fridayFund), c.at);
        std::size_t publishedAfterFirstTick = 0;
        for (int tick = 0; tick < 6; ++tick) {
            // The tick times are absolute, so the clock steps spent in finish() do not add up and
            // shift the later ticks.
            clock_.advanceTo(c.at + tick * 30s);
            PendingTask<void> run(refresher.runScheduledRefresh(ScheduledRefreshTrigger::periodic));
            finish(run);
            if (tick == 0) {
                // The first tick may publish freely. Its count is the base against which the five
                // idle ticks after it are compared.
                publishedAfterFirstTick = publications_->states.size();
            }
        }
        const auto fetchesOf = [&](const std::string& code) {
            return static_cast<std::size_t>(
                std::count_if(market_.fetches.begin(), market_.fetches.end(),
                              [&](const FakeMarketData::Fetch& fetch) { return fetch.code == code; }));
        };
        EXPECT_EQ(fetchesOf(codeRefresh(1)), c.fetchesInSixTicks);
        EXPECT_EQ(fetchesOf(codeRefresh(2)), c.fetchesInSixTicks);
        EXPECT_EQ(fetchKinds(), std::vector<std::string>{"valuation"}) << "the official NAV is complete";
        // Applies to the cases with a final estimate; where the fetches repeat, further
        // publications are expected.
        if (c.fetchesInSixTicks == 1) {
            EXPECT_EQ(publications_->states.size(), publishedAfterFirstTick) << "an idle tick published";
        }
        // The source is checked in the published state and in the last save, on different funds,
        // so both ways out of the run are covered.
        EXPECT_EQ(published()->fundsByCode->find(codeRefresh(1))->dataSource(), c.source);
        EXPECT_EQ(persistence_.saves.back().state->fundsByCode->find(codeRefresh(2))->dataSource(), c.source);
        controller_.reset();
    }
}

// A source chosen while a run fetches is newer than the run's answer: the run's estimate goes onto
// the fund, but not its source, so the estimate (final only for the source that gave it) is fetched
// again on the next tick, from the chosen source.
TEST_F(RefreshTest, ASourceChosenDuringARunIsKeptAndItsFundFetchedAgain) {
    const Instant kMonday0800 = utcInstant(2026, 3, 2, 0);
    market_.clock = &clock_;
    // This time is final for source 2, the one that answers. It is what later separates the two
    // funds: the same estimate counts as final for one and not for the other.
    market_.estimateTime = "2026-02-27 16:05:00";
    market_.estimateSourceId = 2;
    auto& refresher = start(payloadOf(codes(2),
                                      [](const std::string& c) {
                                          // No estimate is stored and the NAV is complete, so the
                                          // run fetches one estimate per fund.
                                          return Json{{"code", c},    {"name", "基金" + c},
                                                      {"dwjz", 1.05}, {"jzrq", "2026-02-27"},
                                                      {"zzl", 0.5},   {"lastNav", 1.04}};
                                      }),
                            kMonday0800);
    market_.holdFetches = true;
    PendingTask<void> run(refresher.runScheduledRefresh(ScheduledRefreshTrigger::periodic));
    ASSERT_EQ(market_.heldFetches(), 2);

    FundMap funds = *published()->fundsByCode;
    Json chosen = funds.find(codeRefresh(1))->raw();
    // The choice is committed while both fetches are held, so the answer from source 2 reaches a
    // fund that by then belongs to source 3.
    chosen["dataSource"] = 3;
    chosen["valuationSource"] = "sina_ds3";
    funds.insertOrAssign(codeRefresh(1), FundSummary::fromJson(chosen));
    runTask(refresher.commit(published()->copyWith({.fundsByCode = funds})));

    market_.releaseFetches();
    finish(run);
    // Holding is switched off so that the tick further down can complete by itself.
    market_.holdFetches = false;
    // The same checks run on the published and on the saved state, since a rebase missing in
    // either one would bring the old source back.
    for (const StatePtr& state : {published(), persistence_.saves.back().state}) {
        const FundSummary* kept = state->fundsByCode->find(codeRefresh(1));
        EXPECT_EQ(kept->dataSource(), 3);
        EXPECT_EQ(kept->raw().value("valuationSource", ""), "sina_ds3");
        EXPECT_EQ(kept->gsz(), 1.1) << "the run's estimate still lands";
        // The fund nobody edited takes the source that answered it.
        EXPECT_EQ(state->fundsByCode->find(codeRefresh(2))->dataSource(), 2);
    }

    market_.fetches.clear();
    clock_.advanceTo(kMonday0800 + 30s);
    PendingTask<void> tick(refresher.runScheduledRefresh(ScheduledRefreshTrigger::periodic));
    finish(tick);
    // 000002 has an estimate that is final for its source 2 and is left alone. 000001 has the same
    // estimate under source 3, where it does not count as final, so it alone is fetched.
    ASSERT_EQ(market_.fetches.size(), 1u);
    EXPECT_EQ(market_.fetches.front().code, codeRefresh(1));
}

// ---- Disposal.

TEST_F(RefreshTest, AChunksFetchesStartOverTurnsAndAllGoOutBeforeAnyOutcomeIsTaken) {
    // Thirty is exactly one chunk, so a second wave could come only from taking outcomes before
    // all the starts are made.
    auto& refresher = start(payloadOf(codes(30)));
    market_.holdFetches = true;
    PendingTask<void> run(refresher.runScheduledRefresh(ScheduledRefreshTrigger::periodic));
    // Read before any turn has run: these are the starts made before the run first gave way to the
    // event loop.
    const int firstTurn = market_.heldFetches();
    EXPECT_GT(firstTurn, 0);
    EXPECT_LT(firstTurn, 30);
    startChunk();
    ASSERT_EQ(market_.heldFetches(), 30);
    // A single wave of thirty shows that the whole chunk was out before the first answer was used.
    EXPECT_EQ(releaseWaves(run), (std::vector<std::string>{"valuation:30"}));
    finish(run);
    ASSERT_FALSE(persistence_.saves.empty());
    EXPECT_EQ(persistence_.saves.back().state->lastSyncMessage,
              "阶段：常规轮询\n范围：全量轮转\n模式：估值刷新\n候选：30，已响应：30，已更新：30\n"
              "异常：超时 0，失败 0\n结果：估值轮换刷新完成");
}

TEST_F(RefreshTest, DisposalBetweenTheTurnsOfAChunksFetchStartsEndsTheRunAndStartsNoMore) {
    auto& refresher = start(payloadOf(codes(30)));
    market_.holdFetches = true;
    PendingTask<void> run(refresher.runScheduledRefresh(ScheduledRefreshTrigger::periodic));
    const int started = market_.heldFetches();
    // Ensures that the run really is between two turns of its starts; with all thirty out the test
    // would check an ordinary wait.
    ASSERT_LT(started, 30);
    controller_.reset();
    // Gives the posted continuation of the start loop its chance to run. It must neither start
    // another fetch nor touch the destroyed controller.
    startChunk();
    EXPECT_TRUE(run.isDone());
    EXPECT_EQ(market_.heldFetches(), started);
    EXPECT_EQ(clock_.pendingTimers(), 0u);
    market_.holdFetches = false;
    // Answers and timers that come after the disposal are let through to show that they find
    // nothing left to resume.
    market_.releaseFetches();
    startChunk();
    clock_.advance(1h);
}

TEST_F(RefreshTest, DisposalEndsARunAtEveryWaitAndLeavesNoTimerBehind) {
    // The run is resumed while the controller still exists, never afterwards (which the sanitizers
    // would report as a use after free).
    for (const bool saving : {false, true}) {
        SCOPED_TRACE(saving ? "its final save handed off and waiting" : "waiting for its fetches");
        auto& refresher = start(payloadOf(codes(2)));
        market_.holdFetches = true;
        PendingTask<void> run(refresher.runScheduledRefresh(ScheduledRefreshTrigger::periodic));
        ASSERT_EQ(market_.heldFetches(), 2);
        if (saving) {
            // Closed before the fetches are released, since the run hands off its save as soon as
            // the answers are in.
            persistence_.gate.close();
            market_.releaseFetches();
            // The run has ended; the save it handed off still waits, and it must end inside the dispose.
            ASSERT_TRUE(run.isDone());
            // Confirms the situation under test: the run is over, but its save is still held by
            // the controller's persistence.
            ASSERT_EQ(persistence_.gate.waiting(), 1);
        }
        // The destructor has to end whatever is waiting. The checks follow at once, without a
        // clock step or an event turn that could finish the work afterwards.
        controller_.reset();
        EXPECT_TRUE(run.isDone());
        EXPECT_EQ(clock_.pendingTimers(), 0u);
        market_.holdFetches = false;
        market_.releaseFetches();
        clock_.advance(1h);
    }
}

} // namespace
} // namespace varnelo::testing
