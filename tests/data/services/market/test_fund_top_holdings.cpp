// Top holdings and asset allocation: the archive table read as data (the real captured reply), the
// per-fund script standing in, and FundApiService::fetchFundTopHoldings against the fake.
#include "core/json/json_text.h"
#include "data/services/market/fund_fetch_fixture.h"
#include "data/services/market/fund_top_holdings.h"
#include "data/services/market/pingzhong_script.h"
#include "support/json_literal.h"
#include "support/real_fixture.h"

#include <gtest/gtest.h>

using namespace varnelo;
using namespace varnelo::testing;

namespace {

const QString kArchivePath = QStringLiteral("/FundArchivesDatas.aspx");

// One table row of the archive with `cells` cells: number, code, name, then filler up to the ratio,
// shares and value cells.
std::string archiveRow(const std::string& code, const std::string& name, int cells = 9) {
    // The parser finds cells by position: code in the second, name in the third, and ratio, shares
    // and value in the last three. A row built with fewer cells loses them from the end, so
    // `cells` = 8 drops the value cell. `cells` must stay within 0 to 9, because the loop indexes
    // this array with it.
    const std::string all[] = {"1",
                               "<a href='x'>" + code + "</a>",
                               "<a>" + name + "</a>",
                               "",
                               "",
                               "<a>股吧</a>",
                               "5.23%",
                               "1,056.82",
                               "21,823.32"};
    std::string row = "<tr>";
    for (int i = 0; i < cells; ++i) {
        row += "<td class='tor'>" + all[i] + "</td>";
    }
    return row + "</tr>";
}

// The HTML sits inside a double-quoted JavaScript string and nothing here escapes it. That is why
// the markup uses single quotes for attributes, and why a case that wants a double quote in a name
// must pass it already escaped. `extra` lands before the table but still inside the content.
std::string archive(const std::string& rows, const std::string& extra = {}) {
    return "var apidata={ content:\"<div>" + extra + "<table><tbody>" + rows +
           "</tbody></table></div>\",arryear:[2025],curyear:2025};";
}

// Builds only the part of the per-fund script that the allocation readers use. Each series gets
// two points, a dummy 1 and then `last`, matching the two quarter ends in `categories`, so a
// reader that took the first point would show up as a value of 1.
Json allocationScript(const std::vector<std::pair<std::string, Json>>& series) {
    Json list = Json::array();
    for (const auto& [name, last] : series) {
        list.push_back(
            Json{{"name", name}, {"type", name == "净资产" ? Json("line") : Json()}, {"data", {1, last}}});
    }
    return Json{{"Data_assetAllocation", {{"series", list}, {"categories", {"2025-06-30", "2025-09-30"}}}}};
}

} // namespace

TEST(FundTopHoldings, RealArchiveReplyReadsAsData) {
    // The fixture lacks the assignment, so it is put back here to give the parser the same shape
    // that archive() builds.
    const Json payload = parseFundHoldingsArchive(
        "var apidata=" + realFixture("eastmoney-jjcc-000594-2021Q1-topline10.no-var-prefix.txt") + ";");
    ASSERT_EQ(payload["fundStocks"].size(), 10u);
    // Numbers stay texts at this stage, without percent sign or thousands separators. The
    // comparison is on the dumped text, so the order of the keys counts too.
    EXPECT_EQ(
        dumpJson(payload["fundStocks"][0]),
        R"({"StockCode":"601233","StockName":"桐昆股份","Ratio":"8.91","Shares":"1056.82","MarketValue":"21823.32"})");
    EXPECT_EQ(payload["assetAllocation"], Json::array());
    EXPECT_EQ(payload["reportDate"], "2021-03-31");
    EXPECT_EQ(payload["reportYear"], 2021);
    EXPECT_EQ(payload["reportMonth"], 3);

    // The second step turns the payload into typed data: the ratio "8.91" becomes the number 8.91,
    // while shares and market value remain texts.
    const FundTopHoldingsData data = topHoldingsFromPayload(payload);
    ASSERT_EQ(data.holdings.size(), 10u);
    EXPECT_EQ(data.holdings[0], (FundTopHoldingItem{"601233", "桐昆股份", 8.91, "1056.82", "21823.32", ""}));
    EXPECT_EQ(data.holdings[1].name, "金禾实业");
    // The payload carries no row limit of its own; the 10 is filled in by topHoldingsFromPayload.
    EXPECT_EQ(data.requestTopline, 10);
    EXPECT_EQ(data.reportDate, "2021-03-31");
}

