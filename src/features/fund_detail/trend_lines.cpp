/*
 * Builds the lines of the trend chart and the drawdown caption from a fund's JSON. buildTrendLines
 * first asks buildTrendLinesFromCache; if that gives nothing, it cuts a window out of the script's
 * NAV list, rebases the fund's values to percent and adds peer and index lines from row fields,
 * whole series or both merged. maxDrawdownText reads the same window, so caption and chart cover
 * the same days. The functions share no mutable state; `today` is passed in for judging dates, and
 * the range index means the same throughout.
 */
#include "features/fund_detail/trend_lines.h"

#include "core/json/json.h"
#include "core/json/json_text.h"
#include "core/text/unicode_text.h"
#include "data/models/fund_models.h"
#include "data/services/market/fund_history_document.h"
#include "features/common/form_numbers.h"
#include "features/fund_detail/fund_detail_blocks.h"
#include "shared/china_time.h"

#include <algorithm>
#include <array>
#include <map>

namespace varnelo {

namespace {

using std::chrono::days;
using std::chrono::sys_days;

// Handed out by order of acceptance in buildGrandTotalTrendLines, not by label, so a series'
// colour depends on how many lines were accepted before it.
constexpr std::array<std::uint32_t, 4> _kGrandTotalColors = {0xFFB2D62E, 0xFF5A6187, 0xFFF59E0B, 0xFF9CA3AF};
// Marks a series as the fund itself. buildGrandTotalTrendLines drops such a series, as the fund's
// own line is computed from its NAV.
constexpr std::string_view _kOwnFundLabel = "本基金";

// The lenient number rule, with "NaN" and "Infinity" unreadable: a chart value is always finite.
std::optional<double> _trendNumber(const Json& value) {
    return finiteNumber(asDouble(value));
}

// The date of a script item: under "x", else "date", else "jzrq".
std::optional<sys_days> _trendItemDay(const Json& item, sys_days today) {
    for (const char* key : {"x", "date", "jzrq"}) {
        const Json& value = jsonField(item, key);
        // The first field that is not null decides alone: if its day cannot be read, the later
        // keys are not tried.
        if (!value.is_null()) {
            return detailSeriesDay(value, today);
        }
    }
    return std::nullopt;
}

// A cache row's "date" text as a China day.
std::optional<sys_days> _trendCacheRowDay(const Json& row, sys_days today) {
    const auto day = parseDateKey(normalizeChinaDateKey(jsonField(row, "date")));
    // An implausible day counts as unreadable, so a broken date can neither set the end of the
    // range nor enter the chart.
    if (!day || !isPlausibleOutsideDay(*day, today)) {
        return std::nullopt;
    }
    return day;
}

bool _hasLabel(const std::vector<TrendLine>& lines, std::string_view label) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const TrendLine& line) { return line.label == label; });
}

// Takes the list by value so callers can move theirs in. An empty result therefore means there is
// nothing to draw.
std::vector<TrendLine> _withPoints(std::vector<TrendLine> lines) {
    std::erase_if(lines, [](const TrendLine& line) { return line.points.empty(); });
    return lines;
}

bool _containsText(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

} // namespace

// The order is the range index used by trendRangeStartDay and trendRangeFallbackCount; a change
// here has to be made in those two as well.
const std::vector<std::string>& trendRangeLabels() {
    static const std::vector<std::string> labels = {"1月", "3月", "6月", "1年", "3年", "成立以来"};
    return labels;
}

std::string trendRangeLabel(int rangeIndex) {
    const auto& labels = trendRangeLabels();
    // Indexes outside 0 to 4 mean the whole history, the same reading as the default branch of
    // trendRangeStartDay and the none of trendRangeFallbackCount.
    return rangeIndex >= 0 && rangeIndex < 5 ? labels[static_cast<std::size_t>(rangeIndex)] : labels.back();
}

// Ranges are fixed numbers of days, not calendar months: index 0 from 2025-07-31 starts on
// 2025-07-01.
sys_days trendRangeStartDay(sys_days end, int rangeIndex) {
    switch (rangeIndex) {
    case 0:
        return end - days(30);
    case 1:
        return end - days(90);
    case 2:
        return end - days(180);
    case 3:
        return end - days(365);
    case 4:
        return end - days(1095);
    default:
        return sys_days(std::chrono::year(1900) / 1 / 1);
    }
}

