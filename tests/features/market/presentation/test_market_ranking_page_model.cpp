// The ranking page model over a scripted market-data port and the fake clock: when it fetches,
// how it drops late results, the pending re-run, the background round, the automatic refresh and
// the in-place updates of its rows.
#include "core/async/shared_result.h"
#include "core/errors/app_exception.h"
#include "core/json/json.h"
#include "features/market/presentation/market_ranking_page_model.h"
#include "features/market/presentation/market_ranking_port.h"
#include "support/china_instant.h"
#include "support/fake_clock.h"
#include "support/pending_task.h"

#include <QSignalSpy>
#include <QThreadPool>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <vector>

namespace {

using varnelo::Json;
using varnelo::MarketRankingPageModel;
using varnelo::RefreshScheduleDecision;
using varnelo::ValuationRankingRoundResult;
using varnelo::testing::chinaInstant;
using varnelo::testing::processEventsUntil;
using namespace std::chrono_literals;

using RankingRound = std::optional<ValuationRankingRoundResult>;

// A page's row: complete official NAV of the day before and an estimate of 15:00 (Friday 2026-02-27).
Json pageModelRow(int page, int i, double estimate, const std::string& gztime = "2026-02-27 15:00") {
    const std::string code = std::to_string(100000 + page * 100 + i);
    return Json{{"bzdm", code}, {"jjjc", "基金" + code}, {"dwjz", 1.25},      {"jzrq", "2026-02-26"},
                {"zzl", 0.5},   {"gsz", 1.26},           {"gszzl", estimate}, {"gztime", gztime}};
}

// A round holding the given pages of `count` rows each, estimates falling with the rank.
ValuationRankingRoundResult pageModelRound(std::vector<int> pages, varnelo::Instant at, int count = 20,
                                           double top = 5.0) {
    ValuationRankingRoundResult round;
    round.cachedAt = at;
    round.totalPages = 5;
    for (int page : pages) {
        auto& slice = round.pages[page];
        slice.fetchedAt = at;
        for (int i = 0; i < count; ++i) {
            slice.rows.push_back(pageModelRow(page, i, top - i * 0.1));
        }
    }
    return round;
}

// The market data as a script: a stored round, page refreshes answered at once or held until the
// test releases them, background rounds recorded, the real schedule unless one is forced.
class ScriptedRankingPort final : public varnelo::MarketRankingPort {
public:
    struct PageCall {
        int page;
        varnelo::SharedResult<RankingRound> reply;
    };
    struct BackgroundCall {
        int focusPage;
        varnelo::RankingRoundHandler onRoundUpdated;
        std::function<bool()> shouldContinue;
    };

    QCoro::Task<RankingRound> getCachedRankingRound() override {
        ++cachedReads;
        if (cachedFailure) {
            std::rethrow_exception(cachedFailure);
        }
        co_return RankingRound(stored);
    }
    QCoro::Task<RankingRound> refreshRankingPage(int page) override {
        pageCalls.push_back({page, {}});
        varnelo::SharedResult<RankingRound> reply = pageCalls.back().reply;
        if (!hold) {
            reply.setValue(answer ? answer(page) : stored);
        }
        QCoro::Task<RankingRound> waiting = reply.wait();
        co_return co_await std::move(waiting);
    }
    bool isRankingRoundFresh(const RankingRound&, int) const override { return fresh; }
    void refreshRankingRoundBackground(varnelo::RankingRoundHandler onRoundUpdated, int focusPage,
                                       std::function<bool()> shouldContinue) override {
        backgrounds.push_back({focusPage, std::move(onRoundUpdated), std::move(shouldContinue)});
    }
    QCoro::Task<RefreshScheduleDecision> resolveSchedule(varnelo::Instant now) override {
        co_return forcedDecision ? *forcedDecision : varnelo::resolveRefreshSchedule(now);
    }

    std::vector<int> pagesAsked() const {
        std::vector<int> pages;
        for (const auto& call : pageCalls) {
            pages.push_back(call.page);
        }
        return pages;
    }

