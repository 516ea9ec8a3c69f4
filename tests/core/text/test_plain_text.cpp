/*
 * Checks two plain text helpers with tables of input and expected result: the test for ASCII
 * digits and the clean-up of base addresses.
 */
#include "core/text/plain_text.h"

#include <gtest/gtest.h>

// A sign, point, blank or non-ASCII digit makes the whole text fail, and so does empty text.
TEST(PlainText, DigitsAreAsciiOnlyAndNeverEmpty) {
    const std::pair<const char*, bool> cases[] = {
        {"161725", true},
        {"0", true},
        {"", false},
        {"16172 ", false},
        {"-1", false},
        {"1.5", false},
        {"\xEF\xBC\x91\xEF\xBC\x92", false}, // full-width "１２"
        {"\xD9\xA1", false},                 // Arabic-Indic one
    };
    for (const auto& [text, digits] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(varnelo::isAsciiDigits(text), digits);
    }
}

// Blanks go before slashes: in the first case the slashes only become trailing once the last blank
// is removed.
TEST(PlainText, BaseAddressesLoseBlanksAndEveryTrailingSlash) {
    const std::pair<const char*, const char*> cases[] = {
        {" https://fund.example/// ", "https://fund.example"},
        {"http://127.0.0.1:8080/api/", "http://127.0.0.1:8080/api"},
        {"https://fund.example", "https://fund.example"},
        {" / ", ""},
        {"", ""},
    };
    for (const auto& [base, expected] : cases) {
        SCOPED_TRACE(base);
        EXPECT_EQ(varnelo::withoutTrailingSlash(QString::fromUtf8(base)), QString::fromUtf8(expected));
    }
}
