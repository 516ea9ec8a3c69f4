#pragma once

#include "core/async/instant.h"

#include <QString>

#include <exception>
#include <optional>
#include <utility>

namespace varnelo {

// The rules and texts of the profile page that need no state: form validation, how a failure is
// worded for the user, and the figures of the status and settings rows.

// A whole e-mail address: something without blanks or "@", "@", a domain holding a dot.
bool isProfileEmail(const QString& text);
// 6 to 32 of a-z, 0-9 and "_" (the caller lower-cases first).
bool isProfileUsername(const QString& text);
// 8 to 128 UTF-16 code units, as typed.
bool isProfilePasswordLength(const QString& password);
// At least 4 UTF-16 code units after trimming.
bool isProfileCodeLength(const QString& code);

// The line a failed sign-in, code request or registration shows. Only the texts of our own
// failures reach the page; anything else gives `fallback` (a foreign failure's text may hold an
// address or a header).
QString formatLoginError(const std::exception_ptr& failure, const QString& fallback);
// The snack bar of a failed manual sync.
QString formatSyncError(const std::exception_ptr& failure);

// "yyyy-MM-dd HH:mm" in China wall time, or `none`.
QString formatProfileStatusTime(const std::optional<Instant>& instant, const QString& none);
// "2.0 分钟" (the settings row) and "2 分钟" / "0.5 分钟" (the drop-down).
QString refreshIntervalSubtitle(double minutes);
QString refreshIntervalOptionLabel(double minutes);

// Hour and minute of a stored reminder time; 14 and 30 stand in for parts that do not read.
std::pair<int, int> reminderTimeParts(const QString& time);
// "HH:MM" with leading zeros.
QString reminderTimeText(int hour, int minute);

} // namespace varnelo
