#pragma once

#include "core/json/json_fwd.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnelo {

class FundSummary;

// The points of the compare tab's rank and percentile charts: the share of peers the fund did
// better than, from the fund's cached rank series or else the per-fund script's series, cut to the
// last 120 days. Plain functions; script times are China dates by the project's epoch rule.

struct PercentRankPoint {
    std::string label;    // "MM-dd"
    double percent = 0;   // as delivered, not clamped
    std::string dateText; // the cached row's date as stored, a script point's "yyyy-MM-dd 00:00:00"

    bool operator==(const PercentRankPoint&) const = default;
};

inline constexpr double kPeerRankScale = 6000;
inline constexpr int kRankWindowDays = 120;

// The points of both charts: the cached series of the state's fund (none while the state loads or
// lacks the fund), else the script series of the shown fund's block; then the recent window.
std::vector<PercentRankPoint> buildPercentRankPoints(const FundSummary* stateFund, const Json& pingzhongdata,
                                                     std::chrono::sys_days today);
// "percentRankSeries" of the merged raw map, else "sameRankSeries" when the first is absent.
const Json& cachedRankSeriesOf(const FundSummary* fund);
// Rows {"date", "value"} of a cached series; rows without a readable date or share are skipped.
std::vector<PercentRankPoint> rankPointsFromCache(const Json& series);
// "Data_rateInSimilarPersent" (else "data_rate_in_similar_persent") pairs [time, share].
std::vector<PercentRankPoint> rankPointsFromScript(const Json& pingzhongdata, std::chrono::sys_days today);
// The points not before 120 days before the last one; all of them when the last date does not
// read or no point would stay.
std::vector<PercentRankPoint> limitRankPointsToRecentWindow(const std::vector<PercentRankPoint>& points);
// A share: a number, or a text (a "%" allowed); none when unreadable or not finite.
std::optional<double> readRankShare(const Json& value);

// (100 − share clamped to 0..100) ÷ 100 × 6,000: 100 % is rank 0.
double estimatedPeerRank(double percent);
// The whole rank the tooltip shows, halves away from zero: "750".
std::string peerRankText(double percent);
// The share with two decimals, no "%": "87.50".
std::string percentShareText(double percent);

// Axis labels: index → text, in index order.
// Rank chart: up to four points evenly, then the last; one label per month ("2月"), a month seen
// again takes the later index.
std::map<int, std::string> rankSparseLabels(const std::vector<PercentRankPoint>& points);
// Percent chart: up to six points evenly and the last, each its compact label.
std::map<int, std::string> percentSparseLabels(const std::vector<PercentRankPoint>& points);
// "02-29" → "2月"; another form unchanged.
std::string rankMonthLabel(std::string_view label);
// "05-15" → "15"; the first three days of a month give the month ("05-02" → "5月").
std::string percentCompactLabel(std::string_view label);

} // namespace varnelo
