/*
 * Checks how watchlist data becomes the text, tone, order and tab state shown to the user, with
 * expected values mostly held in tables of cases. Fund data starts as JSON and goes through
 * rulesFund, while rulesRow adds the holding side with metrics the test picks itself. Both feed
 * the row text builder and sortFunds, and the formatters, tag lookup, summary texts and scope tabs
 * are also called directly. Calls that need the current time get the fixed kRulesNow, so results
 * don't depend on the day of the run. The tests share that constant and the two helpers but no
 * mutable state, so they can run in any order.
 */
#include "features/watchlist/watchlist_row_texts.h"
#include "features/watchlist/watchlist_table_rules.h"
#include "support/json_literal.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace varnelo::testing {
namespace {

using Codes = std::vector<std::string>;

// Friday 27 Feb 2026, 17:00 in China.
const ChinaWallTime kRulesNow = ChinaWallTime::fromFields(2026, 2, 27, 17, 0);

// Going through fromJson lets a test supply raw field values, such as a null rate or a price of 0,
// and have them read the way the model reads them.
FundSummary rulesFund(Json fields) {
    return FundSummary::fromJson(fields);
}

// The metrics and the profit rate are stored as given, not derived from the holding. A test can
// therefore pair a holding with figures that don't follow from it and see which source a cell
// uses.
PortfolioRowModel rulesRow(const std::string& code, Json holding, PortfolioMetrics metrics,
                           std::optional<double> profitRate) {
    // Read before holding is moved into HoldingEntry::fromJson below. The default of 0.0 covers a
    // holding without a cost amount.
    const double costAmount = holding.value("costAmount", 0.0);
    // Overwrites a code already in the holding, so the holding, the fund and the key agree.
    holding["code"] = code;
    return PortfolioRowModel{.fund = rulesFund(Json{{"code", code}}),
                             .holding = HoldingEntry::fromJson(std::move(holding)),
                             .holdingKey = "holding:tiantian:" + code,
                             .platform = "tiantian",
                             .metrics = metrics,
                             .profitRate = profitRate,
                             .costAmount = costAmount};
}

// ---- Formatters.

TEST(WatchlistFormatters, RatesProfitsAndReminders) {
    // The actual text is computed while the table is being built, so all the formatter calls run
    // before the first comparison.
    struct Case {
        std::string actual;
        std::string expected;
    };
    // Values round to two decimals, so -1.234 gives -1.23%. Negative zero must be signed like
    // zero, or the column would show -0.00%. Missing and masked values have separate marks, two
    // dashes and four asterisks. In the reminder cases the second argument is the number of
    // decimals: 1.2 with 4 gives 1.2000.
    const std::vector<Case> cases{
        // The rate column signs zero, the percent formatter does not.
        {formatWatchlistRateColumn(0.0, false), "+0.00%"},
        {formatWatchlistRateColumn(-0.0, false), "+0.00%"},
        {formatWatchlistRateColumn(-1.234, false), "-1.23%"},
        {formatWatchlistRateColumn(std::nullopt, false), "--"},
        {formatWatchlistRateColumn(1.0, true), "****"},
        {formatWatchlistRatePercent(0.0), "0.00%"},
        {formatWatchlistRatePercent(2.5), "+2.50%"},
        {formatWatchlistRatePercent(-2.5), "-2.50%"},
        {formatWatchlistRatePercent(std::nullopt), "--"},
        {formatWatchlistProfitAmount(0.0), "0.00"},
        {formatWatchlistProfitAmount(12.5), "+12.50"},
        {formatWatchlistProfitAmount(-1234.5), "-1234.50"},
        {formatWatchlistSigned(0.0), "+0.00"},
        {formatWatchlistSigned(-3.0, "%"), "-3.00%"},
        // Reminders: read leniently, nothing unless above 0.
        {formatWatchlistReminderValue(Json(3), 2, "%"), "3.00%"},
        {formatWatchlistReminderValue(Json(1.2), 4), "1.2000"},
        {formatWatchlistReminderValue(Json("2.5"), 2, "%"), "2.50%"},
        {formatWatchlistReminderValue(Json(0), 2, "%"), ""},
        {formatWatchlistReminderValue(Json(-1.5), 4), ""},
        {formatWatchlistReminderValue(Json("abc"), 4), ""},
        {formatWatchlistReminderValue(Json(), 4), ""},
    };
    // A failure names the case by its position, counted from 0 and skipping the comment lines, so
    // inserting a case shifts the later numbers.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(cases[i].actual, cases[i].expected) << "case " << i;
    }
}