TEST(FundTopHoldings, ArchiveRowsAndEscapes) {
    std::string eleven;
    for (int i = 0; i < 11; ++i) {
        eleven += archiveRow("60000" + std::to_string(i % 10), "股票" + std::to_string(i));
    }
    struct Case {
        const char* name;
        std::string reply;
        std::size_t stocks;
    };
    // Each count is the number of rows that survive. A row without its ninth cell, or with an
    // empty code or name, is skipped without stopping the rows after it. The code "1" is accepted,
    // so no six-digit form is required. In the escapes case a row nested in another `<tr>` must
    // still count once.
    const Case cases[] = {
        {"eight cells", archive(archiveRow("600519", "贵州茅台", 8) + archiveRow("600809", "山西汾酒")), 1},
        {"empty code or name",
         archive(archiveRow("", "贵州茅台") + archiveRow("600809", "") + archiveRow("1", "A")), 1},
        {"ten at most", archive(eleven), 10},
        {"JavaScript escapes", archive("<tr>\\r\\n" + archiveRow("600519", "茅\\\"台") + "<\\/tr>"), 1},
        {"header rows only", archive("<tr><th>序号</th></tr>"), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseFundHoldingsArchive(c.reply)["fundStocks"].size(), c.stocks);
    }
    // Two layers of escaping: the C++ literal puts a backslash and a quote into the script, and
    // decoding the script's string leaves the bare quote in the name.
    EXPECT_EQ(
        parseFundHoldingsArchive(archive(archiveRow("600519", "茅\\\"台")))["fundStocks"][0]["StockName"],
        "茅\"台");
    // Content with a date but no rows still yields all five keys, with year and month taken from
    // the date as numbers, so "09" becomes 9.
    const Json dated = parseFundHoldingsArchive(archive("", "截止至：<font class=px12>2025-09-30</font>"));
    EXPECT_EQ(
        dumpJson(dated),
        R"({"fundStocks":[],"assetAllocation":[],"reportDate":"2025-09-30","reportYear":2025,"reportMonth":9})");
    // No reply, an empty content string and an error page all give an empty object, unlike the
    // dated archive above, which keeps its empty lists.
    for (const char* empty : {"", "var apidata={ content:\"\",arryear:[],curyear:0};", "<html>502</html>"}) {
        EXPECT_EQ(parseFundHoldingsArchive(empty), Json::object()) << empty;
    }
}

TEST(FundTopHoldings, ScriptCodes) {
    // The part before the dot affects the padding: 700 under 116 is filled to five digits, 1 under
    // 0 to six. Seven digits are not cut. A code with letters after the dot keeps its prefix and
    // is only trimmed.
    const std::pair<const char*, const char*> codes[] = {
        {"1.600519", "600519"},   {"116.700", "00700"},       {"0.1", "000001"},
        {"AAPL", "AAPL"},         {" 105.AAPL ", "105.AAPL"}, {"", ""},
        {"1.1234567", "1234567"},
    };
    for (const auto& [text, expected] : codes) {
        EXPECT_EQ(normalizeEastmoneyHoldingCode(text), expected) << text;
    }
    // The codes may come as one comma-separated text, as here, or as an array, as below.
    EXPECT_EQ(extractCodesFromPingzhong(json(R"({"stockCodesNew":"1.600519,0.000858"})")),
              (std::vector<std::string>{"600519", "000858"}));
    Json twelve = Json::array();
    for (int i = 0; i < 12; ++i) {
        twelve.push_back("1.60000" + std::to_string(i % 10));
    }
    // With the null in front the list has thirteen elements, and the last two codes repeat the
    // first two; ten come back.
    twelve.insert(twelve.begin(), nullptr);
    EXPECT_EQ(extractCodesFromPingzhong(Json{{"stockCodesNew", twelve}}).size(), 10u);
}

