/*
 * Pins down how JSON text is written and read: plain decimal numbers, insertion-ordered objects,
 * repaired UTF-8 and refusal without exceptions. Most tests hold the output against hand-written
 * text. The broadest one feeds fixed and seeded random documents to both parseJson and nlohmann's
 * parser, then walks the two results side by side with a comparison stricter than ==. Deep
 * equality, which ignores key order, is tested last on parsed documents and bare numbers.
 */
#include "core/json/json_text.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

using varnelo::Json;

// Integral values keep ".0" so that they read back as floats, and neither large nor small
// magnitudes switch to an exponent. 0.1 + 0.2 needs all 17 digits, because fewer would read back
// as a neighbouring double.
TEST(FormatDouble, GivesShortestPlainDecimal) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {1.0, "1.0"},
        {2.5, "2.5"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {1e15, "1000000000000000.0"},
        {1e22, "10000000000000000000000.0"},
        {1e-5, "0.00001"},
        {1e-7, "0.0000001"},
        {0.1 + 0.2, "0.30000000000000004"},
        {-1.2345, "-1.2345"},
        {123456.789, "123456.789"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "Infinity"},
        {-std::numeric_limits<double>::infinity(), "-Infinity"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(varnelo::formatDouble(c.value), c.text);
    }
}

TEST(FormatDouble, ReadsBackToTheSameNumber) {
    // Includes the largest finite double and the smallest subnormal, where plain notation needs
    // the most digits on either side of the point.
    for (double value : {0.1, 1.0 / 3.0, 2.0 / 3.0, 1e-300, 1.7976931348623157e308, 5e-324, 123.456e-10}) {
        SCOPED_TRACE(value);
        const auto text = varnelo::formatDouble(value);
        EXPECT_EQ(text.find('e'), std::string::npos);
        // from_chars leaves its output untouched on failure, and no listed value is 0, so text
        // that cannot be read fails the comparison below.
        double back = 0;
        std::from_chars(text.data(), text.data() + text.size(), back);
        EXPECT_EQ(back, value);
    }
}

TEST(DumpJson, KeepsKeyOrderAndNumberKinds) {
    Json map = Json::object();
    map["z"] = 1;
    map["a"] = 1.0;
    map["m"] = Json::array({true, nullptr, "x", 1e15});
    map["z"] = 2; // reassignment keeps the key's place
    // The integer 2 and the float 1.0 stay distinguishable in the text, and z stays ahead of a
    // although it was assigned again last.
    EXPECT_EQ(varnelo::dumpJson(map), R"({"z":2,"a":1.0,"m":[true,null,"x",1000000000000000.0]})");
}

// JSON has no token for the NaN and Infinity words that formatDouble gives, so a dump must put
// null there to remain readable.
TEST(DumpJson, WritesNonFiniteNumbersAsNull) {
    Json map = Json::object();
    map["nan"] = std::numeric_limits<double>::quiet_NaN();
    map["inf"] = -std::numeric_limits<double>::infinity();
    EXPECT_EQ(varnelo::dumpJson(map), R"({"nan":null,"inf":null})");
}

TEST(DumpJson, NeverThrowsOnInvalidUtf8AndEscapesControls) {
    Json map = Json::object();
    // 0xFF can never occur in UTF-8. 0xC3 opens a two-byte sequence, but 0x28 is a plain "(" and
    // cannot continue it, so only the 0xC3 is replaced and the bracket survives.
    map["bad\xFF"] = std::string("a\xC3\x28z\n\x01\"\\");
    std::string text;
    ASSERT_NO_THROW(text = varnelo::dumpJson(map));
    EXPECT_EQ(text, "{\"bad\xEF\xBF\xBD\":\"a\xEF\xBF\xBD(z\\n\\u0001\\\"\\\\\"}");
    // What we write, nlohmann reads.
    EXPECT_TRUE(varnelo::parseJson(text).has_value());
}

TEST(ParseJson, RoundTripsThroughDump) {
    // The last number is 2^64 - 1, which fits only an unsigned 64-bit integer; passing through a
    // double would change its digits. Key b before a shows that nothing is sorted.
    const std::string text = R"({"b":[1,2.0,-3,"中文"],"a":{"x":null,"y":false},"big":18446744073709551615})";
    const auto parsed = varnelo::parseJson(text);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE((*parsed)["b"][0].is_number_integer());
    EXPECT_TRUE((*parsed)["b"][1].is_number_float());
    EXPECT_EQ(varnelo::dumpJson(*parsed), text);
}

