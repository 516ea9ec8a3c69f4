/*
 * Pins down how a fund's cached history object is read, judged fresh and merged with newly fetched
 * pages, using Json built in the tests. The helpers number days backwards from 2026-03-02, so one
 * index gives a row's date, its NAV and its place in a newest-first list, and comparing lists of
 * dates checks order as well as content. The reading tests hand a history object to the page,
 * record and chart functions. The writing tests pass fetched pages through the merge and inspect
 * the Json it returns. The current day comes in as a string or from a fake clock, so results do
 * not depend on the date of the run.
 */
#include "features/fund_detail/fund_history_cache.h"

#include "core/json/json.h"
#include "data/models/fund_models.h"
#include "shared/china_time.h"
#include "support/china_instant.h"
#include "support/fake_clock.h"
#include "support/json_literal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace varnelo {
namespace {

using testing::json;

// The date `n` days before 2026-03-02 (n = 0 is the newest row).
std::string historyDay(int n) {
    // A negative `n` gives a later day: -19 is 2026-03-21, which the sixty-row merge test relies
    // on.
    return dateKeyOf(*parseDateKey("2026-03-02") - std::chrono::days(n));
}

// `count` row objects, newest first, from `first` days back; NAV 1 + n / 1000.
Json historyRowsJson(int first, int count) {
    // Starts as an array, so a `count` of 0 gives an empty list and not a null value.
    Json rows = Json::array();
    for (int n = first; n < first + count; ++n) {
        // The NAV differs from day to day (n = 19 gives 1.019), so a misplaced row shows up.
        // Dividing by 1000.0 keeps the fraction that integer division would lose.
        rows.push_back(Json{{"date", historyDay(n)}, {"nav", 1.0 + n / 1000.0}, {"growth", 0.1}});
    }
    return rows;
}

// Goes through the cache reader to get typed rows, so these inputs must be rows the reader
// accepts: a real date and a NAV above zero.
std::vector<FundHistoryRow> historyRows(int first, int count) {
    return historyRowsFromCacheList(historyRowsJson(first, count));
}

FundHistoryPage historyPageOf(std::vector<FundHistoryRow> rows, std::int64_t records, std::int64_t pages,
                              std::int64_t page) {
    // The counts are taken as given and not derived from `rows`, so a test can pair five rows with
    // 300 records.
    return FundHistoryPage{std::move(rows), records, pages, page};
}

std::vector<std::string> datesOf(const std::vector<FundHistoryRow>& rows) {
    std::vector<std::string> dates;
    for (const FundHistoryRow& row : rows) {
        dates.push_back(row.date);
    }
    return dates;
}

std::vector<std::string> dateRange(int first, int count) {
    std::vector<std::string> dates;
    for (int n = first; n < first + count; ++n) {
        dates.push_back(historyDay(n));
    }
    return dates;
}

TEST(HistoryCache, CutsPagesOfTwentyFromTheCachedRows) {
    // 45 rows fill pages 1 (rows 0 to 19) and 2 (20 to 39). Page 3 has just rows 40 to 44, while
    // `records` says there are more, so no page is cut for it.
    Json history45 = Json{{"allRows", historyRowsJson(0, 45)}, {"records", 300}};
    Json history12 = Json{{"allRows", historyRowsJson(0, 12)}, {"records", 12}};
    // Written only by the preview: 5 rows of a fund with 12, and of one with 300 records.
    Json preview12 = Json{{"allRows", historyRowsJson(0, 5)}, {"previewRecords", 12}, {"previewPages", 3}};
    // The page counts are for previews of five rows: 300 / 5 = 60, and 12 / 5 rounded up is 3
    // above. Such rows can be shown as page 1 but do not count as a complete page.
    Json preview300 = Json{{"allRows", historyRowsJson(0, 5)}, {"previewRecords", 300}, {"previewPages", 60}};
    const struct {
        const char* name;
        const Json& history;
        std::int64_t page;
        std::optional<std::vector<std::string>> dates; // none: no page
        bool complete;
    } cases[] = {
        {"45 rows, page 1", history45, 1, dateRange(0, 20), true},
        {"45 rows, page 2", history45, 2, dateRange(20, 20), true},
        {"45 rows, page 3 needs 60 rows", history45, 3, std::nullopt, false},
        {"12 of 12, page 1", history12, 1, dateRange(0, 12), true},
        {"12 of 12, page 2", history12, 2, std::nullopt, false},
        {"preview of 12", preview12, 1, dateRange(0, 5), false},
        {"preview of 300", preview300, 1, dateRange(0, 5), false},
        {"page 0", history45, 0, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<FundHistoryPage> page = historyPageFromCache(c.history, c.page);
        // Fatal on a mismatch, so that `*c.dates` below is read only when the case has dates.
        ASSERT_EQ(page.has_value(), c.dates.has_value());
        if (page) {
            EXPECT_EQ(datesOf(page->rows), *c.dates);
            EXPECT_EQ(page->page, c.page);
        }
        // Asked separately from the page itself, because the preview cases give a page to show and
        // still need a fetch.
        EXPECT_EQ(hasCompleteHistoryPageCache(c.history, c.page), c.complete);
    }
    // 300 records would make 15 pages of twenty, yet the cache offers 3. The record count itself
    // stays 300, as checked below.
    EXPECT_EQ(historyPages(history45, 20), 3);
    EXPECT_EQ(historyPages(history12, 20), 1);
    EXPECT_EQ(historyPages(preview12, 5), 3);
    // With nothing to count, the answer is "unknown" and not zero pages.
    EXPECT_EQ(historyPages(Json::object(), 20), std::nullopt);
    EXPECT_EQ(historyPageFromCache(history45, 1)->records, 300);
    EXPECT_EQ(historyPageFromCache(history45, 1)->pages, 3);
    // The chart takes 40 of the 45 rows.
    EXPECT_EQ(historyChartRows(history45).size(), 40u);
}

TEST(HistoryCache, ReadsRowsLeniently) {
    // Each entry tests one way a stored row can be odd. Spaces around a date and a percent sign
    // after a number are dropped without scaling, so "1.2345%" reads as 1.2345. A NAV that is not
    // a finite number above zero, or an empty date, costs the whole row.
    const Json history = json(R"({"allRows": [
        {"date": " 2026-03-02 ", "nav": "1.2345%", "growth": "0.5%"},
        {"date": "2026-02-27", "nav": "abc"},
        {"date": "", "nav": 1.1},
        {"date": "2026-02-26", "nav": 0},
        {"date": "2026-02-25", "nav": "NaN"},
        {"date": "2026-02-24", "nav": "Infinity"},
        {"date": "2026-02-23", "nav": -1.0},
        {"date": "2026-02-20", "nav": 1.01, "growth": "Infinity"},
        "not a row",
        {"date": "2026-02-19", "nav": 1.02, "growth": null}
    ]})");
    const std::vector<FundHistoryRow> rows = historyAllRowsFromCache(history);
    // Of ten entries, the first, the eighth and the last survive. Fatal, because the rows are
    // indexed below.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], (FundHistoryRow{"2026-03-02", 1.2345, 0.5}));
    // A growth that reads as Infinity is no growth; the row stays.
    EXPECT_EQ(rows[1], (FundHistoryRow{"2026-02-20", 1.01, std::nullopt}));
    EXPECT_EQ(rows[2], (FundHistoryRow{"2026-02-19", 1.02, std::nullopt}));
    // There is no stored `records` here, so the readable rows are counted: 3, not the ten entries.
    EXPECT_EQ(historyRecords(history), 3);
}

