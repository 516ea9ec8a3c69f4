/*
 * Checks the China time helpers against fixed instants and texts, so results depend neither on the
 * real clock nor on the machine's zone. Conversions are tested in both directions: instants become
 * China wall fields, date keys and minutes of the day, and texts become keys or instants. The
 * parsing tests pin which inputs are refused as well as what the accepted ones give. The last test
 * covers the weekday rule, which looks at the China date alone.
 */
#include "shared/china_market.h"
#include "shared/china_time.h"
#include "support/fake_clock.h"

#include <gtest/gtest.h>

using varnelo::ChinaWallTime;
using varnelo::testing::FakeClock;
using varnelo::testing::utcInstant;

TEST(ChinaTime, ConvertsAnInstantOnceToChinaFields) {
    const auto china = varnelo::toChinaTime(utcInstant(2024, 1, 1, 16, 30));
    EXPECT_EQ(china.year(), 2024);
    EXPECT_EQ(china.month(), 1);
    EXPECT_EQ(china.day(), 2);
    EXPECT_EQ(china.hour(), 0);
    EXPECT_EQ(china.minute(), 30);
    // 16:30 UTC plus eight hours is 00:30 on 2 January 2024, a Tuesday, so the weekday has to move
    // on together with the day.
    EXPECT_EQ(china.weekday(), 2);
    // Converting back must take the eight hours off exactly once, or the round trip would land on
    // another instant.
    EXPECT_EQ(china.toInstant(), utcInstant(2024, 1, 1, 16, 30));
}

TEST(ChinaTime, DateKeysFollowChinaNotTheMachineZone) {
    // The test runs in a zone far from UTC+8 (TZ is set by the test environment).
    struct Case {
        varnelo::Instant instant;
        const char* key;
        // Whole minutes since midnight in China, seconds dropped: 15:59:59 UTC is 23:59:59 there
        // and gives 1439, and one second later the count restarts at 0 under the next key.
        int minutes;
    };
    const Case cases[] = {
        {utcInstant(2024, 3, 3, 23, 59, 59), "2024-03-04", 7 * 60 + 59}, // just before UTC midnight
        {utcInstant(2024, 3, 4, 0, 0, 0), "2024-03-04", 8 * 60},
        {utcInstant(2024, 3, 3, 15, 59, 59), "2024-03-03", 23 * 60 + 59}, // China midnight boundary
        {utcInstant(2024, 3, 3, 16, 0, 0), "2024-03-04", 0},
        {utcInstant(2024, 3, 4, 1, 15), "2024-03-04", 555},  // 09:15 China
        {utcInstant(2024, 3, 4, 10, 0), "2024-03-04", 1080}, // 18:00 China
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        FakeClock clock(c.instant);
        EXPECT_EQ(varnelo::chinaDateKey(clock), c.key);
        EXPECT_EQ(varnelo::chinaMinutesOfDay(varnelo::chinaNow(clock)), c.minutes);
    }
}