TEST(ParseJson, RefusesBadInputWithoutThrowing) {
    // 256 levels is the deepest nesting accepted; one more is refused even though the brackets
    // balance.
    const std::string nested256 = std::string(256, '[') + std::string(256, ']');
    const std::string nested257 = std::string(257, '[') + std::string(257, ']');
    EXPECT_TRUE(varnelo::parseJson(nested256).has_value());
    EXPECT_FALSE(varnelo::parseJson(nested257).has_value());
    // Unclosed brackets are invalid at any depth; the point here is that such deep input comes
    // back as a refusal at all.
    EXPECT_FALSE(varnelo::parseJson(std::string(100000, '[')).has_value());
    EXPECT_FALSE(varnelo::parseJson("{\"a\":").has_value());
    EXPECT_FALSE(varnelo::parseJson("").has_value());
    EXPECT_FALSE(varnelo::parseJson("{} trailing").has_value());
    // Brackets inside texts do not count as nesting.
    EXPECT_TRUE(varnelo::parseJson("\"" + std::string(1000, '[') + "\"").has_value());
}

namespace {

// Same values, same key order and the same number kinds (nlohmann's == counts 1 and 1.0 equal).
void _expectSameDocument(const Json& actual, const Json& expected, const std::string& path) {
    // Comparing types first is what separates 1 from 1.0. A failed ASSERT leaves only this call,
    // so the callers go on to the remaining siblings, and path tells which element differed.
    ASSERT_EQ(actual.type(), expected.type()) << path;
    if (expected.is_object()) {
        ASSERT_EQ(actual.size(), expected.size()) << path;
        auto a = actual.begin();
        // Both iterators advance together, which the size check above makes valid. Comparing keys
        // pairwise also checks their order.
        for (auto e = expected.begin(); e != expected.end(); ++e, ++a) {
            ASSERT_EQ(a.key(), e.key()) << path;
            _expectSameDocument(a.value(), e.value(), path + "/" + e.key());
        }
    } else if (expected.is_array()) {
        ASSERT_EQ(actual.size(), expected.size()) << path;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            _expectSameDocument(actual[i], expected[i], path + "/" + std::to_string(i));
        }
    } else {
        ASSERT_EQ(actual, expected) << path;
    }
}

// A seeded document of nested maps and lists whose maps repeat some keys, as JSON text.
void _appendRandomValue(std::string& out, unsigned& seed, int depth) {
    // Every draw advances the caller's seed, so nested values continue one sequence. The result
    // uses the bits from 16 up, since the low bits of such a generator repeat quickly.
    const auto next = [&seed](unsigned range) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % range;
    };
    // Past depth 5 only kinds 0 to 5 can be drawn, all of them scalars. That ends the recursion
    // and keeps the nesting far below the parser's limit.
    const unsigned kind = depth > 5 ? next(6) : next(8);
    switch (kind) {
    case 0:
        out += "null";
        return;
    case 1:
        out += next(2) != 0 ? "true" : "false";
        return;
    case 2:
        out += std::to_string(static_cast<int>(next(2000)) - 1000);
        return;
    case 3:
        // The dot and exponent make this a float token even when its value is whole, as in 7.0e2.
        out += std::to_string(next(1000)) + "." + std::to_string(next(100)) + "e" + std::to_string(next(5));
        return;
    case 4:
        out += "\"" + std::string(next(40), 'x') + "\\u4e2d\\n\"";
        return;
    case 5:
        out += "18446744073709551615";
        return;
    case 6: {
        out += '[';
        const unsigned count = next(12);
        for (unsigned i = 0; i < count; ++i) {
            out += i > 0 ? "," : "";
            _appendRandomValue(out, seed, depth + 1);
        }
        out += ']';
        return;
    }
    default: {
        out += '{';
        const unsigned count = next(20);
        for (unsigned i = 0; i < count; ++i) {
            // Eight names for up to twenty entries: most maps repeat a key.
            out += (i > 0 ? ",\"k" : "\"k") + std::to_string(next(8)) +
                   (next(3) == 0 ? "_long_key_name\":" : "\":");
            _appendRandomValue(out, seed, depth + 1);
        }
        out += '}';
        return;
    }
    }
}

} // namespace

