#pragma once

#include "core/json/json_fwd.h"

#include <chrono>
#include <optional>

namespace varnelo {

// The China date of a time in the per-fund script's series (trend, rank and percentile points):
// an epoch number (milliseconds from 10^11, seconds below), a text of digits, or a date or
// date-time text (China time unless it names a zone). None when it does not read or lies outside
// 1990-01-01 .. `today` + 2 days, so no stray stamp ever reaches a chart as a far-off date.
std::optional<std::chrono::sys_days> detailSeriesDay(const Json& value, std::chrono::sys_days today);

} // namespace varnelo
