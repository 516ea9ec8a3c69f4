/*
 * Checks the fund's top holdings from the cached "detail" block up to the card that shows them.
 * The first tests call the cache functions and the card model directly, with no page. The later
 * ones run a page model over the real controller: loadFund() puts a fund of a chosen age into the
 * state, open() builds the page, and settle() lets its requests run. HoldingsSource answers those
 * requests and can hold them at a gate, so a test can look at the card while a load is under way.
 * loadFund() must come before open(), which uses the holding editors it creates.
 */
#include "app/services/fund_detail_cache_service.h"
#include "app/widgets/snack_bar_service.h"
#include "features/fund_detail/fund_detail_blocks.h"
#include "features/fund_detail/fund_detail_page_model.h"
#include "features/fund_detail/fund_detail_source.h"
#include "features/fund_detail/top_holdings_card.h"
#include "features/holding/holding_editors.h"
#include "support/controller_fixture.h"
#include "support/log_capture.h"
#include "support/scripted_ui_port.h"

#include <QSignalSpy>

namespace varnelo::testing {
namespace {

// The detail is stored as given, whatever its JSON type, so tests can also pass a text, a list or
// null where a map belongs.
FundSummary holdingsFund(Json detail) {
    return FundSummary::fromJson(Json{{"code", "161725"}, {"name", "白酒"}, {"detail", std::move(detail)}});
}

// A null code leaves the "StockCode" key out altogether, while a null name or ratio is stored as
// null. The "no code" case relies on this to test a missing key.
Json holdingStock(Json code, Json name, Json ratio) {
    Json item = Json::object();
    if (!code.is_null()) {
        item["StockCode"] = std::move(code);
    }
    item["StockName"] = std::move(name);
    item["Ratio"] = std::move(ratio);
    return item;
}

TEST(TopHoldingsCache, ReadsEachHoldingsWeightAndSkipsHoldingsWithoutNameOrCode) {
    struct Case {
        const char* name;
        Json holding;
        std::optional<std::string> weight; // none: the holding is skipped
    };
    // Name and code decide whether a holding is kept; the weight does not. A weight that cannot be
    // read as a finite number keeps its holding and shows "--". A null "Ratio" counts as absent,
    // so "weight" is tried next.
    const Case cases[] = {
        {"a text with %", holdingStock("600519", "贵州茅台", "5.23%"), "5.23%"},
        {"a number", holdingStock("600519", "贵州茅台", 7.5), "7.50%"},
        {"null Ratio, weight", json(R"({"StockCode": "1", "StockName": "甲", "Ratio": null, "weight": 4.1})"),
         "4.10%"},
        {"name and code fallbacks", json(R"({"code": " 2 ", "name": " 乙 ", "weight": "3"})"), "3.00%"},
        {"no number", holdingStock("600519", "贵州茅台", "暂无"), "--"},
        {"NaN", holdingStock("600519", "贵州茅台", "NaN"), "--"},
        {"no code", holdingStock(nullptr, "贵州茅台", 5), std::nullopt},
        {"blank name", holdingStock("600519", "  ", 5), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The plain text beside the holding must be passed over, so the expected count is one or
        // none, never two.
        const FundSummary fund = holdingsFund(Json{{"fundStocks", Json::array({c.holding, "不是持仓"})}});
        const FundTopHoldingsData data = topHoldingsFromCache(&fund);
        // A skipped holding leaves the list empty, so the total is zero and there is no
        // holdings[0] for the checks below to read.
        if (!c.weight) {
            EXPECT_TRUE(data.holdings.empty());
            EXPECT_EQ(topHoldingsTotalText(data), QStringLiteral("0.00%"));
            continue;
        }
        ASSERT_EQ(data.holdings.size(), 1U);
        EXPECT_EQ(formatHoldingWeight(data.holdings[0].ratio).toStdString(), *c.weight);
        EXPECT_FALSE(data.holdings[0].name.empty());
    }
}

TEST(TopHoldingsCache, ABlockThatIsNoMapOrAbsentGivesTheEmptyValue) {
    // Json() puts a "detail" key with a null value into the fund, which has to read the same as a
    // value of the wrong type.
    for (const Json& detail : {Json("text"), Json::array({1}), Json()}) {
        const FundSummary fund = holdingsFund(detail);
        const FundTopHoldingsData data = topHoldingsFromCache(&fund);
        EXPECT_FALSE(hasTopHoldingsContent(data));
        // The empty value still carries its defaults: ten lines to request and no report date.
        EXPECT_EQ(data.requestTopline, 10);
        EXPECT_EQ(data.reportDate, "");
    }
    EXPECT_FALSE(hasTopHoldingsContent(topHoldingsFromCache(nullptr)));
}

TEST(TopHoldingsCache, TheArtifactTheLoadWritesReadsBackUnchanged) {
    FundTopHoldingsData data;
    // The second holding has no ratio. It must be written as null and come back as no value,
    // because a zero would turn "unknown" into a real weight of 0.00%.
    data.holdings = {{"600519", "贵州茅台", 9.87, "123", "4567", "新"},
                     {"000858", "五粮液", std::nullopt, "", "", ""}};
    data.assetAllocation = {{"股票", 88.5}, {"现金", 10}};
    data.requestYear = 2026;
    data.requestMonth = 3;
    data.requestTopline = 10;
    data.reportDate = "2025-12-31";
    data.reportYear = 2025;
    data.reportMonth = 12;
    const Json artifacts = topHoldingsArtifacts(data);
    EXPECT_TRUE(artifacts["detail"]["fundStocks"][1]["Ratio"].is_null());
    EXPECT_TRUE(artifacts["detail"]["requestYear"].is_number_integer());
    // The artifacts are already keyed by module, so only the inner "detail" map is handed on;
    // holdingsFund adds that key again.
    const FundSummary fund = holdingsFund(artifacts["detail"]);
    const FundTopHoldingsData read = topHoldingsFromCache(&fund);
    EXPECT_EQ(read.holdings, data.holdings);
    EXPECT_EQ(read.assetAllocation, data.assetAllocation);
    EXPECT_EQ(read.reportDate, data.reportDate);
    EXPECT_EQ(read.reportMonth, data.reportMonth);
    EXPECT_EQ(read.requestYear, data.requestYear);
}

TEST(TopHoldingsCard, ShowsTenTilesTheTotalOfAllAndTheFirstThreeSlices) {
    FundTopHoldingsData data;
    for (int i = 0; i < 12; ++i) {
        data.holdings.push_back({std::to_string(600000 + i), "股" + std::to_string(i), 1.25, "", "", ""});
    }
    // With one ratio missing, the total shows that it covers the holdings without a tile too: 11 ×
    // 1.25 = 13.75, where the ten tiles alone would give 12.50.
    data.holdings[11].ratio.reset();
    data.assetAllocation = {{"股票", 90}, {"债券", 5.5}, {"现金", 3.25}, {"其他", 1.25}};
    TopHoldingsCardModel card;
    // beginLoad() returns a token that names this load, and loadEnded() takes it back to tell
    // whether the answer belongs to the newest one.
    card.loadEnded(card.beginLoad(), data);
    EXPECT_EQ(card.tiles().size(), 10);
    EXPECT_EQ(card.tiles()[9].toMap()[QStringLiteral("name")], QStringLiteral("股9"));
    EXPECT_EQ(card.tiles()[0].toMap()[QStringLiteral("weight")], QStringLiteral("1.25%"));
    EXPECT_EQ(card.totalText(), QStringLiteral("13.75%")); // eleven of 1.25, the twelfth without weight
    ASSERT_EQ(card.slices().size(), 3);
    EXPECT_EQ(card.slices()[2].toMap()[QStringLiteral("value")], QStringLiteral("3.25%"));
    // No report date has been set yet, so the card falls back to its general text.
    EXPECT_EQ(card.reportText(), QStringLiteral("按持仓占比展示"));
    // The last slice of several ends at the right edge; one alone, and none, as the table says.
    const struct {
        std::size_t slices;
        std::vector<bool> right;
    } rows[] = {{0, {}}, {1, {false}}, {2, {false, true}}, {4, {false, false, true}}};
    for (const auto& row : rows) {
        FundTopHoldingsData sliced = data;
        // The source has four slices and no row asks for more, so this only shortens the list. In
        // the row with four, three are shown and the flag belongs to the third, the last one
        // visible.
        sliced.assetAllocation.resize(row.slices, {"其他", 1});
        // A new model for each row, so nothing shown for the row before can affect the flags.
        TopHoldingsCardModel summary;
        summary.loadEnded(summary.beginLoad(), sliced);
        std::vector<bool> right;
        for (const QVariant& slice : summary.slices()) {
            right.push_back(slice.toMap()[QStringLiteral("alignRight")].toBool());
        }
        EXPECT_EQ(right, row.right) << row.slices;
    }
    data.reportDate = "2025-12-31";
    card.loadEnded(card.beginLoad(), data);
    EXPECT_EQ(card.reportText(), QStringLiteral("2025-12-31"));
}

TEST(TopHoldingsCard, FollowsTheNewestLoadAndKeepsItsValueUntilThatEnds) {
    FundTopHoldingsData cached;
    cached.holdings = {{"1", "缓存", 1, "", "", ""}};
    FundTopHoldingsData fetched;
    fetched.holdings = {{"2", "新的", 2, "", "", ""}};
    FundTopHoldingsData other;
    other.holdings = {{"3", "旧请求", 3, "", "", ""}};

    TopHoldingsCardModel card;
    QSignalSpy changes(&card, &TopHoldingsCardModel::changed);
    const auto opening = card.beginLoad();
    card.offerCached(FundTopHoldingsData()); // an empty cache is no value to show
    EXPECT_FALSE(card.hasHoldings());
    card.offerCached(cached);
    EXPECT_EQ(card.shown().holdings, cached.holdings);
    card.offerCached(other); // later builds' caches are not shown once something is
    EXPECT_EQ(card.shown().holdings, cached.holdings);

    // A second load starts while the first is still open, which makes the token in `opening` out
    // of date.
    const auto forced = card.beginLoad();
    EXPECT_EQ(card.shown().holdings, cached.holdings); // no loading state
    card.loadEnded(opening, other);                    // an older load ending changes nothing
    EXPECT_EQ(card.shown().holdings, cached.holdings);
    card.loadEnded(forced, fetched);
    EXPECT_EQ(card.shown().holdings, fetched.holdings);
    // An equal value must not emit changed(), so the count is compared before and after instead of
    // only the content.
    const int before = changes.count();
    card.loadEnded(card.beginLoad(), fetched); // the same again: the tiles stay as they are
    EXPECT_EQ(changes.count(), before);

    // Unlike a late answer, a failure of the newest load does clear the card: the holdings shown
    // before are gone.
    card.loadFailed(card.beginLoad());
    EXPECT_FALSE(card.hasHoldings());
    EXPECT_EQ(card.totalText(), QStringLiteral("0.00%"));
}

// ---- The load through the page model, over the real controller.

class HoldingsSource final : public FundDetailSource {
public:
    // The gate is open unless a test closes it, and a closed one holds the request until it is
    // opened again.
    Gate gate;
    // The page's own detail load stays open (it would stamp "detail" anew), as on a slow network.
    Gate detailGate;
    int holdingsCalls = 0;
    std::optional<std::string> failure;
    FundTopHoldingsData answer;

    QCoro::Task<FundSummary> fetchFundDetail(std::string code, std::optional<FundSummary>) override {
        co_await detailGate.pass();
        co_return FundSummary::fromJson(Json{{"code", code}, {"name", "基金" + code}});
    }
    QCoro::Task<FundTopHoldingsData> fetchFundTopHoldings(std::string) override {
        // Counted before the gate, so a request that is still held already shows in holdingsCalls.
        ++holdingsCalls;
        co_await gate.pass();
        // The failure and the answer are read only after the gate lets the request through, so a
        // test may set them while it waits.
        if (failure) {
            throw AppException(*failure);
        }
        // A copy: the coroutine's return moves from what it is given.
        co_return FundTopHoldingsData(answer);
    }
    QCoro::Task<Json> fetchFundRatingArtifact(std::string) override { co_return Json::object(); }
    QCoro::Task<Json> fetchFundPingzhongArtifacts(std::string) override { co_return Json::object(); }
    QCoro::Task<FundHistoryPage> fetchFundHistoryPage(std::string, int, int, FundRequestScope) override {
        co_return FundHistoryPage{};
    }
};

class TopHoldingsLoadTest : public ControllerTest {
protected:
    void SetUp() override { source_.detailGate.close(); }
    // The pages go first, so the loads released by the gates finish without a page to report to.
    // The gates have to open before the fixture ends: the waiting coroutines use source_, and
    // would otherwise stay suspended on an object about to be destroyed. The editors go after the
    // pages built with them, and the controller's own teardown comes last.
    void TearDown() override {
        pages_.clear();
        source_.gate.open();
        source_.detailGate.open();
        processEventsUntil(
            [this] { return source_.gate.waiting() == 0 && source_.detailGate.waiting() == 0; });
        // The condition is never true, so this runs events for the full 10 ms and lets what
        // follows the gates finish as well.
        processEventsUntil([] { return false; }, std::chrono::milliseconds(10));
        holdings_.reset();
        ControllerTest::TearDown();
    }

    // A followed fund whose "detail" (with `stocks`) was stored `age` ago; every other module fresh.
    void loadFund(Json stocks, Duration age) {
        Json fund = Json{{"code", "161725"}, {"name", "白酒"}, {"dwjz", 1.2}, {"jzrq", "2026-02-27"}};
        fund["detail"] =
            Json{{"FTYPE", "指数型"}, {"fundStocks", std::move(stocks)}, {"reportDate", "2025-12-31"}};
        fund["rating"] = Json{{"Jjpj", Json::object()}};
        // The record takes its time from the clock given to the service, so a separate fake clock
        // set to `at` backdates it without moving clock_. The payload {"x": 1} is a dummy; the
        // tests need the stamp, not its content.
        const auto stamp = [&](const std::string& module, Instant at) {
            FakeClock stamping(at);
            fund["moduleCacheMeta"][module] =
                FundDetailCacheService(stamping).buildModuleCacheRecord(module, Json{{"x", 1}});
        };
        for (const char* module : {"rating", "periodReturns", "trendSeries"}) {
            stamp(module, clock_.now() - std::chrono::hours(1));
        }
        stamp("detail", clock_.now() - age);
        Json payload = json(R"({"funds": [], "watchCodes": ["161725"]})");
        payload["funds"].push_back(std::move(fund));
        // The user here has to be the one sessionUserId returns in open(), since loaded holdings
        // are written back under that user.
        loaded("u1", std::move(payload));
        holdings_ = std::make_unique<HoldingEditors>(controller(), clock_, snackBars_, port_);
    }

    // The reference stays valid when more pages are added, because the vector holds pointers. It
    // ends with pages_.clear().
    FundDetailPageModel& open() {
        pages_.push_back(std::make_unique<FundDetailPageModel>(
            FundDetailPageDependencies{
                .controller = controller(),
                .source = source_,
                .clock = clock_,
                .port = port_,
                .snackBars = snackBars_,
                .holdings = *holdings_,
                .sessionUserId = [] { return std::optional<std::string>("u1"); },
            },
            FundDetailRoute{.code = "161725"}));
        return *pages_.back();
    }

    // Gives pending events 20 ms of real time, then runs the timers that are due on the fake
    // clock. That clock does not move here; a test that needs time to pass calls advance() itself.
    void settle() {
        processEventsUntil([] { return false; }, std::chrono::milliseconds(20));
        clock_.runDue();
    }

    std::vector<std::string> shownNames(const FundDetailPageModel& page) {
        std::vector<std::string> names;
        for (const FundTopHoldingItem& item : page.topHoldings()->shown().holdings) {
            names.push_back(item.name);
        }
        return names;
    }

    HoldingsSource source_;
    ScriptedUiPort port_;
    SnackBarService snackBars_{clock_};
    std::unique_ptr<HoldingEditors> holdings_;
    // Declared last and so destroyed first, before the members that open() passes to each page.
    std::vector<std::unique_ptr<FundDetailPageModel>> pages_;
};

const Json kHoldingsCachedStocks =
    json(R"([{"StockCode": "600519", "StockName": "贵州茅台", "Ratio": 9.5}])");

struct HoldingsFreshnessCase {
    const char* name;
    bool withStocks;
    int ageHours;
    int requests;
};

class TopHoldingsFreshnessTest : public TopHoldingsLoadTest,
                                 public ::testing::WithParamInterface<HoldingsFreshnessCase> {};

TEST_P(TopHoldingsFreshnessTest, OpeningAsksOnlyForMissingOrWeekOldHoldings) {
    const HoldingsFreshnessCase& c = GetParam();
    loadFund(c.withStocks ? kHoldingsCachedStocks : Json::array(), std::chrono::hours(c.ageHours));
    open();
    settle();
    EXPECT_EQ(source_.holdingsCalls, c.requests);
}

// The limit of seven days is inclusive: 168 hours asks again, 144 does not. An empty block asks
// even when an hour old, because a fresh stamp does not make up for missing holdings. The names
// become part of the test names, where GoogleTest takes only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Ages, TopHoldingsFreshnessTest,
                         ::testing::Values(HoldingsFreshnessCase{"sixDays", true, 24 * 6, 0},
                                           HoldingsFreshnessCase{"sevenDays", true, 24 * 7, 1},
                                           HoldingsFreshnessCase{"emptyBlockAnHourOld", false, 1, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TopHoldingsLoadTest, TheHoldingsTabsForcedLoadReplacesTheCardsValueWhenItEnds) {
    loadFund(kHoldingsCachedStocks, std::chrono::hours(24 * 6));
    FundDetailPageModel& page = open();
    settle();
    EXPECT_EQ(shownNames(page), std::vector<std::string>{"贵州茅台"});
    EXPECT_EQ(source_.holdingsCalls, 0);

    // A day later the cached holdings are a week old: the "股票持仓" tab asks again.
    clock_.advance(std::chrono::hours(24));
    source_.answer.holdings = {{"000858", "五粮液", 8.25, "", "", ""}};
    source_.answer.reportDate = "2026-03-31";
    // Closed before the tab changes, so the forced load stays open and the value shown in the
    // meantime can be checked.
    source_.gate.close();
    page.setPerformanceTabIndex(1);
    settle();
    EXPECT_EQ(source_.holdingsCalls, 1);
    EXPECT_EQ(shownNames(page), std::vector<std::string>{"贵州茅台"}); // kept while the load runs
    source_.gate.open();
    settle();
    EXPECT_EQ(shownNames(page), std::vector<std::string>{"五粮液"});
    EXPECT_EQ(page.topHoldings()->reportText(), QStringLiteral("2026-03-31"));
    // Written back under the user: the state's fund holds the new holdings, stamped fresh.
    const FundSummary* stored = controller().state()->fundsByCode->find("161725");
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(topHoldingsFromCache(stored).holdings, source_.answer.holdings);
    // A refresh is no longer due, which shows that the write renewed the stamp; with the old one,
    // now seven days old, it would be.
    EXPECT_FALSE(shouldRefreshModule(stored, "detail", std::chrono::hours(24 * 7), clock_));
}

TEST_F(TopHoldingsLoadTest, AFailedLoadShowsTheEmptyValueAndIsLogged) {
    // The empty block makes opening the page start a load even though the stamp is fresh, so the
    // failure is reached without changing tabs.
    loadFund(Json::array(), std::chrono::hours(1));
    source_.failure = "持仓请求失败";
    // Capturing starts before the page opens, so messages from its first load are included.
    LogCapture log;
    FundDetailPageModel& page = open();
    settle();
    EXPECT_FALSE(page.topHoldings()->hasHoldings());
    EXPECT_EQ(page.topHoldings()->totalText(), QStringLiteral("0.00%"));
    EXPECT_TRUE(log.contains(QStringLiteral("详情页持仓加载失败: code=161725")));
    EXPECT_TRUE(log.contains(QStringLiteral("持仓请求失败")));
}

TEST_F(TopHoldingsLoadTest, ALoadEndingAfterThePageWentWritesNothing) {
    loadFund(Json::array(), std::chrono::hours(1));
    source_.answer.holdings = {{"000858", "五粮液", 8.25, "", "", ""}};
    source_.gate.close();
    open();
    settle();
    // The request must be waiting at the gate when the page goes. Without this check the test
    // would also pass if no load had ever started.
    ASSERT_EQ(source_.holdingsCalls, 1);
    pages_.clear();
    source_.gate.open();
    settle();
    EXPECT_TRUE(topHoldingsFromCache(controller().state()->fundsByCode->find("161725")).holdings.empty());
}

} // namespace
} // namespace varnelo::testing