// How many entries to keep from the end of a list without usable dates. None stands for no limit,
// and buildTrendWindow also uses that to tell a limited range from the whole history.
std::optional<std::size_t> trendRangeFallbackCount(int rangeIndex) {
    static constexpr std::array<std::size_t, 5> counts = {22, 66, 132, 264, 792};
    if (rangeIndex < 0 || rangeIndex >= 5) {
        return std::nullopt;
    }
    return counts[static_cast<std::size_t>(rangeIndex)];
}

// The window holds pointers into `list`, so the list must outlive it and stay unchanged. It is cut
// by date when at least one item has both a day and a finite "y"; items lacking either are then
// left out.
TrendWindow buildTrendWindow(const Json& list, int rangeIndex, sys_days today) {
    TrendWindow window;
    if (!list.is_array() || list.empty()) {
        return window;
    }
    std::vector<std::pair<sys_days, const Json*>> pairs;
    for (const Json& item : list) {
        if (!item.is_object()) {
            continue;
        }
        const auto day = _trendItemDay(item, today);
        if (day && _trendNumber(jsonField(item, "y"))) {
            pairs.emplace_back(*day, &item);
        }
    }
    // Without one usable pair the cut goes by count: 100 items at range index 0 skip 78 and keep
    // the last 22. These items are unchecked and may not even be maps, so readers of the window
    // test them again, and start and end are not set.
    if (pairs.empty()) {
        const auto count = trendRangeFallbackCount(rangeIndex);
        const std::size_t skipped = count && list.size() > *count ? list.size() - *count : 0;
        for (std::size_t i = skipped; i < list.size(); ++i) {
            window.items.push_back(&list[i]);
        }
        return window;
    }
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    sys_days begin = pairs.front().first;
    const sys_days end = pairs.back().first;
    // A limited range runs back from the newest day in the data, not from today. If the start day
    // 2025-07-01 has no value but 2025-06-30 has, begin moves back to 2025-06-30 and that value
    // becomes the first item. With nothing earlier, begin stays at the start day.
    if (trendRangeFallbackCount(rangeIndex)) {
        const sys_days start = trendRangeStartDay(end, rangeIndex);
        begin = start;
        const bool startHasValue =
            std::any_of(pairs.begin(), pairs.end(), [&](const auto& pair) { return pair.first == start; });
        if (!startHasValue) {
            // The last NAV before the range is its base.
            const auto before = std::find_if(pairs.rbegin(), pairs.rend(),
                                             [&](const auto& pair) { return pair.first < start; });
            if (before != pairs.rend()) {
                begin = before->first;
            }
        }
    }
    // Pairs are sorted by now, so the window comes out in date order; several items of one day all
    // stay, in list order.
    for (const auto& [day, item] : pairs) {
        if (day >= begin && day <= end) {
            window.items.push_back(item);
        }
    }
    window.start = begin;
    window.end = end;
    return window;
}

// The tests run from most to least certain: wording for the fund itself, the fund's name, peer or
// index wording in the name, the series' "type", and last its place among the accepted ones. A
// name that matches nothing is returned as it is.
std::string normalizeGrandTotalLabel(std::string_view name, std::size_t acceptedCount, const Json& series,
                                     std::string_view fundName) {
    for (std::string_view own : {"本基金", "本产品", "本基", "累计收益率"}) {
        if (_containsText(name, own)) {
            return std::string(_kOwnFundLabel);
        }
    }
    const std::string_view fund = trimText(fundName);
    // Exempts the two fixed labels from the name test below. A fund whose name begins with one of
    // them would otherwise claim that series as its own, and the caller would drop it.
    const bool namesThePeersOrIndex = name == kTrendPeerLabel || name == kTrendIndexLabel;
    // The size is in bytes: in UTF-8 a single Chinese character takes three and is too short to
    // identify the fund, while two are enough. Either text may be the shortened form of the other.
    if (!namesThePeersOrIndex && name.size() >= 4 && !fund.empty() &&
        (fund.starts_with(name) || name.starts_with(fund))) {
        return std::string(_kOwnFundLabel);
    }
    if (_containsText(name, "同类")) {
        return std::string(kTrendPeerLabel);
    }
    if (_containsText(name, "沪深300") || _containsText(name, "300")) {
        return std::string(kTrendIndexLabel);
    }
    // Lower-cased first, so "HS300" and "hs300" are treated alike.
    const std::string type = toLowerAscii(asString(jsonField(series, "type")));
    if (_containsText(type, "same") || _containsText(type, "similar")) {
        return std::string(kTrendPeerLabel);
    }
    if (_containsText(type, "hs300") || _containsText(type, "index")) {
        return std::string(kTrendIndexLabel);
    }
    // Unnamed series go by position: the first accepted is taken for the peers, the second for the
    // index. A further one keeps its empty name, which the caller discards.
    if (name.empty() && acceptedCount == 0) {
        return std::string(kTrendPeerLabel);
    }
    if (name.empty() && acceptedCount == 1) {
        return std::string(kTrendIndexLabel);
    }
    return std::string(name);
}

