/*
 * Works out the nine figures of the personal holding card from the published state, the fund on
 * screen and its portfolio row. buildHoldingCard drives the rest: it finds the holding in scope,
 * gathers that holding's daily points, derives today's and yesterday's profit, then turns the
 * numbers into texts with tones. Yesterday's profit tries several sources in turn, from recorded
 * daily points to cached NAV rows to the fund's own two NAVs. Days are compared with today as
 * YYYY-MM-DD text, whose alphabetical order is also calendar order, so dates pass through
 * dayKeyPrefix before such a comparison.
 */
#include "features/fund_detail/holding_card_figures.h"

#include "core/json/json.h"
#include "core/text/unicode_text.h"
#include "data/models/varnelo_data_state.h"
#include "data/services/portfolio/holding_platform_service.h"
#include "features/common/form_numbers.h"
#include "features/fund_detail/detail_header_rules.h"
#include "features/fund_detail/fund_detail_blocks.h"
#include "features/fund_detail/fund_history_cache.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>

namespace varnelo {
namespace {

const QString kCardRiseTone = QStringLiteral("rise");
const QString kCardFallTone = QStringLiteral("fall");
const QString kCardMutedTone = QStringLiteral("muted");
const QString kCardPrimaryTone = QStringLiteral("primary");

// True for empty text as well, so callers pass pieces of a known length. The cast matters because
// isdigit is undefined for a negative char, which bytes of UTF-8 text can be.
bool _cardDigits(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

QString _cardText(const std::string& text) {
    return QString::fromStdString(text);
}

} // namespace

// Checks the shape, not the calendar: four digits, dash, two digits, dash, two digits. Whatever
// follows the tenth character is ignored, so "2024-03-01 15:00" gives "2024-03-01".
std::optional<std::string> dayKeyPrefix(std::string_view value) {
    const std::string text(trimText(value));
    if (text.size() < 10) {
        return std::nullopt;
    }
    // A view into the local copy, so the result has to be returned as a string of its own.
    const std::string_view head(text.data(), 10);
    if (!_cardDigits(head.substr(0, 4)) || head[4] != '-' || !_cardDigits(head.substr(5, 2)) ||
        head[7] != '-' || !_cardDigits(head.substr(8, 2))) {
        return std::nullopt;
    }
    return std::string(head);
}

std::optional<HoldingEntry> scopedHolding(const HoldingMap& holdings, std::string_view code,
                                          const std::optional<std::string>& groupId,
                                          const std::optional<std::string>& platform) {
    if (groupId) {
        return std::nullopt;
    }
    // Normalized once before the loop, so that spellings of the same platform compare equal to
    // what the keys yield.
    const std::optional<std::string> wanted =
        platform ? std::optional<std::string>(normalizeHoldingPlatform(*platform)) : std::nullopt;
    // The first match in the map's own order wins; shares of several platforms are not added up
    // here.
    for (const auto& [key, entry] : holdings) {
        if (holdingCodeFromKey(key) != code) {
            continue;
        }
        if (wanted && holdingPlatformFromKey(key) != *wanted) {
            continue;
        }
        // An invalid record does not end the search; a later key of the same fund can still match.
        if (isPlatformHoldingRecord(&entry)) {
            return entry;
        }
    }
    return std::nullopt;
}

std::vector<DailyEarningPoint> dailyEarningsForHolding(const DailyEarningMap& scopeMap,
                                                       const HoldingMap& holdings, std::string_view code,
                                                       const std::optional<std::string>& rowHoldingKey,
                                                       const std::optional<std::string>& platform) {
    if (platform) {
        // A row key without a list falls through to the platform key built from the code. A list
        // that is found is returned even when it is empty.
        if (rowHoldingKey && !rowHoldingKey->empty()) {
            if (const auto* points = scopeMap.find(*rowHoldingKey)) {
                return *points;
            }
        }
        const auto* points = scopeMap.find(holdingKeyFor(code, *platform));
        return points ? *points : std::vector<DailyEarningPoint>{};
    }
    // Collects the points of all the fund's valid keys first, so a day held on two platforms
    // appears twice until the merge below.
    std::vector<DailyEarningPoint> gathered;
    for (const auto& [key, entry] : holdings) {
        if (holdingCodeFromKey(key) != code || !isPlatformHoldingRecord(&entry)) {
            continue;
        }
        if (const auto* points = scopeMap.find(key)) {
            gathered.insert(gathered.end(), points->begin(), points->end());
        }
    }
    // Points from a single key are merged too, so the dates come back as bare day keys in
    // ascending order. The plain code's list further down is returned as stored.
    if (!gathered.empty()) {
        return aggregateDailyEarningPoints(gathered);
    }
    const auto* points = scopeMap.find(code);
    return points ? *points : std::vector<DailyEarningPoint>{};
}

std::vector<DailyEarningPoint> aggregateDailyEarningPoints(const std::vector<DailyEarningPoint>& points) {
    struct DayTotal {
        double earnings = 0;
        double base = 0;
    };
    // The ordered map gives the oldest-first result without a separate sort.
    std::map<std::string, DayTotal> days;
    for (const DailyEarningPoint& point : points) {
        const std::optional<std::string> day = dayKeyPrefix(point.date);
        if (!day) {
            continue;
        }
        DayTotal& total = days[*day];
        total.earnings += point.earnings;
        // A point without a base cost adds nothing to the base, but its earnings still count.
        total.base += point.baseCostAmount.value_or(0);
    }
    std::vector<DailyEarningPoint> merged;
    merged.reserve(days.size());
    for (const auto& [day, total] : days) {
        DailyEarningPoint point;
        point.date = day;
        point.earnings = total.earnings;
        // Without a base there is nothing to divide by, so rate and base keep their defaults.
        // Example: earnings 3 on base 100 and 2 on base 150 merge to 5 on 250, a rate of 2.
        if (total.base > 0) {
            point.rate = total.earnings / total.base * 100;
            point.baseCostAmount = total.base;
        }
        merged.push_back(std::move(point));
    }
    return merged;
}

std::optional<DailyEarningPoint> latestDailyBeforeToday(const std::vector<DailyEarningPoint>& points,
                                                        std::string_view todayKey) {
    const DailyEarningPoint* newest = nullptr;
    // The trimmed key is kept beside the pointer because the point's own date may carry a time
    // after the day.
    std::string newestDay;
    for (const DailyEarningPoint& point : points) {
        const std::optional<std::string> day = dayKeyPrefix(point.date);
        if (!day || *day >= todayKey) {
            continue;
        }
        if (newest == nullptr || *day > newestDay) {
            newest = &point;
            newestDay = *day;
        }
    }
    return newest ? std::optional<DailyEarningPoint>(*newest) : std::nullopt;
}

double yesterdayProfitShare(const HoldingMap& holdings, std::string_view code,
                            const std::optional<std::string>& platform, const HoldingEntry* scoped,
                            const PortfolioRowModel* row) {
    if (!platform) {
        // Tells "no valid holding" from "holdings that sum to zero": a sum of 0 is returned as it
        // is, and only the absence of holdings moves on to the row.
        bool any = false;
        double sum = 0;
        for (const auto& [key, entry] : holdings) {
            if (holdingCodeFromKey(key) == code && isPlatformHoldingRecord(&entry)) {
                any = true;
                sum += entry.share();
            }
        }
        if (any) {
            return sum;
        }
    }
    if (row != nullptr) {
        return row->holding.share();
    }
    return scoped != nullptr ? scoped->share() : 0;
}

std::optional<double> resolveYesterdayProfitFromHistory(const FundSummary& fund,
                                                        const std::optional<std::string>& navDay,
                                                        std::string_view todayKey, double shares) {
    const Json& history = detailRawField(&fund, "history");
    if (!history.is_object()) {
        return std::nullopt;
    }
    // A local list, so sorting it newest first leaves the fund's cache untouched. The steps below
    // rely on this order: the row after a given one is the earlier NAV.
    std::vector<FundHistoryRow> rows = historyAllRowsFromCache(history);
    std::stable_sort(rows.begin(), rows.end(),
                     [](const FundHistoryRow& a, const FundHistoryRow& b) { return a.date > b.date; });
    if (rows.empty()) {
        return std::nullopt;
    }
    std::optional<std::string> target;
    // When the fund's NAV is already today's, yesterday's profit belongs to the newest row before
    // today. With today 2024-03-05 and rows of 03-05, 03-04 and 03-01, the target is 03-04.
    if (navDay && *navDay == todayKey) {
        for (const FundHistoryRow& row : rows) {
            const std::optional<std::string> day = dayKeyPrefix(row.date);
            if (day && *day < todayKey) {
                target = day;
                break;
            }
        }
    } else if (!navDay) {
        target = dayKeyPrefix(rows.front().date);
    } else {
        target = navDay;
    }
    if (!target) {
        return std::nullopt;
    }
    // Stops before the oldest row, which has no earlier NAV to subtract. The target always holds a
    // day here, so a row with an unreadable date cannot match it.
    for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
        if (dayKeyPrefix(rows[i].date) == target) {
            if (shares <= 0) {
                return std::nullopt;
            }
            // Example: a NAV of 1.05 after 1.03 on 1000 shares gives a profit of 20.
            return (rows[i].nav - rows[i + 1].nav) * shares;
        }
    }
    return std::nullopt;
}

std::optional<double> resolveYesterdayProfit(const std::vector<DailyEarningPoint>& points,
                                             const FundSummary& fund, double shares,
                                             std::string_view todayKey) {
    // Recorded earnings come first and need no share count, so they are returned even when the
    // shares are zero.
    if (const std::optional<DailyEarningPoint> point = latestDailyBeforeToday(points, todayKey)) {
        return point->earnings;
    }
    // Written as a negation so that a NaN share count stops here too.
    if (!(shares > 0)) {
        return std::nullopt;
    }
    const std::optional<std::string> navDay = dayKeyPrefix(fund.jzrq().value_or(std::string()));
    if (const std::optional<double> fromHistory =
            resolveYesterdayProfitFromHistory(fund, navDay, todayKey, shares)) {
        return fromHistory;
    }
    // A NAV dated today is ruled out because its difference from the last NAV is today's profit,
    // not yesterday's.
    if (navDay && *navDay != todayKey && fund.dwjz() && fund.lastNav()) {
        return (*fund.dwjz() - *fund.lastNav()) * shares;
    }
    return std::nullopt;
}

std::optional<double> resolveDisplayTodayProfit(const FundSummary& fund, const PortfolioRowModel* row,
                                                const ChinaWallTime& now) {
    if (row == nullptr) {
        return std::nullopt;
    }
    const FundValuationDisplayState display = resolveFundValuationDisplay(fund, now);
    switch (display.source) {
    case FundValuationDisplaySource::waiting:
        return std::nullopt;
    // A cached change is not applied to the market value; the figure already calculated for the
    // row is used.
    case FundValuationDisplaySource::cached:
        return row->metrics.todayProfit;
    case FundValuationDisplaySource::real:
    case FundValuationDisplaySource::valuation:
        break;
    }
    const double marketValue = row->metrics.marketValue;
    const std::optional<double> change = finiteNumber(display.changePercent);
    // A change of -100 % or below has no value before it: the row's own figure stands.
    if (!change || !(marketValue > 0) || !(1 + *change / 100 > 0)) {
        return row->metrics.todayProfit;
    }
    // The market value already contains the change, so the value before it is found by division.
    // Example: 1050 after +5 % was 1050 / 1.05 = 1000, a profit of 50.
    return marketValue - marketValue / (1 + *change / 100);
}

std::string holdingDaysText(const HoldingEntry* holding, const ChinaWallTime& now) {
    if (holding == nullptr || !holding->firstPurchaseDate()) {
        return "--";
    }
    const std::string text(trimText(*holding->firstPurchaseDate()));
    if (text.empty()) {
        return "--";
    }
    // A bare date (how the editor stores it) is the start of that China day.
    std::optional<ChinaWallTime> since;
    // The bare date is tried first, and other text goes to the date-time parser. Text neither can
    // read ends as "--".
    if (const auto day = parseDateKey(text)) {
        const std::chrono::year_month_day date(*day);
        since =
            ChinaWallTime::fromFields(static_cast<int>(date.year()), static_cast<int>(unsigned(date.month())),
                                      static_cast<int>(unsigned(date.day())));
    } else {
        since = parseChinaDateTime(text);
    }
    if (!since) {
        return "--";
    }
    // The cast drops the unfinished day: bought on 2024-03-01 and seen on 2024-03-03 at 09:00 is
    // 57 hours, shown as 2 days. The purchase day itself shows 0.
    const auto days = std::chrono::duration_cast<std::chrono::days>(now.toInstant() - since->toInstant());
    return std::to_string(days.count()) + "天";
}

std::string holdingPercentText(double total, std::optional<double> rowMarketValue) {
    // The negated comparison also catches a NaN total, so the division below has a positive
    // divisor.
    if (!(total > 0) || !rowMarketValue || !std::isfinite(*rowMarketValue)) {
        return "--";
    }
    return formatFixed(*rowMarketValue / total * 100, 2) + "%";
}

QString signedTextTone(const std::string& text) {
    // Must come before the test for a leading "-", which "--" would also pass and so be coloured
    // as a loss.
    if (text == "--") {
        return kCardPrimaryTone;
    }
    return text.starts_with('-') ? kCardFallTone : kCardRiseTone;
}

// Without a state or a holding in scope the view goes back with hasHolding false and blank rows,
// so callers check that flag before showing the figures.
HoldingCardView buildHoldingCard(const HoldingCardInputs& inputs) {
    HoldingCardView view;
    if (inputs.state == nullptr) {
        return view;
    }
    const VarneloDataState& state = *inputs.state;
    const HoldingMap& holdings = state.holdings.get();
    const std::optional<HoldingEntry> holding =
        scopedHolding(holdings, inputs.code, inputs.groupId, inputs.platform);
    if (!holding) {
        return view;
    }
    view.hasHolding = true;
    const PortfolioRowModel* row = inputs.row;
    const std::string todayKey = chinaWallDateKey(inputs.now);

    // Today's and yesterday's profit.
    std::optional<double> today;
    std::optional<double> yesterday;
    std::optional<DailyEarningPoint> latestDaily;
    if (inputs.fund != nullptr) {
        today = resolveDisplayTodayProfit(*inputs.fund, row, inputs.now);
        // Gives dailyEarningsForHolding a map to refer to when the scope has no daily earnings
        // yet.
        static const DailyEarningMap kNoPoints;
        const DailyEarningMap* scopeMap = state.scopedFundDailyEarnings->find(inputs.groupId.value_or("all"));
        const std::vector<DailyEarningPoint> points = dailyEarningsForHolding(
            scopeMap ? *scopeMap : kNoPoints, holdings, inputs.code,
            row ? std::optional<std::string>(row->holdingKey) : std::nullopt, inputs.platform);
        latestDaily = latestDailyBeforeToday(points, todayKey);
        // The pointer refers to the local holding, which lives until the function returns.
        const double shares = yesterdayProfitShare(holdings, inputs.code, inputs.platform, &*holding, row);
        yesterday = resolveYesterdayProfit(points, *inputs.fund, shares, todayKey);
    }
    if (!yesterday && latestDaily) {
        yesterday = latestDaily->earnings;
    }

    const std::string profit = row ? formatSigned(row->metrics.holdingProfit, PlusSign::fromZero) : "--";
    // The percent sign is added only to a real figure, so a missing rate stays exactly "--" and
    // the tone choice below can recognise it.
    const std::string rate =
        row && row->profitRate ? formatSigned(row->profitRate, PlusSign::fromZero) + "%" : "--";
    const std::string todayText = formatSigned(today, PlusSign::fromZero);
    const std::string yesterdayText = formatSigned(yesterday, PlusSign::fromZero);

    // Market value comes from the row and reads 0.00 without one, while the shares come from the
    // holding itself.
    view.rows[0] = {{
        {QStringLiteral("持有金额"), _cardText(formatFixed(row ? row->metrics.marketValue : 0.0, 2)),
         kCardPrimaryTone},
        {QStringLiteral("持有份额"), _cardText(formatFixed(holding->share(), 2)), kCardPrimaryTone},
        {QStringLiteral("持仓占比"), _cardText(inputs.holdingPercent), kCardPrimaryTone},
    }};
    // The tone of a missing figure differs by cell: profit without a row takes "rise", a missing
    // rate takes "muted". The cost falls back from the row to the holding.
    view.rows[1] = {{
        {QStringLiteral("持有收益"), _cardText(profit), row ? signedTextTone(profit) : kCardRiseTone},
        {QStringLiteral("持有收益率"), _cardText(rate), rate == "--" ? kCardMutedTone : signedTextTone(rate)},
        {QStringLiteral("持仓成本"), _cardText(formatFixed(row ? row->costAmount : holding->costAmount(), 2)),
         kCardPrimaryTone},
    }};
    // Today's tone is taken from the text only when there is a figure, and is "rise" otherwise;
    // yesterday's is read from its text in either case.
    view.rows[2] = {{
        {QStringLiteral("当日收益"), _cardText(todayText), today ? signedTextTone(todayText) : kCardRiseTone},
        {QStringLiteral("昨日收益"), _cardText(yesterdayText), signedTextTone(yesterdayText)},
        {QStringLiteral("持有天数"), _cardText(holdingDaysText(&*holding, inputs.now)), kCardPrimaryTone},
    }};
    return view;
}

} // namespace varnelo
