#pragma once

#include "core/json/json_fwd.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnelo {

// The lines of the performance trend chart of the detail screen, made from the fund's cached
// "trendSeries" module or, failing that, from the "pingzhongdata" block (the per-fund script's
// "Data_netWorthTrend" and "Data_grandTotal"). Pure functions: the page reads the blocks and the
// China date of today and hands them in. Series dates are China dates (detailSeriesDay), never the
// machine's zone; values that read as "NaN" or "Infinity" count as unreadable.

// One point: `x` is the position in the trend window (points of one day carry the same x on every
// line), `value` is in percent.
struct TrendPoint {
    double x = 0;
    double value = 0;
    std::chrono::sys_days date{};

    bool operator==(const TrendPoint&) const = default;
};

struct TrendLine {
    std::string label;
    std::uint32_t color = 0;        // ARGB
    std::vector<TrendPoint> points; // ascending x

    bool operator==(const TrendLine&) const = default;
};

inline constexpr std::uint32_t kTrendFundColor = 0xFF5E7FF1;
inline constexpr std::uint32_t kTrendPeerColor = 0xFFB2D62E;
inline constexpr std::uint32_t kTrendIndexColor = 0xFF5A6187;
inline constexpr std::string_view kTrendPeerLabel = "同类平均";
inline constexpr std::string_view kTrendIndexLabel = "沪深300";

// "1月", "3月", "6月", "1年", "3年", "成立以来" (index 0 to 5).
const std::vector<std::string>& trendRangeLabels();
// The label of a range index; "成立以来" for 5 and any index outside 0..4.
std::string trendRangeLabel(int rangeIndex);
// The first day of a range ending on `end`: 30, 90, 180, 365 or 1,095 days before it; 1900-01-01
// for "成立以来".
std::chrono::sys_days trendRangeStartDay(std::chrono::sys_days end, int rangeIndex);
// How many of the last items a range takes when no item of the list reads (22, 66, 132, 264, 792);
// none for "成立以来" (all of them).
std::optional<std::size_t> trendRangeFallbackCount(int rangeIndex);

// The items of a range of the script's "Data_netWorthTrend" (pointers into `list`, which must
// outlive the window). Below "成立以来" the window begins on the range's first day, or on the last
// NAV day before it when that day has none (a weekend), so its value serves as the base.
struct TrendWindow {
    std::vector<const Json*> items;
    std::optional<std::chrono::sys_days> start;
    std::optional<std::chrono::sys_days> end;
};
TrendWindow buildTrendWindow(const Json& list, int rangeIndex, std::chrono::sys_days today);

// The chart's lines: the cache when it yields one, else the script; only lines with a point.
std::vector<TrendLine> buildTrendLines(std::string_view fundName, const Json& trendSeriesCache,
                                       const Json& pingzhongdata, int rangeIndex,
                                       std::chrono::sys_days today);
// The lines of the "trendSeries" module ({"rows": [{"date", "nav", "peer", "market"}]}); empty
// unless at least 2 rows lie in range and the first of them has a NAV other than 0.
std::vector<TrendLine> buildTrendLinesFromCache(std::string_view fundName, const Json& trendSeriesCache,
                                                int rangeIndex, std::chrono::sys_days today);
// The "Data_grandTotal" series rebased and aligned by day on the window's dates: point k is the
// k-th window date. The fund's own series and repeated labels are dropped; colours by order of
// acceptance.
std::vector<TrendLine> buildGrandTotalTrendLines(const Json& grandTotal,
                                                 const std::vector<std::chrono::sys_days>& windowDates,
                                                 std::string_view fundName, std::chrono::sys_days today);
// "本基金", "同类平均", "沪深300" or the name itself (empty: the series is dropped). The script names
// the fund's own series by the fund's name cut short ("招商中证白酒指数(LO"): that is "本基金" too.
std::string normalizeGrandTotalLabel(std::string_view name, std::size_t acceptedCount, const Json& series,
                                     std::string_view fundName);
// The row points with each series point laid over the row point of the same x, sorted by x.
std::vector<TrendPoint> mergeTrendPoints(const std::vector<TrendPoint>& rowPoints,
                                         const std::vector<TrendPoint>& seriesPoints);
// True when the points cover less than 55 % of the window's days or start after its first 18 %.
bool trendLineCoverageTooShort(const std::vector<TrendPoint>& points, std::size_t windowLength);

// The largest fall from a peak of the range's NAVs, "12.34%"; "--" when the range is empty.
std::string maxDrawdownText(const Json& pingzhongdata, int rangeIndex, std::chrono::sys_days today);
// "6月最大回撤: 12.34%".
std::string trendCaption(int rangeIndex, std::string_view drawdownText);

} // namespace varnelo
