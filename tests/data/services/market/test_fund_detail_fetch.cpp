// The fund detail fetch, the period returns of the web API, the category look-up, the rating and
// the per-fund artifacts of FundApiService against the loopback fake.
#include "core/json/json_text.h"
#include "data/services/market/fund_data_source.h"
#include "data/services/market/fund_fetch_fixture.h"
#include "data/services/market/fund_rating_artifacts.h"
#include "support/json_literal.h"

#include <gtest/gtest.h>

using namespace varnelo;
using namespace varnelo::testing;
using namespace std::chrono_literals;

namespace {

// The {code} part stands for whichever fund is asked for, so one script or hit count on this path
// covers different codes.
const QString kPeriodReturnsPath = QStringLiteral("/api/funds/{code}/period-returns");
const QString kRatingPath = QStringLiteral("/f10/JJPJ");
const QString kSearchPath = QStringLiteral("/FundSearch/api/FundSearchAPI.ashx");

// The source name is stored along with the number, because a stored 1 without its name is read as
// source 2.
FundSummary held(int dataSource) {
    return FundSummary::fromJson(Json{{"code", "161725"},
                                      {"name", "招商中证白酒指数(LOF)A"},
                                      {"dataSource", dataSource},
                                      {"valuationSource", valuationSourceName(dataSource)}});
}

// Every source of a fund's detail failing.
void failEverySource(FakeHttpServer& fake) {
    // The search path is not in this list, so the category look-up is left with the fake's usual
    // reply.
    for (const QString& path : {kWebValuationPath, kSinaPath, kTiantianPath, kWebRealNavPath, kLsjzPath,
                                kScriptPath, kTonghuashunPath, kPeriodReturnsPath, kRatingPath}) {
        fake.script(path, failedStatus(503), -1);
    }
}

} // namespace

// The code is passed with blanks around it to show that it is trimmed before use. One fetch has to
// fill the summary's own fields and also keep each part under the nested "raw" member.
TEST_F(FundFetchFixture, DetailJoinsEveryPartWithoutSwitchingTheHeldSource) {
    const FundSummary current = held(3);
    const FundSummary detail = runTask(service->fetchFundDetail(" 161725 ", current));
    EXPECT_EQ(detail.code(), "161725");
    EXPECT_TRUE(detail.gsz());
    EXPECT_EQ(detail.jzrq(), "2026-02-26");
    EXPECT_EQ(detail.week1(), -3.93); // the period returns win
    EXPECT_EQ(detail.raw()["categoryDesc"], "指数型-股票");
    // The record's own raw map has a member that is again called "raw"; the parts are stored there
    // by name.
    const Json& modules = detail.raw()["raw"];
    for (const char* key : {"detail", "history", "periodReturns", "trendSeries", "pingzhongdata", "rating"}) {
        EXPECT_TRUE(modules.contains(key)) << key;
    }
    EXPECT_EQ(modules["rating"]["FCODE"], "161725");
    // The Sina source that answered is no choice of the user's: the held record keeps source 3.
    EXPECT_FALSE(detail.raw().contains("dataSource"));
    EXPECT_FALSE(detail.raw().contains("valuationSource"));
    EXPECT_FALSE(modules["detail"].contains("dataSource"));
    EXPECT_EQ(current.mergeLatest(detail).dataSource(), 3);
    EXPECT_EQ(jsonField(current.mergeLatest(detail).raw(), "valuationSource"), "sina_ds3");
    // The held record's sources were asked; the estimate came from the public sources.
    EXPECT_EQ(fake.hits(kWebValuationPath), 0);
    EXPECT_EQ(fake.hits(kSinaPath), 1);
    // The category may come from the search or from the code list, so the sum is checked: one of
    // the two is asked, once.
    EXPECT_EQ(fake.hits(kSearchPath) + fake.hits(QStringLiteral("/js/fundcode_search.js")), 1);
}

