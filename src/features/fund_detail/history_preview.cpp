/*
 * Derives the history preview of a fund from its summary: four period returns, the newest cached
 * NAV rows and their ready cell texts. A return is taken from the first stored figure that reads
 * as a finite number and is computed from the NAV trend when none does. The rows come separately
 * from the cached history object, and historyValueRowTexts formats them one by one. Values that
 * cannot be read count as absent instead of failing.
 */
#include "features/fund_detail/history_preview.h"

#include "core/json/json.h"
#include "core/json/json_text.h"
#include "data/models/fund_models.h"
#include "features/common/form_numbers.h"
#include "features/fund_detail/detail_header_rules.h"
#include "features/fund_detail/fund_detail_blocks.h"
#include "features/fund_detail/fund_history_cache.h"
#include "shared/china_time.h"

#include <algorithm>
#include <cmath>

namespace varnelo {
namespace {

std::optional<double> _rateOf(const Json& map, std::string_view key) {
    return finiteNumber(asDouble(jsonField(map, key)));
}

// The comma fold runs left to right and calls a source only while nothing is found, so an
// expensive source can stand last at no cost. A rate of 0 counts as found.
template <typename... Sources>
std::optional<double> _firstRate(Sources... sources) {
    std::optional<double> found;
    ((found = found ? found : sources()), ...);
    return found;
}

// Judged by the finished text, not the number, so the colour cannot disagree with the sign on
// screen.
QString _performanceTone(const std::string& text) {
    if (text == "--") {
        return QStringLiteral("muted");
    }
    return text.starts_with('-') ? QStringLiteral("fall") : QStringLiteral("rise");
}

} // namespace

std::vector<HistoryTrendPoint> historyPerformanceTrendRows(const Json& value, std::chrono::sys_days today) {
    std::vector<HistoryTrendPoint> points;
    if (!value.is_array()) {
        return points;
    }
    for (const Json& element : value) {
        if (!element.is_object()) {
            continue;
        }
        const Json& x = jsonField(element, "x");
        // "date" is consulted when "x" is null or gives no day.
        std::optional<std::chrono::sys_days> day = x.is_null() ? std::nullopt : detailSeriesDay(x, today);
        if (!day) {
            day = detailSeriesDay(jsonField(element, "date"), today);
        }
        std::optional<double> nav = finiteNumber(asDouble(jsonField(element, "y")));
        // "nav" replaces a "y" that is no finite number, not one that is 0: such a row is dropped
        // below, as the return later divides by the NAV.
        if (!nav) {
            nav = finiteNumber(asDouble(jsonField(element, "nav")));
        }
        if (!day || !nav || *nav <= 0) {
            continue;
        }
        points.push_back({*day, *nav});
    }
    // Stable, so rows of the same day keep their input order and the later one wins, both as the
    // newest point and as the base.
    std::stable_sort(points.begin(), points.end(),
                     [](const HistoryTrendPoint& a, const HistoryTrendPoint& b) { return a.date < b.date; });
    return points;
}

// The day of the month is added to the first of the target month and may run over: 31 March less
// one month is 1 February plus 30 days, which is 3 March in a common year.
std::chrono::sys_days calendarDayBefore(std::chrono::sys_days day, int months, int years) {
    using namespace std::chrono;
    const year_month_day date(day);
    // Months counted from year 0 so that a month below 1 runs into the year before.
    const int monthIndex =
        (static_cast<int>(date.year()) - years) * 12 + static_cast<int>(unsigned(date.month())) - 1 - months;
    // Division truncates towards zero, so a negative index needs the -11 to round down: -1 gives
    // year -1 and month 12.
    const int yearValue = monthIndex >= 0 ? monthIndex / 12 : (monthIndex - 11) / 12;
    const int monthValue = monthIndex - yearValue * 12 + 1;
    const sys_days first =
        year_month_day(year(yearValue), month(static_cast<unsigned>(monthValue)), std::chrono::day(1));
    return first + std::chrono::days(static_cast<int>(unsigned(date.day())) - 1);
}

// Expects points sorted by date with NAVs above 0, as historyPerformanceTrendRows returns them.
// The result is in percent: from 1.00 to 1.20 gives 20.
std::optional<double> calculateHistoryPerformanceReturn(const std::vector<HistoryTrendPoint>& points,
                                                        int months, int years) {
    if (points.size() < 2) {
        return std::nullopt;
    }
    const HistoryTrendPoint& last = points.back();
    const std::chrono::sys_days target = calendarDayBefore(last.date, months, years);
    // The base is the last point on or before the target day. When the series starts later than
    // that, its first point stays the base and the return covers the shorter span.
    const HistoryTrendPoint* base = &points.front();
    for (const HistoryTrendPoint& point : points) {
        if (point.date > target) {
            break;
        }
        base = &point;
    }
    return (last.nav - base->nav) / base->nav * 100;
}

HistoryPerformanceRates resolveHistoryPerformanceRates(const FundSummary& fund, std::chrono::sys_days today) {
    const Json& pingzhong = pingzhongdataOf(&fund);
    const Json& periodReturnsField = detailRawField(&fund, "periodReturns");
    // Static, so that the reference below has an object to bind to when "periodReturns" is no
    // object.
    static const Json kEmpty = Json::object();
    const Json& periodReturns = periodReturnsField.is_object() ? periodReturnsField : kEmpty;

    // The trend is read only when a line falls through to it.
    std::optional<std::vector<HistoryTrendPoint>> points;
    auto computed = [&](int months, int years) {
        // The months and years are copied because the outer call has ended by the time the inner
        // function runs.
        return [&, months, years]() -> std::optional<double> {
            if (!points) {
                const Json& trend = jsonField(pingzhong, "Data_netWorthTrend");
                const Json& series = detailRawField(&fund, "trendSeries");
                // "trendSeries" is read when this is not a non-empty array; an array whose
                // elements are all unusable does not fall through to it.
                if (trend.is_array() && !trend.empty()) {
                    points = historyPerformanceTrendRows(trend, today);
                } else if (series.is_object()) {
                    points = historyPerformanceTrendRows(jsonField(series, "rows"), today);
                } else {
                    // An empty list marks the trend as looked for, so the next period does not
                    // search again.
                    points.emplace();
                }
            }
            return finiteNumber(calculateHistoryPerformanceReturn(*points, months, years));
        };
    };
    auto raw = [&](std::string_view key) {
        return [&fund, key] { return finiteNumber(asDouble(detailRawField(&fund, key))); };
    };
    auto from = [](const Json& map, std::string_view key) {
        return [&map, key] { return _rateOf(map, key); };
    };
    auto value = [](std::optional<double> number) { return [number] { return finiteNumber(number); }; };

    HistoryPerformanceRates rates;
    // Mind the keys: "syl_1y" feeds the one-month rate, while "syl_1n" feeds the one-year rate.
    rates.month1 = _firstRate(from(periodReturns, "month"), value(fund.month1()), raw("month1"),
                              raw("syl_1y"), from(pingzhong, "syl_1y"), computed(1, 0));
    rates.month3 = _firstRate(from(periodReturns, "month3"), raw("month3"), raw("syl_3y"),
                              from(pingzhong, "syl_3y"), computed(3, 0));
    rates.month6 = _firstRate(from(periodReturns, "month6"), raw("month6"), raw("syl_6y"),
                              from(pingzhong, "syl_6y"), computed(6, 0));
    rates.year1 = _firstRate(from(periodReturns, "year1"), value(fund.year1()), raw("year1"), raw("syl_1n"),
                             from(pingzhong, "syl_1n"), computed(0, 1));
    return rates;
}

std::array<HistoryPerformanceItem, 4> buildHistoryPerformanceItems(const FundSummary* fund,
                                                                   std::chrono::sys_days today) {
    // Without a fund the four items are still built, each with an absent rate.
    const HistoryPerformanceRates rates =
        fund ? resolveHistoryPerformanceRates(*fund, today) : HistoryPerformanceRates{};
    auto item = [](const char* label, std::optional<double> rate) {
        const std::string text = formatSignedPercent(rate, true);
        return HistoryPerformanceItem{QString::fromUtf8(label), QString::fromStdString(text),
                                      _performanceTone(text)};
    };
    return {item("近一月", rates.month1), item("近三月", rates.month3), item("近六月", rates.month6),
            item("近一年", rates.year1)};
}

FundHistoryPage historyPreviewFromCache(const FundSummary* fund) {
    const Json& history = detailRawField(fund, "history");
    if (!history.is_object()) {
        return {};
    }
    std::vector<FundHistoryRow> rows = historyAllRowsFromCache(history);
    if (rows.size() > static_cast<std::size_t>(kHistoryPreviewRows)) {
        rows.resize(kHistoryPreviewRows);
    }
    if (rows.empty()) {
        return {};
    }
    FundHistoryPage page;
    // Falls back to the rows left after the cut above, and must read their number before they are
    // moved into the page.
    page.records = asInt(jsonField(history, "records")).value_or(static_cast<std::int64_t>(rows.size()));
    page.pages = historyPages(history, kHistoryPreviewRows).value_or(1);
    page.page = 1;
    page.rows = std::move(rows);
    return page;
}

QString historyDateCellText(const std::string& date) {
    const std::optional<std::chrono::sys_days> day =
        parseDateKey(normalizeChinaDateKey(std::string_view(date)));
    // A date that cannot be parsed is shown as it came.
    if (!day) {
        return QString::fromStdString(date);
    }
    static const char* const kWeekdays[] = {"一", "二", "三", "四", "五", "六", "日"};
    const std::chrono::year_month_day ymd(*day);
    // The ISO encoding runs from 1 for Monday to 7 for Sunday, so Sunday becomes index 6, the last
    // name.
    const unsigned weekday = std::clamp(std::chrono::weekday(*day).iso_encoding(), 1U, 7U) - 1;
    auto twoDigits = [](unsigned value) {
        return QString::number(value).rightJustified(2, QLatin1Char('0'));
    };
    return QString::number(static_cast<int>(ymd.year())) + QLatin1Char('-') +
           twoDigits(unsigned(ymd.month())) + QLatin1Char('-') + twoDigits(unsigned(ymd.day())) +
           QStringLiteral(" 星期") + QString::fromUtf8(kWeekdays[weekday]);
}

HistoryValueRowTexts historyValueRowTexts(const FundHistoryRow& row) {
    HistoryValueRowTexts texts;
    texts.date = historyDateCellText(row.date);
    texts.nav = QString::fromStdString(formatFixed(row.nav, 4));
    // Growth is tested for being finite as well as present, since a row can reach this function
    // from elsewhere than the cache reader.
    if (!row.growth || !std::isfinite(*row.growth)) {
        texts.change = QStringLiteral("--");
        texts.changeTone = QStringLiteral("muted");
    } else {
        const std::string change = formatSigned(row.growth, PlusSign::fromZero) + " %";
        texts.change = QString::fromStdString(change);
        texts.changeTone = change.starts_with('-') ? QStringLiteral("fall") : QStringLiteral("rise");
    }
    return texts;
}

} // namespace varnelo