TEST(WatchlistFormatters, MonthDayReadsDatesAndFallsBackToCharactersFiveToNine) {
    // The fallback skips five characters and takes the next five: XXXXX12-31YYYY gives 12-31. In
    // the Chinese date each character is three bytes in UTF-8, so counting bytes would cut one in
    // half. 2024-5-6 has eight characters, too few for the fallback, and gives the dashes like an
    // empty or absent date.
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases{
        {"2024-05-06", "05-06"},
        {"2024-05-06 15:00:00", "05-06"},
        {"2024-05-06T15:00:00", "05-06"},
        {"XXXXX12-31YYYY", "12-31"},
        // Counted in characters, not bytes.
        {"二〇二四年〇五月〇六日", "〇五月〇六"},
        {"2024-5-6", "--"},
        {"", "--"},
        {std::nullopt, "--"},
    };
    for (const auto& [date, expected] : cases) {
        EXPECT_EQ(formatWatchlistMonthDay(date), expected) << date.value_or("<none>");
    }
}

TEST(WatchlistFormatters, EstimateTimeNeedsAUsableEstimateAndCapsTodayAt1610) {
    // A usable estimate but no time. Each case below adds a time or spoils one of these fields.
    const Json base{{"code", "000001"}, {"gsz", 1.2}, {"gszzl", 0.5}};
    const auto withTime = [&base](Json changes) {
        // Works on a copy, so a field changed for one expectation doesn't leak into the next.
        Json fund = base;
        for (auto& [key, value] : changes.items()) {
            fund[key] = value;
        }
        return formatWatchlistEstimateTime(rulesFund(fund), kRulesNow);
    };
    EXPECT_EQ(withTime({{"gztime", "2026-02-27 15:00"}}), "15:00");
    // kRulesNow falls on 27 Feb, so 16:30 of that day is cut to 16:10, while 16:30 of the day
    // before stays as it is.
    EXPECT_EQ(withTime({{"gztime", "2026-02-27 16:30"}}), "16:10");
    EXPECT_EQ(withTime({{"gztime", "2026-02-26 16:30"}}), "16:30");
    // The limit itself and the minute before it come through unchanged, which pins the boundary.
    EXPECT_EQ(withTime({{"gztime", "2026-02-27 16:10"}}), "16:10");
    EXPECT_EQ(withTime({{"gztime", "2026-02-27 16:09"}}), "16:09");
    EXPECT_EQ(withTime({{"gztime", "不是时间"}}), "--");
    EXPECT_EQ(withTime({{"gztime", ""}}), "--");
    // The time is valid in these two cases, but a price of 0 or a null rate makes the estimate
    // unusable, and the time goes with it.
    EXPECT_EQ(withTime({{"gztime", "2026-02-27 15:00"}, {"gsz", 0}}), "--");
    EXPECT_EQ(withTime({{"gztime", "2026-02-27 15:00"}, {"gszzl", nullptr}}), "--");
    EXPECT_EQ(formatWatchlistEstimateTime(rulesFund(base), kRulesNow), "--");
}

// ---- Tags.

