// The loopback fake is the stand-in for every outside fund-data host in the tests of the fetchers:
// these tests pin the shapes its replies have (the shapes the fetchers rely on).
#include "app/config/app_env.h"
#include "core/async/run_task.h"
#include "core/http/http_client.h"
#include "core/json/json_text.h"
#include "fakes/fund_data_fake.h"
#include "support/fake_clock.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <string>

using namespace varnelo;
using varnelo::testing::FakeClock;
using varnelo::testing::FundDataFake;
using varnelo::testing::utcInstant;

namespace {

// Members are built in this order and destroyed in reverse: the clock comes first because the fake
// and the client both take it, and the settings override goes last so that it ends while the fake
// still exists. It is optional because the settings are read after the fake has started to listen.
struct FakeFixture : ::testing::Test {
    // 07:00 UTC is 15:00 in UTC+8, the time that the valuation reply below carries in gztime.
    FakeClock clock{utcInstant(2026, 2, 27, 7)};
    FundDataFake fake{clock};
    HttpClient client{clock};
    std::optional<AppEnv::ScopedOverride> env;

    void SetUp() override {
        // A failed assertion here ends SetUp and gtest then skips the test body, so no test runs
        // without the override and reaches out to a real host.
        ASSERT_TRUE(fake.listen());
        env.emplace(fake.settings());
    }

    // The path may already carry a query string, as some calls below do, or leave it to the pairs.
    // A refused request leaves runTask as an HttpException, so a returned response is a successful
    // one.
    HttpResponse get(const QString& base, const QString& path,
                     std::vector<std::pair<QString, QString>> query = {}) {
        HttpRequest request = HttpRequest::get(base + path);
        request.query = std::move(query);
        return runTask(client.send(request));
    }
    // A body that is not JSON becomes null here instead of an exception; error statuses still
    // throw from get().
    Json getJson(const QString& base, const QString& path,
                 std::vector<std::pair<QString, QString>> query = {}) {
        return get(base, path, std::move(query)).decodedJson().value_or(Json());
    }
};

// The dot also matches line breaks, so a pattern can span a script laid out over several lines. No
// match and an empty first group both give an empty string, which is why the isEmpty() checks
// below cover both.
QString captured(const std::string& text, const char* pattern) {
    const auto match =
        QRegularExpression(QString::fromUtf8(pattern), QRegularExpression::DotMatchesEverythingOption)
            .match(QString::fromStdString(text));
    return match.hasMatch() ? match.captured(1) : QString();
}

} // namespace

// All nine hosts share one base URL, so the fake has to tell the services apart by the rest of the
// request, such as its path.
TEST_F(FakeFixture, EveryHostPointsAtTheFake) {
    for (const QString& host :
         {AppEnv::webApiBaseUrl(), AppEnv::eastmoneyFundBaseUrl(), AppEnv::eastmoneyF10ApiBaseUrl(),
          AppEnv::eastmoneyArchiveBaseUrl(), AppEnv::eastmoneySearchBaseUrl(), AppEnv::tiantianBaseUrl(),
          AppEnv::sinaBaseUrl(), AppEnv::tonghuashunApiBaseUrl(), AppEnv::tonghuashunSiteBaseUrl()}) {
        EXPECT_EQ(host, fake.baseUrl());
    }
}

