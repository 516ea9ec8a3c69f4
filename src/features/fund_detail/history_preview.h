#pragma once

#include "core/json/json_fwd.h"
#include "data/services/market/fund_history_document.h"

#include <QString>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace varnelo {

class FundSummary;

// The detail screen's two history tabs as plain functions: the period returns of "历史业绩" and
// the rows of the NAV table ("历史净值" and the full history screen).

// How many NAV rows the preview shows and asks for.
inline constexpr int kHistoryPreviewRows = 5;

// One NAV point of the script's trend, on its China date.
struct HistoryTrendPoint {
    std::chrono::sys_days date;
    double nav = 0;

    bool operator==(const HistoryTrendPoint&) const = default;
};

// The points of a trend list ({"x"|"date", "y"|"nav"} maps), oldest first. Dates follow the
// project's epoch rule in China time; points without a usable date or a NAV above 0 are skipped.
std::vector<HistoryTrendPoint> historyPerformanceTrendRows(const Json& value, std::chrono::sys_days today);

// The day `months` months and `years` years before `day`, carried as a calendar does: a day past
// the month's end runs into the next month (31 March − 1 month = 2 March in a leap year, 3 March
// otherwise), a month below 1 into the year before.
std::chrono::sys_days calendarDayBefore(std::chrono::sys_days day, int months, int years);

// The return in percent from the last point back to the base: the last point on or before the
// target day (the first point when none is). None with fewer than two points.
std::optional<double> calculateHistoryPerformanceReturn(const std::vector<HistoryTrendPoint>& points,
                                                        int months, int years);

// One month, three months, six months and one year, each from the first source that holds a number:
// the period-returns module, the summary, the raw map, the script's "syl_*", and last the return
// computed from the script's NAV trend (else the trend module's rows).
struct HistoryPerformanceRates {
    std::optional<double> month1;
    std::optional<double> month3;
    std::optional<double> month6;
    std::optional<double> year1;
};
HistoryPerformanceRates resolveHistoryPerformanceRates(const FundSummary& fund, std::chrono::sys_days today);

// A line of the period-return table: the value spaced ("+5.00 %") and its tone name ("muted" for
// "--", "fall" for a "-", "rise" otherwise).
struct HistoryPerformanceItem {
    QString label;
    QString value;
    QString tone;

    bool operator==(const HistoryPerformanceItem&) const = default;
};
std::array<HistoryPerformanceItem, 4> buildHistoryPerformanceItems(const FundSummary* fund,
                                                                   std::chrono::sys_days today);

// The preview page from the fund's cached history: its newest five rows, "records" (else the rows
// shown), the page count at five rows (else 1), page 1. The empty page without cached rows.
FundHistoryPage historyPreviewFromCache(const FundSummary* fund);

// A NAV row as the table shows it: "2024-03-01 星期五" (a date that does not read stays as
// stored), the NAV with four decimals, the change spaced and signed with its tone.
struct HistoryValueRowTexts {
    QString date;
    QString nav;
    QString change;
    QString changeTone;

    bool operator==(const HistoryValueRowTexts&) const = default;
};
QString historyDateCellText(const std::string& date);
HistoryValueRowTexts historyValueRowTexts(const FundHistoryRow& row);

} // namespace varnelo