TEST(WatchlistTags, FirstMatchingTagsInTagOrderWithTrimmedCodesAndNames) {
    // Each tag tests one rule. The first needs trimming of name, theme and code; the second is
    // dropped for its blank name; the third has no codes, so fundCodes is read, and no theme, so
    // it gets default. The fifth has an empty codes list, which still takes precedence over
    // fundCodes. The sixth has a plain string for codes and matches nothing, even though the text
    // equals the code.
    const JsonList tags = json(R"([
        {"name": "  长期  ", "theme": " red ", "codes": [" 000001 ", "000002"]},
        {"name": "   ", "theme": "blue", "codes": ["000001"]},
        {"name": "旧名单", "fundCodes": ["000001"]},
        {"name": "不含", "codes": ["000002"]},
        {"name": "有codes就不看fundCodes", "codes": [], "fundCodes": ["000001"]},
        {"name": "不是列表", "codes": "000001"},
        {"name": "第四个", "theme": "green", "codes": ["000001"]}
    ])")
                              .get<JsonList>();
    // The direct lookup returns all three matches. The limit of two belongs to the row texts,
    // where the green badge drops out.
    EXPECT_EQ(watchlistTagsForCode(tags, "000001"),
              (std::vector<WatchlistTagBadge>{{"长期", "red"}, {"旧名单", "default"}, {"第四个", "green"}}));

    // The row shows the first two.
    const FundSummary fund = rulesFund(Json{{"code", "000001"}});
    const WatchlistTagIndex index(tags);
    const WatchlistRowTexts texts =
        buildWatchlistRowTexts({.fund = fund, .tags = index.of("000001"), .now = kRulesNow});
    EXPECT_EQ(texts.tags, (std::vector<WatchlistTagBadge>{{"长期", "red"}, {"旧名单", "default"}}));

    // A code listed twice in a tag, or once bare and once padded, is in it once; two tags of the
    // same name and theme are two badges.
    const JsonList repeated = json(R"([
        {"name": "长期", "theme": "red", "codes": ["000001", " 000001", "000001"]},
        {"name": "长期", "theme": "red", "codes": ["000001"]}
    ])")
                                  .get<JsonList>();
    EXPECT_EQ(watchlistTagsForCode(repeated, "000001"),
              (std::vector<WatchlistTagBadge>{{"长期", "red"}, {"长期", "red"}}));
    EXPECT_TRUE(watchlistTagsForCode(repeated, "").empty());
}

// ---- The cells of a row.