    RankingRound stored;
    std::exception_ptr cachedFailure;
    std::function<RankingRound(int)> answer;
    bool hold = false;
    bool fresh = false;
    std::optional<RefreshScheduleDecision> forcedDecision;
    int cachedReads = 0;
    std::vector<PageCall> pageCalls;
    std::vector<BackgroundCall> backgrounds;
};

class MarketRankingPage : public ::testing::Test {
protected:
    // Friday 2026-02-27, 08:00 in China: before the market opens.
    varnelo::testing::FakeClock clock_{chinaInstant(2026, 2, 27, 8)};
    ScriptedRankingPort port_;
    std::unique_ptr<MarketRankingPageModel> page_ = std::make_unique<MarketRankingPageModel>(clock_, port_);

    void TearDown() override { settleRows(); }

    void showSignedIn() {
        page_->setSignedIn(true);
        page_->setActive(true);
    }
    // A refresh's rows are rebuilt on a worker: waits until they are shown (or dropped).
    void settleRows() {
        ASSERT_TRUE(processEventsUntil([&] { return !page_ || !page_->rowsBuilding(); }));
    }
    std::vector<std::string> shownCodes() const {
        std::vector<std::string> codes;
        for (const auto& fund : page_->shownFunds()) {
            codes.push_back(fund->code());
        }
        return codes;
    }
};

} // namespace

TEST_F(MarketRankingPage, CompleteCacheBeforeTheOpenFetchesNothingButTheEveningWindowDoes) {
    port_.stored = pageModelRound({1}, chinaInstant(2026, 2, 26, 22));
    showSignedIn();
    EXPECT_EQ(page_->bodyState(), MarketRankingPageModel::BodyState::Table);
    EXPECT_EQ(page_->rows()->rowCount(), 20);
    EXPECT_FALSE(page_->initialLoading());
    // Opening and every tick of the default 30 s fetch nothing.
    clock_.advance(30s);
    clock_.advance(30s);
    EXPECT_TRUE(port_.pageCalls.empty());
    EXPECT_TRUE(page_->autoRefreshArmed());

    // 21:00, a real-NAV window: the tab refreshes on opening and on every tick.
    page_->setActive(false);
    clock_.setNow(chinaInstant(2026, 2, 27, 21));
    page_->setActive(true);
    EXPECT_EQ(port_.pagesAsked(), (std::vector<int>{1}));
    clock_.advance(30s);
    clock_.advance(30s);
    EXPECT_EQ(port_.pagesAsked(), (std::vector<int>{1, 1, 1}));
}