// parseJson builds every map and list at its final size itself: it must give what nlohmann's own
// parser gives, a repeated key keeping its first place with its last value.
TEST(ParseJson, GivesWhatNlohmannsParserGives) {
    // The number list covers the edges of the integer kinds: 2^64 - 1 is the largest unsigned
    // value, -2^63 the smallest signed one, and 2^64 fits neither. In the first text the expected
    // result is a = 3, still ahead of b.
    std::vector<std::string> texts = {
        R"({"a":1,"b":2,"a":3})",
        R"({"a":{"x":1,"x":{"y":[1,2]},"z":[]},"b":[{},[],[[{}]]],"a":{"w":-1}})",
        R"([1,-1,1.5,-0.0,1e3,18446744073709551615,-9223372036854775808,18446744073709551616])",
        R"({"\u4e2d":"\u6587\n\"","":"","long key that does not fit a short string":"long value that does not fit either"})",
        R"(42)",
        R"("text")",
        R"(null)",
        R"([[[[[[[[]]]]]]]])",
        R"({"funds":[{"code":"161725","code":"161726","dwjz":0.68,"history":[{"date":"2024-01-02","nav":1}]}]})",
    };
    for (unsigned seed = 1; seed <= 40; ++seed) {
        std::string text;
        // The generator changes its seed, so it gets a copy; otherwise it would disturb the loop
        // counter.
        unsigned state = seed;
        _appendRandomValue(text, state, 0);
        texts.push_back(std::move(text));
    }
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 200));
        const Json expected = Json::parse(text);
        const auto parsed = varnelo::parseJson(text);
        ASSERT_TRUE(parsed);
        _expectSameDocument(*parsed, expected, "");
    }
}

TEST(ParseJson, RepairsInvalidUtf8InsteadOfFailing) {
    // The lone 0xFF becomes U+FFFD, the bytes EF BF BD, and the rest of the text is kept.
    const auto parsed = varnelo::parseJson("{\"name\":\"ab\xFF\"}");
    ASSERT_TRUE(parsed);
    EXPECT_EQ((*parsed)["name"], "ab\xEF\xBF\xBD");
}

TEST(JsonDeepEquals, IgnoresKeyOrderButNotValues) {
    const auto a = *varnelo::parseJson(R"({"a":1,"b":{"x":[1,{"p":1,"q":2}],"y":"t"}})");
    // Differs from a in key order at both object levels and in writing 1 as 1.0; neither may
    // count.
    const auto sameOtherOrder = *varnelo::parseJson(R"({"b":{"y":"t","x":[1,{"q":2,"p":1}]},"a":1.0})");
    const auto listOrderDiffers = *varnelo::parseJson(R"({"a":1,"b":{"x":[{"p":1,"q":2},1],"y":"t"}})");
    // A key whose value is null is still an extra key, not the same as an absent one.
    const auto extraKey = *varnelo::parseJson(R"({"a":1,"b":{"x":[1,{"p":1,"q":2}],"y":"t"},"c":null})");
    EXPECT_FALSE(a == sameOtherOrder); // nlohmann's own == sees the order
    EXPECT_TRUE(varnelo::jsonDeepEquals(a, sameOtherOrder));
    EXPECT_FALSE(varnelo::jsonDeepEquals(a, listOrderDiffers));
    EXPECT_FALSE(varnelo::jsonDeepEquals(a, extraKey));
    EXPECT_TRUE(varnelo::jsonDeepEquals(Json(-1), Json(-1.0)));
    EXPECT_TRUE(varnelo::jsonDeepEquals(Json(std::uint64_t{5}), Json(std::int64_t{5})));
    EXPECT_FALSE(varnelo::jsonDeepEquals(Json(std::uint64_t{5}), Json(std::int64_t{-5})));
    // Text is not converted to a number for the comparison.
    EXPECT_FALSE(varnelo::jsonDeepEquals(Json("1"), Json(1)));
}
