/*
 * Checks how fund NAV history from the F10 JSON reply, the pingzhong script and the Tonghuashun
 * reply is read, and how rows are written back as an F10-shaped fallback document. Both fallback
 * readers yield JSON rows with the F10 member names (FSRQ, DWJZ, LJJZ, JZZZL), newest first. That
 * order matters because a missing change is computed from the row that follows. The tests share no
 * mutable state: they feed literals or captured fixtures to free functions and pass a fixed day as
 * today, so date limits do not move with the real clock.
 */
#include "core/errors/app_exception.h"
#include "core/json/json_text.h"
#include "data/services/market/fund_history_document.h"
#include "data/services/market/pingzhong_script.h"
#include "support/json_literal.h"
#include "support/real_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace varnelo;
using varnelo::testing::json;
using varnelo::testing::realFixture;

namespace {

// The date limit follows from this day: two days ahead is 2026-03-01, the last date kept. Moving
// it shifts the expectations of the timestamp cases.
constexpr std::chrono::sys_days kDocumentToday{std::chrono::year(2026) / 2 / 27};

std::vector<Json> rowsOf(const char* literal) {
    std::vector<Json> rows;
    for (const Json& row : json(literal)) {
        rows.push_back(row);
    }
    return rows;
}

// Each row must hold FSRQ as a string, since get throws on another type. The readers under test
// have to set it on every row they return.
std::vector<std::string> datesOfHistoryDocument(const std::vector<Json>& rows) {
    std::vector<std::string> dates;
    for (const Json& row : rows) {
        dates.push_back(row["FSRQ"].get<std::string>());
    }
    return dates;
}

} // namespace

TEST(FundHistoryDocument, PageOfTheRealF10Reply) {
    // The captured "Data" member with the outer members the capture recorded.
    const std::string document =
        R"({"Data":)" + realFixture("eastmoney-lsjz-519674-page1-size20.Data-member-excerpt.json") +
        R"(,"ErrCode":0,"ErrMsg":null,"TotalCount":2211,"Expansion":null,"PageSize":20,"PageIndex":1})";
    // The leading line break and spaces show that blank text before the document is accepted.
    const FundHistoryPage page = parseFundHistoryPage("\n  " + document, 1, 20);
    ASSERT_EQ(page.rows.size(), 20u);
    EXPECT_EQ(page.rows.front(), (FundHistoryRow{"2020-02-28", 5.699, -4.72}));
    EXPECT_EQ(page.rows.back(), (FundHistoryRow{"2020-02-03", 4.6553, -7.15}));
    EXPECT_EQ(page.records, 2211);
    // Pages are records divided by page size, rounded up: 2211 / 20 = 110.55, so 111.
    EXPECT_EQ(page.pages, 111);
    EXPECT_EQ(page.page, 1);
    EXPECT_EQ(parseFundHistoryJsonRows(document).size(), 20u);
}

