// The history window a summary carries: which held history to trust, whether it is recent enough
// to skip a backfill, and the merge of held rows with a fetched page.
#include "core/json/json_text.h"
#include "data/models/fund_models.h"
#include "data/services/market/fund_history_document.h"
#include "data/services/market/fund_history_snapshot.h"
#include "shared/china_time.h"
#include "support/json_literal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace varnelo;
using namespace varnelo::testing;

namespace {

// Base of the day numbers used below. Day 30 is 2026-01-31, day 59 is 2026-03-01 and day 60 is
// 2026-03-02, the NAV date in several cases.
constexpr std::chrono::sys_days kDay0{std::chrono::year(2026) / 1 / 1};

// The date key of day `n` after 2026-01-01 (day 1 is 2026-01-02).
std::string day(int n) {
    return dateKeyOf(kDay0 + std::chrono::days(n));
}

// Held rows {"date", "nav", "growth"} for days `from` to `to`, newest first; NAV 1 + n / 100.
Json heldRows(int from, int to) {
    // Both ends are included: 1 to 60 gives 60 rows and 2 to 60 gives 59, which is how the tests
    // step across the limit of 60.
    Json rows = Json::array();
    for (int n = to; n >= from; --n) {
        // The divisor is a floating-point number on purpose of the arithmetic: with an integer
        // 100, the NAVs of days 1 to 99 would all be 1.
        rows.push_back(Json{{"date", day(n)}, {"nav", 1 + n / 100.0}, {"growth", 0.1}});
    }
    return rows;
}

// A fund whose raw map holds `top` as "history" and `nested` inside "raw" (each when not null).
FundSummary fundWith(const Json& top, const Json& nested, const char* jzrq = nullptr) {
    Json map{{"code", "161725"}, {"name", "招商中证白酒指数(LOF)A"}};
    if (jzrq) {
        map["jzrq"] = jzrq;
    }
    // A null argument leaves the key out, whereas an empty object is stored as a map. The cases
    // rely on that difference between no history and a history with nothing in it.
    if (!top.is_null()) {
        map["history"] = top;
    }
    if (!nested.is_null()) {
        map["raw"] = Json{{"detail", Json::object()}, {"history", nested}};
    }
    return FundSummary::fromJson(map);
}

std::vector<std::string> datesOfHistorySnapshot(const HistorySnapshot& snapshot) {
    std::vector<std::string> dates;
    for (const HistoryItem& item : snapshot.rows) {
        dates.push_back(item.date);
    }
    return dates;
}

} // namespace