TEST(FundTopHoldings, AllocationSlices) {
    // The suffix 占净比 is stripped from the names and the text "8.1" is read as a number. The net
    // asset series is an amount, not a share, and gives no slice. What is missing to 100 becomes
    // 其他: 100 - 85.3 - 5.2 - 8.1 = 1.4.
    const Json slices = extractAssetAllocationFromPingzhong(allocationScript(
        {{"股票占净比", 85.3}, {"债券占净比", 5.2}, {"现金占净比", "8.1"}, {"净资产", 400}}));
    ASSERT_EQ(slices.size(), 4u);
    EXPECT_EQ(slices[0], json(R"({"name":"股票","value":85.3})"));
    EXPECT_EQ(slices[2]["value"], 8.1);
    EXPECT_EQ(slices[3]["name"], "其他");
    EXPECT_NEAR(slices[3]["value"].get<double>(), 1.4, 1e-9);
    // Shares that add up to 100 leave no remainder, so no 其他 slice is added.
    EXPECT_EQ(extractAssetAllocationFromPingzhong(allocationScript({{"股票", 60}, {"债券", 40}})).size(), 2u);
    // A share of zero gives no slice.
    EXPECT_EQ(extractAssetAllocationFromPingzhong(allocationScript({{"股票", 0}, {"现金", 100}})).size(), 1u);
    // "12.5%" is no number as written; read leniently it is.
    const Json percent = allocationScript({{"股票", "12.5%"}});
    // With no readable share at all the result is empty, rather than a single 其他 slice of 100.
    EXPECT_EQ(extractAssetAllocationFromPingzhong(percent), Json::array());
    EXPECT_EQ(extractAssetAllocationFromPingzhong(percent, true)[0]["value"], 12.5);
    // The report date is the last category, the one that belongs to the last point of each series.
    EXPECT_EQ(extractPingzhongReportDate(percent), "2025-09-30");
}

TEST(FundTopHoldings, TheScriptAloneGivesCodesWithoutNames) {
    const Json script = parsePingzhongScript(realFixture("eastmoney-pingzhongdata-161725.js"));
    const Json payload = buildPingzhongHoldingsPayload(script);
    EXPECT_EQ(payload["fundStocks"].size(), 10u);
    EXPECT_EQ(payload["fundStocks"][0], json(R"({"StockCode":"600519","StockName":"","Ratio":""})"));
    EXPECT_EQ(payload["reportDate"], "2025-12-31");
    EXPECT_EQ(payload["reportMonth"], 12);
    const FundTopHoldingsData data = topHoldingsFromPayload(payload);
    // Ten codes went in, but a stock without a name is dropped here; only the allocation survives.
    EXPECT_TRUE(data.holdings.empty());
    // The two shares add up to 100.46, so there is no remainder to show as 其他.
    EXPECT_EQ(data.assetAllocation, (std::vector<FundAssetAllocationItem>{{"股票", 94.44}, {"现金", 6.02}}));
    EXPECT_EQ(buildPingzhongHoldingsPayload(json(R"({"name":"x"})")), Json::object());
    // The readers' aliases.
    const FundTopHoldingsData aliased = topHoldingsFromPayload(json(
        R"({"holdings":[{"name":"A","code":"1","weight":"3%"},{"StockName":null,"name":"B","code":"2"},5],
                 "assetAllocation":[{"name":"股票","value":"80"},{"name":"","value":1},{"name":"x"}]})"));
    // The bare 5 is no object and is skipped. The null StockName does not hide the `name` beside
    // it, and the weight "3%" is read as 3.
    ASSERT_EQ(aliased.holdings.size(), 2u);
    EXPECT_EQ(aliased.holdings[0].ratio, 3.0);
    EXPECT_EQ(aliased.holdings[1].name, "B");
    // The entry with an empty name and the one without a value are both dropped.
    EXPECT_EQ(aliased.assetAllocation, (std::vector<FundAssetAllocationItem>{{"股票", 80}}));
}

