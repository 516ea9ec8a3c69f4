#pragma once

#include "core/json/json.h"
#include "data/models/fund_models.h"
#include "data/services/portfolio/portfolio_calculator.h"
#include "data/services/trends/consecutive_trend_service.h"
#include "shared/china_time.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnelo {

// The colour a watch-list figure takes; QML maps the name to the palette ("primary", "muted",
// "rise", "fall").
enum class WatchlistTone {
    primary,
    muted,
    rise,
    fall,
};
std::string_view watchlistToneName(WatchlistTone tone);

// Muted when masked or missing, rise for 0 and above, fall below 0.
WatchlistTone watchlistSignTone(std::optional<double> value, bool masked = false);

// ---- Formatters.
// "--" when missing; else 2 decimals and "%", with "+" only above 0 (so 0 reads "0.00%").
std::string formatWatchlistRatePercent(std::optional<double> rate);
// The absolute value with 2 decimals, "+" above 0 and "-" below; 0 reads "0.00".
std::string formatWatchlistProfitAmount(double amount);
// "+" for 0 and above (0 reads "+0.00"), the value with 2 decimals, then `suffix`.
std::string formatWatchlistSigned(double value, std::string_view suffix = {});
// The value line of a rate column: "****" when masked, "--" when missing, else signed like
// formatWatchlistSigned with "%" (0 reads "+0.00%").
std::string formatWatchlistRateColumn(std::optional<double> rate, bool masked);
// "MM-dd" of a date text (a blank before the time is read as "T"); an unreadable text of 10 or more
// characters gives its characters 5 to 9; else "--".
std::string formatWatchlistMonthDay(const std::optional<std::string>& date);
// "HH:mm" of the fund's estimate time; "16:10" for a time of today at or after 16:10; "--" without a
// usable estimate (no gszzl, gsz not above 0, gztime missing or unreadable).
std::string formatWatchlistEstimateTime(const FundSummary& fund, const ChinaWallTime& now);
// A stored reminder read leniently as a number: "" when it is missing or not above 0; else the
// number with `decimals` decimals and `suffix`.
std::string formatWatchlistReminderValue(const Json& raw, int decimals = 2, std::string_view suffix = {});

// ---- Tag badges.
struct WatchlistTagBadge {
    std::string name;
    std::string theme;
    bool operator==(const WatchlistTagBadge&) const = default;
};
// The user's tags by fund code, read once for a whole list: scanning every tag's codes for each of
// a thousand rows was most of a page build.
class WatchlistTagIndex {
public:
    WatchlistTagIndex() = default;
    explicit WatchlistTagIndex(const JsonList& tags);
    // The tags holding `code`, in tag order, each once: codes from "codes" (or "fundCodes" when a
    // record has no "codes"), trimmed; a tag with a blank name is skipped; a missing theme is
    // "default".
    const std::vector<WatchlistTagBadge>& of(std::string_view code) const;

private:
    std::map<std::string, std::vector<WatchlistTagBadge>, std::less<>> byCode_;
};
// WatchlistTagIndex(tags).of(code).
std::vector<WatchlistTagBadge> watchlistTagsForCode(const JsonList& tags, std::string_view code);

// ---- One row.
struct WatchlistCell {
    std::string text;
    WatchlistTone tone = WatchlistTone::primary;
    bool operator==(const WatchlistCell&) const = default;
};

// A price reminder of the detail panel: the value or "--" (muted) with the edit icon when unset.
struct WatchlistReminderCell {
    WatchlistCell value;
    bool empty = true;
    bool operator==(const WatchlistReminderCell&) const = default;
};

// Everything one watch-list row and its detail panel show, texts and tones ready.
struct WatchlistRowTexts {
    std::string code;
    std::string name;
    // The "持有" badge and the profit-rate badge next to it (only with a holding row).
    bool hasHolding = false;
    WatchlistCell profitRateBadge;
    // The trend badge: shown only with a trend and while amounts show.
    bool trendShown = false;
    bool trendUp = false;
    int trendDays = 0;
    // "连续5天上涨"
    std::string trendLabel;
    // The "更新" badge.
    bool updated = false;
    WatchlistCell todayProfit;
    // At most two, in tag order.
    std::vector<WatchlistTagBadge> tags;
    WatchlistCell realRate;
    std::string realCaption;
    WatchlistCell estimateRate;
    std::string estimateCaption;
    // Detail panel, row by row.
    WatchlistCell nav;
    WatchlistCell costPrice;
    WatchlistReminderCell changeReminder;
    WatchlistCell share;
    WatchlistCell costAmount;
    WatchlistReminderCell navReminder;
    WatchlistCell holdingProfit;
    WatchlistCell holdingProfitRate;
    // The fund's note; empty when none.
    std::string note;

    bool operator==(const WatchlistRowTexts&) const = default;
};

// The figures of a holding row that a row shows: all a row reads from it, so rows built from equal
// figures are equal.
struct WatchlistHoldingFigures {
    std::optional<double> profitRate;
    std::optional<double> todayProfit;
    double holdingProfit = 0;
    double costPerShare = 0;
    double share = 0;
    double costAmount = 0;
    bool operator==(const WatchlistHoldingFigures&) const = default;
};
WatchlistHoldingFigures watchlistHoldingFigures(const PortfolioRowModel& row);

// Everything a row is built from. Besides the fund, the texts depend on `now` only through its
// China date.
struct WatchlistRowInputs {
    const FundSummary& fund;
    // The fund's holding row in the page's scope, if any.
    std::optional<WatchlistHoldingFigures> holding;
    bool masked = false;
    std::optional<FundConsecutiveTrend> trend;
    // hasUpdatedRealChange of the fund.
    bool updated = false;
    // The fund's tags (WatchlistTagIndex::of); the row shows the first two.
    const std::vector<WatchlistTagBadge>& tags;
    ChinaWallTime now;
};
WatchlistRowTexts buildWatchlistRowTexts(const WatchlistRowInputs& inputs);

} // namespace varnelo