TEST_F(FakeFixture, WebApiRepliesUseTheEnvelope) {
    const QString base = AppEnv::webApiBaseUrl();
    const Json valuation = getJson(base, "/api/funds/161725/valuation?source=3&compact=1");
    EXPECT_EQ(valuation["success"], true);
    EXPECT_EQ(valuation["data"]["valuationSource"], "sina_ds3");
    EXPECT_EQ(valuation["data"]["gztime"], "2026-02-27 15:00:00");

    const Json realNav = getJson(base, "/api/funds/161725/real-nav")["data"];
    // Presence alone is checked here; the values are left open.
    for (const char* key : {"dwjz", "jzrq", "zzl", "lastNav"}) {
        EXPECT_TRUE(realNav.contains(key)) << key;
    }

    const Json history =
        getJson(base, "/api/funds/161725/valuation-history", {{"start", "2026-02-26"}})["data"];
    // Without this check an empty list would pass the loop below without testing a single row.
    ASSERT_FALSE(history.empty());
    for (const Json& row : history) {
        EXPECT_EQ(row["trade_date"], "2026-02-26");
        EXPECT_TRUE(row["estimate_change_pct"].is_number());
    }

    const Json state = getJson(base, "/api/funds/refresh-state", {{"codes", "000051,999999,161725"}})["data"];
    // Fatal on purpose: the next checks index rows 0 and 1, which must exist.
    ASSERT_EQ(state.size(), 2u);
    EXPECT_EQ(state[0]["code"], "000051"); // in the order asked for, unknown codes left out
    EXPECT_EQ(state[1]["ledger"][0]["channel"], "valuation_final");

    const Json returns = getJson(base, "/api/funds/000051/period-returns")["data"];
    EXPECT_EQ(returns["consecutiveTrend"]["type"], "up");
    EXPECT_EQ(returns["asOfDate"], "2026-02-26");

    // The whole envelope is kept here, unlike the calls above that strip "data" at once, so the
    // rows sit one level deeper.
    const Json ranking = getJson(base, "/api/funds/ranking/valuation",
                                 {{"type", "all"},
                                  {"sortKey", "estimateChange"},
                                  {"sortOrder", "desc"},
                                  {"page", "1"},
                                  {"count", "100"}});
    ASSERT_EQ(ranking["data"]["rows"].size(), 100u);
    // The two ends of the 100-row page are compared to show the descending direction; equal values
    // pass as well.
    EXPECT_GE(ranking["data"]["rows"][0]["estimateChange"].get<double>(),
              ranking["data"]["rows"][99]["estimateChange"].get<double>());
    EXPECT_TRUE(ranking["data"]["total"].is_number_integer());

    // A source that the fund lacks is an error status, not an envelope with success set to false.
    EXPECT_THROW(get(base, "/api/funds/161725/valuation?source=1&compact=1"),
                 HttpException); // no source 1 for it
}

// The same request goes out twice, first without and then with the authorization header, so the
// token is the one difference between refusal and reply.
TEST_F(FakeFixture, TrendBatchesNeedTheBearerToken) {
    HttpRequest request = HttpRequest::get(AppEnv::webApiBaseUrl() + "/api/funds/consecutive-trends");
    request.method = HttpMethod::post;
    request.headers.set("content-type", "application/json");
    // The three codes are picked to end in three different lists: 161725 sends a known version
    // that is still current and counts as unchanged, 000051 sends none and gets a full result, and
    // 000001 is reported as failed.
    request.body =
        R"({"codes":["161725","000051","000001"],"knownVersions":{"161725":"7:2026-02-26:none:0:insufficient"},"latestRealNav":{},"forceRefresh":false})";
    // A try block instead of EXPECT_THROW, because the status code has to be read from the
    // exception; ADD_FAILURE catches the case where nothing is thrown.
    try {
        runTask(client.send(request));
        ADD_FAILURE() << "accepted without a token";
    } catch (const HttpException& e) {
        EXPECT_EQ(e.statusCode(), 401);
    }
    request.headers.set("authorization", QStringLiteral("Bearer ") + FundDataFake::kDefaultAccessToken);
    const Json reply = runTask(client.send(request)).json.value();
    EXPECT_EQ(reply["algorithmVersion"], 7);
    EXPECT_EQ(reply["unchangedCodes"], Json::array({"161725"}));
    EXPECT_EQ(reply["failedCodes"], Json::array({"000001"}));
    ASSERT_EQ(reply["results"].size(), 1u);
    EXPECT_EQ(reply["results"][0]["version"], "7:2026-02-26:up:3:confirmed");
}