TEST_F(FundFetchFixture, TopHoldingsFromTheArchiveWithTheScriptsAllocation) {
    const FundTopHoldingsData data = runTask(service->fetchFundTopHoldings(" 161725 "));
    ASSERT_EQ(data.holdings.size(), 10u);
    EXPECT_EQ(data.holdings[0].code, "600519");
    EXPECT_EQ(data.holdings[0].ratio, 15.21);
    EXPECT_EQ(data.holdings[0].valueText, "146523.17");
    EXPECT_EQ(data.assetAllocation, (std::vector<FundAssetAllocationItem>{{"股票", 94.44}, {"现金", 6.02}}));
    EXPECT_EQ(data.reportDate, "2025-12-31");
    EXPECT_EQ(data.reportYear, 2025);
    EXPECT_FALSE(data.requestYear);
    const FakeHttpRequest request = fake.requestsTo(kArchivePath).front();
    // Only the start of the target is compared, up to `rt=`, whose value is left open. The padded
    // code from the call arrives trimmed, and year and month are sent empty because none was
    // requested.
    EXPECT_TRUE(request.target.toStdString().starts_with(
        "/FundArchivesDatas.aspx?type=jjcc&code=161725&topline=10&year=&month=&rt="));
    EXPECT_EQ(request.header("Referer"),
              (fake.hosts().eastmoneyArchiveBaseUrl + QStringLiteral("/")).toUtf8());
    // The archive parser leaves the allocation empty, so the script is fetched even when the
    // archive has holdings.
    EXPECT_EQ(fake.hits(kScriptPath), 1);

    // The captured archive of a fund without a script: holdings, no allocation, the script asked twice.
    fake.clearRequests();
    const FundTopHoldingsData archiveOnly = runTask(service->fetchFundTopHoldings("000594"));
    EXPECT_EQ(archiveOnly.holdings.size(), 10u);
    EXPECT_TRUE(archiveOnly.assetAllocation.empty());
    EXPECT_EQ(fake.hits(kScriptPath), 2);

    // No stock in the archive: the script stands in.
    const FundTopHoldingsData scriptOnly = runTask(service->fetchFundTopHoldings("000051"));
    EXPECT_TRUE(scriptOnly.holdings.empty());
    EXPECT_FALSE(scriptOnly.assetAllocation.empty());
    EXPECT_EQ(scriptOnly.requestTopline, 10);

    // Nothing anywhere, or the archive failing: an empty result, never a failure.
    fake.script(kArchivePath, failedStatus(503));
    const FundTopHoldingsData nothing = runTask(service->fetchFundTopHoldings("999999"));
    EXPECT_TRUE(nothing.holdings.empty() && nothing.assetAllocation.empty() && nothing.reportDate.empty());
}

TEST_F(FundFetchFixture, TopHoldingsOfOneFundShareTheFetchInFlight) {
    fake.script(
        kArchivePath,
        FakeReply::text("var apidata={ content:\"\",arryear:[],curyear:0};").after(std::chrono::seconds(1)));
    PendingTask<FundTopHoldingsData> first(service->fetchFundTopHoldings("161725"));
    PendingTask<FundTopHoldingsData> second(service->fetchFundTopHoldings("161725"));
    // The clock moves only once the request has reached the fake, so that the delayed reply falls
    // due within the advance. Both calls are pending by then.
    ASSERT_TRUE(processEventsUntil([&] { return fake.hits(kArchivePath) == 1; }));
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(first.wait());
    ASSERT_TRUE(second.wait());
    EXPECT_EQ(fake.hits(kArchivePath), 1);
    // The script stood in for the empty archive: codes without names, its allocation.
    EXPECT_EQ(first.get().assetAllocation, second.get().assetAllocation);
    // The empty archive has no date, so this one must come from the script.
    EXPECT_EQ(first.get().reportDate, "2025-12-31");
}

// A detail page's holdings may still be on their way when the shut-down gives up waiting: an archive
// answered after the service went ends the fetch there, without asking for the script.
TEST_F(FundFetchFixture, TopHoldingsWhoseServiceWentEndAtTheArchivesReply) {
    fake.script(
        kArchivePath,
        FakeReply::text("var apidata={ content:\"\",arryear:[],curyear:0};").after(std::chrono::seconds(1)));
    PendingTask<FundTopHoldingsData> holdings(service->fetchFundTopHoldings("161725"));
    ASSERT_TRUE(processEventsUntil([&] { return fake.hits(kArchivePath) == 1; }));
    // Destroyed while the archive request is still out, so the reply finds no service to continue
    // with. The task must still finish, with a cancellation, instead of hanging.
    service.reset();
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(holdings.wait());
    EXPECT_EQ(cancelReasonOf(holdings.error()), "对象已销毁");
    // The condition is never true, so this simply runs the event loop for 20 ms. A script request
    // sent by mistake gets time to arrive before the count below is checked.
    processEventsUntil([] { return false; }, std::chrono::milliseconds(20));
    EXPECT_EQ(fake.hits(kScriptPath), 0);
}