TEST(FundHistoryDocument, PagingMembersAndRows) {
    struct Case {
        const char* what;
        const char* document;
        // What the caller asked for. Each value counts only where the document has no paging
        // member of its own.
        int page;
        int size;
        std::vector<FundHistoryRow> rows;
        std::int64_t records;
        std::int64_t pages;
        std::int64_t pageIndex;
    };
    // Each paging member is looked up on its own: top level, then Data, then a default. In the
    // second case the count 7 comes from the top level and the size 2 from Data, giving 4 pages,
    // while the index falls back to the requested 1. With no count given, the rows that were kept
    // are counted.
    const Case cases[] = {
        {"paging inside Data, lower camel",
         R"({"Data":{"LSJZList":[{"FSRQ":"2026-02-26","DWJZ":"1.5","JZZZL":"0.5"}],"totalCount":41,"pageIndex":3,"pageSize":20}})",
         1,
         20,
         {{"2026-02-26", 1.5, 0.5}},
         41,
         3,
         3},
        {"the top level wins over Data",
         R"({"TotalCount":"7","Data":{"LSJZList":[],"TotalCount":41,"PageSize":2}})",
         1,
         20,
         {},
         7,
         4,
         1},
        {"no paging anywhere: the rows kept and the requested page",
         R"({"Data":{"LSJZList":[{"FSRQ":"2026-02-26","DWJZ":1},{"FSRQ":" ","DWJZ":2},5,{"FSRQ":"2026-02-25","DWJZ":"2"}]}})",
         2,
         1,
         {{"2026-02-26", 1, std::nullopt}, {"2026-02-25", 2, std::nullopt}},
         2,
         2,
         2},
        {"a row without a readable NAV above 0 is no row",
         R"({"Data":{"LSJZList":[{"FSRQ":"2026-02-26"},{"FSRQ":"2026-02-25","DWJZ":""},{"FSRQ":"2026-02-24","DWJZ":"NaN"},)"
         R"({"FSRQ":"2026-02-23","DWJZ":"1e999"},{"FSRQ":"2026-02-22","DWJZ":0},{"FSRQ":"2026-02-21","DWJZ":"-1"},)"
         R"({"FSRQ":"2026-02-20","DWJZ":"1.01"}]}})",
         1,
         20,
         {{"2026-02-20", 1.01, std::nullopt}},
         1,
         1,
         1},
        {"no records, no pages", R"({"Data":{"LSJZList":[]},"TotalCount":0})", 1, 20, {}, 0, 0, 1},
        {"a page size of 0 counts as 1",
         R"({"Data":{"LSJZList":[]},"TotalCount":5,"PageSize":0})",
         1,
         20,
         {},
         5,
         5,
         1},
        {"an empty or unreadable change is no change",
         R"({"Data":{"LSJZList":[{"FSRQ":"2026-02-26","DWJZ":"2","JZZZL":""},{"FSRQ":"2026-02-25","DWJZ":"1","JZZZL":"NaN"}]}})",
         1,
         20,
         {{"2026-02-26", 2, std::nullopt}, {"2026-02-25", 1, std::nullopt}},
         2,
         1,
         1},
        {"Data that is no object has no rows",
         R"({"Data":[{"FSRQ":"2026-02-26"}],"TotalCount":3})",
         1,
         2,
         {},
         3,
         2,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const FundHistoryPage page = parseFundHistoryPage(c.document, c.page, c.size);
        EXPECT_EQ(page.rows, c.rows);
        EXPECT_EQ(page.records, c.records);
        EXPECT_EQ(page.pages, c.pages);
        EXPECT_EQ(page.page, c.pageIndex);
    }
    // A top level that is no object and a document cut short both throw, whereas a wrong shape
    // further in, such as Data as an array, only means no rows.
    EXPECT_THROW(parseFundHistoryPage("[1]", 1, 20), AppException);
    EXPECT_THROW(parseFundHistoryPage("{", 1, 20), AppException);
    EXPECT_TRUE(parseFundHistoryJsonRows(R"({"Data":{"LSJZList":{"a":1}}})").empty());
}

// Builds the F10-shaped document from 45 rows and reads it back. A page below 1 becomes 1 and a
// size below 1 becomes 20, unlike the reader, where a PageSize of 0 counts as 1. A page past the
// end keeps its number and has no rows.
TEST(FundHistoryDocument, FallbackDocumentPagesItsRows) {
    std::vector<Json> rows;
    for (int i = 1; i <= 45; ++i) {
        rows.push_back(Json{{"FSRQ", "row" + std::to_string(i)}, {"DWJZ", 1.0}});
    }
    struct Case {
        int page;
        int size;
        // Left empty for a page past the end, which selects the other branch of the check below.
        std::vector<std::string> first; // the first and last row of the page, if any
        int pageIndex;
        int pageSize;
    };
    const Case cases[] = {
        {3, 20, {"row41", "row45"}, 3, 20}, {4, 20, {}, 4, 20},
        {0, 20, {"row1", "row20"}, 1, 20},  {1, 0, {"row1", "row20"}, 1, 20},
        {2, -5, {"row21", "row40"}, 2, 20},
    };
    for (const auto& c : cases) {
        // Folds page and size into one distinct number per case: page 3 of 20 shows as 320, page 2
        // of -5 as 195.
        SCOPED_TRACE(c.page * 100 + c.size);
        const Json document =
            json(buildFundHistoryJsonRaw(rows, c.page, c.size, kTonghuashunHistoryDataSource));
        const Json& list = document["Data"]["LSJZList"];
        if (c.first.empty()) {
            EXPECT_TRUE(list.empty());
        } else {
            EXPECT_EQ(list.front()["FSRQ"], c.first[0]);
            EXPECT_EQ(list.back()["FSRQ"], c.first[1]);
        }
        // The totals describe the whole history and not the page: 45 rows at 20 a page make 3
        // pages, even when page 4 is asked for.
        EXPECT_EQ(document["Data"]["TotalCount"], 45);
        EXPECT_EQ(document["Data"]["TotalPage"], 3);
        EXPECT_EQ(document["Data"]["PageIndex"], c.pageIndex);
        EXPECT_EQ(document["PageSize"], c.pageSize);
    }
    const Json document = json(buildFundHistoryJsonRaw({}, 1, 20, kPingzhongHistoryDataSource));
    // Comparing the text fixes the order of the members too, and that the paging values stand both
    // inside Data and at the top level. Without rows there are 0 pages, yet the index stays 1.
    EXPECT_EQ(
        dumpJson(document),
        R"({"Data":{"LSJZList":[],"TotalCount":0,"PageIndex":1,"PageSize":20,"TotalPage":0},"TotalCount":0,)"
        R"("PageIndex":1,"PageSize":20,"DataSource":"eastmoney_pingzhongdata","IsFallback":true})");
}

// Rows are newest first, so the older row is the next one in the list. The change is (NAV - older
// NAV) / older NAV * 100, and a row for which it cannot be computed is left as it came.
TEST(FundHistoryDocument, GrowthFillComputesMissingChangesFromTheOlderRow) {
    const std::vector<Json> filled = fillFundHistoryGrowth(rowsOf(
        R"([{"DWJZ":1.1},{"DWJZ":"1.0","JZZZL":""},{"DWJZ":0,"JZZZL":"-3.5"},{"DWJZ":0},{"DWJZ":2},{"DWJZ":"x"},{"DWJZ":4}])"));
    // (1.1 - 1.0) / 1.0 * 100 = 10, with the older NAV read from text. The tolerance is needed
    // because 1.1 has no exact binary form.
    EXPECT_NEAR(filled[0]["JZZZL"].get<double>(), 10.0, 1e-9);
    EXPECT_EQ(filled[1]["JZZZL"], "");     // the older NAV is 0
    EXPECT_EQ(filled[2]["JZZZL"], "-3.5"); // its own change stays
    // A NAV of 0 is refused only as the divisor; as the newer value it counts: (0 - 2) / 2 * 100 =
    // -100.
    EXPECT_DOUBLE_EQ(filled[3]["JZZZL"].get<double>(), -100.0);
    EXPECT_FALSE(filled[4].contains("JZZZL")); // the older NAV does not read
    // Here the row's own NAV does not read, although the older one, 4, does.
    EXPECT_FALSE(filled[5].contains("JZZZL"));
    EXPECT_FALSE(filled[6].contains("JZZZL")); // the oldest row
}

// Numbers and numeric text below 10^11 are seconds, from there on milliseconds. The instant
// becomes a date at UTC+8: 1772035200 is 2026-02-25 16:00 UTC, hence 2026-02-26. Dates before
// 1990-01-01 or more than two days after today are dropped. Text without a zone keeps its own
// date: 2026-03-01 23:59 read as UTC would fall on 2026-03-02 and be dropped.
TEST(FundHistoryDocument, OneEpochRuleForEveryTimestamp) {
    struct Case {
        const char* what;
        Json value;
        const char* date;
    };
    const Case cases[] = {
        {"milliseconds", 1772035200000, "2026-02-26"},
        {"seconds", 1772035200, "2026-02-26"},
        {"milliseconds as text", "1772035200000", "2026-02-26"},
        {"seconds as text", " 1772035200 ", "2026-02-26"},
        {"a floating number", 1772035200000.0, "2026-02-26"},
        {"milliseconds before 2001 stay milliseconds", 946656000000, "2000-01-01"},
        {"the same as twelve digits of text", "946656000000", "2000-01-01"},
        {"the first day kept", 631123200, "1990-01-01"},
        {"the day before is dropped", 631123199, ""},
        {"below 10^11 is seconds, far in the future", 99999999999, ""},
        {"10^11 is milliseconds, in 1973", 100000000000, ""},
        {"two days ahead is kept", "2026-03-01 23:59", "2026-03-01"},
        {"three days ahead is dropped", "2026-03-02 00:00", ""},
        {"a date-time with a zone", "2026-02-25T16:00:00Z", "2026-02-26"},
        {"a bare date is no timestamp", "2026-02-26", ""},
        {"negative", -1772035200000, ""},
        {"not a timestamp", "abc", ""},
        {"null", Json(), ""},
        {"a boolean", true, ""},
        {"huge", 1.5e300, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(normalizeHistoryTimestamp(c.value, kDocumentToday), c.date);
    }
}

// Eight digits, as a number or as text, and the dashed form all give the dashed date. Month 13 and
// seven digits are refused. The function takes no today, unlike normalizeHistoryTimestamp, which
// in turn refuses a bare date.
TEST(FundHistoryDocument, CompactDates) {
    const std::pair<Json, const char*> cases[] = {
        {"20260226", "2026-02-26"}, {20260226, "2026-02-26"}, {"2026-02-26", "2026-02-26"},
        {"20261326", ""},           {"2026022", ""},          {Json(), ""},
    };
    for (const auto& [value, date] : cases) {
        SCOPED_TRACE(dumpJson(value));
        EXPECT_EQ(normalizeCompactHistoryDate(value), date);
    }
}

TEST(FundHistoryDocument, TonghuashunRows) {
    // Deliberately out of order and mixed with entries to be dropped: month 13, a NAV of 0, a
    // blank date and a bare number. The 0 for 20260225 must not displace the valid 1.05 of the
    // same date.
    const char* units =
        R"([{"date":"20260224","value":"1.0"},{"date":"20260226","value":1.1},{"date":"20261301","value":"2"},)"
        R"({"date":"20260225","value":"0"},{"date":"20260225","value":"1.05"},{"date":"","value":"3"},7])";
    // The status is itself JSON text, so 0 and "0" arrive as a number and a string; a null pointer
    // leaves the member out.
    const auto reply = [&](const char* status) {
        Json value = json(std::string(R"({"data":{"unit":)") + units +
                          R"(,"adj":[{"date":"20260226","value":"3.3"},{"date":"bad","value":"1"}]}})");
        if (status) {
            value["status_code"] = json(status);
        }
        return value;
    };
    // Only a status that reads as a number other than 0 refuses the reply, so unreadable text and
    // a missing status pass. The cast gives the braced list a single element type, without which
    // the loop would not compile.
    for (const char* status : {"0", R"("0")", R"("abc")", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(status ? status : "none");
        const std::vector<Json> rows = historyRowsFromTonghuashun(reply(status), kDocumentToday);
        // Asserted, not expected, because the checks after it index three rows.
        ASSERT_EQ(datesOfHistoryDocument(rows),
                  (std::vector<std::string>{"2026-02-26", "2026-02-25", "2026-02-24"}));
        EXPECT_EQ(rows[0]["LJJZ"], 3.3);
        // The change is computed after sorting and dropping: the row after 1.1 is 1.05, about 4.76
        // percent, and not its neighbour in the reply.
        EXPECT_DOUBLE_EQ(rows[0]["JZZZL"].get<double>(), (1.1 - 1.05) / 1.05 * 100);
        EXPECT_FALSE(rows[1].contains("LJJZ"));
        EXPECT_FALSE(rows[2].contains("JZZZL"));
    }
    // The same usable rows as above, so an empty result can come only from the status.
    for (const char* status : {"1", R"("1")", "-2"}) {
        SCOPED_TRACE(status);
        EXPECT_TRUE(historyRowsFromTonghuashun(reply(status), kDocumentToday).empty());
    }
    for (const char* shape : {R"({"data":[]})", R"({"data":{"unit":{}}})", "[]", R"({"status_code":0})"}) {
        SCOPED_TRACE(shape);
        EXPECT_TRUE(historyRowsFromTonghuashun(json(shape), kDocumentToday).empty());
    }
}

TEST(FundHistoryDocument, ScriptRows) {
    const std::vector<Json> rows = historyRowsFromPingzhong(
        parsePingzhongScript(realFixture("eastmoney-pingzhongdata-161725.js")), kDocumentToday);
    ASSERT_EQ(rows.size(), 2616u);
    // Dashed dates sort as text in calendar order. The strict comparison lets equal dates stand
    // side by side, which is needed as points on one date are not merged.
    EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
        return a["FSRQ"].get<std::string>() > b["FSRQ"].get<std::string>();
    }));
    EXPECT_EQ(rows[0], json(R"({"FSRQ":"2026-02-26","DWJZ":0.6867,"LJJZ":2.4028,"JZZZL":-1.48})"));
    EXPECT_EQ(rows.back()["FSRQ"], "2015-05-27");

    // Points on one date stay two rows; a point without a readable date or a NAV above 0 is dropped;
    // a missing change is filled from the older row.
    const Json variables = json(R"({"Data_netWorthTrend":[
        {"x":1771948800000,"y":1.0},{"x":1772035200,"y":"1.2","equityReturn":"x"},{"x":"1772035200000","y":1.1},
        {"x":1772035200000,"y":0},{"x":"soon","y":1},{"x":4102444800000,"y":1},"junk"],
        "Data_ACWorthTrend":[[1771948800000,"2.0"],[1772035200,3],["1772035200000",4],[1]]})");
    // Three of the seven entries survive. Among those dropped, 4102444800000 reads as a date but
    // lies in 2100, beyond the limit after today.
    const std::vector<Json> small = historyRowsFromPingzhong(variables, kDocumentToday);
    ASSERT_EQ(datesOfHistoryDocument(small),
              (std::vector<std::string>{"2026-02-26", "2026-02-26", "2026-02-25"}));
    // Rows of one date keep the script's order, so the 1.2 point comes first. It takes the
    // accumulated NAV 3 given for its instant; the 4 listed under a text instant reaches no row.
    EXPECT_EQ(small[0]["LJJZ"], 3);
    EXPECT_FALSE(small[1].contains("LJJZ")); // an instant given as text has no accumulated NAV
    EXPECT_EQ(small[2]["LJJZ"], 2.0);
    // The 1.1 point against 1.0 of the day before gives 10 percent; the other row of its own date
    // is newer in the list and plays no part.
    EXPECT_NEAR(small[1]["JZZZL"].get<double>(), 10.0, 1e-9);
    EXPECT_TRUE(historyRowsFromPingzhong(json(R"({"Data_netWorthTrend":[]})"), kDocumentToday).empty());
}

TEST(FundHistoryDocument, HtmlAndScriptStringHelpers) {
    // Tags go, &nbsp; becomes a space and the ends are trimmed. The last "<b" has no closing
    // bracket, so it stays as text.
    EXPECT_EQ(stripHtml(" <td class='x'>贵州茅台</td>&nbsp;<b>1</b> a<b "), "贵州茅台 1 a<b");
    // The raw literal passes the backslashes on unchanged. Escaped quotes and slashes lose their
    // backslash, while the escapes \r and \n vanish altogether, joining d and e.
    EXPECT_EQ(decodeJsString(R"(a\"b\'c\/d\r\ne)"), "a\"b'c/de");
}
