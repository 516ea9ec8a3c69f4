/*
 * Builds the points of the rank and percentile charts and the texts shown for them.
 * buildPercentRankPoints takes the cached rows, turns to the script's pairs when those yield no
 * point, and cuts the result to a recent window. Both readers emit the same point form, with a
 * month-day label for the axis and a full date text for the window. The label functions work on
 * the finished points and return index-to-text maps.
 */
#include "features/fund_detail/rank_points.h"

#include "core/json/json.h"
#include "core/json/json_text.h"
#include "core/text/unicode_text.h"
#include "data/models/fund_models.h"
#include "features/common/form_numbers.h"
#include "features/fund_detail/fund_detail_blocks.h"
#include "shared/china_time.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace varnelo {

namespace {

using std::chrono::sys_days;

std::string _monthDay(sys_days day) {
    const std::string key = dateKeyOf(day);
    // Cuts month and day out of the date key: "2024-05-10" gives "05-10".
    return key.substr(5, 5);
}

// A point's date text as a China wall time: a date-time ("2024-05-10 00:00:00"), or a bare date.
std::optional<ChinaWallTime> _pointTime(std::string_view dateText) {
    if (const auto time = parseChinaDateTime(dateText)) {
        return time;
    }
    if (const auto day = parseDateKey(trimText(dateText))) {
        const std::chrono::year_month_day date(*day);
        return ChinaWallTime::fromFields(static_cast<int>(date.year()),
                                         static_cast<int>(static_cast<unsigned>(date.month())),
                                         static_cast<int>(static_cast<unsigned>(date.day())));
    }
    return std::nullopt;
}

// Two whole numbers joined by "-".
std::optional<std::pair<int, int>> _monthAndDay(std::string_view label) {
    const std::size_t dash = label.find('-');
    // Splits at the first dash and needs text on both sides. A full date such as "2024-05-10"
    // fails later, since "05-10" is no whole number, and its label then stays unchanged.
    if (dash == std::string_view::npos || dash == 0 || dash + 1 >= label.size()) {
        return std::nullopt;
    }
    const auto number = [](std::string_view text) -> std::optional<int> {
        int value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        // The whole text has to be consumed, so "5a" reads as none; "05" reads as 5, which drops
        // the leading zero from labels.
        if (error != std::errc() || end != text.data() + text.size()) {
            return std::nullopt;
        }
        return value;
    };
    const auto month = number(label.substr(0, dash));
    const auto day = number(label.substr(dash + 1));
    if (!month || !day) {
        return std::nullopt;
    }
    return std::pair{*month, *day};
}

// The step between labelled points: 1 for one point, else (n − 1) ÷ (k − 1) rounded, at least 1.
int _labelStep(int count, int most) {
    const int k = std::min(count, most);
    // Also keeps k - 1 from being zero in the division below.
    if (count <= 1 || k <= 1) {
        return 1;
    }
    // For 120 points and at most 4 labels, 119 ÷ 3 = 39.67 rounds to 40: the callers' loops visit
    // 0, 40 and 80 and then add 119 themselves.
    return std::max(1, static_cast<int>(std::lround(static_cast<double>(count - 1) / (k - 1))));
}

} // namespace

std::optional<double> readRankShare(const Json& value) {
    return finiteNumber(asDouble(value));
}

const Json& cachedRankSeriesOf(const FundSummary* fund) {
    const Json& percent = detailRawField(fund, "percentRankSeries");
    // Only a null first series gives way to the second; one that is present but holds no usable
    // rows is still returned.
    return percent.is_null() ? detailRawField(fund, "sameRankSeries") : percent;
}

std::vector<PercentRankPoint> rankPointsFromCache(const Json& series) {
    std::vector<PercentRankPoint> points;
    const Json& rows = jsonField(series, "rows");
    if (!rows.is_array()) {
        return points;
    }
    for (const Json& row : rows) {
        if (!row.is_object()) {
            continue;
        }
        const std::string dateText = asString(jsonField(row, "date"));
        const auto share = readRankShare(jsonField(row, "value"));
        const auto day = parseDateKey(normalizeChinaDateKey(std::string_view(dateText)));
        if (dateText.empty() || !share || !day) {
            continue;
        }
        // The label comes from the parsed day while the date text stays as stored, so the window
        // can still use a time of day in it.
        points.push_back({_monthDay(*day), *share, dateText});
    }
    return points;
}

std::vector<PercentRankPoint> rankPointsFromScript(const Json& pingzhongdata, sys_days today) {
    std::vector<PercentRankPoint> points;
    const Json& series =
        jsonFieldOr(pingzhongdata, "Data_rateInSimilarPersent", "data_rate_in_similar_persent");
    if (!series.is_array()) {
        return points;
    }
    for (const Json& pair : series) {
        if (!pair.is_array() || pair.size() < 2) {
            continue;
        }
        const auto day = detailSeriesDay(pair[0], today);
        const auto share = readRankShare(pair[1]);
        if (!day || !share) {
            continue;
        }
        points.push_back({_monthDay(*day), *share, dateKeyOf(*day) + " 00:00:00"});
    }
    return points;
}