TEST(HistoryCache, FallsBackToLatestAndPreviousWithoutStoredRows) {
    // An empty `allRows` counts as no stored rows, so the two single entries stand in for the
    // list, for the record count, page 1 and the chart alike.
    const Json history = json(R"({"allRows": [],
        "latest": {"date": "2026-03-02", "nav": 1.5, "growth": 1.0},
        "previous": {"date": "2026-02-27", "nav": 1.485}})");
    EXPECT_EQ(datesOf(historyAllRowsFromCache(history)),
              (std::vector<std::string>{"2026-03-02", "2026-02-27"}));
    EXPECT_EQ(historyRecords(history), 2);
    EXPECT_EQ(historyPageFromCache(history, 1)->rows.size(), 2u);
    EXPECT_EQ(historyChartRows(history).size(), 2u);

    // The two entries are judged one by one: a `latest` without a NAV is left out and `previous`
    // still counts. Here `allRows` is missing altogether.
    const Json withoutNav = json(R"({"latest": {"date": "2026-03-02"},
        "previous": {"date": "2026-02-27", "nav": 1.485}})");
    EXPECT_EQ(datesOf(historyAllRowsFromCache(withoutNav)), (std::vector<std::string>{"2026-02-27"}));
}

TEST(HistoryCache, IsFreshForTheRestOfTheChinaDayOfItsLastMerge) {
    // 23:30 in China is still 2026-03-02 there, whatever the machine's zone says.
    testing::FakeClock clock(testing::chinaInstant(2026, 3, 2, 23, 30));
    // Fresh takes two things at once: a `lastUpdatedDay` equal to the clock's day in China, and at
    // least one readable row. 23:30 in China is 15:30 UTC, while a zone one hour further east
    // already has 2026-03-03, so a day taken from another zone could give the wrong answer.
    const struct {
        const char* name;
        const char* fund;
        bool needsRefresh;
    } cases[] = {
        {"merged today with rows",
         R"({"code": "1", "history": {"lastUpdatedDay": "2026-03-02",
             "allRows": [{"date": "2026-03-02", "nav": 1.1}]}})",
         false},
        {"nested under raw",
         R"({"code": "1", "raw": {"history": {"lastUpdatedDay": " 2026-03-02 ",
             "allRows": [{"date": "2026-03-02", "nav": 1.1}]}}})",
         false},
        {"merged yesterday",
         R"({"code": "1", "history": {"lastUpdatedDay": "2026-03-01",
             "allRows": [{"date": "2026-02-27", "nav": 1.1}]}})",
         true},
        {"today without readable rows",
         R"({"code": "1", "history": {"lastUpdatedDay": "2026-03-02", "allRows": [{"date": "x"}]}})", true},
        {"no history", R"({"code": "1"})", true},
        {"history not a map", R"({"code": "1", "history": []})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Parsed as a whole fund, so the case with its history under `raw` takes the same route as
        // the others.
        const FundSummary fund = FundSummary::fromJson(json(c.fund));
        EXPECT_EQ(fundHistoryNeedsRefresh(&fund, clock), c.needsRefresh);
    }
    // No fund at all counts as needing a refresh.
    EXPECT_TRUE(fundHistoryNeedsRefresh(nullptr, clock));
}

