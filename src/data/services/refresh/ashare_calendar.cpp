/*
 * Finds the newest weekday whose figures should already exist at a given China wall time. Both
 * public date functions share one search and differ only in the minute of the day from which today
 * counts.
 */
#include "data/services/refresh/ashare_calendar.h"

#include "shared/china_market.h"

namespace varnelo {
namespace {

constexpr int kValuationThresholdMinutes = 555; // 09:15
constexpr int kRealNavThresholdMinutes = 1080;  // 18:00
constexpr int kMaxDaysExamined = 370;

std::string _latestTradingDate(const ChinaWallTime& time, int thresholdMinutes) {
    std::chrono::sys_days day = time.date();
    // Monday 09:00 is minute 540, below 555, so the search starts on Sunday and ends on Friday.
    if (!isAshareWeekday(time) || chinaMinutesOfDay(time) < thresholdMinutes) {
        day -= std::chrono::days(1);
    }
    const auto tradingDay = latestTradingDayOnOrBefore(day);
    return tradingDay ? dateKeyOf(*tradingDay) : std::string();
}

} // namespace

std::optional<std::chrono::sys_days> latestTradingDayOnOrBefore(std::chrono::sys_days day) {
    // The bound makes the loop end even if no day is accepted.
    for (int examined = 0; examined < kMaxDaysExamined; ++examined) {
        if (isAshareWeekday(day)) {
            return day;
        }
        day -= std::chrono::days(1);
    }
    return std::nullopt;
}

std::string latestExpectedValuationDate(const ChinaWallTime& time) {
    return _latestTradingDate(time, kValuationThresholdMinutes);
}

std::string latestExpectedRealNavDate(const ChinaWallTime& time) {
    return _latestTradingDate(time, kRealNavThresholdMinutes);
}

} // namespace varnelo
