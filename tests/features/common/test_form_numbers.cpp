#include "data/models/fund_models.h"
#include "features/common/form_numbers.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

namespace varnelo {
namespace {

TEST(FormNumbers, ReadsOnlyPlainDecimalsAfterTrimming) {
    struct Case {
        std::string text;
        std::optional<double> expected;
    };
    const Case cases[] = {
        {" 1.5 ", 1.5},
        {"\u3000"
         "2\t",
         2.0}, // ideographic space from a Chinese input method
        {"1000", 1000.0},
        {"-0.25", -0.25},
        {"+3", 3.0},
        {".5", 0.5},
        {"5.", 5.0},
        {"1e3", 1000.0},
        {"1,5", std::nullopt},
        {"1,000", std::nullopt},
        {"NaN", std::nullopt},
        {"nan", std::nullopt},
        {"inf", std::nullopt},
        {"Infinity", std::nullopt},
        {"-Infinity", std::nullopt},
        {"0x10", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {".", std::nullopt},
        {"-", std::nullopt},
        {"1e", std::nullopt},
        {"12abc", std::nullopt},
        {"1.2.3", std::nullopt},
        {"１２", std::nullopt}, // full-width digits are not read as digits
        {"1e999", std::nullopt},
        // A figure above ten billion (either sign) is a typing slip, never a holding or a trade.
        {"10000000000", 1e10},
        {"-1e10", -1e10},
        {"10000000000.01", std::nullopt},
        {"1e300", std::nullopt},
        {"-1e11", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("text: [" + c.text + "]");
        EXPECT_EQ(readFormNumber(c.text), c.expected);
    }
}

// The lenient reader of stored data takes "NaN" and "Infinity" as numbers; form input must not.
TEST(FormNumbers, TextsTheLenientReaderTakesAreRefused) {
    for (const char* text : {"NaN", "Infinity", "-Infinity", " 12% "}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(asDouble(Json(text)).has_value());
        EXPECT_FALSE(readFormNumber(text).has_value());
    }
}

TEST(FormNumbers, StoredNumbersGoBackIntoFieldsInTheirShortestForm) {
    EXPECT_EQ(storedNumberFieldText(1000.0), "1000.0");
    EXPECT_EQ(storedNumberFieldText(0.1 + 0.2), "0.30000000000000004");
    EXPECT_EQ(storedNumberFieldText(1234.5678), "1234.5678");
    EXPECT_EQ(storedNumberFieldText(1e21), "1000000000000000000000.0");
    EXPECT_EQ(storedNumberFieldText(std::nullopt), "");
    EXPECT_EQ(storedNumberFieldText(std::numeric_limits<double>::quiet_NaN()), "");
    // What a field shows reads back as the same number.
    for (double value : {0.1, 1.0 / 3, 123456.789, -2.5e-7}) {
        EXPECT_EQ(readFormNumber(storedNumberFieldText(value)), value);
    }
    EXPECT_DOUBLE_EQ(roundToDecimals(0.123456, 4), 0.1235);
}

TEST(FormNumbers, FixedAndSignedFigures) {
    struct Case {
        std::optional<double> value;
        const char* fixed;
        const char* fromZero;
        const char* aboveZero;
    };
    const Case cases[] = {
        {1.005, "1.00", "+1.00", "+1.00"}, // the double just below 1.005 rounds down, as written out exactly
        {2.675, "2.67", "+2.67", "+2.67"},
        {0.125, "0.13", "+0.13", "+0.13"}, // an exact tie goes away from zero
        {12.3, "12.30", "+12.30", "+12.30"},
        {0.0, "0.00", "+0.00", "0.00"},
        {-0.001, "0.00", "+0.00", "0.00"},
        {-1.5, "-1.50", "-1.50", "-1.50"},
        {0.004, "0.00", "+0.00", "0.00"},
        {0.005, "0.01", "+0.01", "+0.01"},
        {std::nullopt, "--", "--", "--"},
        {std::numeric_limits<double>::infinity(), "--", "--", "--"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixed);
        EXPECT_EQ(formatFixed(c.value), c.fixed);
        EXPECT_EQ(formatSigned(c.value, PlusSign::fromZero), c.fromZero);
        EXPECT_EQ(formatSigned(c.value, PlusSign::aboveZero), c.aboveZero);
    }
    EXPECT_EQ(formatFixed(1234.5, 0), "1235");
    EXPECT_EQ(formatSigned(0.12345, PlusSign::aboveZero, 4), "+0.1235");
}

} // namespace
} // namespace varnelo