std::vector<PercentRankPoint> limitRankPointsToRecentWindow(const std::vector<PercentRankPoint>& points) {
    // Takes the last dated point by position, not the latest date, so the window relies on points
    // running from old to new.
    const auto last = std::find_if(points.rbegin(), points.rend(),
                                   [](const PercentRankPoint& point) { return !point.dateText.empty(); });
    if (last == points.rend()) {
        return points;
    }
    const auto lastTime = _pointTime(last->dateText);
    if (!lastTime) {
        return points;
    }
    // A last point at 2024-05-10 00:00 gives a cut-off of 2024-01-11 00:00; a point exactly on it
    // is kept.
    const ChinaWallTime cutOff = lastTime->plus(-std::chrono::hours(24 * kRankWindowDays));
    std::vector<PercentRankPoint> kept;
    for (const PercentRankPoint& point : points) {
        if (point.dateText.empty()) {
            continue;
        }
        const auto time = _pointTime(point.dateText);
        // Once the window applies, points with an empty or unreadable date drop out as well.
        if (time && *time >= cutOff) {
            kept.push_back(point);
        }
    }
    return kept.empty() ? points : kept;
}

std::vector<PercentRankPoint> buildPercentRankPoints(const FundSummary* stateFund, const Json& pingzhongdata,
                                                     sys_days today) {
    std::vector<PercentRankPoint> points = rankPointsFromCache(cachedRankSeriesOf(stateFund));
    // Tests the points read, not the series, so a cached series whose rows were all skipped also
    // leads to the script.
    if (points.empty()) {
        points = rankPointsFromScript(pingzhongdata, today);
    }
    return limitRankPointsToRecentWindow(points);
}

double estimatedPeerRank(double percent) {
    // A share of 87.5 gives 12.5 ÷ 100 × 6000 = 750; the clamp keeps ranks within 0 to 6000 for
    // shares outside 0 to 100.
    return (100 - std::clamp(percent, 0.0, 100.0)) / 100 * kPeerRankScale;
}

std::string peerRankText(double percent) {
    return std::to_string(std::lround(estimatedPeerRank(percent)));
}

std::string percentShareText(double percent) {
    return formatFixed(percent, 2);
}

std::string rankMonthLabel(std::string_view label) {
    const auto parts = _monthAndDay(label);
    return parts ? std::to_string(parts->first) + "月" : std::string(label);
}

std::string percentCompactLabel(std::string_view label) {
    const auto parts = _monthAndDay(label);
    if (!parts) {
        return std::string(label);
    }
    // Day 3 still shows the month and day 4 is the first to show its number: "05-03" gives "5月",
    // "05-04" gives "4".
    return parts->second > 3 ? std::to_string(parts->second) : std::to_string(parts->first) + "月";
}

std::map<int, std::string> rankSparseLabels(const std::vector<PercentRankPoint>& points) {
    const int count = static_cast<int>(points.size());
    std::map<int, std::string> byIndex;
    if (count == 0) {
        return byIndex;
    }
    // Keyed by label so that a month entered twice keeps one label at its later index: if points 0
    // and 40 both fall in February, only 40 is labelled.
    std::map<std::string, int> indexOfLabel;
    const auto enter = [&](int index) {
        indexOfLabel[rankMonthLabel(points[static_cast<std::size_t>(index)].label)] = index;
    };
    const int step = _labelStep(count, 4);
    for (int index = 0; index < count; index += step) {
        enter(index);
    }
    // Entered after the loop so that the last point wins its month whatever the step was.
    enter(count - 1);
    for (const auto& [label, index] : indexOfLabel) {
        // Turned round to index order, because the text keys sort "10月" before "2月".
        byIndex[index] = label;
    }
    return byIndex;
}

std::map<int, std::string> percentSparseLabels(const std::vector<PercentRankPoint>& points) {
    const int count = static_cast<int>(points.size());
    std::map<int, std::string> byIndex;
    if (count == 0) {
        return byIndex;
    }
    const int step = _labelStep(count, 6);
    for (int index = 0; index < count; index += step) {
        byIndex[index] = percentCompactLabel(points[static_cast<std::size_t>(index)].label);
    }
    // The step may miss the last point: ten points give step 2, so the loop labels 0, 2, 4, 6 and
    // 8, and this adds 9.
    byIndex[count - 1] = percentCompactLabel(points.back().label);
    return byIndex;
}

} // namespace varnelo
