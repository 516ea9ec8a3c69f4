// The same-type funds of the compare tab: the peer groups from the cached module or the per-fund
// script (its list form and the apostrophe literal the real script writes), names, dedupe, periods
// and the texts of a row.
#include "core/json/json.h"
#include "data/models/fund_models.h"
#include "data/services/market/pingzhong_script.h"
#include "features/fund_detail/same_type_funds.h"
#include "support/json_literal.h"
#include "support/real_fixture.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace varnelo {
namespace {

using testing::json;

// The same groups written as a JSON list and as the script's apostrophe literal.
Json listForm(const std::vector<std::vector<std::string>>& groups) {
    Json list = Json::array();
    for (const auto& group : groups) {
        list.push_back(Json(group));
    }
    return list;
}

// Gives a JSON string, not an array, so the parser has to take its text path: {{"a", "b"}, {"c"}}
// becomes "[['a','b'],['c']]". Nothing is escaped, so an entry must not hold an apostrophe itself.
Json textForm(const std::vector<std::vector<std::string>>& groups) {
    std::string text = "[";
    for (std::size_t g = 0; g < groups.size(); ++g) {
        text += g == 0 ? "[" : ",[";
        for (std::size_t e = 0; e < groups[g].size(); ++e) {
            text += (e == 0 ? "'" : ",'") + groups[g][e] + "'";
        }
        text += "]";
    }
    return Json(text + "]");
}

// Flattens each item to "code|name|change" so a failed comparison prints readable text. A missing
// change is written as "none" here because sameTypeChangeText would show it as "+0.00%", the same
// as a real zero.
std::vector<std::vector<std::string>> describe(const std::vector<SameTypeFundGroup>& groups) {
    std::vector<std::vector<std::string>> out;
    for (const SameTypeFundGroup& group : groups) {
        std::vector<std::string> entries;
        for (const SameTypeFundItem& item : group) {
            entries.push_back(item.code + "|" + item.name + "|" +
                              (item.periodChange ? sameTypeChangeText(item.periodChange) : "none"));
        }
        out.push_back(entries);
    }
    return out;
}

TEST(SameTypeFunds, BothScriptFormsGiveTheSameGroups) {
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> groups;
        std::vector<std::vector<std::string>> expected;
    };
    // The first part of an entry is the code, the last the change, and whatever lies between is
    // the name. "000001_华夏_成长_A_1.5" therefore gives the name "华夏_成长_A" and 1.5, while "000001_华夏"
    // has no part left for a change and is skipped. A change that is no finite number does not
    // cost the entry its place.
    const std::vector<Case> cases = {
        {"a name with underscores keeps them", {{"000001_华夏_成长_A_1.5"}}, {{"000001|华夏_成长_A|+1.50%"}}},
        {"two parts are skipped, a non-number change stays as none",
         {{"000001_华夏", "000002_南方_涨", "000003_易方达_-1.234"}},
         {{"000002|南方|none", "000003|易方达|-1.23%"}}},
        {"\"NaN\" and \"Infinity\" read as no change",
         {{"000004_甲_NaN", "000005_乙_Infinity", "000006_丙_0"}},
         {{"000004|甲|none", "000005|乙|none", "000006|丙|+0.00%"}}},
        {"several groups keep their first and last entries",
         {{"000001_甲_1", "000002_乙_2"}, {"000003_丙_3"}, {"000004_丁_4", "000005_戊_5"}},
         {{"000001|甲|+1.00%", "000002|乙|+2.00%"},
          {"000003|丙|+3.00%"},
          {"000004|丁|+4.00%", "000005|戊|+5.00%"}}},
        {"a group without a valid entry stays, empty",
         {{"000001_甲_1"}, {"bad"}},
         {{"000001|甲|+1.00%"}, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe(sameTypeFundGroupsOf(listForm(c.groups))), c.expected);
        EXPECT_EQ(describe(sameTypeFundGroupsOf(textForm(c.groups))), c.expected);
    }
}

TEST(SameTypeFunds, OddValuesAndCutTextsGiveWhatTheyHoldWithoutFailing) {
    struct Case {
        const char* name;
        Json value;
        std::vector<std::vector<std::string>> expected;
    };
    // The text "[[]]" makes no group at all, unlike a group whose entries are merely unusable,
    // which stays as an empty one. In both cut texts the broken tail has fewer than three parts
    // ("000002_乙", "0000"), so it adds no entry.
    const std::vector<Case> cases = {
        {"none", Json(), {}},
        {"a number", Json(3), {}},
        {"a map", json(R"({"a": 1})"), {}},
        {"a blank text", Json("  "), {}},
        {"only brackets", Json("[[]]"), {}},
        {"list elements that are no lists make no group",
         json(R"([["000001_甲_1", null, " ", 7], "x"])"),
         {{"000001|甲|+1.00%"}}},
        {"a text cut inside an entry keeps the entries before it",
         Json("[['000001_甲_1','000002_乙"),
         {{"000001|甲|+1.00%"}}},
        {"a text cut inside the second group",
         Json("[['000001_甲_1'],['000002_乙_2','0000"),
         {{"000001|甲|+1.00%"}, {"000002|乙|+2.00%"}}},
        {"quotes never left unbalanced into a name",
         Json("[['000001_甲_1'',''000002_乙_2']]"),
         {{"000001|甲|+1.00%", "000002|乙|+2.00%"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe(sameTypeFundGroupsOf(c.value)), c.expected);
    }
}

TEST(SameTypeFunds, TheCapturedScriptsLiteralIsReadAsData) {
    const Json script = parsePingzhongScript(testing::realFixture("eastmoney-pingzhongdata-161725.js"));
    // The captured value has to be a string still, otherwise the test would go through the list
    // form and prove nothing about the apostrophe literal.
    ASSERT_TRUE(script["swithSameType"].is_string());
    const auto groups = sameTypeFundGroupsOf(script["swithSameType"]);
    ASSERT_GE(groups.size(), 2u);
    // The fatal checks stop the test before front() is called on an empty list, which would be
    // undefined behaviour.
    ASSERT_FALSE(groups.front().empty());
    EXPECT_EQ(groups.front().front(), (SameTypeFundItem{"017192", "天弘中证工业有色金属", 126.86}));
    EXPECT_EQ(groups[1].front(), (SameTypeFundItem{"008326", "东财通信A", 225.87}));
    for (const SameTypeFundGroup& group : groups) {
        EXPECT_LE(group.size(), kSameTypeGroupLimit);
    }
}

TEST(SameTypeFunds, DedupeByTrimmedNameFirstWinsAndAtMostTwenty) {
    // Names are compared after trimming, so " 甲 " and "甲" are one name and the later entry goes.
    // The name of 000003 is blank once trimmed, and that entry is dropped too.
    std::vector<std::string> entries = {"000001_ 甲 _1", "000002_甲_2", "000003_ _3", "000004_乙_4"};
    std::vector<std::string> many;
    // Twenty-five different names, so the dedupe removes none of them and only the limit can
    // shorten the group. Starting at 10 keeps the codes six digits long, 100010 to 100034.
    for (int i = 0; i < 25; ++i) {
        many.push_back("1000" + std::to_string(10 + i) + "_基金" + std::to_string(i) + "_1");
    }
    const auto groups = sameTypeFundGroupsOf(listForm({entries, many}));
    ASSERT_EQ(groups.size(), 2u);
    // The entry kept is unchanged: its name keeps its blanks.
    EXPECT_EQ(describe({groups[0]}),
              (std::vector<std::vector<std::string>>{{"000001| 甲 |+1.00%", "000004|乙|+4.00%"}}));
    // The limit cuts from the end: the first twenty, 基金0 to 基金19, stay in their order.
    ASSERT_EQ(groups[1].size(), 20u);
    EXPECT_EQ(groups[1].front().name, "基金0");
    EXPECT_EQ(groups[1].back().name, "基金19");
}

TEST(SameTypeFunds, TheCachedGroupsComeFirstEvenWhenEmpty) {
    // The script holds exactly one group, so the count tells the source: 1 means the script was
    // used, 2 or 0 means the cache was.
    const Json script = json(R"({"swithSameType": [["000009_脚本_1"]]})");
    struct Case {
        const char* name;
        const char* fund;
        std::size_t groups;
    };
    // What decides is whether the snapshot has a "groups" list, not whether that list holds
    // anything. The empty second group of the first case is counted as well.
    const std::vector<Case> cases = {
        {"cached groups", R"({"code": "161725", "sameTypeSnapshot": {"groups": [["000001_缓存_1"], []]}})",
         2},
        {"a cached empty list never falls back", R"({"code": "161725", "sameTypeSnapshot": {"groups": []}})",
         0},
        {"a cache without groups falls back", R"({"code": "161725", "sameTypeSnapshot": {}})", 1},
        {"under the nested raw map", R"({"code": "161725", "raw": {"sameTypeSnapshot": {"groups": []}}})", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FundSummary fund = FundSummary::fromJson(json(c.fund));
        EXPECT_EQ(buildSameTypeFundGroups(&fund, script).size(), c.groups);
    }
    // Without a fund there is no cache to ask, so the script alone supplies the groups.
    EXPECT_EQ(buildSameTypeFundGroups(nullptr, script).size(), 1u);
}

TEST(SameTypeFunds, PeriodLabelsAndTheSelectedPeriod) {
    // Past the named periods the label is made from the index plus one: index 5 gives "周期6".
    EXPECT_EQ(sameTypePeriodLabel(0), "近1年");
    EXPECT_EQ(sameTypePeriodLabel(3), "近5年");
    EXPECT_EQ(sameTypePeriodLabel(4), "今年来");
    EXPECT_EQ(sameTypePeriodLabel(5), "周期6");
    EXPECT_EQ(sameTypePeriodLabel(11), "周期12");
    struct Case {
        int index;
        int groups;
        int shown;
    };
    // An index out of range goes back to 0, not to the nearest group: 4 of 3 groups gives 0, not
    // 2. With no groups the result is 0 as well, so a caller must still check for an empty list
    // before using it as an index.
    for (const Case& c : std::vector<Case>{{4, 3, 0}, {2, 3, 2}, {-1, 3, 0}, {0, 0, 0}, {5, 6, 5}}) {
        SCOPED_TRACE(c.index);
        EXPECT_EQ(clampSameTypePeriod(c.index, c.groups), c.shown);
    }
}

TEST(SameTypeFunds, RowTimeAndBadgeTexts) {
    struct TimeCase {
        std::optional<std::string> text;
        std::string shown;
    };
    // The rows with a time fit one rule: characters 5 to 15 are kept, which drops "2024-" in front
    // and the seconds behind. Characters are counted, not bytes, so "估值时间 " is also five and
    // leaves the eleven of "2024年05月10日". Shorter texts are shown whole, and blank or missing ones
    // become the placeholder.
    const std::vector<TimeCase> times = {
        {"2024-05-10 14:30", "05-10 14:30"},
        {"2024-05-10 14:30:59", "05-10 14:30"},
        {"2024-05-10", "2024-05-10"},
        {std::nullopt, "-- --"},
        {"  ", "-- --"},
        {"估值时间 2024年05月10日 14:30", "2024年05月10日"},
        {"短文本", "短文本"},
    };
    for (const TimeCase& c : times) {
        SCOPED_TRACE(c.text.value_or("none"));
        EXPECT_EQ(formatSameTypeTimestamp(c.text), c.shown);
    }
    // The valuation time, else the NAV date.
    const FundSummary valued = FundSummary::fromJson(json(R"({"code": "1", "gztime": "2024-05-10 14:30",
                                                             "jzrq": "2024-05-09"})"));
    const FundSummary navOnly = FundSummary::fromJson(json(R"({"code": "1", "jzrq": "2024-05-09"})"));
    EXPECT_EQ(sameTypeTimestampOf(&valued), "05-10 14:30");
    EXPECT_EQ(sameTypeTimestampOf(&navOnly), "2024-05-09");

    struct BadgeCase {
        std::optional<double> change;
        std::string text;
        bool rises;
    };
    // Zero counts as a rise, and a missing change is treated like zero in both the text and the
    // direction, so the badge always has something to show.
    for (const BadgeCase& c : std::vector<BadgeCase>{{0.0, "+0.00%", true},
                                                     {std::nullopt, "+0.00%", true},
                                                     {-1.234, "-1.23%", false},
                                                     {12.5, "+12.50%", true}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(sameTypeChangeText(c.change), c.text);
        EXPECT_EQ(sameTypeChangeRises(c.change), c.rises);
    }
}

} // namespace
} // namespace varnelo
