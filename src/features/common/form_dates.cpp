/*
 * Turns dates into fixed-width YYYY-MM-DD text and back, and works out a picker's start date and
 * month page. Reading is strict, so a text it accepts is written back unchanged apart from outer
 * blanks. Invalid QDates stand for "no limit" in the range arguments.
 */
#include "features/common/form_dates.h"

#include "core/text/unicode_text.h"

#include <algorithm>
#include <string>

namespace varnelo {
namespace {

bool _isDateDigit(char c) {
    return c >= '0' && c <= '9';
}

// Expects digits only, which the caller has checked; with at most four of them the int cannot
// overflow.
int _dateNumber(std::string_view digits) {
    int value = 0;
    for (char c : digits) {
        value = value * 10 + (c - '0');
    }
    return value;
}

} // namespace

std::string formDateText(const QDate& date) {
    // Years beyond four digits would break the ten-character form that readFormDate requires, so
    // they give an empty text.
    if (!date.isValid() || date.year() < 0 || date.year() > 9999) {
        return {};
    }
    std::string text;
    const auto append = [&text](int value, int width) {
        std::string digits = std::to_string(value);
        text.append(static_cast<std::size_t>(std::max(0, width - static_cast<int>(digits.size()))), '0');
        text += digits;
    };
    append(date.year(), 4);
    text += '-';
    append(date.month(), 2);
    text += '-';
    append(date.day(), 2);
    return text;
}

std::optional<QDate> readFormDate(std::string_view text) {
    const std::string_view trimmed = trimText(text);
    // The length is tested first, which makes the fixed indexes here and below valid.
    if (trimmed.size() != 10 || trimmed[4] != '-' || trimmed[7] != '-') {
        return std::nullopt;
    }
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (!_isDateDigit(trimmed[i])) {
            return std::nullopt;
        }
    }
    const QDate date(_dateNumber(trimmed.substr(0, 4)), _dateNumber(trimmed.substr(5, 2)),
                     _dateNumber(trimmed.substr(8, 2)));
    // Well-formed texts can still name no real day, such as 2026-02-30.
    if (!date.isValid()) {
        return std::nullopt;
    }
    return date;
}

QDate datePickerStartDate(std::string_view initial, const QDate& today, const QDate& first,
                          const QDate& last) {
    const QDate wanted = readFormDate(initial).value_or(today);
    if (first.isValid() && wanted < first) {
        return first;
    }
    if (last.isValid() && wanted > last) {
        return last;
    }
    return wanted;
}

std::vector<DatePickerCell> datePickerMonthCells(int year, int month, const QDate& first, const QDate& last,
                                                 const QDate& selected) {
    std::vector<DatePickerCell> cells;
    // A month outside 1 to 12 makes this date invalid and the page empty.
    const QDate start(year, month, 1);
    if (!start.isValid()) {
        return cells;
    }
    // dayOfWeek: Monday 1 .. Sunday 7.
    cells.resize(static_cast<std::size_t>(start.dayOfWeek() - 1));
    // Days follow the leading blanks with no padding after the last: March 2026 starts on a
    // Sunday, so 6 blanks and 31 days make 37 cells.
    for (int day = 1; day <= start.daysInMonth(); ++day) {
        const QDate date(year, month, day);
        cells.push_back({.date = date,
                         .enabled = (!first.isValid() || date >= first) && (!last.isValid() || date <= last),
                         .selected = date == selected});
    }
    return cells;
}

} // namespace varnelo
