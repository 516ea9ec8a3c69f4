/*
 * Tests whether opening a fund's detail page asks for the newest history rows, and what the answer
 * does to the stored fund and the history card. A test signs in a user whose cached history
 * carries a chosen merge day, opens a page on the scripted source, then settles the event loop so
 * that the page's coroutines run. It compares the rows in the controller's state, into which an
 * answer is merged, with the rows the card shows. The script and the gate are set before the page
 * opens, because opening starts the load.
 */
#include "app/widgets/snack_bar_service.h"
#include "features/fund_detail/detail_card_models.h"
#include "features/fund_detail/fund_detail_blocks.h"
#include "features/fund_detail/fund_detail_page_model.h"
#include "features/fund_detail/fund_detail_source.h"
#include "features/holding/holding_editors.h"
#include "support/controller_fixture.h"
#include "support/log_capture.h"
#include "support/scripted_ui_port.h"

namespace varnelo::testing {
namespace {

// A source whose history pages come from a script, held at a gate while the test acts; the other
// fetches answer at once with nothing.
class PreviewHistorySource final : public FundDetailSource {
public:
    struct Call {
        std::string code;
        int page = 0;
        int pageSize = 0;
    };
    Gate gate;
    std::vector<Call> calls;
    std::optional<std::string> failure;
    FundHistoryPage answer;

    QCoro::Task<FundSummary> fetchFundDetail(std::string code, std::optional<FundSummary> cached) override {
        co_return cached ? *cached : FundSummary::fromJson(Json{{"code", code}});
    }
    QCoro::Task<FundTopHoldingsData> fetchFundTopHoldings(std::string) override {
        co_return FundTopHoldingsData{};
    }
    QCoro::Task<Json> fetchFundRatingArtifact(std::string) override { co_return Json::object(); }
    QCoro::Task<Json> fetchFundPingzhongArtifacts(std::string) override { co_return Json::object(); }
    QCoro::Task<FundHistoryPage> fetchFundHistoryPage(std::string code, int page, int pageSize,
                                                      FundRequestScope) override {
        // Recorded ahead of the gate, so a test can count and inspect a request that is still
        // waiting for its answer.
        calls.push_back({code, page, pageSize});
        co_await gate.pass();
        // The failure and the answer are read once the gate lets the call through, so what counts
        // is their value at that moment, not at the time of the request.
        if (failure) {
            throw AppException(*failure);
        }
        co_return answer;
    }
};

// Keeps the order of the given pairs, and the tests pass them newest first. The growth is the same
// for each row because no test here looks at it.
Json previewRows(std::initializer_list<std::pair<const char*, double>> rows) {
    Json list = Json::array();
    for (const auto& [date, nav] : rows) {
        list.push_back(Json{{"date", date}, {"nav", nav}, {"growth", 0.5}});
    }
    return list;
}

class HistoryPreviewLoadTest : public ControllerTest {
protected:
    void TearDown() override {
        // The pages go first: a fetch released by the gate on the next line then finds its page
        // gone, and the editors, which the pages hold by reference, are still alive until
        // `holdings_` is reset.
        pages_.clear();
        source_.gate.open();
        // The condition is never met, so this runs events for the whole 10 ms and lets the
        // released fetches finish before the controller is torn down.
        processEventsUntil([] { return false; }, std::chrono::milliseconds(10));
        holdings_.reset();
        ControllerTest::TearDown();
    }

    // Signs "u1" in following 110011 with a history merged on `mergedDay` holding six rows.
    void loadFundWithHistory(const char* mergedDay) {
        Json fund =
            Json{{"code", "110011"}, {"name", "易方达优质精选"}, {"dwjz", 1.2}, {"jzrq", "2026-02-26"}};
        fund["history"] = Json{{"lastUpdatedDay", mergedDay},
                               {"records", 6},
                               {"allRows", previewRows({{"2026-02-26", 1.26},
                                                        {"2026-02-25", 1.25},
                                                        {"2026-02-24", 1.24},
                                                        {"2026-02-23", 1.23},
                                                        {"2026-02-20", 1.20},
                                                        {"2026-02-19", 1.19}})}};
        // Fresh detail and rating, so that only the preview may fetch.
        fund["detail"] = Json{{"FType", "混合型"}};
        Json payload = Json{{"funds", Json::array({fund})}, {"watchCodes", Json::array({"110011"})}};
        loaded("u1", std::move(payload));
        // open() dereferences this pointer, so a test has to load its fund before it opens a page.
        holdings_ = std::make_unique<HoldingEditors>(controller(), clock_, snackBars_, port_);
    }

