#include "features/fund_detail/fund_detail_blocks.h"

#include "core/json/json.h"
#include "shared/china_time.h"

#include <gtest/gtest.h>

namespace varnelo {
namespace {

std::chrono::sys_days detailBlocksDay(const char* key) {
    return *parseDateKey(key);
}

TEST(DetailSeriesDay, ReadsEpochNumbersAsChinaDatesWithinTheWindow) {
    const auto today = detailBlocksDay("2024-06-14");
    struct Case {
        Json value;
        const char* expected; // "" for none
    };
    const Case cases[] = {
        {Json(978307200000LL), "2001-01-01"},  // milliseconds before 2001 stay milliseconds
        {Json(978307200LL), "2001-01-01"},     // the same instant in seconds
        {Json("978307200000"), "2001-01-01"},  // a text of digits
        {Json(1718294400000LL), "2024-06-14"}, // 2024-06-13T16:00Z is the 14th in China
        {Json(99999999999LL), ""},             // 10^11 - 1 reads as seconds: year 5138
        {Json(-86400000LL), ""},               // before 1990
        {Json(1e16), ""},                      // far beyond the window
        {Json("2024-06-16"), "2024-06-16"},    // today + 2 days still counts
        {Json("2024-06-17"), ""},
        {Json("2024-03-01 15:00:00"), "2024-03-01"},
        {Json("abc"), ""},
        {Json(), ""},
        {Json(std::nan("")), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.dump());
        const auto day = detailSeriesDay(c.value, today);
        if (std::string(c.expected).empty()) {
            EXPECT_FALSE(day.has_value());
        } else {
            ASSERT_TRUE(day.has_value());
            EXPECT_EQ(dateKeyOf(*day), c.expected);
        }
    }
}

} // namespace
} // namespace varnelo
