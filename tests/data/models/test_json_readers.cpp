/*
 * Pins down how loosely typed JSON values become text, numbers, flags and display names, and how
 * two maps are joined. The number readers answer unreadable input with an empty optional, while
 * the flag reader answers false, so the tables simply list inputs beside expected results. The map
 * tests compare dumped text, which shows at once whether a key was lost, added or replaced.
 */
#include "core/json/json_text.h"
#include "data/models/fund_models.h"
#include "support/json_literal.h"

#include <gtest/gtest.h>

#include <cmath>

using varnelo::Json;

namespace {
Json parse(const char* text) {
    return varnelo::testing::json(text);
}
} // namespace

TEST(AsString, FollowsTheTextFormOfEachKind) {
    EXPECT_EQ(varnelo::asString(Json()), "");
    EXPECT_EQ(varnelo::asString(Json(), "monthly"), "monthly");
    EXPECT_EQ(varnelo::asString(Json("  "), "monthly"), ""); // a blank text does not use the fallback
    EXPECT_EQ(varnelo::asString(Json(12)), "12");
    // A whole floating value keeps its decimal point, unlike the integer 12 above, and 1e15 is
    // spelled out instead of using an exponent.
    EXPECT_EQ(varnelo::asString(Json(1.0)), "1.0");
    EXPECT_EQ(varnelo::asString(Json(1e15)), "1000000000000000.0");
    EXPECT_EQ(varnelo::asString(Json(true)), "true");
    // The bytes are a byte order mark in front and an ideographic space behind. Both are invisible
    // in an editor, hence the escapes, and trimming must remove them along with the plain space.
    EXPECT_EQ(varnelo::asString(Json("\xEF\xBB\xBF 161725\xE3\x80\x80")), "161725");
    EXPECT_EQ(varnelo::normalizeCode(Json(" 000001 ")), "000001");
    EXPECT_EQ(varnelo::normalizeCode(Json(1)), "1"); // no padding
}