// `windowDates` must be ascending, since the first date a series has a value for becomes its base,
// and a date's index in it becomes the point's x.
std::vector<TrendLine> buildGrandTotalTrendLines(const Json& grandTotal,
                                                 const std::vector<sys_days>& windowDates,
                                                 std::string_view fundName, sys_days today) {
    std::vector<TrendLine> lines;
    if (windowDates.empty() || !grandTotal.is_array()) {
        return lines;
    }
    for (const Json& series : grandTotal) {
        const Json& data = jsonField(series, "data");
        if (!series.is_object() || !data.is_array() || data.empty()) {
            continue;
        }
        // Keyed by day, so the pairs may come in any order; for a repeated day the later pair
        // wins.
        std::map<sys_days, double> valueByDay;
        for (const Json& pair : data) {
            if (!pair.is_array() || pair.size() < 2) {
                continue;
            }
            const auto day = detailSeriesDay(pair[0], today);
            const auto value = _trendNumber(pair[1]);
            if (day && value) {
                valueByDay[*day] = *value;
            }
        }
        const auto baseDay = std::find_if(windowDates.begin(), windowDates.end(),
                                          [&](sys_days day) { return valueByDay.contains(day); });
        // A series without a value on any window date has no base and is left out. This happens
        // before the label is worked out, so it does not count as accepted.
        if (baseDay == windowDates.end()) {
            continue;
        }
        const double base = valueByDay.at(*baseDay);
        std::vector<TrendPoint> points;
        // The base is subtracted, not divided by: 12 on the base day and 15.5 later give 3.5.
        // Dates the series lacks leave a gap in x. In buildTrendLines the index k equals the
        // item's index in the window, because each dated window item has a day and a value, so
        // these points line up with the fund's.
        for (std::size_t k = 0; k < windowDates.size(); ++k) {
            if (const auto found = valueByDay.find(windowDates[k]); found != valueByDay.end()) {
                points.push_back({static_cast<double>(k), found->second - base, windowDates[k]});
            }
        }
        std::string label =
            normalizeGrandTotalLabel(asString(jsonField(series, "name")), lines.size(), series, fundName);
        // The first series to claim a label keeps it; later ones with the same label are dropped.
        if (label.empty() || label == _kOwnFundLabel || _hasLabel(lines, label)) {
            continue;
        }
        const std::uint32_t color = _kGrandTotalColors[lines.size() % _kGrandTotalColors.size()];
        lines.push_back({std::move(label), color, std::move(points)});
    }
    return lines;
}

// Joins both lists by x, with the series' point winning where both have one: rows at 0, 1, 2 and a
// series at 1, 3 give 0, 1, 2, 3 with 1 from the series. The map also puts the result in ascending
// x. The keys are whole positions, so comparing doubles exactly works.
std::vector<TrendPoint> mergeTrendPoints(const std::vector<TrendPoint>& rowPoints,
                                         const std::vector<TrendPoint>& seriesPoints) {
    if (seriesPoints.empty()) {
        return rowPoints;
    }
    if (rowPoints.empty()) {
        return seriesPoints;
    }
    std::map<double, TrendPoint> byX;
    for (const TrendPoint& point : rowPoints) {
        byX.insert_or_assign(point.x, point);
    }
    for (const TrendPoint& point : seriesPoints) {
        byX.insert_or_assign(point.x, point);
    }
    std::vector<TrendPoint> merged;
    merged.reserve(byX.size());
    for (const auto& entry : byX) {
        merged.push_back(entry.second);
    }
    return merged;
}