TEST_F(MarketRankingPage, BackfillRuleDecidesOutsideTheMarketWindows) {
    // A schedule that allows nothing: only the backfill test can ask for a fetch.
    port_.forcedDecision = RefreshScheduleDecision{};
    port_.stored = pageModelRound({1}, chinaInstant(2026, 2, 27, 15));
    struct Case {
        const char* name;
        varnelo::Instant now;
        std::size_t fetches;
    } cases[] = {
        {"friday 16:09", chinaInstant(2026, 2, 27, 16, 9), 0},
        {"friday 16:10", chinaInstant(2026, 2, 27, 16, 10), 1},
        {"saturday 16:10", chinaInstant(2026, 2, 28, 16, 10), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        port_.pageCalls.clear();
        clock_.setNow(c.now);
        MarketRankingPageModel page(clock_, port_);
        page.setSignedIn(true);
        page.setActive(true);
        EXPECT_EQ(port_.pageCalls.size(), c.fetches);
        EXPECT_TRUE(processEventsUntil([&] { return !page.rowsBuilding(); }));
    }
}

TEST_F(MarketRankingPage, ARefreshAskedForDuringOneRunsOnceMoreAfterIt) {
    clock_.setNow(chinaInstant(2026, 2, 27, 21));
    port_.stored = pageModelRound({1}, chinaInstant(2026, 2, 27, 20));
    port_.hold = true;
    showSignedIn();
    ASSERT_EQ(port_.pageCalls.size(), 1u);
    EXPECT_TRUE(page_->isRefreshing());
    // Two ticks while the fetch is held ask twice; one re-run is remembered.
    clock_.advance(30s);
    clock_.advance(30s);
    ASSERT_EQ(port_.pageCalls.size(), 1u);

    port_.pageCalls[0].reply.setValue(port_.stored);
    ASSERT_EQ(port_.pageCalls.size(), 2u);
    EXPECT_EQ(port_.pageCalls[1].page, 1);
    port_.pageCalls[1].reply.setValue(port_.stored);
    EXPECT_EQ(port_.pageCalls.size(), 2u);
    EXPECT_FALSE(page_->isRefreshing());
}

TEST_F(MarketRankingPage, APageChangeDropsTheOldPagesResultAndRefreshesTheNewPage) {
    clock_.setNow(chinaInstant(2026, 2, 27, 21));
    port_.stored = pageModelRound({1}, chinaInstant(2026, 2, 27, 20));
    port_.hold = true;
    showSignedIn();
    ASSERT_EQ(port_.pagesAsked(), (std::vector<int>{1}));
    QSignalSpy scrolls(page_.get(), &MarketRankingPageModel::scrollToTopRequested);

    page_->selectPage(3);
    EXPECT_EQ(page_->currentPage(), 3);
    EXPECT_TRUE(page_->pageLoading());
    EXPECT_EQ(page_->tableState(), MarketRankingPageModel::TableState::PageLoading);
    EXPECT_EQ(scrolls.size(), 1);

    // Page 1's answer comes back with a changed page 1: dropped, and page 3 is asked once.
    port_.pageCalls[0].reply.setValue(pageModelRound({1}, chinaInstant(2026, 2, 27, 21), 20, 9.0));
    EXPECT_EQ(port_.pagesAsked(), (std::vector<int>{1, 3}));
    EXPECT_EQ(page_->round()->pages.at(1).rows[0]["gszzl"], 5.0);
    EXPECT_TRUE(port_.backgrounds.empty());

    port_.pageCalls[1].reply.setValue(pageModelRound({3}, chinaInstant(2026, 2, 27, 21), 7));
    settleRows();
    EXPECT_FALSE(page_->pageLoading());
    EXPECT_EQ(page_->rows()->rowCount(), 7);
    EXPECT_EQ(page_->shownFunds().front()->code(), "100300");
    // Page 1 of the shown round is kept: the merge only laid page 3 over it.
    EXPECT_TRUE(page_->round()->pages.contains(1));
    ASSERT_EQ(port_.backgrounds.size(), 1u);
    EXPECT_EQ(port_.backgrounds[0].focusPage, 3);
    EXPECT_EQ(port_.pageCalls.size(), 2u);
}

TEST_F(MarketRankingPage, TheBackgroundRoundRunsOnlyWhenThePageWasNotFreshAndStopsWhenUnwanted) {
    clock_.setNow(chinaInstant(2026, 2, 27, 21));
    port_.stored = pageModelRound({1}, chinaInstant(2026, 2, 27, 20));
    port_.fresh = true;
    showSignedIn();
    EXPECT_EQ(port_.pageCalls.size(), 1u);
    EXPECT_TRUE(port_.backgrounds.empty());

    port_.fresh = false;
    clock_.advance(30s);
    ASSERT_EQ(port_.backgrounds.size(), 1u);
    auto& round = port_.backgrounds[0];
    EXPECT_TRUE(round.shouldContinue());
    // An update of the round reaches the rows.
    round.onRoundUpdated(pageModelRound({1, 2}, chinaInstant(2026, 2, 27, 21, 1), 20, 8.0));
    settleRows();
    EXPECT_EQ(page_->round()->pages.size(), 2u);
    EXPECT_EQ(page_->shownFunds().front()->gszzl(), 8.0);

    // Once the tab is left, the round is told to stop and its updates are ignored.
    page_->setActive(false);
    EXPECT_FALSE(round.shouldContinue());
    round.onRoundUpdated(pageModelRound({1}, chinaInstant(2026, 2, 27, 21, 2), 20, 1.0));
    EXPECT_EQ(page_->shownFunds().front()->gszzl(), 8.0);

    // After the model is gone the callbacks are harmless.
    auto stillWanted = round.shouldContinue;
    auto onUpdate = round.onRoundUpdated;
    page_.reset();
    EXPECT_FALSE(stillWanted());
    onUpdate(pageModelRound({1}, chinaInstant(2026, 2, 27, 21, 3)));
}

TEST_F(MarketRankingPage, AutoRefreshFollowsTheSettings) {
    clock_.setNow(chinaInstant(2026, 2, 27, 21));
    port_.stored = pageModelRound({1}, chinaInstant(2026, 2, 27, 20));
    page_->setSystemSettings(varnelo::MarketAutoRefreshSettings{false, 2});
    showSignedIn();
    EXPECT_EQ(port_.pageCalls.size(), 1u);
    EXPECT_FALSE(page_->autoRefreshArmed());
    clock_.advance(10min);
    EXPECT_EQ(port_.pageCalls.size(), 1u);

    // Switched on while the tab is shown: armed at once, the first tick one interval later.
    page_->setSystemSettings(varnelo::MarketAutoRefreshSettings{true, 2});
    EXPECT_TRUE(page_->autoRefreshArmed());
    clock_.advance(119s);
    EXPECT_EQ(port_.pageCalls.size(), 1u);
    clock_.advance(1s);
    EXPECT_EQ(port_.pageCalls.size(), 2u);
    // Re-armed after the tick.
    clock_.advance(120s);
    EXPECT_EQ(port_.pageCalls.size(), 3u);

    // In the background, signed out or on another tab nothing runs.
    page_->setForeground(false);
    EXPECT_FALSE(page_->autoRefreshArmed());
    clock_.advance(10min);
    EXPECT_EQ(port_.pageCalls.size(), 3u);
    page_->setForeground(true); // loads again
    EXPECT_EQ(port_.pageCalls.size(), 4u);
    page_->setSignedIn(false);
    EXPECT_FALSE(page_->autoRefreshArmed());
}

TEST_F(MarketRankingPage, SignedOutLoadsNothingAndSigningInLoads) {
    port_.stored = pageModelRound({1}, chinaInstant(2026, 2, 26, 22));
    page_->setActive(true);
    EXPECT_EQ(port_.cachedReads, 0);
    EXPECT_FALSE(page_->isSignedIn());
    EXPECT_FALSE(page_->autoRefreshArmed());
    page_->setSignedIn(true);
    EXPECT_EQ(port_.cachedReads, 1);
    EXPECT_EQ(page_->rows()->rowCount(), 20);
}

TEST_F(MarketRankingPage, FailuresShowOnlyWithoutARound) {
    port_.cachedFailure = std::make_exception_ptr(varnelo::AppException("缓存读取失败"));
    showSignedIn();
    EXPECT_EQ(page_->bodyState(), MarketRankingPageModel::BodyState::Message);
    EXPECT_EQ(page_->bodyMessage().toStdString(), "加载失败: 缓存读取失败");

    // No stored round, the fetch fails: the failure is shown.
    port_.cachedFailure = nullptr;
    port_.answer = [](int) -> RankingRound { throw varnelo::AppException("网页版排行接口响应无效"); };
    page_->setActive(false);
    page_->setActive(true);
    EXPECT_EQ(page_->bodyMessage().toStdString(), "加载失败: 网页版排行接口响应无效");
    EXPECT_FALSE(page_->initialLoading());

    // With a round on screen a failed refresh says nothing.
    port_.answer = nullptr;
    port_.stored = pageModelRound({1}, chinaInstant(2026, 2, 27, 7));
    page_->setActive(false);
    clock_.setNow(chinaInstant(2026, 2, 27, 21));
    page_->setActive(true);
    ASSERT_EQ(page_->bodyState(), MarketRankingPageModel::BodyState::Table);
    port_.answer = [](int) -> RankingRound { throw varnelo::AppException("网页版排行接口响应无效"); };
    clock_.advance(30s);
    EXPECT_EQ(page_->bodyState(), MarketRankingPageModel::BodyState::Table);
    EXPECT_EQ(page_->bodyMessage().toStdString(), "暂无数据");
    EXPECT_FALSE(page_->isRefreshing());
}

TEST_F(MarketRankingPage, WithoutAnyRoundTheFirstFetchShowsTheLoader) {
    clock_.setNow(chinaInstant(2026, 2, 27, 10));
    port_.hold = true;
    showSignedIn();
    EXPECT_EQ(page_->bodyState(), MarketRankingPageModel::BodyState::Loading);
    port_.pageCalls[0].reply.setValue(RankingRound());
    EXPECT_EQ(page_->bodyState(), MarketRankingPageModel::BodyState::Message);
    EXPECT_EQ(page_->bodyMessage().toStdString(), "暂无数据");
}

TEST_F(MarketRankingPage, RowsChangeInPlaceOnARefreshAndASort) {
    clock_.setNow(chinaInstant(2026, 2, 27, 21));
    port_.stored = pageModelRound({1}, chinaInstant(2026, 2, 27, 20), 5);
    showSignedIn();
    settleRows();
    auto* rows = page_->rows();
    ASSERT_EQ(rows->rowCount(), 5);
    QSignalSpy resets(rows, &QAbstractItemModel::modelReset);
    QSignalSpy changes(rows, &QAbstractItemModel::dataChanged);
    QSignalSpy inserts(rows, &QAbstractItemModel::rowsInserted);
    QSignalSpy removes(rows, &QAbstractItemModel::rowsRemoved);

    // A refresh that changes the official change of the third row and adds a sixth row.
    const auto before = page_->shownFunds();
    auto refreshed = pageModelRound({1}, chinaInstant(2026, 2, 27, 21), 6);
    refreshed.pages[1].rows[2]["zzl"] = -1.5;
    port_.answer = [&](int) { return RankingRound(refreshed); };
    clock_.advance(30s);
    settleRows();
    // Only the changed row got a new record.
    ASSERT_EQ(page_->shownFunds().size(), 6u);
    for (std::size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(page_->shownFunds()[i] == before[i], i != 2) << i;
    }
    ASSERT_EQ(changes.size(), 1);
    EXPECT_EQ(changes[0][0].toModelIndex().row(), 2);
    EXPECT_EQ(changes[0][1].toModelIndex().row(), 2);
    ASSERT_EQ(inserts.size(), 1);
    EXPECT_EQ(inserts[0][1].toInt(), 5);
    const QModelIndex third = rows->index(2);
    EXPECT_EQ(rows->data(third, varnelo::MarketRankingListModel::RealTextRole).toString(), "-1.50%");
    EXPECT_EQ(rows->data(third, varnelo::MarketRankingListModel::RealColorRole).value<QColor>(),
              QColor(0xFF20B985));

    // The same refresh again changes nothing.
    changes.clear();
    clock_.advance(30s);
    ASSERT_EQ(port_.pageCalls.size(), 3u);
    settleRows();
    EXPECT_EQ(changes.size(), 0);

    // Sorting by the official change ascending: the row with -1.50 % first, through dataChanged.
    page_->sortByReal();
    page_->sortByReal();
    EXPECT_TRUE(page_->realSortActive());
    EXPECT_TRUE(page_->sortAscending());
    EXPECT_EQ(shownCodes().front(), "100102");
    EXPECT_EQ(rows->data(rows->index(0), varnelo::MarketRankingListModel::CodeRole).toString(), "100102");
    EXPECT_EQ(resets.size(), 0);
    EXPECT_EQ(removes.size(), 0);
}

TEST_F(MarketRankingPage, RowsCarryTagsTextsAndOpenTheirFund) {
    port_.stored = pageModelRound({1}, chinaInstant(2026, 2, 26, 22), 3);
    port_.stored->pages[1].rows[0]["gszzl"] = nullptr;
    port_.stored->pages[1].rows[1]["jzrq"] = "2026/02/25";
    showSignedIn();
    page_->setTags(varnelo::JsonList{Json{{"name", "科技"}, {"theme", "teal"}, {"codes", {"100100"}}},
                                     Json{{"name", "红利"}, {"codes", {"100100"}}},
                                     Json{{"name", "消费"}, {"codes", {"100100"}}}});
    // The missing estimate sorts last.
    auto* rows = page_->rows();
    const QModelIndex last = rows->index(2);
    EXPECT_EQ(rows->data(last, varnelo::MarketRankingListModel::CodeRole).toString(), "100100");
    EXPECT_EQ(rows->data(last, varnelo::MarketRankingListModel::EstimateTextRole).toString(), "--");
    EXPECT_EQ(rows->data(last, varnelo::MarketRankingListModel::EstimateColorRole).value<QColor>(),
              QColor(0xFF8A8A8A));
    EXPECT_EQ(rows->data(last, varnelo::MarketRankingListModel::NavTextRole).toString(), "1.250");
    EXPECT_EQ(rows->data(last, varnelo::MarketRankingListModel::NavDateTextRole).toString(), "02-26");
    EXPECT_EQ(rows->data(rows->index(0), varnelo::MarketRankingListModel::NavDateTextRole).toString(),
              "02/25");
    // Two of the three tags, each label with its theme; a row without tags shows none.
    const auto tagRole = [&](int row, varnelo::MarketRankingListModel::Role role) {
        return rows->data(rows->index(row), role);
    };
    using Role = varnelo::MarketRankingListModel::Role;
    EXPECT_EQ(tagRole(2, Role::TagCountRole).toInt(), 2);
    EXPECT_EQ(tagRole(2, Role::FirstTagLabelRole).toString(), "科技");
    EXPECT_EQ(tagRole(2, Role::FirstTagThemeRole).toString(), "teal");
    EXPECT_EQ(tagRole(2, Role::SecondTagLabelRole).toString(), "红利");
    EXPECT_EQ(tagRole(2, Role::SecondTagThemeRole).toString(), "default");
    EXPECT_EQ(tagRole(0, Role::TagCountRole).toInt(), 0);
    EXPECT_EQ(tagRole(0, Role::FirstTagLabelRole).toString(), "");
    EXPECT_EQ(tagRole(0, Role::SecondTagThemeRole).toString(), "");

    std::vector<std::string> opened;
    page_->setFundOpener([&](const varnelo::FundSummary& fund) { opened.push_back(fund.code()); });
    page_->openFund(2);
    page_->openFund(7);
    EXPECT_EQ(opened, (std::vector<std::string>{"100100"}));
}

TEST_F(MarketRankingPage, AModelDestroyedDuringAFetchIgnoresTheAnswer) {
    clock_.setNow(chinaInstant(2026, 2, 27, 21));
    port_.hold = true;
    showSignedIn();
    ASSERT_EQ(port_.pageCalls.size(), 1u);
    page_.reset();
    port_.pageCalls[0].reply.setValue(pageModelRound({1}, chinaInstant(2026, 2, 27, 21)));
    EXPECT_EQ(clock_.pendingTimers(), 0u);
}

TEST_F(MarketRankingPage, AResultOfAnOlderGenerationIsDroppedAndAskedAgain) {
    // No round yet at 08:00: the first load fetches page 1 and waits.
    port_.hold = true;
    showSignedIn();
    ASSERT_EQ(port_.pageCalls.size(), 1u);
    // Leaving and coming back makes a new generation; the stored round now needs no fetch.
    page_->setActive(false);
    port_.stored = pageModelRound({1}, chinaInstant(2026, 2, 26, 22));
    page_->setActive(true);
    ASSERT_EQ(port_.pageCalls.size(), 1u);
    port_.pageCalls[0].reply.setValue(pageModelRound({1}, chinaInstant(2026, 2, 27, 7, 59), 20, 9.0));
    EXPECT_EQ(page_->shownFunds().front()->gszzl(), 5.0);
    ASSERT_EQ(port_.pagesAsked(), (std::vector<int>{1, 1}));
    // The second ask ends too, so nothing stays suspended after the test.
    port_.pageCalls[1].reply.setValue(pageModelRound({1}, chinaInstant(2026, 2, 27, 8)));
}

TEST_F(MarketRankingPage, AnUnchangedRowStillFollowsTheDayInItsEstimateTime) {
    // Friday 21:00: an estimate of 16:25 today reads "16:10"; on Saturday it reads its own time.
    clock_.setNow(chinaInstant(2026, 2, 27, 21));
    port_.stored = pageModelRound({1}, chinaInstant(2026, 2, 27, 20), 2);
    port_.stored->pages[1].rows[0]["gztime"] = "2026-02-27 16:25";
    showSignedIn();
    auto* rows = page_->rows();
    EXPECT_EQ(rows->data(rows->index(0), varnelo::MarketRankingListModel::EstimateTimeTextRole).toString(),
              "16:10");
    clock_.setNow(chinaInstant(2026, 2, 28, 21));
    clock_.advance(30s);
    ASSERT_GE(port_.pageCalls.size(), 2u);
    settleRows();
    EXPECT_EQ(rows->data(rows->index(0), varnelo::MarketRankingListModel::EstimateTimeTextRole).toString(),
              "16:25");
    EXPECT_EQ(rows->data(rows->index(1), varnelo::MarketRankingListModel::EstimateTimeTextRole).toString(),
              "15:00");
}

TEST_F(MarketRankingPage, TheRefreshBarGoesOffWhenADroppedResultIsNotAskedAgain) {
    clock_.setNow(chinaInstant(2026, 2, 27, 21));
    port_.stored = pageModelRound({1}, chinaInstant(2026, 2, 27, 20));
    port_.hold = true;
    showSignedIn();
    ASSERT_TRUE(page_->isRefreshing());
    // The tab is left while the fetch runs: its answer is dropped and nothing runs again.
    page_->setActive(false);
    port_.pageCalls[0].reply.setValue(port_.stored);
    EXPECT_EQ(port_.pageCalls.size(), 1u);
    EXPECT_FALSE(page_->isRefreshing());
}

namespace {

// Holds the only worker of a pool until released (also when an assertion ends the test).
struct RankingWorkerGate {
    std::promise<void> promise;
    std::shared_future<void> opened = promise.get_future().share();
    bool open = false;
    void hold(QThreadPool& pool) {
        pool.start([opened = opened] { opened.wait(); });
    }
    void release() {
        if (!std::exchange(open, true)) {
            promise.set_value();
        }
    }
    ~RankingWorkerGate() { release(); }
};

} // namespace

TEST_F(MarketRankingPage, ARefreshRebuildsTheRowsOffTheUiThreadAndALaterUpdateWins) {
    QThreadPool pool;
    pool.setMaxThreadCount(1);
    page_->setRowsPool(&pool);
    RankingWorkerGate gate;
    gate.hold(pool);

    clock_.setNow(chinaInstant(2026, 2, 27, 21));
    port_.stored = pageModelRound({1}, chinaInstant(2026, 2, 27, 20), 5);
    auto refreshed = pageModelRound({1}, chinaInstant(2026, 2, 27, 21), 5);
    refreshed.pages[1].rows[2]["zzl"] = -1.5;
    port_.answer = [&](int) { return RankingRound(refreshed); };
    showSignedIn();
    ASSERT_EQ(port_.pageCalls.size(), 1u);
    auto* rows = page_->rows();
    const auto realText = [&](int row) {
        return rows->data(rows->index(row), varnelo::MarketRankingListModel::RealTextRole).toString();
    };

    // The refresh is merged at once; its rows wait for the held worker while the UI thread turns.
    EXPECT_EQ(page_->round()->pages.at(1).rows[2]["zzl"], -1.5);
    EXPECT_TRUE(page_->rowsBuilding());
    int turns = 0;
    processEventsUntil([&] { return ++turns > 20; });
    EXPECT_TRUE(page_->rowsBuilding());
    EXPECT_EQ(realText(2), "+0.50%");

    // A sort meanwhile shows the merged round at once; the rebuild in the old order comes back later
    // and is dropped.
    page_->sortByReal();
    page_->sortByReal();
    EXPECT_EQ(realText(0), "-1.50%");
    QSignalSpy changes(rows, &QAbstractItemModel::dataChanged);
    gate.release();
    settleRows();
    EXPECT_EQ(changes.size(), 0);
    EXPECT_EQ(shownCodes().front(), "100102");
    EXPECT_EQ(realText(0), "-1.50%");
    EXPECT_EQ(rows->data(rows->index(0), varnelo::MarketRankingListModel::CodeRole).toString(), "100102");

    // With the worker free, the next refresh's rows come from it.
    auto later = pageModelRound({1}, chinaInstant(2026, 2, 27, 21, 1), 5);
    later.pages[1].rows[4]["zzl"] = -3.0;
    port_.answer = [&](int) { return RankingRound(later); };
    clock_.advance(30s);
    settleRows();
    EXPECT_EQ(shownCodes().front(), "100104");
    EXPECT_EQ(realText(0), "-3.00%");
    page_->setRowsPool(nullptr);
}
