/*
 * Tests the detail page model from opening to closing: which fetches it starts for stale modules,
 * what it shows before, during and after them, how the trend card follows its fund, and how the
 * holding editors are reached. A test loads funds whose modules are stamped fresh or stale, opens
 * a page and calls settle(), which lets the coroutines and the scheduled page build run. The
 * scripted source counts requests and can hold them at a gate, so a test can switch tabs, close
 * the page or inspect it in mid-flight. Answers are stored in the controller's state, and later
 * openings read them from there.
 */
#include "app/services/fund_detail_cache_service.h"
#include "app/widgets/snack_bar_service.h"
#include "features/fund_detail/fund_detail_blocks.h"
#include "features/fund_detail/fund_detail_page_model.h"
#include "features/fund_detail/fund_detail_source.h"
#include "features/fund_detail/fund_detail_trend_model.h"
#include "features/holding/holding_editors.h"
#include "shared/china_time.h"
#include "support/controller_fixture.h"
#include "support/log_capture.h"
#include "support/scripted_ui_port.h"

#include <QPointer>
#include <QSignalSpy>

namespace varnelo::testing {
namespace {

constexpr Duration kDetailTestDay = std::chrono::hours(24);

// A source that counts its calls, holds them at a gate while the test acts, and answers from a
// script (or fails with the scripted text).
class ScriptedDetailSource final : public FundDetailSource {
public:
    // The detail, rating and script fetches share this one gate, so its waiting count is the sum
    // over the three.
    Gate gate;
    int detailCalls = 0;
    int ratingCalls = 0;
    int pingzhongCalls = 0;
    std::optional<std::string> detailFailure;
    std::optional<std::string> pingzhongFailure;
    // Goes under the fund's "raw" key, the place where a fetched fund keeps its blocks, in
    // contrast to the top-level blocks of cachedFund().
    Json detailRaw = json(R"({"detail": {"FTYPE": "指数型"}, "rating": {"Jjpj": {"a": {"pj": "★★★★"}}}})");
    Json ratingAnswer = json(R"({"rating": {"Jjpj": {"a": {"pj": "★★★"}}}})");
    // One script answer carries each module of `kEveryDetailModule` except "detail" and "rating",
    // which is why a single request can freshen several tab groups at once.
    Json pingzhongAnswer = json(R"({"periodReturns": {"Y": 12.5}, "pingzhongdata": {"fS_name": "白酒"},
        "trendSeries": {"lastUpdatedDay": "2026-03-02", "rows": [{"date": "2026-02-27", "nav": 1.1}]},
        "sameRankSeries": {"rows": [1]}, "percentRankSeries": {"rows": [1]},
        "positionSeries": {"rows": [1]}, "scaleSeries": {"rows": [1]},
        "assetAllocationSeries": {"raw": {"a": 1}}, "holderStructureSeries": {"raw": {"a": 1}},
        "performanceEvaluationSnapshot": {"raw": {"avr": 70}}, "managerSnapshot": {"rows": [{"name": "张"}]},
        "sameTypeSnapshot": {"groups": [["1_a_2"]]}})");

    QCoro::Task<FundSummary> fetchFundDetail(std::string code, std::optional<FundSummary>) override {
        // Counted before the gate, so a request that is still held, or that fails later, is
        // included.
        ++detailCalls;
        co_await gate.pass();
        if (detailFailure) {
            throw AppException(*detailFailure);
        }
        // The name and the value 1.5 differ from the cached fund's name and 1.2, which lets a test
        // tell a loaded fund from a cached one.
        Json map = Json{{"code", code}, {"name", "详情名"}, {"dwjz", 1.5}, {"raw", detailRaw}};
        co_return FundSummary::fromJson(map);
    }
    QCoro::Task<FundTopHoldingsData> fetchFundTopHoldings(std::string) override {
        co_return FundTopHoldingsData{};
    }
    QCoro::Task<Json> fetchFundRatingArtifact(std::string) override {
        ++ratingCalls;
        co_await gate.pass();
        co_return ratingAnswer;
    }
    QCoro::Task<Json> fetchFundPingzhongArtifacts(std::string) override {
        ++pingzhongCalls;
        co_await gate.pass();
        if (pingzhongFailure) {
            throw AppException(*pingzhongFailure);
        }
        co_return pingzhongAnswer;
    }
    // Not counted, so calls() says nothing about history requests.
    QCoro::Task<FundHistoryPage> fetchFundHistoryPage(std::string, int, int, FundRequestScope) override {
        co_return FundHistoryPage{};
    }