bool trendLineCoverageTooShort(const std::vector<TrendPoint>& points, std::size_t windowLength) {
    if (points.empty() || windowLength == 0) {
        return true;
    }
    const double length = static_cast<double>(windowLength);
    // For a window of 100 dates a line needs at least 55 points and must begin no later than x =
    // 18, so sparse lines and late starters both count as too short.
    return static_cast<double>(points.size()) / length < 0.55 || points.front().x > 0.18 * length;
}

std::vector<TrendLine> buildTrendLinesFromCache(std::string_view fundName, const Json& trendSeriesCache,
                                                int rangeIndex, sys_days today) {
    const Json& rows = jsonField(trendSeriesCache, "rows");
    if (!rows.is_array() || rows.empty()) {
        return {};
    }
    std::vector<const Json*> sorted;
    for (const Json& row : rows) {
        if (row.is_object()) {
            sorted.push_back(&row);
        }
    }
    if (sorted.empty()) {
        return {};
    }
    // Compares the "date" texts, not parsed days, so the order is by time for texts like
    // "2025-07-01". The last row after this sort sets the end of the range.
    std::stable_sort(sorted.begin(), sorted.end(), [](const Json* a, const Json* b) {
        return asString(jsonField(*a, "date")) < asString(jsonField(*b, "date"));
    });
    // If the last row's day cannot be read, the range is counted back from today instead.
    const sys_days start =
        trendRangeStartDay(_trendCacheRowDay(*sorted.back(), today).value_or(today), rangeIndex);
    std::vector<std::pair<sys_days, const Json*>> kept;
    for (const Json* row : sorted) {
        if (const auto day = _trendCacheRowDay(*row, today); day && *day >= start) {
            kept.emplace_back(*day, row);
        }
    }
    // Fewer than two rows cannot form a line; the empty result makes buildTrendLines turn to the
    // script data.
    if (kept.size() < 2) {
        return {};
    }
    // The first row inside the range is the base. Without a NAV there, or with 0, which could not
    // be divided by, the cache yields nothing.
    const auto base = _trendNumber(jsonField(*kept.front().second, "nav"));
    if (!base || *base == 0) {
        return {};
    }
    TrendLine fund{std::string(fundName), kTrendFundColor, {}};
    TrendLine peer{std::string(kTrendPeerLabel), kTrendPeerColor, {}};
    TrendLine market{std::string(kTrendIndexLabel), kTrendIndexColor, {}};
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const auto& [day, row] = kept[i];
        const auto nav = _trendNumber(jsonField(*row, "nav"));
        if (!nav) {
            continue; // the gap in x stays, so every line keeps the day's position
        }
        const double x = static_cast<double>(i);
        // A base of 1.25 and a NAV of 1.50 give 20. The peer and market fields are used as they
        // stand, without rebasing.
        fund.points.push_back({x, (*nav - *base) / *base * 100, day});
        if (const auto value = _trendNumber(jsonField(*row, "peer"))) {
            peer.points.push_back({x, *value, day});
        }
        if (const auto value = _trendNumber(jsonField(*row, "market"))) {
            market.points.push_back({x, *value, day});
        }
    }
    return _withPoints({std::move(fund), std::move(peer), std::move(market)});
}

