#pragma once

#include "core/async/instant.h"
#include "core/json/json_fwd.h"

#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace varnelo {

class Clock;

// China wall time (UTC+8, no daylight saving): the calendar fields a clock in China shows.
// It is not an instant; convert an instant with toChinaTime, and back with toInstant.
class ChinaWallTime {
public:
    // The wall time shown in China at `instant`.
    static ChinaWallTime fromInstant(Instant instant);
    // A wall time from its fields (no conversion). Fields must form a valid date and time.
    static ChinaWallTime fromFields(int year, int month, int day, int hour = 0, int minute = 0,
                                    int second = 0, int microsecond = 0);

    int year() const;
    int month() const;
    int day() const;
    int hour() const;
    int minute() const;
    int second() const;
    int microsecond() const;
    // Monday = 1 ... Sunday = 7.
    int weekday() const;
    std::chrono::sys_days date() const;

    Instant toInstant() const;
    ChinaWallTime plus(Duration duration) const { return ChinaWallTime(wall_ + duration); }

    auto operator<=>(const ChinaWallTime&) const = default;

private:
    explicit ChinaWallTime(std::chrono::sys_time<Duration> wall)
        : wall_(wall) {}
    // The wall fields read as if they were UTC.
    std::chrono::sys_time<Duration> wall_;
};

// The current instant of `clock` as China wall time.
ChinaWallTime chinaNow(const Clock& clock);
ChinaWallTime toChinaTime(Instant instant);

// YYYY-MM-DD of the current China date.
std::string chinaDateKey(const Clock& clock);
// YYYY-MM-DD from the wall time's own fields (no conversion).
std::string chinaWallDateKey(const ChinaWallTime& time);
// YYYY-MM-DD of a calendar day.
std::string dateKeyOf(std::chrono::sys_days day);
// The calendar day of a valid date key.
std::optional<std::chrono::sys_days> parseDateKey(std::string_view key);

// A date key from a text in date or date-time form, taken as written (a zone does not move it);
// "" when the value is not a valid date or date-time.
std::string normalizeChinaDateKey(const Json& value);
std::string normalizeChinaDateKey(std::string_view text);

// Date-time text from the fund-data services; a text without a zone is China time.
std::optional<ChinaWallTime> parseChinaDateTime(std::string_view text);
std::optional<Instant> parseChinaInstant(std::string_view text);

// UTC ISO-8601 text with milliseconds (microseconds when they are not zero) and a final "Z".
std::string toIsoUtc(Instant instant);
// The wall time's own fields in the form of toIsoUtc, "Z" included ("2026-02-27T15:00:00.000Z" for
// 15:00 in China): how the cloud documents and the sync records store China wall time.
std::string chinaWallIsoText(const ChinaWallTime& time);

} // namespace varnelo
