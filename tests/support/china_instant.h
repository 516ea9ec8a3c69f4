#pragma once

#include "shared/china_time.h"

namespace varnelo::testing {

// The instant at which a clock in China shows the given fields.
inline Instant chinaInstant(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                            int microsecond = 0) {
    return ChinaWallTime::fromFields(year, month, day, hour, minute, second, microsecond).toInstant();
}

} // namespace varnelo::testing
