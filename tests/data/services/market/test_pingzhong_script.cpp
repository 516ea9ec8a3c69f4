/*
 * Checks the reader that takes listed variables out of a fund script and returns them as one JSON
 * map, without running the script. Short scripts are compared as whole maps to fix how values,
 * quotes, comments and names are read, and damaged scripts show that one broken literal does not
 * hide later assignments. Two captured scripts then confirm the names and types found in real
 * data. Each test parses its own text and shares no state with the others.
 */
#include "core/json/json_text.h"
#include "data/services/market/pingzhong_script.h"
#include "support/json_literal.h"
#include "support/real_fixture.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace varnelo;
using varnelo::testing::json;
using varnelo::testing::realFixture;

TEST(PingzhongScript, ValuesAreReadAsDataNeverRun) {
    struct Case {
        const char* what;
        const char* script;
        const char* expected; // the whole map
    };
    // Values that are JSON or plain numbers become data, so +1e2 gives 100.0; others, such as
    // 0x1F, stay as their text. The expected text with the function calls uses the raw-string
    // delimiter j because it contains a parenthesis followed by a quote, which would end an
    // ordinary raw string early.
    const Case cases[] = {
        {"a quoted number stays text", R"(var syl_1y="0.34";)", R"({"syl_1y":"0.34"})"},
        {"unquoted integer, decimal and word", "var fund_minsg = 3; var syl_1n=1.5;var fund_type = 股票型 ;",
         R"({"syl_1n":1.5,"fund_minsg":3,"fund_type":"股票型"})"},
        {"signs, exponents and non-numbers", "var syl_1z=-2;var syl_3y=+1e2;var syl_6y=0x1F;var FType=NaN;",
         R"({"syl_1z":-2,"syl_3y":100.0,"syl_6y":"0x1F","FType":"NaN"})"},
        {"apostrophes give the text between them", "var fundType='混合型';", R"({"fundType":"混合型"})"},
        {"escapes stay as written", R"(var fS_name="a\"b";)", R"({"fS_name":"a\\\"b"})"},
        {"a function call comes back as its text",
         "var ftype = (function(){ return ['x'] })();var syl_1y=(function(){return 1})();",
         R"j({"syl_1y":"(function(){return 1})()","ftype":"(function(){ return ['x'] })()"})j"},
        {"a ';' inside a string does not end the value",
         R"(var Data_grandTotal = [{"name":"a;b","data":[[1,2]]}];var stockCodesNew = "x;y";)",
         R"({"Data_grandTotal":[{"name":"a;b","data":[[1,2]]}],"stockCodesNew":"x;y"})"},
        {"nor one inside an apostrophe list, which is no JSON", "var swithSameType=[['a;b','c\\';d']];",
         R"({"swithSameType":"[['a;b','c\\';d']]"})"},
        {"nor one inside a comment", "var syl_1y = /* 1;2 */ 5 // x;\n;",
         R"({"syl_1y":"/* 1;2 */ 5 // x;"})"},
        {"a string left open on its line ends there", "var fS_name = \"abc\n;var syl_1y=2;",
         R"({"syl_1y":2,"fS_name":"\"abc"})"},
        {"the first assignment counts", "var syl_1y=1;var syl_1y=2;", R"({"syl_1y":1})"},
        {"an assignment without an end does not count", "var syl_1y=1", R"({})"},
        {"empty values give no entry", "var syl_1y= ;var syl_3y=\"\";", R"({"syl_3y":""})"},
        {"fS_name is not name, and names are case-sensitive",
         R"(var fS_name="A";var Name="B";var name ="C";)", R"({"name":"C","fS_name":"A"})"},
        {"names must be whole", "var syl_1yy=1;var xsyl_1y=2;var syl_1y\n=\t3;", R"({"syl_1y":3})"},
        {"white space of any kind", "var\u3000syl_1y\u00a0=\u20035;", R"({"syl_1y":5})"},
        {"unlisted variables are ignored", "var ishb=false;var fS_code=\"161725\";", R"({})"},
        {"an empty text", "", R"({})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Json variables = parsePingzhongScript(c.script);
        // The whole map is compared, so an entry too many fails just like a missing one.
        EXPECT_TRUE(jsonDeepEquals(variables, json(c.expected))) << dumpJson(variables);
    }
}

TEST(PingzhongScript, OneDamagedValueCostsOnlyItself) {
    // A literal or comment still open at the end of the text ends at its own line end, so the values
    // after it are read; the filler has no ";" and no quote, like a long damaged tail.
    std::string filler;
    // 100000 lines of 10 bytes make about 1 MB between the open literal and the value wanted. No
    // semicolon or quote in it can end the damaged value early.
    for (int i = 0; i < 100000; ++i) {
        filler += "x = x + 1\n";
    }
    struct Case {
        const char* what;
        // A std::string and not a char pointer, since some scripts are joined with the filler at
        // run time.
        std::string script;
        Json syl1y;
    };
    const Case cases[] = {
        {"an unclosed backtick", "var name = `abc;\n" + filler + "var syl_1y = 4;", 4},
        {"an unclosed backtick at the very end", "var syl_1y = 4;var name = `abc", 4},
        {"an unclosed block comment", "/* header;\n" + filler + "var syl_1y = 4;", 4},
        {"an unclosed block comment inside a value", "var name = 1 /* x;\nvar syl_1y = 4;", 4},
        {"an unclosed double quote", "var name = \"abc;\n" + filler + "var syl_1y = 4;", 4},
        {"a backtick that closes keeps spanning lines", "var syl_1y = `a;\nb`;var syl_3y = 2;", "`a;\nb`"},
        {"a block comment that closes keeps spanning lines", "var syl_1y = 1 /* a;\nb */;", "1 /* a;\nb */"},
        {"a stray backtick after a closed pair", "var syl_3y = `a`;var name = `b;\nvar syl_1y = 4;", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Json variables = parsePingzhongScript(c.script);
        // Looked up with a null default, because the map is const and may lack the key. A lost
        // value then shows up as a plain mismatch, along with the dump.
        EXPECT_EQ(variables.value("syl_1y", Json()), c.syl1y) << dumpJson(variables);
    }
    // The text after a stray backtick keeps its own literals: a ";" inside a later string stays in it.
    const Json quoted = parsePingzhongScript("var name = `a\nvar fS_name = \"x;y\";var syl_1y = 4;");
    // If the stray backtick swallowed the quotes after it, the semicolon in "x;y" would count as
    // the end of the value and cut this text short.
    EXPECT_EQ(quoted.value("fS_name", Json()), "x;y");
    EXPECT_EQ(quoted.value("syl_1y", Json()), 4);
}

TEST(PingzhongScript, MapFollowsTheLookUpOrder) {
    const Json variables = parsePingzhongScript("var syl_1n=1;var Data_netWorthTrend=[];var name=2;");
    std::vector<std::string> keys;
    for (const auto& [key, value] : variables.items()) {
        keys.push_back(key);
    }
    // The script assigns syl_1n first, yet Data_netWorthTrend comes out first, so script order is
    // not kept. It is not alphabetical either, as "name" would then stand before "syl_1n". Readers
    // that take the first match can rely on this order.
    EXPECT_EQ(keys, (std::vector<std::string>{"Data_netWorthTrend", "syl_1n", "name"}));
}

TEST(PingzhongScript, RealScriptsGiveAllTheirVariables) {
    // Both captured scripts (raw, and reformatted) assign every listed variable but these.
    const std::set<std::string> unassigned{"syl_1z", "fund_minsg_text", "fund_type", "fundType",
                                           "FType",  "ftype",           "name"};
    std::set<std::string> assigned;
    for (const std::string_view name : kPingzhongScriptVariables) {
        if (!unassigned.contains(std::string(name))) {
            assigned.emplace(name);
        }
    }
    // Fixes the number of names expected from the captures. When a variable is added to the list,
    // this stops the test until it is decided whether the scripts assign it.
    ASSERT_EQ(assigned.size(), 21u);
    struct Case {
        const char* file;
        const char* name;
        const char* syl1y;
        // Null means that the manager's name is not checked for that script.
        const char* firstManager;
    };
    const Case cases[] = {
        {"eastmoney-pingzhongdata-161725.js", "招商中证白酒指数(LOF)A", "0.34", "侯昊"},
        {"eastmoney-pingzhongdata-000004-reformatted.js", "中海可转债债券C", "5.0773", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const Json variables = parsePingzhongScript(realFixture(c.file));
        std::set<std::string> names;
        for (const auto& [key, value] : variables.items()) {
            names.insert(key);
        }
        // Equal sets: no expected variable may be missing, and none of those listed as unassigned
        // may turn up.
        EXPECT_EQ(names, assigned);
        EXPECT_EQ(variables["fS_name"], c.name);
        EXPECT_EQ(variables["syl_1y"], c.syl1y); // quoted in the script: text
        for (const char* list :
             {"Data_netWorthTrend", "Data_ACWorthTrend", "Data_grandTotal", "Data_rateInSimilarPersent",
              "Data_currentFundManager", "Data_fundSharesPositions", "stockCodesNew"}) {
            EXPECT_TRUE(variables[list].is_array() && !variables[list].empty()) << list;
        }
        for (const char* object : {"Data_performanceEvaluation", "Data_assetAllocation",
                                   "Data_fluctuationScale", "Data_holderStructure"}) {
            EXPECT_TRUE(variables[object].is_object()) << object;
        }
        // Apostrophe-quoted lists are no JSON: kept as their text.
        EXPECT_TRUE(variables["swithSameType"].is_string());
        EXPECT_TRUE(variables["swithSameType"].get<std::string>().starts_with("[['"));
        const Json& point = variables["Data_netWorthTrend"].back();
        // The time is in whole milliseconds and must not become a floating-point number; the NAV
        // may be either kind of number.
        EXPECT_TRUE(point["x"].is_number_integer());
        EXPECT_TRUE(point["y"].is_number());
        if (c.firstManager) {
            EXPECT_EQ(variables["Data_currentFundManager"][0]["name"], c.firstManager);
        }
    }
    // Copied out of the map, which is a temporary and gone after this statement.
    const Json newest =
        parsePingzhongScript(realFixture("eastmoney-pingzhongdata-161725.js"))["Data_netWorthTrend"];
    EXPECT_EQ(newest.back()["y"], 0.6867);
    // This instant is 16:00 UTC on 2026-02-25, which is midnight in UTC+8. Taking the UTC date
    // would put the point one day early.
    EXPECT_EQ(newest.back()["x"], 1772035200000); // 2026-02-26 in China
}

TEST(PingzhongScript, InvalidUtf8IsRepairedNotTrusted) {
    // Each bad byte becomes one U+FFFD, so \xff\xfe gives two. The lone lead byte \xc3 must not
    // take the closing quote with it, or the second value would never end. The space before b also
    // matters to C++: b is a hex digit and would otherwise be read as part of the escape.
    const Json variables = parsePingzhongScript("var fS_name=\"a\xff\xfe b\";var syl_1y=\"\xc3\";");
    EXPECT_EQ(variables["fS_name"], "a\xEF\xBF\xBD\xEF\xBF\xBD b");
    EXPECT_EQ(variables["syl_1y"], "\xEF\xBF\xBD");
}
