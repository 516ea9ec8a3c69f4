/*
 * Checks how form dates pass between text and QDate and how the month picker applies a date range.
 * The first three tests call the free functions for parsing, the start date and the month grid.
 * The last drives one DatePickerModel through a session, where each step relies on the selection
 * and page left by the one before. Both ends of a range count as inside it.
 */
#include "features/common/date_picker_model.h"
#include "features/common/form_dates.h"

#include <QStringList>
#include <QVariantMap>
#include <gtest/gtest.h>

namespace varnelo {
namespace {

TEST(FormDates, ReadsAndWritesZeroPaddedCalendarDates) {
    EXPECT_EQ(formDateText(QDate(2026, 3, 2)), "2026-03-02");
    EXPECT_EQ(formDateText(QDate(987, 12, 31)), "0987-12-31");
    EXPECT_EQ(formDateText(QDate()), "");
    struct Case {
        const char* text;
        QDate expected;
    };
    // Spaces around the text are accepted, but single-digit months, other separators and a time
    // suffix are not.
    const Case cases[] = {
        {"2026-03-02", QDate(2026, 3, 2)}, {" 2024-02-29 ", QDate(2024, 2, 29)},
        {"2026-02-29", QDate()}, // not a leap year
        {"2026-13-01", QDate()},           {"2026-3-2", QDate()},
        {"2026/03/02", QDate()},           {"20260302", QDate()},
        {"2026-03-02T00:00", QDate()},     {"", QDate()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A rejected text has no value, which becomes a null QDate here so that it can be compared
        // with the table.
        EXPECT_EQ(readFormDate(c.text).value_or(QDate()), c.expected);
    }
}

TEST(FormDates, PickerStartsOnTheFieldsDateOrTodayWithinItsRange) {
    const QDate first(2000, 1, 1);
    const QDate today(2026, 3, 2);
    // Here today is both the fallback for unreadable text and the end of the range.
    EXPECT_EQ(datePickerStartDate("2025-06-30", today, first, today), QDate(2025, 6, 30));
    EXPECT_EQ(datePickerStartDate("", today, first, today), today);
    EXPECT_EQ(datePickerStartDate("NaN", today, first, today), today);
    // A readable date outside the range moves to the nearer end instead of falling back to today.
    EXPECT_EQ(datePickerStartDate("1999-12-31", today, first, today), first);
    EXPECT_EQ(datePickerStartDate("2027-01-01", today, first, today), today);
}

TEST(FormDates, MonthPageStartsOnMondayAndDisablesDaysOutsideTheRange) {
    // 1 March 2026 is a Sunday: six blanks before it.
    const auto cells =
        datePickerMonthCells(2026, 3, QDate(2026, 3, 3), QDate(2026, 3, 30), QDate(2026, 3, 10));
    // Day d sits at index 5 + d after the six blanks, so 10 March is cell 15. The assertion stops
    // the test before a shorter list could be indexed past its end.
    ASSERT_EQ(cells.size(), 6U + 31U);
    EXPECT_FALSE(cells[5].date.has_value());
    EXPECT_EQ(cells[6].date, QDate(2026, 3, 1));
    EXPECT_FALSE(cells[6].enabled);
    EXPECT_FALSE(cells[7].enabled);      // 2 March, before the first date
    EXPECT_TRUE(cells[8].enabled);       // 3 March
    EXPECT_TRUE(cells[6 + 9].selected);  // 10 March
    EXPECT_TRUE(cells[6 + 29].enabled);  // 30 March
    EXPECT_FALSE(cells[6 + 30].enabled); // 31 March, after the last date
    // June 2026 starts on a Monday: no blanks.
    EXPECT_EQ(datePickerMonthCells(2026, 6, {}, {}, {}).front().date, QDate(2026, 6, 1));
    EXPECT_TRUE(datePickerMonthCells(2026, 13, {}, {}, {}).empty());
}

TEST(FormDates, PickerPagesStayWithinTheRangeAndPickOnlyDatesInIt) {
    DatePickerModel picker;
    picker.setFirstDate("2000-01-01");
    picker.setLastDate("2026-03-02");
    picker.start("", "2026-03-02");
    EXPECT_EQ(picker.title(), "2026年3月");
    EXPECT_EQ(picker.selectedDate(), "2026-03-02");
    // Only the caller's today is marked.
    QStringList marked;
    // Every marked cell is collected, so a second mark would fail the comparison too.
    for (const QVariant& cell : picker.cells()) {
        if (cell.toMap().value("today").toBool()) {
            marked.push_back(cell.toMap().value("date").toString());
        }
    }
    EXPECT_EQ(marked, QStringList{"2026-03-02"});
    // The last date falls in the page shown, so there is no later page and moving on leaves the
    // title unchanged.
    EXPECT_FALSE(picker.canShowNext());
    picker.showNextMonth();
    EXPECT_EQ(picker.title(), "2026年3月");
    picker.select("2026-03-05"); // after the last date
    EXPECT_EQ(picker.selectedDate(), "2026-03-02");
    picker.showPreviousMonth();
    EXPECT_EQ(picker.title(), "2026年2月");
    picker.select("2026-02-14");
    EXPECT_EQ(picker.selectedDate(), "2026-02-14");

    // Starting again keeps the range set earlier, whose first date lies in this month.
    picker.start("2000-01-20", "2026-03-02");
    EXPECT_EQ(picker.title(), "2000年1月");
    EXPECT_FALSE(picker.canShowPrevious());
}

} // namespace
} // namespace varnelo