// First every part fails and the error text joins the detail failure and the period returns
// failure, in that order. Then a single part succeeds and the fetch returns a summary without
// raising the other failures.
TEST_F(FundFetchFixture, DetailFailuresComposeOnlyWhenEveryPartIsEmpty) {
    failEverySource(fake);
    const std::string text = failureText(service->fetchFundDetail("161725", std::nullopt));
    EXPECT_TRUE(text.starts_with("实时详情：估值源全部获取失败: ")) << text;
    const auto separator = text.find("；阶段收益：");
    ASSERT_NE(separator, std::string::npos) << text;
    // Strictly greater, so the second label must be followed by a reason and not stand at the end
    // of the text.
    EXPECT_GT(text.size(), separator + std::string("；阶段收益：").size());

    // The history page alone is enough: a summary from its rows, without an estimate.
    fake.clearScripts();
    // The history path is left out of this list on purpose, as it is the one part meant to carry
    // the result.
    for (const QString& path : {kSinaPath, kTiantianPath, kPeriodReturnsPath, kRatingPath, kScriptPath}) {
        fake.script(path, failedStatus(503), -1);
    }
    const FundSummary fromHistory = runTask(service->fetchFundDetail("519674", std::nullopt));
    EXPECT_EQ(fromHistory.jzrq(), "2020-02-28");
    EXPECT_EQ(fromHistory.dwjz(), 5.699);
    // Estimates come from the valuation sources, which fail here, so both fields stay unset
    // instead of being filled from the NAV rows.
    EXPECT_FALSE(fromHistory.gsz());
    EXPECT_FALSE(fromHistory.gszzl());
}

TEST_F(FundFetchFixture, DetailFetchesSharePerCodeAndSourceList) {
    // The delay keeps the first fetch open while the next two start; with an instant reply there
    // might be nothing left to share.
    fake.script(kSinaPath, failedStatus(503).after(1s), -1);
    PendingTask<FundSummary> first(service->fetchFundDetail("161725", std::nullopt));
    PendingTask<FundSummary> second(service->fetchFundDetail("161725", std::nullopt));
    // Guards the premise of the test: the held fund gives 3, 2 and no record gives 2, 3. With
    // equal lists the third call would join the first fetch and the count below would be 1.
    ASSERT_NE(FundApiService::resolveSourceIds(held(3)), FundApiService::resolveSourceIds(std::nullopt));
    PendingTask<FundSummary> other(service->fetchFundDetail("161725", held(3)));
    // Three calls but two fetches, since the first two have the same code and source list.
    EXPECT_EQ(service->fundDetailsInFlight(), 2u);
    ASSERT_TRUE(processEventsUntil([&] { return fake.hits(kSinaPath) >= 1; }));
    // Each delayed reply needs the clock to move again, and how many follow depends on the sources
    // tried. So the loop steps by 1 s and lets pending events run for up to 200 ms in between; a
    // wait that runs out just leads to the next step.
    while (!(first.isDone() && second.isDone() && other.isDone())) {
        clock.advance(1s);
        processEventsUntil([&] { return first.isDone() && second.isDone() && other.isDone(); }, 200ms);
    }
    EXPECT_EQ(first.get().toJson(), second.get().toJson());
    // Finished fetches must leave the table of open ones, or a later call would join a result that
    // is already old.
    EXPECT_EQ(service->fundDetailsInFlight(), 0u);
}