TEST(WatchlistRowTextsTest, CellsByMaskAndHoldingRow) {
    // Chosen to reach edge cases: a padded name, a NAV that rounds from 1.23456 to 1.2346, a real
    // rate of exactly 0, which takes the rise tone, and a NAV reminder of 0, which counts as not
    // set.
    const FundSummary fund = rulesFund(json(R"({
        "code": "000001", "name": "  易方达蓝筹  ", "dwjz": 1.23456, "jzrq": "2026-02-26",
        "zzl": 0, "gsz": 1.25, "gszzl": -1.2, "gztime": "2026-02-27 15:00",
        "memo": "长期拿着", "reminderChangeRange": 3, "reminderNavTarget": 0})"));
    // The cost price is derived: 100 / 50 = 2.0000. The profit rate is passed as 0.0 although 12.5
    // on a cost of 100 would be 12.5%, so the expected 0.00% shows that the cells take the row's
    // stored rate and don't recompute it.
    const PortfolioRowModel row =
        rulesRow("000001", Json{{"share", 50.0}, {"costAmount", 100.0}},
                 {.marketValue = 112.5, .todayProfit = -5.0, .holdingProfit = 12.5}, 0.0);
    const FundConsecutiveTrend trend{FundConsecutiveTrendType::down, 4};
    using T = WatchlistTone;
    struct Case {
        bool masked;
        bool withRow;
        // Badge, today's profit, real rate, estimate rate.
        WatchlistCell badge, today, real, estimate;
        // NAV, cost, share, cost amount, holding profit, holding profit rate.
        WatchlistCell nav, cost, share, costAmount, profit, profitRate;
        // Follows the mask alone: the trend belongs to the fund, so it shows without a holding row
        // too.
        bool trendShown;
    };
    // The four combinations of mask and holding row. Without a row the badge is a default cell,
    // and the holding columns show dashes. Under the mask, today's profit and holding profit show
    // asterisks even when there is no row, so masking is decided before absence. Cost, share, cost
    // amount and holding profit rate show dashes instead of asterisks when masked, with or without
    // a row.
    const std::vector<Case> cases{
        {false,
         true,
         {"0.00%", T::rise},
         {"-5.00", T::fall},
         {"+0.00%", T::rise},
         {"-1.20%", T::fall},
         {"1.2346（02-26）", T::primary},
         {"2.0000", T::primary},
         {"50.00", T::primary},
         {"¥ 100.00", T::primary},
         {"¥ +12.50", T::rise},
         {"0.00%", T::rise},
         true},
        {false,
         false,
         {},
         {"--", T::muted},
         {"+0.00%", T::rise},
         {"-1.20%", T::fall},
         {"1.2346（02-26）", T::primary},
         {"--", T::primary},
         {"--", T::primary},
         {"--", T::primary},
         {"--", T::primary},
         {"--", T::primary},
         true},
        {true,
         true,
         {"****", T::muted},
         {"****", T::muted},
         {"****", T::muted},
         {"****", T::muted},
         {"****", T::primary},
         {"--", T::primary},
         {"--", T::primary},
         {"--", T::primary},
         {"****", T::primary},
         {"--", T::primary},
         false},
        {true,
         false,
         {},
         {"****", T::muted},
         {"****", T::muted},
         {"****", T::muted},
         {"****", T::primary},
         {"--", T::primary},
         {"--", T::primary},
         {"--", T::primary},
         {"****", T::primary},
         {"--", T::primary},
         false},
    };
    const std::vector<WatchlistTagBadge> noTags;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.masked ? "masked" : "shown") + (c.withRow ? " with row" : " without row"));
        // A missing row is passed as an empty optional, not as figures of zero. Zeros would be
        // shown as real amounts, while an empty optional gives dashes.
        const WatchlistRowTexts texts = buildWatchlistRowTexts(
            {.fund = fund,
             .holding = c.withRow ? std::optional(watchlistHoldingFigures(row)) : std::nullopt,
             .masked = c.masked,
             .trend = trend,
             .updated = true,
             .tags = noTags,
             .now = kRulesNow});
        EXPECT_EQ(texts.name, "易方达蓝筹");
        // The mask hides amounts but not the fact that there is a holding.
        EXPECT_EQ(texts.hasHolding, c.withRow);
        EXPECT_EQ(texts.profitRateBadge, c.badge);
        EXPECT_EQ(texts.todayProfit, c.today);
        EXPECT_EQ(texts.realRate, c.real);
        EXPECT_EQ(texts.estimateRate, c.estimate);
        EXPECT_EQ(texts.nav, c.nav);
        EXPECT_EQ(texts.costPrice, c.cost);
        EXPECT_EQ(texts.share, c.share);
        EXPECT_EQ(texts.costAmount, c.costAmount);
        EXPECT_EQ(texts.holdingProfit, c.profit);
        EXPECT_EQ(texts.holdingProfitRate, c.profitRate);
        EXPECT_EQ(texts.trendShown, c.trendShown);
        // Captions, reminders, the note and the update badge show whatever the mask.
        EXPECT_EQ(texts.realCaption, "02-26");
        EXPECT_EQ(texts.estimateCaption, "15:00");
        // The flag in a reminder cell is false when a value is set and true when the dashes stand
        // in for one. The change range is a percentage with two decimals.
        EXPECT_EQ(texts.changeReminder, (WatchlistReminderCell{{"3.00%", T::primary}, false}));
        EXPECT_EQ(texts.navReminder, (WatchlistReminderCell{{"--", T::muted}, true}));
        EXPECT_EQ(texts.note, "长期拿着");
        EXPECT_TRUE(texts.updated);
    }
    // The trend's wording is checked once, outside the table, with the mask and the update flag
    // left at their defaults. The label, the direction and the day count must all agree with the
    // trend passed in.
    const WatchlistRowTexts shown = buildWatchlistRowTexts({.fund = fund,
                                                            .holding = watchlistHoldingFigures(row),
                                                            .trend = trend,
                                                            .tags = noTags,
                                                            .now = kRulesNow});
    EXPECT_EQ(shown.trendLabel, "连续4天下跌");
    EXPECT_FALSE(shown.trendUp);
    EXPECT_EQ(shown.trendDays, 4);
}

