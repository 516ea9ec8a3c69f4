/*
 * Pins the moments at which the newest date to expect moves on: 09:15 for an estimate and 18:00
 * for an official NAV. Before its moment, and at weekends, each falls back to the weekday before.
 */
#include "data/services/refresh/ashare_calendar.h"

#include <gtest/gtest.h>

using varnelo::ChinaWallTime;

TEST(AshareCalendar, LatestExpectedDates) {
    struct Case {
        ChinaWallTime time;
        const char* valuation;
        const char* realNav;
    };
    // Times come in pairs around each switch, 09:14 and 09:15, 17:59 and 18:00. Only weekends are
    // skipped, so a holiday on a Tuesday still moves the dates.
    const Case cases[] = {
        {ChinaWallTime::fromFields(2024, 3, 4, 9, 14), "2024-03-01", "2024-03-01"}, // Monday
        {ChinaWallTime::fromFields(2024, 3, 4, 9, 15), "2024-03-04", "2024-03-01"},
        {ChinaWallTime::fromFields(2024, 3, 4, 17, 59), "2024-03-04", "2024-03-01"},
        {ChinaWallTime::fromFields(2024, 3, 4, 18, 0), "2024-03-04", "2024-03-04"},
        {ChinaWallTime::fromFields(2024, 3, 2, 12, 0), "2024-03-01", "2024-03-01"},  // Saturday
        {ChinaWallTime::fromFields(2024, 3, 3, 23, 59), "2024-03-01", "2024-03-01"}, // Sunday
        {ChinaWallTime::fromFields(2024, 3, 5, 0, 0), "2024-03-04", "2024-03-04"},
        {ChinaWallTime::fromFields(2024, 10, 1, 10, 0), "2024-10-01", "2024-09-30"}, // holiday still trades
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(varnelo::chinaWallDateKey(c.time) + " " + std::to_string(c.time.hour()));
        EXPECT_EQ(varnelo::latestExpectedValuationDate(c.time), c.valuation);
        EXPECT_EQ(varnelo::latestExpectedRealNavDate(c.time), c.realNav);
    }
}
