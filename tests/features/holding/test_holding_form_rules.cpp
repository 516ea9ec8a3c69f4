/*
 * Exercises the free functions the holding forms compute with: choosing a platform, converting
 * between shares and money, checking a save or a trade, and turning form fields into stored plans
 * and reminders. Most tests walk a table of rows, with SCOPED_TRACE or a streamed value naming the
 * row that failed. Form input goes in as text and comes out as text, an optional or a JSON map, so
 * malformed, negative, infinite and oversized input sits beside the normal rows. Today's date and
 * the timestamps are passed in as arguments, which keeps the expected dates fixed.
 */
#include "features/holding/holding_form_rules.h"

#include "core/json/json.h"
#include "data/models/varnelo_data_state.h"
#include "data/services/portfolio/payload_codec.h"
#include "support/json_literal.h"

#include <gtest/gtest.h>

#include <limits>

namespace varnelo {
namespace {

using testing::json;

// Decodes a small payload through PayloadCodec, so the rules get holdings in their decoded form
// rather than hand-built ones. The fund list holds 000001 alone, and the caller's JSON becomes
// platformHoldings as it stands.
std::shared_ptr<const VarneloDataState> holdingRulesState(const char* holdings) {
    Json payload = json(R"({"funds": [{"code": "000001", "name": "甲"}], "watchCodes": ["000001"]})");
    payload["platformHoldings"] = json(holdings);
    return PayloadCodec().decode(payload);
}

// Values are rounded to six decimals before the zeros go: 0.1234567 becomes 0.123457, and
// 1000.0000001 rounds to 1000.000000 and so to 1000. Zeros left of the decimal point must survive,
// which the 100 row guards.
TEST(HoldingFormRules, TrailingZerosAreTrimmed) {
    const std::pair<double, const char*> cases[] = {
        {12.5, "12.5"}, {100, "100"},           {0, "0"}, {0.1234567, "0.123457"}, {1.2, "1.2"},
        {-0.5, "-0.5"}, {1000.0000001, "1000"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(trimTrailingZeros(value), text) << value;
    }
}

// A passed platform wins even when it holds nothing, and the alias zhifubao is normalised to
// alipay. With none passed, tiantian is chosen if it has the holding, then alipay, and tiantian
// again when neither holds the fund.
TEST(HoldingFormRules, InitialPlatformAndHolding) {
    struct Case {
        const char* name;
        const char* holdings;
        // The platform the caller names; an empty text means it named none.
        const char* passed;
        const char* platform;
        // Share count of the holding shown, -1 for none.
        double share;
    };
    const Case cases[] = {
        {"explicit", R"({"holding:tiantian:000001": {"share": 10, "costAmount": 10}})", "zhifubao", "alipay",
         -1},
        {"alipay only", R"({"holding:alipay:000001": {"share": 20, "costAmount": 10}})", "", "alipay", 20},
        {"both platforms",
         R"({"holding:alipay:000001": {"share": 20, "costAmount": 10},
             "holding:tiantian:000001": {"share": 30, "costAmount": 10}})",
         "", "tiantian", 30},
        {"legacy bare key", R"({"000001": {"share": 40, "costAmount": 10}})", "", "tiantian", 40},
        {"explicit without holding", R"({"holding:alipay:000001": {"share": 20, "costAmount": 10}})",
         "tiantian", "tiantian", -1},
        {"other fund only", R"({"holding:alipay:000002": {"share": 20, "costAmount": 10}})", "", "tiantian",
         -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto state = holdingRulesState(c.holdings);
        const std::string platform = initialHoldingPlatform(state.get(), "000001", c.passed);
        EXPECT_EQ(platform, c.platform);
        // The last argument of currentHoldingFor is true just for rows that named no platform. The
        // bare-key row is looked up that way and finds its 40 shares, while an explicit platform
        // without a holding must yield none instead of another platform's figures.
        const bool passed = std::string_view(c.passed).size() > 0;
        const auto holding = currentHoldingFor(state.get(), "000001", platform, !passed);
        EXPECT_EQ(holding ? holding->share() : -1, c.share);
    }
    // A null state is valid input and falls back to the default platform.
    EXPECT_EQ(initialHoldingPlatform(nullptr, "000001", ""), "tiantian");
}

// Amount is shares times NAV, 100 × 1.5 = 150.00, and profit is that less the cost, 150 − 100 ×
// 1.2 = 30.00. The way back divides: 1500 / 1.5 = 1000 shares, and (1500 − 300) / 1000 = 1.2 cost
// per share.
TEST(HoldingFormRules, AmountAndShareConversions) {
    // Shares and cost to amount and profit.
    EXPECT_EQ(holdingAmountTexts("100", "1.2", 1.5).amount, "150.00");
    EXPECT_EQ(holdingAmountTexts("100", "1.2", 1.5).profit, "30.00");
    // An empty cost leaves the profit blank; reading it as zero would show the whole 150.00 as
    // profit.
    EXPECT_EQ(holdingAmountTexts("100", "", 1.5).profit, "");
    EXPECT_EQ(holdingAmountTexts("100", "1.2", std::nullopt).amount, "");
    EXPECT_EQ(holdingAmountTexts("abc", "1.2", 1.5).amount, "");
    // Amount and profit to shares and cost.
    EXPECT_EQ(holdingShareTexts("1500", "300", 1.5).share, "1000");
    EXPECT_EQ(holdingShareTexts("1500", "300", 1.5).cost, "1.2");
    // An empty profit counts as zero here, so the cost per share equals the NAV: 1500 / 1000 =
    // 1.5.
    EXPECT_EQ(holdingShareTexts("1500", "", 1.5).cost, "1.5");
    EXPECT_EQ(holdingShareTexts("1500", "300", std::nullopt).share, "");
    EXPECT_EQ(holdingShareTexts("", "300", 1.5).cost, "");
}

// A save check yields both share and cost or is not ok. Two refusals carry a hint, the missing NAV
// and the shares that round to zero; the other refused rows must leave the hint empty.
TEST(HoldingFormRules, SaveCheck) {
    struct Case {
        const char* name;
        HoldingEditMode mode;
        const char* share;
        const char* cost;
        const char* amount;
        const char* profit;
        // Needed in amount mode, which divides by it. Share mode saves without one, as the
        // negative cost row shows.
        std::optional<double> nav;
        std::optional<double> savedShare;
        // Cost per share, not the total. A profit of 150 on an amount of 100 at NAV 1 gives (100 −
        // 150) / 100 = −0.5, which is a valid cost.
        std::optional<double> savedCost;
        const char* hint;
    };
    const auto amount = HoldingEditMode::amount;
    const auto share = HoldingEditMode::share;
    // Shares are rounded to six decimals before the cost is worked out: 1000 at NAV 3 gives
    // 333.333333 shares, so the cost is slightly above 3. By the same rounding 0.0000001 / 1.5
    // becomes 0 shares, which is refused.
    const Case cases[] = {
        {"amount and profit", amount, "", "", "1500", "300", 1.5, 1000, 1.2, ""},
        {"empty profit", amount, "", "", "1000", "", 3, 333.333333, 1000 / 333.333333, ""},
        {"profit above amount", amount, "", "", "100", "150", 1, 100, -0.5, ""},
        {"no NAV", amount, "", "", "100", "", std::nullopt, {}, {}, "暂无最新净值，请切换到“按份额”填写"},
        {"shares round to 0",
         amount,
         "",
         "",
         "0.0000001",
         "",
         1.5,
         {},
         {},
         "金额过小，换算份额为 0，无法保存"},
        {"non-numeric profit", amount, "", "", "100", "abc", 1, {}, {}, ""},
        {"zero amount", amount, "", "", "0", "", 1, {}, {}, ""},
        {"NaN amount", amount, "", "", "NaN", "", 1, {}, {}, ""},
        {"shares and negative cost", share, "100", "-0.5", "", "", std::nullopt, 100, -0.5, ""},
        {"zero cost", share, "100", "0", "", "", 1, 100, 0, ""},
        {"empty share", share, "", "1", "", "", 1, {}, {}, ""},
        {"zero share", share, "0", "1", "", "", 1, {}, {}, ""},
        {"infinite cost", share, "100", "inf", "", "", 1, {}, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HoldingSaveCheck check = checkHoldingSave(c.mode, c.share, c.cost, c.amount, c.profit, c.nav);
        EXPECT_EQ(check.ok(), c.savedShare.has_value());
        if (c.savedShare) {
            EXPECT_DOUBLE_EQ(*check.share, *c.savedShare);
            // The tolerance has to stay this tight: 1000 / 333.333333 differs from 3 by about
            // 3e-9, so a looser one would accept a cost computed from unrounded shares.
            EXPECT_NEAR(*check.cost, *c.savedCost, 1e-9);
        }
        EXPECT_EQ(check.hint, c.hint);
    }
}

TEST(HoldingFormRules, DaysAndDates) {
    const QDate today(2026, 3, 2);
    // Blanks around the number are accepted, while signs, fractions and words give no date. The
    // two long numbers cover a count too large to reach a date and one too large for a 64-bit
    // integer. Thirty days before 2 March 2026 is 31 January, as February has 28 days.
    const std::pair<const char*, std::optional<std::string>> toDate[] = {
        {"0", "2026-03-02"},
        {" 30 ", "2026-01-31"},
        {"-1", std::nullopt},
        {"", std::nullopt},
        {"1.5", std::nullopt},
        {"abc", std::nullopt},
        {"1000000000000", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const auto& [days, date] : toDate) {
        EXPECT_EQ(dateFromDaysText(days, today), date) << days;
    }
    // A future date counts as 0 days instead of a negative number. An empty date, or one missing
    // from the calendar such as 30 February, gives an empty text.
    const std::pair<const char*, const char*> toDays[] = {
        {"2026-03-02", "0"}, {"2026-02-28", "2"}, {"2027-01-01", "0"}, {"", ""}, {"2026-02-30", ""},
    };
    for (const auto& [date, days] : toDays) {
        EXPECT_EQ(daysTextFromDate(date, today), days) << date;
    }
}

// An empty result means the trade may be saved. Selling 100.0000005 of 100 held passes as rounding
// noise, whereas 100.01 is refused.
TEST(HoldingFormRules, TradeChecks) {
    struct Case {
        const char* name;
        bool sell;
        const char* share;
        const char* amount;
        // An empty fee is accepted just as 0 is; other text must parse to a finite number of at
        // least 0.
        const char* fee;
        // Shares held on the platform. No value refuses a sale but does not affect a buy.
        std::optional<double> held;
        const char* error;
    };
    const Case cases[] = {
        {"sell within tolerance", true, "100.0000005", "150", "", 100, ""},
        {"sell beyond", true, "100.01", "150", "", 100, "减仓份额不能超过当前可用份额。"},
        {"sell without holding", true, "1", "1", "", std::nullopt, "减仓份额不能超过当前可用份额。"},
        {"buy without holding", false, "1", "1", "", std::nullopt, ""},
        {"no amount", false, "1", "", "", std::nullopt, "请填写有效的交易份额和金额。"},
        {"zero share", false, "0", "1", "", std::nullopt, "请填写有效的交易份额和金额。"},
        {"fee zero", false, "1", "1", "0", std::nullopt, ""},
        {"fee negative", false, "1", "1", "-1", std::nullopt, "手续费须为不小于 0 的数字。"},
        {"fee infinite", false, "1", "1", "inf", std::nullopt, "手续费须为不小于 0 的数字。"},
        {"fee text", false, "1", "1", "abc", std::nullopt, "手续费须为不小于 0 的数字。"},
        {"sell amount above the limit", true, "1", "2e10", "", 100, "卖出金额不能超过 100 亿"},
    };
    for (const Case& c : cases) {
        // The price is 1.5 for all rows and the amount is not checked against it: one share for an
        // amount of 1 passes.
        EXPECT_EQ(tradeCheckError(c.sell, "1.5", c.share, c.amount, c.fee, c.held), c.error) << c.name;
    }
    const auto shareMode = TradeInputMode::share;
    const auto amountMode = TradeInputMode::amount;
    EXPECT_EQ(tradeDerivedText(shareMode, "1.5", "100", ""), "150.00");
    // Derived shares keep six decimals and derived amounts two, trailing zeros included, unlike
    // trimTrailingZeros.
    EXPECT_EQ(tradeDerivedText(amountMode, "1.5", "", "150.00"), "100.000000");
    // An empty text clears the derived field, which differs from the nullopt below that tells the
    // form to leave it alone.
    EXPECT_EQ(tradeDerivedText(shareMode, "1.5", "", ""), "");
    // No price: the derived field keeps its text.
    EXPECT_EQ(tradeDerivedText(shareMode, "", "100", ""), std::nullopt);
    // A price of 0 counts as no price, since 100 divided by it gives no usable share count.
    EXPECT_EQ(tradeDerivedText(amountMode, "0", "", "100"), std::nullopt);
}

TEST(HoldingFormRules, PlanDaysFromTheStartDate) {
    // Saturday the 7th and Sunday the 8th both map to 5, Friday, because the plan's weekday stays
    // within 1 to 5. An unreadable date falls back to 1.
    const std::pair<const char*, int> weekdays[] = {
        {"2026-03-02", 1}, {"2026-03-06", 5}, {"2026-03-07", 5}, {"2026-03-08", 5}, {"x", 1}};
    for (const auto& [date, day] : weekdays) {
        EXPECT_EQ(dcaWeekdayForDate(date), day) << date;
    }
    // The day is capped at 28 so that it exists in February too: the 29th and the 31st both become
    // 28.
    const std::pair<const char*, int> monthDays[] = {
        {"2026-03-02", 2}, {"2026-03-28", 28}, {"2026-03-29", 28}, {"2026-03-31", 28}, {"", 1}};
    for (const auto& [date, day] : monthDays) {
        EXPECT_EQ(dcaMonthlyDayForDate(date), day) << date;
    }
}

// Without an existing plan the fields take defaults and the month day comes from the start date,
// 31 capped to 28. The id is the holding key prefixed with dca:, and both timestamps take the
// passed time.
TEST(HoldingFormRules, NewPlanMap) {
    const DcaPlanFields fields = dcaPlanFields(nullptr, "2026-03-31");
    EXPECT_TRUE(fields.enabled);
    EXPECT_EQ(fields.amountText, "1000.0");
    EXPECT_EQ(fields.feeRateText, "0.12");
    EXPECT_EQ(fields.cycle, "monthly");
    EXPECT_EQ(fields.startDate, "2026-03-31");
    EXPECT_EQ(fields.monthlyDay, 28);
    const auto map = dcaPlanJson(fields, nullptr, "000001", "alipay", "2026-03-31T10:00:00.000Z");
    ASSERT_TRUE(map.has_value());
    // Comparing the whole dump also catches a key that should be absent, such as weeklyDay in a
    // monthly plan.
    EXPECT_EQ(map->dump(), json(R"({
        "id": "dca:holding:alipay:000001", "code": "000001", "platformId": "alipay",
        "holdingKey": "holding:alipay:000001", "enabled": true, "grossAmount": 1000.0, "feeRate": 0.12,
        "cycle": "monthly", "startDate": "2026-03-31", "monthlyDay": 28, "scheduleVersion": 1,
        "lastGeneratedNominalDate": null, "createdAt": "2026-03-31T10:00:00.000Z",
        "updatedAt": "2026-03-31T10:00:00.000Z"})")
                               .dump());
}

// Amounts round to two decimals and rates to four: 99.999 becomes 100 and 0.123456 becomes 0.1235.
// A zero rate is allowed, a zero amount is not.
TEST(HoldingFormRules, PlanMapByCycleAndRounding) {
    struct Case {
        const char* cycle;
        const char* amount;
        const char* rate;
        // Whether the map must carry weeklyDay; the next field does the same for monthlyDay. Daily
        // and biweekly plans carry neither.
        bool weekly;
        bool monthly;
        std::optional<double> grossAmount;
        std::optional<double> feeRate;
    };
    const Case cases[] = {
        {"weekly", "99.999", "0.123456", true, false, 100, 0.1235},
        {"monthly", "1000", "0", false, true, 1000, 0},
        {"daily", "10", "1", false, false, 10, 1},
        {"biweekly", "10", "1", false, false, 10, 1},
        {"monthly", "0", "1", false, false, {}, {}},
        {"monthly", "10", "-0.1", false, false, {}, {}},
        {"monthly", "abc", "1", false, false, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cycle) + " " + c.amount + " " + c.rate);
        DcaPlanFields fields = dcaPlanFields(nullptr, "2026-03-08");
        fields.cycle = c.cycle;
        fields.amountText = c.amount;
        fields.feeRateText = c.rate;
        const auto map = dcaPlanJson(fields, nullptr, "000001", "tiantian", "now");
        // ASSERT rather than EXPECT: past this point a present map guarantees the row has expected
        // figures to dereference.
        ASSERT_EQ(map.has_value(), c.grossAmount.has_value());
        if (!map) {
            continue;
        }
        EXPECT_EQ(map->contains("weeklyDay"), c.weekly);
        EXPECT_EQ(map->contains("monthlyDay"), c.monthly);
        if (c.weekly) {
            // The 8th is a Sunday.
            EXPECT_EQ(map->at("weeklyDay"), 5);
        }
        EXPECT_DOUBLE_EQ(map->at("grossAmount").get<double>(), *c.grossAmount);
        EXPECT_DOUBLE_EQ(map->at("feeRate").get<double>(), *c.feeRate);
    }
}

// Saving an existing plan keeps its id, creation time, schedule version and last generated date,
// and moves updatedAt alone among the timestamps. Losing the last generated date would make the
// plan look as if it had never run.
TEST(HoldingFormRules, ExistingPlanKeepsItsIdentity) {
    const DcaPlan plan = DcaPlan::fromJson(json(R"({
        "id": "plan-7", "code": "000001", "platformId": "tiantian", "holdingKey": "holding:tiantian:000001",
        "enabled": false, "grossAmount": 500, "feeRate": 0.15, "cycle": "weekly", "startDate": "2026-01-05",
        "weeklyDay": 3, "scheduleVersion": 4, "lastGeneratedNominalDate": "2026-02-25",
        "createdAt": "2026-01-01T08:00:00.000Z", "updatedAt": "2026-01-01T08:00:00.000Z"})"));
    // The stored start date wins over the date passed here, which serves new plans.
    const DcaPlanFields fields = dcaPlanFields(&plan, "2026-03-02");
    EXPECT_FALSE(fields.enabled);
    EXPECT_EQ(fields.amountText, "500.0");
    EXPECT_EQ(fields.weeklyDay, 3);
    EXPECT_EQ(fields.startDate, "2026-01-05");
    const auto map = dcaPlanJson(fields, &plan, "000001", "tiantian", "2026-03-02T10:00:00.000Z");
    ASSERT_TRUE(map.has_value());
    EXPECT_EQ(map->at("id"), "plan-7");
    EXPECT_EQ(map->at("createdAt"), "2026-01-01T08:00:00.000Z");
    EXPECT_EQ(map->at("updatedAt"), "2026-03-02T10:00:00.000Z");
    EXPECT_EQ(map->at("scheduleVersion"), 4);
    EXPECT_EQ(map->at("lastGeneratedNominalDate"), "2026-02-25");
}

TEST(HoldingFormRules, ReminderFields) {
    // Stored thresholds may be numbers or texts, even with a percent sign; what does not parse to
    // a usable number shows as an empty field.
    const std::pair<const char*, const char*> filled[] = {
        {"3", "3.0"}, {"\"2.5%\"", "2.5"}, {"null", ""}, {"\"abc\"", ""}, {"\"NaN\"", ""}};
    for (const auto& [stored, text] : filled) {
        EXPECT_EQ(reminderFieldText(json(stored)), text) << stored;
    }
    struct Read {
        const char* text;
        bool ok;
        // The result is two-layered: the outer optional says whether the text is acceptable, this
        // inner one whether a threshold is set. Blank text is thus accepted with no value, whereas
        // 0 is rejected.
        std::optional<double> value;
    };
    const Read reads[] = {
        {"", true, std::nullopt}, {"  ", true, std::nullopt}, {"2.5", true, 2.5}, {"0", false, {}},
        {"-1", false, {}},        {"abc", false, {}},         {"NaN", false, {}}, {"inf", false, {}},
    };
    for (const Read& r : reads) {
        const auto read = readReminderField(r.text);
        ASSERT_EQ(read.has_value(), r.ok) << r.text;
        if (read) {
            EXPECT_EQ(*read, r.value) << r.text;
        }
    }
}

} // namespace
} // namespace varnelo
