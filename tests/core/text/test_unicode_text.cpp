#include "core/text/unicode_text.h"

#include <gtest/gtest.h>

TEST(TrimText, RemovesUnicodeWhiteSpaceOnly) {
    struct Case {
        const char* input;
        const char* expected;
    };
    const Case cases[] = {
        {"  abc  ", "abc"},
        {"\t\n\r\v\fabc", "abc"},
        {"\xEF\xBB\xBF"
         "000001",
         "000001"}, // U+FEFF byte-order mark
        {"\xE3\x80\x80"
         "基金\xE3\x80\x80",
         "基金"}, // U+3000 ideographic space
        {"\xC2\xA0"
         "1.25\xC2\xA0",
         "1.25"}, // U+00A0
        {"\xE2\x80\x8A"
         "x\xE2\x80\xA8",
         "x"}, // U+200A, U+2028
        {"a b", "a b"},
        {"\xE2\x80\x8B"
         "x",
         "\xE2\x80\x8B"
         "x"}, // U+200B is not white space
        {"   ", ""},
        {"", ""},
        {"x\xFF ", "x\xFF"}, // an invalid byte is kept, the blank trimmed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(varnelo::trimText(c.input), c.expected);
    }
}

TEST(RepairUtf8, ReplacesInvalidSequences) {
    EXPECT_TRUE(varnelo::isValidUtf8("中文 ok"));
    EXPECT_FALSE(varnelo::isValidUtf8("\xED\xA0\x80")); // a surrogate
    EXPECT_FALSE(varnelo::isValidUtf8("\xE4\xB8"));     // cut short
    EXPECT_EQ(varnelo::repairUtf8("a\xE4\xB8"), "a\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(varnelo::repairUtf8("中"), "中");
}

// Text order is UTF-16 code unit order: it differs from byte (code point) order only between
// U+E000..U+FFFF and characters above U+FFFF, which UTF-16 writes as surrogates (U+D800..U+DFFF).
TEST(Utf16Less, OrdersByUtf16CodeUnits) {
    struct Case {
        const char* a;
        const char* b;
        bool less;
    };
    const Case cases[] = {
        {"", "a", true},
        {"a", "", false},
        {"a", "ab", true},
        {"000001", "000002", true},
        {"a", "a", false},
        {"B", "a", true},
        {"\xE5\x9F\xBA", "\xE9\x87\x91", true},     // U+57FA before U+91D1
        {"\xF0\x9F\x98\x80", "\xEF\xBC\xA1", true}, // U+1F600 (D83D DE00) before U+FF21
        {"\xEF\xBC\xA1", "\xF0\x9F\x98\x80", false},
        {"\xF0\x90\x80\x80", "\xEE\x80\x80", true},     // U+10000 before U+E000
        {"\xED\x9F\xBF", "\xF0\x90\x80\x80", true},     // U+D7FF before U+10000
        {"x\xF0\x9F\x98\x80", "x\xEF\xBF\xBF", true},   // after a common prefix
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x81", true}, // two supplementary characters
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        EXPECT_EQ(varnelo::utf16Less(c.a, c.b), c.less);
    }

    std::vector<std::string> texts = {"\xEF\xBC\xA1", "b", "\xF0\x9F\x98\x80", "a", "\xE5\x9F\xBA"};
    varnelo::sortInTextOrder(texts);
    EXPECT_EQ(texts,
              (std::vector<std::string>{"a", "b", "\xE5\x9F\xBA", "\xF0\x9F\x98\x80", "\xEF\xBC\xA1"}));
}