    int calls() const { return detailCalls + ratingCalls + pingzhongCalls; }
    // Clears the counters alone; scripted answers, failures and the gate stay as the test set
    // them.
    void resetCounts() { detailCalls = ratingCalls = pingzhongCalls = 0; }
};

// The modules a page may refresh in these tests. "history" is not among them, and a fund stamped
// with this list still has no history record.
const std::vector<std::string> kEveryDetailModule = {"detail",
                                                     "rating",
                                                     "periodReturns",
                                                     "trendSeries",
                                                     "sameRankSeries",
                                                     "percentRankSeries",
                                                     "performanceEvaluationSnapshot",
                                                     "managerSnapshot",
                                                     "sameTypeSnapshot",
                                                     "positionSeries",
                                                     "scaleSeries",
                                                     "assetAllocationSeries",
                                                     "holderStructureSeries"};

class FundDetailPageModelTest : public ControllerTest {
protected:
    void SetUp() override {
        // Collects messages as they are shown. Those still queued behind another are not in
        // `snacks_`; allSnacks() adds them.
        QObject::connect(&snackBars_, &SnackBarService::shown,
                         [this](const QString& text) { snacks_.push_back(text.toStdString()); });
    }
    void TearDown() override {
        // The pages go before the gates open, so a load that resumes here finds its page gone and
        // does not write into a controller that is about to be torn down.
        pages_.clear();
        // Fetches the pages left waiting end before their source goes.
        source_.gate.open();
        market_.realtimeGate.open();
        EXPECT_TRUE(processEventsUntil([this] { return source_.gate.waiting() == 0; }));
        // No call waits at the gate any more, but the resumed coroutines may still have steps to
        // run; this gives them 10 ms of events.
        processEventsUntil([] { return false; }, std::chrono::milliseconds(10));
        holdings_.reset();
        ControllerTest::TearDown();
    }

    // A followed fund whose modules in `fresh` were stored an hour ago and those in `stale` ten
    // days ago, with a detail and rating block.
    Json cachedFund(const std::string& code, const std::vector<std::string>& fresh,
                    const std::vector<std::string>& stale) {
        Json fund = Json{{"code", code},
                         {"name", "基金" + code},
                         {"dwjz", 1.2},
                         {"jzrq", "2026-02-27"},
                         {"detail", {{"FTYPE", "指数型"}}},
                         {"rating", {{"Jjpj", Json::object()}}}};
        const auto stamp = [&](const std::vector<std::string>& modules, Instant at) {
            // The service takes the stamp from its clock, so a clock set to `at` backdates the
            // records without moving the test's own clock.
            FakeClock stamping(at);
            const FundDetailCacheService cache(stamping);
            for (const std::string& module : modules) {
                fund["moduleCacheMeta"][module] = cache.buildModuleCacheRecord(module, Json{{"x", 1}});
            }
        };
        // One hour is below the shortest module lifetime, a day, and ten days is above the
        // longest, a week, so the two groups are fresh and stale whatever the module.
        stamp(fresh, clock_.now() - std::chrono::hours(1));
        stamp(stale, clock_.now() - 10 * kDetailTestDay);
        return fund;
    }

    // Signs "u1" in with `funds` followed (and `held` holdings) and loads the state.
    void loadFunds(std::vector<Json> funds, Json holdings = Json::object()) {
        Json payload = json(R"({"funds": [], "watchCodes": []})");
        for (Json& fund : funds) {
            // The code has to be read before the next line moves the fund away.
            payload["watchCodes"].push_back(fund["code"]);
            payload["funds"].push_back(std::move(fund));
        }
        payload["platformHoldings"] = std::move(holdings);
        loaded("u1", std::move(payload));
        // Replaces the editors of an earlier load. Open pages hold a reference to them, so a test
        // that loads twice clears its pages first.
        holdings_ = std::make_unique<HoldingEditors>(controller(), clock_, snackBars_, port_);
    }

