/*
 * Checks the rules that turn a fund's loosely structured JSON into the detail header: type, rank
 * tag, stars, signed percent, shortened name and badge row. Most tests are tables of small JSON
 * texts, built into a FundSummary and passed to one rule. The type, tag and star rules search
 * several sources in a fixed order, so many cases fill two sources and expect the earlier usable
 * one to win.
 */
#include "features/fund_detail/detail_header_rules.h"

#include "core/json/json.h"
#include "data/models/fund_models.h"
#include "support/json_literal.h"

#include <gtest/gtest.h>

namespace varnelo {
namespace {

// The code and name are written after parsing, so they replace any that the raw text holds. A case
// cannot vary them.
FundSummary headerRulesFund(const char* raw) {
    Json map = testing::json(raw);
    map["code"] = "161725";
    map["name"] = "测试基金";
    return FundSummary::fromJson(map);
}

// The first case lists FType before categoryDesc and still expects categoryDesc, so the order
// comes from the rule and not from the JSON. A blank text in the fund's own map gives an empty
// type, while "--" stands for no key found at all.
TEST(DetailHeaderRules, FundTypeTakesTheFirstPresentKeyPerBlockAndTheFundsOwnMapLast) {
    const struct {
        const char* name;
        const char* raw;
        const char* type;
    } cases[] = {
        {"detail's key order", R"({"detail": {"FType": "混合型", "categoryDesc": " 指数型 "}})", "指数型"},
        {"a null key moves on", R"({"detail": {"categoryDesc": null, "fund_type": "债券型"}})", "债券型"},
        // An empty text at a present key ends the block, not the key list.
        {"empty text ends the block",
         R"({"detail": {"categoryDesc": "", "FType": "混合型"}, "pingzhongdata": {"ftype": "股票型"}})",
         "股票型"},
        {"nested raw block", R"({"raw": {"detail": {"CATEGORY": "QDII"}}})", "QDII"},
        {"own raw map", R"({"detail": {"categoryDesc": ""}, "fundtype": "货币型"})", "货币型"},
        {"own empty text stays empty", R"({"FType": " "})", ""},
        {"merged FType", R"({"raw": {"FType": "FOF"}})", "FOF"},
        {"nothing known", R"({})", "--"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const FundSummary fund = headerRulesFund(c.raw);
        EXPECT_EQ(detailFundType(&fund), c.type);
    }
    EXPECT_EQ(detailFundType(nullptr), "--");
}

// Numbers, and texts that read as numbers, get two decimals and a percent sign; a text that
// already has the sign stays as it is. A list passes on its last element, again and again if
// nested: [[1, 2], [3, "12.5"]] leads to [3, "12.5"], then "12.5", then 12.50%. In a map a null
// key is passed over for the next one.
TEST(DetailHeaderRules, PercentFromAnyValue) {
    const struct {
        const char* value;
        std::optional<std::string> percent;
    } cases[] = {
        {"85.2", "85.20%"},
        {"\"85.2\"", "85.20%"},
        {"\"10%\"", "10%"},
        {"7", "7.00%"},
        {"\" 前列 \"", "前列"},
        {"\"  \"", std::nullopt},
        {"[[1, 2], [3, \"12.5\"]]", "12.50%"},
        {"[1, 2, 33]", "33.00%"},
        {"[]", std::nullopt},
        {"{\"percent\": 4.5}", "4.50%"},
        {"{\"value\": null, \"rate\": \"9%\"}", "9%"},
        {"true", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(rankPercentFromAny(testing::json(c.value)), c.percent);
    }
}

TEST(DetailHeaderRules, OverviewTagsHoldTheTypeAndTheRankTag) {
    const struct {
        const char* name;
        const char* raw;
        std::vector<std::string> tags;
    } cases[] = {
        {"beyond tag",
         R"({"detail": {"FType": "指数型"}, "pingzhongdata": {"Data_rateInSimilarPersent": [[1, 50], [2, "73.456"]]}})",
         {"指数型", ">73.46%"}},
        {"snake-case beyond",
         R"({"pingzhongdata": {"data_rate_in_similar_persent": [[2, 10]]}})",
         {">10.00%"}},
        {"unreadable beyond falls to the detail's rank",
         R"({"detail": {"FType": "指数型", "rankPercent": "85.2"}, "pingzhongdata": {"Data_rateInSimilarPersent": [[2, "x"]]}})",
         {"指数型", "同类前85.20%"}},
        {"detail rank text unchanged", R"({"detail": {"rateInSimilarPersent": "10%"}})", {"同类前10%"}},
        {"script rank", R"({"pingzhongdata": {"rank_percent": 7}})", {"同类前7.00%"}},
        {"a text that is no number",
         R"({"pingzhongdata": {"rankPercent": "前五分之一"}})",
         {"同类前前五分之一"}},
        {"nothing", R"({})", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const FundSummary fund = headerRulesFund(c.raw);
        EXPECT_EQ(overviewTags(&fund), c.tags);
    }
}

// A source with no stars, or with a star of 0, passes on to the next. The evaluation average comes
// last and is divided by 20, so 73 gives 3.65 and 60 gives 3. Results above five are cut to five.
TEST(DetailHeaderRules, StarRatingFollowsItsChain) {
    const struct {
        const char* name;
        const char* raw;
        double stars;
    } cases[] = {
        {"most stars of the ratings", R"({"rating": {"Jjpj": {"a": {"pj": "★★★★"}, "b": {"pj": " ★★★ "}}}})",
         4},
        {"seven stars are five", R"({"rating": {"Jjpj": {"a": {"pj": "★★★★★★★"}}}})", 5},
        {"no star falls to the manager",
         R"({"rating": {"Jjpj": {"a": {"pj": "暂无"}}}, "managerSnapshot": {"rows": [{"star": "3"}]}})", 3},
        {"script's manager list",
         R"({"pingzhongdata": {"Data_currentFundManager": [{"star": 2}], "star": 4}})", 2},
        {"manager without stars falls to the script key",
         R"({"managerSnapshot": {"rows": [{"star": 0}]}, "pingzhongdata": {"fundStar": "4.5"}})", 4.5},
        {"script key that is no number falls to the average",
         R"({"pingzhongdata": {"star": "高", "Data_performanceEvaluation": {"avr": 73}}})", 3.65},
        {"evaluation snapshot's average", R"({"performanceEvaluationSnapshot": {"raw": {"avr": "60"}}})", 3},
        {"clamped", R"({"pingzhongdata": {"rating": 9}})", 5},
        {"nothing", R"({})", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const FundSummary fund = headerRulesFund(c.raw);
        EXPECT_NEAR(fundStarRating(&fund), c.stars, 1e-9);
    }
    // One fill per star: 3.65 gives three full stars, one at 0.65 and one empty.
    const auto fills = ratingStarFills(3.65);
    EXPECT_EQ(fills[0], 1);
    EXPECT_EQ(fills[2], 1);
    EXPECT_NEAR(fills[3], 0.65, 1e-9);
    EXPECT_EQ(fills[4], 0);
}

TEST(DetailHeaderRules, SignedPercentPlainAndSpaced) {
    EXPECT_EQ(formatSignedPercent(std::nullopt), "--");
    EXPECT_EQ(formatSignedPercent(0.0), "+0.00%");
    EXPECT_EQ(formatSignedPercent(12.345), "+12.35%");
    EXPECT_EQ(formatSignedPercent(-1.234, true), "-1.23 %");
    EXPECT_EQ(formatSignedPercent(5.0, true), "+5.00 %");
}

// The limit is 11 visible characters: twelve lose the last and eleven stay whole. In the third
// case three combined characters and ten plain ones make 13, so two plain ones go. Counting code
// units would cut much earlier.
TEST(DetailHeaderRules, NameCutCountsWhatAReaderSees) {
    const struct {
        QString name;
        QString shown;
    } cases[] = {
        {QStringLiteral("一二三四五六七八九十甲乙"), QStringLiteral("一二三四五六七八九十甲")},
        {QStringLiteral("一二三四五六七八九十甲"), QStringLiteral("一二三四五六七八九十甲")},
        // A family emoji and a thumbs-up with its skin tone are one character each, as is e + a combining
        // accent.
        {QStringLiteral("👨‍👩‍👧👍🏽e\u0301基金基金基金基金基金"),
         QStringLiteral("👨‍👩‍👧👍🏽e\u0301基金基金基金基金")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(limitHeaderFundName(c.name), c.shown) << c.name.toStdString();
    }
}

// The steps lie at 300, 360, 380 and 430: the second field turns on at 300, one tag fits from 360,
// the third field turns on at 380 and two tags fit from 430. The last field is false just for 299
// without tags, so tags count there even when none fits.
TEST(DetailHeaderRules, BadgeRowByWidth) {
    const struct {
        double width;
        int tags;
        BadgeRowLayout layout;
    } cases[] = {
        {299, 2, {0, false, false, true}}, {299, 0, {0, false, false, false}},
        {300, 2, {0, true, false, true}},  {359, 2, {0, true, false, true}},
        {360, 2, {1, true, false, true}},  {370, 2, {1, true, false, true}},
        {380, 2, {1, true, true, true}},   {429, 2, {1, true, true, true}},
        {430, 2, {2, true, true, true}},   {430, 0, {0, true, true, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << " with " << c.tags << " tags");
        EXPECT_EQ(badgeRowLayout(c.width, c.tags), c.layout);
    }
    // A tone exists for index 5 too, beyond the two tags that the widest row above shows.
    EXPECT_EQ(overviewTagTone(0), QStringLiteral("brand"));
    EXPECT_EQ(overviewTagTone(5), QStringLiteral("info"));
}

} // namespace
} // namespace varnelo