// ---- Sorting.

TEST(WatchlistSort, OrdersByFieldAndDirectionKeepingTheScopeOrderForTies) {
    // Scope order: "3", "10", "2", "4". "10" has no holding row; "4" has a row without today's profit.
    const std::vector<FundSummary> funds{rulesFund(Json{{"code", "3"}}), rulesFund(Json{{"code", "10"}}),
                                         rulesFund(Json{{"code", "2"}}), rulesFund(Json{{"code", "4"}})};
    // Sort keys in scope order 3, 10, 2, 4, with 0 for a missing row or value: today's profit 5,
    // 0, 5, 0; holding profit -1, 0, 2, 0; profit rate -2, 0, 4, 0; cost 50, 0, 50, 70; market
    // value, used by todayTotal, 9, 0, 30, 20.
    WatchlistRowsByCode rows;
    rows.emplace("3", rulesRow("3", Json{{"share", 1}, {"costAmount", 50}},
                               {.marketValue = 9, .todayProfit = 5.0, .holdingProfit = -1}, -2.0));
    rows.emplace("2", rulesRow("2", Json{{"share", 1}, {"costAmount", 50}},
                               {.marketValue = 30, .todayProfit = 5.0, .holdingProfit = 2}, 4.0));
    rows.emplace("4", rulesRow("4", Json{{"share", 1}, {"costAmount", 70}},
                               {.marketValue = 20, .todayProfit = std::nullopt, .holdingProfit = 0},
                               std::nullopt));
    using F = WatchlistSortField;
    struct Case {
        F field;
        bool ascending;
        bool masked;
        Codes expected;
    };
    // Descending is not the reverse of ascending. For today's profit, ascending gives 10, 4, 3, 2;
    // reversing that would give 2, 3, 4, 10, but the ties must stay in scope order, which gives 3,
    // 2, 10, 4. The custom field is the exception: descending is the scope order itself, and
    // ascending turns it round.
    const std::vector<Case> cases{
        {F::custom, false, false, {"3", "10", "2", "4"}},
        {F::custom, true, false, {"4", "2", "10", "3"}},
        // Ties (5, 5) and (0, 0) keep the scope order in both directions; missing counts as 0.
        {F::todayProfit, false, false, {"3", "2", "10", "4"}},
        {F::todayProfit, true, false, {"10", "4", "3", "2"}},
        {F::holdingProfit, false, false, {"2", "10", "4", "3"}},
        {F::holdingProfitRate, true, false, {"3", "10", "4", "2"}},
        {F::holdingCost, false, false, {"4", "3", "2", "10"}},
        {F::todayTotal, true, false, {"10", "3", "4", "2"}},
        // Codes compare as text.
        {F::code, true, false, {"10", "2", "3", "4"}},
        {F::code, false, false, {"4", "3", "2", "10"}},
        // Masked: the scope order, whatever the choice.
        {F::holdingProfit, false, true, {"3", "10", "2", "4"}},
        {F::custom, true, true, {"3", "10", "2", "4"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(watchlistSortFieldName(c.field)) + (c.ascending ? " asc" : " desc") +
                     (c.masked ? " masked" : ""));
        Codes codes;
        // The codes are collected in result order, so a failure prints the whole sequence and not
        // just the first wrong position.
        for (const FundSummary& fund : sortFunds(funds, c.masked, rows, c.field, c.ascending, kRulesNow)) {
            codes.push_back(fund.code());
        }
        EXPECT_EQ(codes, c.expected);
    }
}

TEST(WatchlistSort, WithoutRowsEveryNumericFieldKeepsTheScopeOrder) {
    // The group page has no holding rows: all keys are 0.
    const std::vector<FundSummary> funds{rulesFund(Json{{"code", "5"}}), rulesFund(Json{{"code", "1"}}),
                                         rulesFund(Json{{"code", "3"}})};
    // With equal keys, neither direction may move a fund.
    for (const bool ascending : {false, true}) {
        const auto sorted =
            sortFunds(funds, false, {}, WatchlistSortField::todayProfit, ascending, kRulesNow);
        // Stops the test here on a wrong size, because the next line indexes three elements.
        ASSERT_EQ(sorted.size(), 3U);
        // The scope order 5, 1, 3 is neither ascending nor descending by code, so a fallback to
        // sorting by code would show up as 135 or 531.
        EXPECT_EQ(sorted[0].code() + sorted[1].code() + sorted[2].code(), "513");
    }
}

TEST(WatchlistSort, FieldNamesAndLabels) {
    EXPECT_EQ(watchlistSortFieldFromName("holdingProfitRate"), WatchlistSortField::holdingProfitRate);
    // Names are matched exactly, including case. An unknown or empty name gives custom and not an
    // error.
    EXPECT_EQ(watchlistSortFieldFromName("HoldingProfit"), WatchlistSortField::custom);
    EXPECT_EQ(watchlistSortFieldFromName(""), WatchlistSortField::custom);
    EXPECT_EQ(watchlistSortFieldLabel(WatchlistSortField::todayGrowth), "今日涨幅");
    EXPECT_EQ(watchlistSortFieldLabel(WatchlistSortField::custom), "自定义排序");
    // Fixes the number of fields on offer, so adding or removing one means updating this count.
    ASSERT_EQ(watchlistSortFields().size(), 8U);
    for (const WatchlistSortField field : watchlistSortFields()) {
        // Name and parser must agree for each field. Because unknown names become custom, a field
        // whose name the parser doesn't know comes back as custom and fails here. A wrong name for
        // custom itself would still pass this check.
        EXPECT_EQ(watchlistSortFieldFromName(watchlistSortFieldName(field)), field);
    }
}

// ---- Summary.

TEST(WatchlistSummary, TextsForEmptyZeroBaseMaskedAndNormalSummaries) {
    struct Case {
        const char* name;
        PortfolioSummary summary;
        bool masked;
        WatchlistSummaryTexts expected;
    };
    using T = WatchlistTone;
    // The expected texts are, in order, refresh time, holding profit rate, today's profit, today's
    // rate and market value. In the normal case the rates are 234.5 / 1000 = 23.45% and -12.3 /
    // 1000 = -1.23%. With a base of 0 nothing is divided: the holding rate becomes dashes, while
    // today's rate becomes +0.00% because there is a profit for today. The currency sign stays in
    // front of dashes and asterisks.
    const std::vector<Case> cases{
        // A group's summary holds no rows.
        {"group",
         {},
         false,
         {"刷新时间：--", {"--", T::muted}, {"¥ --", T::muted}, {"--", T::muted}, {"0.00", T::primary}}},
        {"zero base",
         {.marketValue = 10, .todayProfit = 1.5, .cost = 0, .todayCostBase = 0, .hasTodayProfit = true},
         false,
         {"刷新时间：--",
          {"--", T::muted},
          {"¥ +1.50", T::rise},
          {"+0.00%", T::rise},
          {"10.00", T::primary}}},
        {"normal",
         {.marketValue = 1234.5,
          .todayProfit = -12.3,
          .holdingProfit = 234.5,
          .cost = 1000,
          .todayCostBase = 1000,
          .hasTodayProfit = true},
         false,
         {"刷新时间：--",
          {"+23.45%", T::rise},
          {"¥ -12.30", T::fall},
          {"-1.23%", T::fall},
          {"1234.50", T::primary}}},
        {"masked",
         {.marketValue = 1234.5,
          .todayProfit = -12.3,
          .holdingProfit = 234.5,
          .cost = 1000,
          .todayCostBase = 1000,
          .hasTodayProfit = true},
         true,
         {"刷新时间：--",
          {"****", T::muted},
          {"¥ ****", T::muted},
          {"****", T::muted},
          {"****", T::primary}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No refresh time is passed, hence the dashes at the end of the refresh text in all of the
        // cases.
        EXPECT_EQ(buildWatchlistSummaryTexts(c.summary, std::nullopt, c.masked), c.expected);
    }
    // China time of the last refresh.
    const Instant refreshed = ChinaWallTime::fromFields(2026, 2, 27, 9, 4, 5).toInstant();
    EXPECT_EQ(buildWatchlistSummaryTexts({}, refreshed, false).refreshText, "刷新时间：02-27 09:04:05");
}

// ---- Scope tabs.

TEST(WatchlistScopeTabsRules, HoldingTabSelectionLabelsAndGroupIds) {
    // The first group tests trimming of id and name. The second has a numeric id, which must match
    // the text 7, and no name, which gives the label for unnamed groups.
    const JsonList groups = json(R"([{"id": " g1 ", "name": " 白酒 "}, {"id": 7}])").get<JsonList>();
    struct Case {
        std::string scope;
        std::string holdingScope;
        std::string groupId;
        // Selected tab keys, holding label, scope of a label tap on the holding tab.
        Codes selected;
        std::string holdingLabel;
        std::string holdingTap;
    };
    // The platform scopes share the holding tab, so tiantian and alipay both select the key
    // holding. The tab's label comes from the holding scope even while a group is open, and an
    // unknown holding scope falls back to the summary. An empty group id, or one that isn't in the
    // list, leaves no tab selected.
    const std::vector<Case> cases{
        {"all", "holding", "", {"all"}, "持仓汇总", "holding"},
        {"holding", "holding", "", {"holding"}, "持仓汇总", "holding"},
        {"tiantian", "tiantian", "", {"holding"}, "天天基金", "tiantian"},
        // After choosing 支付宝 a tap on the label keeps it.
        {"alipay", "alipay", "", {"holding"}, "支付宝", "alipay"},
        {"group", "alipay", "", {}, "支付宝", "alipay"},
        {"group", "holding", "g1", {"group:g1"}, "持仓汇总", "holding"},
        {"group", "holding", "7", {"group:7"}, "持仓汇总", "holding"},
        {"group", "weird", "g2", {}, "持仓汇总", "holding"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scope + "/" + c.holdingScope + "/" + c.groupId);
        const auto tabs = watchlistScopeTabs(groups, c.scope, c.holdingScope, c.groupId);
        // Two fixed tabs, all and holding, come before the two groups. The order matters, since
        // the checks below read the holding tab at index 1.
        ASSERT_EQ(tabs.size(), 4U);
        // Collects the keys of all selected tabs, so two tabs selected at once would fail as well
        // as none.
        Codes selected;
        for (const auto& tab : tabs) {
            if (tab.selected) {
                selected.push_back(tab.key);
            }
        }
        EXPECT_EQ(selected, c.selected);
        EXPECT_EQ(tabs[1].label, c.holdingLabel);
        EXPECT_EQ(tabs[1].scope, c.holdingTap);
    }
    const auto tabs = watchlistScopeTabs(groups, "all", "holding", "");
    EXPECT_EQ(tabs[0].label, "全部");
    EXPECT_EQ(tabs[2].label, "白酒");
    EXPECT_EQ(tabs[2].groupId, "g1");
    EXPECT_EQ(tabs[3].label, "未命名分组");
    // Without groups the two fixed tabs remain.
    EXPECT_EQ(watchlistScopeTabs({}, "all", "holding", "").size(), 2U);

    const auto menu = watchlistHoldingMenu("alipay");
    ASSERT_EQ(menu.size(), 3U);
    EXPECT_EQ(menu[0], (WatchlistHoldingMenuEntry{"持仓汇总", "holding", false}));
    // The last field marks the current choice: it is true for alipay, the scope passed in, and
    // false for the summary entry.
    EXPECT_EQ(menu[2], (WatchlistHoldingMenuEntry{"支付宝", "alipay", true}));
}

} // namespace
} // namespace varnelo::testing
