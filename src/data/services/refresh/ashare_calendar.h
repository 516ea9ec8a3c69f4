#pragma once

#include "shared/china_time.h"

#include <chrono>
#include <optional>
#include <string>

namespace varnelo {

// Date key of the newest trading day whose intraday estimate should exist at China wall time `time`
// (that day counts from 09:15).
std::string latestExpectedValuationDate(const ChinaWallTime& time);

// Date key of the newest trading day whose official NAV should exist at China wall time `time`
// (that day counts from 18:00).
std::string latestExpectedRealNavDate(const ChinaWallTime& time);

// The newest Monday-to-Friday day on or before `day`, looking back at most 370 days.
std::optional<std::chrono::sys_days> latestTradingDayOnOrBefore(std::chrono::sys_days day);

} // namespace varnelo
