#pragma once

#include "core/async/instant.h"
#include "core/json/json_fwd.h"

#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

namespace varnelo {

class Clock;

// The algorithm version: the first element of every version text.
inline constexpr int kConsecutiveTrendAlgorithmVersion = 7;
// How far past now a NAV date may lie (48 hours).
inline constexpr auto kConsecutiveTrendFutureAllowance = std::chrono::hours(48);
inline constexpr std::int64_t kConsecutiveTrendMaxDays = 10000;

// "^\d{4}-\d{2}-\d{2}$" and "^\d{6}$" (ASCII digits), made on first use.
const std::regex& consecutiveTrendDatePattern();
const std::regex& consecutiveTrendFundCodePattern();
// 1990-01-01T00:00:00 UTC: no date or time of a snapshot lies before it.
Instant consecutiveTrendMinDate();

// The trimmed date key when it is a real calendar date (YYYY-MM-DD) from 1990-01-01 on and, unless
// `allowFuture`, whose midnight UTC is at most 48 hours after now; nullopt otherwise.
std::optional<std::string> normalizeConsecutiveTrendDate(std::optional<std::string_view> value,
                                                         const Clock& clock, bool allowFuture = false);

// "7:<navDate|none>:<direction|none>:<days>:<status>".
std::string buildConsecutiveTrendVersion(std::int64_t days, const std::optional<std::string>& direction,
                                         const std::optional<std::string>& navDate, std::string_view status);

// The value converted to text without trimming (a number in its text form); empty for null or a
// missing key. The trend rules test dates, directions and versions in this form.
std::string consecutiveTrendValueText(const Json& value);

// Six ASCII digits.
bool isConsecutiveTrendFundCode(const std::string& code);

// The validity rule every reader and writer of a stored or received snapshot applies.
bool isValidConsecutiveTrendSnapshotPayload(const Json& map);

// An ISO-8601 date or date-time (a space may stand for "T"; a text without a zone is local time)
// not before 1990-01-01 UTC.
bool isValidConsecutiveTrendCalculatedAt(std::string_view text);

} // namespace varnelo