// The count of valid rows decides first, then the newest date, and a full tie goes to the top map.
TEST(FundHistorySnapshot, WhichHeldHistoryIsTrusted) {
    const Json rows40{{"allRows", heldRows(1, 40)}};
    const Json rows60{{"allRows", heldRows(1, 60)}};
    const Json rows60Later{{"allRows", heldRows(2, 61)}};
    struct Case {
        const char* what;
        Json top;
        Json nested;
        // "top", "nested" or "none".
        const char* trusted;
    };
    // The "later" rows are days 2 to 61, so the count stays 60 and just the newest date moves,
    // from 2026-03-02 to 2026-03-03. In the case without valid rows both counts are 0, yet the
    // nested map wins through its loaded window instead of the tie going to the top.
    const Case cases[] = {
        {"more valid rows nested", rows40, rows60, "nested"},
        {"more valid rows on top", rows60, rows40, "top"},
        {"equal counts, nested newer", rows60, rows60Later, "nested"},
        {"equal counts, top newer", rows60Later, rows60, "top"},
        {"a tie goes to the top", rows60, rows60, "top"},
        {"top without valid rows, nested a map", Json{{"allRows", json(R"([{"date":"2026-1-5","nav":1}])")}},
         Json{{"recentWindowLoaded", true}}, "nested"},
        {"only a top map", Json{{"recentWindowLoaded", true}}, Json(), "top"},
        {"only a nested map", Json(), Json::object(), "nested"},
        {"neither is a map", json("[1]"), Json(), "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const FundSummary fund = fundWith(c.top, c.nested);
        const Json* trusted = currentHistoryMap(&fund);
        const Json* top = fund.raw().contains("history") ? &fund.raw()["history"] : nullptr;
        // Compares addresses, not contents, because in the tie case both maps are equal and
        // nothing else tells them apart. The result therefore has to point into the fund's own raw
        // map and is valid no longer than the fund. Null is tested first, so a missing top map is
        // not mistaken for a match.
        const std::string found = !trusted ? "none" : trusted == top ? "top" : "nested";
        EXPECT_EQ(found, c.trusted);
    }
    EXPECT_EQ(currentHistoryMap(nullptr), nullptr);
}

TEST(FundHistorySnapshot, RecentEnoughToSkipABackfill) {
    // Rows whose date is not of the form YYYY-MM-DD, or whose NAV is not a number, do not count.
    Json withBadRows = heldRows(2, 60);
    withBadRows.push_back(json(R"({"date":"2026-1-5","nav":1.1})"));
    withBadRows.push_back(json(R"({"date":"2026-01-01","nav":"abc"})"));
    struct Case {
        const char* what;
        Json history;
        const char* jzrq;
        bool recent;
    };
    // Two things are needed: 60 valid rows or a loaded window, and a newest row that is not behind
    // the NAV date. Days 1 to 80 end on 2026-03-22, so a NAV date of 2026-03-23 fails despite the
    // count. The date check falls away when there is no NAV date, or when a loaded window has no
    // rows to compare.
    const Case cases[] = {
        {"60 valid rows up to the NAV date", Json{{"allRows", heldRows(1, 60)}}, "2026-03-02", true},
        {"80 valid rows, the newest a day before the NAV date", Json{{"allRows", heldRows(1, 80)}},
         "2026-03-23", false},
        {"a loaded window without rows, whatever the NAV date", Json{{"recentWindowLoaded", true}},
         "2030-01-01", true},
        {"59 valid rows", Json{{"allRows", heldRows(2, 60)}}, "2026-03-02", false},
        {"59 valid rows and a loaded window",
         Json{{"allRows", heldRows(2, 60)}, {"recentWindowLoaded", true}}, "2026-03-02", true},
        {"59 valid rows and two that do not count", Json{{"allRows", withBadRows}}, "2026-03-02", false},
        {"a loaded window behind the NAV date",
         Json{{"allRows", heldRows(2, 60)}, {"recentWindowLoaded", true}}, "2026-03-05", false},
        {"no NAV date", Json{{"allRows", heldRows(1, 60)}}, nullptr, true},
        {"rows that are no list", Json{{"allRows", "none"}}, "2026-03-02", false},
        {"\"recentWindowLoaded\" must be the boolean true", Json{{"recentWindowLoaded", "true"}}, nullptr,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const FundSummary fund = fundWith(c.history, Json(), c.jzrq);
        EXPECT_EQ(hasRecentHistory(&fund), c.recent);
    }
    EXPECT_FALSE(hasRecentHistory(nullptr));
    EXPECT_EQ(validHistoryRowCount(withBadRows), 59u);
    EXPECT_EQ(latestHistoryDate(
                  json(R"([{"date":"2026-13-45"},{"date":"2026-02-01","nav":"x"},{"date":" 2026-1-9"}])")),
              "2026-13-45"); // only the form counts, not the calendar or the NAV
    // A map in place of a list yields an empty text, not an error.
    EXPECT_EQ(latestHistoryDate(json(R"({"date":"2026-02-01"})")), "");
}

TEST(FundHistorySnapshot, MergeLaysFetchedRowsOverHeldOnes) {
    HistorySnapshot fetched;
    for (int n = 70; n >= 50; --n) {
        // Fetched NAVs start from 2 and held ones from 1, so the value shows where a merged row
        // came from: day 55 is 2.55 fetched and 1.55 held.
        fetched.rows.push_back(HistoryItem{day(n), 2 + n / 100.0, std::nullopt});
    }
    fetched.latest = fetched.rows[0];
    fetched.previous = fetched.rows[1];
    fetched.recentWindowLoaded = true;

    const FundSummary held = fundWith(Json{{"allRows", heldRows(1, 60)}}, Json());
    const HistorySnapshot merged = mergeHistoryWithCurrent(&held, fetched);
    // Held days 1 to 60 and fetched days 50 to 70 overlap in 11 days: 60 + 21 - 11 = 70, with each
    // date once.
    ASSERT_EQ(merged.rows.size(), 70u);
    EXPECT_EQ(merged.rows.front().date, day(70));
    EXPECT_EQ(merged.rows.back().date, day(1));
    std::vector<std::string> sorted = datesOfHistorySnapshot(merged);
    // Sorting through reverse iterators gives descending order, and date keys with fixed widths
    // sort as text just as they do as dates.
    std::sort(sorted.rbegin(), sorted.rend());
    EXPECT_EQ(datesOfHistorySnapshot(merged), sorted);
    for (const HistoryItem& item : merged.rows) {
        // Turns the date back into its day number, from which the expected NAV is computed. The
        // key must parse, since the result is dereferenced without a test.
        const int n = static_cast<int>((*parseDateKey(item.date) - kDay0).count());
        EXPECT_DOUBLE_EQ(item.nav, (n >= 50 ? 2 : 1) + n / 100.0) << item.date; // fetched values win
    }
    EXPECT_EQ(merged.latest, merged.rows[0]);
    EXPECT_EQ(merged.previous, merged.rows[1]);
    EXPECT_FALSE(merged.hasMoreBefore);
    EXPECT_TRUE(merged.recentWindowLoaded);

    // Without a held map, or with nothing usable in it, the fetched snapshot comes back as it is.
    EXPECT_EQ(mergeHistoryWithCurrent(nullptr, fetched), fetched);
    const FundSummary none = fundWith(Json(), Json());
    EXPECT_EQ(mergeHistoryWithCurrent(&none, fetched), fetched);
    // The 300 records must not set the flag for older rows when no held row is usable, or the
    // result would differ from an empty snapshot.
    const FundSummary unusable =
        fundWith(json(R"({"allRows":[{"date":"2026-1-5","nav":1}],"records":300})"), Json());
    EXPECT_EQ(mergeHistoryWithCurrent(&unusable, HistorySnapshot{}), HistorySnapshot{});
}

// The fetched snapshot has no rows in these cases, so the 60 merged rows are the held ones and
// each flag can be traced to one side.
TEST(FundHistorySnapshot, MergeFlagsAndLenientHeldRows) {
    struct Case {
        const char* what;
        Json history;
        bool fetchedMoreBefore;
        bool moreBefore;
        bool windowLoaded;
    };
    const Json rows = heldRows(1, 60);
    // Older rows are assumed when the record count exceeds the merged rows: 300 or the text "61"
    // against 60 says yes, 60 against 60 says no. A flag already set on either side also carries
    // over.
    const Case cases[] = {
        {"\"records\" beyond the merged rows", Json{{"allRows", rows}, {"records", 300}}, false, true, false},
        {"\"previewRecords\" when \"records\" is missing", Json{{"allRows", rows}, {"previewRecords", "61"}},
         false, true, false},
        {"records equal to the rows", Json{{"allRows", rows}, {"records", 60}}, false, false, false},
        {"the held flags", Json{{"allRows", rows}, {"hasMoreBefore", true}, {"recentWindowLoaded", true}},
         false, true, true},
        {"the fetched flag", Json{{"allRows", rows}}, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HistorySnapshot fetched;
        fetched.hasMoreBefore = c.fetchedMoreBefore;
        const FundSummary held = fundWith(c.history, Json());
        const HistorySnapshot merged = mergeHistoryWithCurrent(&held, fetched);
        EXPECT_EQ(merged.rows.size(), 60u);
        EXPECT_EQ(merged.hasMoreBefore, c.moreBefore);
        EXPECT_EQ(merged.recentWindowLoaded, c.windowLoaded);
    }

    // Held rows are read leniently: trimmed dates, numeric texts with "%", a later row of a date
    // replaces an earlier one; growth that is no number is absent.
    const FundSummary held = fundWith(
        json(
            R"({"allRows":[{"date":" 2026-02-02 ","nav":"1.5","growth":"2.5%"},{"date":"2026-02-02","nav":1.6},)"
            R"({"date":"2026-02-01","nav":1.4,"growth":"NaN"},{"date":"2026-2-3","nav":9},{"nav":9}]})"),
        Json());
    const HistorySnapshot merged = mergeHistoryWithCurrent(&held, HistorySnapshot{});
    ASSERT_EQ(merged.rows.size(), 2u);
    // The later row replaces the earlier one as a whole: its NAV 1.6 comes without a growth, and
    // the 2.5 of the earlier row is not kept.
    EXPECT_EQ(merged.rows[0], (HistoryItem{"2026-02-02", 1.6, std::nullopt}));
    EXPECT_EQ(merged.rows[1], (HistoryItem{"2026-02-01", 1.4, std::nullopt}));
}

TEST(FundHistorySnapshot, PageSnapshotAndItsJson) {
    FundHistoryPage page;
    // The rows are out of order on purpose of the check: latest and previous must come from the
    // sorted list, not from the first two rows as given.
    page.rows = {{"2026-02-25", 1.2, 0.5}, {"2026-02-26", 1.3, std::nullopt}, {"2026-02-24", 1.1, -1.0}};
    page.records = 300;
    page.pages = 5;
    page.page = 1;
    const HistorySnapshot snapshot = historySnapshotFromPage(page);
    EXPECT_EQ(datesOfHistorySnapshot(snapshot),
              (std::vector<std::string>{"2026-02-26", "2026-02-25", "2026-02-24"}));
    EXPECT_EQ(snapshot.latest, (HistoryItem{"2026-02-26", 1.3, std::nullopt}));
    EXPECT_EQ(snapshot.previous, (HistoryItem{"2026-02-25", 1.2, 0.5}));
    // Page 1 of 5 leaves older pages to fetch; page 5 of 5 below does not.
    EXPECT_TRUE(snapshot.hasMoreBefore);
    EXPECT_TRUE(snapshot.recentWindowLoaded);
    // The text comparison also fixes the order of the keys, and an absent growth is written as
    // null rather than left out.
    EXPECT_EQ(
        dumpJson(snapshot.toJson()),
        R"({"latest":{"date":"2026-02-26","nav":1.3,"growth":null},)"
        R"("previous":{"date":"2026-02-25","nav":1.2,"growth":0.5},)"
        R"("allRows":[{"date":"2026-02-26","nav":1.3,"growth":null},{"date":"2026-02-25","nav":1.2,"growth":0.5},)"
        R"({"date":"2026-02-24","nav":1.1,"growth":-1.0}],"hasMoreBefore":true,"recentWindowLoaded":true})");

    page.page = 5; // the last page
    page.rows.clear();
    const HistorySnapshot empty = historySnapshotFromPage(page);
    EXPECT_FALSE(empty.hasMoreBefore);
    // An empty page still counts as a loaded window, and that flag alone makes the snapshot count
    // as content. Its JSON leaves out the missing rows and the false flag, so a default snapshot
    // becomes an empty object.
    EXPECT_TRUE(empty.recentWindowLoaded);
    EXPECT_TRUE(empty.hasContent());
    EXPECT_EQ(dumpJson(empty.toJson()), R"({"recentWindowLoaded":true})");
    EXPECT_EQ(dumpJson(HistorySnapshot{}.toJson()), "{}");
    EXPECT_FALSE(HistorySnapshot{}.hasContent());
}
