/*
 * Builds funds from short JSON texts and checks what comes back from the accessors, from toJson
 * and from mergeLatest. Input passes through fromJson, which settles alias keys and leaves out
 * unusable numbers, dates and names; the tests then compare single fields or the whole dumped
 * text. Merging is called on a fuller cached fund with a poorer newer one as argument, because a
 * refresh must not erase good data. The tests share nothing but the fund() helper.
 */
#include "core/json/json_text.h"
#include "data/models/fund_models.h"
#include "support/json_literal.h"

#include <gtest/gtest.h>

using varnelo::FundSummary;
using varnelo::Json;

namespace {
FundSummary fund(const char* json) {
    return FundSummary::fromJson(varnelo::testing::json(json));
}
} // namespace

TEST(FundSummary, ReadsAliasKeysAndWritesCanonicalOnes) {
    const auto f = fund(R"({"CODE":"161725","NAME":"招商白酒"})");
    EXPECT_EQ(f.code(), "161725");
    EXPECT_EQ(f.name(), "招商白酒");
    EXPECT_EQ(f.dataSource(), 1);
    EXPECT_FALSE(f.showImageChart());
    EXPECT_FALSE(f.noValuation());
    // The dump is compared as text, so key order counts: the incoming keys come first and the
    // canonical ones follow. The source number and both flags are written with their defaults
    // although the input lacked them.
    EXPECT_EQ(varnelo::dumpJson(f.toJson()),
              R"({"CODE":"161725","NAME":"招商白酒","code":"161725","name":"招商白酒","dataSource":1,)"
              R"("showImageChart":false,"noValuation":false})");
}

TEST(FundSummary, FiltersInvalidValuationsAndGrowth) {
    // A valuation of 0 is rejected, and so is growth of -100 or -101, while -99.5 further down
    // still passes with its percent sign removed.
    const auto invalid = fund(R"({"code":"1","gsz":"0","gszzl":"-100","zzl":"-101"})");
    EXPECT_FALSE(invalid.gsz());
    EXPECT_FALSE(invalid.gszzl());
    EXPECT_FALSE(invalid.zzl());
    EXPECT_FALSE(fund(R"({"gsz":"abc"})").gsz());
    EXPECT_FALSE(fund(R"({"gsz":"NaN","gszzl":"NaN"})").gsz());
    EXPECT_EQ(fund(R"({"gszzl":"-99.5%"})").gszzl(), -99.5);
    EXPECT_EQ(fund(R"({"gsz":"1.2345"})").gsz(), 1.2345);
    // syl_1y and syl_1n are both present, and year1 has to take 3.0 from the second; a result of 2
    // would mean that the wrong alias was read.
    EXPECT_EQ(fund(R"({"week":"1.5","syl_1y":2,"syl_1n":"3%"})").year1(), 3.0);
    // A null under the canonical key does not hide its alias, so the 1.5 under week is used.
    EXPECT_EQ(fund(R"({"week":"1.5","week1":null})").week1(), 1.5);
}

