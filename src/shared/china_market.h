#pragma once

#include "shared/china_time.h"

namespace varnelo {

// hour * 60 + minute of the wall time's own fields (0 to 1439).
int chinaMinutesOfDay(const ChinaWallTime& time);

// Monday to Friday. There is no holiday calendar: public holidays count as trading days.
bool isAshareWeekday(const ChinaWallTime& time);
bool isAshareWeekday(std::chrono::sys_days day);

} // namespace varnelo
