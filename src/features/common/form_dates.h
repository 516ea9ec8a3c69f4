#pragma once

#include <QDate>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnelo {

// Dates typed or picked in forms: always YYYY-MM-DD, zero-padded (4, 2 and 2 digits).
std::string formDateText(const QDate& date);
// A YYYY-MM-DD text (blanks at both ends removed) naming a real calendar date; none otherwise.
std::optional<QDate> readFormDate(std::string_view text);

// The date a picker opens on: `initial` read as a date, else `today`, kept within first..last.
QDate datePickerStartDate(std::string_view initial, const QDate& today, const QDate& first,
                          const QDate& last);

// One cell of a month page of the date picker; weeks start on Monday. Cells before the first of the
// month are blanks (no date).
struct DatePickerCell {
    std::optional<QDate> date;
    bool enabled = false;
    bool selected = false;
    bool operator==(const DatePickerCell&) const = default;
};
// The cells of `year`-`month`: leading blanks, then every day, enabled within first..last.
std::vector<DatePickerCell> datePickerMonthCells(int year, int month, const QDate& first, const QDate& last,
                                                 const QDate& selected);

} // namespace varnelo