// Each table row asks for one page and states how many rows come back and the date of the first.
// Rows run from newest to oldest, so page 2 of size 20 starts at the 21st newest date.
TEST_F(FakeFixture, HistoryPagesComeInTheF10Shape) {
    struct Case {
        const char* code;
        const char* page;
        const char* size;
        std::size_t rows;
        const char* firstDate;
    };
    // The unknown code 999999 gets a normal reply with an empty list here, whereas the web API and
    // the per-fund script answer an unknown one with an error.
    const Case cases[] = {
        {"161725", "1", "3", 3, "2026-02-26"},   // from the captured per-fund script
        {"161725", "2", "20", 20, "2026-01-21"}, // pages go back in time
        {"519674", "1", "20", 20, "2020-02-28"}, // the captured F10 rows
        {"999999", "1", "20", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const Json reply = getJson(AppEnv::eastmoneyF10ApiBaseUrl(), "/f10/lsjz",
                                   {{"fundCode", c.code},
                                    {"pageIndex", c.page},
                                    {"pageSize", c.size},
                                    {"startDate", ""},
                                    {"endDate", ""},
                                    {"_", "1772175600000"}});
        const Json& rows = reply["Data"]["LSJZList"];
        // Fatal, since rows[0] is read below and a short list must not get that far.
        ASSERT_EQ(rows.size(), c.rows);
        // The page goes out as text in the query but comes back as a number.
        EXPECT_EQ(reply["PageIndex"], std::stoi(c.page));
        if (c.rows > 0) {
            EXPECT_EQ(rows[0]["FSRQ"], c.firstDate);
            // These figures arrive as text, so a fetcher has to parse them before it can
            // calculate.
            for (const char* key : {"DWJZ", "LJJZ", "JZZZL"}) {
                EXPECT_TRUE(rows[0][key].is_string()) << key;
            }
        }
    }
    // Dates and the "_" value are left out here, which shows that the endpoint answers without
    // them. TotalCount is the size of the whole history, 2616, and not the 2 rows of this page.
    const Json newest = getJson(AppEnv::eastmoneyF10ApiBaseUrl(), "/f10/lsjz",
                                {{"fundCode", "161725"}, {"pageIndex", "1"}, {"pageSize", "2"}});
    EXPECT_EQ(newest["Data"]["LSJZList"][0]["DWJZ"], "0.6867");
    EXPECT_EQ(newest["Data"]["LSJZList"][0]["JZZZL"], "-1.48");
    EXPECT_EQ(newest["TotalCount"], 2616);

    // This source lists its points oldest first, the reverse of the F10 list, and writes dates
    // without dashes. Its last point has the same date and value as the first F10 row, so the two
    // sources agree for this fund.
    const Json nav =
        getJson(AppEnv::tonghuashunApiBaseUrl(), "/quotation/fund_detail/v2/getNavData",
                {{"fundCode", "161725"}, {"range", "month"}, {"type", "unit,adj"}, {"scale", "10"}});
    EXPECT_EQ(nav["status_code"], 0);
    ASSERT_FALSE(nav["data"]["unit"].empty());
    EXPECT_EQ(nav["data"]["unit"].back()["date"], "20260226");
    EXPECT_EQ(nav["data"]["unit"].back()["value"], "0.6867");
}

TEST_F(FakeFixture, ScriptsAndPagesComeAsText) {
    const std::string script =
        get(AppEnv::eastmoneyFundBaseUrl(), "/pingzhongdata/161725.js", {{"v", "1"}}).text;
    EXPECT_EQ(captured(script, "var fS_code = \"(\\d+)\""), "161725");
    // The lazy group ends at the first "];", which keeps the match inside this one variable.
    EXPECT_FALSE(captured(script, "var Data_netWorthTrend = (\\[.*?\\]);").isEmpty());
    const std::string feeder =
        get(AppEnv::eastmoneyFundBaseUrl(), "/pingzhongdata/000051.js", {{"v", "1"}}).text;
    // Looser spacing is allowed around the names here, and the capture runs to the first
    // semicolon. The temporary pattern string lives until the full expression ends, so the c_str()
    // pointer stays valid during the call.
    for (const char* name : {"Data_netWorthTrend", "Data_ACWorthTrend", "Data_assetAllocation", "syl_1y",
                             "stockCodesNew", "swithSameType"}) {
        EXPECT_FALSE(captured(feeder, (std::string("var\\s+") + name + "\\s*=\\s*(.*?);").c_str()).isEmpty())
            << name;
    }
    EXPECT_THROW(get(AppEnv::eastmoneyFundBaseUrl(), "/pingzhongdata/999999.js"), HttpException);

    const std::string list = get(AppEnv::eastmoneyFundBaseUrl(), "/js/fundcode_search.js", {{"_", "1"}}).text;
    EXPECT_TRUE(list.starts_with("var r = [[\"000001\""));

    const std::string archive = get(AppEnv::eastmoneyArchiveBaseUrl(), "/FundArchivesDatas.aspx",
                                    {{"type", "jjcc"},
                                     {"code", "161725"},
                                     {"topline", "10"},
                                     {"year", ""},
                                     {"month", ""},
                                     {"rt", "1"}})
                                    .text;
    EXPECT_TRUE(archive.starts_with("var apidata={ content:\""));
    // The font tag's attributes are skipped by [^>]*, so a change of colour or class in the markup
    // does not break the date match.
    EXPECT_EQ(captured(archive, "截止至：<font[^>]*>(\\d{4}-\\d{2}-\\d{2})</font>"), "2025-12-31");
    // Another fund gives a different report date, so the date comes from the reply chosen by code
    // and is not one fixed page for all.
    const std::string captureOf2021 = get(AppEnv::eastmoneyArchiveBaseUrl(), "/FundArchivesDatas.aspx",
                                          {{"type", "jjcc"}, {"code", "000594"}, {"topline", "10"}})
                                          .text;
    EXPECT_EQ(captured(captureOf2021, "截止至：<font[^>]*>(\\d{4}-\\d{2}-\\d{2})</font>"), "2021-03-31");
}

TEST_F(FakeFixture, QuoteSourcesAnswerInTheirOwnShapes) {
    const Json tiantian = getJson(AppEnv::tiantianBaseUrl(), "/mm/newCore/FundValuationLast",
                                  {{"FCODES", "000051"}, {"FIELDS", "FCODE,SHORTNAME,GSZZL,GZTIME,GSZ"}});
    EXPECT_EQ(tiantian["errorCode"], 0);
    EXPECT_EQ(tiantian["data"][0]["FCODE"], "000051");

    const std::string sina =
        get(AppEnv::sinaBaseUrl(), "/fundInfo/api/openapi.php/FdFundService.getEstimateNetworthPic",
            {{"symbol", "161725"}, {"callback", "varneloSina1772175600000"}})
            .text;
    const auto open = sina.find("varneloSina1772175600000(");
    // Must be fatal: the offsets below are counted from this position and mean nothing when the
    // callback is missing.
    ASSERT_NE(open, std::string::npos);
    // Cuts out what lies between the first bracket after the callback name and the last bracket of
    // the text. For cb({"a":1}) these are at 2 and 10, so 10 - 2 - 1 = 7 characters remain:
    // {"a":1}.
    const Json payload =
        parseJson(sina.substr(sina.find('(', open) + 1, sina.rfind(')') - sina.find('(', open) - 1)).value();
    // The newest point is the last one, and its figures are text.
    const Json& last = payload["result"]["data"]["networth"].back();
    EXPECT_EQ(last["min_time"], "15:00:00");
    EXPECT_EQ(last["growthrate"], "0.0055");
    EXPECT_EQ(last["nav2_pct"], "0.47");

    const Json search = getJson(AppEnv::eastmoneySearchBaseUrl(), "/FundSearch/api/FundSearchAPI.ashx",
                                {{"m", "1"}, {"key", "512880"}});
    EXPECT_EQ(search["Datas"][0]["FundBaseInfo"]["FTYPE"], "指数型-股票");
    // A search by name finds nothing in the fake and gives an empty list, not an error; the search
    // by code above does find its fund.
    EXPECT_TRUE(getJson(AppEnv::eastmoneySearchBaseUrl(), "/FundSearch/api/FundSearchAPI.ashx",
                        {{"m", "1"}, {"key", "白酒"}})["Datas"]
                    .empty());

    // An empty callback parameter brings plain JSON without a wrapper, so getJson can decode it.
    const Json rating =
        getJson(AppEnv::eastmoneyF10ApiBaseUrl(), "/f10/JJPJ", {{"fundCode", "161725"}, {"callback", ""}});
    EXPECT_TRUE(rating["Data"]["Jjpj"].is_array());
}