TEST(ChinaTime, NormalizesDateKeys) {
    struct Case {
        const char* input;
        // An empty string means the input is refused.
        const char* expected;
    };
    // A time or offset after the date is validated but never shifts it: 20:00 UTC on 1 January is
    // already the 2nd in China, yet the key stays 2024-01-01. An offset of +14:00 passes while
    // +14:30 voids the whole text, and a fraction is refused without seconds or with seven digits.
    const Case cases[] = {
        {" 2024-02-29 ", "2024-02-29"},
        {"2024-02-29 09:30", "2024-02-29"},
        {"2024-02-29T09:30:15.5+08:00", "2024-02-29"},
        {"2024-02-29T01:30:00Z", "2024-02-29"},
        {"", ""},
        {"2023-02-29", ""},
        {"2024-04-31", ""},
        {"2024-00-10", ""},
        {"2024-13-01", ""},
        {"2024-1-2", ""},
        {"2024-01-02T10", ""},
        {"2024-01-02T24:00", ""},
        {"2024-01-02T10:60", ""},
        {"2024-01-02T10:00:60", ""},
        {"2024-01-02T10:00+14:30", ""},
        {"2024-01-02T10:00+14:00", "2024-01-02"},
        {"2024-01-02T10:00-0930", "2024-01-02"},
        {"2024-01-02T10:00:00.1234567", ""},
        {"2024-01-02T10:00.5", ""},
        {"2024/01/02", ""},
        {"2024-01-01T20:00:00Z", "2024-01-01"},
        {"2024-01-01+08:00", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(varnelo::normalizeChinaDateKey(std::string_view(c.input)), c.expected);
    }
    EXPECT_EQ(varnelo::normalizeChinaDateKey(varnelo::Json()), "");
    // A number is not read as a date even when its digits spell one.
    EXPECT_EQ(varnelo::normalizeChinaDateKey(varnelo::Json(20240102)), "");
}

TEST(ChinaTime, ParsesDateTimesAsChinaTimeUnlessZoned) {
    const auto local = varnelo::parseChinaDateTime("2024-03-01 09:30");
    ASSERT_TRUE(local);
    EXPECT_EQ(local->hour(), 9);
    EXPECT_EQ(local->minute(), 30);
    const auto zoned = varnelo::parseChinaDateTime("2024-03-01T01:30:00Z");
    ASSERT_TRUE(zoned);
    EXPECT_EQ(*zoned, *local);
    // Unlike the date key, a date-time needs its time part.
    EXPECT_FALSE(varnelo::parseChinaDateTime("2024-03-01"));
    EXPECT_FALSE(varnelo::parseChinaDateTime("  "));
    EXPECT_FALSE(varnelo::parseChinaDateTime("2024-03-01 25:00"));
    EXPECT_EQ(varnelo::parseChinaInstant("2024-03-01 09:30"), utcInstant(2024, 3, 1, 1, 30));
    // The written offset replaces the China default: 09:30:15.5 at -05:00 is 14:30:15.5 UTC, the
    // half second being 500000 microseconds.
    EXPECT_EQ(varnelo::parseChinaInstant("2024-03-01T09:30:15.5-05:00"),
              utcInstant(2024, 3, 1, 14, 30, 15, 500000));
}

TEST(ChinaTime, WritesIsoUtcText) {
    EXPECT_EQ(varnelo::toIsoUtc(utcInstant(2024, 1, 1, 16, 30)), "2024-01-01T16:30:00.000Z");
    EXPECT_EQ(varnelo::toIsoUtc(utcInstant(2024, 1, 1, 16, 30, 5, 123000)), "2024-01-01T16:30:05.123Z");
    // The fraction has three digits for whole milliseconds and grows to six only when microseconds
    // remain.
    EXPECT_EQ(varnelo::toIsoUtc(utcInstant(2024, 1, 1, 16, 30, 5, 123456)), "2024-01-01T16:30:05.123456Z");
}

TEST(ChinaMarket, WeekdaysAndMinutes) {
    // 2024-10-01 is a Tuesday and a public holiday: without a holiday calendar it trades.
    EXPECT_TRUE(varnelo::isAshareWeekday(ChinaWallTime::fromFields(2024, 10, 1, 10)));
    // 2 and 3 March 2024 are a Saturday and a Sunday.
    EXPECT_FALSE(varnelo::isAshareWeekday(ChinaWallTime::fromFields(2024, 3, 2, 10)));
    EXPECT_FALSE(varnelo::isAshareWeekday(ChinaWallTime::fromFields(2024, 3, 3, 10)));
    EXPECT_EQ(varnelo::chinaMinutesOfDay(ChinaWallTime::fromFields(2024, 3, 3, 23, 59)), 1439);
    EXPECT_EQ(varnelo::chinaMinutesOfDay(ChinaWallTime::fromFields(2024, 3, 3, 0, 0)), 0);
    // Friday 23:30 UTC is Saturday morning in China.
    EXPECT_FALSE(varnelo::isAshareWeekday(varnelo::toChinaTime(utcInstant(2024, 3, 1, 23, 30))));
}
