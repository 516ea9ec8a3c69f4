#pragma once

#include "core/json/json_fwd.h"

#include <cstdint>
#include <optional>
#include <string>

namespace varnelo {

// The statuses of a consecutive-trend snapshot; any other text makes a payload invalid.
inline constexpr const char* kTrendStatusConfirmed = "confirmed";
inline constexpr const char* kTrendStatusInsufficient = "insufficient";
inline constexpr const char* kTrendStatusIncomplete = "incomplete";
inline constexpr const char* kTrendStatusUnsupported = "unsupported";
inline constexpr const char* kTrendStatusUnavailable = "unavailable";
// The only provider a valid snapshot is measured on.
inline constexpr const char* kTrendSourceEastmoney = "eastmoney";

// A fund's consecutive rise/fall streak ending on its latest official NAV date, as computed by the
// web API or locally. A plain value; fromJson reads leniently and does not validate (test the map
// with isValidConsecutiveTrendSnapshotPayload).
struct ConsecutiveTrendSnapshot {
    std::string code;
    // "up" or "down"; absent unless confirmed.
    std::optional<std::string> direction;
    std::int64_t days = 0;
    std::optional<std::string> navDate;
    std::string status = kTrendStatusUnavailable;
    std::string source;
    std::string version;
    std::string calculatedAt;

    static ConsecutiveTrendSnapshot fromJson(const Json& map);
    // The eight keys in order; an absent direction or navDate is null.
    Json toJson() const;
    bool isConfirmed() const;

    bool operator==(const ConsecutiveTrendSnapshot&) const = default;
};

} // namespace varnelo
