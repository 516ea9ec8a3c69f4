/*
 * Checks how a fund search merges web results with the funds the user follows and in what order it
 * lists them. The fake market returns prepared rows or a failure and records the queries it
 * receives, and runTask drives the asynchronous search to its end.
 */
#include "app/services/fund_search_service.h"

#include "core/async/run_task.h"
#include "support/controller_fakes.h"
#include "support/json_literal.h"

#include <gtest/gtest.h>

using namespace varnelo;
using namespace varnelo::testing;

namespace {

using Strings = std::vector<std::string>;

FundSummary fund(const std::string& code, const std::string& name, const char* extra = "{}") {
    Json map = json(extra);
    map["code"] = code;
    map["name"] = name;
    return FundSummary::fromJson(map);
}

Strings listed(const std::vector<FundSummary>& funds) {
    Strings out;
    for (const FundSummary& found : funds) {
        out.push_back(found.code() + ":" + found.name());
    }
    return out;
}

class FundSearchServiceTest : public ::testing::Test {
protected:
    FakeMarketData market_;
    FundSearchService search_{market_};
};

// The padded query is matched as "00" but passed on unchanged. 000001 starts with it, 519999 has a
// name starting with it, 160001 and 519998 contain it, and 519997 matches nowhere yet stays, in
// last place. The row without a code is dropped.
TEST_F(FundSearchServiceTest, RanksCodePrefixThenNamePrefixThenContainment) {
    market_.searchRows = {
        json(R"({"code": "519997", "name": "白酒精选", "categoryDesc": "混合型"})"),
        json(R"({"code": "519998", "name": "沪深300指数"})"),
        json(R"({"code": "160001", "name": "某成长"})"),
        json(R"({"code": "", "name": "无代码"})"),
        json(R"({"code": "519999", "name": "00后主题"})"),
    };
    const auto found = runTask(search_.search(" 00 ", {fund("000001", "华夏成长")}));
    EXPECT_EQ(listed(found), (Strings{"000001:华夏成长", "519999:00后主题", "160001:某成长",
                                      "519998:沪深300指数", "519997:白酒精选"}));
    EXPECT_EQ(market_.searchCalls, (Strings{" 00 "}));
}

// Of two web rows with one code the later wins. Followed funds must match the query, so 000001 is
// left out.
TEST_F(FundSearchServiceTest, AWebResultWinsOverTheFollowedFundOfTheSameCode) {
    market_.searchRows = {json(R"({"code": "161725", "name": "网络名称"})"),
                          json(R"({"code": "161725", "name": "网络名称二"})")};
    const auto found = runTask(search_.search("1617", {fund("161725", "本地名称"), fund("000001", "无关")}));
    EXPECT_EQ(listed(found), (Strings{"161725:网络名称二"}));
}

// Matching ignores letter case, and equally ranked funds come out by code, not in the order given.
TEST_F(FundSearchServiceTest, FindsFollowedFundsWhenTheWebSearchFails) {
    market_.searchFailures.push_back(failure("基金搜索源全部失败"));
    const auto found = runTask(search_.search(
        "ETF", {fund("512880", "证券ETF"), fund("000001", "华夏成长"), fund("510300", "沪深300etf")}));
    EXPECT_EQ(listed(found), (Strings{"510300:沪深300etf", "512880:证券ETF"}));
}

// Followed funds are not listed for a blank query either.
TEST_F(FundSearchServiceTest, ABlankQuerySendsNothing) {
    EXPECT_TRUE(runTask(search_.search("   ", {fund("000001", "华夏成长")})).empty());
    EXPECT_TRUE(market_.searchCalls.empty());
}

} // namespace
