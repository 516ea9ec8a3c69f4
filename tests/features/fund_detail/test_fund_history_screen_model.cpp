// The full history screen's model over the real controller and a scripted source: the load
// decision, the prefetch of the later pages, failures and the screen closing during a fetch.
#include "app/state/varnelo_controller.h"
#include "core/errors/app_exception.h"
#include "core/json/json.h"
#include "data/models/varnelo_data_state.h"
#include "features/fund_detail/fund_detail_source.h"
#include "features/fund_detail/fund_history_cache.h"
#include "features/fund_detail/fund_history_screen_model.h"
#include "shared/china_time.h"
#include "support/controller_fixture.h"
#include "support/log_capture.h"
#include "support/pending_task.h"

#include <QDate>

#include <set>
#include <utility>

namespace varnelo::testing {
namespace {

const std::string kHistoryCode = "161725";

// Answers history pages of a fund with `records` NAV days (newest 2026-03-02, one a day back),
// counts and orders the calls, holds them at a gate, and fails the pages listed.
class ScriptedHistorySource final : public FundDetailSource {
public:
    // Closing it holds fetches halfway: a held call is already in `calls` and `inFlight` but has
    // not answered.
    Gate gate;
    std::int64_t records = 60;
    std::vector<std::pair<int, int>> calls; // (page, size)
    std::set<int> failingPages;
    int inFlight = 0;
    int mostInFlight = 0;

    QCoro::Task<FundSummary> fetchFundDetail(std::string, std::optional<FundSummary>) override {
        // With no `co_await` or `co_return` in the body this is a plain function, so it throws at
        // the call itself and not when the task is awaited.
        throw AppException(std::string("not scripted"));
    }
    QCoro::Task<FundTopHoldingsData> fetchFundTopHoldings(std::string) override {
        co_return FundTopHoldingsData{};
    }
    QCoro::Task<Json> fetchFundRatingArtifact(std::string) override { co_return Json::object(); }
    QCoro::Task<Json> fetchFundPingzhongArtifacts(std::string) override { co_return Json::object(); }
    QCoro::Task<FundHistoryPage> fetchFundHistoryPage(std::string, int page, int size,
                                                      FundRequestScope) override {
        // Recorded ahead of the gate, so `calls` shows the order in which requests start, held
        // ones included.
        calls.emplace_back(page, size);
        ++inFlight;
        mostInFlight = std::max(mostInFlight, inFlight);
        co_await gate.pass();
        // Lowered before the failure check, so a failing call does not stay counted; TearDown
        // waits for this to reach 0.
        --inFlight;
        // Matches on the page number alone, so failing page 1 fails both the table request of 20
        // rows and the chart request of 40.
        if (failingPages.contains(page)) {
            throw AppException(std::string("网络不可用"));
        }
        co_return pageOf(page, size, records);
    }

    static FundHistoryPage pageOf(int page, int size, std::int64_t records) {
        FundHistoryPage answer;
        answer.records = records;
        // Rounds up without floating point: 25 records by 20 give 24 / 20 + 1 = 2, and 60 give 59
        // / 20 + 1 = 3. Zero needs its own branch, since the formula would then give 1.
        answer.pages = records > 0 ? (records - 1) / size + 1 : 0;
        answer.page = page;
        // Stops at the end of the records: page 2 of 25 by twenty covers indexes 20 to 24, and a
        // page past the end comes back empty. Widening before the product keeps it out of int
        // range trouble.
        for (std::int64_t index = std::int64_t(page - 1) * size;
             index < std::min<std::int64_t>(records, std::int64_t(page) * size); ++index) {
            answer.rows.push_back(rowAt(index));
        }
        return answer;
    }
    static FundHistoryRow rowAt(std::int64_t index) {
        const QDate day = QDate(2026, 3, 2).addDays(-index);
        // Indexes 3, 10, 17 and so on have no growth, and the rest run from 0.5 down to -0.5, so
        // rows with a missing, a positive and a negative growth are all present.
        return FundHistoryRow{day.toString(Qt::ISODate).toStdString(), 1.0 + 0.001 * double(index),
                              index % 7 == 3 ? std::optional<double>()
                                             : std::optional<double>(0.5 - 0.1 * double(index % 11))};
    }
};

using Calls = std::vector<std::pair<int, int>>;

// Opens screen models on the fixture's controller and clock together with the scripted source, and
// counts changes to the fund's cached history. Tests usually load a fund, open a model, let events
// run, then compare the source's calls with the number of writes.
class FundHistoryScreenModelTest : public ControllerTest {
protected:
    void TearDown() override {
        // The order matters: models go first, so that released fetches find their screen closed.
        // The gate then opens and events run until no call is held, because a suspended fetch
        // still uses `source_` when it resumes.
        models_.clear();
        source_.gate.open();
        processEventsUntil([this] { return source_.inFlight == 0; });
        ControllerTest::TearDown();
    }