TEST(AsDouble, ReadsNumbersAndNumericTexts) {
    struct Case {
        Json value;
        std::optional<double> expected;
    };
    // A trailing percent sign is dropped without dividing by 100, so "-0.35%" gives -0.35.
    // Grouping commas, hex and an exponent without digits are refused, and a boolean is no number.
    // Text too large for a double gives infinity rather than no value, so callers that need a
    // finite number must check for it themselves.
    const Case cases[] = {
        {Json(""), std::nullopt},
        {Json("  %  "), std::nullopt},
        {Json(true), std::nullopt},
        {Json(), std::nullopt},
        {Json::array(), std::nullopt},
        {Json("-0.35%"), -0.35},
        {Json("1.25%"), 1.25},
        {Json(" 1.25 "), 1.25},
        {Json("1,234"), std::nullopt},
        {Json("--"), std::nullopt},
        {Json(3), 3.0},
        {Json(2.5), 2.5},
        {Json(".5"), 0.5},
        {Json("1."), 1.0},
        {Json("+2e3"), 2000.0},
        {Json("1e"), std::nullopt},
        {Json("0x10"), std::nullopt},
        {Json("1e400"), std::numeric_limits<double>::infinity()},
        {Json("-Infinity"), -std::numeric_limits<double>::infinity()},
        {Json("1e-400"), 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(varnelo::asDouble(c.value), c.expected);
    }
    // NaN is not equal even to itself, so it cannot be a row in the table above, where results are
    // compared with EXPECT_EQ.
    const auto nan = varnelo::asDouble(Json("NaN"));
    ASSERT_TRUE(nan);
    EXPECT_TRUE(std::isnan(*nan));
}

TEST(AsInt, ReadsWholeNumbers) {
    struct Case {
        Json value;
        std::optional<std::int64_t> expected;
    };
    // Texts and numbers follow different rules: the text "7.0" is refused, while the number 7.9 is
    // cut to 7. Cutting goes toward zero, so -2.9 gives -2 and not -3. The long run of nines
    // exceeds 64 bits and gives no value instead of a clamped one.
    const Case cases[] = {
        {Json("7"), 7},
        {Json(" 7 "), 7},
        {Json("-7"), -7},
        {Json("+7"), 7},
        {Json("7.0"), std::nullopt},
        {Json("12.5"), std::nullopt},
        {Json(""), std::nullopt},
        {Json("99999999999999999999"), std::nullopt},
        {Json(7.9), 7},
        {Json(2.9), 2},
        {Json(-2.9), -2},
        {Json(42), 42},
        {Json(false), std::nullopt},
        {Json(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(varnelo::asInt(c.value), c.expected);
    }
}

TEST(AsBool, ReadsTrueFlagsOnly) {
    struct Case {
        Json value;
        bool expected;
    };
    // Of the texts, only "TRUE " and "1" count here; "yes" does not. Numbers are true when they
    // differ from zero, which covers -1 and also NaN, because NaN compares unequal to 0.
    const Case cases[] = {
        {Json("TRUE "), true}, {Json("1"), true},       {Json("yes"), false},       {Json("0"), false},
        {Json(""), false},     {Json(0.0), false},      {Json(-1), true},           {Json(), false},
        {Json(true), true},    {Json::object(), false}, {Json(std::nan("")), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(varnelo::asBool(c.value), c.expected);
    }
}

TEST(MergeJsonMaps, NeverLetsNullOrEmptyListDestroyData) {
    // Maps are merged key by key at the inner level too: a.y keeps [1] against an empty list and
    // a.z never appears because it is null. The new key d is taken over, since 0 is a real value.
    const Json base = parse(R"({"a":{"x":1,"y":[1]},"b":[1,2]})");
    const Json incoming = parse(R"({"a":{"y":[],"z":null},"b":[],"c":null,"d":0})");
    const Json merged = varnelo::mergeJsonMapsPreserveExisting(base, incoming);
    EXPECT_EQ(varnelo::dumpJson(merged), R"({"a":{"x":1,"y":[1]},"b":[1,2],"d":0})");
    EXPECT_EQ(varnelo::dumpJson(base), R"({"a":{"x":1,"y":[1]},"b":[1,2]})"); // inputs unchanged

    // When both sides hold an empty list the key must stay; ignoring the incoming list does not
    // mean dropping the key.
    EXPECT_EQ(
        varnelo::dumpJson(varnelo::mergeJsonMapsPreserveExisting(parse(R"({"b":[]})"), parse(R"({"b":[]})"))),
        R"({"b":[]})");
    // Only two maps are merged. Here the old value is the plain number 1, so the incoming map
    // replaces it as a whole.
    EXPECT_EQ(varnelo::dumpJson(
                  varnelo::mergeJsonMapsPreserveExisting(parse(R"({"a":1})"), parse(R"({"a":{"k":2}})"))),
              R"({"a":{"k":2}})");
    // A non-empty list replaces the whole list; an empty list replaces a value of another kind.
    EXPECT_EQ(varnelo::dumpJson(varnelo::mergeJsonMapsPreserveExisting(parse(R"({"l":[1,2,3],"s":"x"})"),
                                                                       parse(R"({"l":[9],"s":[]})"))),
              R"({"l":[9],"s":[]})");
}

TEST(CloneJsonMap, CopiesDeeplyAndKeepsNumberKinds) {
    const Json source = parse(R"({"k":{"i":1,"f":1.0}})");
    Json copy = varnelo::cloneJsonMap(source);
    // The write goes into the nested map, because a shallow copy would only show there: the source
    // would then read 2 as well.
    copy["k"]["i"] = 2;
    EXPECT_EQ(source["k"]["i"], 1);
    // 1.0 must stay a floating value, otherwise asString would later give "1" instead of "1.0".
    EXPECT_TRUE(copy["k"]["f"].is_number_float());
}

TEST(Mojibake, SpotsGarbledDisplayTexts) {
    EXPECT_FALSE(varnelo::looksLikeMojibake("招商中证白酒指数(LOF)A"));
    // One marker inside otherwise readable text is enough. The next line does the same with
    // U+FFFD, the replacement character, written as bytes.
    EXPECT_TRUE(varnelo::looksLikeMojibake("招商中证锟白酒"));
    EXPECT_TRUE(varnelo::looksLikeMojibake("x\xEF\xBF\xBD"));
    EXPECT_FALSE(varnelo::looksLikeMojibake(""));
    // Garbled text is given up entirely rather than having the bad character cut out, so a caller
    // sees an empty result and can choose another name.
    EXPECT_EQ(varnelo::sanitizeDisplayText(Json("招商中证锟白酒")), "");
    EXPECT_EQ(varnelo::sanitizeDisplayText(Json(" 白酒 ")), "白酒");
    // Each marker is appended to clean text by itself, so one that is listed but not detected
    // cannot hide behind another.
    for (const auto marker : varnelo::kMojibakeMarkers) {
        EXPECT_TRUE(varnelo::looksLikeMojibake(std::string("基金") + std::string(marker)));
    }
}