// A body without "data" is taken as the result itself, while a "data" member that is not a map is
// an error. When success is false, the reply's own error text is used if it has one, otherwise a
// fixed text.
TEST_F(FundFetchFixture, PeriodReturnsReplies) {
    struct Case {
        const char* name;
        FakeReply reply;
        std::string expected; // the result as JSON, or the failure text
    };
    const Case cases[] = {
        {"data", FakeReply::json(json(R"({"success":true,"data":{"week":1.2}})")), R"({"week":1.2})"},
        {"no data member", FakeReply::json(json(R"({"week":1.5,"month":2})")), R"({"week":1.5,"month":2})"},
        {"success false", FakeReply::json(json(R"({"success":false,"error":"暂无数据"})")), "暂无数据"},
        {"success false without error", FakeReply::json(json(R"({"success":false})")),
         "网页版阶段收益接口失败"},
        {"data not a map", FakeReply::json(json(R"({"success":true,"data":[1]})")),
         "网页版阶段收益接口缺少数据"},
        {"body not a map", FakeReply::text("[1,2]"), "网页版阶段收益接口响应无效"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake.script(kPeriodReturnsPath, c.reply);
        // Results and failures share the expected column, so either the JSON of the reply or the
        // text of the exception is compared with it.
        try {
            EXPECT_EQ(dumpJson(runTask(platform().fetchFundPeriodReturnsData("161725", {}))), c.expected);
        } catch (const AppException& e) {
            EXPECT_EQ(e.what(), c.expected);
        }
    }
    EXPECT_EQ(failureText(platform().fetchFundPeriodReturnsData("  ", {})), "Fund code is required");
    FundDataHosts noWebApi = fake.hosts();
    // After blanks and the slash are taken off nothing is left, so this counts as no address and
    // fails with its own message.
    noWebApi.webApiBaseUrl = QStringLiteral(" / ");
    FundApiService unconfigured(clock, nullptr, noWebApi);
    EXPECT_EQ(failureText(unconfigured.platform().fetchFundPeriodReturnsData("161725", {})),
              "网页版基金接口地址未配置");
    // A code that is no path segment stays one segment.
    fake.clearRequests();
    // The outcome does not matter here, just the request that was sent. The slash in the code has
    // to be escaped as %2F; left as it is, ../x would climb out of /api/funds/ and reach another
    // route.
    failureText(platform().fetchFundPeriodReturnsData("../x", {}));
    ASSERT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(fake.requests().back().target.toStdString(), "/api/funds/..%2Fx/period-returns");
}

TEST_F(FundFetchFixture, CategoryFromTheSearch) {
    struct Case {
        const char* name;
        const char* datas;
        const char* expected;
    };
    // In the second case FTYPE holds the generic word 基金 and is passed over; the description is
    // used next, although FUNDTYPE also has a value. Both spellings of the code and description
    // keys are accepted, and a generic description with nothing better gives an empty text.
    const Case cases[] = {
        {"base info type", R"([{"CODE":"999991","FundBaseInfo":{"FTYPE":"股票型"},"CATEGORYDESC":"基金"}])",
         "股票型"},
        {"generic type falls to the description",
         R"([{"CODE":"999991","FundBaseInfo":{"FTYPE":"基金","FUNDTYPE":"债券型"},"categoryDesc":"混合型"}])",
         "混合型"},
        {"other codes skipped",
         R"([{"CODE":"999992","CATEGORYDESC":"债券型"},{"code":"999991","CATEGORYDESC":"QDII"}])", "QDII"},
        {"nothing usable", R"([{"CODE":"999991","CATEGORYDESC":"基金"}])", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake.script(kSearchPath, FakeReply::json(Json{{"ErrCode", 0}, {"Datas", json(c.datas)}}), 2);
        EXPECT_EQ(runTask(service->fetchFundCategoryDesc("999991")), c.expected);
        // Drops replies that were scripted but not used, so that one case cannot answer for the
        // next.
        fake.clearScripts();
    }
}

// The rating is an optional part, so unreadable replies and even an error status end as an empty
// map and not as an exception.
TEST_F(FundFetchFixture, RatingReplyForms) {
    const std::string data = R"({"Jjpj":[{"pj":"★★★"}],"FCODE":"161725"})";
    struct Case {
        const char* name;
        FakeReply reply;
        std::string expected;
    };
    // The two forms differ when "Data" is missing: a decoded JSON reply gives an empty map, while
    // a wrapped text reply gives the unwrapped map itself.
    const Case cases[] = {
        {"decoded", FakeReply::json(json(R"({"Data":)" + data + R"(,"ErrCode":0})")), data},
        {"decoded without Data", FakeReply::json(json(R"({"ErrCode":0})")), "{}"},
        {"decoded Data list", FakeReply::json(json(R"({"Data":[1]})")), "{}"},
        {"var assignment", FakeReply::text(QByteArray::fromStdString("var x = {\"Data\":" + data + "};")),
         data},
        {"call", FakeReply::text(QByteArray::fromStdString("cb({\"Data\":" + data + "})")), data},
        {"map without Data", FakeReply::text(QByteArray::fromStdString("cb(" + data + ")")), data},
        {"no closing brace", FakeReply::text("cb({\"Data\":1"), "{}"},
        {"failure", failedStatus(503), "{}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake.script(kRatingPath, c.reply);
        // Compared as text, so the order of the members counts too.
        EXPECT_EQ(dumpJson(runTask(platform().fetchFundRatingData("161725", {}))), c.expected);
    }
    // The first request of the loop is inspected; the empty callback parameter has to be sent and
    // not dropped.
    const FakeHttpRequest request = fake.requestsTo(kRatingPath).front();
    EXPECT_EQ(request.target.toStdString(), "/f10/JJPJ?fundCode=161725&callback=");
    EXPECT_EQ(request.header("Referer"),
              (fake.hosts().eastmoneyArchiveBaseUrl + QStringLiteral("/")).toUtf8());

    // The service puts the platform's map under "rating", but an unknown fund gives an empty
    // object without that key.
    EXPECT_EQ(runTask(service->fetchFundRatingArtifact("161725"))["rating"]["FCODE"], "161725");
    EXPECT_EQ(runTask(service->fetchFundRatingArtifact("999999")), Json::object());
}

TEST(FundRatingArtifacts, JsonLikePayloads) {
    EXPECT_EQ(parseJsonLikePayload(" var pj = {\"a\":1} ; "), json(R"({"a":1})"));
    EXPECT_EQ(parseJsonLikePayload("VAR pj={\"a\":1}"), json(R"({"a":1})"));
    // Braces are nested here, so the cut has to reach the outer closing brace and not stop at the
    // first one.
    EXPECT_EQ(parseJsonLikePayload("/**/cb({\"a\":{\"b\":2}});"), json(R"({"a":{"b":2}})"));
    // A list is valid JSON but callers expect a map, so it is turned into an empty one.
    EXPECT_EQ(parseJsonLikePayload("var pj = [1];"), Json::object());
    // The closing brace comes before the opening one, so there is no span to cut out and the
    // result must be empty.
    EXPECT_EQ(parseJsonLikePayload("} {"), Json::object());
    EXPECT_EQ(parseJsonLikePayload(""), Json::object());
}

TEST_F(FundFetchFixture, PerFundArtifacts) {
    const Json artifacts = runTask(service->fetchFundPingzhongArtifacts("161725"));
    std::vector<std::string> keys;
    for (auto it = artifacts.begin(); it != artifacts.end(); ++it) {
        keys.push_back(it.key());
    }
    // Compared as a list, which pins the order of the keys as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"periodReturns", "pingzhongdata", "trendSeries",
                                              "sameRankSeries", "percentRankSeries", "positionSeries",
                                              "scaleSeries", "assetAllocationSeries", "holderStructureSeries",
                                              "performanceEvaluationSnapshot", "managerSnapshot",
                                              "sameTypeSnapshot"}));
    EXPECT_EQ(artifacts["trendSeries"]["lastUpdatedDay"], "2026-02-27");
    // One series is stored under two names, and both have to stay equal.
    EXPECT_EQ(artifacts["sameRankSeries"], artifacts["percentRankSeries"]);

    fake.script(kScriptPath, failedStatus(503));
    // With the script gone just the period returns remain, so the two parts fail independently of
    // each other.
    EXPECT_EQ(runTask(service->fetchFundPingzhongArtifacts("161725")).size(), 1u);
    fake.script(kPeriodReturnsPath, failedStatus(503));
    fake.script(kScriptPath, FakeReply::text("var Data_netWorthTrend = [];var fS_name = \"x\";"));
    const Json scriptOnly = runTask(service->fetchFundPingzhongArtifacts("161725"));
    EXPECT_FALSE(scriptOnly.contains("periodReturns"));
    EXPECT_EQ(scriptOnly["sameRankSeries"], Json::object());
    EXPECT_EQ(scriptOnly["percentRankSeries"], Json::object());
    // The 12 keys of the full result less periodReturns. Series without data stay in the map as
    // empty objects, so a reader finds the key in either case.
    EXPECT_EQ(scriptOnly.size(), 11u);
    // When neither part has anything, the result is an empty object and no exception is thrown.
    EXPECT_EQ(runTask(service->fetchFundPingzhongArtifacts("999999")), Json::object());
}

