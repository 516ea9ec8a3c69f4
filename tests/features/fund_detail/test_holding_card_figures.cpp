/*
 * Checks the figures on a fund's holding card, first one function at a time and then as a whole
 * card. A holding is picked by group, platform and validity; its daily points, NAV history and
 * change then give yesterday's and today's profit, and the card builder formats these with tones.
 * The fixtures give each possible source a different number, so an expected value shows which
 * source was used. The current time is always passed in, and the profit rules depend on how it
 * relates to the NAV and estimate dates.
 */
#include "features/fund_detail/holding_card_figures.h"

#include "core/json/json.h"
#include "data/models/varnelo_data_state.h"
#include "support/json_literal.h"
#include "support/scoped_env.h"

#include <gtest/gtest.h>

#include <ctime>

namespace varnelo {
namespace {

// Monday 2024-03-11, 20:00 in China: a trading day, so only today's NAV or estimate counts.
const ChinaWallTime kCardEvening = ChinaWallTime::fromFields(2024, 3, 11, 20);
// The day of kCardEvening as a key. The two must change together, because some functions take the
// key and others the wall time, and the fixture dates are laid out around this one day.
constexpr const char* kCardToday = "2024-03-11";

// Without a first purchase the key is left out of the JSON altogether, which is a different input
// from an empty date text; the days-held test covers both.
HoldingEntry cardHolding(double share, double cost = 100, const char* firstPurchase = nullptr) {
    Json map = Json{{"share", share}, {"costAmount", cost}};
    if (firstPurchase != nullptr) {
        map["firstPurchaseDate"] = firstPurchase;
    }
    return HoldingEntry::fromJson(map);
}

HoldingMap cardHoldings(std::initializer_list<std::pair<const char*, HoldingEntry>> entries) {
    HoldingMap map;
    for (const auto& [key, entry] : entries) {
        map.insertOrAssign(key, entry);
    }
    return map;
}

// The rate is left alone here, so the rate read in the merge test has to come from the merge
// itself.
DailyEarningPoint cardPoint(const char* date, double earnings, std::optional<double> base = std::nullopt) {
    DailyEarningPoint point;
    point.date = date;
    point.earnings = earnings;
    point.baseCostAmount = base;
    return point;
}

FundSummary cardFund(const char* raw) {
    Json map = testing::json(raw);
    map["code"] = "110011";
    map["name"] = "测试基金";
    return FundSummary::fromJson(map);
}

// The row is filled by position, so the arguments must follow the field order of
// PortfolioRowModel. Its key and platform are those of Alipay whatever fund is passed, and the two
// metrics are set afterwards by name.
PortfolioRowModel cardRow(const FundSummary& fund, double share, double marketValue,
                          std::optional<double> todayProfit = std::nullopt) {
    PortfolioRowModel row{fund, cardHolding(share), "holding:alipay:110011", "alipay", {}, std::nullopt, 90};
    row.metrics.marketValue = marketValue;
    row.metrics.todayProfit = todayProfit;
    return row;
}

// A group hides the holding even though the fund is held. The Alipay entry with -1 shares is
// skipped, so "ZhiFuBao", matched regardless of case, reaches the 20 shares under the other key. A
// platform such as "web" that is not Alipay falls to Tiantian's 10.
TEST(HoldingCardFigures, ScopedHoldingFollowsGroupPlatformAndValidity) {
    const HoldingMap holdings = cardHoldings({
        {"holding:tiantian:000001", cardHolding(5)},
        {"holding:alipay:110011", cardHolding(-1)}, // not valid
        {"holding:tiantian:110011", cardHolding(10)},
        {"holding:zhifubao:110011", cardHolding(20)},
    });
    const struct {
        const char* name;
        std::optional<std::string> group;
        std::optional<std::string> platform;
        std::optional<double> share;
    } cases[] = {
        {"a group shows none", "g1", std::nullopt, std::nullopt},
        {"first valid without a platform", std::nullopt, std::nullopt, 10},
        {"Alipay by either name", std::nullopt, "ZhiFuBao", 20},
        {"Tiantian for anything else", std::nullopt, "web", 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<HoldingEntry> found = scopedHolding(holdings, "110011", c.group, c.platform);
        // Turning the result into an optional share count lets a missing holding and a wrong one
        // be checked by one comparison.
        EXPECT_EQ(found ? std::optional<double>(found->share()) : std::nullopt, c.share);
    }
    EXPECT_FALSE(scopedHolding(holdings, "999999", std::nullopt, std::nullopt));
}

// On 8 March the earnings add up to 3 + 6 = 9 and the bases to 300 + 300 = 600, so the rate is 9 /
// 600 * 100 = 1.5 percent. Dates are cut to the day before merging, and the result runs from
// oldest to newest although the input did not.
TEST(HoldingCardFigures, DailyPointsOfBothPlatformsMergePerDay) {
    const HoldingMap holdings = cardHoldings({
        {"holding:tiantian:110011", cardHolding(10)},
        {"holding:alipay:110011", cardHolding(20)},
    });
    DailyEarningMap scope;
    scope.insertOrAssign("holding:tiantian:110011",
                         {cardPoint("2024-03-08", 3, 300), cardPoint("2024-03-07T15:00:00", 1, 100)});
    // The undated point is dropped by the merge, but a single platform's list comes back with it,
    // which is why the Alipay call below counts two points.
    scope.insertOrAssign("holding:alipay:110011", {cardPoint("2024-03-08", 6, 300), cardPoint("bad", 9)});
    // This list is ignored as long as a holding's own key has points; its 99 would otherwise show
    // up as a third day in the merge.
    scope.insertOrAssign("110011", {cardPoint("2024-03-01", 99)});

    const std::vector<DailyEarningPoint> merged =
        dailyEarningsForHolding(scope, holdings, "110011", std::nullopt, std::nullopt);
    ASSERT_EQ(merged.size(), 2U);
    EXPECT_EQ(merged[0].date, "2024-03-07");
    EXPECT_EQ(merged[1].date, "2024-03-08");
    EXPECT_EQ(merged[1].earnings, 9);
    EXPECT_EQ(merged[1].baseCostAmount, 600);
    EXPECT_NEAR(*merged[1].rate, 1.5, 1e-12);

    // With a platform only that platform's list: the row's key first, else the platform key.
    EXPECT_EQ(dailyEarningsForHolding(scope, holdings, "110011", "holding:alipay:110011", "alipay").size(),
              2U);
    // Here the list keeps its stored order, newest first, so index 0 is 8 March and not 7 March as
    // in the merged result.
    EXPECT_EQ(dailyEarningsForHolding(scope, holdings, "110011", std::nullopt, "tiantian")[0].earnings, 3);
    // Nothing under the holdings' keys: the plain code's list.
    EXPECT_EQ(
        dailyEarningsForHolding(scope, cardHoldings({}), "110011", std::nullopt, std::nullopt)[0].earnings,
        99);
}

// The list need not be sorted. Today's 50 is passed over because the day must lie strictly before
// today, and 10 March beats 8 March wherever it stands.
TEST(HoldingCardFigures, NewestPointBeforeToday) {
    const std::vector<DailyEarningPoint> points = {cardPoint("2024-03-11", 50), cardPoint("2024-03-08", 7),
                                                   cardPoint("2024-03-10", 8), cardPoint("2024-03-10", 9)};
    EXPECT_EQ(latestDailyBeforeToday(points, kCardToday)->earnings, 8); // of equal days the first
    EXPECT_FALSE(latestDailyBeforeToday({cardPoint("2024-03-11", 50)}, kCardToday));
    EXPECT_FALSE(latestDailyBeforeToday({}, kCardToday));
}

// The sources are tried in turn: a daily point before today, then two neighbouring history rows,
// then dwjz - lastNav. The first case would give (2 - 1) * 100 = 100 from the NAVs, but the
// point's 12 wins. Only the daily point works without shares, since the other sources multiply by
// them.
TEST(HoldingCardFigures, YesterdaysProfitChain) {
    // The rows are deliberately out of date order, so the newest row before a given day has to be
    // searched for.
    const char* history = R"("history": {"allRows": [{"date": "2024-03-08", "nav": 1.10},
        {"date": "2024-03-11", "nav": 1.30}, {"date": "2024-03-07", "nav": 1.00}]})";
    // The NAV is already today's, so dwjz - lastNav would give today's move, 0.2 * 100 = 20.
    // Yesterday's is the step from 7 to 8 March, 0.1 * 100 = 10.
    const std::string withHistoryToday =
        std::string(R"({"jzrq": "2024-03-11", "dwjz": 1.3, "lastNav": 1.1, )") + history + "}";
    // With the NAV day on 8 March the row of that day is compared with the one before it, and the
    // 1.30 of 11 March plays no part.
    const std::string withHistoryOlder =
        std::string(R"({"jzrq": "2024-03-08", "dwjz": 1.1, "lastNav": 1.0, )") + history + "}";
    const struct {
        const char* name;
        std::vector<DailyEarningPoint> points;
        std::string fund;
        double shares;
        std::optional<double> profit;
    } cases[] = {
        {"the daily point before today",
         {cardPoint("2024-03-11", 50), cardPoint("2024-03-08", 12)},
         R"({"jzrq": "2024-03-08", "dwjz": 2, "lastNav": 1})",
         100,
         12},
        {"a daily point even without shares", {cardPoint("2024-03-08", -4)}, R"({})", 0, -4},
        // NAV of today: the newest row before today against the one before it.
        {"history rows when the NAV is today's", {}, withHistoryToday, 100, (1.10 - 1.00) * 100},
        {"history rows of the NAV day", {}, withHistoryOlder, 100, (1.10 - 1.00) * 100},
        {"dwjz - lastNav for an older NAV day",
         {},
         R"({"jzrq": "2024-03-08", "dwjz": 1.2, "lastNav": 1.0})",
         50,
         (1.2 - 1.0) * 50},
        {"the NAV day is today, no history",
         {},
         R"({"jzrq": "2024-03-11", "dwjz": 1.2, "lastNav": 1.0})",
         50,
         std::nullopt},
        {"shares 0", {}, R"({"jzrq": "2024-03-08", "dwjz": 1.2, "lastNav": 1.0})", 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const FundSummary fund = cardFund(c.fund.c_str());
        const std::optional<double> profit = resolveYesterdayProfit(c.points, fund, c.shares, kCardToday);
        // Presence is compared first and ends the test on a mismatch, so once the profit is known
        // to be set the expected value can be read as well.
        ASSERT_EQ(profit.has_value(), c.profit.has_value());
        if (profit) {
            EXPECT_NEAR(*profit, *c.profit, 1e-9);
        }
    }
}

// Without a platform the shares of both holdings are added, 10 + 20 = 30, even though a row with
// 20 is given. A scoped holding's 7 is used ahead of the 20 stored for Alipay. With nothing to go
// by the result is 0, not a missing value.
TEST(HoldingCardFigures, YesterdaysSharesSumBothPlatformsWithoutOne) {
    const HoldingMap holdings = cardHoldings({
        {"holding:tiantian:110011", cardHolding(10)},
        {"holding:alipay:110011", cardHolding(20)},
        {"holding:alipay:000001", cardHolding(99)},
    });
    const FundSummary fund = cardFund("{}");
    const PortfolioRowModel row = cardRow(fund, 20, 30);
    EXPECT_EQ(yesterdayProfitShare(holdings, "110011", std::nullopt, nullptr, &row), 30);
    EXPECT_EQ(yesterdayProfitShare(holdings, "110011", "alipay", nullptr, &row), 20);
    const HoldingEntry scoped = cardHolding(7);
    EXPECT_EQ(yesterdayProfitShare(holdings, "110011", "alipay", &scoped, nullptr), 7);
    EXPECT_EQ(yesterdayProfitShare(cardHoldings({}), "110011", std::nullopt, nullptr, nullptr), 0);
}

// The market value already contains the day's change, so the profit is 1020 - 1020 / 1.02 = 20,
// not 2 percent of 1020. The row's own 5 is used only when the change shown is not today's, as on
// the Saturday. Before the first estimate of a trading day there is no profit at all, even though
// the row has one.
TEST(HoldingCardFigures, TodaysProfitByTheChangeShown) {
    const ChinaWallTime waitingMorning = ChinaWallTime::fromFields(2024, 3, 11, 9, 30);
    const struct {
        const char* name;
        const char* fund;
        ChinaWallTime now;
        std::optional<double> rowProfit;
        std::optional<double> profit;
    } cases[] = {
        {"today's official change", R"({"jzrq": "2024-03-11", "zzl": 2})", kCardEvening, 5, 20},
        {"today's estimate",
         R"({"jzrq": "2024-03-08", "gztime": "2024-03-11 14:30", "gsz": 1.2, "gszzl": 2})", kCardEvening, 5,
         20},
        {"a cached change on a Saturday: the row's own",
         R"({"jzrq": "2024-03-07", "zzl": 2, "gztime": "2024-03-08 15:00"})",
         ChinaWallTime::fromFields(2024, 3, 9, 12), 5, 5},
        {"waiting for the first estimate", R"({"jzrq": "2024-03-08", "zzl": 2})", waitingMorning, 5,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const FundSummary fund = cardFund(c.fund);
        const PortfolioRowModel row = cardRow(fund, 10, 1020, c.rowProfit);
        const std::optional<double> profit = resolveDisplayTodayProfit(fund, &row, c.now);
        ASSERT_EQ(profit.has_value(), c.profit.has_value());
        if (profit) {
            EXPECT_NEAR(*profit, *c.profit, 1e-9);
        }
    }
    EXPECT_FALSE(resolveDisplayTodayProfit(cardFund("{}"), nullptr, kCardEvening));
}

class HoldingCardZone {
public:
    // The member is set up before the constructor's body runs, so tzset already reads the new
    // zone.
    explicit HoldingCardZone(const char* zone)
        : env_("TZ", QByteArray(zone)) {
        tzset();
    }
    ~HoldingCardZone() { tzset(); }

private:
    testing::ScopedEnv env_;
};

// Only whole days count. From midnight on 1 March to 00:30 on 11 March is ten days and half an
// hour, hence 10; a start at noon leaves less than ten, hence 9. A start 47.5 hours ahead is cut
// toward zero to -1. Both zones must give the same texts, so the machine's own zone may not enter
// the count.
TEST(HoldingCardFigures, DaysHeldCountFromChinaMidnightOfABareDate) {
    const ChinaWallTime morning = ChinaWallTime::fromFields(2024, 3, 11, 0, 30);
    for (const char* zone : {"Asia/Shanghai", "America/Los_Angeles"}) {
        SCOPED_TRACE(zone);
        HoldingCardZone machineZone(zone);
        const struct {
            const char* first;
            const char* days;
        } cases[] = {
            {"2024-03-01", "10天"}, {" 2024-03-01 ", "10天"}, {"2024-03-01T12:00:00", "9天"}, {"", "--"},
            {"soon", "--"},         {"2024-03-11", "0天"},    {"2024-03-13", "-1天"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.first);
            const HoldingEntry holding = cardHolding(1, 1, c.first);
            EXPECT_EQ(holdingDaysText(&holding, morning), c.days);
        }
        // A holding with no purchase date at all reads like one with an empty date.
        const HoldingEntry without = cardHolding(1);
        EXPECT_EQ(holdingDaysText(&without, morning), "--");
    }
}

TEST(HoldingCardFigures, TheCardsTextsAndTones) {
    VarneloDataState state;
    state.holdings = cardHoldings({
        {"holding:tiantian:110011", cardHolding(10, 95, "2024-03-01")},
        {"holding:alipay:110011", cardHolding(20, 180)},
    });
    ScopedDailyEarningMap earnings;
    DailyEarningMap all;
    all.insertOrAssign("holding:tiantian:110011", {cardPoint("2024-03-08", 1.5, 100)});
    all.insertOrAssign("holding:alipay:110011", {cardPoint("2024-03-08", -4, 200)});
    // The points are stored under the scope "all", which is the one read while the inputs name no
    // group.
    earnings.insertOrAssign("all", all);
    state.scopedFundDailyEarnings = earnings;
    const FundSummary fund = cardFund(R"({"jzrq": "2024-03-08", "zzl": -1})");
    // The row stands for the Alipay holding alone, so figures taken from it can be told apart from
    // those of the first valid holding, Tiantian's.
    PortfolioRowModel row = cardRow(fund, 20, 204.5);
    row.metrics.holdingProfit = -0.004;
    row.profitRate = 0;
    row.costAmount = 180;

    // Designated initialisers must follow the declaration order of the fields. The platform and
    // the group are left at their defaults and set further down to change the scope.
    HoldingCardInputs inputs{.state = &state,
                             .fund = &fund,
                             .code = "110011",
                             .row = &row,
                             .holdingPercent = "12.50%",
                             .now = kCardEvening};
    HoldingCardView view = buildHoldingCard(inputs);
    ASSERT_TRUE(view.hasHolding);
    // Both helpers capture the view by reference, so after the rebuild below they read the new
    // card without being defined again.
    const auto value = [&](int r, int c) { return view.rows[r][c].value.toStdString(); };
    const auto tone = [&](int r, int c) { return view.rows[r][c].tone.toStdString(); };
    EXPECT_EQ(view.rows[0][0].label, QStringLiteral("持有金额"));
    EXPECT_EQ(value(0, 0), "204.50");
    EXPECT_EQ(value(0, 1), "10.00"); // the first valid entry's shares
    EXPECT_EQ(value(0, 2), "12.50%");
    // A profit that rounds to zero shows +0.00 in the rise colour, whatever its sign before rounding.
    EXPECT_EQ(value(1, 0), "+0.00");
    EXPECT_EQ(tone(1, 0), "rise");
    EXPECT_EQ(value(1, 1), "+0.00%");
    EXPECT_EQ(value(1, 2), "180.00");
    // A trading evening without today's NAV or estimate: waiting, "--" in the rise colour.
    EXPECT_EQ(value(2, 0), "--");
    EXPECT_EQ(tone(2, 0), "rise");
    EXPECT_EQ(value(2, 1), "-2.50"); // both platforms' points of 8 March
    EXPECT_EQ(tone(2, 1), "fall");
    // Counted from Tiantian's purchase on 1 March; the Alipay holding has no date.
    EXPECT_EQ(value(2, 2), "10天");

    // Without a row: amount 0.00, "--" profit in rise, rate muted, cost of the holding.
    inputs.row = nullptr;
    // With a platform named, the scoped holding is Tiantian's, and its cost of 95 replaces the
    // row's 180.
    inputs.platform = "tiantian";
    view = buildHoldingCard(inputs);
    EXPECT_EQ(value(0, 0), "0.00");
    EXPECT_EQ(value(1, 0), "--");
    EXPECT_EQ(tone(1, 0), "rise");
    EXPECT_EQ(tone(1, 1), "muted");
    EXPECT_EQ(value(1, 2), "95.00");
    EXPECT_EQ(value(2, 0), "--");
    EXPECT_EQ(tone(2, 0), "rise");

    // Opened from a group: the empty text even though the fund is held.
    inputs.groupId = "g1";
    EXPECT_FALSE(buildHoldingCard(inputs).hasHolding);
}

// The whole comes first and the part second: 100 / 800 = 12.5 %. A whole of zero gives dashes
// instead of a division by zero.
TEST(HoldingCardFigures, HoldingPercentAndDayKeys) {
    EXPECT_EQ(holdingPercentText(800, 100), "12.50%");
    EXPECT_EQ(holdingPercentText(0, 100), "--");
    EXPECT_EQ(holdingPercentText(800, std::nullopt), "--");
    // Spaces around the text are ignored and whatever follows the day is cut off, but the day
    // itself needs dashes and two-digit month and day.
    EXPECT_EQ(dayKeyPrefix(" 2024-03-08T15:00:00 "), "2024-03-08");
    EXPECT_FALSE(dayKeyPrefix("2024/03/08"));
    EXPECT_FALSE(dayKeyPrefix("2024-3-8"));
}

} // namespace
} // namespace varnelo
