// The web API's public refresh snapshots: item to summary, the final-valuation ledger, the reply,
// and the batches of FundApiService against the loopback fake.
#include "core/json/json_text.h"
#include "data/services/market/fund_data_source.h"
#include "data/services/market/fund_fetch_fixture.h"
#include "data/services/market/fund_refresh_snapshot.h"
#include "support/json_literal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace varnelo;
using namespace varnelo::testing;
using namespace std::chrono_literals;

namespace {

// The values are derived from the source id, so a result shows which entry it came from: source 3
// gives gsz 1.3 and gszzl 0.3. The defaults agree with ledgerEntry(), which makes them a match for
// the same source.
Json valuation(int source, const char* gztime, int policyVersion = 2, const char* method = "window_closed") {
    return Json{{"sourceId", source},
                {"gsz", 1 + source / 10.0},
                {"gszzl", source / 10.0},
                {"gztime", gztime},
                {"valuationSource", valuationSourceName(source)},
                {"targetDate", "2026-02-27"},
                {"finalizationMethod", method},
                {"finalizationPolicyVersion", policyVersion}};
}

// Agrees with the defaults of valuation() in date, method and policy version. A test changes or
// removes one member at a time, so that member alone decides the outcome.
Json ledgerEntry(int source, const char* code = "000051") {
    return Json{
        {"code", code},       {"channel", "valuation_final"},   {"targetDate", "2026-02-27"},
        {"sourceId", source}, {"finalizationPolicyVersion", 2}, {"finalizationMethod", "window_closed"}};
}

// The source is taken as Json so that a test can store it as a number or as text. A null
// valuationSource leaves the key out altogether, which is not the same as an empty name.
FundSummary heldRefreshSnapshot(const char* code, const char* name, Json dataSource,
                                const char* valuationSource) {
    Json map{{"code", code}, {"name", name}, {"dataSource", dataSource}};
    if (valuationSource) {
        map["valuationSource"] = valuationSource;
    }
    return FundSummary::fromJson(map);
}

// The name decides whether source 1 is allowed. The cases give both names to the same code,
// 000051, so the code cannot be what makes the difference.
const char* const kEtfFeeder = "华夏沪深300ETF联接A";
const char* const kIndexFund = "招商中证白酒指数(LOF)A";

} // namespace