    FundDetailPageModel& open(FundDetailRoute route) {
        pages_.push_back(std::make_unique<FundDetailPageModel>(
            FundDetailPageDependencies{
                .controller = controller(),
                .source = source_,
                .clock = clock_,
                .port = port_,
                .snackBars = snackBars_,
                .holdings = *holdings_,
                .sessionUserId = [this]() -> std::optional<std::string> { return sessionUser_; },
            },
            std::move(route)));
        return *pages_.back();
    }
    FundDetailPageModel& open(const std::string& code) { return open(FundDetailRoute{.code = code}); }
    // Destroys the page opened last; references that open() returned for it are invalid from here
    // on.
    void closeLastPage() { pages_.pop_back(); }

    // Lets the loads and flows run and the page build.
    void settle() {
        // The condition is never met, so events run for the full 20 ms before the work due on the
        // fake clock is fired.
        processEventsUntil([] { return false; }, std::chrono::milliseconds(20));
        clock_.runDue();
    }
    // Every message so far: those shown, then those still waiting their turn.
    std::vector<std::string> allSnacks() const {
        std::vector<std::string> all = snacks_;
        for (const QString& text : snackBars_.queuedTexts()) {
            all.push_back(text.toStdString());
        }
        return all;
    }
    // Dereferences the lookup, so the fund must be in the published state.
    const FundSummary& stateFund(const std::string& code) {
        return *controller().state()->fundsByCode->find(code);
    }