std::vector<TrendLine> buildTrendLines(std::string_view fundName, const Json& trendSeriesCache,
                                       const Json& pingzhongdata, int rangeIndex, sys_days today) {
    if (auto cached = buildTrendLinesFromCache(fundName, trendSeriesCache, rangeIndex, today);
        !cached.empty()) {
        return cached;
    }
    const TrendWindow window =
        buildTrendWindow(jsonField(pingzhongdata, "Data_netWorthTrend"), rangeIndex, today);
    if (window.items.empty()) {
        return {};
    }
    // The fund's line goes in first and is filled through front() while it is the only one; the
    // comparison lines follow after the loop.
    std::vector<TrendLine> lines;
    lines.push_back({std::string(fundName), kTrendFundColor, {}});
    std::vector<sys_days> windowDates;
    std::vector<TrendPoint> peerRows;
    std::vector<TrendPoint> indexRows;
    std::optional<double> base;
    for (std::size_t i = 0; i < window.items.size(); ++i) {
        const Json& item = *window.items[i];
        if (!item.is_object()) {
            continue;
        }
        const double x = static_cast<double>(i);
        const auto day = _trendItemDay(item, today);
        const auto value = _trendNumber(jsonField(item, "y"));
        if (!base) {
            base = value;
        }
        // With a base of 0 no date is collected either, so buildGrandTotalTrendLines returns
        // nothing and only the row fields can supply lines.
        if (day && value && base && *base != 0) {
            windowDates.push_back(*day);
            lines.front().points.push_back({x, (*value - *base) / *base * 100, *day});
        }
        // Peer and index values need a day but not a fund value, so they are gathered even when
        // the test above failed.
        if (!day) {
            continue;
        }
        if (const auto peer = _trendNumber(jsonField(item, "syl"))) {
            peerRows.push_back({x, *peer, *day});
        }
        if (const auto index = _trendNumber(jsonField(item, "hs300"))) {
            indexRows.push_back({x, *index, *day});
        }
    }
    const Json& grandTotal = jsonField(pingzhongdata, "Data_grandTotal");
    if (grandTotal.is_array() && !grandTotal.empty()) {
        for (TrendLine& line : buildGrandTotalTrendLines(grandTotal, windowDates, fundName, today)) {
            // Row points exist for the peer and index labels only; a series under another label
            // goes in as it is.
            const std::vector<TrendPoint>* rows = line.label == kTrendPeerLabel    ? &peerRows
                                                  : line.label == kTrendIndexLabel ? &indexRows
                                                                                   : nullptr;
            if (rows && !rows->empty()) {
                std::vector<TrendPoint> merged = mergeTrendPoints(*rows, line.points);
                // The merged points are used if they cover the window well enough; otherwise the
                // rows are used alone. With 100 dates, 40 merged points starting at x = 0 fall
                // short of 55, so the rows are taken. A series without matching rows is not
                // measured.
                line.points =
                    trendLineCoverageTooShort(merged, windowDates.size()) ? *rows : std::move(merged);
            }
            lines.push_back(std::move(line));
        }
    }
    // Rows stand in where no series brought a line with this label. They are moved out only now
    // because the merging above still reads them.
    if (!_hasLabel(lines, kTrendPeerLabel) && !peerRows.empty()) {
        lines.push_back({std::string(kTrendPeerLabel), kTrendPeerColor, std::move(peerRows)});
    }
    if (!_hasLabel(lines, kTrendIndexLabel) && !indexRows.empty()) {
        lines.push_back({std::string(kTrendIndexLabel), kTrendIndexColor, std::move(indexRows)});
    }
    // Removes the fund's own line too if it got no points, so the first line returned need not be
    // the fund's.
    return _withPoints(std::move(lines));
}

// The largest fall from an earlier high, in percent of that high: 1.00, 1.25, 1.00, 1.50 gives
// (1.25 - 1.00) / 1.25, so "20.00%". The window may begin with the last NAV before the range,
// which then counts as a possible high. Items without a readable value are skipped; if none has
// one the result is "0.00%", while an empty window gives dashes.
std::string maxDrawdownText(const Json& pingzhongdata, int rangeIndex, sys_days today) {
    const TrendWindow window =
        buildTrendWindow(jsonField(pingzhongdata, "Data_netWorthTrend"), rangeIndex, today);
    if (window.items.empty()) {
        return "--";
    }
    double peak = -999999;
    double drawdown = 0;
    for (const Json* item : window.items) {
        const auto value = item->is_object() ? _trendNumber(jsonField(*item, "y")) : std::nullopt;
        if (!value) {
            continue;
        }
        // The high is updated first, so a new high measures a fall of 0 against itself. The test
        // for a positive peak keeps the division away from zero.
        peak = std::max(peak, *value);
        if (peak > 0) {
            drawdown = std::max(drawdown, (peak - *value) / peak * 100);
        }
    }
    return formatFixed(drawdown, 2) + "%";
}

// Takes the finished text from maxDrawdownText; both calls need the same range index for label and
// figure to match, as in "1年最大回撤: 20.00%".
std::string trendCaption(int rangeIndex, std::string_view drawdownText) {
    return trendRangeLabel(rangeIndex) + "最大回撤: " + std::string(drawdownText);
}

} // namespace varnelo