    // A followed fund, with `history` as its cached history object when given.
    void loadFund(std::optional<Json> history) {
        Json fund =
            Json{{"code", kHistoryCode}, {"name", "招商中证白酒"}, {"dwjz", 1.2}, {"jzrq", "2026-03-02"}};
        // Without a history the key is left out entirely, which is the state of a fund that has
        // not been cached.
        if (history) {
            fund["history"] = *history;
        }
        Json payload = json(R"({"funds": [], "watchCodes": []})");
        payload["watchCodes"].push_back(kHistoryCode);
        payload["funds"].push_back(std::move(fund));
        loaded("u1", std::move(payload));
        // Connected after the fund is loaded, so that first state does not count as a write. It
        // compares the history object and not the number of signals: a state change that leaves
        // the history equal is not counted.
        QObject::connect(&controller(), &VarneloController::stateChanged,
                         [this](const std::shared_ptr<const VarneloDataState>& state) {
                             const Json now = cachedHistory(state);
                             if (now != lastHistory_) {
                                 ++historyWrites_;
                                 lastHistory_ = now;
                             }
                         });
        // The baseline for the comparison above; without it, the first unrelated state change
        // would count as a write.
        lastHistory_ = cachedHistory(controller().state());
    }

    // The cache after the first `rows` days were merged on `day` with `records` in all.
    Json cachedOn(const std::string& day, int rows, std::int64_t records) {
        // Builds the cache with the real merge, so its layout is the one the app writes. Whole
        // pages are merged, so a `rows` inside a page is rounded up to its end. `rows` must not
        // exceed `records`: past the end, pages are empty, `merged` stops growing and the loop
        // would not finish.
        Json history = Json::object();
        std::int64_t merged = 0;
        for (int page = 1; merged < rows; ++page) {
            const FundHistoryPage fetched =
                ScriptedHistorySource::pageOf(page, kHistoryCachePageSize, records);
            history = mergeHistoryCachePayload(history, {.cachedPage = fetched}, day);
            merged += static_cast<std::int64_t>(fetched.rows.size());
        }
        return history;
    }
    // Uses the clock that the model is given, so a cache stamped with this day is fresh for it.
    std::string today() const { return chinaDateKey(clock_); }

    static Json cachedHistory(const std::shared_ptr<const VarneloDataState>& state) {
        if (!state) {
            return Json();
        }
        const FundSummary* fund = state->fundsByCode->find(kHistoryCode);
        return historyCacheMapOf(fund);
    }
    Json storedHistory() { return cachedHistory(controller().state()); }

    // Opening alone starts the first load. The fixture owns the model, and the reference holds
    // until `models_` is cleared; opening another model does not move it.
    FundHistoryScreenModel& open() {
        models_.push_back(std::make_unique<FundHistoryScreenModel>(
            FundHistoryScreenDependencies{.controller = controller(), .source = source_, .clock = clock_},
            kHistoryCode));
        return *models_.back();
    }
    // Lets loads, prefetches and cache writes run.
    void settle() {
        // The condition is never met, so events run for the full 30 ms. That lets a test show that
        // nothing more happened, which waiting for an expected event could not.
        processEventsUntil([] { return false; }, std::chrono::milliseconds(30));
    }