TEST(FundRefreshSnapshot, TheEstimateOfTheResolvedSource) {
    // Source 1 has the latest time, 15:00, and source 2 the earliest, 14:58. A result of 2 or 3
    // can therefore only come from the resolved source and not from picking the latest estimate.
    const Json allThree{
        {"code", "000051"},
        {"valuations", Json::array({valuation(1, "2026-02-27 15:00:00"), valuation(2, "2026-02-27 14:58:00"),
                                    valuation(3, "2026-02-27 14:59:00")})}};
    // Source 1 is left out to force the fallback. Source 3 is later by a minute but stands second,
    // so taking the first entry would give the wrong answer.
    const Json twoAndThree{{"code", "000051"},
                           {"valuations", Json::array({valuation(2, "2026-02-27 14:58:00"),
                                                       valuation(3, "2026-02-27 14:59:00")})}};
    struct Case {
        const char* what;
        Json item;
        std::optional<FundSummary> fund;
        int source;
    };
    const Case cases[] = {
        {"held on source 3", allThree, heldRefreshSnapshot("000051", kEtfFeeder, 3, "sina_ds3"), 3},
        {"an ETF feeder held on 1 with the name \"fundgz\"", allThree,
         heldRefreshSnapshot("000051", kEtfFeeder, 1, "fundgz"), 1},
        {"held on 1 without the name \"fundgz\" (the default of a record) resolves to 2", allThree,
         heldRefreshSnapshot("000051", kEtfFeeder, 1, nullptr), 2},
        {"1 is not allowed for a fund that is no ETF feeder", allThree,
         heldRefreshSnapshot("000051", kIndexFund, 1, "fundgz"), 2},
        {"a stored id given as text", allThree, heldRefreshSnapshot("000051", kEtfFeeder, "3", "sina_ds3"),
         3},
        {"no held record resolves to 2", allThree, std::nullopt, 2},
        {"the preferred source missing: the latest estimate", twoAndThree,
         heldRefreshSnapshot("000051", kEtfFeeder, 1, "fundgz"), 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The function takes a pointer, with null for a fund that is not held. The pointer refers
        // into the case itself, which outlives the call.
        const auto summary = fundRefreshSnapshotSummary(c.item, c.fund ? &*c.fund : nullptr);
        ASSERT_TRUE(summary);
        EXPECT_EQ(summary->dataSource(), c.source);
        EXPECT_EQ(summary->raw()["valuationSource"], valuationSourceName(c.source));
        EXPECT_DOUBLE_EQ(*summary->gsz(), 1 + c.source / 10.0);
    }
    // Equal times keep the list order; a "sourceId" text counts as its number.
    const Json tie{{"code", "000051"},
                   {"valuations", Json::array({valuation(3, "2026-02-27 15:00:00"),
                                               valuation(2, "2026-02-27 15:00:00"), "not an object"})}};
    // This fund prefers source 1, which the list lacks, so the latest time decides. Both estimates
    // are of 15:00 and source 3 stands first; the text entry is passed over.
    const FundSummary etf = heldRefreshSnapshot("000051", kEtfFeeder, 1, "fundgz");
    EXPECT_EQ(fundRefreshSnapshotSummary(tie, &etf)->dataSource(), 3);
    Json textId = tie;
    // The second estimate now counts as source 1, the preferred one, and wins although it stands
    // behind source 3 with the same time.
    textId["valuations"][1]["sourceId"] = " 1 ";
    EXPECT_EQ(fundRefreshSnapshotSummary(textId, &etf)->dataSource(), 1);
}

TEST(FundRefreshSnapshot, SummaryMembersAndEvidence) {
    // The ledger lists source 3 before source 2, so the search has to go past an entry that does
    // not fit the chosen estimate. The NAV is given as text to show that its form is kept.
    const Json item{
        {"code", "000051"},
        {"valuations", Json::array({valuation(2, "2026-02-27 15:00:00")})},
        {"realNav", Json{{"dwjz", "1.599"}, {"jzrq", "2026-02-26"}, {"zzl", 0.18}, {"lastNav", 1.5961}}},
        {"ledger", Json::array({ledgerEntry(3), ledgerEntry(2)})}};
    const FundSummary summary = *fundRefreshSnapshotSummary(item, nullptr);
    // Comparing the dumped text also checks the order of the members and their kinds: dwjz stays
    // the text "1.599" while zzl stays a number. With no held record the code serves as the name.
    EXPECT_EQ(
        dumpJson(summary.raw()),
        R"({"code":"000051","name":"000051","gsz":1.2,"gszzl":0.2,"gztime":"2026-02-27 15:00:00",)"
        R"("valuationSource":"sina_ds2","dataSource":2,"closeValuationVerifiedDate":"2026-02-27",)"
        R"("closeValuationFinalizationMethod":"window_closed","closeValuationPolicyVersion":2,)"
        R"("closeValuationSourceId":2,"dwjz":"1.599","zzl":0.18,"lastNav":1.5961,"jzrq":"2026-02-26"})");
    const FundSummary etf = heldRefreshSnapshot("000051", kEtfFeeder, 2, "sina_ds2");
    EXPECT_EQ(fundRefreshSnapshotSummary(item, &etf)->name(), kEtfFeeder);

    // Parts that are missing leave their members out; an item without a code gives nothing.
    EXPECT_EQ(dumpJson(fundRefreshSnapshotSummary(json(R"({"code":" 000051 "})"), nullptr)->raw()),
              R"({"code":"000051","name":"000051"})");
    // An empty code is treated like an absent one: the result is empty rather than a summary that
    // belongs to no fund.
    EXPECT_FALSE(fundRefreshSnapshotSummary(json(R"({"code":"","valuations":[]})"), nullptr));
    EXPECT_FALSE(fundRefreshSnapshotSummary(json("{}"), nullptr));
}

TEST(FundRefreshSnapshot, FinalValuationLedger) {
    struct Case {
        const char* what;
        Json valuation;
        Json ledger;
        bool matches;
    };
    Json otherChannel = ledgerEntry(2);
    otherChannel["channel"] = "real_nav";
    Json otherDate = ledgerEntry(2);
    otherDate["targetDate"] = "2026-02-26";
    Json otherMethod = ledgerEntry(2);
    otherMethod["finalizationMethod"] = "source_terminal_time";
    Json oldPolicy = ledgerEntry(2);
    // Given as text, so the version must be read as a number and then refused for being 1, not
    // merely for its type.
    oldPolicy["finalizationPolicyVersion"] = "1";
    Json noCode = ledgerEntry(2);
    noCode.erase("code");
    Json textual = ledgerEntry(2);
    textual["sourceId"] = "2";
    textual["finalizationPolicyVersion"] = 2.0;
    textual["channel"] = " valuation_final ";
    // With the source absent here and in the valuation below, the two sides count as equal. An
    // absent source is compared like a value and is no reason to refuse the match.
    Json noSource = ledgerEntry(2);
    noSource.erase("sourceId");
    Json valuationWithoutSource = valuation(2, "2026-02-27 15:00:00");
    valuationWithoutSource.erase("sourceId");
    // The time "x" is not a time at all: the match looks at source, target date, method and policy
    // version, and does not depend on gztime. Both sides must meet the policy, so an old version
    // in either the valuation or the entry prevents a match.
    const Case cases[] = {
        {"the same source, date, method and policy", valuation(2, "x"), Json::array({ledgerEntry(2)}), true},
        {"another source", valuation(2, "x"), Json::array({ledgerEntry(3)}), false},
        {"another fund's entry", valuation(2, "x"), Json::array({ledgerEntry(2, "161725")}), false},
        {"an entry without a code matches any fund", valuation(2, "x"), Json::array({noCode}), true},
        {"another channel", valuation(2, "x"), Json::array({otherChannel}), false},
        {"another target date", valuation(2, "x"), Json::array({otherDate}), false},
        {"another method", valuation(2, "x"), Json::array({otherMethod}), false},
        {"an entry of policy 1", valuation(2, "x"), Json::array({oldPolicy}), false},
        {"numbers and texts read leniently", valuation(2, "x"), Json::array({textual}), true},
        {"a valuation of policy 1", valuation(2, "x", 1), Json::array({ledgerEntry(2)}), false},
        {"a valuation with another method", valuation(2, "x", 2, "manual"), Json::array({ledgerEntry(2)}),
         false},
        {"no source on either side", valuationWithoutSource, Json::array({noSource}), true},
        {"no ledger", valuation(2, "x"), Json(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The item supplies only the fund's code and the ledger; the valuation is passed
        // separately. In the last case the ledger is a JSON null, which must give no match instead
        // of an error.
        const Json item{{"code", "000051"}, {"ledger", c.ledger}};
        EXPECT_EQ(matchingFinalValuationLedger(item, c.valuation).has_value(), c.matches);
    }
    // Without a match the summary carries no close-valuation keys.
    const Json item{{"code", "000051"},
                    {"valuations", Json::array({valuation(2, "x", 1)})},
                    {"ledger", Json::array({ledgerEntry(2)})}};
    // The estimate has policy version 1, so the ledger entry is refused. The summary is still
    // made, only without the evidence of a final valuation.
    EXPECT_FALSE(fundRefreshSnapshotSummary(item, nullptr)->raw().contains("closeValuationVerifiedDate"));
}

TEST(FundRefreshSnapshot, ReplyAndCodes) {
    // The return type is spelled out so that the text of e.what() is copied into a string before
    // the exception is destroyed. "no failure" equals none of the expected messages, so a call
    // that does not throw fails its check.
    const auto failure = [](const std::optional<Json>& reply) -> std::string {
        try {
            readRefreshStateReply(reply);
        } catch (const AppException& e) {
            return e.what();
        }
        return "no failure";
    };
    EXPECT_EQ(failure(std::nullopt), "公共行情快照响应无效");
    EXPECT_EQ(failure(json("[]")), "公共行情快照响应无效");
    EXPECT_EQ(failure(json(R"({"success":false,"error":" 额度用尽 "})")), "额度用尽");
    // A failure without its own text still has a ready one.
    EXPECT_EQ(failure(json(R"({"success":false})")), "公共行情快照请求失败");
    EXPECT_EQ(failure(json(R"({"success":false,"error":""})")), "公共行情快照请求失败");
    // "data" has to be an array; an object counts as no data even when the reply reports success.
    EXPECT_EQ(failure(json(R"({"success":true,"data":{}})")), "公共行情快照缺少数据");
    // A reply without "success" is accepted, and the entry that is no object is dropped, leaving
    // two of three.
    EXPECT_EQ(readRefreshStateReply(json(R"({"data":[{"code":"1"},2,{"code":"3"}]})")).size(), 2u);

    // Only six ASCII digits make a code, after trimming. That rules out five digits, seven digits,
    // full-width digits and the empty text, and the second 161725 is a repeat of the first.
    const std::vector<std::string> codes{" 161725 ", "16172",        "1617250", "000051",
                                         "161725",   "１６１７２５", ""};
    EXPECT_EQ(refreshStateCodes(codes, 500), (std::vector<std::string>{"161725", "000051"}));
    // The limit counts the codes that are kept, in the order they were first seen.
    EXPECT_EQ(refreshStateCodes(codes, 1), std::vector<std::string>{"161725"});
}

namespace {

// The recorder writes one entry per handler call into both lists, so the same index in each
// describes the same batch.
struct SnapshotBatchesTest : FundFetchFixture {
    const QString path = QStringLiteral("/api/funds/refresh-state");
    std::vector<std::vector<std::string>> batches;
    std::vector<std::size_t> requestsAtBatch;

    FundSnapshotBatchHandler recorder() {
        // The coroutine reaches the fixture through the lambda's capture, so the handler object
        // has to stay alive until the task it returned has ended.
        return [this](const std::vector<FundSummary>& summaries) -> QCoro::Task<> {
            std::vector<std::string> codes;
            for (const FundSummary& summary : summaries) {
                codes.push_back(summary.code());
            }
            batches.push_back(codes);
            // The number of requests sent by the time the batch is handed over. It tells handing
            // over batch by batch apart from collecting all replies first.
            requestsAtBatch.push_back(static_cast<std::size_t>(fake.hits(path)));
            co_return;
        };
    }

    // 450 codes: 161725 in the first batch, 000051 in the third.
    static std::vector<std::string> codes450() {
        std::vector<std::string> codes;
        for (int i = 0; i < 450; ++i) {
            codes.push_back(std::to_string(300000 + i));
        }
        // Replacing entries keeps the total at 450. Indexes 10 and 420 fall into 0-199 and
        // 400-449, so the middle batch holds neither known code and can fail without losing a
        // summary.
        codes[10] = "161725";
        codes[420] = "000051";
        return codes;
    }

    std::vector<std::size_t> codesPerRequest() const {
        std::vector<std::size_t> counts;
        for (const FakeHttpRequest& request : fake.requestsTo(path)) {
            counts.push_back(static_cast<std::size_t>(request.queryValue("codes").split(',').size()));
        }
        return counts;
    }
};

FakeReply failed(int code) {
    return FakeReply::json(Json{{"success", false}, {"error", "快照服务繁忙"}}, code);
}

} // namespace

// Follows one call through mixed, failing, empty and absent batches. Scripted replies are used up
// in the order of the requests, so the first script answers the first 200 codes, and so on.
TEST_F(SnapshotBatchesTest, BatchesOf200AndTheirFailureRules) {
    FundMap funds;
    funds.insertOrAssign("000051", heldRefreshSnapshot("000051", kEtfFeeder, 1, "fundgz"));
    // The second of three batches fails.
    const Json fixture = fake.fixtureJson("web_api/refresh_state.json");
    fake.script(path, FakeReply::json(Json{{"success", true}, {"data", Json::array({fixture["161725"]})}}));
    fake.script(path, failed(503));
    fake.script(path, FakeReply::json(Json{{"success", true}, {"data", Json::array({fixture["000051"]})}}));
    std::vector<std::string> codes = codes450();
    codes.push_back(" 161725 "); // a repeat once normalised
    codes.push_back("");
    const std::vector<FundSummary> all =
        runTask(service->fetchFundRefreshSnapshots(codes, funds, recorder(), FundRequestScope{}));
    // The input has 452 entries, but the repeat and the empty text are removed before it is cut
    // up, which leaves 450 = 200 + 200 + 50.
    EXPECT_EQ(codesPerRequest(), (std::vector<std::size_t>{200, 200, 50}));
    EXPECT_EQ(fake.requestsTo(path).front().header("Cache-Control"), "no-cache");
    // The failed middle batch makes no handler call, not even one with an empty list.
    EXPECT_EQ(batches, (std::vector<std::vector<std::string>>{{"161725"}, {"000051"}}));
    // Each batch is handed over before the next one is asked for.
    EXPECT_EQ(requestsAtBatch, (std::vector<std::size_t>{1, 3}));
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].name(), kEtfFeeder);
    EXPECT_EQ(all[1].dataSource(), 1); // the held ETF feeder's own source
    // 161725 is not among the held funds, so its code stands in for the name.
    EXPECT_EQ(all[0].name(), "161725");
    EXPECT_EQ(all[0].raw()["closeValuationVerifiedDate"], "2026-02-27");

    // Every batch failing: the first failure.
    batches.clear();
    fake.clearRequests();
    // The three batches fail in different ways: an HTTP status, a reply without success, and a
    // body that is no JSON. Only the first has status 503, so the check below shows which failure
    // is reported.
    fake.script(path, failed(503));
    fake.script(path, FakeReply::json(Json{{"success", false}}));
    fake.script(path, FakeReply::text("<html>"));
    const std::vector<std::string> three = codes450();
    try {
        runTask(service->fetchFundRefreshSnapshots(three, funds, recorder(), FundRequestScope{}));
        // Without this line a call that returned normally would pass the test.
        ADD_FAILURE() << "no failure";
    } catch (const HttpException& e) {
        EXPECT_EQ(e.statusCode(), 503);
    }
    EXPECT_EQ(fake.hits(path), 3);
    EXPECT_TRUE(batches.empty());

    // One batch answered (even without summaries) is enough to succeed.
    fake.clearRequests();
    fake.script(path, failed(503));
    fake.script(path, FakeReply::json(Json{{"success", true}, {"data", Json::array()}}));
    fake.script(path, failed(500));
    // The middle batch is answered with an empty list, which outweighs the two failures around it.
    // The result is empty, and the handler is not called for a batch without summaries.
    EXPECT_TRUE(
        runTask(service->fetchFundRefreshSnapshots(three, funds, recorder(), FundRequestScope{})).empty());
    EXPECT_TRUE(batches.empty());

    // No codes: no request.
    fake.clearRequests();
    EXPECT_TRUE(runTask(service->fetchFundRefreshSnapshots({" ", ""}, funds, recorder(), FundRequestScope{}))
                    .empty());
    EXPECT_EQ(fake.hits(path), 0);
}

TEST_F(SnapshotBatchesTest, AFailingHandlerEndsTheCall) {
    FundSnapshotBatchHandler failing = [](const std::vector<FundSummary>&) -> QCoro::Task<> {
        throw AppException("合并失败");
        // Not reached, but it makes the lambda a coroutine. The exception then travels in the task
        // and appears when the task is awaited, as with a handler that fails midway.
        co_return;
    };
    EXPECT_EQ(
        failureText(service->fetchFundRefreshSnapshots(codes450(), FundMap{}, failing, FundRequestScope{})),
        "合并失败");
    // A failing handler stops the call at the first batch, unlike a failing request, after which
    // the next batch is still asked for.
    EXPECT_EQ(fake.hits(path), 1);
}

TEST_F(SnapshotBatchesTest, PlatformRequest) {
    // The platform call returns the raw JSON items, before they are turned into summaries. The
    // short code and the repeat are removed; 999999 is well formed and is sent, but brings back no
    // item.
    const std::vector<Json> items = runTask(platform().fetchFundRefreshSnapshots(
        {"000051", " 161725 ", "16172", "000051", "999999"}, FundRequestScope{}));
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0]["code"], "000051");
    const FakeHttpRequest sent = fake.requestsTo(path).front();
    EXPECT_EQ(sent.queryValue("codes"), "000051,161725,999999");
    EXPECT_EQ(sent.header("Pragma"), "no-cache");

    // The 8 s receive limit.
    fake.script(path, FakeReply::failure(FakeFault::noReply));
    PendingTask<std::vector<Json>> slow(platform().fetchFundRefreshSnapshots({"161725"}, FundRequestScope{}));
    // The receive limit is armed once the client has seen its request go out, which can be after
    // the fake server counted it.
    ASSERT_TRUE(
        processEventsUntil([&] { return fake.hits(path) == 2 && clock.nextDue() == clock.now() + 8s; }));
    clock.advance(7s);
    // The condition is never true, so this simply runs events for 20 ms of real time. A request
    // that gave up too early would get the chance to show it.
    processEventsUntil([] { return false; }, std::chrono::milliseconds(20));
    EXPECT_FALSE(slow.isDone());
    clock.advance(1s);
    ASSERT_TRUE(slow.wait());
    EXPECT_THROW(slow.get(), HttpException);

    FundDataHosts noWebApi = fake.hosts();
    // Not blank as it stands, yet it counts as no address once the spaces and the slash are
    // disregarded.
    noWebApi.webApiBaseUrl = " / ";
    IoFundApiServicePlatform unconfigured(service->httpClient(), noWebApi);
    EXPECT_EQ(failureText(unconfigured.fetchFundRefreshSnapshots({"161725"}, FundRequestScope{})),
              "网页版基金接口地址未配置");
    // The codes are checked before the address: with no valid code there is nothing to ask, so a
    // platform without an address returns an empty list and does not fail.
    EXPECT_TRUE(runTask(unconfigured.fetchFundRefreshSnapshots({"16172"}, FundRequestScope{})).empty());
}
