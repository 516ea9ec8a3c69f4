#pragma once

#include <chrono>

namespace varnelo {

// A point on the UTC time line, to the microsecond. China wall time is a separate type
// (ChinaWallTime), so a value cannot be shifted by eight hours twice.
using Instant = std::chrono::sys_time<std::chrono::microseconds>;
using Duration = std::chrono::microseconds;

} // namespace varnelo