    ScriptedDetailSource source_;
    ScriptedUiPort port_;
    SnackBarService snackBars_{clock_};
    std::unique_ptr<HoldingEditors> holdings_;
    std::vector<std::unique_ptr<FundDetailPageModel>> pages_;
    std::optional<std::string> sessionUser_ = "u1";
    std::vector<std::string> snacks_;
};

// Index 2 is the range a page opens with, the six months named in the trend caption further down.
// Going through the tabs and ranges afterwards shows that a selection checks the stored stamps
// before it asks for anything.
TEST_F(FundDetailPageModelTest, OpensFromTheCacheWithoutARequestWhenEveryModuleIsFresh) {
    loadFunds({cachedFund("161725", kEveryDetailModule, {})});
    FundDetailPageModel& page = open("161725");
    settle();
    EXPECT_EQ(page.viewState(), FundDetailPageModel::Data);
    EXPECT_EQ(page.fundName(), QStringLiteral("基金161725"));
    EXPECT_EQ(page.trendRangeIndex(), 2);
    EXPECT_EQ(source_.calls(), 0);
    // Every tab and every range: still nothing fetched.
    page.setPerformanceTabIndex(1);
    page.setPerformanceTabIndex(0);
    for (int index = 1; index < 4; ++index) {
        page.setInsightTabIndex(index);
        page.setCompareTabIndex(index);
    }
    page.setTrendRangeIndex(5);
    settle();
    EXPECT_EQ(source_.calls(), 0);
    EXPECT_EQ(page.trendRangeIndex(), 5);
}

TEST_F(FundDetailPageModelTest, FetchesStaleModulesOnceAndTheNextOpeningFetchesNothing) {
    loadFunds({cachedFund("161725", {}, kEveryDetailModule)});
    // Holding the answers back proves that the first display comes from the state's fund and does
    // not wait for the network.
    source_.gate.close();
    FundDetailPageModel& page = open("161725");
    // The state's fund shows at once, before any answer.
    settle();
    EXPECT_EQ(page.viewState(), FundDetailPageModel::Data);
    EXPECT_EQ(page.fundName(), QStringLiteral("基金161725"));
    source_.gate.open();
    settle();
    EXPECT_EQ(source_.detailCalls, 1);
    EXPECT_EQ(source_.ratingCalls, 1);
    EXPECT_EQ(source_.pingzhongCalls, 1);
    // The answers went into the state's fund; the page shows the loaded values.
    EXPECT_EQ(pingzhongdataOf(&stateFund("161725")), json(R"({"fS_name": "白酒"})"));
    EXPECT_EQ(page.fundName(), QStringLiteral("详情名"));
    EXPECT_EQ(page.displayFund()->dwjz(), 1.5);
    ASSERT_TRUE(page.stateFund());

    closeLastPage();
    FundDetailPageModel& again = open("161725");
    settle();
    again.setInsightTabIndex(2);
    again.setCompareTabIndex(1);
    settle();
    // Still the three calls of the first page, one of each kind. The script answer had also stored
    // the insight and compare modules, so neither the new page nor its tabs found anything stale.
    EXPECT_EQ(source_.calls(), 3);
}

// The compare group consists of the rating and the five modules in `compareFive`. The rating is
// already refreshed at the opening, so when the tab changes it is fresh again and only a stale
// compare module leads to a script request. In the second case both happen: one rating call from
// the opening, one script call from the tab.
TEST_F(FundDetailPageModelTest, TabGroupsFetchOnlyWhatIsStale) {
    const std::vector<std::string> compareFive = {"sameRankSeries", "percentRankSeries",
                                                  "performanceEvaluationSnapshot", "managerSnapshot",
                                                  "sameTypeSnapshot"};
    const std::vector<std::string> opening = {"detail", "periodReturns", "trendSeries"};
    const auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const struct {
        const char* name;
        std::vector<std::string> fresh;
        std::vector<std::string> stale;
        int ratingCalls;
        int pingzhongCalls;
    } cases[] = {
        // The opening refresh fetches the stale rating; the compare tab then has nothing to do.
        {"only the rating stale", with(with(opening, compareFive), {}), {"rating"}, 1, 0},
        {"one compare module stale, the rating too",
         with(with(opening, {"sameRankSeries", "percentRankSeries", "performanceEvaluationSnapshot",
                             "managerSnapshot"}),
              {}),
         {"rating", "sameTypeSnapshot"},
         1,
         1},
        {"one compare module stale", with(with(opening, compareFive), {"rating"}), {"managerSnapshot"}, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        source_.resetCounts();
        // Pages refer to the current controller and editors, and loadFunds() below replaces both,
        // so they have to go first.
        pages_.clear();
        // From the second pass on there is a controller from the pass before; its pending writes
        // are drained before the next state is stored and loaded.
        if (controller_) {
            openAllGates();
            runTask(persistence_.drainFuture());
        }
        loadFunds({cachedFund("161725", c.fresh, c.stale)});
        FundDetailPageModel& page = open("161725");
        settle();
        page.setCompareTabIndex(2);
        settle();
        EXPECT_EQ(source_.detailCalls, 0);
        EXPECT_EQ(source_.ratingCalls, c.ratingCalls);
        EXPECT_EQ(source_.pingzhongCalls, c.pingzhongCalls);
    }
}

TEST_F(FundDetailPageModelTest, CompareTabsAskOnlyForAFundOfTheLoadedStateAndOncePerChange) {
    const std::vector<std::string> compareFive = {"sameRankSeries", "percentRankSeries",
                                                  "performanceEvaluationSnapshot", "managerSnapshot",
                                                  "sameTypeSnapshot"};
    // The answer leaves the compare modules stale, so every selection that may ask does ask.
    source_.pingzhongAnswer = json(R"({"sameTypeSnapshot": {}})");
    const auto switchCompareTabs = [](FundDetailPageModel& page) {
        for (const int index : {1, 2, 3, 0}) {
            page.setCompareTabIndex(index);
        }
    };

    // While the state has not loaded.
    account_.signIn("u1");
    store("u1", json(R"({"funds": [], "watchCodes": []})"));
    // Unlike loadFunds(), this makes the controller without waiting for its state, so the page
    // opens while the state is still loading.
    make();
    holdings_ = std::make_unique<HoldingEditors>(controller(), clock_, snackBars_, port_);
    FundDetailPageModel& early = open("161725");
    switchCompareTabs(early);
    settle();
    EXPECT_EQ(source_.pingzhongCalls, 0);
    // The early page and the first controller's writes are finished off before loadFunds() sets up
    // the next controller.
    pages_.clear();
    openAllGates();
    runTask(persistence_.drainFuture());

    // A fund the loaded state lacks.
    loadFunds({cachedFund("161725", {"detail", "rating", "periodReturns", "trendSeries"}, compareFive)});
    source_.resetCounts();
    FundDetailPageModel& other = open("000009");
    settle();
    // The opening of an unknown fund may itself ask for the script, so the tab changes are
    // measured against this count and not against zero.
    const int afterOpening = source_.pingzhongCalls;
    switchCompareTabs(other);
    settle();
    EXPECT_EQ(source_.pingzhongCalls, afterOpening);

    // The state's fund: one run per settled change, none for the selected tab again.
    FundDetailPageModel& page = open("161725");
    settle();
    // Reset after the opening has settled, so that the counts below belong to the tab changes
    // alone: one for tab 1, none for tab 1 again, a second for tab 3.
    source_.resetCounts();
    page.setCompareTabIndex(1);
    settle();
    EXPECT_EQ(source_.pingzhongCalls, 1);
    page.setCompareTabIndex(1);
    settle();
    EXPECT_EQ(source_.pingzhongCalls, 1);
    page.setCompareTabIndex(3);
    settle();
    EXPECT_EQ(source_.pingzhongCalls, 2);
}

TEST_F(FundDetailPageModelTest, ATriggerDuringARunStartsNothingAndTheSameTabAgainNothingEither) {
    loadFunds(
        {cachedFund("161725", {"detail", "rating", "periodReturns", "trendSeries"},
                    {"positionSeries", "scaleSeries", "assetAllocationSeries", "holderStructureSeries"})});
    FundDetailPageModel& page = open("161725");
    settle();
    // Closed only after the opening has settled; what waits at the gate from here on belongs to
    // the insight group.
    source_.gate.close();
    page.setInsightTabIndex(1);
    settle();
    EXPECT_TRUE(page.loader().isGroupRefreshing("insight"));
    page.setInsightTabIndex(2);
    page.setInsightTabIndex(3);
    settle();
    // Tabs 2 and 3 were selected while the group was still running. Their triggers are dropped,
    // not queued, so the count stays at one even after the gate opens.
    EXPECT_EQ(source_.pingzhongCalls, 1);
    source_.gate.open();
    settle();
    EXPECT_FALSE(page.loader().isGroupRefreshing("insight"));
    // The group ran and stored its modules: selecting again fetches nothing more.
    page.setInsightTabIndex(0);
    settle();
    EXPECT_EQ(source_.pingzhongCalls, 1);
}

TEST_F(FundDetailPageModelTest, ReturningToTheTrendTabDuringTheOpeningRefreshStartsNoSecondRun) {
    loadFunds({cachedFund("161725", {"detail", "rating"}, {"periodReturns", "trendSeries"})});
    source_.gate.close();
    FundDetailPageModel& page = open("161725");
    settle();
    // The opening refresh registers as the "performance" group, the same one the trend tab
    // triggers. That shared entry is what keeps the return to tab 0 from starting a second run.
    EXPECT_TRUE(page.loader().isGroupRefreshing("performance"));
    page.setPerformanceTabIndex(1);
    page.setPerformanceTabIndex(0);
    settle();
    source_.gate.open();
    settle();
    EXPECT_EQ(source_.pingzhongCalls, 1);
}

TEST_F(FundDetailPageModelTest, LoadsEndingAfterThePageWentWriteNothing) {
    loadFunds({cachedFund("161725", {}, kEveryDetailModule)});
    source_.gate.close();
    open("161725");
    settle();
    // The script fetch is not among the waiting calls: it comes after these two in the opening
    // refresh, which is why closing the page here prevents it altogether.
    ASSERT_EQ(source_.gate.waiting(), 2); // the detail and the rating
    const std::uint64_t before = stateFund("161725").identity();
    // Counts publications in addition to the fund's identity, so a publication that left this fund
    // alone would be noticed too.
    const std::size_t published = publications().states.size();
    closeLastPage();
    source_.gate.open();
    settle();
    EXPECT_EQ(stateFund("161725").identity(), before);
    EXPECT_EQ(publications().states.size(), published);
    EXPECT_EQ(source_.pingzhongCalls, 0); // the opening refresh stopped with its page
}

TEST_F(FundDetailPageModelTest, LogsBackgroundFailuresAndNeverShowsThem) {
    loadFunds({cachedFund("161725", {"detail", "rating"}, {"periodReturns", "trendSeries"})});
    source_.pingzhongFailure = "脚本请求失败";
    LogCapture log;
    FundDetailPageModel& page = open("161725");
    settle();
    EXPECT_TRUE(log.contains(QStringLiteral("基金详情后台刷新失败: code=161725, module=pingzhong")));
    EXPECT_TRUE(log.contains(QStringLiteral("脚本请求失败")));
    // Includes queued messages, so the failure has not merely been delayed behind another one.
    EXPECT_TRUE(allSnacks().empty());
    EXPECT_EQ(page.viewState(), FundDetailPageModel::Data);
}

TEST_F(FundDetailPageModelTest, ShowsNotFoundOnlyOnceTheLoadEnded) {
    loadFunds({cachedFund("161725", kEveryDetailModule, {})});
    source_.detailFailure = "基金详情暂无可用数据";
    // Holding the load keeps the page in the state between "nothing known yet" and "nothing
    // found", which must show as Loading.
    source_.gate.close();
    LogCapture log;
    FundDetailPageModel& page = open("999999");
    settle();
    EXPECT_EQ(page.viewState(), FundDetailPageModel::Loading);
    source_.gate.open();
    settle();
    EXPECT_EQ(page.viewState(), FundDetailPageModel::NotFound);
    EXPECT_EQ(page.messageText(), QStringLiteral("未找到该基金"));
    EXPECT_TRUE(log.contains(QStringLiteral("基金详情加载失败: code=999999")));

    // A failed load keeps the ranking row's fund on screen.
    FundDetailRoute route{.code = "999998",
                          .initialFund =
                              FundSummary::fromJson(json(R"({"code": "999998", "name": "排行基金"})"))};
    FundDetailPageModel& ranked = open(std::move(route));
    settle();
    EXPECT_EQ(ranked.viewState(), FundDetailPageModel::Data);
    EXPECT_EQ(ranked.fundName(), QStringLiteral("排行基金"));
}

TEST_F(FundDetailPageModelTest, ShowsAPlaceholderWithoutAUserOrHerPublishedState) {
    loadFunds({cachedFund("161725", kEveryDetailModule, {})});
    FundDetailPageModel& page = open("161725");
    settle();
    ASSERT_EQ(page.viewState(), FundDetailPageModel::Data);
    sessionUser_ = "u2"; // the session moved on before the controller published u2's state
    // Changing the test's variable notifies nobody, so the build has to be requested by hand.
    page.scheduleBuild();
    settle();
    EXPECT_EQ(page.viewState(), FundDetailPageModel::Placeholder);
    EXPECT_FALSE(page.displayFund());
    sessionUser_ = "u1";
    page.scheduleBuild();
    settle();
    EXPECT_EQ(page.viewState(), FundDetailPageModel::Data);
}

TEST_F(FundDetailPageModelTest, BuildsOncePerChangeOfItsInputs) {
    loadFunds({cachedFund("161725", kEveryDetailModule, {}), cachedFund("000002", kEveryDetailModule, {})});
    FundDetailPageModel& page = open("161725");
    settle();
    const int revision = page.revision();
    // A publication that changes another fund only leaves this page as it was.
    runTask(controller().cacheFundDetailArtifacts("000002", json(R"({"rating": {"x": 1}})"), "u1"));
    settle();
    EXPECT_EQ(page.revision(), revision);
    runTask(controller().cacheFundDetailArtifacts("161725", json(R"({"rating": {"x": 1}})"), "u1"));
    settle();
    // Exactly one more, so a single publication must not lead to two builds.
    EXPECT_EQ(page.revision(), revision + 1);
    EXPECT_EQ(ratingDataOf(&*page.displayFund())["x"], 1);
}

// ---- The trend card's data.

TEST_F(FundDetailPageModelTest, TheTrendCardFollowsTheFundsSeriesAndChangesOnlyWhenTheyDo) {
    // Five NAV days ending today (China midnight in epoch milliseconds), with peer values.
    const std::chrono::sys_days today = chinaNow(clock_).date();
    Json trend = Json::array();
    const double navs[] = {1.0, 1.2, 0.9, 1.1, 1.0};
    for (int i = 0; i < 5; ++i) {
        // Runs from four days ago (i = 0) to today (i = 4), so the points are in ascending order.
        const auto day = today - std::chrono::days(4 - i);
        // Midnight in China is 16:00 UTC of the day before, hence the eight hours taken off the
        // UTC day.
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(day.time_since_epoch() -
                                                                              std::chrono::hours(8))
                            .count();
        trend.push_back(Json{{"x", ms}, {"y", navs[i]}, {"syl", i * 0.5}});
    }
    Json fund = cachedFund("161725", kEveryDetailModule, {});
    fund["pingzhongdata"] = Json{{"Data_netWorthTrend", trend}};
    loadFunds({std::move(fund), cachedFund("000002", kEveryDetailModule, {})});
    FundDetailPageModel& page = open("161725");
    settle();
    FundDetailTrendModel card;
    // Attached before setPage(), so the one signal from taking over the page is part of the counts
    // below.
    QSignalSpy linesChanged(&card, &FundDetailTrendModel::linesChanged);
    card.setPage(&page);
    const auto labels = [&card] {
        std::vector<std::string> found;
        for (const TrendLine& line : card.lines().lines()) {
            found.push_back(line.label + ":" + std::to_string(line.points.size()));
        }
        return found;
    };
    EXPECT_EQ(labels(), (std::vector<std::string>{"基金161725:5", "同类平均:5"}));
    // The highest value 1.2 falls to 0.9: (1.2 - 0.9) / 1.2 = 25%. The later rise to 1.1 does not
    // change the maximum.
    EXPECT_EQ(card.caption(), QStringLiteral("6月最大回撤: 25.00%"));
    EXPECT_EQ(linesChanged.count(), 1);

    // A publication that leaves the series alone changes nothing the card shows.
    runTask(controller().cacheFundDetailArtifacts("161725", json(R"({"rating": {"x": 1}})"), "u1"));
    settle();
    EXPECT_EQ(linesChanged.count(), 1);

    // The stored module takes over: its rows alone draw the lines.
    Json rows = Json::array();
    rows.push_back(Json{{"date", dateKeyOf(today - std::chrono::days(1))}, {"nav", 1.0}});
    rows.push_back(Json{{"date", dateKeyOf(today)}, {"nav", 1.05}});
    runTask(controller().cacheFundDetailArtifacts("161725", Json{{"trendSeries", {{"rows", rows}}}}, "u1"));
    settle();
    EXPECT_EQ(linesChanged.count(), 2);
    // Two stored rows replace the five script points, and since these rows have no peer values the
    // average line disappears.
    EXPECT_EQ(labels(), (std::vector<std::string>{"基金161725:2"}));

    // A range whose lines are the same only changes the caption.
    page.setTrendRangeIndex(0);
    EXPECT_EQ(linesChanged.count(), 2);
    // The figure still comes from the five script values; the stored rows rise from 1.0 to 1.05
    // and would give no drawdown. The card reacts at once, without a settle().
    EXPECT_EQ(card.caption(), QStringLiteral("1月最大回撤: 25.00%"));

    // A fund without series: no lines (the card's empty text), the caption without a figure.
    FundDetailTrendModel other;
    other.setPage(&open("000002"));
    settle();
    EXPECT_TRUE(other.lines().isEmpty());
    EXPECT_EQ(other.caption(), QStringLiteral("6月最大回撤: --"));
    // The page gone: the card keeps nothing of it.
    closeLastPage();
    EXPECT_EQ(other.page(), nullptr);
}

// ---- The holding editors.

TEST_F(FundDetailPageModelTest, EditorsAskToSignInFirst) {
    loadFunds({cachedFund("161725", kEveryDetailModule, {})});
    FundDetailPageModel& page = open("161725");
    settle();
    account_.signOutNow();
    // Rebuilds the page after the sign-out, so both flows start from a page that has already taken
    // it in.
    page.scheduleBuild();
    settle();
    runTask(page.holdingDialogFlow());
    runTask(page.holdingEditorFlow());
    // One message from each flow. Reading the queue matters here, since the second may still wait
    // for the first to leave the screen.
    EXPECT_EQ(allSnacks(), (std::vector<std::string>{"请先登录后再编辑持仓", "请先登录后再编辑持仓"}));
    EXPECT_TRUE(port_.requests().empty());
}

TEST_F(FundDetailPageModelTest, EditorsOfAFollowedFundOpenAtOnceWithTheRowsPlatformAndTheGroup) {
    loadFunds({cachedFund("161725", kEveryDetailModule, {})},
              json(R"({"holding:alipay:161725": {"share": 100, "costAmount": 90}})"));
    // The route's platform matches the "alipay" part of the holding key, and the page finds the
    // row of that platform.
    FundDetailPageModel& page = open(FundDetailRoute{.code = "161725", .platform = "alipay"});
    settle();
    ASSERT_TRUE(page.portfolioRow());
    // The reply is scripted in advance because runTask() returns only when the flow has ended, and
    // the flow waits for its dialog.
    port_.script(HoldingEditors::kHoldingDialogKind, UiResult::dismissed());
    runTask(page.holdingDialogFlow());
    port_.script(HoldingEditors::kEditDialogKind, UiResult::dismissed());
    runTask(page.holdingEditorFlow());
    ASSERT_EQ(port_.requests().size(), 2u);
    EXPECT_EQ(port_.requests()[0].kind, HoldingEditors::kHoldingDialogKind);
    EXPECT_EQ(port_.requests()[1].kind, HoldingEditors::kEditDialogKind);
    EXPECT_TRUE(allSnacks().empty());
}

TEST_F(FundDetailPageModelTest, AFundOutsideAllIsAddedFirstAndOnlyTheEditorSaysSo) {
    loadFunds({cachedFund("161725", kEveryDetailModule, {})});
    const auto ranked = [](const char* code) {
        return FundDetailRoute{
            .code = code, .initialFund = FundSummary::fromJson(Json{{"code", code}, {"name", "新基金"}})};
    };
    // This fund is known from the route's initial fund alone; the loaded state does not follow it.
    FundDetailPageModel& dialogPage = open(ranked("000011"));
    settle();
    port_.script(HoldingEditors::kHoldingDialogKind, UiResult::dismissed());
    runTask(dialogPage.holdingDialogFlow());
    // Dismissing the dialog does not undo the add: the fund was put into the pool before the
    // dialog opened.
    EXPECT_TRUE(controller().isInAllFundPool(*controller().state(), "000011"));
    EXPECT_TRUE(allSnacks().empty());

    FundDetailPageModel& editorPage = open(ranked("000012"));
    settle();
    port_.script(HoldingEditors::kEditDialogKind, UiResult::dismissed());
    runTask(editorPage.holdingEditorFlow());
    EXPECT_TRUE(controller().isInAllFundPool(*controller().state(), "000012"));
    // The single message comes from the editor's flow; the list was still empty after the holding
    // dialog's flow above, which added its fund silently.
    EXPECT_EQ(allSnacks(), (std::vector<std::string>{"已加入全部，请添加持仓"}));
    EXPECT_EQ(port_.requests().size(), 2u);
}

TEST_F(FundDetailPageModelTest, AFailedAddOpensNoDialog) {
    loadFunds({cachedFund("161725", kEveryDetailModule, {})});
    FundDetailPageModel& page = open(FundDetailRoute{
        .code = "000011", .initialFund = FundSummary::fromJson(json(R"({"code": "000011", "name": "新"})"))});
    settle();
    // Another user signed in meanwhile: the controller adds nothing for the old state.
    account_.signIn("u2");
    runTask(page.holdingDialogFlow());
    EXPECT_EQ(allSnacks(), (std::vector<std::string>{"加入全部失败，请稍后重试"}));
    EXPECT_TRUE(port_.requests().empty());
}

TEST_F(FundDetailPageModelTest, APageGoneDuringTheAddShowsNothing) {
    loadFunds({cachedFund("161725", kEveryDetailModule, {})});
    FundDetailPageModel& page = open(FundDetailRoute{
        .code = "000011", .initialFund = FundSummary::fromJson(json(R"({"code": "000011", "name": "新"})"))});
    settle();
    // Adding the fund involves a realtime fetch, so this gate stops the flow halfway through the
    // add.
    market_.realtimeGate.close();
    // Starts the flow and returns at once, which leaves the test free to close the page while the
    // flow is running.
    page.openHoldingEditor();
    settle();
    // Makes sure the add is really under way; without it the test would also pass if the flow had
    // never started.
    ASSERT_EQ(market_.realtimeGate.waiting(), 1);
    closeLastPage();
    market_.realtimeGate.open();
    settle();
    EXPECT_TRUE(allSnacks().empty());
    EXPECT_TRUE(port_.requests().empty());
}

TEST_F(FundDetailPageModelTest, TheDialogsEditActionRunsTheEditorsChecksBeforeTheEditor) {
    loadFunds({cachedFund("161725", kEveryDetailModule, {})});
    FundDetailPageModel& page = open("161725");
    settle();
    // Signed out while the dialog was open: the editor does not open.
    PendingTask<void> flow(page.holdingDialogFlow());
    settle();
    ASSERT_EQ(port_.waitingCount(), 1u);
    // Comes before the answer, so the flow passed its sign-in check when the dialog opened and has
    // to check again when the edit action arrives.
    account_.signOutNow();
    port_.answerNext(UiResult::accept(QStringLiteral("editHolding")));
    ASSERT_TRUE(flow.wait());
    // The one request is the holding dialog itself; an opened editor would have been the second.
    EXPECT_EQ(port_.requests().size(), 1u);
    EXPECT_EQ(allSnacks(), (std::vector<std::string>{"请先登录后再编辑持仓"}));
}

} // namespace
} // namespace varnelo::testing