TEST(FundSummary, PicksACleanName) {
    struct Case {
        const char* json;
        const char* name;
    };
    // The rows fall back step by step: a garbled or blank name gives way to NAME, then to the
    // code, and without a code to a fixed placeholder.
    const Case cases[] = {
        {R"({"code":"1","name":"白酒锟","NAME":"白酒"})", "白酒"},
        {R"({"code":"1","name":"  ","NAME":"白酒"})", "白酒"},
        {R"({"code":"1","name":"锟","NAME":"閹"})", "1"},
        {R"({"name":"锟","NAME":"閹"})", "未命名基金"},
        {R"({"fund_code":"000001"})", "000001"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(fund(c.json).name(), c.name);
    }
}

TEST(FundSummary, ReadsNavDateStrictly) {
    // February 30 has the right shape but is no real day, so the date must be checked against the
    // calendar as well.
    EXPECT_FALSE(fund(R"({"jzrq":"2025-02-30"})").jzrq());
    EXPECT_FALSE(fund(R"({"jzrq":"n/a"})").jzrq());
    EXPECT_EQ(fund(R"({"jzrq":"2025-01-03 15:00:00"})").jzrq(), "2025-01-03");
}

TEST(FundSummary, DropsNullsExceptTheReminderKeys) {
    const Json written = fund(R"({"code":"1","memo":null,"reminderNavTarget":null,"gsz":"x"})").toJson();
    EXPECT_FALSE(written.contains("memo"));
    EXPECT_FALSE(written.contains("gsz"));
    ASSERT_TRUE(written.contains("reminderNavTarget"));
    EXPECT_TRUE(written["reminderNavTarget"].is_null());
    // Reading the written map gives the same fields.
    const auto again = FundSummary::fromJson(written);
    EXPECT_EQ(again.code(), "1");
    // Writing, reading and writing again must give the same text, otherwise stored funds would
    // change with each load.
    EXPECT_EQ(varnelo::dumpJson(again.toJson()), varnelo::dumpJson(written));
}

TEST(FundSummary, MergeLatestKeepsCachedDataAgainstWorseNews) {
    const auto cached = fund(R"({"code":"161725","name":"招商白酒","dwjz":1.5,"dataSource":2,)"
                             R"("history":[{"d":"2025-01-02"}],"memo":"keep"})");
    // The newer fund is poorer in several ways: its name only repeats the code, dwjz is no number,
    // history is empty, and dataSource and memo are absent. The absent dataSource must not count
    // as its default 1, which would overwrite the cached 2.
    const auto newer = fund(R"({"code":"161725","name":"161725","dwjz":"--","gsz":1.6,"history":[]})");
    const auto merged = cached.mergeLatest(newer);
    EXPECT_EQ(merged.dwjz(), 1.5);
    EXPECT_EQ(merged.gsz(), 1.6);
    EXPECT_EQ(merged.name(), "招商白酒");
    EXPECT_EQ(merged.dataSource(), 2);
    EXPECT_EQ(merged.raw()["history"].size(), 1u);
    EXPECT_EQ(merged.raw()["memo"], "keep");

    // Real news does replace the cached values, but the code stays that of the cached fund even
    // when the newer one says x.
    const auto renamed =
        cached.mergeLatest(fund(R"({"code":"x","name":"新名字","dataSource":3,"noValuation":true})"));
    EXPECT_EQ(renamed.code(), "161725");
    EXPECT_EQ(renamed.name(), "新名字");
    EXPECT_EQ(renamed.dataSource(), 3);
    EXPECT_TRUE(renamed.noValuation());
}

TEST(FundSummary, ANonFiniteNumberNeverReplacesACachedOne) {
    const auto cached = fund(R"({"code":"161725","dwjz":1.5,"jzrq":"2025-01-02","gsz":1.52,"gszzl":1.3,)"
                             R"("zzl":0.8,"lastNav":1.49,"week1":2.1,"month1":-3.4,"year1":12.5})");
    const char* keys[] = {"dwjz", "gsz", "gszzl", "zzl", "lastNav", "week1", "month1", "year1"};
    const char* texts[] = {"NaN", "Infinity", "-Infinity", "1e999"};
    for (const char* key : keys) {
        for (const char* text : texts) {
            SCOPED_TRACE(std::string(key) + " = " + text);
            // One key at a time gets a bad value, so the trace names the exact pair that failed.
            // The value is sent as text because JSON has no literal for NaN or infinity; 1e999
            // overflows a double.
            Json newer = {{"code", "161725"}};
            newer[key] = text;
            const auto merged = cached.mergeLatest(FundSummary::fromJson(newer));
            // What a save and the next load make of it.
            const auto saved = varnelo::parseJson(varnelo::dumpJson(merged.toJson()));
            ASSERT_TRUE(saved);
            // The expected value comes from the cached fund's own output, so one check serves all
            // the keys.
            EXPECT_EQ((*saved)[key], cached.toJson()[key]);
        }
    }
    // Written alone, a non-finite number is left out rather than written as null.
    const Json written = fund(R"({"code":"1","dwjz":"NaN","lastNav":"1e999"})").toJson();
    EXPECT_FALSE(written.contains("dwjz"));
    EXPECT_FALSE(written.contains("lastNav"));
}