TEST(HistoryCache, MergesRowsByDateNewestFirstKeepingSixty) {
    // Days 0 to 59 are stored and days -19 to 0 fetched: 60 + 20 - 1 shared = 79 different days.
    // Cutting to sixty keeps days -19 to 40 and drops the 19 oldest.
    std::vector<FundHistoryRow> stored = historyRows(0, 60);
    // Twenty newer days, one of them replacing a stored day.
    std::vector<FundHistoryRow> fetched;
    for (int n = -19; n <= 0; ++n) {
        // 2.0 marks a fetched row, since the stored NAV of the shared day 0 is 1.0.
        fetched.push_back(FundHistoryRow{historyDay(n), 2.0, std::nullopt});
    }
    const std::vector<FundHistoryRow> merged = mergeHistoryRows(stored, fetched);
    ASSERT_EQ(merged.size(), 60u);
    EXPECT_EQ(datesOf(merged), dateRange(-19, 60));
    EXPECT_EQ(merged[19].nav, 2.0); // the fetched row of the shared day won
    // An empty fetch must not cost any stored rows.
    EXPECT_EQ(mergeHistoryRows(historyRows(0, 60), {}).size(), 60u);
}

TEST(HistoryCache, WriterStampsThePreviewOrThePageItMerged) {
    // The stored object already holds the legacy entries and a different `records` and `pages`
    // pair, so the checks can tell what is removed, what is kept and what is newly stamped.
    const Json stored = json(R"({"allRows": [{"date": "2026-02-20", "nav": 1.0, "growth": null}],
        "records": 300, "pages": 15, "hasMoreBefore": true, "recentWindowLoaded": true,
        "pagesData": {}, "previewRows": [], "previewPage": 1, "chartRows": []})");

    const FundHistoryPage preview = historyPageOf(historyRows(0, 5), 300, 60, 1);
    const Json afterPreview = mergeHistoryCachePayload(stored, {.previewPage = preview}, "2026-03-02");
    EXPECT_EQ(afterPreview["lastUpdatedDay"], "2026-03-02");
    EXPECT_EQ(afterPreview["previewRecords"], 300);
    EXPECT_EQ(afterPreview["previewPages"], 60);
    EXPECT_EQ(afterPreview["records"], 300); // the other pair stays as it was
    EXPECT_EQ(afterPreview["pages"], 15);
    EXPECT_EQ(afterPreview["latest"], json(R"({"date": "2026-03-02", "nav": 1.0, "growth": 0.1})"));
    EXPECT_EQ(afterPreview["previous"]["date"], historyDay(1));
    // Five preview rows plus the stored 2026-02-20, which is day 10 and so not among days 0 to 4.
    EXPECT_EQ(afterPreview["allRows"].size(), 6u);
    // The data layer's own flags travel; the legacy entries never do.
    EXPECT_EQ(afterPreview["hasMoreBefore"], true);
    EXPECT_EQ(afterPreview["recentWindowLoaded"], true);
    for (const char* legacy : {"pagesData", "previewRows", "previewPage", "chartRows"}) {
        EXPECT_FALSE(afterPreview.contains(legacy)) << legacy;
    }
    EXPECT_EQ(stored["allRows"].size(), 1u); // the input is not changed

    // The history screen's page 1 with the chart page: the chart's rows are stamped, not merged.
    const FundHistoryPage chart = historyPageOf(historyRows(0, 40), 300, 8, 1);
    const Json afterPage1 = mergeHistoryCachePayload(
        afterPreview, {.cachedPage = historyPageOf(historyRows(0, 20), 300, 15, 1), .chartPage = chart},
        "2026-03-02");
    // The merged page covers days 0 to 19, which include the five preview days and day 10, so the
    // union is 20. Had the chart's rows been merged too, it would be 40.
    EXPECT_EQ(afterPage1["allRows"].size(), 20u);
    EXPECT_EQ(afterPage1["records"], 300);
    EXPECT_EQ(afterPage1["previewRecords"], 300);
}

