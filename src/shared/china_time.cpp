/*
 * Keeps China wall time as a time point whose UTC reading gives the fields on a Chinese clock, and
 * reads and writes its text forms. Parsing is layered: a digit reader feeds the calendar-day
 * check, which feeds the strict date-time parser, whose result the instant parser combines with a
 * zone. Date keys keep the day as written, while parsed instants and wall times follow a zone in
 * the text and fall back to UTC+8. Malformed text gives an empty optional or an empty string.
 */
#include "shared/china_time.h"

#include "core/async/clock.h"
#include "core/text/plain_text.h"
#include "core/text/unicode_text.h"

#include <cstdio>

namespace varnelo {
namespace {

using namespace std::chrono;

// Added on the way to wall time and subtracted on the way to an instant; the signs must stay
// opposite for a round trip to hold. It is also the zone of text that names none.
constexpr auto kChinaOffset = hours(8);

// The flags tell an absent part from a zero one. Midnight and a bare date both have hour 0; "Z"
// and a missing zone both have zoneMinutes 0, yet the first means UTC and the second China time.
struct _DateTimeParts {
    sys_days date;
    bool hasTime = false;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int microsecond = 0;
    bool hasZone = false;
    int zoneMinutes = 0; // east of UTC
};

// Reads exactly count digits. The length is checked before a character is touched, so callers may
// pass a position at the end of the text. After a false return, value may hold a partial number.
bool _digits(std::string_view text, std::size_t pos, std::size_t count, int& value) {
    if (pos + count > text.size()) {
        return false;
    }
    value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (!isAsciiDigit(text[i])) {
            return false;
        }
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

// "^\d{4}-\d{2}-\d{2}$" that names a real calendar day.
std::optional<sys_days> _calendarDate(std::string_view text) {
    int y = 0;
    int m = 0;
    int d = 0;
    if (text.size() != 10 || !_digits(text, 0, 4, y) || text[4] != '-' || !_digits(text, 5, 2, m) ||
        text[7] != '-' || !_digits(text, 8, 2, d)) {
        return std::nullopt;
    }
    // The pattern alone does not make a day: 2026-02-30 has the right shape and fails ok().
    const year_month_day ymd{year(y), month(static_cast<unsigned>(m)), day(static_cast<unsigned>(d))};
    if (!ymd.ok()) {
        return std::nullopt;
    }
    return sys_days(ymd);
}

// The strict date or date-time form: a date, optionally "T" hh:mm[:ss[.f{1,6}]] and a zone
// ("Z" or +hh[:]mm) after the time. Field ranges are checked too.
std::optional<_DateTimeParts> _parseDateTimeText(std::string_view text) {
    if (text.size() < 10) {
        return std::nullopt;
    }
    const auto date = _calendarDate(text.substr(0, 10));
    if (!date) {
        return std::nullopt;
    }
    _DateTimeParts parts{*date};
    std::size_t pos = 10;
    if (pos == text.size()) {
        return parts;
    }
    // The order of these tests keeps the indexing in range: the hour digits prove that pos + 2
    // exists, and only then is pos + 3 compared with the size.
    if (text[pos] != 'T' || !_digits(text, pos + 1, 2, parts.hour) || pos + 3 >= text.size() ||
        text[pos + 3] != ':' || !_digits(text, pos + 4, 2, parts.minute)) {
        return std::nullopt;
    }
    parts.hasTime = true;
    pos += 6;
    if (pos < text.size() && text[pos] == ':') {
        if (!_digits(text, pos + 1, 2, parts.second)) {
            return std::nullopt;
        }
        pos += 3;
        if (pos < text.size() && text[pos] == '.') {
            ++pos;
            int count = 0;
            int fraction = 0;
            while (pos < text.size() && isAsciiDigit(text[pos]) && count < 6) {
                fraction = fraction * 10 + (text[pos] - '0');
                ++pos;
                ++count;
            }
            if (count == 0) {
                return std::nullopt;
            }
            // Scales the digits to microseconds: ".5" reads as 5 and is multiplied by ten five
            // times to 500000. A seventh digit is left unread above and fails the whole text at
            // the final length check.
            for (int i = count; i < 6; ++i) {
                fraction *= 10;
            }
            parts.microsecond = fraction;
        }
    }
    if (pos < text.size()) {
        if (text[pos] == 'Z') {
            parts.hasZone = true;
            ++pos;
        } else if (text[pos] == '+' || text[pos] == '-') {
            const int sign = text[pos] == '-' ? -1 : 1;
            int zoneHours = 0;
            int zoneMinutes = 0;
            if (!_digits(text, pos + 1, 2, zoneHours)) {
                return std::nullopt;
            }
            pos += 3;
            if (pos < text.size() && text[pos] == ':') {
                ++pos;
            }
            if (!_digits(text, pos, 2, zoneMinutes)) {
                return std::nullopt;
            }
            pos += 2;
            // Offsets run from -14:00 to +14:00. The sign covers hours and minutes together, so
            // "-05:30" becomes -(5 * 60 + 30) = -330.
            if (zoneHours > 14 || zoneMinutes > 59 || (zoneHours == 14 && zoneMinutes != 0)) {
                return std::nullopt;
            }
            parts.hasZone = true;
            parts.zoneMinutes = sign * (zoneHours * 60 + zoneMinutes);
        }
    }
    if (pos != text.size()) {
        return std::nullopt;
    }
    // The digit reader lets any two digits through, so 24:00 and a leap second of 60 are turned
    // away here.
    if (parts.hour > 23 || parts.minute > 59 || parts.second > 59) {
        return std::nullopt;
    }
    return parts;
}

std::string _replaceFirstBlank(std::string_view text) {
    std::string out(text);
    if (const auto blank = out.find(' '); blank != std::string::npos) {
        out[blank] = 'T';
    }
    return out;
}

std::optional<Instant> _parseInstant(std::string_view raw) {
    const std::string_view trimmed = trimText(raw);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    const std::string text =
        trimmed.find('T') == std::string_view::npos ? _replaceFirstBlank(trimmed) : std::string(trimmed);
    const auto parts = _parseDateTimeText(text);
    // A zone is only read after a time of day, so a bare date is not a date-time.
    if (!parts || !parts->hasTime) {
        return std::nullopt;
    }
    // Local time minus the zone gives UTC: 15:00 without a zone is 07:00 UTC, and 15:00 with
    // "+09:00" is 06:00 UTC.
    const auto zone = parts->hasZone ? minutes(parts->zoneMinutes) : duration_cast<minutes>(kChinaOffset);
    const auto local = parts->date + hours(parts->hour) + minutes(parts->minute) + seconds(parts->second) +
                       microseconds(parts->microsecond);
    return Instant(local - zone);
}

} // namespace

ChinaWallTime ChinaWallTime::fromInstant(Instant instant) {
    return ChinaWallTime(instant + kChinaOffset);
}

ChinaWallTime ChinaWallTime::fromFields(int y, int mo, int d, int h, int mi, int s, int us) {
    const sys_days date{std::chrono::year(y) / std::chrono::month(static_cast<unsigned>(mo)) /
                        std::chrono::day(static_cast<unsigned>(d))};
    return ChinaWallTime(date + hours(h) + minutes(mi) + seconds(s) + microseconds(us));
}

// Floor rounds towards the past, so a time before 1970 still falls on its own day, and the time
// since midnight that the clock fields are taken from is never negative.
std::chrono::sys_days ChinaWallTime::date() const {
    return floor<days>(wall_);
}

int ChinaWallTime::year() const {
    return static_cast<int>(year_month_day(date()).year());
}
int ChinaWallTime::month() const {
    return static_cast<int>(static_cast<unsigned>(year_month_day(date()).month()));
}
int ChinaWallTime::day() const {
    return static_cast<int>(static_cast<unsigned>(year_month_day(date()).day()));
}
int ChinaWallTime::hour() const {
    return static_cast<int>(hh_mm_ss(wall_ - date()).hours().count());
}
int ChinaWallTime::minute() const {
    return static_cast<int>(hh_mm_ss(wall_ - date()).minutes().count());
}
int ChinaWallTime::second() const {
    return static_cast<int>(hh_mm_ss(wall_ - date()).seconds().count());
}
int ChinaWallTime::microsecond() const {
    return static_cast<int>((wall_ - floor<seconds>(wall_)).count());
}
// The ISO encoding makes Sunday 7 rather than 0; isAshareWeekday relies on that when it tests for
// at most 5.
int ChinaWallTime::weekday() const {
    return static_cast<int>(std::chrono::weekday(date()).iso_encoding());
}

Instant ChinaWallTime::toInstant() const {
    return Instant(wall_ - kChinaOffset);
}

ChinaWallTime chinaNow(const Clock& clock) {
    return ChinaWallTime::fromInstant(clock.now());
}

ChinaWallTime toChinaTime(Instant instant) {
    return ChinaWallTime::fromInstant(instant);
}

std::string chinaDateKey(const Clock& clock) {
    return chinaWallDateKey(chinaNow(clock));
}

std::string chinaWallDateKey(const ChinaWallTime& time) {
    return dateKeyOf(time.date());
}

// Zero padding keeps the keys at ten characters for years 0 to 9999, so comparing them as text
// also orders them by date.
std::string dateKeyOf(std::chrono::sys_days day) {
    const year_month_day ymd(day);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    return buf;
}

std::optional<std::chrono::sys_days> parseDateKey(std::string_view key) {
    return _calendarDate(key);
}

std::string normalizeChinaDateKey(std::string_view raw) {
    const std::string_view text = trimText(raw);
    if (text.empty()) {
        return {};
    }
    if (text.size() == 10 && text[4] == '-' && text[7] == '-') {
        int ignored = 0;
        if (_digits(text, 0, 4, ignored) && _digits(text, 5, 2, ignored) && _digits(text, 8, 2, ignored)) {
            return _calendarDate(text) ? std::string(text) : std::string();
        }
    }
    const std::string candidate = _replaceFirstBlank(text);
    if (!_parseDateTimeText(candidate)) {
        return {};
    }
    // The first ten characters are the date as written: "2026-02-27T23:30:00Z" gives 2026-02-27,
    // although a clock in China already shows 07:30 on the 28th.
    return candidate.substr(0, 10);
}

std::string normalizeChinaDateKey(const Json& value) {
    if (!value.is_string()) {
        // No number, boolean or container has the text form of a date.
        return {};
    }
    return normalizeChinaDateKey(std::string_view(value.get_ref<const std::string&>()));
}

std::optional<ChinaWallTime> parseChinaDateTime(std::string_view text) {
    const auto instant = _parseInstant(text);
    if (!instant) {
        return std::nullopt;
    }
    return toChinaTime(*instant);
}

std::optional<Instant> parseChinaInstant(std::string_view text) {
    return _parseInstant(text);
}

std::string toIsoUtc(Instant instant) {
    const auto day = floor<days>(instant);
    const hh_mm_ss time(instant - day);
    const auto micros = (instant - floor<seconds>(instant)).count();
    char buf[48];
    const int n = std::snprintf(
        buf, sizeof buf, "%sT%02d:%02d:%02d.", dateKeyOf(day).c_str(), static_cast<int>(time.hours().count()),
        static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
    std::string out(buf, static_cast<std::size_t>(n));
    char frac[8];
    // The width follows the value: 120000 microseconds print as "120", 120500 as "120500".
    if (micros % 1000 == 0) {
        std::snprintf(frac, sizeof frac, "%03d", static_cast<int>(micros / 1000));
    } else {
        std::snprintf(frac, sizeof frac, "%06d", static_cast<int>(micros));
    }
    out += frac;
    out += 'Z';
    return out;
}

// parseChinaInstant takes the final "Z" as UTC, so reading this text back that way gives an
// instant eight hours after the real one.
std::string chinaWallIsoText(const ChinaWallTime& time) {
    // The wall fields read as if they were UTC are exactly the instant eight hours later.
    return toIsoUtc(time.toInstant() + kChinaOffset);
}

} // namespace varnelo