    // A first load that fails with `text` (nothing written), then "重试" with a working source.
    void expectFailureThenRetry(std::int64_t records, std::set<int> failing, const char* text) {
        loadFund(std::nullopt);
        source_.records = records;
        source_.failingPages = std::move(failing);
        FundHistoryScreenModel& model = open();
        settle();
        EXPECT_EQ(model.viewState(), FundHistoryScreenModel::Failed);
        EXPECT_EQ(model.failureTitle(), QStringLiteral("历史净值加载失败"));
        EXPECT_EQ(model.failureText(), QString::fromUtf8(text));
        EXPECT_EQ(model.retryText(), QStringLiteral("重试"));
        EXPECT_EQ(historyWrites_, 0);

        // Lifts both causes, so the same recovery works for either caller.
        source_.records = 60;
        source_.failingPages.clear();
        model.retry();
        settle();
        EXPECT_EQ(model.viewState(), FundHistoryScreenModel::Data);
        EXPECT_TRUE(model.failureText().isEmpty());
        EXPECT_EQ(model.tableRows().size(), 20);
    }

    // The screen closes while a load of `page` waits for its fetch: that load ends cancelled, and
    // neither it nor the screen's own loads write, prefetch or log anything.
    void expectClosingCancels(int page) {
        loadFund(std::nullopt);
        // Closed before the screen opens, so its own first load is already held when the test goes
        // on.
        source_.gate.close();
        LogCapture log;
        FundHistoryScreenModel& model = open();
        settle();
        if (page == 2) {
            model.selectPage(2);
            settle();
        }
        // A load started by the test itself, whose task it keeps so as to see how it ends. The
        // loads the screen starts give the test no such result.
        PendingTask<FundHistoryScreenData> load(model.load());
        // The screen goes while the fetch is still held, and the gate opens afterwards, so the
        // answer arrives for a screen that no longer exists.
        models_.clear();
        source_.gate.open();
        ASSERT_TRUE(load.wait());
        ASSERT_TRUE(load.error());
        EXPECT_EQ(describeError(load.error()), "历史净值请求已取消");
        settle();
        EXPECT_EQ(historyWrites_, 0);
        EXPECT_TRUE(storedHistory().empty());
        // The tag that a failed prefetch logs under; a cancelled load must not be reported like
        // one.
        EXPECT_FALSE(log.contains(QStringLiteral("FundHistoryPageScreen")));
        // Page 3 is not selected in this helper, so a request for it could come only from a
        // prefetch. Page 2 may be the test's own choice.
        for (const auto& call : source_.calls) {
            EXPECT_NE(call.first, 3) << "prefetched after the screen went";
        }
    }