// The shut-down waits only so long for a detail page's fetch: when the service goes while the fetch
// waits for a source, the fetch ends at that wait and asks nothing more (the sanitized build sees
// any touch of the freed service).
TEST_F(FundFetchFixture, ADetailWhoseServiceIsGoneEndsAtItsNextStep) {
    // Both sources are delayed, so whichever is asked first holds the fetch open at a known point.
    fake.script(kSinaPath, failedStatus(503).after(1s));
    fake.script(kTiantianPath, failedStatus(503).after(1s));
    PendingTask<FundSummary> detail(service->fetchFundDetail("161725", held(3)));
    // A sum of 1 means that the first source has been asked and the second has not, which is the
    // moment to remove the service.
    ASSERT_TRUE(processEventsUntil([&] { return fake.hits(kSinaPath) + fake.hits(kTiantianPath) == 1; }));
    service.reset();
    // Lets the delayed reply arrive after the service is gone, so the fetch resumes and has to
    // notice this by itself.
    clock.advance(1s);
    ASSERT_TRUE(detail.wait());
    EXPECT_EQ(cancelReasonOf(detail.error()), "对象已销毁");
    // The condition is never true, so events run for the full 20 ms; a stray request would have
    // time to show up in the counts below.
    processEventsUntil([] { return false; }, 20ms);
    for (const QString& path : {kLsjzPath, kScriptPath, kPeriodReturnsPath, kRatingPath, kSearchPath}) {
        EXPECT_EQ(fake.hits(path), 0) << path.toStdString();
    }
}
