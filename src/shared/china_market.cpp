/*
 * Turns China wall times into minutes since midnight and tells weekdays from weekends by ISO
 * numbering, where Saturday is 6.
 */
#include "shared/china_market.h"

namespace varnelo {

int chinaMinutesOfDay(const ChinaWallTime& time) {
    return time.hour() * 60 + time.minute();
}

bool isAshareWeekday(const ChinaWallTime& time) {
    return time.weekday() <= 5;
}

bool isAshareWeekday(std::chrono::sys_days day) {
    const unsigned isoWeekday = std::chrono::weekday(day).iso_encoding();
    return isoWeekday <= 5;
}

} // namespace varnelo
