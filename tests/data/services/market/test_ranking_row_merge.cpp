// The field-by-field merge of a ranking row with the row of the same fund in the page cached before.
#include "data/models/fund_models.h"
#include "data/services/market/ranking_row_merge.h"
#include "support/json_literal.h"

#include <gtest/gtest.h>

using namespace varnelo;
using namespace varnelo::testing;

// Each case merges one row with one fallback row and checks a single key of the result. A value
// counts only if it can be read: "", "--", blanks, "n/a" and "NaN" are passed over, and the search
// goes on through the new row's aliases before it reaches the fallback.
TEST(RankingRowMerge, FieldsComeFromTheNewRowThenTheFallback) {
    struct Case {
        const char* name;
        const char* row;
        const char* fallback;
        const char* key;
        const char* expected;
    };
    const Case cases[] = {
        {"empty estimate takes the fallback's", R"({"bzdm":"1","gsz":""})", R"({"bzdm":"1","gsz":1.2345})",
         "gsz", "1.2345"},
        {"percent text", R"({"bzdm":"1","gszzl":"2.31%"})", R"({"bzdm":"1"})", "gszzl", "2.31"},
        {"-- falls through", R"({"bzdm":"1","gszzl":"--"})", R"({"bzdm":"1","gszzl":"1.10"})", "gszzl",
         "1.1"},
        {"-- in both is null", R"({"bzdm":"1","gszzl":"--"})", R"({"bzdm":"1","gszzl":"--"})", "gszzl",
         "null"},
        {"upper-case date of the fallback", R"({"bzdm":"1","jzrq":"  "})",
         R"({"bzdm":"1","JZRQ":"2026-03-02"})", "jzrq", R"("2026-03-02")"},
        {"change alias ahead of any fallback value", R"({"bzdm":"1","NAVCHGRT":-0.5})",
         R"({"bzdm":"1","zzl":3})", "zzl", "-0.5"},
        {"fallback's change alias", R"({"bzdm":"1"})", R"({"bzdm":"1","rzdf":"0.7"})", "zzl", "0.7"},
        {"previous NAV", R"({"bzdm":"1"})", R"({"bzdm":"1","LASTNAV":"1.01"})", "lastNav", "1.01"},
        {"a text that is no number is skipped", R"({"bzdm":"1","dwjz":"n/a","DWJZ":2})", R"({"bzdm":"1"})",
         "dwjz", "2.0"},
        {"NaN text reads as nothing", R"({"bzdm":"1","gsz":"NaN"})", R"({"bzdm":"1","gsz":1.5})", "gsz",
         "1.5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Json fallback = json(c.fallback);
        const Json merged = mergeRankingRowWithFallback(json(c.row), &fallback);
        // Comparing dumped text checks the type as well as the value: the fallback's text "1.10"
        // has to come out as the number 1.1, while a date keeps its quotes.
        EXPECT_EQ(dumpJson(merged[c.key]), c.expected);
        // Every merged key is present after a merge, as null where neither row has a value, so
        // readers need not tell missing from empty.
        for (const char* key : kRankingMergedKeys) {
            EXPECT_TRUE(merged.contains(key)) << key;
        }
    }
}

TEST(RankingRowMerge, PagesMergeByCode) {
    const std::vector<Json> fallback{json(R"({"bzdm":"000001","gsz":1.0,"extra":"kept"})"),
                                     json(R"({"FCODE":"000002","gsz":2.0})"),
                                     json(R"({"bzdm":"000001","gsz":1.5})"), json(R"({"bzdm":"","gsz":9})")};
    // The three rows cover a null estimate, a code unknown to the fallback page and a row with no
    // estimate key at all.
    const std::vector<Json> rows{json(R"({"bzdm":"000001","gsz":null,"jjjc":"A"})"),
                                 json(R"({"bzdm":"000003","gsz":3.0})"), json(R"({"bzdm":"000002"})")};
    const std::vector<Json> merged = mergeRankingRowsWithFallback(rows, &fallback);
    // The result follows the new rows in number and order; fallback rows without a partner, such
    // as the one with a blank code, add nothing.
    ASSERT_EQ(merged.size(), 3u);
    // The later of two fallback rows of one code wins; the fallback's other keys come along.
    EXPECT_EQ(merged[0]["gsz"], 1.5);
    // The new row's own name survives, and the fallback's "extra" is not carried over.
    EXPECT_EQ(merged[0]["jjjc"], "A");
    EXPECT_FALSE(merged[0].contains("extra"));
    // A code the fallback page lacks keeps its own keys only.
    EXPECT_EQ(merged[1], rows[1]);
    // Found through the fallback's "FCODE".
    EXPECT_EQ(merged[2]["gsz"], 2.0);
    // Without a fallback page the rows come back untouched, with no null keys filled in.
    EXPECT_EQ(mergeRankingRowsWithFallback(rows, nullptr), rows);
}

TEST(RankingRowMerge, CodesAndSummaries) {
    const Json row = json(R"({"bzdm":"","FCODE":"000001","jjjc":"基金A","gsz":"1.2","jzzzl":-0.3})");
    // Only a null falls through to the next key when a summary is made.
    EXPECT_EQ(mapRankingRow(row).code(), "");
    // Unlike the summary, this reader also passes over an empty "bzdm" and goes on to "FCODE".
    EXPECT_EQ(extractRankingRowCode(row), "000001");
    const FundSummary summary =
        mapRankingRow(json(R"({"FCODE":"000001","SHORTNAME":"B","GSZ":1.2,"RZDF":0.4})"));
    EXPECT_EQ(summary.code(), "000001");
    EXPECT_EQ(summary.name(), "B");
    EXPECT_EQ(summary.gsz(), 1.2);
    EXPECT_EQ(summary.zzl(), 0.4);
}