TEST(HistoryCache, APrefetchedLaterPageNeverStampsItsOwnRowsAsTheNewest) {
    const Json stored = Json{{"allRows", historyRowsJson(0, 20)},
                             {"latest", historyRowsJson(0, 1)[0]},
                             {"previous", historyRowsJson(1, 1)[0]}};
    // 310 records in pages of twenty round up to 16. Both counts differ from what a 300-record
    // fund has, so they must come from this page.
    const FundHistoryPage page2 = historyPageOf(historyRows(20, 20), 310, 16, 2);
    const Json merged = mergeHistoryCachePayload(stored, {.cachedPage = page2}, "2026-03-02");
    EXPECT_EQ(merged["records"], 310);
    EXPECT_EQ(merged["pages"], 16);
    EXPECT_EQ(merged["allRows"].size(), 40u);
    // Page 2 begins at day 20, 2026-02-10. Taking `latest` from the fetched page would move the
    // newest day back by twenty days.
    EXPECT_EQ(merged["latest"]["date"], historyDay(0));
    EXPECT_EQ(merged["previous"]["date"], historyDay(1));
}

TEST(HistoryCache, WriterDropsFetchedRowsWithoutAUsableNav) {
    // JSON has no literal for NaN or infinity, so these rows are built as typed values, the way a
    // fetch could deliver them.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const FundHistoryPage preview = historyPageOf({{"2026-03-02", nan, 1.0},
                                                   {"2026-02-27", 0, 1.0},
                                                   {"2026-02-26", 1.2, inf},
                                                   {"2026-02-25", inf, std::nullopt},
                                                   {"2026-02-24", 1.1, -0.5}},
                                                  5, 1, 1);
    const Json merged = mergeHistoryCachePayload(Json::object(), {.previewPage = preview}, "2026-03-02");
    EXPECT_EQ(merged["allRows"], json(R"([{"date": "2026-02-26", "nav": 1.2, "growth": null},
                                          {"date": "2026-02-24", "nav": 1.1, "growth": -0.5}])"));
    // `latest` and `previous` come from the rows that survive, not from the first two of the page,
    // whose NAVs are unusable.
    EXPECT_EQ(merged["latest"]["date"], "2026-02-26");
    EXPECT_EQ(merged["previous"]["date"], "2026-02-24");
    // Nothing usable at all: the carried "latest" stays.
    const Json carried = json(R"({"latest": {"date": "2026-02-20", "nav": 1.0, "growth": null}})");
    const Json empty =
        mergeHistoryCachePayload(carried, {.previewPage = historyPageOf({}, 0, 0, 1)}, "2026-03-02");
    EXPECT_EQ(empty["latest"]["date"], "2026-02-20");
    // The preview's counts are stamped even when the page is empty, here as 0, while `latest` is
    // left alone.
    EXPECT_EQ(empty["previewRecords"], 0);
}

} // namespace
} // namespace varnelo