    FundDetailPageModel& open() {
        pages_.push_back(std::make_unique<FundDetailPageModel>(
            FundDetailPageDependencies{
                .controller = controller(),
                .source = source_,
                .clock = clock_,
                .port = port_,
                .snackBars = snackBars_,
                .holdings = *holdings_,
                .sessionUserId = []() -> std::optional<std::string> { return "u1"; },
            },
            FundDetailRoute{.code = "110011"}));
        // The vector owns pages through pointers, so this reference survives later open() calls
        // and ends when `pages_` is cleared.
        return *pages_.back();
    }
    // Runs events for 20 ms of real time, then fires what is due on the fake clock, which does not
    // advance by itself.
    void settle() {
        processEventsUntil([] { return false; }, std::chrono::milliseconds(20));
        clock_.runDue();
    }
    const FundSummary& stateFund() { return *controller().state()->fundsByCode->find("110011"); }
    // Reads the controller's published fund rather than the page, so a test can tell rows that
    // were stored from rows that are merely shown.
    std::vector<std::string> cachedHistoryDates() {
        std::vector<std::string> dates;
        for (const Json& row : detailRawField(&stateFund(), "history")["allRows"]) {
            dates.push_back(row["date"].get<std::string>());
        }
        return dates;
    }
    static std::vector<std::string> previewDates(const DetailHistoryViewModel& card) {
        std::vector<std::string> dates;
        for (const QVariant& row : card.previewRows()) {
            dates.push_back(row.toMap().value(QStringLiteral("date")).toString().left(10).toStdString());
        }
        return dates;
    }

    PreviewHistorySource source_;
    ScriptedUiPort port_;
    SnackBarService snackBars_{clock_};
    std::unique_ptr<HoldingEditors> holdings_;
    std::vector<std::unique_ptr<FundDetailPageModel>> pages_;
};

TEST_F(HistoryPreviewLoadTest, AHistoryMergedTodayOpensWithoutARequest) {
    loadFundWithHistory("2026-03-02");
    FundDetailPageModel& page = open();
    settle();
    EXPECT_TRUE(source_.calls.empty());
    ASSERT_TRUE(page.historyPreviewPage());
    // Six rows are cached but the preview holds five, so 2026-02-19 drops off the end.
    EXPECT_EQ(page.historyPreviewPage()->rows.size(), 5U);
    DetailHistoryViewModel card;
    card.setPage(&page);
    EXPECT_EQ(previewDates(card), (std::vector<std::string>{"2026-02-26", "2026-02-25", "2026-02-24",
                                                            "2026-02-23", "2026-02-20"}));
}

TEST_F(HistoryPreviewLoadTest, YesterdaysHistoryAsksForPageOneOfFiveAndShowsTheNewestMergedRows) {
    loadFundWithHistory("2026-03-01");
    // One new day and one the cache already has: 6 cached + 2 answered - 1 shared date makes the 7
    // rows expected below.
    source_.answer.rows = {{"2026-02-27", 1.27, 0.8}, {"2026-02-26", 1.26, 0.5}};
    source_.answer.records = 300;
    source_.gate.close();
    FundDetailPageModel& page = open();
    DetailHistoryViewModel card;
    card.setPage(&page);
    settle();
    ASSERT_EQ(source_.calls.size(), 1U);
    EXPECT_EQ(source_.calls[0].page, 1);
    EXPECT_EQ(source_.calls[0].pageSize, 5);
    // While the fetch runs the card shows the cached rows.
    EXPECT_EQ(previewDates(card).front(), "2026-02-26");

    source_.gate.open();
    settle();
    EXPECT_EQ(cachedHistoryDates().front(), "2026-02-27");
    EXPECT_EQ(cachedHistoryDates().size(), 7U);
    // The merge moves the day from 2026-03-01 to the clock's today, the value with which the test
    // above opens without a request.
    EXPECT_EQ(detailRawField(&stateFund(), "history")["lastUpdatedDay"], "2026-03-02");
    EXPECT_EQ(previewDates(card), (std::vector<std::string>{"2026-02-27", "2026-02-26", "2026-02-25",
                                                            "2026-02-24", "2026-02-23"}));
}

TEST_F(HistoryPreviewLoadTest, APageGoneBeforeTheAnswerWritesNothing) {
    loadFundWithHistory("2026-03-01");
    source_.answer.rows = {{"2026-02-27", 1.27, 0.8}};
    source_.gate.close();
    open();
    settle();
    ASSERT_EQ(source_.calls.size(), 1U);
    // The identity stands for the stored fund as it was; an equal value afterwards shows that the
    // late answer did not replace it.
    const std::uint64_t before = stateFund().identity();
    // The page has to go before the gate opens, otherwise the answer would reach a living page and
    // be merged.
    pages_.clear();
    source_.gate.open();
    settle();
    EXPECT_EQ(stateFund().identity(), before);
    EXPECT_EQ(cachedHistoryDates().front(), "2026-02-26");
}

TEST_F(HistoryPreviewLoadTest, AFailedFetchIsLoggedAndTheCardKeepsTheCachedRows) {
    loadFundWithHistory("2026-03-01");
    source_.failure = "历史接口超时";
    LogCapture log;
    FundDetailPageModel& page = open();
    DetailHistoryViewModel card;
    card.setPage(&page);
    settle();
    EXPECT_TRUE(log.contains(QStringLiteral("历史净值预览加载失败: code=110011")));
    EXPECT_TRUE(log.contains(QStringLiteral("历史接口超时")));
    // The page has no preview of its own after the failure, yet the card still lists five rows: it
    // falls back to the fund's cached history.
    EXPECT_FALSE(page.historyPreviewPage());
    EXPECT_EQ(previewDates(card).size(), 5U);
    EXPECT_EQ(cachedHistoryDates().size(), 6U);
}

} // namespace
} // namespace varnelo::testing