    ScriptedHistorySource source_;
    std::vector<std::unique_ptr<FundHistoryScreenModel>> models_;
    int historyWrites_ = 0;
    Json lastHistory_;
};

// Needs a page on show: `shown()` is dereferenced without a check.
std::vector<std::string> shownDates(const FundHistoryScreenModel& model) {
    std::vector<std::string> dates;
    for (const FundHistoryRow& row : model.shown()->page.rows) {
        dates.push_back(row.date);
    }
    return dates;
}

TEST_F(FundHistoryScreenModelTest, AFreshCompleteCacheShowsEveryPageWithoutARequest) {
    // Sixty of 300 records are cached. The screen offers the 3 cached pages, not the 15 that the
    // record count would give.
    loadFund(cachedOn(today(), 60, 300));
    FundHistoryScreenModel& model = open();
    // Shown at once, from the cache.
    ASSERT_TRUE(model.shown().has_value());
    EXPECT_EQ(model.viewState(), FundHistoryScreenModel::Data);
    EXPECT_EQ(model.shown()->page.rows.size(), 20U);
    EXPECT_EQ(model.shown()->page.records, 300);
    EXPECT_EQ(model.totalPages(), 3);
    EXPECT_EQ(model.shown()->chartRows.size(), 40U);
    EXPECT_EQ(model.tableRows().size(), 20);
    settle();
    // Ends with page 1 twice, so choosing the page already on show is covered too.
    for (const int page : {2, 3, 1, 1}) {
        model.selectPage(page);
        settle();
        EXPECT_EQ(model.currentPage(), page);
        // Page 3 starts at index (3 - 1) * 20 = 40, which is 2026-01-21.
        EXPECT_EQ(model.shown()->page.rows.front().date, ScriptedHistorySource::rowAt((page - 1) * 20).date);
    }
    EXPECT_TRUE(source_.calls.empty());
    EXPECT_EQ(historyWrites_, 0);
}

TEST_F(FundHistoryScreenModelTest, WithoutACacheFetchesPageOneThenTheChartThenTheLaterPagesOneByOne) {
    loadFund(std::nullopt);
    // Held here to show that page 1 goes out alone: the chart and the later pages wait for its
    // answer.
    source_.gate.close();
    FundHistoryScreenModel& model = open();
    settle();
    EXPECT_EQ(model.viewState(), FundHistoryScreenModel::Loading);
    EXPECT_EQ(source_.calls, (Calls{{1, 20}}));
    source_.gate.open();
    settle();
    EXPECT_EQ(source_.calls, (Calls{{1, 20}, {1, 40}, {2, 20}, {3, 20}}));
    // Backs up the order of the calls: no two requests overlapped, so the prefetch does not ask
    // for pages 2 and 3 together.
    EXPECT_EQ(source_.mostInFlight, 1);
    EXPECT_EQ(model.viewState(), FundHistoryScreenModel::Data);
    EXPECT_EQ(model.totalPages(), 3);
    EXPECT_FALSE(model.prefetchRunning());
    // The load wrote once, the prefetch once with both pages.
    EXPECT_EQ(historyWrites_, 2);
    const Json stored = storedHistory();
    EXPECT_EQ(historyAllRowsFromCache(stored).size(), 60U);
    EXPECT_EQ(asString(jsonField(stored, "lastUpdatedDay")), today());
    // Paging later needs no request.
    source_.calls.clear();
    // The last page is the strictest check of the prefetch, since its rows are the last ones
    // fetched.
    model.selectPage(3);
    settle();
    EXPECT_TRUE(source_.calls.empty());
    EXPECT_EQ(shownDates(model).back(), ScriptedHistorySource::rowAt(59).date);
}

TEST_F(FundHistoryScreenModelTest, APartialLastPageIsFetchedWheneverItIsShownOrPageOneLoads) {
    loadFund(std::nullopt);
    // 25 records leave five rows for page 2, which gives a page that can never be full.
    source_.records = 25;
    FundHistoryScreenModel& model = open();
    settle();
    EXPECT_EQ(source_.calls, (Calls{{1, 20}, {1, 40}, {2, 20}}));
    EXPECT_EQ(model.totalPages(), 2);
    QStringList pager;
    for (const QVariant& item : model.pagerItems()) {
        pager << item.toMap().value("text").toString();
    }
    EXPECT_EQ(pager, QStringList({"1", "2"}));
    EXPECT_FALSE(model.previousEnabled());
    EXPECT_TRUE(model.nextEnabled());

    // Showing page 2 fetches it alone (the chart rows are cached); a load of page 1 on the next
    // day fetches page 1, the chart page and, once more, page 2.
    source_.calls.clear();
    model.selectPage(2);
    settle();
    // The page is requested again although the prefetch has already fetched it.
    EXPECT_EQ(source_.calls, (Calls{{2, 20}}));
    EXPECT_EQ(shownDates(model).size(), 5U);
    EXPECT_FALSE(model.nextEnabled());
    source_.calls.clear();
    model.selectPage(1);
    settle();
    EXPECT_TRUE(source_.calls.empty()); // page 1 is complete and fresh
    // A day later the stamp in the cache is old, so choosing page 1 again loads it even though its
    // rows are complete.
    clock_.setNow(clock_.now() + std::chrono::hours(24));
    model.selectPage(1);
    settle();
    EXPECT_EQ(source_.calls, (Calls{{1, 20}, {1, 40}, {2, 20}}));
    model.selectNextPage();
    settle();
    EXPECT_EQ(model.currentPage(), 2);
}

TEST_F(FundHistoryScreenModelTest, ACacheOfAnotherDayIsShownAtOnceAndFetchedAgain) {
    // Taken from the fake clock's day, not the machine's, so the cache is one day old as the model
    // sees it.
    const std::string yesterday = QDate::fromString(QString::fromStdString(today()), Qt::ISODate)
                                      .addDays(-1)
                                      .toString(Qt::ISODate)
                                      .toStdString();
    loadFund(cachedOn(yesterday, 60, 60));
    // With the gate closed before opening, whatever is shown at once can come only from the cache.
    source_.gate.close();
    FundHistoryScreenModel& model = open();
    ASSERT_TRUE(model.shown().has_value());
    EXPECT_EQ(model.viewState(), FundHistoryScreenModel::Data);
    settle();
    source_.gate.open();
    settle();
    // Pages 2 and 3 are still complete after the merge: no prefetch.
    EXPECT_EQ(source_.calls, (Calls{{1, 20}, {1, 40}}));
    // One write, from the load itself; a prefetch would have added a second.
    EXPECT_EQ(historyWrites_, 1);
    EXPECT_EQ(asString(jsonField(storedHistory(), "lastUpdatedDay")), today());
}

TEST_F(FundHistoryScreenModelTest, AFailedPrefetchCachesNothingOfItAndIsLogged) {
    loadFund(std::nullopt);
    // Page 3 would succeed, but it is not asked for: the prefetch stops at its first failure.
    source_.failingPages = {2};
    LogCapture log;
    FundHistoryScreenModel& model = open();
    settle();
    EXPECT_EQ(source_.calls, (Calls{{1, 20}, {1, 40}, {2, 20}}));
    EXPECT_EQ(model.viewState(), FundHistoryScreenModel::Data);
    EXPECT_FALSE(model.prefetchRunning());
    EXPECT_EQ(historyWrites_, 1);
    // Page 1's rows are kept and no others. The chart request brought 40 rows, but those are not
    // merged into the stored list.
    EXPECT_EQ(historyAllRowsFromCache(storedHistory()).size(), 20U);
    EXPECT_TRUE(log.contains(QStringLiteral("FundHistoryPageScreen")));
    EXPECT_TRUE(log.contains(QStringLiteral("历史净值后台预取失败: code=161725: 网络不可用")));
}

TEST_F(FundHistoryScreenModelTest, AFailedFetchShowsItsTextAndRetryLoadsAgain) {
    // Fails page 1, so the text shown is that of the thrown exception.
    expectFailureThenRetry(60, {1}, "网络不可用");
}

TEST_F(FundHistoryScreenModelTest, APageWithoutRowsFromCacheOrFetchFailsWithItsOwnText) {
    // The fetch succeeds but brings no rows, and the screen treats that as a failure with its own
    // message.
    expectFailureThenRetry(0, {}, "历史净值暂无可用数据");
}

TEST_F(FundHistoryScreenModelTest, ThePageShownStaysWhileAnotherLoads) {
    loadFund(std::nullopt);
    // With 25 records page 2 has to be fetched when selected, which gives the test a load to hold.
    // With 60, the prefetch would have cached it.
    source_.records = 25;
    FundHistoryScreenModel& model = open();
    settle();
    source_.gate.close();
    model.selectPage(2);
    settle();
    EXPECT_TRUE(model.loading());
    EXPECT_EQ(model.viewState(), FundHistoryScreenModel::Data);
    // While page 2 is held, the screen is loading and still shows page 1, so the view state stays
    // Data.
    EXPECT_EQ(model.shown()->page.page, 1);
    source_.gate.open();
    settle();
    EXPECT_FALSE(model.loading());
    EXPECT_EQ(model.shown()->page.page, 2);
}

TEST_F(FundHistoryScreenModelTest, ClosingTheScreenDuringThePageOneFetchWritesAndLogsNothing) {
    expectClosingCancels(1);
}

TEST_F(FundHistoryScreenModelTest, ClosingTheScreenWhilePageTwoLoadsWritesAndLogsNothing) {
    // Here the first load has been followed by a choice of page 2, so the screen closes with more
    // than one load under way.
    expectClosingCancels(2);
}

} // namespace
} // namespace varnelo::testing
