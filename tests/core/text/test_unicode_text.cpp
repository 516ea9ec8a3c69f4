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
